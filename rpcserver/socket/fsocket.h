/* The socket reactor of the remote-access server: one thread that owns every
 * socket of the server (listening TCP ports, accepted and outgoing TCP
 * connections, UDP and multicast sockets), waits on all of them with
 * select(), moves bytes between the sockets and per-channel buffers and
 * reports what happened to one notification sink (the connection server).
 *
 * Other threads never touch a socket. They post operations to the reactor
 * (closing a channel, ...) and read or write a channel's buffers through
 * PostData, GetData and PeekData. Locks, in the order they are taken:
 * the reactor lock (the channel map, the port list and the operation queue),
 * then one channel's receive or send lock. The reactor thread alone changes
 * the map and the port list, always under the reactor lock, so it walks them
 * without the lock; it holds no lock while it reports to the sink, except
 * for OnOperation, which is reported while the queued operations are handled
 * under the reactor lock. Sink handlers run on the reactor thread and may
 * call back into PostData, GetData, PeekData, ResetData and CloseChannel
 * (the locks are recursive).
 *
 * All times are CLOCK_MONOTONIC readings in microseconds: a thread that
 * mostly sleeps in select() hardly advances a processor-time clock, so idle
 * time-outs measured on one would stretch without bound. */
#ifndef ECATMRPC_SOCKET_FSOCKET_H
#define ECATMRPC_SOCKET_FSOCKET_H

#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/* Results of the socket layer. */
enum : int32_t {
  kFsOk = 0,
  kFsFailed = -1,     /* socket, bind, listen, connect or thread failure */
  kFsTooLong = -2,    /* more than the channel's maximum I/O size */
  kFsNoChannel = -3,  /* no channel with that id */
  kFsNoRoom = -4,     /* does not fit, or fewer bytes waiting; nothing moved */
};

/* Operation codes of the reactor's queue (argument in the comment). */
enum : int32_t {
  kFsOpRemoveChannel = -1, /* channel id */
  kFsOpRemovePort = -2,    /* port number */
  kFsOpNone = -3,          /* ignored */
  kFsOpAddPort = -4,       /* the CFSPort, as an address */
  kFsOpAddChannel = -5,    /* the CFSChannel, as an address */
  kFsOpEnd = -6,           /* ends the reactor thread after this batch */
};

/* Handle states and socket types. */
enum : int32_t { kFsCreated = 1, kFsListening = 2, kFsConnecting = 3, kFsCommunicating = 4 };
enum : int32_t { kFsStream = 1, kFsDatagram = 2 };

constexpr uint32_t kFsMaxIo = 65536;          /* TCP and UDP channels */
constexpr uint32_t kFsMulticastMaxIo = 1024;  /* multicast channels */
constexpr uint32_t kFsSelectMicroseconds = 500;
constexpr uint32_t kFsDefaultIdleTimeOut = 1000000;
constexpr int kFsListenBacklog = 128;
/* How long the listeners rest after an accept found no descriptor (EMFILE,
 * ENFILE), unless a channel is removed sooner. */
constexpr uint64_t kFsAcceptPauseUs = 100000;
constexpr uint8_t kFsWakeUpByte = 0xBE;
/* How often paused channels (PauseReading) are looked at for a peer that
 * closed or reset: their sockets are left out of the read set. */
constexpr uint64_t kFsPausedCheckUs = 20000;
/* The reactor thread's name. */
constexpr char kFsThreadName[] = "ecatmrpc io";
/* TCP keep-alive of connections: a dead peer is closed after about two
 * minutes (60 s quiet, then 6 probes 10 s apart). */
constexpr int kFsKeepAliveIdleS = 60;
constexpr int kFsKeepAliveIntervalS = 10;
constexpr int kFsKeepAliveProbes = 6;

/* Head of one datagram record in a UDP channel's buffers (the mailbox
 * gateway builds and reads them too). The datagram's bytes follow. Records
 * are not aligned in the buffers: copy a head in and out with memcpy. */
