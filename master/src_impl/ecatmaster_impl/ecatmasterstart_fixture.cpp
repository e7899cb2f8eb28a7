// Test support of cyclic operation (see the header).
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"

#include <pthread.h>
#include <sched.h>

#include "modules/ecatmasterthreads/src/ecatmasterthreads/ecatmasterthreads.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_frame_maker.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_start_test {
namespace {

// The hook tables below get no user pointer, so they reach the bench through this static; it needs
// a live RunBench, and the one constructed last is the one they see.
RunBench& B() { return *RunBench::Current(); }

// The modulo keeps the index within 0 to 2 for any thread kind: kind 4 reads entry 1.
uint32_t Priority(void* user, uint32_t kind, uint16_t* priority) {
  *priority = static_cast<RunBench*>(user)->priority[kind % 3];
  return 0;
}
uint32_t Stack(void* user, uint32_t kind, uint32_t* size) {
  *size = static_cast<RunBench*>(user)->stack[kind % 3];
  return 0;
}
uint32_t Affinity(void*, uint32_t, uint32_t* affinity) {
  *affinity = 0;
  return 0;
}

// ---- Tables ----

uint32_t WorkerTasks(EcatMaster*) {
  // Called on the worker's own thread, so this records the priority that thread really runs at, or
  // -1 when it is not SCHED_FIFO.
  B().workerPriority.store(FifoPriority());
  B().workerCalls.fetch_add(1);
  return 0;
}
void WorkerStopped(EcatMaster*) {}

uint32_t RequestsCreate(EcatMaster*, uint32_t) { return 0; }
// The table entries are RunBench::Request objects that the tests registered under a cast pointer,
// so the cast here only undoes that. The result is an atomic store because clients poll it from
// their own threads.
void RequestsRelease(EcatMaster* master) {
  for (uint32_t i = 0; i < master->requestCount; ++i)
    reinterpret_cast<RunBench::Request*>(master->requests[i])->result.store(ECAT_E_ABORTED);
}

uint32_t MailboxTimeouts(EcatMailBox* box, uint8_t final) {
  box->threadPriority.store(FifoPriority());
  if (final != 0) {
    box->finalTimeouts.fetch_add(1);
    // A synchronous send while the master stops (a slave's change to Init
    // also forces its time-outs, later).
    EcatCommand* command = box->next;
    // Only a final call made while the master is exiting sends, and only if the test supplied a
    // command; the send's return code is kept for the test to check.
    if (command != nullptr && __atomic_load_n(&B().Master()->exitFlag, __ATOMIC_ACQUIRE) != 0)
      box->sendDuringExit.store(
          EcatMasterSendFrame(B().Master(), &command, 1, ECAT_PRIORITY_MAILBOX, 1, ECAT_ADAPTER_DEFAULT, nullptr));
  } else {
    box->timeouts.fetch_add(1);
  }
  return 0;
}
uint32_t MailboxNext(EcatMailBox* box, EcatCommand** commands, uint16_t capacity, uint16_t* count) {
  box->asked.fetch_add(1);
  // Asks for two free slots although one is filled: capacity 5 with count 4 leaves 1 and ends the
  // round. Both operands promote to int, so a count above the capacity gives a negative number and
  // not a huge one. The command stays in the box and is offered again on the next call.
  if (box->next == nullptr || capacity - *count < 2) return ECAT_S_NOMOREITEMS;
  commands[(*count)++] = box->next;
  return 0;
}
uint32_t MailboxParse(EcatMailBox* box, EcatCommand*, uint32_t result) {
  box->parsed.fetch_add(1);
  // Counts the calls that arrive without the slaves lock, so a test can check the locking from the
  // outside.
  if (EcatMasterLockHeld(B().Master()->slavesLock) == 0) box->parsedUnlocked.fetch_add(1);
  box->lastResult.store(result);
  return 0;
}
uint32_t MailboxReadEvent(EcatMailBox* box) {
  box->readEvents.fetch_add(1);
  return 0;
}
uint16_t MailboxSlots(EcatMailBox*) { return 4; }
// The boxes belong to the bench's mailboxes_; freeing one here would delete it twice.
void MailboxDestroy(EcatMailBox*) {}

}  // namespace

// Starts the master without a cycle period of its own: the caller drives each cycle with
// EcatMasterUpdate. The external cycle time is set first, and if that fails its code is returned
// and no start is tried.
uint32_t StartDriven(EcatMaster* master) {
  const uint32_t code = EcatMasterSetExternalCycleTime(master, 0, 1000000u);
  if (code != 0) return code;
  return EcatMasterStart(master, 0, 1000);
}

// Returns -1 both when the query fails and when the calling thread runs under another policy, so
// any other value is a real FIFO priority.
int FifoPriority() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_FIFO) return -1;
  return param.sched_priority;
}

