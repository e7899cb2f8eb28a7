// The socket reactor (fsocket.h).
#include "socket/fsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "rpc_memory_lock.h"

namespace {

// Guards g_errorText, the one message buffer shared by the reactor thread and its callers. The
// numeric code beside it is atomic, so reading the code needs no lock.
std::mutex g_errorLock;
char g_errorText[128];
// Errno value of the latest failure. Orderly closes store 0 here too, so 0 can follow an earlier
// error that nobody read.
std::atomic<int32_t> g_lastError{0};

// Stores the code and formats the text that goes with it. The text is cut to fit g_errorText with
// its terminator, 127 characters at the most. The format attribute lets the compiler check the
// arguments against the format string.
void SetSocketError(int32_t error, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SetSocketError(int32_t error, const char* format, ...) {
  g_lastError.store(error);
  std::lock_guard<std::mutex> guard(g_errorLock);
  va_list args;
  va_start(args, format);
  vsnprintf(g_errorText, sizeof g_errorText, format, args);
  va_end(args);
}

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings can be compared with time-outs. 2 s and 5000 ns give 2000005.
uint64_t NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

bool SetNonBlocking(int socket) {
  const int flags = fcntl(socket, F_GETFL, 0);
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetFlag(int socket, int level, int option) {
  const int on = 1;
  return setsockopt(socket, level, option, &on, sizeof on) == 0;
}

// Errors after which the same call may simply be tried again. EINTR belongs here because select()
// reports the socket again on a later pass, so no retry loop is needed.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

sockaddr* AsAddress(sockaddr_in* address) { return reinterpret_cast<sockaddr*>(address); }
const sockaddr* AsAddress(const sockaddr_in* address) { return reinterpret_cast<const sockaddr*>(address); }

// Shared body of the two name functions: get is getsockname or getpeername, which have the same
// signature. A closed handle (negative descriptor) or a failing call gives the text "<unknown>"
// instead of an error.
std::string NameOf(int socket, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (socket < 0 || get(socket, AsAddress(&address), &length) != 0) return "<unknown>";
  return FCSAddrToString(address);
}

// Set on the reactor thread, for the reactor it runs.
thread_local const CFSocketThreadBase* t_reactor = nullptr;

constexpr uint32_t kHead = sizeof(FSUdpRecordHead);

// Whether bytes of the peer wait in the socket's receive queue.
bool WaitsUnread(int socket) {
  // FIONREAD gives the bytes ready to be read. A failing ioctl counts as nothing waiting.
  int waiting = 0;
  return ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace

// Copies under the lock, so a message being written by another thread cannot come out half old and
// half new. A short buffer gets a cut but terminated text; null or size 0 leaves the call without
// effect.
void FCSGetSocketErrorText(char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  std::lock_guard<std::mutex> guard(g_errorLock);
  snprintf(text, size, "%s", g_errorText);
}

int32_t FCSGetLastSocketError() { return g_lastError.load(); }

std::string FCSAddrToString(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN];
  if (address.sin_family != AF_INET || inet_ntop(AF_INET, &address.sin_addr, host, sizeof host) == nullptr)
    return "<unknown>";
  char text[INET_ADDRSTRLEN + 8];
  snprintf(text, sizeof text, "%s:%u", host, static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

std::string FCSGetSockName(int socket) { return NameOf(socket, getsockname); }
std::string FCSGetPeerName(int socket) { return NameOf(socket, getpeername); }

// ---------------------------------------------------------------------------
// Handles

bool CFSHandleContext::create_handle() {
  const int type = (socketType_ == kFsStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
  int made = ::socket(AF_INET, type, 0);
  // select() cannot watch a descriptor at or above FD_SETSIZE: setting its
  // bit would write past the set.
  if (made >= FD_SETSIZE) {
    ::close(made);
    // The errno is set after close(), which could overwrite it, so that the branch below reports a
    // descriptor shortage in both cases.
    made = -1;
    errno = EMFILE;
  }
  if (made < 0) {
    const int error = errno;
    SetSocketError(error, "Create socket failed [%d]", error);
    return false;
  }
  socket_ = made;
  state_ = kFsCreated;
  return true;
}

// Calling it again does nothing, since the first call leaves socket_ negative. The object itself
// stays allocated; its owner deletes it.
void CFSHandleContext::close_handle() {
  if (socket_ < 0) return;
  const int closing = socket_;
  ::shutdown(closing, SHUT_RDWR);
  const int result = ::close(closing);
  const int error = result == 0 ? 0 : errno;
  // Cleared even when close() reported an error: Linux has released the number by then, and
  // closing it again could hit a descriptor that another thread has just been given.
  socket_ = -1;
  state_ = kFsCreated;
  if (error == 0)
    SetSocketError(0, "socket %04u: closed", static_cast<unsigned>(closing));
  else
    SetSocketError(error, "socket %04u: closed with error [%d]", static_cast<unsigned>(closing), error);
}

void CFSPort::StopListen() {
  close_handle();
  port_ = 0;
}

// ---------------------------------------------------------------------------
// Channels

CFSChannel::CFSChannel(int32_t socketType, uint32_t maxIo, uint32_t id)
    : CFSHandleContext(socketType),
      maxIo_(maxIo),
      id_(id) {}

// Allocates on first use; the caller holds recvLock_. The buffer is twice maxIo_ because a read
// starts only below maxIo_ bytes and adds at most maxIo_. With maxIo_ 1000, 999 waiting bytes and
// a full read make 1999 of 2000.
bool CFSChannel::HaveRecvBuffer() {
  if (recvBuffer_ == nullptr) recvBuffer_.reset(new (std::nothrow) uint8_t[2 * static_cast<size_t>(maxIo_)]);
  return recvBuffer_ != nullptr;
}

// Allocated by the first post that carries data, under sendLock_. A single maxIo_ is enough here,
// as PostData refuses what would go beyond it.
bool CFSChannel::HaveSendBuffer() {
  if (sendBuffer_ == nullptr) sendBuffer_.reset(new (std::nothrow) uint8_t[maxIo_]);
  return sendBuffer_ != nullptr;
}

void CFSChannel::close_handle() {
  if (socket_ >= 0 && lingerReset_) {
    // Linger switched on with zero seconds makes close() discard unsent data and reset the
    // connection instead of finishing it in the background. It has to be set while the descriptor
    // is still open, hence before the base class closes it.
    const linger reset{1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  CFSHandleContext::close_handle();
}

// Prepares a TCP socket, accepted or about to connect. Apart from the linger option, a step that
// fails gives false, and the callers then delete the channel. Non-blocking mode is what lets
// Connect return while the handshake is still under way.
bool CFSChannel::SetOptions() {
  const linger reset{1, 0};
  setsockopt(socket_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);  // may fail; the close then is orderly
  // A peer whose link died is found within minutes, not the system's two
  // hours: probes after kFsKeepAliveIdleS quiet seconds, every
  // kFsKeepAliveIntervalS, kFsKeepAliveProbes unanswered end it.
  const int idle = kFsKeepAliveIdleS, interval = kFsKeepAliveIntervalS, probes = kFsKeepAliveProbes;
  return SetFlag(socket_, SOL_SOCKET, SO_KEEPALIVE) &&
         setsockopt(socket_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         setsockopt(socket_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         setsockopt(socket_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 &&
         SetFlag(socket_, IPPROTO_TCP, TCP_NODELAY) && SetNonBlocking(socket_);
}

// Moves the channel into the state in which ReceiveComplete reads it and a writable socket means
// SendComplete rather than ConnectComplete. The kernel buffer sizes are requests: their results
// are not looked at, since the channel works with other sizes too.
void CFSChannel::StartCommunication() {
  const int size = static_cast<int>(10 * maxIo_);
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  state_ = kFsCommunicating;
}

// Queues all of the data or none; the reactor thread sends it later. With maxIo_ 1000 and 700
// bytes queued, 300 more fit, 301 give kFsNoRoom and 1001 give kFsTooLong, which no waiting can
// cure. Failed allocation of the buffer also gives kFsNoRoom.
int32_t CFSChannel::PostData(const void* data, uint32_t length) {
  if (length > maxIo_) return kFsTooLong;
  if (data == nullptr && length != 0) return kFsFailed;
  std::lock_guard<std::recursive_mutex> guard(sendLock_);
  // sendSize_ does not exceed maxIo_, so the subtraction cannot wrap, whereas adding length to
  // sendSize_ first could.
  if (length > maxIo_ - sendSize_ || (length != 0 && !HaveSendBuffer())) return kFsNoRoom;
  if (length != 0) memcpy(sendBuffer_.get() + sendSize_, data, length);
  sendSize_ += length;
  // Makes the reactor watch the socket for writability. An empty post sets it too, which leads to
  // a write report with 0 pending bytes.
  sendPending_.store(1);
  return kFsOk;
}

// Takes exactly length bytes from the front, or nothing with kFsNoRoom when fewer wait. One call
// is limited to maxIo_ although the buffer can hold nearly twice that, so a reader may have to
// call more than once.
int32_t CFSChannel::GetData(void* buffer, uint32_t length) {
  if (length > maxIo_) return kFsTooLong;
  if (buffer == nullptr && length != 0) return kFsFailed;
  std::lock_guard<std::recursive_mutex> guard(recvLock_);
  if (length > recvSize_) return kFsNoRoom;
  if (length != 0) memcpy(buffer, recvBuffer_.get(), length);
  ResetRecvData(length == recvSize_ ? 0 : length);
  return kFsOk;
}

// Copies from the front without removing anything. With a null buffer it only tells how many bytes
// wait. When more is asked than waits, nothing is copied and *length becomes the waiting count, so
// the caller can ask again with it.
int32_t CFSChannel::PeekData(void* buffer, uint32_t* length) {
  if (length == nullptr) return kFsFailed;
  std::lock_guard<std::recursive_mutex> guard(recvLock_);
  if (buffer == nullptr) {
    *length = recvSize_;
    return kFsOk;
  }
  if (*length > recvSize_) {
    *length = recvSize_;
    return kFsNoRoom;
  }
  if (*length != 0) memcpy(buffer, recvBuffer_.get(), *length);
  return kFsOk;
}

namespace {
// Drops count bytes (all: 0 or above size) from the front of a buffer.
void DropFront(uint8_t* buffer, uint32_t* size, uint32_t count) {
  // Testing count against the size first keeps the subtraction below from wrapping. Dropping 30 of
  // 100 bytes moves the last 70 to the front; dropping 100 or 200 just sets the size to 0.
  if (count == 0 || count >= *size || buffer == nullptr) {
    *size = 0;
    return;
  }
  // The source and target ranges overlap whenever more remains than is dropped, so memcpy would
  // not do.
  memmove(buffer, buffer + count, *size - count);
  *size -= count;
}
}  // namespace

void CFSChannel::ResetRecvData(uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(recvLock_);
  DropFront(recvBuffer_.get(), &recvSize_, count);
}

void CFSChannel::ResetSendData(uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(sendLock_);
  DropFront(sendBuffer_.get(), &sendSize_, count);
}

// Called with sendLock_ held and data queued. Returns the bytes the kernel took, 0 when it had no
// room, or -1 with *error set. A partial send keeps the rest at the front of the buffer for the
// next writable pass.
int32_t CFSChannel::send(int32_t* error) {
  // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error; otherwise
  // SIGPIPE would by default end the whole process.
  const ssize_t sent = ::send(socket_, sendBuffer_.get(), std::min(sendSize_, maxIo_), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (WouldBlock(errno)) return 0;
    *error = errno;
    return -1;
  }
  if (sent > 0) DropFront(sendBuffer_.get(), &sendSize_, static_cast<uint32_t>(sent));
  return static_cast<int32_t>(sent);
}

// Appends behind the bytes already waiting. The caller holds recvLock_ and has checked that the
// buffer exists and recvSize_ is below maxIo_; without that check the read could run past the end
// of the buffer.
int32_t CFSChannel::receive(int32_t* error) {
  const ssize_t got = ::recv(socket_, recvBuffer_.get() + recvSize_, maxIo_, MSG_DONTWAIT);
  if (got < 0) {
    // Nothing to read after all is no close: only a read of 0 bytes is.
    if (WouldBlock(errno)) return kFsIoNothing;
    *error = errno;
    return -1;
  }
  recvSize_ += static_cast<uint32_t>(got);
  return static_cast<int32_t>(got);
}

// Stores each datagram as a record: a head with the sender's address and the length, then the
// payload. Records lie back to back, so a reader walks them by their heads. A datagram longer than
// the space offered is cut by recvfrom.
int32_t CFSUDPChannel::receive(int32_t*) {
  // The payload is read straight to its place behind the gap for the head, and the head is copied
  // in afterwards, once the length and the sender are known. A failed read therefore leaves
  // recvSize_ and the earlier records untouched.
  uint8_t* record = recvBuffer_.get() + recvSize_;
  const uint32_t room = 2 * maxIo_ - recvSize_ - kHead;
  FSUdpRecordHead head{};
  socklen_t addressLength = sizeof head.peer;
  const ssize_t got = ::recvfrom(socket_, record + kHead, std::min(room, maxIo_), MSG_DONTWAIT,
                                 AsAddress(&head.peer), &addressLength);
  // A failed read (an ICMP error of an earlier send, say) leaves the socket
  // serving the other peers. An empty datagram is not queued: a record of
  // length 0 would make a reader that takes one record per report fall a
  // record behind.
  if (got <= 0) return kFsIoNothing;
  head.length = static_cast<uint32_t>(got);
  head.sent = 0;
  // Copied rather than written through a pointer: after a payload of odd length the next record
  // starts at an unaligned address.
  memcpy(record, &head, kHead);
  recvSize_ += kHead + head.length;
  return static_cast<int32_t>(kHead + head.length);
}

// Sends one record per call, in the layout that receive produces, so the posted data must start
// with a head naming the peer and the length. head.sent should be 0 in a new record, as sending
// starts at that offset.
int32_t CFSUDPChannel::send(int32_t*) {
  FSUdpRecordHead head;
  if (sendSize_ < kHead) {
    sendSize_ = 0;  // no whole record head: nothing here can be sent
    return 0;
  }
  memcpy(&head, sendBuffer_.get(), kHead);
  // The size is known to be at least kHead here, so the subtraction cannot wrap. With the head and
  // 10 payload bytes queued, a head claiming 11 empties the queue, because where the next record
  // starts can no longer be told.
  if (head.length > sendSize_ - kHead || head.sent > head.length) {
    sendSize_ = 0;  // a head that claims more than was posted: drop it all
    return 0;
  }
  const ssize_t sent = ::sendto(socket_, sendBuffer_.get() + kHead + head.sent, head.length - head.sent,
                                MSG_NOSIGNAL | MSG_DONTWAIT, AsAddress(&head.peer), sizeof head.peer);
  if (sent < 0 && WouldBlock(errno)) return 0;
  // One peer that cannot be reached does not close the socket of all: its
  // record is dropped.
  if (sent >= 0) head.sent += static_cast<uint32_t>(sent);
  // A finished or failed record leaves with its head, which brings the next one to the front. An
  // unfinished one stays, and its updated head is written back so that the next call continues at
  // head.sent.
  if (sent < 0 || head.sent >= head.length)
    DropFront(sendBuffer_.get(), &sendSize_, kHead + head.length);
  else
    memcpy(sendBuffer_.get(), &head, kHead);
  return sent < 0 ? 0 : static_cast<int32_t>(sent);
}

// Queues the bare payload without a record head, so datagrams that arrive before the reader
// empties the channel run together. The sender is kept in peer_, which send uses as its target:
// after a datagram has come in, sends go to that sender and no longer to the address set on
// joining.
int32_t CFSMulticastChannel::receive(int32_t*) {
  sockaddr_in from{};
  socklen_t addressLength = sizeof from;
  const ssize_t got =
      ::recvfrom(socket_, recvBuffer_.get() + recvSize_, maxIo_, MSG_DONTWAIT, AsAddress(&from), &addressLength);
  if (got <= 0) return kFsIoNothing;
  peer_ = from;
  recvSize_ += static_cast<uint32_t>(got);
  return static_cast<int32_t>(got);
}

int32_t CFSMulticastChannel::send(int32_t*) {
  // What is queued goes out as one datagram, so two posts made before the reactor gets to send are
  // merged into one.
  const uint32_t piece = std::min(sendSize_, maxIo_);
  const ssize_t sent =
      ::sendto(socket_, sendBuffer_.get(), piece, MSG_NOSIGNAL | MSG_DONTWAIT, AsAddress(&peer_), sizeof peer_);
  if (sent < 0 && WouldBlock(errno)) return 0;
  // A datagram goes whole or not at all; one that cannot go is dropped.
  DropFront(sendBuffer_.get(), &sendSize_, piece);
  return sent < 0 ? 0 : static_cast<int32_t>(sent);
}

// ---------------------------------------------------------------------------
// The reactor

CFSocketThreadBase::CFSocketThreadBase() {
  operations_.reserve(64);
  bindAddress_.s_addr = htonl(INADDR_ANY);
}

// Virtual calls made from this destructor no longer reach a derived class. CFSocketThread
// therefore calls Stop in its own destructor, while its overrides and its register still exist.
CFSocketThreadBase::~CFSocketThreadBase() { CFSocketThreadBase::Stop(); }

void* CFSocketThreadBase::ThreadEntry(void* self) {
  static_cast<CFSocketThreadBase*>(self)->SocketWorkerThreadRun();
  return nullptr;
}

bool CFSocketThreadBase::OnReactorThread() const { return t_reactor == this; }

// Needs the sink set first, because the thread reports to it without a check. A second Start fails
// until Stop has run, even if the thread has ended by itself after a select() failure, since
// threadStarted_ is cleared only there.
int32_t CFSocketThreadBase::Start() {
  if (sink_ == nullptr || threadStarted_) return kFsFailed;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return kFsFailed;
  pthread_attr_setstacksize(&attributes, 1024 * 1024);
  const int result = pthread_create(&thread_, &attributes, ThreadEntry, this);
  pthread_attr_destroy(&attributes);
  if (result != 0) return kFsFailed;
  pthread_setname_np(thread_, kFsThreadName);  // what a look at the process's threads shows
  threadStarted_ = true;
  return kFsOk;
}

// Must not run on the reactor thread, which would have to join itself. The end request is posted
// before the wake-up, so the woken thread finds it in the same pass. Afterwards all ports and
// channels are closed, and Start may be called again.
void CFSocketThreadBase::Stop() {
  if (threadStarted_) {
    PostOperation(kFsOpEnd, 0);
    SocketSelectBreak();
    pthread_join(thread_, nullptr);
    threadStarted_ = false;
  }
  // Taken only after the join: the thread needs this lock in HandleOperations to see the end
  // request, so holding it earlier would block both sides for good.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Ports and channels made while the thread was not taking operations are
  // taken over here, so that they are closed below with the others.
  for (const Operation& operation : operations_) {
    if (operation.code == kFsOpAddPort)
      AddPort(reinterpret_cast<CFSPort*>(static_cast<uintptr_t>(operation.argument)));
    else if (operation.code == kFsOpAddChannel)
      AddChannel(reinterpret_cast<CFSChannel*>(static_cast<uintptr_t>(operation.argument)));
  }
  operations_.clear();
  while (!channels_.empty()) RemoveChannel(channels_.begin()->first);
  while (!ports_.empty()) RemovePort(ports_.front()->port_);
}

// Ports and channels are changed by the reactor thread between its passes, so other threads leave
// their wishes here. Nothing is woken: an operation is handled when the current wait ends, at the
// latest after kFsSelectMicroseconds or with the next wake-up.
void CFSocketThreadBase::PostOperation(int32_t code, uint64_t argument) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  operations_.push_back({code, argument});
}

// Takes a dotted IPv4 address, not a host name; null or empty means any local address. It affects
// ports opened afterwards, while those already bound stay as they are. An unparsable text leaves
// the old address in force.
int32_t CFSocketThreadBase::SetBindAddress(const char* address) {
  in_addr parsed{};
  if (address == nullptr || address[0] == '\0')
    parsed.s_addr = htonl(INADDR_ANY);
  else if (inet_pton(AF_INET, address, &parsed) != 1)
    return kFsFailed;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bindAddress_ = parsed;
  return kFsOk;
}

sockaddr_in CFSocketThreadBase::BindAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = bindAddress_;
  return address;
}

CFSChannel* CFSocketThreadBase::Find(uint32_t channelId) {
  const auto found = channels_.find(channelId);
  return found == channels_.end() ? nullptr : found->second;
}

CFSPort* CFSocketThreadBase::FindPort(uint16_t port) {
  const auto found = std::find_if(ports_.begin(), ports_.end(), [port](CFSPort* p) { return p->port_ == port; });
  return found == ports_.end() ? nullptr : *found;
}

// Opens a TCP listener. Port 0 lets the kernel pick one, and *port returns the number really
// bound, or 0 on failure. The kernel queues connections from here on, but they are accepted only
// after the reactor has taken the port over.
int32_t CFSocketThreadBase::OpenPort(uint16_t* port) {
  if (port == nullptr) return kFsFailed;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CFSPort* made = new (std::nothrow) CFSPort;
  const sockaddr_in address = BindAddress(*port);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // The listener is non-blocking: a connection reset between select() and
  // accept() must not stop the reactor in accept(). Address reuse lets a
  // restarted server take its fixed port (the gateway's) while connections
  // of the last run linger in TIME_WAIT; a port another socket listens on
  // is still refused.
  const bool ok = made != nullptr && made->create_handle() && SetFlag(made->socket_, SOL_SOCKET, SO_REUSEADDR) &&
                  ::bind(made->socket_, AsAddress(&address), sizeof address) == 0 &&
                  getsockname(made->socket_, AsAddress(&bound), &length) == 0 && SetNonBlocking(made->socket_) &&
                  ::listen(made->socket_, kFsListenBacklog) == 0;
  if (!ok) {
    if (made != nullptr) made->close_handle();
    delete made;
    *port = 0;
    return kFsFailed;
  }
  // Read back from the socket, since the requested number may have been 0. RemovePort later finds
  // the listener by this number.
  made->port_ = ntohs(bound.sin_port);
  made->state_ = kFsListening;
  *port = made->port_;
  PostOperation(kFsOpAddPort, reinterpret_cast<uintptr_t>(made));
  return kFsOk;
}

int32_t CFSocketThreadBase::ClosePort(uint16_t port) {
  PostOperation(kFsOpRemovePort, port);
  return kFsOk;
}

// Reports success for an unknown id too, as the channel is looked up only when the operation is
// handled. Data still in the send buffer at that time is discarded with the channel, so wait for
// the write report with 0 pending before closing.
int32_t CFSocketThreadBase::CloseChannel(uint32_t channelId) {
  PostOperation(kFsOpRemoveChannel, channelId);
  return kFsOk;
}

uint32_t CFSocketThreadBase::NextChannelId() {
  uint32_t id = ++idCounter_;
  if (id == 0) id = ++idCounter_;  // 0 stands for "no channel" in the reports
  return id;
}

// The callers hold lock_, so the reactor thread cannot take the channel over, and possibly delete
// it, before its id has been read.
int32_t CFSocketThreadBase::PostNewChannel(CFSChannel* channel, uint32_t* channelId) {
  PostOperation(kFsOpAddChannel, reinterpret_cast<uintptr_t>(channel));
  if (channelId != nullptr) *channelId = channel->id_;
  return kFsOk;
}

void CFSocketThreadBase::DeleteChannel(CFSChannel* channel) {
  channel->close_handle();
  delete channel;
}

// Opens a datagram socket and makes it a channel at once, as there is no connection to wait for.
// The id is returned now, but posting to it gives kFsNoChannel until the reactor has handled the
// add operation.
int32_t CFSocketThreadBase::OpenUDPPort(uint16_t port, uint32_t* channelId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CFSUDPChannel* made = new (std::nothrow) CFSUDPChannel(NextChannelId());
  const sockaddr_in address = BindAddress(port);
  const bool ok = made != nullptr && made->create_handle() &&
                  ::bind(made->socket_, AsAddress(&address), sizeof address) == 0 && SetNonBlocking(made->socket_);
  if (!ok) {
    if (made != nullptr) DeleteChannel(made);
    return kFsFailed;
  }
  made->StartCommunication();
  return PostNewChannel(made, channelId);
}

int32_t CFSocketThreadBase::JoinMulticastGroup(const char* group, uint16_t port, uint32_t* channelId) {
  in_addr groupAddress{};
  if (group == nullptr || inet_pton(AF_INET, group, &groupAddress) != 1) return kFsFailed;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CFSMulticastChannel* made = new (std::nothrow) CFSMulticastChannel(NextChannelId());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq membership{};
  membership.imr_multiaddr = groupAddress;
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  const bool ok = made != nullptr && made->create_handle() &&
                  SetFlag(made->socket_, IPPROTO_IP, IP_MULTICAST_LOOP) &&
                  SetFlag(made->socket_, SOL_SOCKET, SO_REUSEADDR) &&
                  ::bind(made->socket_, AsAddress(&address), sizeof address) == 0 &&
                  setsockopt(made->socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
                  SetNonBlocking(made->socket_);
  if (!ok) {
    if (made != nullptr) DeleteChannel(made);
    return kFsFailed;
  }
  made->peer_ = address;
  // Binding used the wildcard address; only the send target becomes the group, with the port kept
  // from the bind address.
  made->peer_.sin_addr = groupAddress;
  made->StartCommunication();
  return PostNewChannel(made, channelId);
}

// Starts a connection and returns without waiting for it. kFsOk means only that the attempt is
// under way: the result comes as OnConnect or OnFail. Looking up a host name, however, can block
// the caller.
int32_t CFSocketThreadBase::Connect(const char* host, uint16_t port, uint32_t* channelId) {
  if (host == nullptr) return kFsFailed;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // A name is looked up before the lock is taken: the look-up may wait.
  if (inet_pton(AF_INET, host, &target.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return kFsFailed;
    // The first address found is the one tried. The hint asks for AF_INET, which makes the cast to
    // sockaddr_in valid.
    target.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CFSConnectChannel* made = new (std::nothrow) CFSConnectChannel(NextChannelId());
  if (made == nullptr) return kFsFailed;
  made->target_ = target;
  const bool ok = made->create_handle() && made->SetOptions() &&
                  (::connect(made->socket_, AsAddress(&target), sizeof target) == 0 || errno == EINPROGRESS);
  if (!ok) {
    DeleteChannel(made);
    return kFsFailed;
  }
  // Set even when connect() succeeded at once. The socket is then writable on the first pass, so
  // both cases go through ConnectComplete and the sink gets its report.
  made->state_ = kFsConnecting;
  return PostNewChannel(made, channelId);
}

// Finds the channel and queues under lock_, so the channel cannot be deleted in between. The lock
// is released before the wake-up, so the woken thread does not run straight into it.
int32_t CFSocketThreadBase::PostData(uint32_t channelId, const void* data, uint32_t length) {
  int32_t result;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CFSChannel* channel = Find(channelId);
    if (channel == nullptr) return kFsNoChannel;
    result = channel->PostData(data, length);
  }
  // The reactor thread looks at its channels again before it waits anyway.
  if (result == kFsOk && !OnReactorThread()) SocketSelectBreak();
  return result;
}

int32_t CFSocketThreadBase::GetData(uint32_t channelId, void* buffer, uint32_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CFSChannel* channel = Find(channelId);
  return channel == nullptr ? kFsNoChannel : channel->GetData(buffer, length);
}

int32_t CFSocketThreadBase::PeekData(uint32_t channelId, void* buffer, uint32_t* length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CFSChannel* channel = Find(channelId);
  return channel == nullptr ? kFsNoChannel : channel->PeekData(buffer, length);
}

int32_t CFSocketThreadBase::ResetData(uint32_t channelId, uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CFSChannel* channel = Find(channelId);
  if (channel == nullptr) return kFsNoChannel;
  channel->ResetRecvData(count);
  return kFsOk;
}

// Stops the reactor from reading the channel, so the peer is slowed by TCP once the kernel buffers
// fill. Reading resumes when the sink's MayRead agrees. A sink that cannot take more must pause,
// since a stream channel holding maxIo_ bytes is closed when more input arrives.
int32_t CFSocketThreadBase::PauseReading(uint32_t channelId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CFSChannel* channel = Find(channelId);
  if (channel == nullptr) return kFsNoChannel;
  channel->readPaused_ = true;
  return kFsOk;
}

int CFSocketThreadBase::SocketSelect(int count, fd_set* read, fd_set* write, fd_set* except, timeval* timeOut) {
  return ::select(count, read, write, except, timeOut);
}

// An unknown id is ignored, so removing a channel twice does no harm. It runs in HandleOperations
// or in Stop after the join, not while the reactor loops over channels_.
void CFSocketThreadBase::RemoveChannel(uint32_t channelId) {
  const auto found = channels_.find(channelId);
  if (found == channels_.end()) return;
  CFSChannel* channel = found->second;
  channels_.erase(found);
  DeleteChannel(channel);
  acceptPausedUntil_ = 0;  // a descriptor came free
}

void CFSocketThreadBase::RemovePort(uint16_t port) {
  const auto found = std::find_if(ports_.begin(), ports_.end(), [port](CFSPort* p) { return p->port_ == port; });
  if (found == ports_.end()) return;
  CFSPort* removed = *found;
  ports_.erase(found);
  removed->close_handle();
  delete removed;
}

void CFSocketThreadBase::AddPort(CFSPort* port) { ports_.push_back(port); }

void CFSocketThreadBase::AddChannel(CFSChannel* channel) {
  channel->lastActivity_ = NowMicroseconds();
  auto [at, added] = channels_.try_emplace(channel->id_, channel);
  // An id comes round again only after the counter has wrapped. The older channel then gives way
  // to the new one; adding the same object twice changes nothing but its activity time.
  if (!added && at->second != channel) {
    DeleteChannel(at->second);
    at->second = channel;
  }
}

// Runs the queued operations at the end of a pass, when no loop over ports_ or channels_ is
// active, which is why deleting is possible here. Removals are not reported to the sink, while
// additions and the end are. Returns false after an end request, but the rest of the batch is
// still handled.
bool CFSocketThreadBase::HandleOperations() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bool end = false;
  // By index: a report may post further operations, which join this batch.
  for (size_t i = 0; i < operations_.size(); ++i) {
    // A copy, not a reference: a report may post an operation, and the growing vector could then
    // move its elements.
    const Operation operation = operations_[i];
    switch (operation.code) {
      case kFsOpRemoveChannel:
        RemoveChannel(static_cast<uint32_t>(operation.argument));
        continue;
      case kFsOpRemovePort:
        RemovePort(static_cast<uint16_t>(operation.argument));
        continue;
      case kFsOpNone:
        continue;
      case kFsOpAddPort:
        AddPort(reinterpret_cast<CFSPort*>(static_cast<uintptr_t>(operation.argument)));
        break;
      case kFsOpAddChannel:
        AddChannel(reinterpret_cast<CFSChannel*>(static_cast<uintptr_t>(operation.argument)));
        break;
      case kFsOpEnd:
        end = true;
        break;
      default:
        break;
    }
    // Called with lock_ held, so the sink must not wait here for a thread that itself needs this
    // reactor.
    sink_->OnOperation(operation.code, operation.argument);
  }
  operations_.clear();
  return !end;
}

// Reports a broken channel once and asks for its removal. It is not deleted here because the
// callers are looping over channels_. closing_ keeps the remaining steps of this pass away from it
// and suppresses a second report.
void CFSocketThreadBase::OnFailChannel(CFSChannel* channel, int32_t error) {
  if (channel->closing_) return;
  channel->closing_ = true;
  g_lastError.store(error);
  PostOperation(kFsOpRemoveChannel, channel->id_);
  sink_->OnFail(channel->id_, error);
}

void CFSocketThreadBase::OnCloseChannel(CFSChannel* channel, uint8_t graceful) {
  if (channel->closing_) return;
  channel->closing_ = true;
  g_lastError.store(0);
  PostOperation(kFsOpRemoveChannel, channel->id_);
  sink_->OnCloseChannel(channel->id_, graceful);
}

// Takes one connection per pass; with more in the backlog the listener stays readable and the next
// select() returns at once.
void CFSocketThreadBase::AcceptComplete(CFSPort* port) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int accepted = ::accept4(port->socket_, AsAddress(&peer), &length, SOCK_CLOEXEC);
  if (accepted < 0) {
    // No descriptor (or kernel memory) left: the connection stays in the
    // backlog and the port readable. The ports leave the select until a
    // channel is removed or kFsAcceptPauseUs passed, so the reactor does
    // not spin on them.
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      acceptPausedUntil_ = NowMicroseconds() + kFsAcceptPauseUs;
      SetSocketError(error, "socket: accept paused [%d]", error);
    }
    return;  // or gone before it was taken
  }
  CFSAcceptChannel* channel = nullptr;
  // The id is used up only for a connection that can be watched; a descriptor at or above
  // FD_SETSIZE leaves channel null and is refused below.
  if (accepted < FD_SETSIZE) channel = new (std::nothrow) CFSAcceptChannel(NextChannelId());
  if (channel == nullptr) {
    // Refused: no memory, or a descriptor select() cannot watch.
    const linger reset{1, 0};
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(accepted);
    SetSocketError(EMFILE, "socket %04u: refused", static_cast<unsigned>(accepted));
    delete channel;
    return;
  }
  channel->socket_ = accepted;
  channel->peer_ = peer;
  if (!channel->SetOptions()) {
    DeleteChannel(channel);
    return;
  }
  channel->StartCommunication();
  // The id is reported to the sink now, but the channel enters channels_ at the end of the pass.
  // Posting data from within OnAccept therefore gives kFsNoChannel.
  const uint32_t id = channel->id_;
  PostOperation(kFsOpAddChannel, reinterpret_cast<uintptr_t>(channel));
  sink_->OnAccept(port->port_, id, peer);
}

// Reads once and reports the total waiting, not just the new bytes. A socket still connecting is
// left alone: its outcome is found by ConnectComplete. The reports are made after recvLock_ is
// released.
void CFSocketThreadBase::ReceiveComplete(CFSChannel* channel) {
  if (channel->state_ != kFsCommunicating) return;
  int32_t error = 0;
  int32_t got;
  uint32_t waiting;
  {
    std::lock_guard<std::recursive_mutex> guard(channel->recvLock_);
    if (!channel->HaveRecvBuffer()) {
      error = ENOMEM;
      got = -1;
    } else if (channel->recvSize_ < channel->maxIo_) {
      got = channel->receive(&error);
    } else if (channel->socketType_ == kFsStream) {
      got = 0;  // a full channel takes nothing: closed as if by the peer
    } else {
      // A datagram that does not fit is dropped, so the socket does not
      // stay readable and turn every pass into a busy one.
      uint8_t discard;
      ::recv(channel->socket_, &discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC);
      got = CFSChannel::kFsIoNothing;
    }
    waiting = channel->recvSize_;
  }
  if (got == CFSChannel::kFsIoNothing) return;
  if (got < 0)
    OnFailChannel(channel, error);
  else if (got > 0)
    sink_->OnRead(channel->id_, waiting);
  else if (channel->socketType_ == kFsStream)
    OnCloseChannel(channel, 1);
}

// Sends once and reports the bytes that were pending before the send. After a post of 300 bytes
// that go out whole, the first pass reports 300; the next finds nothing, clears sendPending_ and
// reports 0. Clearing under sendLock_ keeps a post made meanwhile from being overlooked.
void CFSocketThreadBase::SendComplete(CFSChannel* channel) {
  int32_t error = 0;
  bool failed = false;
  uint32_t pending;
  {
    std::lock_guard<std::recursive_mutex> guard(channel->sendLock_);
    pending = channel->sendSize_;
    if (pending == 0) {
      channel->sendPending_.store(0);
    } else if (channel->send(&error) < 0) {
      // Nothing of the queue can be delivered any more, so the space is given back until the
      // removal is handled.
      channel->sendSize_ = 0;
      failed = true;
    }
  }
  if (failed)
    OnFailChannel(channel, error);
  else
    sink_->OnWrite(channel->id_, pending);
}

void CFSocketThreadBase::ConnectComplete(CFSChannel* channel) {
  // Writable also means a refused or failed connect: that is a failure,
  // not a connection.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(channel->socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    OnFailChannel(channel, error);
    return;
  }
  channel->StartCommunication();
  sink_->OnConnect(channel->id_);
}

// The reactor thread. Each pass builds the sets, waits, serves the ready sockets, looks after
// paused channels and then runs the queued operations. Sink reports are made from this thread, so
// a slow one delays all connections. Ports and channels change only in HandleOperations, hence the
// loops need no lock.
void CFSocketThreadBase::SocketWorkerThreadRun() {
  t_reactor = this;
  EcatRpcLockMemory("Warning: mlockall(MCL_CURRENT | MCL_FUTURE) failed!\n\r");
  lastIdleReport_ = NowMicroseconds();
  bool ended = false;
  while (!ended) {
    fd_set read;
    fd_set write;
    fd_set except;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&except);
    // Set anew in each pass because Linux select() overwrites it with the time left.
    timeval timeOut{0, kFsSelectMicroseconds};
    const uint64_t now = NowMicroseconds();
    const uint32_t idleTimeOut = idleTimeOut_.load();
    int highest = -1;
    const bool accepting = acceptPausedUntil_ == 0 || now >= acceptPausedUntil_;
    if (accepting) acceptPausedUntil_ = 0;
    for (CFSPort* port : ports_) {
      if (port->socket_ < 0 || !accepting) continue;
      FD_SET(port->socket_, &read);
      highest = std::max(highest, port->socket_);
    }
    for (const auto& [id, channel] : channels_) {
      if (channel->socket_ < 0) continue;
      if (!channel->readPaused_) FD_SET(channel->socket_, &read);
      FD_SET(channel->socket_, &except);
      // A connecting socket becomes writable when its attempt ends, so it is watched without
      // pending data. An established one is nearly always writable and would turn the loop into a
      // busy one if it were watched with nothing to send.
      if (channel->state_ != kFsCommunicating || channel->sendPending_.load() != 0)
        FD_SET(channel->socket_, &write);
      highest = std::max(highest, channel->socket_);
      // Times are in microseconds: 60000000 means a minute. The activity time is renewed after the
      // report, so a channel that stays silent is reported again one full time-out later, not in
      // each pass.
      if (now - channel->lastActivity_ > idleTimeOut) {
        // Bytes that came while the reactor was held up (a report waiting
        // for the server's lock) wait unread in the socket: the peer spoke,
        // and this pass reads them.
        if (channel->readPaused_ || !WaitsUnread(channel->socket_)) sink_->OnIdle(id);
        channel->lastActivity_ = now;
      }
    }

    if (highest < 0) {
      // Nothing to watch, for instance before the first port is added or while accepting is
      // paused. The 1 ms sleep keeps the loop from spinning, and queued operations are still
      // looked at after it.
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    } else {
      const int ready = SocketSelect(highest + 1, &read, &write, &except, &timeOut);
      if (ready < 0) {
        // A signal that interrupts the wait is no failure of the reactor.
        const int error = errno;
        if (error != EINTR) {
          g_lastError.store(error);
          sink_->OnFail(0, error);
          ended = true;
        }
      } else if (ready == 0) {
        const uint64_t later = NowMicroseconds();
        // Channel 0 stands for the reactor as a whole. This is checked only when select() timed
        // out without any socket being ready.
        if (later - lastIdleReport_ > idleTimeOut) {
          lastIdleReport_ = later;
          sink_->OnIdle(0);
        }
      } else {
        for (CFSPort* port : ports_)
          if (port->socket_ >= 0 && FD_ISSET(port->socket_, &read)) AcceptComplete(port);
        for (const auto& [id, channel] : channels_) {
          const int socket = channel->socket_;
          if (socket < 0) continue;
          // closing_ is tested again before each step, because the read or the write may already
          // have closed the channel, and its one report has then been made.
          if (FD_ISSET(socket, &read) && !channel->closing_) {
            channel->lastActivity_ = now;
            ReceiveComplete(channel);
          }
          if (FD_ISSET(socket, &write) && !channel->closing_) {
            channel->lastActivity_ = now;
            if (channel->state_ == kFsCommunicating)
              SendComplete(channel);
            else if (channel->state_ == kFsConnecting)
              ConnectComplete(channel);
          }
          // For a TCP socket the exceptional set signals out-of-band data, which is not read here;
          // the channel is closed as not graceful.
          if (FD_ISSET(socket, &except) && !channel->closing_) {
            channel->lastActivity_ = now;
            OnCloseChannel(channel, 0);
          }
        }
      }
    }
    // A paused socket is not in the read set, where a peer's close or reset
    // shows: those are looked for apart, every kFsPausedCheckUs.
    const uint64_t passEnd = NowMicroseconds();
    if (passEnd - lastPausedCheck_ >= kFsPausedCheckUs) {
      lastPausedCheck_ = passEnd;
      for (const auto& [id, channel] : channels_) {
        if (!channel->readPaused_ || channel->closing_ || channel->socket_ < 0) continue;
        // With a time-out of 0 this only looks and does not wait. POLLHUP and POLLERR are
        // delivered without being asked for. A plain hang-up counts as graceful (1), an error such
        // as a reset does not (0).
        pollfd watched{channel->socket_, POLLRDHUP, 0};
        if (::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
          OnCloseChannel(channel, (watched.revents & POLLERR) == 0 ? 1 : 0);
      }
    }
    // Paused channels whose connection may take input again: what waits in
    // them is reported again, the socket read from the next pass on.
    for (const auto& [id, channel] : channels_) {
      if (!channel->readPaused_ || channel->closing_ || channel->socket_ < 0 || !sink_->MayRead(id)) continue;
      // Cleared before the report, so that a sink that pauses the channel again from within OnRead
      // is not overruled.
      channel->readPaused_ = false;
      uint32_t waiting;
      {
        std::lock_guard<std::recursive_mutex> guard(channel->recvLock_);
        waiting = channel->recvSize_;
      }
      if (waiting != 0) sink_->OnRead(id, waiting);
    }
    // HandleOperations stands first in the condition so that the last batch is also run when a
    // select() failure has already ended the loop.
    if (!HandleOperations() && !ended) {
      g_lastError.store(0);
      fputs("\n\rSocket thread end", stdout);
      fflush(stdout);
      ended = true;
    }
  }
  t_reactor = nullptr;
}

// ---------------------------------------------------------------------------
// The reactor with its wake-up socket

CFSocketThread::CFSocketThread() { registered_.reserve(64); }

CFSocketThread::~CFSocketThread() {
  Stop();
  if (wakeUp_ >= 0) ::close(wakeUp_);
}

// Makes a UDP socket on the loopback address to which SocketSelectBreak sends bytes to end a wait
// early. Without it the reactor still works, but a post may then wait until select() times out. A
// second call keeps the existing socket.
int32_t CFSocketThread::CreateWakeUpSocket() {
  if (wakeUp_ >= 0) return kFsOk;
  const int made = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (made < 0 || made >= FD_SETSIZE) {
    const int error = made < 0 ? errno : EMFILE;
    if (made >= 0) ::close(made);
    SetSocketError(error, "Create socket failed [%d]", error);
    return kFsFailed;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the bind lets the kernel choose a free one; getsockname then fills in the number
  // that the senders need.
  socklen_t length = sizeof address;
  if (::bind(made, AsAddress(&address), sizeof address) != 0 ||
      getsockname(made, AsAddress(&address), &length) != 0) {
    SetSocketError(errno, "socket %04u: wake-up address failed [%d]", static_cast<unsigned>(made), errno);
    ::close(made);
    return kFsFailed;
  }
  wakeUpAddress_ = address;
  wakeUp_ = made;
  return kFsOk;
}

int CFSocketThread::SocketSelect(int count, fd_set* read, fd_set* write, fd_set* except, timeval* timeOut) {
  if (wakeUp_ >= 0) {
    FD_SET(wakeUp_, read);
    count = std::max(count, wakeUp_ + 1);
  }
  const int ready = ::select(count, read, write, except, timeOut);
  if (ready > 0 && wakeUp_ >= 0 && FD_ISSET(wakeUp_, read)) {
    // Every post sends a byte; up to 1000 of them go in one pass.
    uint8_t bytes[64];
    for (int drained = 0; drained < 1000;) {
      const ssize_t got = ::recv(wakeUp_, bytes, sizeof bytes, MSG_DONTWAIT);
      // The socket yields one datagram per call. An error, normally that it is empty, ends the
      // draining. An empty datagram counts as 1, so the limit holds for those too, and what is
      // left makes the next select() return at once.
      if (got < 0) break;
      drained += got > 0 ? static_cast<int>(got) : 1;
    }
    // Hidden from the caller's set, though still included in the returned count. The reactor then
    // goes through a pass in which possibly no port or channel is marked, and builds its sets anew
    // with the posted data in view.
    FD_CLR(wakeUp_, read);
  }
  return ready;
}

// The result of the send is not checked: a lost byte costs no more than the rest of the select()
// time-out.
void CFSocketThread::SocketSelectBreak() {
  if (wakeUp_ < 0) return;
  const uint8_t byte = kFsWakeUpByte;
  ::sendto(wakeUp_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, AsAddress(&wakeUpAddress_), sizeof wakeUpAddress_);
}

// Notes which object owns which descriptor. A number already listed is recorded as an error and
// not listed again, but the port or channel is still added by the caller.
void CFSocketThread::Register(const CFSHandleContext* owner) {
  const bool twice = std::any_of(registered_.begin(), registered_.end(),
                                 [owner](const Registered& r) { return r.socket == owner->socket_; });
  if (twice)
    SetSocketError(EEXIST, "socket %04u: registered twice", static_cast<unsigned>(owner->socket_));
  else
    registered_.push_back({owner, owner->socket_});
}

// Looks up by owner, not by descriptor, so it must run while the object still exists and before
// its handle is closed.
void CFSocketThread::Unregister(const CFSHandleContext* owner) {
  const auto found =
      std::find_if(registered_.begin(), registered_.end(), [owner](const Registered& r) { return r.owner == owner; });
  if (found == registered_.end())
    SetSocketError(ENOENT, "socket %04u: not registered", static_cast<unsigned>(owner->socket_));
  else
    registered_.erase(found);
}

void CFSocketThread::AddPort(CFSPort* port) {
  Register(port);
  CFSocketThreadBase::AddPort(port);
}

void CFSocketThread::AddChannel(CFSChannel* channel) {
  CFSChannel* replaced = Find(channel->id_);
  // The base class deletes a channel whose id is taken over, so the old one must leave the
  // register first; otherwise its entry would keep a dangling pointer and block the descriptor
  // number when it is used again.
  if (replaced != nullptr && replaced != channel) Unregister(replaced);
  Register(channel);
  CFSocketThreadBase::AddChannel(channel);
}

void CFSocketThread::RemoveChannel(uint32_t channelId) {
  CFSChannel* channel = Find(channelId);
  if (channel == nullptr) return;
  // Before the base class call, which closes the socket and deletes the channel.
  Unregister(channel);
  CFSocketThreadBase::RemoveChannel(channelId);
}

void CFSocketThread::RemovePort(uint16_t port) {
  CFSPort* removed = FindPort(port);
  if (removed == nullptr) return;
  Unregister(removed);
  CFSocketThreadBase::RemovePort(port);
}