struct FSUdpRecordHead {
  sockaddr_in peer;  /* sender of a received datagram, target of a sent one */
  uint32_t length;   /* datagram bytes behind the head */
  uint32_t sent;     /* bytes of it already sent (0 when posting) */
};
static_assert(sizeof(sockaddr_in) == 16, "record head holds a 16-byte IPv4 address");
static_assert(sizeof(FSUdpRecordHead) == 24, "record head is 24 bytes");
static_assert(offsetof(FSUdpRecordHead, length) == 16 && offsetof(FSUdpRecordHead, sent) == 20,
              "record head layout");

/* The process-wide socket error text ("socket 0007: closed", "Create socket
 * failed [24]", ...) and the error number of the last socket failure; any
 * thread. The text is copied into text (size bytes, always terminated). */
void FCSGetSocketErrorText(char* text, size_t size);
int32_t FCSGetLastSocketError();

/* Address text "a.b.c.d:port" of an IPv4 address, of a socket's own address
 * or of its peer's; "<unknown>" when it cannot be formed or read. */
std::string FCSAddrToString(const sockaddr_in& address);
std::string FCSGetSockName(int socket);
std::string FCSGetPeerName(int socket);

/* The sink of the reactor's reports; every report is made on the reactor
 * thread. */
class CSocketThreadNotify {
 public:
  virtual ~CSocketThreadNotify() = default;
  /* A channel failed (it is being removed), or select() failed (channel 0;
   * the reactor thread then ends). */
  virtual void OnFail(uint32_t channelId, int32_t error) = 0;
  /* A channel saw no traffic for the idle time-out; channel 0: select()
   * timed out and the time-out has passed since the last such report. */
  virtual void OnIdle(uint32_t channelId) = 0;
  /* A queued operation was handled (not for -1, -2, -3); under the reactor
   * lock. For -4 and -5 the argument is the added port or channel. */
  virtual void OnOperation(int32_t code, uint64_t argument) = 0;
  /* A connection was accepted on a port; the channel is added to the map
   * when this pass's operations are handled. */
  virtual void OnAccept(uint16_t port, uint32_t channelId, const sockaddr_in& peer) = 0;
  virtual void OnConnect(uint32_t channelId) = 0;
  /* Bytes arrived; bytesWaiting is all the channel holds now. */
  virtual void OnRead(uint32_t channelId, uint32_t bytesWaiting) = 0;
  /* The socket took what it could; bytesPending is what was pending before
   * (0 once the channel has drained). */
  virtual void OnWrite(uint32_t channelId, uint32_t bytesPending) = 0;
  /* The peer closed (graceful 1) or an exception condition came (0); the
   * channel is being removed. */
  virtual void OnCloseChannel(uint32_t channelId, uint8_t graceful) = 0;
  /* Asked once per pass for each channel whose reading is paused
   * (PauseReading): true resumes it, and bytes still waiting in the channel
   * are reported again with OnRead. */
  virtual bool MayRead(uint32_t) { return true; }
};

/* One socket: base of ports and channels. Close it before destroying it. */
class CFSHandleContext {
 public:
  CFSHandleContext(int32_t socketType) : socketType_(socketType) {}
  virtual ~CFSHandleContext() = default;
  CFSHandleContext(const CFSHandleContext&) = delete;
  CFSHandleContext& operator=(const CFSHandleContext&) = delete;

  /* Makes the socket; false (error text written) when that fails, or when
   * its descriptor would not fit a select() set. */
  bool create_handle();
  /* Shuts the socket down, closes it; descriptor -1, state 1, error text
   * "socket %04u: closed". Nothing when already closed. */
  virtual void close_handle();

  int socket_ = -1;
  int32_t state_ = kFsCreated;
  const int32_t socketType_;
};

/* A listening TCP port. */
class CFSPort : public CFSHandleContext {
 public:
  CFSPort() : CFSHandleContext(kFsStream) {}
  /* Closes the socket; port number 0. Not while the port is in a reactor's
   * list (the reactor thread selects on it). */
  void StopListen();
  uint16_t port_ = 0;
};

/* One connection or UDP socket with its buffers. */
class CFSChannel : public CFSHandleContext {
 public:
  CFSChannel(int32_t socketType, uint32_t maxIo, uint32_t id);

  /* The buffers are made on first use (a connection closed at once, or one
   * that never sends, costs none): with the lock of the buffer held, false
   * when it cannot be allocated. */
  bool HaveRecvBuffer();
  bool HaveSendBuffer();

