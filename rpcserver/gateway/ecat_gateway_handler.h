/* The slot through which the connection server reaches the mailbox gateway:
 * the bytes of every channel that is no RPC connection (the gateway's UDP
 * socket and connections accepted on its TCP port) go to ProcessInputData
 * on the reactor thread, under the connection server's lock. The gateway
 * itself derives from this. */
#ifndef ECATMRPC_GATEWAY_ECAT_GATEWAY_HANDLER_H
#define ECATMRPC_GATEWAY_ECAT_GATEWAY_HANDLER_H

#include <stdint.h>

class CSocketThread;

class CEcatOverTCPUDPHandler {
 public:
  virtual ~CEcatOverTCPUDPHandler() = default;
  /* Takes at most one record (datagram 1) or frame (datagram 0) of the
   * channel's bytesWaiting bytes. 1 when one was taken. */
  virtual uint32_t ProcessInputData(uint32_t channelId, uint32_t bytesWaiting, uint8_t datagram) = 0;
  /* The reactor to read and answer through; null when the server stops. */
  virtual void SetSocketThread(CSocketThread* socketThread) = 0;
  /* The gateway's UDP and TCP port; 0 for the default. */
  virtual uint32_t GetPort() = 0;
};

#endif
