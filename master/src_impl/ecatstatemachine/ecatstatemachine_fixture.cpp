// Test support of the state machine (see the header).
#include "src_impl/ecatstatemachine/ecatstatemachine_fixture.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/eni_import.h"
#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecatmasterthreads/src/ecatmasterthreads/ecatmasterthreads.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_frame_maker.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_sm_test {
namespace {

// One cycle of step mode, 1 ms in ns. The constructor gives it to the master as its external cycle
// time and Cycle() moves the segment's clock on by it, so both must use this one value or the
// master's time and the bus's time drift apart.
constexpr uint64_t kCycleNs = 1000000u;
// Step mode: no budget left in any cycle, so a queued acyclic frame goes
// out only as the cycle's one "at least one" frame, on the test's thread:
// the step driver is never called from two threads.
constexpr uint32_t kNoBudget = 0xFFFFFFFFu;

// user is the bench handed over at EcatObjectAttach. Events can arrive on the thread that runs a
// worker pass, so the list is reached only through PushEvent and its mutex.
uint32_t RecordEvent(void* user, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  static_cast<SmBench*>(user)->PushEvent({code, a1, a2, a3});
  return 0;
}
// Fixed answers stand in for an application's thread settings. The priority depends on kind: 95
// for kind 2, 91 for any other.
uint32_t Priority(void*, uint32_t kind, uint16_t* priority) {
  *priority = kind == 2 ? 95 : 91;
  return 0;
}
uint32_t Stack(void*, uint32_t, uint32_t* size) {
  *size = 1063936;
  return 0;
}
uint32_t Affinity(void*, uint32_t, uint32_t* affinity) {
  *affinity = 0;
  return 0;
}
uint32_t StorageAdd(void*, uint32_t, uint32_t, uint32_t) { return 0; }

// Writes the "#x" hex form without leading zeros, so 0x0130 becomes "#x130". The longest result,
// "#x" with eight digits and the terminator, takes 11 of the 16 bytes.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "#x%X", static_cast<unsigned>(value));
  return text;
}

// Builds the XML of one init command; optional elements are left out when their field is empty,
// zero or negative.
std::string CommandXml(const InitCmd& c) {
  std::string xml = "<InitCmd>";
  std::size_t at = 0;
  // Splits the transitions at blanks: "PP SS" gives one element for PP and one for SS. An empty
  // part, as from a double blank, is skipped, and the last part ends the loop because no further
  // blank is found.
  while (at < c.transitions.size()) {
    const std::size_t end = c.transitions.find(' ', at);
    const std::string one = c.transitions.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!one.empty()) xml += "<Transition>" + one + "</Transition>";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (c.before) xml += "<BeforeSlave>true</BeforeSlave>";
  if (!c.comment.empty()) xml += "<Comment>" + c.comment + "</Comment>";
  if (!c.requiresWhat.empty()) xml += "<Requires>" + c.requiresWhat + "</Requires>";
  xml += "<Cmd>" + std::to_string(c.cmd) + "</Cmd><Adp>" + Hex(c.adp) + "</Adp><Ado>" + Hex(c.ado) + "</Ado>";
  xml += "<Data>" + c.data + "</Data>";
  // A time-out alone is enough to write the element, then without expected data. A mask alone is
  // not: it is dropped unless data or a time-out is given.
  if (!c.validate.empty() || c.timeoutMs != 0) {
    xml += "<Validate>";
    if (!c.validate.empty()) xml += "<Data>" + c.validate + "</Data>";
    if (!c.validateMask.empty()) xml += "<DataMask>" + c.validateMask + "</DataMask>";
    if (c.timeoutMs != 0) xml += "<Timeout>" + std::to_string(c.timeoutMs) + "</Timeout>";
    xml += "</Validate>";
  }
  // Negative means absent here, because 0 is a value of its own and is written.
  if (c.cnt >= 0) xml += "<Cnt>" + std::to_string(c.cnt) + "</Cnt>";
  if (c.retries >= 0) xml += "<Retries>" + std::to_string(c.retries) + "</Retries>";
  return xml + "</InitCmd>";
}