  /* The target address of an outgoing channel; none for the others. */
  virtual const sockaddr_in* ContextConnect() const { return nullptr; }
  /* One piece out of the send buffer (send lock held, bytes pending): bytes
   * sent (0 when the socket takes nothing now), or -1 with *error set. */
  virtual int32_t send(int32_t* error);
  /* One piece into the receive buffer behind the waiting bytes (receive
   * lock held, fewer than the maximum I/O size waiting): bytes added, 0 for
   * the peer's orderly close, kFsIoNothing when nothing was read and the
   * channel stays as it is, or -1 with *error set. */
  virtual int32_t receive(int32_t* error);
  static constexpr int32_t kFsIoNothing = -2;

  /* The channel's buffer operations; results as the reactor's. */
  int32_t PostData(const void* data, uint32_t length);
  int32_t GetData(void* buffer, uint32_t length);
  int32_t PeekData(void* buffer, uint32_t* length);
  /* Drops the first count received / pending bytes (all: count 0, or count
   * above what there is). */
  void ResetRecvData(uint32_t count);
  void ResetSendData(uint32_t count);
  /* Closes the socket. Not while the channel is in a reactor's map. */
  void StopCommunication() { close_handle(); }
  /* Socket buffers of 10 x maximum I/O size; state 4. */
  void StartCommunication();
  /* Lingering on with 0 s, keep-alive (kFsKeepAlive*), no delay,
   * non-blocking; false when any but lingering fails. */
  bool SetOptions();
  void close_handle() override;

  std::atomic<uint8_t> sendPending_{0};
  const uint32_t maxIo_;
  const uint32_t id_;
  uint64_t lastActivity_ = 0;
  std::recursive_mutex recvLock_;
  uint32_t recvSize_ = 0;
  std::unique_ptr<uint8_t[]> recvBuffer_;  /* 2 x maximum I/O size, or none yet */
  std::recursive_mutex sendLock_;
  uint32_t sendSize_ = 0;
  std::unique_ptr<uint8_t[]> sendBuffer_;  /* maximum I/O size, or none yet */
  /* Reactor thread only: a close or failure was reported and the channel's
   * removal posted; nothing more is done or reported for it. */
  bool closing_ = false;
  /* Reactor thread only: the socket is left unread (its client held back by
   * the connection's flow control) until the sink's MayRead answers true. */
  bool readPaused_ = false;

 protected:
  bool lingerReset_ = false;  /* TCP channels: close resets the connection */
};

class CFSAcceptChannel : public CFSChannel {
 public:
  explicit CFSAcceptChannel(uint32_t id) : CFSChannel(kFsStream, kFsMaxIo, id) { lingerReset_ = true; }
  sockaddr_in peer_{};
};

class CFSConnectChannel : public CFSChannel {
 public:
  explicit CFSConnectChannel(uint32_t id) : CFSChannel(kFsStream, kFsMaxIo, id) { lingerReset_ = true; }
  const sockaddr_in* ContextConnect() const override { return &target_; }
  sockaddr_in target_{};
};

/* Buffers hold datagram records (FSUdpRecordHead + bytes). */
class CFSUDPChannel : public CFSChannel {
 public:
  explicit CFSUDPChannel(uint32_t id) : CFSChannel(kFsDatagram, kFsMaxIo, id) {}
  int32_t send(int32_t* error) override;
  int32_t receive(int32_t* error) override;
};

/* Buffers hold bare datagram bytes; sends go to the peer address, the group
 * until a datagram arrives, then the sender of the last one. */
class CFSMulticastChannel : public CFSChannel {
 public:
  explicit CFSMulticastChannel(uint32_t id) : CFSChannel(kFsDatagram, kFsMulticastMaxIo, id) {}
  int32_t send(int32_t* error) override;
  int32_t receive(int32_t* error) override;
  sockaddr_in peer_{};
};

/* The reactor's interface. Every operation may be called from any thread
 * (Start and Stop from the owner's). */
