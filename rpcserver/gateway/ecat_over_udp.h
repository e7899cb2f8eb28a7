/* The ETG.8200 mailbox gateway: tools send an EtherCAT frame of type 5 with
 * one mailbox request, over UDP or TCP, addressed to a slave by its fixed
 * station address; the gateway hands the request to the master's mailbox
 * bridge (five functions the master binding looks up by name) and sends the
 * slave's answer back to the sender in a frame of the same form.
 *
 * Frame: EtherCAT header (little-endian: bits 0-10 length of what follows,
 * bits 12-15 type), then the mailbox: length, station address, channel and
 * priority, type and counter, data. A datagram carries one frame of at most
 * 1498 bytes; a stream carries frames back to back.
 *
 * The reactor is never held up: ProcessInputData (reactor thread, under
 * the connection server's lock) takes every complete unit waiting, checks
 * it and hands it to the bridge, or holds it in a bounded queue while the
 * slave has a request in flight. The gateway's own thread polls the slaves
 * in flight every millisecond, sends each answer back through the reactor
 * and gives up after kGatewayAnswerMs without an answer (ETG.8200 clients
 * retry by themselves). A request the bridge accepted is never handed over
 * again: its state goes back to 0 as soon as the slave took the telegram.
 *
 * Hostile peers: a frame whose mailbox length claims more than it carries,
 * or of another type than 5, is dropped; a stream frame above 1498 bytes, a
 * stream frame left unfinished for kGatewayPartialFrameMs and the least
 * recently used connection beyond kGatewayStreams are closed; requests
 * beyond kGatewayRequests in all, or kGatewayQueuedPerSlave waiting for one
 * slave, are dropped. Memory is fixed at construction.
 *
 * Locks: the gateway lock guards everything here; it is taken after the
 * connection server's lock and before the reactor's and the master's. No
 * login: trusted network only. */
#ifndef ECATMRPC_GATEWAY_ECAT_OVER_UDP_H
#define ECATMRPC_GATEWAY_ECAT_OVER_UDP_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/ecat_gateway_handler.h"

constexpr uint32_t kGatewayRecordHead = 24;   /* the reactor's UDP record head */
constexpr uint32_t kGatewayFrameMax = 1498;   /* EtherCAT header and mailbox */
constexpr uint32_t kGatewayBufferSize = kGatewayRecordHead + kGatewayFrameMax;
constexpr uint16_t kGatewayAnswerRoom = 1488; /* room handed to the bridge's data call */
constexpr uint8_t kGatewayFrameTypeMailbox = 5;
constexpr uint32_t kGatewayFeatureBridge = 1;
constexpr uint16_t kGatewayBridgeIdle = 0;
constexpr uint16_t kGatewayBridgeAnswer = 5;
/* Give-up time of one request, and the poll period meanwhile. */
constexpr uint32_t kGatewayAnswerMs = 1000;
constexpr uint32_t kGatewayPollMs = 1;
/* Requests held at once (in flight or waiting), and those waiting for one
 * slave behind its request in flight. */
constexpr uint32_t kGatewayRequests = 32;
constexpr uint32_t kGatewayQueuedPerSlave = 4;
/* TCP connections kept; a started stream frame must be complete within. */
constexpr uint32_t kGatewayStreams = 16;
constexpr uint32_t kGatewayPartialFrameMs = 2000;

class CEcatOverUDP : public CEcatOverTCPUDPHandler {
 public:
  CEcatOverUDP();
  ~CEcatOverUDP() override;
  CEcatOverUDP(const CEcatOverUDP&) = delete;
  CEcatOverUDP& operator=(const CEcatOverUDP&) = delete;

  /* Always 0 or 1 (see the header comment); the channel's complete units
   * are all taken, answered later from the gateway thread. Without a
   * master, reactor or table every waiting byte is dropped. */
  uint32_t ProcessInputData(uint32_t channelId, uint32_t bytesWaiting, uint8_t datagram) override;
  /* Non-null starts the poll thread, null stops it and forgets every
   * request and connection. */
  void SetSocketThread(CSocketThread* socketThread) override;
  /* Requests of the master before are forgotten. */
  void SetMaster(uint32_t master) override;
  void SetPortNumber(uint32_t port) override;
  uint32_t GetPort() override;
  void AcceptStream(uint32_t channelId) override;
  void ChannelClosed(uint32_t channelId) override;

  /* The bridge functions; 0x8004 without a table. */
  uint32_t CheckSlaveFeatureByFixAddr(uint32_t master, uint16_t address, uint32_t feature, uint8_t* supported);
  uint32_t GetSlaveMailboxBridgeStateByFixAddr(uint32_t master, uint16_t address, uint16_t* state);
  uint32_t SetSlaveMailboxBridgeStateByFixAddr(uint32_t master, uint16_t address, uint16_t state);
  uint32_t InitSlaveMailBoxBridgeByFixAddr(uint32_t master, uint16_t address, const uint8_t* mailbox,
                                           uint16_t length, uint8_t priority);
  uint32_t GetSlaveMailBoxBridgeDataByFixAddr(uint32_t master, uint16_t address, uint16_t room, uint8_t* buffer,
                                              uint16_t* length);
  /* Stores the table (copied); 0x8015 for null. */
  uint32_t SetApi(const MasterApiUdpMailbox* api);

  /* Requests held now (in flight or waiting); for tests. */
  uint32_t RequestsHeld();

 private:
  enum class Slot : uint8_t { Free, Waiting, InFlight };
  struct Request {
    Slot slot = Slot::Free;
    uint8_t datagram = 0;
    uint16_t station = 0;
    uint32_t channel = 0;
    uint64_t order = 0;      /* arrival, for the per-slave queue */
    uint64_t deadlineMs = 0; /* give-up time while in flight */
    uint8_t unit[kGatewayBufferSize] = {}; /* record head, then the frame */
  };
  struct Stream {
    uint32_t channel = 0; /* 0: free */
    uint64_t lastMs = 0;
    uint64_t partialSinceMs = 0; /* 0: no unfinished frame */
  };

  /* Gateway lock held for all below. */
  bool TakeUnit(uint32_t channelId, uint8_t datagram, uint8_t* unit, uint32_t* frameLength);
  void Accept(uint32_t channelId, uint8_t datagram, const uint8_t* unit, uint32_t frameLength);
  void StartNext(uint16_t station);
  bool Start(Request& request);
  void Poll(uint64_t nowMs);
  void Answer(Request& request);
  Stream* FindStream(uint32_t channelId, bool add, uint64_t nowMs);
  void CloseStream(Stream& stream);
  void Forget();
  void Run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stop_ = false;
  CSocketThread* socketThread_ = nullptr;
  uint32_t master_ = 0;
  uint32_t port_ = 0;
  bool hasApi_ = false;
  MasterApiUdpMailbox api_{};
  uint64_t arrivals_ = 0;
  std::vector<Request> requests_;
  Stream streams_[kGatewayStreams];
  uint8_t unit_[kGatewayBufferSize] = {}; /* the unit being taken */
};

#endif