std::string CommandsXml(const std::vector<InitCmd>& commands) {
  if (commands.empty()) return "";
  std::string xml = "<InitCmds>";
  for (const InitCmd& c : commands) xml += CommandXml(c);
  return xml + "</InitCmds>";
}

}  // namespace

// Slave k gets station address 0x1001 + k whatever its commands say, so callers must build the
// commands of slave k for that same address. mailboxes may be shorter than slaves; slaves beyond
// its end get no mailbox section.
std::string Eni(const std::vector<std::vector<InitCmd>>& slaves, const std::vector<InitCmd>& master,
                const std::vector<std::string>& mailboxes) {
  std::string xml = "<?xml version=\"1.0\"?>\n<EtherCATConfig><Config><Master><Info><Name>State bus</Name>"
                    "<Source>001122334455</Source></Info><MaxFrameSize>1514</MaxFrameSize>" +
                    CommandsXml(master) + "</Master>\n";
  for (std::size_t k = 0; k < slaves.size(); ++k) {
    const unsigned address = static_cast<unsigned>(0x1001 + k);
    // The auto-increment address counts down from 0 in 16 bits: slave 0 has 0, slave 1 has 65535,
    // slave 2 has 65534.
    xml += "<Slave><Info><Name>S" + std::to_string(k + 1) + "</Name><PhysAddr>" + std::to_string(address) +
           "</PhysAddr><AutoIncAddr>" + std::to_string(static_cast<uint16_t>(0u - k)) +
           "</AutoIncAddr><VendorId>2</VendorId><ProductCode>" + std::to_string(100 + k) + "</ProductCode></Info>" +
           (k < mailboxes.size() ? mailboxes[k] : std::string()) + CommandsXml(slaves[k]) + "</Slave>\n";
  }
  // A cyclic read of the second slave's AL status, its only owner, in
  // Pre-Operational: it goes out only while that slave is Pre-Operational.
  const std::string owner = std::to_string(slaves.size() > 1 ? 0x1002 : 0x1001);
  xml += "<Cyclic><Frame><Cmd><State>PREOP</State><Cmd>4</Cmd><Adp>" + owner +
         "</Adp><Ado>#x130</Ado><DataLength>2</DataLength><Cnt>1</Cnt><InputOffs>0</InputOffs><OwnerPhysAddr>" + owner +
         "</OwnerPhysAddr></Cmd></Frame></Cyclic><ProcessImage><Inputs><ByteSize>16</ByteSize></Inputs><Outputs>"
         "<ByteSize>16</ByteSize></Outputs></ProcessImage>";
  return xml + "</Config></EtherCATConfig>\n";
}

std::string PlainEni(std::size_t slaves, uint32_t timeoutMs, const std::vector<InitCmd>& master) {
  std::vector<std::vector<InitCmd>> commands;
  for (std::size_t k = 0; k < slaves; ++k) commands.push_back(PlainSlave(static_cast<uint16_t>(0x1001 + k), timeoutMs));
  return Eni(commands, master);
}

