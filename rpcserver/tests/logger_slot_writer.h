/* Test support: the master's way of filling the frame data logger's buffer,
 * for the logger's tests and benchmark without the master's own feed. Each
 * record goes into the next 1528-byte slot: its stamp cleared first, the
 * length and the frame (cut to 1514, with the unwritten, direction and
 * adapter bytes behind), the stamp stored last with release ordering. A slot
 * the logger has not freed yet is left alone. Attach and Detach hand the
 * buffer over as the master's start and stop of its data logging do; Write
 * runs on any thread. */
#ifndef ECATMRPC_TESTS_LOGGER_SLOT_WRITER_H
#define ECATMRPC_TESTS_LOGGER_SLOT_WRITER_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/ecat_data_logger.h"

namespace rpc_test {

class SlotWriter {
 public:
  enum Result { kWritten, kBusy, kDetached };

  void Attach(uint8_t* buffer, uint32_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    buffer_ = buffer;
    size_ = size;
    at_ = 0;
  }
  // Returns once no record is being written (the buffer is the logger's).
  void Detach() {
    std::lock_guard<std::mutex> guard(lock_);
    buffer_ = nullptr;
  }
  bool Attached() {
    std::lock_guard<std::mutex> guard(lock_);
    return buffer_ != nullptr;
  }
  // The next writes start at slot 0 again.
  void Rewind() {
    std::lock_guard<std::mutex> guard(lock_);
    at_ = 0;
  }

  // One record into the next slot: its stamp cleared first, the length and
  // the frame (cut to 1514, with the unwritten, direction and adapter bytes
  // behind), the stamp stored last with release. A slot still unread is left
  // alone (kBusy); lengthField overrides the length written.
  Result Write(const std::vector<uint8_t>& frame, uint64_t stamp, uint32_t lengthField = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    if (buffer_ == nullptr) return kDetached;
    uint8_t* slot = buffer_ + at_;
    auto* word = reinterpret_cast<uint64_t*>(slot);
    if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != 0) return kBusy;
    __atomic_store_n(word, uint64_t{0}, __ATOMIC_RELAXED);
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(frame.size()), 1514);
    const uint32_t length = lengthField != 0 ? lengthField : n + 4;
    slot[8] = static_cast<uint8_t>(length);
    slot[9] = static_cast<uint8_t>(length >> 8);
    memcpy(slot + kDataLoggerRecordAt, frame.data(), n);
    memset(slot + kDataLoggerRecordAt + n, 0, 4);
    __atomic_store_n(word, stamp, __ATOMIC_RELEASE);
    at_ += kDataLoggerSlotSize;
    if (at_ + kDataLoggerSlotSize > size_) at_ = 0;
    return kWritten;
  }
  // As the master writes when the reader lags: into the next slot whether
  // taken or not, its stamp cleared first, the record's bytes as atomics
  // (the reader may be copying them), the stamp last.
  bool Overwrite(const std::vector<uint8_t>& frame, uint64_t stamp) {
    std::lock_guard<std::mutex> guard(lock_);
    if (buffer_ == nullptr) return false;
    uint8_t* slot = buffer_ + at_;
    __atomic_store_n(reinterpret_cast<uint64_t*>(slot), uint64_t{0}, __ATOMIC_RELEASE);
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(frame.size()), 1514);
    std::vector<uint8_t> record(kDataLoggerRecordAt - 8 + n + 4, 0);
    record[0] = static_cast<uint8_t>(n + 4);
    record[1] = static_cast<uint8_t>((n + 4) >> 8);
    std::copy_n(frame.begin(), n, record.begin() + 2);
    for (std::size_t i = 0; i < record.size(); ++i) __atomic_store_n(slot + 8 + i, record[i], __ATOMIC_RELEASE);
    __atomic_store_n(reinterpret_cast<uint64_t*>(slot), stamp, __ATOMIC_RELEASE);
    at_ += kDataLoggerSlotSize;
    if (at_ + kDataLoggerSlotSize > size_) at_ = 0;
    return true;
  }
  // Write until the slot is free; false when detached or after 20 s.
  bool Put(const std::vector<uint8_t>& frame, uint64_t stamp) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const Result result = Write(frame, stamp);
      if (result != kBusy) return result == kWritten;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Every slot taken by the reader.
  bool Drained() {
    std::lock_guard<std::mutex> guard(lock_);
    if (buffer_ == nullptr) return true;
    for (uint32_t at = 0; at + kDataLoggerSlotSize <= size_; at += kDataLoggerSlotSize)
      if (__atomic_load_n(reinterpret_cast<uint64_t*>(buffer_ + at), __ATOMIC_ACQUIRE) != 0) return false;
    return true;
  }

 private:
  std::mutex lock_;
  uint8_t* buffer_ = nullptr;
  uint32_t size_ = 0;
  uint32_t at_ = 0;
};

}  // namespace rpc_test

#endif
