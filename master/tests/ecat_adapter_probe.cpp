// Test support: a counting driver table and a resource service.
#include "tests/ecat_adapter_probe.h"

namespace ecat_test {

// Puts a counting, failure-injecting driver table in front of an inner one, and answers bind and
// unbind calls on an object from a counted map of names. The table starts as a copy of the inner
// table with UserData pointing at the probe; its functions recover the probe from user and, unless
// told to fail, call the inner function with the inner UserData. What the table functions change
// is atomic, while the service guards its maps and call log with one mutex. The inner table is
// held by reference, so it must outlive the probe.
DriverProbe::DriverProbe(tagEcatDriver& inner) : inner_(inner) {
  table_ = inner;
  table_.UserData = this;
  table_.Open = [](void* user, const EcatDrvChar* name, uint16_t channel) -> uint32_t {
    DriverProbe& probe = Of(user);
    // Counted before the outcome is known, so failed attempts count too. The mask keeps the index
    // inside the two-element arrays: channel 2 lands in slot 0, while the inner driver still gets
    // the unmasked number.
    probe.opens_[channel & 1u]++;
    const uint32_t failure = probe.failOpen_[channel & 1u].load();
    if (failure != 0) return failure;
    const uint32_t code = probe.inner_.Open(probe.inner_.UserData, name, channel);
    if (code == ECAT_S_NOERROR) probe.open_[channel & 1u] = true;
    return code;
  };
  table_.Close = [](void* user) -> uint32_t {
    DriverProbe& probe = Of(user);
    probe.closes_++;
    // Close names no channel, so both flags fall together, whatever code the inner close then
    // returns.
    probe.open_[0] = probe.open_[1] = false;
    probe.callback_ = false;
    return probe.inner_.Close(probe.inner_.UserData);
  };
  table_.IsOpened = [](void* user, uint8_t* opened) -> uint32_t {
    return Of(user).inner_.IsOpened(Of(user).inner_.UserData, opened);
  };
  table_.SendFrame = [](void* user, uint8_t* frame, uint16_t length, uint16_t channel) -> uint32_t {
    return Of(user).inner_.SendFrame(Of(user).inner_.UserData, frame, length, channel);
  };
  table_.RecvFrame = [](void* user, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel) -> uint32_t {
    return Of(user).inner_.RecvFrame(Of(user).inner_.UserData, buffer, size, length, channel);
  };
  table_.GetStatistics = [](void* user, tagEcatDriverStatistics* statistics) -> uint32_t {
    return Of(user).inner_.GetStatistics(Of(user).inner_.UserData, statistics);
  };
  table_.ResetStatistics = [](void* user) -> uint32_t {
    return Of(user).inner_.ResetStatistics(Of(user).inner_.UserData);
  };
  table_.GetLinkState = [](void* user, uint8_t* up) -> uint32_t {
    return Of(user).inner_.GetLinkState(Of(user).inner_.UserData, up);
  };
  table_.SetCallback = [](void* user, EcatDrvRecvCallback callback, void* callbackUser) -> uint32_t {
    DriverProbe& probe = Of(user);
    // Only installing can be made to fail; a null callback still reaches the inner driver, so
    // removal keeps working.
    if (callback != nullptr && probe.failCallback_.load() != 0) return probe.failCallback_.load();
    const uint32_t code = probe.inner_.SetCallback(probe.inner_.UserData, callback, callbackUser);
    if (code == ECAT_S_NOERROR) probe.callback_ = callback != nullptr;
    return code;
  };
}

ResourceService::ResourceService() {
  EcatObjectCreate(nullptr, nullptr, &object_);
  EcatObjectRegCallback(object_, ECAT_RESOURCEBROKER_ONBINDRESOURCE);
  EcatObjectRegCallback(object_, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE);
  // Passing this lets the static handlers find their instance through user.
  EcatObjectAttach(object_, ECAT_RESOURCEBROKER_ONBINDRESOURCE, EcatObjectCallbackOf(&Bind), this,
                   ECAT_OBJECT_DEFAULT_PRIORITY);
  EcatObjectAttach(object_, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE, EcatObjectCallbackOf(&Unbind), this,
                   ECAT_OBJECT_DEFAULT_PRIORITY);
}

ResourceService::~ResourceService() { EcatObjectDestroy(object_); }

void ResourceService::Refuse(const std::string& resource, uint32_t code) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Bind treats any entry as a refusal, so code 0 has to erase the entry rather than store a zero.
  if (code != 0)
    refused_[resource] = code;
  else
    refused_.erase(resource);
}

std::vector<std::string> ResourceService::Bound() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> names;
  // A name bound twice is listed twice: counts a=2, b=1 give a, a, b.
  for (const auto& [name, count] : bound_)
    for (int i = 0; i < count; ++i) names.push_back(name);
  return names;
}

std::vector<std::string> ResourceService::Calls() {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

uint32_t ResourceService::Bind(void* user, const char* resource) {
  auto* service = static_cast<ResourceService*>(user);
  std::lock_guard<std::mutex> guard(service->mutex_);
  // Logged ahead of the refusal check, so refused binds show up in Calls() as well.
  service->calls_.push_back(std::string("bind ") + resource);
  const auto refused = service->refused_.find(resource);
  if (refused != service->refused_.end()) return refused->second;
  service->bound_[resource]++;
  return ECAT_S_NOERROR;
}

uint32_t ResourceService::Unbind(void* user, const char* resource) {
  auto* service = static_cast<ResourceService*>(user);
  std::lock_guard<std::mutex> guard(service->mutex_);
  service->calls_.push_back(std::string("unbind ") + resource);
  const auto bound = service->bound_.find(resource);
  if (bound == service->bound_.end()) return ECAT_E_INVALIDARG;
  // Two binds need two unbinds. Erasing at zero makes a further unbind fail with ECAT_E_INVALIDARG
  // instead of driving the count negative.
  if (--bound->second == 0) service->bound_.erase(bound);
  return ECAT_S_NOERROR;
}

}  // namespace ecat_test
