// Test support: a master from a hand-written ENI against a simulated segment.
#include "src_impl/ecatsendscheduler/ecatcyclic_testbench.h"

#include <cstdio>
#include <cstring>

#include "ecatmprs/ecatxml.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_test {

namespace {

// ---- The loader ----

struct Loader {
  EcatMaster* master;
  // The frame being filled, owned by the loader from FrameStart until FrameEnd hands it to the
  // master. While it is null, commands and frame ends are dropped.
  EcatFrame* frame = nullptr;
  int commands = 0;
};

Loader& L(void* user) { return *static_cast<Loader*>(user); }

void MasterEnd(void* user, DescMaster* desc) { EcatMasterSetParams(L(user).master, desc); }

// A slave that EcatMasterAddSlave refuses (0) still belongs to the loader and is destroyed here.
// The descriptor's owned memory is released on every path, even when no slave could be created.
void SlaveEnd(void* user, DescSlave* desc) {
  EcatSlave* slave = EcatSlaveCreate(L(user).master);
  if (slave != nullptr) {
    slave->fixedAddress = desc->physAddr;
    if (EcatMasterAddSlave(L(user).master, slave) == 0) EcatSlaveDestroy(slave);
  }
  EcatDescSlaveFreeOwned(desc);
}

// Destroys a frame that an earlier start left open, then clears the pointer, so that a creation
// that stores nothing leaves null and not a dangling frame.
void FrameStart(void* user) {
  Loader& l = L(user);
  EcatFrameDestroy(l.frame);
  l.frame = nullptr;
  EcatFrameCreate(ECAT_CONTAINER_OWNS, &l.frame);
}

// The commands are already in the container by now; only the frame's own attributes are filled in
// here. The pointer is cleared whether the master took the frame or it was destroyed, so LoadEni's
// final destroy cannot touch it again.
void FrameEnd(void* user, DescFrame* desc) {
  Loader& l = L(user);
  if (l.frame == nullptr) return;
  l.frame->type = desc->type;
  l.frame->cycleTimeFactor = desc->cycleTimeFactor;
  l.frame->cycleTimeShiftFactor = desc->cycleTimeShiftFactor;
  l.frame->flags = desc->flags;
  // CommandEnd read the same frameCount for the commands, before this frame was added, so the
  // frame and its commands carry one index. Reading it after EcatMasterAddFrame would break that
  // match.
  l.frame->frameIndex = l.master->frameCount;
  l.frame->errorSink = &l.master->trace;
  if (EcatMasterAddFrame(l.master, l.frame) == 0) EcatFrameDestroy(l.frame);
  l.frame = nullptr;
}

// A command survives only if it is created, takes its parameters, verifies and is accepted by the
// open frame's container. Only then is it counted, and CyclicBench later passes that count to the
// scheduler's initialisation.
void CommandEnd(void* user, DescCyclicCmd* desc) {
  Loader& l = L(user);
  EcatCommand* command = nullptr;
  if (l.frame != nullptr && EcatCommandCyclicCreate(&command) == ECAT_S_NOERROR) {
    command->frameIndex = l.master->frameCount;
    command->errorSink = &l.master->trace;
    // Verify reports success as non-zero, while the calls around it report it as ECAT_S_NOERROR.
    // Adding comes last because the container owns what it accepts; a failure at any of the three
    // steps leaves the command to be destroyed here.
    if (EcatCommandCyclicSetParams(command, desc) == ECAT_S_NOERROR && EcatCommandCyclicVerifyParams(command) != 0 &&
        EcatCommandContainerAddCmd(l.frame->container, command) == ECAT_S_NOERROR) {
      ++l.commands;
    } else {
      EcatCommandDestroy(command);
    }
  }
  EcatDescCyclicCmdFreeOwned(desc);
}

// A size whose flag is not set was not given in the ENI and counts as 0, whatever its field holds.
void ImageEnd(void* user, DescProcessImage* desc) {
  const uint32_t inputs = (desc->flags & DESC_PI_INPUT_BYTE_SIZE) != 0 ? desc->inputByteSize : 0;
  const uint32_t outputs = (desc->flags & DESC_PI_OUTPUT_BYTE_SIZE) != 0 ? desc->outputByteSize : 0;
  EcatProcessImageCreateProcessImage(L(user).master->processImage, inputs, outputs);
}

// ---- The bench's tables ----

CyclicBench& B() { return *CyclicBench::Current(); }

// Ownership is decided by the exact comment text from the ENI, so a test hands a command to the DC
// table by naming it. A command without a comment is not owned.
bool IsDc(EcatCommand* command) {
  const char* comment = EcatCommandGetComment(command);
  return comment != nullptr && std::strcmp(comment, CyclicBench::kDcComment) == 0;
}

uint32_t DcOwned(EcatDCSync*, EcatCommand* command) { return IsDc(command) ? 1 : 0; }
uint32_t DcFill(EcatDCSync*, EcatCommand* command) {
  B().Note("dc fill");
  // A value of the DC module's own in place of any output.
  if (command->dataPosition != nullptr) std::memset(command->dataPosition, 0xDC, command->cyclic.dataLength);
  return ECAT_S_NOERROR;
}
uint32_t DcParse(EcatDCSync*, EcatCommand*, const uint8_t*, uint16_t, uint16_t) {
  B().Note("dc parse");
  return ECAT_S_NOERROR;
}
void ResendBegin(EcatDCSync*) { B().Note("resend begin"); }
void ResendEnd(EcatDCSync*) { B().Note("resend end"); }

// The text is what tests compare: two commands lost to ECAT_E_CANTSENDFRAME give "lost 2 0x8010",
// and with a different result "lost 2 other".
void FramesLost(EcatMaster*, EcatCommand* const*, uint16_t count, uint32_t result) {
  B().Note("lost " + std::to_string(count) + (result == ECAT_E_CANTSENDFRAME ? " 0x8010" : " other"));
}
void CommandError(EcatMaster*, EcatCommand* command, uint32_t) {
  // As the cyclic update will: the command is in error until it recovers.
  command->pdErrorFlag = 1;
  B().Note("error");
}
// Undoes the flag that CommandError set; the two must stay a pair, or the command would remain in
// error after it recovers.
void CommandRecovered(EcatMaster*, EcatCommand* command) {
  command->pdErrorFlag = 0;
  B().Note("recovered");
}

// Success becomes a plain "0", not "0x0000"; other codes are padded to four digits. The longest
// text, "0x" with eight digits and the terminator, takes 11 of the 16 characters.
std::string Hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", code);
  return code == 0 ? "0" : text;
}

