/* Test support of the mailbox gateway: a bridge of simulated slaves behind
 * the five bridge functions, with the built bridge's rules (a telegram goes
 * in only while the slot is idle, its header must tell its count and it
 * must fit the slave's write mailbox; the state goes from 2 back to 0 once
 * the slave took the telegram, to 5 when its answer is there), and the
 * socketless reactor made safe for the gateway's poll thread. Times are
 * real: the slave takes a telegram takeMs and answers answerMs after it was
 * handed over. */
#ifndef ECATMRPC_GATEWAY_GATEWAY_TEST_BRIDGE_H
#define ECATMRPC_GATEWAY_GATEWAY_TEST_BRIDGE_H

#include <arpa/inet.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ecatmqel/ecat_result.h"
#include "fake_reactor.h"
#include "gateway/ecat_over_udp.h"

namespace gateway_test {

constexpr uint32_t kMaster = 7;

inline uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

struct Slave {
  uint16_t address = 0;
  bool mailbox = true;
  uint16_t size = 256;  /* write mailbox */
  uint32_t takeMs = 0;
  uint32_t answerMs = 0;
  bool silent = false;
  /* State, and what was handed over. */
  uint16_t state = 0;
  bool taken = false;
  uint64_t initMs = 0;
  uint32_t inits = 0;
  std::vector<uint8_t> telegram;
};

/* The answer to a telegram: the same header, every data byte inverted. */
inline std::vector<uint8_t> AnswerTo(const std::vector<uint8_t>& telegram) {
  std::vector<uint8_t> answer = telegram;
  for (size_t i = 6; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(~answer[i]);
  return answer;
}

class Bridge {
 public:
  Bridge() { active_ = this; }
  ~Bridge() { active_ = nullptr; }

  /* The table of the five functions; notImplemented: each answers 0x8004,
   * as the sets without the bridge have them. */
  static MasterApiUdpMailbox Table() {
    return MasterApiUdpMailbox{&Check, &GetState, &SetState, &Init, &GetData};
  }

  Slave& Add(uint16_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    slaves_.push_back(Slave{});
    slaves_.back().address = address;
    return slaves_.back();
  }
  /* f(slave) under the bridge's lock. */
  template <typename F>
  void With(uint16_t address, F f) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Slave& s : slaves_) {
      if (s.address == address) f(s);
    }
  }
  uint32_t Inits(uint16_t address) {
    uint32_t n = 0;
    With(address, [&](Slave& s) { n = s.inits; });
    return n;
  }
  std::atomic<bool> notImplemented{false};

 private:
  Slave* Find(uint32_t master, uint16_t address) {
    if (master != kMaster) return nullptr;
    for (Slave& s : slaves_) {
      if (s.address == address) return &s;
    }
    return nullptr;
  }
  void Advance(Slave& s) {
    const uint64_t now = NowMs();
    if (s.state == 2 && now >= s.initMs + s.takeMs) {
      s.state = 0;
      s.taken = true;
    }
    if (s.taken && !s.silent && s.state == 0 && now >= s.initMs + s.answerMs) {
      s.state = 5;
      s.taken = false;
    }
  }

