/* The connection server of the remote-access server: owns the socket
 * reactor, finds a free TCP port for the RPC service, keeps one frame pipe
 * per RPC connection, hands complete frames to the command queue, passes
 * all other received bytes to the mailbox gateway and sends responses. It
 * is the reactor's notification sink.
 *
 * Threads and locks: notifications run on the reactor thread, under the
 * server lock (recursive) except idle, operation and connect reports; the
 * command queue's lock is taken inside it (OnRead). The job thread sends
 * responses (SendCommand) with the command queue's lock held and so never
 * takes the server lock: pipes are shared, and a small pipe-table lock
 * guards the table alone, so a pipe that the reactor thread removes lives
 * on until a response being queued on it lets go (its posts then find no
 * channel). The reactor is shared the same way, so a stopped server's
 * reactor outlives a send still under way. Start, Stop and Restart belong
 * to the owner's thread, with the job thread's sends allowed meanwhile. */
#ifndef ECATMRPC_SERVER_ECAT_SERVER_H
#define ECATMRPC_SERVER_ECAT_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "gateway/ecat_gateway_handler.h"
#include "pipe/ecat_pipe.h"
#include "socket/fsocket.h"

class CRPCExecutor;

constexpr uint16_t kRpcDefaultPort = 5000;
constexpr uint16_t kGatewayDefaultPort = 34980;
/* Ports tried from the given one on. */
constexpr uint32_t kRpcPortAttempts = 1000;
/* Microseconds without traffic after which CheckChannelAlive removes a pipe
 * (only when the owner calls it: the server keeps idle connections, a
 * monitoring client may stay for days). */
constexpr int32_t kRpcAliveTimeOut = 3000;
/* RPC connections served at once, and the gateway's TCP streams at
 * kGatewayStreams (16). A connection that has shown no life (a complete
 * command, steady progress of a large one, answer bytes read; a stream: any
 * bytes) for the idle time (kRpcIdleSeconds unless set) while the server
 * was not busy with its commands is closed then, and when a new client
 * finds the cap reached such connections make room for it; with none idle
 * the new one is closed at once and the established ones go on. With the
 * budgets of ecat_pipe.h. */
constexpr size_t kRpcMaxConnections = 32;
constexpr uint32_t kRpcIdleSeconds = 60;
constexpr uint32_t kRpcNoChannel = 0xFFFFFFFF;

class CEcatServer : public CSocketThreadNotify {
 public:
  CEcatServer() = default;
  ~CEcatServer() override;
  CEcatServer(const CEcatServer&) = delete;
  CEcatServer& operator=(const CEcatServer&) = delete;

  /* Brings the service up: the reactor with its wake-up socket, then the
   * first free port of 1000 from the port on (65535 is followed by 1), then
   * the gateway's UDP and TCP ports when there is a gateway. 0; -1 when the
   * port is 0 or the server runs already; 0x8001 when the wake-up socket
   * cannot be made; 0x8030 when the reactor thread cannot start; the last
   * port's error after 1000 (port 0); the gateway's open error. A failed
   * start leaves nothing running (no reactor, no port). */
  int32_t Start();
  /* Closes every connection with its pipe (the command sink told of each,
   * as of every connection that goes), then stops and drops the reactor.
   * Nothing when stopped. */
  void Stop();
  int32_t Restart(uint16_t port);

  /* Serialises the record's send list and queues it on the channel's pipe
   * with the record's id as tag. 1; 0 when the channel has no pipe (the
   * connection is gone) or the list cannot be serialised. Any thread. */
  uint32_t SendCommand(uint32_t channelId, CRPCCommand* command);
  uint32_t SendCommandAsBlob(uint32_t channelId, CEcatBlob* blob, uint32_t tag);
  std::shared_ptr<CEcatPipe> GetPipe(uint32_t channelId);
  /* Whether a command of the channel whose answer is at most answerBytes
   * may run now (the answer budgets of ecat_pipe.h). True without a pipe
   * (the answer is dropped). Any thread. */
  bool MayAnswer(uint32_t channelId, uint64_t answerBytes);
  /* All connections' answer bytes not yet posted to their channels. */
  uint64_t UnsentBytes() const { return unsentTotal_->load(std::memory_order_relaxed); }
  /* Removes the pipe (channel 0: every pipe) whose last activity lies more
   * than the alive time-out back; sends the others a keep-alive header. */
  void CheckChannelAlive(uint32_t channelId);

