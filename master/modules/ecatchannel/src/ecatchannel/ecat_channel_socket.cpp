// Socket layer of the channels on Linux: non-blocking IPv4 TCP sockets, every
// wait a poll with an explicit time-out (select cannot take descriptors from
// 1024 on, which a process with many files open hands out).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "modules/ecatchannel/src/ecatchannel/ecat_channel.h"

namespace {

// Turns "host:port" texts into listening or connected sockets and moves whole channel messages
// over them. Creating, opening and accepting each prepare a descriptor and hand it to Adopt, which
// wraps it in a heap EcatChannel that owns it until EcatChannelClose. The full-message calls wait
// through EcatChannelWaitStateChange and then use the plain receive and send. Nothing is kept
// between calls but the descriptor and the server flag, so a message read only in part cannot be
// resumed by the next call.
constexpr uint32_t kMaxAddress = 255;
// Waits on up to this many channels take their poll entries from the stack.
constexpr uint32_t kStackPollEntries = 16;

// Monotonic, so that setting the system clock neither shortens nor stretches a running wait.
uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Absolute monotonic deadline of a time-out; all ones stays "no limit".
uint64_t DeadlineOf(uint64_t timeout) {
  if (timeout == ECAT_CHANNEL_TIMEOUT_INFINITE) return timeout;
  const uint64_t now = NowNs();
  // A sum that would wrap is held just below all ones: it stays a finite deadline instead of
  // landing in the past or reading as "no limit".
  return timeout > ECAT_CHANNEL_TIMEOUT_INFINITE - now ? ECAT_CHANNEL_TIMEOUT_INFINITE - 1 : now + timeout;
}

// Gives 0 once the deadline has passed. A wait of 0 still polls once, so bytes that have already
// arrived are read even then.
uint64_t RemainingOf(uint64_t deadline) {
  if (deadline == ECAT_CHANNEL_TIMEOUT_INFINITE) return deadline;
  const uint64_t now = NowNs();
  return deadline > now ? deadline - now : 0;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  // The other status flags are kept, and a failed F_GETFL (-1) is never written back as flags.
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetOption(int fd, int level, int name) {
  const int one = 1;
  return setsockopt(fd, level, name, &one, sizeof one) == 0;
}

// Host and port of address into a socket address; false on a bad text.
bool ResolveAddress(const char* address, struct sockaddr_in* out) {
  // One byte more than the longest accepted text, as EcatChannelParseIpPort needs for the
  // terminator.
  char host[kMaxAddress + 1];
  char port[kMaxAddress + 1];
  if (EcatChannelParseIpPort(address, host, port) != 0) return false;
  char* end = nullptr;
  // strtoul reports overflow only through errno, which it never clears itself.
  errno = 0;
  const unsigned long number = strtoul(port, &end, 10);
  // Refuses a port without digits, with trailing text ("80x") or above 65535. Port 0 passes, and
  // bind then lets the kernel choose a port.
  if (errno != 0 || end == port || *end != '\0' || number > 65535) return false;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(number));
  // Takes dotted IPv4 only, without a name lookup: "localhost:80" fails here.
  return inet_pton(AF_INET, host, &out->sin_addr) == 1;
}

// Does not close fd when memory runs out; that is left to Adopt.
EcatChannel* NewChannel(int fd, int32_t server) {
  auto* channel = static_cast<EcatChannel*>(EcatMalloc(sizeof(EcatChannel)));
  if (channel != nullptr) {
    channel->socket = fd;
    channel->server = server;
  }
  return channel;
}

// A set-up socket as a new channel; the socket is closed on any failure.
uint32_t Adopt(int fd, bool ready, int32_t server, EcatChannel** channel) {
  // Only a ready socket sets *channel, and the test below reads it only in that case. Failed
  // set-up gives ECAT_E_FILEOPEN, failed allocation ECAT_E_NOMEMORY.
  if (ready) *channel = NewChannel(fd, server);
  if (!ready || *channel == nullptr) {
    close(fd);
    return ready ? ECAT_E_NOMEMORY : ECAT_E_FILEOPEN;
  }
  return 0;
}

// Waits for one asked condition of a single channel.
uint32_t WaitOne(EcatChannel* channel, uint8_t asked, uint8_t* state, uint64_t timeout) {
  *state = asked;
  // The single state byte serves as a one-entry array: it goes in as the asked bits and comes back
  // with the found bits added.
  return EcatChannelWaitStateChange(&channel, 1, state, timeout);
}

// Reads exactly size bytes before the deadline. *got tells how many came.
uint32_t ReadExact(EcatChannel* channel, uint8_t* buffer, uint32_t size, uint64_t deadline, uint32_t* got) {
  *got = 0;
  // With size 0 the loop is skipped, so an empty payload succeeds without waiting.
  while (*got < size) {
    uint8_t state = 0;
    // Each round gets only what is left of the deadline, so a peer that trickles bytes cannot
    // extend the total time.
    const uint32_t wait = WaitOne(channel, ECAT_CHANNEL_WAIT_READ | ECAT_CHANNEL_WAIT_ERROR, &state, RemainingOf(deadline));
    if (wait != 0) return wait;
    uint32_t received = 0;
    const uint32_t rc = EcatChannelReceive(channel, buffer + *got, size - *got, &received);
    // At least one byte was asked for, so a successful read of 0 means the peer has closed its
    // side.
    if (rc == 0 && received == 0) return ECAT_E_ABORTED;
    if (rc != 0) {
      // errno still comes from recv, as EcatChannelReceive makes no call after it. A wake-up
      // without data goes back to the wait; other errors end the read.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return rc;
    }
    *got += received;
  }
  return 0;
}

}  // namespace