std::vector<InitCmd> PlainSlave(uint16_t address, uint32_t timeoutMs) {
  // The address is spelled low byte first, as registers hold it: 0x1002 gives low "02" and high
  // "10", so the data written to 0x0010 is "0210".
  const char low[] = {"0123456789ABCDEF"[(address >> 4) & 0xF], "0123456789ABCDEF"[address & 0xF], 0};
  const char high[] = {"0123456789ABCDEF"[(address >> 12) & 0xF], "0123456789ABCDEF"[(address >> 8) & 0xF], 0};
  std::vector<InitCmd> commands;
  commands.push_back(InitCmd("II", ECAT_CMD_APRD, 0, 0x0000, "00", "type").Cnt(1));
  // Addressed by position, since the slave answers to its station address only after this write.
  // It must stay ahead of the IP commands below, which already use that address.
  commands.push_back(InitCmd("IP", ECAT_CMD_APWR, 0, 0x0010, std::string(low) + high, "station address").Cnt(1));
  commands.push_back(InitCmd("PP SS", ECAT_CMD_FPRD, address, 0x0110, "0000", "DL status").Cnt(1));
  commands.push_back(InitCmd("PS", ECAT_CMD_FPWR, address, 0x0600, std::string(32, '0'), "FMMU 0").Cnt(1));
  struct Step {
    const char* transitions;
    const char* state;
  };
  // Each row pairs the transitions that end in one state with that state's code. Every row becomes
  // a request to AL control followed by a polled read of AL status, and the list order keeps the
  // request first.
  const Step steps[] = {{"IP SP OP", "02"}, {"PS OS", "04"}, {"SO", "08"}, {"IB", "03"}, {"PI SI OI BI", "01"}};
  for (const Step& s : steps) {
    const std::string state = std::string(s.state) + "00";
    // For PS this writes "0400" and then expects "0400" under mask "1F00". The mask keeps the
    // state nibble and the error bit 0x10, so a slave that reports 0x14 does not pass as
    // Safe-Operational.
    commands.push_back(InitCmd(s.transitions, ECAT_CMD_FPWR, address, 0x0120, state, "AL control").Requires("frame").Cnt(1));
    commands.push_back(
        InitCmd(s.transitions, ECAT_CMD_FPRD, address, 0x0130, "0000", "AL status").Validate(state, "1F00", timeoutMs).Cnt(1));
  }
  return commands;
}