// The event sink records under the bench's lock (events come from several
// threads).
uint32_t RecordEvent(void* user, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3);

// Builds segment, driver, object, master and scheduler in that order and returns early at the
// first failure. ready_ is set only on the last line, so callers must check Ready(); the
// destructor copes with a half-built bench.
RunBench::RunBench(const BenchOptions& options) {
  current_ = this;
  advancePerFrameNs_ = options.advancePerFrameNs;
  std::vector<ecatsim::SlaveDescription> slaves(options.slaves);
  for (ecatsim::SlaveDescription& slave : slaves) slave.initialState = ecatsim::kAlOp;
  // Runs after the default Op state is filled in, so the callback can override it for single
  // slaves.
  if (options.describe) options.describe(slaves);
  ecatsim::TopologyDescription topology;
  topology.ring = options.ring;
  segment_ = ecatsim::Segment::Create(slaves, topology);
  if (segment_ == nullptr) return;
  ecat_test::AddressSlaves(*segment_);
  tagEcatDriver* table = nullptr;
  if (options.threaded) {
    threaded_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, options.threadedLatency);
    table = &threaded_->Table();
  } else {
    sim_ = std::make_unique<ecatsim::SimDriver>(*segment_, options.delivery);
    inner_ = sim_->Table();
    // inner_ keeps the simulator's own entries while table_ is a copy with SendFrame replaced; the
    // replacement can thus still forward to the original, with the same user data.
    table_ = inner_;
    table_.SendFrame = [](void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
      B().NoteSent(frame, length);
      // Simulated time moves before the frame is answered, and the scheduler's clock reads that
      // time, so with 500 set three frames advance it by 1500.
      if (B().advancePerFrameNs_ != 0) B().segment_->Advance(B().advancePerFrameNs_);
      return B().inner_.SendFrame(user, frame, length, channel);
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
  };
  for (const Service& s : services) {
    EcatObjectRegCallback(object_, s.id);
    EcatObjectAttach(object_, s.id, s.callback, this, ECAT_OBJECT_DEFAULT_PRIORITY);
  }

  master_ = EcatMasterCreate(nullptr);
  if (master_ == nullptr) return;
  ecat_test::TraceEverything(&master_->trace);
  params_.busloadReservation = 25000;
  params_.forcePiConsistency = 1;
  params_.maxActiveRequests = 8;
  master_->params = &params_;
  master_->object = object_;
  // Copies the master's default hooks and replaces three of them, so the rest keep working. The
  // master then points into this bench, which must therefore outlive it.
  hooks_ = *master_->hooks;
  runtime_ = {WorkerTasks, WorkerStopped, kEcatRuntimeNullHooks.checkBusStatus};
  requests_ = {RequestsCreate, RequestsRelease};
  mailbox_ = kEcatMailboxNullHooks;  // a recording table: no engine behind it
  mailbox_.processTimeouts = MailboxTimeouts;
  mailbox_.getNextCommand = MailboxNext;
  mailbox_.parseTelegram = MailboxParse;
  mailbox_.setReadEvent = MailboxReadEvent;
  mailbox_.commandSlots = MailboxSlots;
  mailbox_.destroy = MailboxDestroy;
  hooks_.runtime = &runtime_;
  hooks_.requests = &requests_;
  hooks_.mailbox = &mailbox_;
  master_->hooks = &hooks_;
  const int commands = ecat_test::LoadEni(master_, options.eni);
  // A negative count means the load failed; otherwise the count later sizes the scheduler.
  if (commands < 0) return;
  master_->configCycleTimeUs = options.configCycleUs;
  if (options.mailboxes) {
    for (uint16_t i = 0; i < master_->slaveCount; ++i) {
      auto box = std::make_unique<EcatMailBox>();
      box->slave = i;
      // The master gets a plain pointer while mailboxes_ keeps the ownership; moving the
      // unique_ptr does not move the box.
      master_->slaves[i]->mailbox = box.get();
      mailboxes_.push_back(std::move(box));
    }
  }
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  if (table->Open(table->UserData, name, 0) != ECAT_S_NOERROR) return;
  if (options.ring && table->Open(table->UserData, name, 1) != ECAT_S_NOERROR) return;
  // Published only after the opens succeeded, because the destructor takes a non-null driver as
  // its cue to call Close.
  __atomic_store_n(&master_->driver, table, __ATOMIC_RELEASE);
  EcatSendScheduler* s = master_->scheduler;
  // In step mode the scheduler runs on the segment's simulated time; in threaded mode it keeps its
  // own clock.
  if (sim_ != nullptr) {
    s->clock = [](void* segment) { return static_cast<ecatsim::Segment*>(segment)->Now(); };
    s->clockUser = segment_.get();
  }
  if (ECAT_FAILED(EcatSendSchedulerAttach(s, master_))) return;
  if (EcatSendSchedulerInitialize(s, master_->maxFrameSize, static_cast<uint16_t>(commands)) != ECAT_S_NOERROR) return;
  if (!ecat_test::ActivateSlaves(master_)) return;
  SetState(ECAT_STATE_OP);
  ready_ = true;
}

