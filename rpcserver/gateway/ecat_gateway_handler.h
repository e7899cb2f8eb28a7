/* The slot through which the connection server reaches the mailbox gateway:
 * the bytes of every channel that is no RPC connection (the gateway's UDP
 * socket and connections accepted on its TCP port) go to ProcessInputData
 * on the reactor thread, under the connection server's lock. The gateway
 * (CEcatOverUDP, ecat_over_udp.h) derives from this.
 *
 * ETG.8200 has no login: anyone who reaches the gateway's port talks to the
 * slaves' mailboxes. Trusted network only; it runs only when the host asks
 * for it and binds to the server's bind address. */
#ifndef ECATMRPC_GATEWAY_ECAT_GATEWAY_HANDLER_H
#define ECATMRPC_GATEWAY_ECAT_GATEWAY_HANDLER_H

#include <stdint.h>

#include "ecatmqel/ecat_mailbox.h"

class CSocketThread;

/* The master's five bridge functions, in this order. */
struct MasterApiUdpMailbox {
  decltype(&::ApiEcatCheckSlaveFeatureByFixAddr) CheckSlaveFeatureByFixAddr;
  decltype(&::ApiEcatGetSlaveMailboxBridgeStateByFixAddr) GetSlaveMailboxBridgeStateByFixAddr;
  decltype(&::ApiEcatSetSlaveMailboxBridgeStateByFixAddr) SetSlaveMailboxBridgeStateByFixAddr;
  decltype(&::ApiEcatInitSlaveMailBoxBridgeByFixAddr) InitSlaveMailBoxBridgeByFixAddr;
  decltype(&::ApiEcatGetSlaveMailBoxBridgeDataByFixAddr) GetSlaveMailBoxBridgeDataByFixAddr;
};

class CEcatOverTCPUDPHandler {
 public:
  virtual ~CEcatOverTCPUDPHandler() = default;
  /* Takes the complete records (datagram 1) or frames (datagram 0) waiting
   * in the channel. 1 when one was taken. */
  virtual uint32_t ProcessInputData(uint32_t channelId, uint32_t bytesWaiting, uint8_t datagram) = 0;
  /* The reactor to read and answer through; null when the server stops. */
  virtual void SetSocketThread(CSocketThread* socketThread) = 0;
  /* The master served (0: none; everything is dropped). */
  virtual void SetMaster(uint32_t) {}
  /* The gateway's UDP and TCP port; 0 for the default. */
  virtual void SetPortNumber(uint32_t) {}
  virtual uint32_t GetPort() = 0;
  /* A connection accepted on the gateway's TCP port, and the end of one
   * (closed or failed), so the gateway can bound what it keeps per
   * connection. Reactor thread. */
  virtual void AcceptStream(uint32_t) {}
  virtual void ChannelClosed(uint32_t) {}
};

#endif