// The user pointer is the bench that Prepare passed, so this step does not depend on Current() as
// the hook tables do.
void PostRead(void* user, uint32_t result) {
  auto* bench = static_cast<CyclicBench*>(user);
  if (bench->Recording()) bench->Note("read " + Hex(result));
}
void PostWrite(void* user, uint32_t result) {
  auto* bench = static_cast<CyclicBench*>(user);
  if (bench->Recording()) bench->Note("write " + Hex(result));
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of the
// frame buffer matters.
uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

}  // namespace

// The handlers get a pointer to a loader on this stack, so the text is parsed in a single call and
// the parser is freed before returning. Parts loaded before a parse error stay in the master.
int LoadEni(EcatMaster* master, const std::string& eni) {
  EcatXmlParser* parser = EcatXmlParserCreate(nullptr);
  if (parser == nullptr) return -1;
  Loader loader{master};
  EcatXmlSetUserData(parser, &loader);
  EcatXmlSetMasterHandlers(parser, nullptr, MasterEnd);
  EcatXmlSetSlaveHandlers(parser, nullptr, SlaveEnd);
  EcatXmlSetFrameHandlers(parser, FrameStart, FrameEnd);
  EcatXmlSetCyclicCmdHandlers(parser, nullptr, CommandEnd);
  EcatXmlSetProcessImageHandlers(parser, nullptr, ImageEnd);
  const int ok = EcatXmlParse(parser, eni.data(), static_cast<int>(eni.size()), 1);
  EcatXmlParserFree(parser);
  // A parse that stops inside a frame leaves that frame with the loader, as FrameEnd never ran for
  // it.
  EcatFrameDestroy(loader.frame);
  return ok != 0 ? loader.commands : -1;
}