RunBench::~RunBench() {
  if (master_ != nullptr) {
    // The stop comes first so that the master's threads have ended before the scheduler, driver
    // and commands they use are taken away. The driver objects and the callback object go after
    // the master that refers to them.
    EcatMasterStop(master_);
    tagEcatDriver* table = master_->driver;
    EcatSendSchedulerDetach(master_->scheduler);
    if (table != nullptr) table->Close(table->UserData);
    __atomic_store_n(&master_->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
    for (auto& box : mailboxes_) EcatCommandDestroy(box->next);
    EcatMasterDestroy(master_);
  }
  threaded_.reset();
  sim_.reset();
  if (object_ != nullptr) EcatObjectDestroy(object_);
  // A bench constructed later may have taken over current_, which must then stay as it is.
  if (current_ == this) current_ = nullptr;
}

// Puts the master's slave records, the simulated slaves' AL status registers (0x0130, state in the
// low byte) and the master itself into one state directly, without running any transition.
void RunBench::SetState(uint8_t state) {
  for (uint16_t i = 0; i < master_->slaveCount; ++i)
    __atomic_store_n(&master_->slaves[i]->alState, state, __ATOMIC_RELEASE);
  for (std::size_t k = 0; k < segment_->SlaveCount(); ++k) SetRam(k, 0x0130, {state, 0});
  __atomic_store_n(&master_->state, state, __ATOMIC_RELEASE);
}

std::vector<uint8_t> RunBench::Ram(std::size_t slave, uint16_t address, std::size_t length) {
  std::vector<uint8_t> bytes(length);
  // The threaded driver works on the segment from its own thread, so access goes through
  // WithSegment; in step mode the segment is read directly.
  if (threaded_ != nullptr) {
    threaded_->WithSegment([&](ecatsim::Segment& segment) { segment.Read(slave, address, bytes); });
  } else {
    segment_->Read(slave, address, bytes);
  }
  return bytes;
}

void RunBench::SetRam(std::size_t slave, uint16_t address, const std::vector<uint8_t>& bytes) {
  if (threaded_ != nullptr) {
    threaded_->WithSegment([&](ecatsim::Segment& segment) { segment.Write(slave, address, bytes); });
  } else {
    segment_->Write(slave, address, bytes);
  }
}

std::vector<uint8_t> RunBench::ReceiveImage() const {
  const EcatProcessImage* image = master_->processImage;
  return {image->receiveInputs, image->receiveInputs + image->inputSize};
}

void RunBench::WriteOutputs(const std::vector<uint8_t>& bytes) {
  EcatProcessImage* image = master_->processImage;
  EcatProcessImageStartWriteOutputs(image, nullptr, nullptr);
  EcatProcessImageDoneWriteOutputs(image, bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
}

// Moving the list out empties it, so the next call returns only frames sent since this one.
std::vector<std::vector<uint64_t>> RunBench::TakeSent() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::move(sent_);
}

void RunBench::NoteSent(const uint8_t* frame, uint16_t length) {
  std::vector<uint64_t> datagrams;
  // Packs each datagram into one comparable number, command above ado above adp: command 2, ado
  // 0x0130 and adp 0x1001 give 0x201301001.
  for (const ecat_test::WireDatagram& d : ecat_test::DatagramsOf(frame, length))
    datagrams.push_back(static_cast<uint64_t>(d.cmd) << 32 | static_cast<uint32_t>(d.ado) << 16 | d.adp);
  std::lock_guard<std::mutex> guard(mutex_);
  sent_.push_back(std::move(datagrams));
}

std::vector<Event> RunBench::TakeEvents() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::move(events_);
}

// Copies the matches and leaves the record in place, unlike TakeEvents, so it can be asked
// repeatedly.
std::vector<Event> RunBench::EventsOf(uint32_t code) {
  std::vector<Event> found;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Event& e : events_)
    if (e.code == code) found.push_back(e);
  return found;
}

void RunBench::Note(const std::string& step) {
  if (step.empty() || !recording_.load()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  steps_.push_back(step);
}

std::vector<std::string> RunBench::TakeSteps() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::move(steps_);
}

// The user value is the bench attached in the constructor. With recording off the event is dropped
// but still answered with 0.
uint32_t RecordEvent(void* user, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  auto* bench = static_cast<RunBench*>(user);
  if (bench->Recording()) bench->PushEvent({code, a1, a2, a3});
  return 0;
}

}  // namespace ecat_start_test