  static uint32_t Check(uint32_t master, uint16_t address, uint32_t feature, uint8_t* result) {
    std::lock_guard<std::mutex> guard(active_->lock_);
    if (active_->notImplemented) return ECAT_E_NOTIMPL;
    if (address == 0) return ECAT_E_NOTIMPL;  // no master dictionary registered
    Slave* s = active_->Find(master, address);
    if (s == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
    if (feature != 1) return ECAT_E_INVALIDARG;
    *result = s->mailbox ? 1 : 0;
    return ECAT_S_NOERROR;
  }
  static uint32_t GetState(uint32_t master, uint16_t address, uint16_t* state) {
    std::lock_guard<std::mutex> guard(active_->lock_);
    Slave* s = active_->notImplemented ? nullptr : active_->Find(master, address);
    if (s == nullptr) return ECAT_E_NOTIMPL;
    active_->Advance(*s);
    *state = s->state;
    return ECAT_S_NOERROR;
  }
  static uint32_t SetState(uint32_t master, uint16_t address, uint16_t state) {
    std::lock_guard<std::mutex> guard(active_->lock_);
    Slave* s = active_->notImplemented ? nullptr : active_->Find(master, address);
    if (s == nullptr) return ECAT_E_NOTIMPL;
    s->state = state;
    s->taken = false;
    return ECAT_S_NOERROR;
  }
  static uint32_t Init(uint32_t master, uint16_t address, const uint8_t* telegram, uint16_t length, uint8_t) {
    std::lock_guard<std::mutex> guard(active_->lock_);
    Slave* s = active_->notImplemented ? nullptr : active_->Find(master, address);
    if (s == nullptr) return ECAT_E_NOTIMPL;
    if (s->state != 0 || s->taken) return ECAT_E_INVALIDARG;
    if (length > s->size) return ECAT_E_NOMEMORY;
    if (length < 6 || (telegram[0] | telegram[1] << 8) + 6 != length) return ECAT_E_INVALIDARG;
    s->telegram.assign(telegram, telegram + length);
    s->state = 2;
    s->initMs = NowMs();
    ++s->inits;
    return ECAT_S_NOERROR;
  }
  static uint32_t GetData(uint32_t master, uint16_t address, uint16_t room, uint8_t* buffer, uint16_t* length) {
    std::lock_guard<std::mutex> guard(active_->lock_);
    Slave* s = active_->notImplemented ? nullptr : active_->Find(master, address);
    if (s == nullptr) return ECAT_E_NOTIMPL;
    if (s->state != 5) return ECAT_E_INVALIDARG;
    const std::vector<uint8_t> answer = AnswerTo(s->telegram);
    if (answer.size() > room) return ECAT_E_BUFFERSIZE;
    memcpy(buffer, answer.data(), answer.size());
    *length = static_cast<uint16_t>(answer.size());
    return ECAT_S_NOERROR;
  }

  std::mutex lock_;
  std::vector<Slave> slaves_;
  static inline Bridge* active_ = nullptr;
};

/* The socketless reactor, one lock around every operation: the test feeds
 * it while the gateway's thread posts answers. */
class LockedReactor : public FakeReactor {
 public:
  void Open(uint32_t channelId) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    FakeReactor::Open(channelId);
  }
  uint32_t Feed(uint32_t channelId, const void* bytes, size_t length) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return FakeReactor::Feed(channelId, bytes, length);
  }
  uint32_t Waiting(uint32_t channelId) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return FakeReactor::Waiting(channelId);
  }
  std::vector<uint8_t> Sent(uint32_t channelId) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return At(channelId).sent;
  }
  size_t Posts(uint32_t channelId) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return At(channelId).posts.size();
  }
  bool Closed(uint32_t channelId) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return At(channelId).closed;
  }
  int32_t CloseChannel(uint32_t channelId) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return FakeReactor::CloseChannel(channelId);
  }
  int32_t PostData(uint32_t channelId, const void* data, uint32_t length) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return FakeReactor::PostData(channelId, data, length);
  }
  int32_t GetData(uint32_t channelId, void* buffer, uint32_t length) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return FakeReactor::GetData(channelId, buffer, length);
  }
  int32_t PeekData(uint32_t channelId, void* buffer, uint32_t* length) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return FakeReactor::PeekData(channelId, buffer, length);
  }
  int32_t ResetData(uint32_t channelId, uint32_t count) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return FakeReactor::ResetData(channelId, count);
  }

 private:
  std::recursive_mutex lock_;
};

/* A frame: EtherCAT header of type `type` (length of what follows), the
 * mailbox header for `station` with `claimed` data bytes (the real count
 * unless a test lies), then `data`. */
inline std::vector<uint8_t> Frame(uint16_t station, const std::vector<uint8_t>& data, uint8_t type = 5,
                                  int claimed = -1, uint8_t counter = 1) {
  const uint16_t mailbox = static_cast<uint16_t>(claimed < 0 ? data.size() : static_cast<size_t>(claimed));
  const uint16_t follows = static_cast<uint16_t>(6 + data.size());
  std::vector<uint8_t> f = {static_cast<uint8_t>(follows), static_cast<uint8_t>((follows >> 8 & 0x07) | type << 4),
                            static_cast<uint8_t>(mailbox), static_cast<uint8_t>(mailbox >> 8),
                            static_cast<uint8_t>(station), static_cast<uint8_t>(station >> 8), 0x00,
                            static_cast<uint8_t>(counter << 4 | 3)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

/* A reactor record: head (sender 10.0.0.9:port) and the datagram. */
inline std::vector<uint8_t> Record(const std::vector<uint8_t>& datagram, uint16_t port = 4321) {
  FSUdpRecordHead head{};
  head.peer.sin_family = AF_INET;
  head.peer.sin_port = htons(port);
  head.peer.sin_addr.s_addr = htonl(0x0A000009u);
  head.length = static_cast<uint32_t>(datagram.size());
  std::vector<uint8_t> record(sizeof head);
  memcpy(record.data(), &head, sizeof head);
  record.insert(record.end(), datagram.begin(), datagram.end());
  return record;
}

}  // namespace gateway_test

#endif