std::string ThreeSlaveEni(const std::string& extra) {
  std::string slaves;
  std::string status;
  for (int k = 0; k < 3; ++k) {
    // Appending one decimal digit gives #x1001 to #x1003, the station addresses AddressSlaves
    // writes. It works only while there are fewer than ten slaves.
    const std::string address = "#x100" + std::to_string(k + 1);
    slaves += "<Slave><Info><Name>Term " + std::to_string(k + 1) + "</Name><PhysAddr>" + address +
              "</PhysAddr><AutoIncAddr>0</AutoIncAddr></Info></Slave>\n";
    // The status words land at input offsets 18, 20 and 22, behind the LRW (0 to 11) and the LRD
    // (12 to 17), and end exactly at the 24 input bytes declared below.
    status += "<Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Comment>AL status " +
              std::to_string(k + 1) + "</Comment><Cmd>4</Cmd><Adp>" + address +
              "</Adp><Ado>#x130</Ado><DataLength>2</DataLength><Cnt>1</Cnt><InputOffs>" + std::to_string(18 + 2 * k) +
              "</InputOffs><OwnerPhysAddr>" + address + "</OwnerPhysAddr></Cmd>\n";
  }
  // On the LRW each slave adds 1 for its read and 2 for its write, so three slaves give 9. The LRD
  // and LWR count 1 per slave, hence 3. Changing the FMMUs in AddressSlaves means changing these
  // counters too.
  return R"(<?xml version="1.0"?>
<EtherCATConfig><Config>
<Master><Info><Name>Cyclic bench</Name><Source>001122334455</Source></Info>
<MaxFrameSize>1514</MaxFrameSize>)" +
         extra + "</Master>\n" + slaves + R"(<Cyclic><CycleTime>1000</CycleTime>
<Frame>
<Cmd><State>SAFEOP</State><State>OP</State><Comment>LRW</Comment><Cmd>12</Cmd><Addr>#x00010000</Addr>
<DataLength>12</DataLength><Cnt>9</Cnt><InputOffs>0</InputOffs><OutputOffs>0</OutputOffs></Cmd>
)" + status + R"(</Frame>
<Frame>
<Cmd><State>SAFEOP</State><State>OP</State><Comment>LRD</Comment><Cmd>10</Cmd><Addr>#x00020000</Addr>
<DataLength>6</DataLength><Cnt>3</Cnt><InputOffs>12</InputOffs></Cmd>
<Cmd><State>SAFEOP</State><State>OP</State><Comment>LWR</Comment><Cmd>11</Cmd><Addr>#x00030000</Addr>
<DataLength>6</DataLength><Cnt>3</Cnt><OutputOffs>12</OutputOffs>
<OutputDefaultData>A1A2A3A4A5A6</OutputDefaultData></Cmd>
</Frame>
</Cyclic>
<ProcessImage><Inputs><ByteSize>24</ByteSize></Inputs><Outputs><ByteSize>18</ByteSize></Outputs></ProcessImage>
</Config></EtherCATConfig>
)";
}

