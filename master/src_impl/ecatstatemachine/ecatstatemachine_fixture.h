// Test support of the state machine: a master loaded through the real
// loader from a hand-written ENI and connected to a simulated segment built
// from the same ENI (plus an overlay of what only the simulation knows), its
// slaves placed in bus order and cyclic operation started. In step mode the
// test's thread drives the application cycles (each followed by 1 ms of the
// segment's virtual time, which is also the master's clock) while a worker
// thread of the test runs one pass as the worker will: the AL status of
// every active slave read over the bus and written through EcatSlaveSetState,
// then the state machine's hook. In threaded mode the segment runs on its
// own thread and the master's RT thread drives the cycles.
#ifndef ECAT_SRC_IMPL_ECATSTATEMACHINE_FIXTURE_H
#define ECAT_SRC_IMPL_ECATSTATEMACHINE_FIXTURE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"

namespace ecat_sm_test {

struct Event {
  uint32_t code;
  uint32_t a1;
  uint32_t a2;
  uint32_t a3;
  bool operator==(const Event&) const = default;
};

// One datagram of an acyclic frame as it went out.
struct Sent {
  uint8_t cmd;
  uint16_t adp;
  uint16_t ado;
  std::vector<uint8_t> data;
};

// An init command of the ENI. transitions: "IP PS"; cmd as in the ENI;
// data in hex bytes ("0200").
struct InitCmd {
  InitCmd(std::string transitionList, uint8_t command, uint16_t adpValue, uint16_t adoValue, std::string hex,
          std::string text = "")
      : transitions(std::move(transitionList)), cmd(command), adp(adpValue), ado(adoValue), data(std::move(hex)),
        comment(std::move(text)) {}
  InitCmd& Before() {
    before = true;
    return *this;
  }
  InitCmd& Requires(std::string what) {
    requiresWhat = std::move(what);
    return *this;
  }
  // Validate/Data, Validate/DataMask (may be empty) and Validate/Timeout.
  InitCmd& Validate(std::string hex, std::string mask, uint32_t ms) {
    validate = std::move(hex);
    validateMask = std::move(mask);
    timeoutMs = ms;
    return *this;
  }
  InitCmd& Retries(int value) {
    retries = value;
    return *this;
  }
  InitCmd& Cnt(int value) {
    cnt = value;
    return *this;
  }

  std::string transitions;
  uint8_t cmd;
  uint16_t adp;
  uint16_t ado;
  std::string data;
  std::string comment;
  bool before = false;         // master commands only
  std::string requiresWhat;    // "frame" or "cycle"
  std::string validate;
  std::string validateMask;
  uint32_t timeoutMs = 0;
  int retries = -1;            // -1: none given
  int cnt = -1;                // -1: none given
};

// An ENI of slaves 0x1001, 0x1002, ... with the given init commands each,
// and the master's; mailboxes[k], when given, is slave k's Mailbox element.
std::string Eni(const std::vector<std::vector<InitCmd>>& slaves, const std::vector<InitCmd>& master = {},
                const std::vector<std::string>& mailboxes = {});
// What a configuration tool writes for a plain slave: the station address at
// IP; for every transition that changes the state an AL control write and a
// validated read of the AL status (Validate/Timeout timeoutMs); FMMU and
// sync-manager writes at IP and PS; a read at II.
std::vector<InitCmd> PlainSlave(uint16_t address, uint32_t timeoutMs = 500);
// An ENI of that many plain slaves at 0x1001, 0x1002, ..., with the master's
// commands given.
std::string PlainEni(std::size_t slaves, uint32_t timeoutMs = 500, const std::vector<InitCmd>& master = {});

struct BenchOptions {
  std::string eni;
  std::string overlay;     // the segment's overlay lines
  bool threaded = false;   // ThreadedDriver and a real RT thread at 1 ms
  bool start = true;       // cyclic operation started
  // The mailbox thread's period in step mode: long by default, since a
  // synchronous send waits 65 of them and the test's thread may be held up;
  // tests of mailbox traffic set a short one.
  uint32_t mailboxUs = 20000;
  // INI values the load reads (the rest stay zero).
  std::function<void(EcatIniParams&)> configure{};
};

// Step mode, started unless said otherwise.
inline BenchOptions Options(std::string eni, bool start = true, std::string overlay = "") {
  BenchOptions options;
  options.eni = std::move(eni);
  options.start = start;
  options.overlay = std::move(overlay);
  return options;
}

class SmBench {
 public:
  explicit SmBench(const BenchOptions& options);
  ~SmBench();
  SmBench(const SmBench&) = delete;
  SmBench& operator=(const SmBench&) = delete;

