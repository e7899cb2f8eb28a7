// Stand-in device layer of the frame driver over AF_PACKET sockets.
#include "qel_frame_driver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint16_t kEtherType = 0x88A4;
constexpr char kPathPrefix[] = "/dev/qel_";
constexpr int kDrainLimit = 64;  // frames of other kinds skipped per read

uint64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int List(void (*each)(const char* name, void* context), void* context) {
  struct if_nameindex* interfaces = if_nameindex();
  if (interfaces == nullptr) return -1;
  for (struct if_nameindex* i = interfaces; i->if_index != 0 && i->if_name != nullptr; ++i) {
    char name[sizeof "qel_" + IF_NAMESIZE];
    snprintf(name, sizeof name, "qel_%s", i->if_name);
    each(name, context);
  }
  if_freenameindex(interfaces);
  return 0;
}

// The driver checks names before open; the stand-in checks again, so that no
// other layer's mistake reaches an interface by a crafted name.
bool InterfaceNameIsSafe(const char* name) {
  if (name[0] == '\0' || strlen(name) >= IF_NAMESIZE) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-' || c == '.';
    if (!allowed || (c == '.' && p[1] == '.')) return false;
  }
  return true;
}

int Open(const char* path, int /*flags*/) {
  if (strncmp(path, kPathPrefix, sizeof kPathPrefix - 1) != 0 || !InterfaceNameIsSafe(path + sizeof kPathPrefix - 1)) {
    errno = ENOENT;
    return -1;
  }
  const unsigned index = if_nametoindex(path + sizeof kPathPrefix - 1);
  if (index == 0) {
    errno = ENODEV;
    return -1;
  }
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherType));
  if (fd < 0) return -1;
  struct sockaddr_ll address;
  memset(&address, 0, sizeof address);
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(kEtherType);
  address.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // Own frames are also filtered by packet type on read; this spares the copies
  // where the kernel knows the option.
#ifdef PACKET_IGNORE_OUTGOING
  const int ignore = 1;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, sizeof ignore);
#endif
  return fd;
}

int Ioctl(int fd, unsigned long request, unsigned long /*argument*/) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (request != ECAT_DRV_ATTACH_IOCTL || getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
      domain != AF_PACKET) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

ssize_t Write(int fd, const void* descriptor, size_t count) {
  if (count != 3) {
    errno = EINVAL;
    return -1;
  }
  EcatDrvFrameDescriptor frame;
  memcpy(&frame, descriptor, sizeof frame);
  return send(fd, frame.frame, frame.length, 0);
}

ssize_t Read(int fd, void* buffer, size_t size, int mode) {
  const uint64_t deadline = NowMs() + QEL_FRAME_DRIVER_WAIT_MS;
  for (int skipped = 0; skipped < kDrainLimit; ++skipped) {
    if (mode == 1) {
      const uint64_t now = NowMs();
      if (now >= deadline) return 0;
      struct pollfd wait = {fd, POLLIN, 0};
      const int ready = poll(&wait, 1, static_cast<int>(deadline - now));
      if (ready < 0 && errno != EINTR) return -1;
      if (ready <= 0) continue;
    }
    struct sockaddr_ll from;
    socklen_t fromSize = sizeof from;
    // MSG_TRUNC: the result is the frame's real length, so a frame longer than
    // the buffer is seen and dropped instead of delivered cut.
    const ssize_t got = recvfrom(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<struct sockaddr*>(&from),
                                 &fromSize);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (mode == 0) return 0;
        continue;
      }
      return -1;
    }
    if (from.sll_pkttype == PACKET_OUTGOING || static_cast<size_t>(got) > size || got < ETH_HLEN) continue;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if ((bytes[12] << 8 | bytes[13]) != kEtherType) continue;
    return got;
  }
  return 0;
}

int Close(int fd) { return close(fd); }

const EcatDrvDeviceLayer kStandIn = {List, Open, Ioctl, Write, Read, Close};

}  // namespace

extern "C" const EcatDrvDeviceLayer* QelFrameDriverStandInLayer(void) { return &kStandIn; }
