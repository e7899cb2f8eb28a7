// Test support for binding adapters: a driver table in front of another one
// (a simulated segment's) that counts opens, closes and receive callbacks and
// fails them on demand, and a resource service standing in for the broker
// client on a master object. Both may be used from several threads.
#ifndef ECAT_TESTS_ECAT_ADAPTER_PROBE_H
#define ECAT_TESTS_ECAT_ADAPTER_PROBE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ecatmqel/ecat_driver.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"

namespace ecat_test {

class DriverProbe {
 public:
  explicit DriverProbe(tagEcatDriver& inner);
  DriverProbe(const DriverProbe&) = delete;
  DriverProbe& operator=(const DriverProbe&) = delete;

  tagEcatDriver& Table() { return table_; }
  // Open of channel fails with code (0: passes through).
  void FailOpen(uint16_t channel, uint32_t code) { failOpen_[channel & 1u] = code; }
  // Installing a receive callback fails with code (0: passes through).
  void FailCallback(uint32_t code) { failCallback_ = code; }

  int Opens(uint16_t channel) const { return opens_[channel & 1u].load(); }
  int Closes() const { return closes_.load(); }
  // Channels open now as the inner driver counts them: opens since the last
  // close.
  bool Open(uint16_t channel) const { return open_[channel & 1u].load(); }
  bool CallbackInstalled() const { return callback_.load(); }

 private:
  static DriverProbe& Of(void* user) { return *static_cast<DriverProbe*>(user); }

  tagEcatDriver& inner_;
  tagEcatDriver table_{};
  std::atomic<uint32_t> failOpen_[2] = {0, 0};
  std::atomic<uint32_t> failCallback_{0};
  std::atomic<int> opens_[2] = {0, 0};
  std::atomic<int> closes_{0};
  std::atomic<bool> open_[2] = {false, false};
  std::atomic<bool> callback_{false};
};

// The master object's bind and unbind services ("NIC:..." names).
class ResourceService {
 public:
  ResourceService();
  ~ResourceService();
  ResourceService(const ResourceService&) = delete;
  ResourceService& operator=(const ResourceService&) = delete;

  EcatObject* Object() { return object_; }
  // Binding resource is refused with code (0: accepted again).
  void Refuse(const std::string& resource, uint32_t code);
  // Resources bound now, sorted.
  std::vector<std::string> Bound();
  // Every call so far: "bind NAME" or "unbind NAME".
  std::vector<std::string> Calls();

 private:
  static uint32_t Bind(void* user, const char* resource);
  static uint32_t Unbind(void* user, const char* resource);

  EcatObject* object_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, int> bound_;
  std::map<std::string, uint32_t> refused_;
  std::vector<std::string> calls_;
};

}  // namespace ecat_test

#endif
