// TAP device of the EoE tunnel: a Linux TAP interface configured from the
// master's INI file, with a reader thread that hands the host's frames on.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ecat_atomic.h"
#include "ecat_osal_driver.h"

namespace {

using ecat_atomic::Load;
using ecat_atomic::Store;

// Links the EoE tunnel with the host's network stack through a TAP descriptor.
// EcatEthernetDeviceUp opens the interface, applies the INI values if an address is given, and
// starts ReaderThread once the record holds both descriptors. The reader hands host frames to the
// callback, while EcatEthernetDeviceReceive writes tunnel frames to the host on the caller's
// thread. EcatEthernetDeviceDown sets the stop flag, signals the reader, joins it and only then
// closes the descriptors. The value of fd tells up from down and is changed without a lock, so Up
// and Down must not overlap.
constexpr size_t kFrameSize = 1600;
constexpr int kWaitMs = 1000;  // the reader sees the stop flag at least this often

}  // namespace

// The reader thread holds a pointer to this record, so it must stay in place until that thread is
// joined.
struct EcatEthernetDevice {
  int fd;  // -1 while down
  pthread_t thread;
  uint32_t stop;
  // Loaded anew for each frame together with the callback, so both can be replaced while the
  // reader runs.
  void* owner;
  EcatEthernetSendCallBack callback;
  // The name the kernel chose for the interface; empty while down.
  char name[IFNAMSIZ];
  int wake;  // eventfd that Down signals, so the reader ends at once (-1 while down)
};