  /* The RPC port: the one to try first, the bound one once started, 0
   * after a failed search. */
  uint16_t GetPort() const { return port_.load(); }
  void SetPort(uint16_t port) { port_.store(port); }
  /* Before Start: the address listening and UDP sockets bind to (null or
   * "": any local address). -1 for a text that is no IPv4 address. */
  int32_t SetBindAddress(const char* address);
  /* The idle time in seconds (0: kRpcIdleSeconds); any time. */
  void SetIdleTimeOut(uint32_t seconds) { idleSeconds_.store(seconds == 0 ? kRpcIdleSeconds : seconds); }
  uint32_t GetIdleTimeOut() const { return idleSeconds_.load(); }
  /* Before Start. */
  void SetCommandSink(CRPCExecutor* sink) { commandSink_ = sink; }
  void SetGatewayHandler(CEcatOverTCPUDPHandler* gateway) { gatewayHandler_ = gateway; }
  uint32_t GetGatewayChannel();
  size_t PipeCount();

  void OnFail(uint32_t channelId, int32_t error) override;
  void OnIdle(uint32_t channelId) override;
  void OnOperation(int32_t code, uint64_t argument) override;
  void OnAccept(uint16_t port, uint32_t channelId, const sockaddr_in& peer) override;
  void OnConnect(uint32_t channelId) override;
  void OnRead(uint32_t channelId, uint32_t bytesWaiting) override;
  void OnWrite(uint32_t channelId, uint32_t bytesPending) override;
  void OnCloseChannel(uint32_t channelId, uint8_t graceful) override;
  bool MayRead(uint32_t channelId) override;

 private:
  int32_t StartService();
  /* Server lock held. */
  void AddChannel(uint32_t channelId, uint32_t peer);
  /* Closes the connections and streams idle past the idle time (channel 0:
   * all; else that one alone). With makeRoom and none idle past it, and the
   * RPC cap (or, for a stream, the gateway's) reached: nothing more. Returns
   * whether room was made for one more of the kind. */
  bool CloseIdle(uint32_t channelId, bool stream);
  void RemoveChannel(uint32_t channelId);
  void RemoveAllChannels();
  std::shared_ptr<CEcatPipe> FindPipe(uint32_t channelId);
  void CloseAtOnce(uint32_t channelId);

  std::atomic<uint16_t> port_{kRpcDefaultPort};
  std::map<uint32_t, std::shared_ptr<CEcatPipe>> pipes_;  /* pipe-table lock */
  std::shared_ptr<CFSocketThread> socketThread_;         /* pipe-table lock */
  /* The last channel id a stopped reactor gave: commands of its
   * connections may still be queued (server lock). */
  uint32_t lastChannelId_ = 0;
  int32_t aliveTimeOut_ = kRpcAliveTimeOut;
  std::recursive_mutex lock_;  /* the server lock */
  std::mutex pipesLock_;       /* the pipe-table lock, taken last */
  CRPCExecutor* commandSink_ = nullptr;
  uint32_t gatewayChannel_ = kRpcNoChannel;
  uint16_t gatewayPort_ = 0;
  CEcatOverTCPUDPHandler* gatewayHandler_ = nullptr;
  /* Gateway streams and when each last sent bytes (server lock). */
  std::map<uint32_t, uint64_t> gatewayStreams_;
  std::atomic<uint32_t> idleSeconds_{kRpcIdleSeconds};
  std::string bindAddress_;
  std::shared_ptr<std::atomic<uint64_t>> unsentTotal_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<EcatHeldRequests> heldTotal_ = std::make_shared<EcatHeldRequests>();
};

#endif