extern "C" {

uint32_t EcatChannelParseIpPort(const char* text, char* host, char* port) {
  if (text == nullptr || host == nullptr || port == nullptr) return ECAT_E_INVALIDARG;
  // Looks at 256 bytes at most; a result of 256 means that no terminator was found within the
  // limit.
  const size_t length = strnlen(text, kMaxAddress + 1);
  if (length > kMaxAddress) return ECAT_E_INVALIDARG;
  const char* colon = static_cast<const char*>(memchr(text, ':', length));
  if (colon == nullptr || colon[1] == '\0') return ECAT_E_INVALIDARG;
  const size_t hostLength = static_cast<size_t>(colon - text);
  if (hostLength == 0) {
    strcpy(host, "127.0.0.1");
  } else {
    memcpy(host, text, hostLength);
    host[hostLength] = '\0';
  }
  strcpy(port, colon + 1);
  return 0;
}

uint32_t EcatChannelCreate(const char* address, const EcatServiceChannelAttributes* /*attributes*/,
                           EcatChannel** channel) {
  if (channel == nullptr) return ECAT_E_INVALIDARG;
  *channel = nullptr;
  struct sockaddr_in where;
  if (address == nullptr || !ResolveAddress(address, &where)) return ECAT_E_FILEOPEN;
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return ECAT_E_FILEOPEN;
  // The steps stop at the first failure. SO_REUSEADDR has to be set before bind, so that a
  // restarted server can take its port while old connections are still in TIME_WAIT.
  const bool ready = SetOption(fd, SOL_SOCKET, SO_KEEPALIVE) && SetOption(fd, SOL_SOCKET, SO_REUSEADDR) &&
                     SetNonBlocking(fd) && bind(fd, reinterpret_cast<struct sockaddr*>(&where), sizeof where) == 0 &&
                     listen(fd, 255) == 0;
  return Adopt(fd, ready, 1, channel);
}

uint32_t EcatChannelOpen(const char* address, EcatChannel** channel) {
  if (channel == nullptr) return ECAT_E_INVALIDARG;
  *channel = nullptr;
  struct sockaddr_in where;
  if (address == nullptr || !ResolveAddress(address, &where)) return ECAT_E_FILEOPEN;
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return ECAT_E_FILEOPEN;
  bool ok = SetOption(fd, SOL_SOCKET, SO_KEEPALIVE) && SetNonBlocking(fd);
  if (ok && connect(fd, reinterpret_cast<struct sockaddr*>(&where), sizeof where) != 0) {
    // On a non-blocking socket EINPROGRESS means that the connect goes on in the background; any
    // other error is final.
    ok = errno == EINPROGRESS;
    if (ok) {
      // A host that drops packets would otherwise hold the caller for the
      // kernel's connect time-out of minutes.
      EcatChannel probe{fd, 0};
      uint8_t state = 0;
      ok = WaitOne(&probe, ECAT_CHANNEL_WAIT_WRITE | ECAT_CHANNEL_WAIT_ERROR, &state,
                   ECAT_CHANNEL_CONNECT_TIMEOUT_NS) == 0;
      int error = 0;
      socklen_t length = sizeof error;
      // A failed connect also makes the socket writable, so the wait alone proves nothing;
      // SO_ERROR holds the real outcome.
      ok = ok && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  return Adopt(fd, ok, 0, channel);
}

// Frees the structure even when it has no socket, so the pointer is dead afterwards. It must come
// from EcatMalloc, unlike the stack probe in EcatChannelOpen.
void EcatChannelClose(EcatChannel* channel) {
  if (channel == nullptr) return;
  if (channel->socket >= 0) {
    if (channel->server != 0) shutdown(channel->socket, SHUT_RDWR);
    close(channel->socket);
  }
  EcatFree(channel);
}

int32_t EcatChannelGetSysId(const EcatChannel* channel) { return channel != nullptr ? channel->socket : -1; }

uint16_t EcatChannelGetLocalPort(const EcatChannel* channel) {
  if (channel == nullptr || channel->socket < 0) return 0;
  struct sockaddr_in where;
  socklen_t length = sizeof where;
  // For a channel created with port 0 this yields the port the kernel chose.
  if (getsockname(channel->socket, reinterpret_cast<struct sockaddr*>(&where), &length) != 0) return 0;
  return ntohs(where.sin_port);
}

uint32_t EcatChannelCheckIncomingConnections(EcatChannel* listening, EcatChannel** channel) {
  if (listening == nullptr || channel == nullptr || listening->socket < 0) return ECAT_E_INVALIDARG;
  *channel = nullptr;
  const int fd = accept(listening->socket, nullptr, nullptr);
  // Every accept failure reads as "nobody waiting", the normal case on a non-blocking listener.
  if (fd < 0) return ECAT_S_NOMOREITEMS;
  // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it is set again.
  return Adopt(fd, SetNonBlocking(fd) && SetOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0, channel);
}

uint32_t EcatChannelWaitStateChange(EcatChannel** channels, uint32_t count, uint8_t* states, uint64_t timeout) {
  if (channels == nullptr || states == nullptr) return ECAT_E_INVALIDARG;
  // Keeps the byte count of the allocation below from overflowing where size_t has 32 bits.
  if (count > UINT32_MAX / sizeof(struct pollfd)) return ECAT_E_INVALIDARG;
  struct pollfd local[kStackPollEntries];
  struct pollfd* entries = local;
  if (count > kStackPollEntries) {
    entries = static_cast<struct pollfd*>(EcatMalloc(count * sizeof(struct pollfd)));
    if (entries == nullptr) return ECAT_E_NOMEMORY;
  }
  bool usable = false;
  for (uint32_t i = 0; i < count; ++i) {
    // Drops results of an earlier wait, so a caller may pass the same array again: 0x11 becomes
    // 0x10.
    states[i] &= 0xF0u;
    const EcatChannel* channel = channels[i];
    entries[i].fd = -1;  // poll passes over negative descriptors
    entries[i].events = 0;
    entries[i].revents = 0;
    // Channels without a socket keep their entry, so index i means the same channel in all three
    // arrays.
    if (channel == nullptr || channel->socket < 0) continue;
    usable = true;
    if (states[i] & ECAT_CHANNEL_WAIT_READ) entries[i].events |= POLLIN;
    if (states[i] & ECAT_CHANNEL_WAIT_WRITE) entries[i].events |= POLLOUT;
    if (states[i] & ECAT_CHANNEL_WAIT_ERROR) entries[i].events |= POLLPRI;
    // A channel with nothing asked must not wake the wait by a hang-up.
    if (entries[i].events != 0) entries[i].fd = channel->socket;
  }
  int limit = -1;
  if (timeout != ECAT_CHANNEL_TIMEOUT_INFINITE) {
    // Rounded up: a wait shorter than a millisecond must not become a test.
    const uint64_t ms = timeout / 1000000ull + (timeout % 1000000ull != 0 ? 1u : 0u);
    // Example: 1500000 ns become 2 ms. Longer waits than poll's int can hold are cut to INT_MAX
    // ms, about 24 days.
    limit = ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
  }
  const int ready = usable ? poll(entries, count, limit) : -1;
  if (ready > 0) {
    // The conditions as select reported them: a hang-up or error reads as
    // readable, an error as writable, urgent data as the error condition.
    for (uint32_t i = 0; i < count; ++i) {
      const short found = entries[i].revents;
      // A descriptor that is not open sets every asked condition, so the caller goes on to a call
      // that reports the error.
      const bool invalid = (found & POLLNVAL) != 0;
      // Example: asked 0x50 with data waiting gives 0x51. A hang-up counts as readable so that the
      // following recv sees the end of the stream.
      if ((states[i] & ECAT_CHANNEL_WAIT_READ) && (invalid || (found & (POLLIN | POLLHUP | POLLERR)))) {
        states[i] |= ECAT_CHANNEL_STATE_READ;
      }
      if ((states[i] & ECAT_CHANNEL_WAIT_WRITE) && (invalid || (found & (POLLOUT | POLLERR)))) {
        states[i] |= ECAT_CHANNEL_STATE_WRITE;
      }
      if ((states[i] & ECAT_CHANNEL_WAIT_ERROR) && (invalid || (found & POLLPRI))) {
        states[i] |= ECAT_CHANNEL_STATE_ERROR;
      }
    }
  }
  if (entries != local) EcatFree(entries);
  if (!usable) return ECAT_E_INVALIDARG;
  return ready > 0 ? 0 : ECAT_E_BUSY;
}

// Success with *received 0 means that the peer has closed. An empty non-blocking socket is an
// error here, told apart only by errno.
uint32_t EcatChannelReceive(EcatChannel* channel, void* buffer, uint32_t size, uint32_t* received) {
  if (channel == nullptr || buffer == nullptr || received == nullptr) return ECAT_E_INVALIDARG;
  *received = 0;
  const ssize_t n = recv(channel->socket, buffer, size, 0);
  if (n < 0) return ECAT_E_SUBSYSTEM;
  *received = static_cast<uint32_t>(n);
  return 0;
}

// May take fewer bytes than asked and still return 0; the caller has to compare *sent with size.
uint32_t EcatChannelSend(EcatChannel* channel, const void* data, uint32_t size, uint32_t* sent) {
  if (channel == nullptr || data == nullptr || sent == nullptr) return ECAT_E_INVALIDARG;
  *sent = 0;
  // A peer that has gone must give an error code, not a SIGPIPE.
  const ssize_t n = send(channel->socket, data, size, MSG_NOSIGNAL);
  if (n < 0) return ECAT_E_SUBSYSTEM;
  *sent = static_cast<uint32_t>(n);
  return 0;
}

uint32_t EcatChannelReceiveFullMessage(EcatChannel* channel, void* buffer, uint32_t size, uint32_t* messageSize,
                                       uint64_t timeout) {
  if (channel == nullptr || buffer == nullptr || messageSize == nullptr) return ECAT_E_INVALIDARG;
  *messageSize = 0;
  if (size < ECAT_CHANNEL_CONTROL_SIZE) return ECAT_E_BUFFERSIZE;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const uint64_t deadline = DeadlineOf(timeout);
  uint8_t state = 0;
  uint32_t rc = WaitOne(channel, ECAT_CHANNEL_WAIT_READ | ECAT_CHANNEL_WAIT_ERROR, &state, timeout);
  if (rc != 0) return rc;
  // This is urgent data only. A reset connection shows as readable and fails in ReadExact instead.
  if (state & ECAT_CHANNEL_STATE_ERROR) return ECAT_E_ABORTED;
  uint32_t got = 0;
  rc = ReadExact(channel, bytes, ECAT_CHANNEL_CONTROL_SIZE, deadline, &got);
  // Nothing has been consumed yet, so after ECAT_E_BUSY the caller can simply try again.
  if (got == 0 && rc != 0) return rc == ECAT_E_BUSY ? rc : ECAT_E_ABORTED;
  // Part of a header is gone from the stream, so the next read would start in the middle of a
  // message.
  if (rc != 0) return ECAT_E_INVALIDLENGTH;
  switch (bytes[0]) {
    case ECAT_CHANNEL_MSG_DATA: {
      if (size < ECAT_CHANNEL_HEADER_SIZE) return ECAT_E_BUFFERSIZE;
      // Reads the length field first. A payload of 5 bytes is read as 4 + 4 + 5, and *messageSize
      // becomes 13.
      if (ReadExact(channel, bytes + 4, 4, deadline, &got) != 0) return ECAT_E_INVALIDLENGTH;
      const uint32_t length = EcatChannelGetLe32(bytes + 4);
      // The length comes from the peer: it must not drive a copy past the room.
      if (length > size - ECAT_CHANNEL_HEADER_SIZE) return ECAT_E_BUFFERSIZE;
      if (ReadExact(channel, bytes + ECAT_CHANNEL_HEADER_SIZE, length, deadline, &got) != 0) {
        return ECAT_E_INVALIDLENGTH;
      }
      *messageSize = length + ECAT_CHANNEL_HEADER_SIZE;
      return 0;
    }
    case ECAT_CHANNEL_MSG_CONNECT_REPLY:
      if (size < ECAT_CHANNEL_HEADER_SIZE) return ECAT_E_BUFFERSIZE;
      if (ReadExact(channel, bytes + 4, 4, deadline, &got) != 0) return ECAT_E_INVALIDLENGTH;
      *messageSize = ECAT_CHANNEL_HEADER_SIZE;
      return 0;
    case ECAT_CHANNEL_MSG_CONNECT:
    case ECAT_CHANNEL_MSG_DISCONNECT:
      *messageSize = ECAT_CHANNEL_CONTROL_SIZE;
      return 0;
    default:
      // The length of an unknown type is unknown too, so its remaining bytes cannot be skipped.
      return ECAT_E_INVALIDCMDTYPE;
  }
}

uint32_t EcatChannelSendFullMessage(EcatChannel* channel, const void* data, uint32_t size, uint64_t timeout) {
  if (channel == nullptr || data == nullptr) return ECAT_E_INVALIDARG;
  uint8_t state = 0;
  const uint32_t rc = WaitOne(channel, ECAT_CHANNEL_WAIT_WRITE | ECAT_CHANNEL_WAIT_ERROR, &state, timeout);
  if (rc != 0) return rc;
  if (state & ECAT_CHANNEL_STATE_ERROR) return ECAT_E_ABORTED;
  uint32_t sent = 0;
  const uint32_t sendRc = EcatChannelSend(channel, data, size, &sent);
  if (sendRc != 0) return sendRc;
  // One send, no retry for the rest. After ECAT_E_BUFFERSIZE part of the message is already on its
  // way, and sending it again would put the stream out of step.
  return sent == size ? 0 : ECAT_E_BUFFERSIZE;
}

}  // extern "C"