  bool Ready() const { return ready_; }
  EcatMaster* Master() { return master_; }
  EcatStateMachine* Machine() { return master_->stateMachine; }
  EcatMasterHooks& Hooks() { return hooks_; }
  EcatIniParams& Params() { return params_; }
  ecatsim::SimDriver* Sim() { return sim_.get(); }
  ecatsim::ThreadedDriver* Threaded() { return threaded_.get(); }
  ecatsim::Segment& Segment() { return *segment_; }
  // The simulated mailbox server of a slave with a mailbox, else null.
  ecatsim::MailboxServer* Server(std::size_t slave) { return servers_ ? servers_->Slave(slave) : nullptr; }

  // Step mode: one application cycle, then 1 ms of virtual time.
  void Cycle();
  // Step mode: virtual time on (the master's clock follows).
  void Advance(uint64_t ns);
  // Step mode: one worker pass (see the top) while this thread runs cycles;
  // the hook's result. A pass that takes more than maxCycles cycles is
  // left to finish without them (its waits then time out).
  uint32_t Pass(uint32_t maxCycles = 5000);
  // The same with another worker's part (e.g. the hook alone).
  uint32_t Run(const std::function<uint32_t()>& worker, uint32_t maxCycles = 5000);
  // Passes until the master state is state, at most limit; the passes run.
  int PassesUntil(uint8_t state, int limit);
  // The worker's part of a pass on the calling thread (either mode).
  uint32_t WorkerPass();
  // Distributed clocks refuse every transition from now on: the slaves stay
  // where the bus puts them (tests of the worker's own part of a pass).
  void RefuseTransitions();
  // Every segment slave reports state and holds its configured station
  // address, as if it had got there; the first scan's request for Init is
  // taken as sent.
  void PlaceBusIn(uint8_t state);

  // The segment slave's AL status byte (either mode).
  uint8_t BusState(std::size_t slave);
  // The AL state the master holds for it.
  uint8_t SlaveState(std::size_t slave);

  std::vector<Event> TakeEvents();
  std::vector<Event> EventsOf(uint32_t code);
  std::vector<std::string> TakeTrace();
  // Acyclic frames sent since the last take (step mode), without the
  // worker's AL status reads.
  std::vector<std::vector<Sent>> TakeSent();

  void PushEvent(const Event& event);
  // A queued acyclic frame waits for its cycle (step mode).
  bool FramePending();
  void NoteSent(const uint8_t* frame, uint16_t length);

 private:
  // The step driver's send records through the bench of the running test.
  static inline SmBench* current_ = nullptr;
  EcatObject* object_ = nullptr;
  EcatIniParams params_{};
  EcatMasterHooks hooks_{};
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::MailboxServers> servers_;
  std::unique_ptr<ecatsim::SimDriver> sim_;
  std::unique_ptr<ecatsim::ThreadedDriver> threaded_;
  tagEcatDriver inner_{};
  tagEcatDriver table_{};
  EcatMaster* master_ = nullptr;
  // The segment's time as the master's clock reads it from other threads.
  std::atomic<uint64_t> now_{0};
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::vector<Sent>> sent_;
  bool ready_ = false;
};

}  // namespace ecat_sm_test

#endif
