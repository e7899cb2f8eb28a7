// The in-memory TAP device of the EoE tests (see the header).
#include "mailbox/ecatmailbox/eoe/ecateoe_memtap.h"

#include <cstring>
#include <mutex>

namespace ecat_eoe_test {
namespace {

// The device the master holds; one master per test.
struct Device {
  void* owner = nullptr;
  EcatEthernetSendCallBack callback = nullptr;
  // Receive and Inject refuse frames while this is false.
  bool up = false;
};

// Guards the device's fields and all the globals below. Where gReading is needed too, it is taken
// first; the reverse order could deadlock against Inject.
std::mutex gMutex;
// Held while a host frame is handed on: taking the device down waits for it,
// as the real device joins its reader thread.
std::mutex gReading;
// The device created last, which is the one Inject plays frames into.
Device* gDevice = nullptr;
MemTapCounts gCounts;
bool gFailUp = false, gFailHwAddr = false;
std::vector<std::vector<uint8_t>> gWritten;

// The tunnel sees only an opaque handle, which is really a Device from Create.
Device* Of(EcatEthernetDevice* device) { return reinterpret_cast<Device*>(device); }

EcatEthernetDevice* Create() {
  std::lock_guard<std::mutex> held(gMutex);
  ++gCounts.creates;
  gDevice = new Device;
  return reinterpret_cast<EcatEthernetDevice*>(gDevice);
}
void Destroy(EcatEthernetDevice* device) {
  if (device == nullptr) return;
  // Waits for a running Inject, whose callback may still be using the owner.
  std::lock_guard<std::mutex> reader(gReading);
  std::lock_guard<std::mutex> held(gMutex);
  ++gCounts.destroys;
  if (gDevice == Of(device)) gDevice = nullptr;
  delete Of(device);
}
void SetOwner(EcatEthernetDevice* device, void* owner) {
  std::lock_guard<std::mutex> held(gMutex);
  Of(device)->owner = owner;
}
void SetCallBack(EcatEthernetDevice* device, EcatEthernetSendCallBack callback) {
  std::lock_guard<std::mutex> held(gMutex);
  Of(device)->callback = callback;
}
int32_t Up(EcatEthernetDevice* device) {
  std::lock_guard<std::mutex> held(gMutex);
  // A refused start is not counted and leaves the device down.
  if (gFailUp) return -1;
  ++gCounts.ups;
  Of(device)->up = true;
  return 0;
}
int32_t Down(EcatEthernetDevice* device) {
  std::lock_guard<std::mutex> reader(gReading);
  std::lock_guard<std::mutex> held(gMutex);
  ++gCounts.downs;
  Of(device)->up = false;
  return 0;
}
int32_t Receive(EcatEthernetDevice* device, const uint8_t* frame, uint16_t length) {
  std::lock_guard<std::mutex> held(gMutex);
  if (!Of(device)->up) return -1;
  gWritten.emplace_back(frame, frame + length);
  return 0;
}
int32_t GetHwAddr(EcatEthernetDevice*, uint8_t* out, uint32_t length) {
  std::lock_guard<std::mutex> held(gMutex);
  // At most the six bytes of the MAC are copied: a length of 4 gives four bytes, and with 14 the
  // last eight stay untouched.
  if (gFailHwAddr || length > 14) return -1;
  std::memcpy(out, kTapMac.data(), length < kTapMac.size() ? length : kTapMac.size());
  return 0;
}

const EcatEoETunnelDeviceLayer kLayer = {.create = Create,
                                         .destroy = Destroy,
                                         .setOwner = SetOwner,
                                         .setSendCallBack = SetCallBack,
                                         .up = Up,
                                         .down = Down,
                                         .receive = Receive,
                                         .getHwAddr = GetHwAddr};

}  // namespace

MemTap::MemTap() {
  {
    // The state is global, so it is reset before the layer is installed; counts, failure switches
    // and frames of an earlier MemTap do not carry over.
    std::lock_guard<std::mutex> held(gMutex);
    gCounts = {};
    gFailUp = gFailHwAddr = false;
    gWritten.clear();
  }
  previous_ = EcatEoETunnelSetDeviceLayer(&kLayer);
}

MemTap::~MemTap() { EcatEoETunnelSetDeviceLayer(previous_); }

void MemTap::FailUp(bool fail) {
  std::lock_guard<std::mutex> held(gMutex);
  gFailUp = fail;
}
void MemTap::FailHwAddr(bool fail) {
  std::lock_guard<std::mutex> held(gMutex);
  gFailHwAddr = fail;
}
MemTapCounts MemTap::Counts() const {
  std::lock_guard<std::mutex> held(gMutex);
  return gCounts;
}
std::vector<std::vector<uint8_t>> MemTap::TakeWritten() {
  std::lock_guard<std::mutex> held(gMutex);
  // The result is built while the lock is still held, and the move leaves gWritten empty for the
  // next frames.
  return std::move(gWritten);
}

bool MemTap::Inject(const std::vector<uint8_t>& frame) {
  // Held until the callback has returned. The callback must therefore not take the device down or
  // destroy it in this thread, as both lock gReading again.
  std::lock_guard<std::mutex> reading(gReading);
  void* owner = nullptr;
  EcatEthernetSendCallBack callback = nullptr;
  {
    // Owner and callback are copied out and gMutex is released before the call, so the callback
    // can reach Receive, which locks it.
    std::lock_guard<std::mutex> held(gMutex);
    if (gDevice == nullptr || !gDevice->up) return false;
    owner = gDevice->owner;
    callback = gDevice->callback;
  }
  if (owner == nullptr || callback == nullptr) return false;
  std::vector<uint8_t> copy = frame;  // the reader's buffer is its own
  callback(owner, static_cast<uint16_t>(copy.size()), copy.data());
  return true;
}

}  // namespace ecat_eoe_test