class CSocketThread {
 public:
  virtual ~CSocketThread() = default;
  /* Starts the reactor thread (1 MiB stack); needs a sink. 0, or -1 without
   * a sink, when the thread runs already or cannot be made. */
  virtual int32_t Start() = 0;
  /* Ends the thread, then closes and removes every port and channel. */
  virtual void Stop() = 0;
  /* Queues an operation, handled after the current select() returns. */
  virtual void PostOperation(int32_t code, uint64_t argument) = 0;
  virtual void SetTimeOut(uint32_t idleMicroseconds) = 0;
  /* Before Start. */
  virtual void SetNotificationHandler(CSocketThreadNotify* sink) = 0;
  /* Listens on *port (0: one the system picks). 0 with *port the bound port;
   * -1 with *port 0. */
  virtual int32_t OpenPort(uint16_t* port) = 0;
  virtual int32_t ClosePort(uint16_t port) = 0;
  virtual int32_t JoinMulticastGroup(const char* group, uint16_t port, uint32_t* channelId) = 0;
  virtual int32_t OpenUDPPort(uint16_t port, uint32_t* channelId) = 0;
  /* Starts a connection to host (dotted address or name); OnConnect when it
   * is made, OnFail when it is refused. */
  virtual int32_t Connect(const char* host, uint16_t port, uint32_t* channelId) = 0;
  virtual int32_t CloseChannel(uint32_t channelId) = 0;
  /* All of length bytes into the send buffer and the select() woken, or
   * nothing: -3 no channel, -2 above the maximum I/O size, -4 no room. */
  virtual int32_t PostData(uint32_t channelId, const void* data, uint32_t length) = 0;
  /* Exactly length bytes off the front of the receive buffer, or nothing:
   * -3 no channel, -2 above the maximum I/O size, -4 fewer waiting. */
  virtual int32_t GetData(uint32_t channelId, void* buffer, uint32_t length) = 0;
  /* Copies without taking. No buffer: *length := bytes waiting, 0. Fewer
   * than *length waiting: *length := bytes waiting, -4. -3 no channel. */
  virtual int32_t PeekData(uint32_t channelId, void* buffer, uint32_t* length) = 0;
  /* Drops the first count received bytes (all: 0 or above what waits). */
  virtual int32_t ResetData(uint32_t channelId, uint32_t count) = 0;
  /* Reactor thread: the channel's socket is not read until the sink's
   * MayRead allows it again (then the bytes waiting are reported anew). -3
   * no channel. */
  virtual int32_t PauseReading(uint32_t) { return kFsNoChannel; }
};

/* The second interface: the wait of one pass and its interruption. */
class ISocketOsal {
 public:
  virtual ~ISocketOsal() = default;
  virtual int SocketSelect(int count, fd_set* read, fd_set* write, fd_set* except, timeval* timeOut) = 0;
  virtual void SocketSelectBreak() = 0;
};

/* The reactor without a wake-up: a post waits for the current select(). */
class CFSocketThreadBase : public CSocketThread, public ISocketOsal {
 public:
  CFSocketThreadBase();
  ~CFSocketThreadBase() override;

  int32_t Start() override;
  void Stop() override;
  void PostOperation(int32_t code, uint64_t argument) override;
  void SetTimeOut(uint32_t idleMicroseconds) override { idleTimeOut_.store(idleMicroseconds); }
  void SetNotificationHandler(CSocketThreadNotify* sink) override { sink_ = sink; }
  int32_t OpenPort(uint16_t* port) override;
  int32_t ClosePort(uint16_t port) override;
  int32_t JoinMulticastGroup(const char* group, uint16_t port, uint32_t* channelId) override;
  int32_t OpenUDPPort(uint16_t port, uint32_t* channelId) override;
  int32_t Connect(const char* host, uint16_t port, uint32_t* channelId) override;
  int32_t CloseChannel(uint32_t channelId) override;
  int32_t PostData(uint32_t channelId, const void* data, uint32_t length) override;
  int32_t GetData(uint32_t channelId, void* buffer, uint32_t length) override;
  int32_t PeekData(uint32_t channelId, void* buffer, uint32_t* length) override;
  int32_t ResetData(uint32_t channelId, uint32_t count) override;
  int32_t PauseReading(uint32_t channelId) override;

  int SocketSelect(int count, fd_set* read, fd_set* write, fd_set* except, timeval* timeOut) override;
  void SocketSelectBreak() override {}