void AddressSlaves(ecatsim::Segment& segment) {
  for (std::size_t k = 0; k < segment.SlaveCount(); ++k) {
    const auto station = static_cast<uint16_t>(0x1001 + k);
    const uint8_t address[] = {static_cast<uint8_t>(station), static_cast<uint8_t>(station >> 8)};
    segment.Write(k, ecatsim::kRegStationAddress, address);
    struct Fmmu {
      uint32_t logical;
      uint16_t physical;
      uint8_t type;  // 1 read, 2 write
    };
    // Each slave takes four LRW bytes, so slave 1 starts at 0x10004: its outputs are at 0x10004
    // and its inputs at 0x10006. Its LRD and LWR windows, two bytes per slave, are at 0x20002 and
    // 0x30002.
    const auto lrw = static_cast<uint32_t>(0x10000 + 4 * k);
    const Fmmu fmmus[] = {{lrw, kOutputRam, 2},
                          {lrw + 2, kInputRam, 1},
                          {static_cast<uint32_t>(0x20000 + 2 * k), kInputRam, 1},
                          {static_cast<uint32_t>(0x30000 + 2 * k), kLwrRam, 2}};
    for (std::size_t i = 0; i < std::size(fmmus); ++i) {
      const Fmmu& f = fmmus[i];
      // One FMMU entry: logical start, low byte first, length 2, bits 0 to 7, physical start, its
      // start bit 0, the direction, then 1 to enable it. The length of 2 must match the two-byte
      // windows above.
      const uint8_t bytes[16] = {static_cast<uint8_t>(f.logical),       static_cast<uint8_t>(f.logical >> 8),
                                 static_cast<uint8_t>(f.logical >> 16), static_cast<uint8_t>(f.logical >> 24),
                                 2, 0, 0, 7, static_cast<uint8_t>(f.physical), static_cast<uint8_t>(f.physical >> 8),
                                 0, f.type, 1, 0, 0, 0};
      // Entries are 16 bytes apart, so the four of a slave start 0, 16, 32 and 48 bytes after
      // kRegFmmu.
      segment.Write(k, static_cast<uint16_t>(ecatsim::kRegFmmu + 16 * i), bytes);
    }
  }
}

bool ActivateSlaves(EcatMaster* master) {
  // The extra element keeps the request above zero bytes when no slave is configured, so a null
  // result means only that memory ran out. The capacity set below does not count it.
  master->activeSlaves = static_cast<EcatSlave**>(EcatMalloc(sizeof(EcatSlave*) * (master->slaveCount + 1u)));
  if (master->activeSlaves == nullptr) return false;
  for (uint16_t i = 0; i < master->slaveCount; ++i) master->activeSlaves[i] = master->slaves[i];
  master->activeSlaveCount = master->slaveCount;
  master->activeSlaveCapacity = master->slaveCount;
  return true;
}

// The inputs hold all LRW areas first, then the status words. With 3 slaves the LRWs fill 0 to 11,
// the status words start at 12, 14 and 16, and the sizes are 18 input and 12 output bytes. The LRW
// counter of 3 is 1 for the read plus 2 for the write of the one slave addressed.
std::string LineEni(std::size_t slaves, bool counters) {
  std::string text = R"(<?xml version="1.0"?>
<EtherCATConfig><Config>
<Master><Info><Name>Line</Name><Source>001122334455</Source></Info><MaxFrameSize>1514</MaxFrameSize></Master>
)";
  std::string commands;
  for (std::size_t k = 0; k < slaves; ++k) {
    // "#x1001" needs seven characters with its terminator.
    char address[8];
    std::snprintf(address, sizeof address, "#x%04X", static_cast<unsigned>(0x1001 + k));
    text += std::string("<Slave><Info><PhysAddr>") + address + "</PhysAddr><AutoIncAddr>0</AutoIncAddr></Info></Slave>\n";
    commands += "<Cmd><State>OP</State><Cmd>12</Cmd><Addr>" + std::to_string(0x10000 + 4 * k) +
                "</Addr><DataLength>4</DataLength>" + (counters ? "<Cnt>3</Cnt>" : "") + "<InputOffs>" + std::to_string(4 * k) +
                "</InputOffs><OutputOffs>" + std::to_string(4 * k) + "</OutputOffs></Cmd>\n";
    commands += std::string("<Cmd><State>OP</State><Cmd>4</Cmd><Adp>") + address +
                "</Adp><Ado>#x130</Ado><DataLength>2</DataLength>" + (counters ? "<Cnt>1</Cnt>" : "") +
                "<InputOffs>" + std::to_string(4 * slaves + 2 * k) + "</InputOffs><OwnerPhysAddr>" + address + "</OwnerPhysAddr></Cmd>\n";
  }
  return text + "<Cyclic><Frame>" + commands + "</Frame></Cyclic><ProcessImage><Inputs><ByteSize>" +
         std::to_string(6 * slaves) + "</ByteSize></Inputs><Outputs><ByteSize>" + std::to_string(4 * slaves) +
         "</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>\n";
}