// Each failed step returns early and leaves ready_ false, so callers must check Ready() before
// using the bench. The destructor copes with a bench that was built only in part.
SmBench::SmBench(const BenchOptions& options) {
  // The driver callback below has no captures and finds the bench through this static pointer, so
  // only one step-mode bench can be in use at a time.
  current_ = this;
  ecatsim::Description description;
  ecatsim::DescriptionError error;
  if (ecatsim::ImportEni(options.eni, options.overlay, &description, nullptr, &error) != ecatsim::SimStatus::Ok) return;
  segment_ = ecatsim::CreateSegment(description, &error);
  if (segment_ == nullptr) return;
  // Servers behind the slaves with a mailbox; in threaded mode they are
  // built before the segment's thread runs.
  servers_ = std::make_unique<ecatsim::MailboxServers>(*segment_, description.slaves);
  tagEcatDriver* table = nullptr;
  if (options.threaded) {
    threaded_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(20));
    table = &threaded_->Table();
  } else {
    sim_ = std::make_unique<ecatsim::SimDriver>(*segment_, ecatsim::Delivery::Immediate);
    inner_ = sim_->Table();
    table_ = inner_;
    // Only SendFrame is replaced: it notes the frame, then passes it on with the user pointer the
    // simulated driver expects. Threaded mode uses its table unchanged, so there TakeSent() stays
    // empty.
    table_.SendFrame = [](void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
      current_->NoteSent(frame, length);
      return current_->inner_.SendFrame(user, frame, length, channel);
    };
    table = &table_;
  }

  EcatObjectCreate(nullptr, nullptr, &object_);
  if (object_ == nullptr) return;
  struct Service {
    uint32_t id;
    EcatObjectCallback callback;
  };
  const Service services[] = {
      {ECAT_EVENTHANDLER_EVENTSEND, EcatObjectCallbackOf(&RecordEvent)},
      {ECAT_MASTERTHREADS_ONGETTHREADPRIORITY, EcatObjectCallbackOf(&Priority)},
      {ECAT_MASTERTHREADS_ONGETTHREADSTACKSIZE, EcatObjectCallbackOf(&Stack)},
      {ECAT_MASTERTHREADS_ONGETTHREADAFFINITY, EcatObjectCallbackOf(&Affinity)},
      {ECAT_OBJECTSTORAGE_ADD, EcatObjectCallbackOf(&StorageAdd)},
  };
  // The bench is attached as the user of every service, which RecordEvent relies on for its cast;
  // the other callbacks ignore it.
  for (const Service& s : services) {
    EcatObjectRegCallback(object_, s.id);
    EcatObjectAttach(object_, s.id, s.callback, this, ECAT_OBJECT_DEFAULT_PRIORITY);
  }

  master_ = EcatMasterCreate(nullptr);
  if (master_ == nullptr) return;
  ecat_test::TraceEverything(&master_->trace);
  params_.busloadReservation = options.threaded ? 25000u : kNoBudget;
  params_.maxActiveRequests = 8;
  // Runs after the defaults, so a test can override any of them, and before the master gets the
  // parameters.
  if (options.configure) options.configure(params_);
  master_->params = &params_;
  master_->object = object_;
  // The master works on the bench's own copy of its hook table, so a test can swap single entries,
  // as RefuseTransitions does, without touching the table it was copied from.
  hooks_ = *master_->hooks;
  // The bench plays the worker itself (Pass, Run); the master's own worker
  // thread stays idle.
  hooks_.runtime = &kEcatRuntimeNullHooks;
  master_->hooks = &hooks_;
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  if (table->Open(table->UserData, name, 0) != ECAT_S_NOERROR) return;
  __atomic_store_n(&master_->driver, table, __ATOMIC_RELEASE);
  EcatSendScheduler* s = master_->scheduler;
  // In step mode the scheduler reads virtual time from now_ instead of a real clock. The value is
  // atomic because a pass runs on a second thread while the test's thread advances it.
  if (sim_ != nullptr) {
    now_.store(segment_->Now());
    s->clock = [](void* now) { return static_cast<std::atomic<uint64_t>*>(now)->load(); };
    s->clockUser = &now_;
  }
  if (ECAT_FAILED(EcatSendSchedulerAttach(s, master_))) return;
  uint32_t cookie = 0;
  if (EcatMasterLoadFromString(master_, options.eni.data(), static_cast<uint32_t>(options.eni.size()), 1, &cookie) !=
      ECAT_S_NOERROR)
    return;
  // Placed in bus order, as identification will place them.
  for (uint16_t i = 0; i < master_->slaveCount; ++i) EcatSlaveSetActiveIndexPos(master_->slaves[i], i);
  if (master_->hooks->identification->storeActiveSlaves(master_, 1) != ECAT_S_NOERROR) return;
  // Without start the bench is still ready, only not running. A test uses this to install its own
  // runtime hooks before it calls EcatMasterStart itself.
  if (options.start) {
    uint32_t code = ECAT_S_NOERROR;
    if (options.threaded) {
      code = EcatMasterStart(master_, 1000, 1000);
    } else {
      code = EcatMasterSetExternalCycleTime(master_, 0, kCycleNs);
      if (code == ECAT_S_NOERROR) code = EcatMasterStart(master_, 0, options.mailboxUs);
    }
    if (code != ECAT_S_NOERROR) return;
  }
  ready_ = true;
}