  /* The local address that listening and UDP sockets bind to: a dotted
   * IPv4 address, or null or "" for any local address (the default). -1
   * for text that is no IPv4 address (the setting is kept). Ports and
   * sockets opened before keep their address. */
  int32_t SetBindAddress(const char* address);

  /* Channel ids go on after last (before Start): a reactor that replaces
   * another never gives an id the other gave, so nothing still addressed
   * to a gone connection reaches a new one. */
  void ContinueChannelIds(uint32_t last) { idCounter_.store(last); }
  uint32_t LastChannelId() const { return idCounter_.load(); }

 protected:
  /* The reactor's own operations, on the reactor thread under its lock (and
   * from Stop once the thread has ended). */
  virtual void RemoveChannel(uint32_t channelId);
  virtual void RemovePort(uint16_t port);
  virtual void AddPort(CFSPort* port);
  virtual void AddChannel(CFSChannel* channel);

  /* Runs the reactor until -6 or a select() failure. */
  void SocketWorkerThreadRun();

  /* Reactor lock held (or the reactor thread, which alone changes them). */
  CFSChannel* Find(uint32_t channelId);
  CFSPort* FindPort(uint16_t port);

  std::recursive_mutex lock_;  /* the reactor lock */

 private:
  struct Operation {
    int32_t code;
    uint64_t argument;
  };

  static void* ThreadEntry(void* self);
  bool OnReactorThread() const;
  uint32_t NextChannelId();
  sockaddr_in BindAddress(uint16_t port);
  /* Takes a made channel over: -5 posted, its id out. */
  int32_t PostNewChannel(CFSChannel* channel, uint32_t* channelId);
  void DeleteChannel(CFSChannel* channel);
  bool HandleOperations();  /* false after -6 */
  void AcceptComplete(CFSPort* port);
  void ReceiveComplete(CFSChannel* channel);
  void SendComplete(CFSChannel* channel);
  void ConnectComplete(CFSChannel* channel);
  void OnFailChannel(CFSChannel* channel, int32_t error);
  void OnCloseChannel(CFSChannel* channel, uint8_t graceful);

  std::vector<CFSPort*> ports_;
  std::map<uint32_t, CFSChannel*> channels_;
  std::vector<Operation> operations_;
  std::atomic<uint32_t> idleTimeOut_{kFsDefaultIdleTimeOut};
  uint64_t lastPausedCheck_ = 0; /* reactor thread */
  std::atomic<uint32_t> idCounter_{0};
  CSocketThreadNotify* sink_ = nullptr;
  in_addr bindAddress_{};  /* under the lock */
  pthread_t thread_{};
  bool threadStarted_ = false;  /* owner's thread only */
  uint64_t lastIdleReport_ = 0;  /* reactor thread only */
  uint64_t acceptPausedUntil_ = 0;  /* reactor thread only; 0 accepting */
};

/* The reactor used: a UDP socket on 127.0.0.1 that a post sends one byte to,
 * so the waiting select() returns at once. Make the wake-up socket
 * (CreateWakeUpSocket) before the first port. */
class CFSocketThread : public CFSocketThreadBase {
 public:
  CFSocketThread();
  ~CFSocketThread() override;

  /* Makes and binds the wake-up socket and reads its address back: 0, or
   * -1 (error text written) when any step fails. */
  int32_t CreateWakeUpSocket();
  const sockaddr_in& WakeUpAddress() const { return wakeUpAddress_; }

  int SocketSelect(int count, fd_set* read, fd_set* write, fd_set* except, timeval* timeOut) override;
  void SocketSelectBreak() override;

 protected:
  void RemoveChannel(uint32_t channelId) override;
  void RemovePort(uint16_t port) override;
  void AddPort(CFSPort* port) override;
  void AddChannel(CFSChannel* channel) override;

 private:
  struct Registered {
    const CFSHandleContext* owner;
    int socket;
  };
  void Register(const CFSHandleContext* owner);
  void Unregister(const CFSHandleContext* owner);

  std::vector<Registered> registered_;
  int wakeUp_ = -1;
  sockaddr_in wakeUpAddress_{};
};

#endif