// Each step that fails returns early and leaves ready_ false, so a test must check Ready() before
// using the bench. current_ is set first because the hook functions find the bench through it.
CyclicBench::CyclicBench(const BenchOptions& options) : record_(options.record) {
  current_ = this;
  std::vector<ecatsim::SlaveDescription> slaves(options.slaves);
  // The simulated slaves start in Op, the state SetState gives the master's side at the end.
  for (ecatsim::SlaveDescription& slave : slaves) slave.initialState = ecatsim::kAlOp;
  ecatsim::TopologyDescription topology;
  topology.ring = options.ring;
  segment_ = ecatsim::Segment::Create(slaves, topology);
  if (segment_ == nullptr) return;
  AddressSlaves(*segment_);
  driver_ = std::make_unique<ecatsim::SimDriver>(*segment_, options.delivery);
  inner_ = driver_->Table();
  table_ = inner_;
  // The user data is now the bench and not the driver's own, so each entry has to be replaced by
  // one that forwards with Inner(). An entry left as copied would hand the driver a wrong pointer.
  table_.UserData = this;
  table_.Open = [](void* u, const EcatDrvChar* n, uint16_t c) { return Of(u).inner_.Open(Of(u).Inner(), n, c); };
  table_.Close = [](void* u) { return Of(u).inner_.Close(Of(u).Inner()); };
  table_.IsOpened = [](void* u, uint8_t* o) { return Of(u).inner_.IsOpened(Of(u).Inner(), o); };
  table_.SendFrame = [](void* u, uint8_t* f, uint16_t l, uint16_t c) {
    CyclicBench& b = Of(u);
    // Recorded before the driver answers inside its send.
    const size_t at = b.wire_.size();
    b.Record(false, f, l, c);
    const uint32_t code = b.inner_.SendFrame(b.Inner(), f, l, c);
    // With immediate delivery the answer is recorded during the send, so the sent frame need not
    // be the last entry; its remembered position finds it. The size check covers recording being
    // off, when nothing was added.
    if (ECAT_FAILED(code) && at < b.wire_.size()) b.wire_[at].refused = true;
    return code;
  };
  table_.RecvFrame = [](void* u, uint8_t* f, uint16_t s, uint16_t* l, uint16_t* c) {
    return Of(u).inner_.RecvFrame(Of(u).Inner(), f, s, l, c);
  };
  table_.GetStatistics = [](void* u, tagEcatDriverStatistics* s) { return Of(u).inner_.GetStatistics(Of(u).Inner(), s); };
  table_.ResetStatistics = [](void* u) { return Of(u).inner_.ResetStatistics(Of(u).Inner()); };
  table_.GetLinkState = [](void* u, uint8_t* up) { return Of(u).inner_.GetLinkState(Of(u).Inner(), up); };
  // The driver gets OnAnswer in place of the given callback, which is kept and called from there.
  // A null callback is passed on as null, so removing it really detaches the bench from the
  // driver.
  table_.SetCallback = [](void* u, EcatDrvRecvCallback callback, void* user) -> uint32_t {
    CyclicBench& b = Of(u);
    b.callback_ = callback;
    b.callbackUser_ = user;
    return b.inner_.SetCallback(b.Inner(), callback != nullptr ? &OnAnswer : nullptr, callback != nullptr ? u : nullptr);
  };
  master_ = EcatMasterCreate(nullptr);
  if (master_ == nullptr) return;
  TraceEverything(&master_->trace);
  params_.busloadReservation = 25000;
  params_.autoSeparateIo = 0;
  params_.forcePiConsistency = 1;
  master_->params = &params_;
  if (options.testTables) {
    // The tables start as copies of the master's own, so hooks not replaced here keep their normal
    // functions; the cyclic table is replaced whole. The copies are members because the master
    // keeps only pointers to them.
    hooks_ = *master_->hooks;
    dc_ = *hooks_.dc;
    dc_.isOwnedCmd = DcOwned;
    dc_.fillCmd = DcFill;
    dc_.parseCmd = DcParse;
    dc_.resendBegin = ResendBegin;
    dc_.resendEnd = ResendEnd;
    cyclic_ = {FramesLost, CommandError, CommandRecovered};
    hooks_.dc = &dc_;
    hooks_.cyclic = &cyclic_;
    master_->hooks = &hooks_;
  }
  // Comes before the scheduler's initialisation, which needs the frame size and the command count
  // from the ENI.
  cyclicCommands_ = LoadEni(master_, options.eni);
  if (cyclicCommands_ < 0) return;
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  if (table_.Open(table_.UserData, name, 0) != ECAT_S_NOERROR) return;
  if (options.redundancy && table_.Open(table_.UserData, name, 1) != ECAT_S_NOERROR) return;
  master_->redundancyMode = options.redundancy ? 1 : 0;
  // Both fields state the same period, 1000 µs; NextCycle moves the clock by the nanosecond one.
  master_->cycleTimeUs = 1000;
  master_->cycleTimeNs = 1000000;
  // Published only after the channels are open, with release order, so a thread that loads the
  // pointer with acquire sees the completed table.
  __atomic_store_n(&master_->driver, &table_, __ATOMIC_RELEASE);
  EcatSendScheduler* s = master_->scheduler;
  // The scheduler reads the segment's simulated time, not the host's, so time-outs do not depend
  // on how fast the test runs.
  s->clock = [](void* segment) { return static_cast<ecatsim::Segment*>(segment)->Now(); };
  s->clockUser = segment_.get();
  if (ECAT_FAILED(EcatSendSchedulerAttach(s, master_))) return;
  if (EcatSendSchedulerInitialize(s, master_->maxFrameSize, static_cast<uint16_t>(cyclicCommands_)) != ECAT_S_NOERROR)
    return;
  if (!ActivateSlaves(master_)) return;
  SetState(ECAT_STATE_OP);
  ready_ = true;
}