// The order matters: the master stops before the scheduler is detached and the driver closed, and
// it is destroyed while the object, parameters and hooks it points to still exist. The drivers
// then go before the mailbox servers, the reverse of their construction.
SmBench::~SmBench() {
  if (master_ != nullptr) {
    EcatMasterStop(master_);
    tagEcatDriver* table = master_->driver;
    EcatSendSchedulerDetach(master_->scheduler);
    if (table != nullptr) table->Close(table->UserData);
    __atomic_store_n(&master_->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
    EcatMasterDestroy(master_);
  }
  threaded_.reset();
  sim_.reset();
  servers_.reset();
  if (object_ != nullptr) EcatObjectDestroy(object_);
  // A bench created later may have taken the pointer over; then it must stay.
  if (current_ == this) current_ = nullptr;
}

// The master's frames go out at the current virtual time, and only then does the cycle's 1 ms
// pass.
void SmBench::Cycle() {
  EcatMasterUpdate(master_);
  Advance(kCycleNs);
}

// now_ follows the segment at once, so that the scheduler's clock and the slaves' delays run on
// the same time.
void SmBench::Advance(uint64_t ns) {
  segment_->Advance(ns);
  now_.store(segment_->Now());
}

// Plays one pass of the worker: reads the AL status of all active slaves in one call, stores the
// results, then runs the hook, which decides from the stored states and would otherwise act on old
// ones.
uint32_t SmBench::WorkerPass() {
  const uint16_t count = master_->activeSlaveCount;
  std::vector<uint16_t> positions(count);
  std::vector<uint8_t> states(count);
  std::vector<uint32_t> results(count);
  for (uint16_t i = 0; i < count; ++i) positions[i] = master_->activeSlaves[i]->activePosition;
  if (count > 0) EcatSSGetSlaveStateByPosAddr(master_, count, positions.data(), states.data(), results.data());
  // A slave whose read failed keeps its last known state.
  for (uint16_t i = 0; i < count; ++i)
    if (!ECAT_FAILED(results[i])) EcatSlaveSetState(master_->activeSlaves[i], states[i]);
  return EcatStateMachineHookAutorecovery(master_->stateMachine);
}

// Makes distributed clocks veto each transition. The call itself succeeds and the refusal lies in
// allowed being 0. The table is static, so the pointer stays valid for as long as the master holds
// it.
void SmBench::RefuseTransitions() {
  static const EcatDcHooks kVeto = [] {
    EcatDcHooks hooks = *EcatMasterDcHooksOfBuild();
    hooks.allowTransition = [](EcatDCSync*, EcatSlave*, uint8_t, uint8_t* allowed) -> uint32_t {
      *allowed = 0;
      return ECAT_S_NOERROR;
    };
    return hooks;
  }();
  hooks_.dc = &kVeto;
}

// Sets the slaves' registers directly, without any frame. The station address must be written too,
// low byte first (0x1002 as 02 10), because the IP command that normally sets it has not run. The
// segment is accessed without the threaded driver's guard, so this belongs to step mode.
void SmBench::PlaceBusIn(uint8_t state) {
  master_->postInitFlag = 0;
  const uint8_t status[1] = {state};
  for (uint16_t i = 0; i < master_->slaveCount; ++i) {
    const uint16_t fixed = master_->slaves[i]->fixedAddress;
    const uint8_t address[2] = {static_cast<uint8_t>(fixed), static_cast<uint8_t>(fixed >> 8)};
    segment_->Write(i, 0x0130, status);
    segment_->Write(i, 0x0010, address);
  }
}

uint32_t SmBench::Pass(uint32_t maxCycles) {
  return Run([this] { return WorkerPass(); }, maxCycles);
}

// Runs part on a thread of its own while the caller's thread drives the cycles it waits for. After
// maxCycles no more cycles come, and join waits until part gives up by itself. result needs no
// atomic, as it is read only after the join.
uint32_t SmBench::Run(const std::function<uint32_t()>& part, uint32_t maxCycles) {
  std::atomic<bool> done{false};
  uint32_t result = 0;
  std::thread worker([&] {
    result = part();
    done.store(true);
  });
  // Lockstep, so that virtual time passes only while the worker waits: a
  // cycle as soon as the worker queued a frame (it waits for the answer);
  // with nothing queued for a while, it waits for a cycle start. "A while"
  // is also bounded in real time: on a loaded core each poll oversleeps
  // by a time slice, and 100 of them outlast the second the worker waits
  // for a cycle start before it gives the transition up.
  constexpr auto kPoll = std::chrono::microseconds(20);
  // On a free core 100 polls of 20 us take about 2 ms. If each poll overslept to 10 ms they would
  // take a full second; the 50 ms bound then ends the wait after about five.
  constexpr int kIdlePolls = 100;
  constexpr auto kIdleAtMost = std::chrono::milliseconds(50);
  int idle = 0;
  auto last = std::chrono::steady_clock::now();
  for (uint32_t c = 0; !done.load() && c < maxCycles;) {
    // Only cycles count towards maxCycles, not polls. Each cycle restarts both idle measures.
    if (FramePending() || ++idle >= kIdlePolls || std::chrono::steady_clock::now() - last >= kIdleAtMost) {
      Cycle();
      ++c;
      idle = 0;
      last = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(kPoll);
    }
  }
  worker.join();
  return result;
}

// Takes the acyclic queue's lock because the worker thread may be adding entries. Entries already
// sent do not count, since they need no further cycle to go out.
bool SmBench::FramePending() {
  EcatSendScheduler* s = master_->scheduler;
  EcatMasterLockScope held(s->acyclicQueue.lock, ECAT_LOCK_RANK_ACYCLIC_QUEUE);
  for (const EcatDelayedFrame* entry = s->delayedHead; entry != nullptr; entry = entry->next)
    if (entry->sent == 0) return true;
  return false;
}

// The state is checked before each pass, so a master already there returns 0. A return of limit
// can mean reached by the last pass or not reached, so the caller has to look at the state as
// well.
int SmBench::PassesUntil(uint8_t state, int limit) {
  int passes = 0;
  while (passes < limit && __atomic_load_n(&master_->state, __ATOMIC_ACQUIRE) != state) {
    Pass();
    ++passes;
  }
  return passes;
}

// Reads the state from the slave's own AL status register, not the master's record of it. In
// threaded mode the read goes through the driver, which shares the segment with its thread.
uint8_t SmBench::BusState(std::size_t slave) {
  uint8_t state = 0;
  auto read = [&](ecatsim::Segment& segment) {
    std::vector<uint8_t> bytes(1);
    segment.Read(slave, 0x0130, bytes);
    state = bytes[0];
  };
  if (threaded_ != nullptr) {
    threaded_->WithSegment(read);
  } else {
    read(*segment_);
  }
  return state;
}

// The master's record of the state, which can carry the same-state bit: 0x81 is Init after II ran.
uint8_t SmBench::SlaveState(std::size_t slave) {
  return __atomic_load_n(&master_->slaves[slave]->alState, __ATOMIC_ACQUIRE);
}

void SmBench::PushEvent(const Event& event) {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back(event);
}

// Hands the events over and leaves the list empty, so the next call returns only newer ones;
// EventsOf copies and leaves them in place.
std::vector<Event> SmBench::TakeEvents() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::move(events_);
}