namespace {

// Ends only through the stop flag: the wake descriptor merely cuts the poll short, and the loop
// condition then sees the flag.
void* ReaderThread(void* argument) {
  auto* device = static_cast<EcatEthernetDevice*>(argument);
  uint8_t frame[kFrameSize];
  while (Load(device->stop) == 0) {
    // poll in place of select: any descriptor number is safe. The second
    // descriptor is Down's wake-up; the timeout still bounds a missed one.
    struct pollfd wait[2] = {{device->fd, POLLIN, 0}, {device->wake, POLLIN, 0}};
    const int ready = poll(wait, 2, kWaitMs);
    if (ready < 0) {
      // A signal is no error, so the wait is simply repeated; other failures are reported and the
      // loop goes on.
      if (errno != EINTR) perror("send_routine: select()");
      continue;
    }
    if (ready == 0 || (wait[0].revents & POLLIN) == 0) continue;
    // One read takes one frame from a TAP descriptor, and at most 1600 bytes, so the length fits
    // the callback's 16 bits.
    const ssize_t got = read(device->fd, frame, sizeof frame);
    void* owner = Load(device->owner);
    EcatEthernetSendCallBack callback = Load(device->callback);
    // Without both owner and callback the frame is dropped, though already read. The buffer is
    // reused for the next frame, so a callback must copy what it wants to keep.
    if (got > 0 && owner != nullptr && callback != nullptr) callback(owner, static_cast<uint16_t>(got), frame);
  }
  return nullptr;
}

// Sized for the longest text plus its terminator: 15 characters for a dotted IPv4 address, 17 for
// six hex pairs with colons.
struct GatewayKeys {
  char ip[16];
  char mask[16];
  char mac[18];
};

// False when a key could not be attached: the interface then stays as it is.
bool ReadGatewayKeys(GatewayKeys* keys) {
  // A key that is not filled in stays an empty string, which the callers take as not given.
  memset(keys, 0, sizeof *keys);
  EcatIniParserEx* engine = EcatIniParserExCreate();
  if (engine == nullptr) return false;
  const bool attached =
      EcatIniParserExAttachLookUpVariable(engine, "QELMaster", "eoe.gateway.ip", ECAT_INI_KIND_STRING, keys->ip,
                                          sizeof keys->ip) == ECAT_S_NOERROR &&
      EcatIniParserExAttachLookUpVariable(engine, "QELMaster", "eoe.gateway.mask", ECAT_INI_KIND_STRING, keys->mask,
                                          sizeof keys->mask) == ECAT_S_NOERROR &&
      EcatIniParserExAttachLookUpVariable(engine, "QELMaster", "eoe.gateway.mac", ECAT_INI_KIND_STRING, keys->mac,
                                          sizeof keys->mac) == ECAT_S_NOERROR;
  if (attached) EcatOsalParseMasterIniFile(engine);
  EcatIniParserExDestroy(engine);
  return attached;
}

// Reads the current flags first so that the others survive the write, and skips the write if the
// state is already right. The request must carry the interface name.
bool SetFlagUp(int sock, struct ifreq* request, bool up) {
  if (ioctl(sock, SIOCGIFFLAGS, request) != 0) return false;
  const bool isUp = (request->ifr_flags & IFF_UP) != 0;
  if (isUp == up) return true;
  if (up)
    request->ifr_flags = static_cast<short>(request->ifr_flags | IFF_UP);
  else
    request->ifr_flags = static_cast<short>(request->ifr_flags & ~IFF_UP);
  return ioctl(sock, SIOCSIFFLAGS, request) == 0;
}

// Address and netmask share the request's address field.
bool SetIpv4(int sock, struct ifreq* request, unsigned long which, struct in_addr value) {
  struct sockaddr_in in;
  memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_addr = value;
  memcpy(&request->ifr_addr, &in, sizeof in);
  return ioctl(sock, which, request) == 0;
}

// Gives the interface the gateway's address, mask and MAC. Every value that is
// given must be set: a tunnel with half a configuration is refused.
bool Configure(const char* name, const GatewayKeys& keys) {
  struct in_addr address, mask;
  // The text values are all parsed before the first ioctl, so a malformed one is refused with the
  // interface untouched.
  if (inet_pton(AF_INET, keys.ip, &address) != 1) return false;
  const bool hasMask = keys.mask[0] != '\0';
  if (hasMask && inet_pton(AF_INET, keys.mask, &mask) != 1) return false;
  const bool hasMac = keys.mac[0] != '\0';
  unsigned char mac[6];
  char rest = 0;
  // The trailing %c catches text after the sixth pair: "02:11:22:33:44:5a" converts 6 items, the
  // same with an "x" appended 7, and "02:11:22:33:44" only 5. Anything but 6 is refused.
  if (hasMac && sscanf(keys.mac, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx%c", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                       &mac[5], &rest) != 6)
    return false;

  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  struct ifreq request;
  memset(&request, 0, sizeof request);
  snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
  bool ok = SetFlagUp(sock, &request, true) && SetIpv4(sock, &request, SIOCSIFADDR, address);
  if (ok && hasMask) ok = SetIpv4(sock, &request, SIOCSIFNETMASK, mask);
  if (ok && hasMac) {
    // The link goes down for the change of MAC and comes up again afterwards. The flags and the
    // hardware address share storage in the request, so the address is filled in after the flag
    // call.
    ok = SetFlagUp(sock, &request, false) && ioctl(sock, SIOCGIFHWADDR, &request) == 0;
    if (ok) {
      request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
      memcpy(request.ifr_hwaddr.sa_data, mac, sizeof mac);
      ok = ioctl(sock, SIOCSIFHWADDR, &request) == 0 && SetFlagUp(sock, &request, true);
    }
  }
  close(sock);
  return ok;
}

}  // namespace

extern "C" {

EcatEthernetDevice* EcatEthernetDeviceCreate(void) {
  auto* device = static_cast<EcatEthernetDevice*>(EcatMalloc(sizeof(EcatEthernetDevice)));
  if (device == nullptr) return nullptr;
  memset(device, 0, sizeof *device);
  // 0 is a valid descriptor number, so the zeroed record needs -1 to mean down.
  device->fd = -1;
  device->wake = -1;
  return device;
}

void EcatEthernetDeviceDestroy(EcatEthernetDevice* device) {
  if (device == nullptr) return;
  EcatEthernetDeviceDown(device);  // the reader must not outlive the record
  EcatFree(device);
}

// Set owner and callback before Up, so that the reader finds a matching pair from its first frame.
void EcatEthernetDeviceSetOwner(EcatEthernetDevice* device, void* owner) {
  if (device != nullptr) Store(device->owner, owner);
}

void EcatEthernetDeviceSetSendCallBack(EcatEthernetDevice* device, EcatEthernetSendCallBack callback) {
  if (device != nullptr) Store(device->callback, callback);
}

// Returns 0 when up and -1 otherwise. A failed attempt leaves the record down, so the call can be
// repeated.
int32_t EcatEthernetDeviceUp(EcatEthernetDevice* device) {
  if (device == nullptr || device->fd >= 0) return -1;
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq request;
  memset(&request, 0, sizeof request);
  // The empty name lets the kernel pick one and write it back into the request. IFF_NO_PI drops
  // the extra packet header, so a frame starts at its destination address.
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    perror("EcatEthernetDeviceUp: ioctl()");
    close(fd);
    return -1;
  }
  GatewayKeys keys;
  // The address decides: without it a mask or MAC is ignored and the interface comes up
  // unconfigured.
  if (ReadGatewayKeys(&keys) && keys.ip[0] != '\0' && !Configure(request.ifr_name, keys)) {
    close(fd);  // the interface goes with its descriptor
    return -1;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(fd);
    return -1;
  }
  memcpy(device->name, request.ifr_name, sizeof device->name);
  device->name[IFNAMSIZ - 1] = '\0';
  device->fd = fd;
  device->wake = wake;
  // An earlier Down leaves the flag at 1, so it is cleared before the new reader can look at it.
  Store(device->stop, 0u);
  if (pthread_create(&device->thread, nullptr, ReaderThread, device) != 0) {
    close(fd);
    close(wake);
    device->fd = -1;
    device->wake = -1;
    device->name[0] = '\0';
    return -1;
  }
  return 0;
}

// Down on a device that is already down succeeds. It must not be called from the send callback,
// which runs on the very thread that is joined here.
int32_t EcatEthernetDeviceDown(EcatEthernetDevice* device) {
  if (device == nullptr) return -1;
  if (device->fd < 0) return 0;
  // The flag is stored before the wake-up, so a reader woken by it finds the reason to stop.
  Store(device->stop, 1u);
  const uint64_t one = 1;
  if (write(device->wake, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // The reader still sees the flag within its wait's timeout.
  }
  // The descriptors are closed only after the join, because the reader may be using them until
  // then.
  if (pthread_join(device->thread, nullptr) != 0) return -1;
  close(device->fd);
  close(device->wake);
  device->fd = -1;
  device->wake = -1;
  device->name[0] = '\0';
  return 0;
}

// Succeeds only if the whole frame was written in one call.
int32_t EcatEthernetDeviceReceive(EcatEthernetDevice* device, const uint8_t* frame, uint16_t length) {
  if (device == nullptr || frame == nullptr || device->fd < 0) return -1;
  return write(device->fd, frame, length) == static_cast<ssize_t>(length) ? 0 : -1;
}

int32_t EcatEthernetDeviceGetHwAddr(EcatEthernetDevice* device, uint8_t* out, uint32_t length) {
  struct ifreq request;
  // The length is bounded by the kernel's 14-byte address field; an Ethernet MAC needs 6.
  if (device == nullptr || out == nullptr || length > sizeof request.ifr_hwaddr.sa_data) return -1;
  memset(&request, 0, sizeof request);
  snprintf(request.ifr_name, IFNAMSIZ, "%s", device->name);
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ioctl(sock, SIOCGIFHWADDR, &request) != 0) {
    perror("EcatEthernetDeviceGetHwAddr: ioctl(..., SIOCGIFHWADDR, ...)");
    if (sock >= 0) close(sock);
    return -1;
  }
  close(sock);
  memcpy(out, request.ifr_hwaddr.sa_data, length);
  return 0;
}

const char* EcatEthernetDeviceName(const EcatEthernetDevice* device) { return device != nullptr ? device->name : ""; }

}  // extern "C"