// The master is destroyed in the body, while the driver table, hooks and parameters it points to,
// all members, still exist. current_ is cleared afterwards, and only if no later bench has
// replaced it.
CyclicBench::~CyclicBench() {
  if (master_ != nullptr) {
    __atomic_store_n(&master_->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
    EcatMasterDestroy(master_);
  }
  if (current_ == this) current_ = nullptr;
}

// Sets the state in three places that must agree: the master's slave records, the AL status
// register (0x0130) the status commands read, and the master itself. The master's state is stored
// last, so a thread that sees it with acquire also sees the slaves' states.
void CyclicBench::SetState(uint8_t state) {
  for (uint16_t i = 0; i < master_->slaveCount; ++i) __atomic_store_n(&master_->slaves[i]->alState, state, __ATOMIC_RELEASE);
  for (std::size_t k = 0; k < segment_->SlaveCount(); ++k) {
    const uint8_t status[] = {state, 0};
    segment_->Write(k, 0x0130, status);
  }
  __atomic_store_n(&master_->state, state, __ATOMIC_RELEASE);
}

uint32_t CyclicBench::Prepare() {
  return EcatSendSchedulerPrepareCyclicFramesForSending(Scheduler(), PostRead, this, PostWrite, this);
}

void CyclicBench::NextCycle() {
  // A cycle takes its period: receive time-outs count both.
  segment_->Advance(master_->cycleTimeNs);
  __atomic_store_n(&master_->cycleCounter, master_->cycleCounter + 1u, __ATOMIC_RELEASE);
  EcatSendSchedulerStartSendPeriod(Scheduler(), 0, master_->cycleTimeNs);
}

// Also stops when a delivery reports 0 with answers still pending, which would otherwise loop
// forever.
void CyclicBench::Deliver() {
  while (driver_->Pending() != 0 && driver_->DeliverPending() != 0) {
  }
}

// Sends what Prepare has readied before; it does not prepare anything itself. The answers are
// delivered even when the send returns an error.
uint32_t CyclicBench::Cycle(uint8_t flags) {
  NextCycle();
  const uint32_t code = EcatSendSchedulerSendPreparedFrames(Scheduler(), flags);
  Deliver();
  return code;
}

void CyclicBench::WriteOutputs(const std::vector<uint8_t>& bytes) {
  EcatProcessImage* image = master_->processImage;
  EcatProcessImageStartWriteOutputs(image, nullptr, nullptr);
  EcatProcessImageDoneWriteOutputs(image, bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
}

std::vector<uint8_t> CyclicBench::ReceiveImage() const {
  const EcatProcessImage* image = master_->processImage;
  // The two pointers select the vector's range constructor, so this is a copy of the image that
  // later cycles do not change.
  return {image->receiveInputs, image->receiveInputs + image->inputSize};
}

// Needs at least 12 output bytes. The LRW returns its output bytes as sent, because no read FMMU
// covers them. For slave 1, bytes 4 and 5 are outputs, 6 and 7 as well as 14 and 15 its input RAM,
// 20 the state and 21 stays 0. The RAM is read now, so call this before changing it again.
std::vector<uint8_t> CyclicBench::ExpectedThreeSlaveImage(const std::vector<uint8_t>& outputs) const {
  std::vector<uint8_t> expected(24);
  for (size_t k = 0; k < 3; ++k) {
    const std::vector<uint8_t> ram = Ram(k, kInputRam, 2);
    expected[4 * k] = outputs[4 * k];
    expected[4 * k + 1] = outputs[4 * k + 1];
    expected[4 * k + 2] = ram[0];
    expected[4 * k + 3] = ram[1];
    expected[12 + 2 * k] = ram[0];
    expected[13 + 2 * k] = ram[1];
    expected[18 + 2 * k] = ECAT_STATE_OP;
  }
  return expected;
}

std::vector<uint8_t> CyclicBench::SendImage() const {
  const EcatProcessImage* image = master_->processImage;
  return {image->sendOutputs, image->sendOutputs + image->outputSize};
}

std::vector<uint8_t> CyclicBench::Ram(std::size_t slave, uint16_t address, std::size_t length) const {
  std::vector<uint8_t> bytes(length);
  segment_->Read(slave, address, bytes);
  return bytes;
}

void CyclicBench::SetRam(std::size_t slave, uint16_t address, const std::vector<uint8_t>& bytes) {
  segment_->Write(slave, address, bytes);
}

// Records before calling on, so frames sent from within the callback appear after the answer that
// caused them.
void CyclicBench::OnAnswer(void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
  CyclicBench& b = Of(user);
  b.Record(true, frame, length, channel);
  if (b.callback_ != nullptr) b.callback_(b.callbackUser_, frame, length, channel);
}

// Keeps its own copy of the bytes, so the entry outlives the caller's buffer. A frame too short
// for one datagram is still recorded, with index and working counter 0.
void CyclicBench::Record(bool answer, const uint8_t* frame, uint16_t length, uint16_t channel, bool refused) {
  if (!record_) return;
  WireFrame w{answer, channel, 0, 0, {frame, frame + length}, refused};
  if (length >= ECAT_FRAME_HEADER_SIZE + ECAT_DATAGRAM_OVERHEAD) {
    w.index = frame[ECAT_FRAME_HEADER_SIZE + 1];
    // The length shares its 16-bit field with flag bits, which the mask removes; left in, they
    // would push the counter's position far beyond the data.
    const uint32_t data = Le16(frame + ECAT_FRAME_HEADER_SIZE + 6) & ECAT_DATAGRAM_LENGTH_MASK;
    const uint32_t at = ECAT_FRAME_HEADER_SIZE + ECAT_DATAGRAM_HEADER_SIZE + data;
    // The counter follows the data: for a 12-byte LRW it lies 12 bytes after the datagram header.
    // The length comes from the frame itself, so a value reaching past the end leaves the counter
    // 0 instead of reading outside the buffer.
    if (at + 2 <= length) w.wkc = Le16(frame + at);
  }
  wire_.push_back(std::move(w));
}

}  // namespace ecat_test