std::vector<Event> SmBench::EventsOf(uint32_t code) {
  std::vector<Event> found;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Event& e : events_)
    if (e.code == code) found.push_back(e);
  return found;
}

std::vector<std::string> SmBench::TakeTrace() {
  std::vector<std::string> lines;
  for (const ecat_test::TraceLine& line : ecat_test::TakeTrace(&master_->trace)) lines.push_back(line.message);
  return lines;
}

std::vector<std::vector<Sent>> SmBench::TakeSent() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::move(sent_);
}

// Keeps one entry per acyclic frame, holding its datagrams in wire order, so tests can see what
// was sent together. A frame with nothing left after the filters adds no entry.
void SmBench::NoteSent(const uint8_t* frame, uint16_t length) {
  std::vector<Sent> datagrams;
  for (const ecat_test::WireDatagram& d : ecat_test::DatagramsOf(frame, length)) {
    if (d.index < ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX) return;  // a cyclic frame
    // Only the auto-increment form is dropped. The init commands read the same register by station
    // address, so their validation polls stay in the record.
    if (d.cmd == ECAT_CMD_APRD && d.ado == 0x0130) continue;  // the worker's AL status reads
    datagrams.push_back({d.cmd, d.adp, d.ado, d.data});
  }
  if (datagrams.empty()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  sent_.push_back(std::move(datagrams));
}

}  // namespace ecat_sm_test
