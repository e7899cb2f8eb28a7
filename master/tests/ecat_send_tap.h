// Test support: shows every frame a running master sends to a watcher. The
// master's driver table is swapped for a copy whose send calls the watcher
// first; the table the bench opened comes back at the end, since the bench
// closes the adapter through it. One tap at a time.
#ifndef ECAT_TESTS_ECAT_SEND_TAP_H
#define ECAT_TESTS_ECAT_SEND_TAP_H

#include <functional>
#include <utility>
#include <vector>

#include "ecatmqel/ecat_driver.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "tests/ecat_frame_maker.h"

namespace ecat_test {

class SendTap {
 public:
  using Watcher = std::function<void(const std::vector<WireDatagram>&)>;

  SendTap(EcatMaster* master, Watcher watcher) : master_(master), watcher_(std::move(watcher)) {
    current_ = this;
    opened_ = master->driver;
    inner_ = *opened_;
    table_ = inner_;
    table_.SendFrame = [](void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
      current_->watcher_(DatagramsOf(frame, length));
      return current_->inner_.SendFrame(user, frame, length, channel);
    };
    __atomic_store_n(&master->driver, &table_, __ATOMIC_RELEASE);
  }
  ~SendTap() {
    __atomic_store_n(&master_->driver, opened_, __ATOMIC_RELEASE);
    current_ = nullptr;
  }
  SendTap(const SendTap&) = delete;
  SendTap& operator=(const SendTap&) = delete;

 private:
  static inline SendTap* current_ = nullptr;
  EcatMaster* master_;
  Watcher watcher_;
  tagEcatDriver* opened_ = nullptr;
  tagEcatDriver inner_{};
  tagEcatDriver table_{};
};

}  // namespace ecat_test

#endif
