// Test support of the cyclic exchange's tests and benchmarks: a master built
// from a small hand-written ENI through the ENI parser and a minimal loader of
// the test's own (master section, slaves, cyclic frames and commands,
// process-image sizes), connected to a simulated segment in step mode on one
// or both channels, its scheduler initialised, its slaves placed active, the
// segment's slaves given station addresses and FMMUs, and every frame and
// answer on the wire recorded. Distributed clocks and the cyclic update's
// default values are test tables that record their calls.
#ifndef ECAT_SRC_IMPL_ECATCYCLIC_TESTBENCH_H
#define ECAT_SRC_IMPL_ECATCYCLIC_TESTBENCH_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsendscheduler/ecatcyclicframes.h"

namespace ecat_test {

// Loads an ENI into a fresh master: EcatMasterSetParams, slaves (fixed
// address, AL state Init), frames with their commands (kept only when they
// verify), process-image sizes. Returns the number of cyclic commands, or -1
// when the text does not parse.
int LoadEni(EcatMaster* master, const std::string& eni);

// The three-slave layout every FMMU of CyclicBench serves. Slave k (0..2):
// LRW 0x10000 + 4k, 2 output bytes (RAM 0x1000) then 2 input bytes (RAM
// 0x1100); LRD 0x20000 + 2k, 2 input bytes (RAM 0x1100); LWR 0x30000 + 2k, 2
// output bytes (RAM 0x1002).
inline constexpr uint16_t kOutputRam = 0x1000;
inline constexpr uint16_t kLwrRam = 0x1002;
inline constexpr uint16_t kInputRam = 0x1100;

// An ENI of three slaves 0x1001..0x1003 with a frame of an LRW (12 bytes,
// working counter 9, image offset 0) and one FPRD of AL status per slave
// (owner the slave, inputs 18 + 2k), and a frame of an LRD (6 bytes,
// counter 3, inputs 12) and an LWR (6 bytes, counter 3, outputs 12). extra
// goes into the master section (e.g. "<SeparateIOUpdate>1</SeparateIOUpdate>").
std::string ThreeSlaveEni(const std::string& extra = "");
// An ENI of n slaves 0x1001, ... each with an LRW of its 4 bytes at 0x10000
// + 4k (counter 3, image offset 4k) and an FPRD of its AL status (inputs 4n
// + 2k; counter 1), in frames as they fill. Without counters the working
// counters are not checked.
std::string LineEni(std::size_t slaves, bool counters = true);

// The segment's slaves get station addresses 0x1001, ... and the FMMUs of
// the layout above.
void AddressSlaves(ecatsim::Segment& segment);
// Every configured slave of the master becomes active, in table order.
bool ActivateSlaves(EcatMaster* master);

struct BenchOptions {
  std::string eni;
  std::size_t slaves = 3;
  bool ring = false;        // the last slave's port 1 cabled to channel 1
  bool redundancy = false;  // both channels opened, redundancy mode 1
  ecatsim::Delivery delivery = ecatsim::Delivery::Immediate;
  bool testTables = true;   // DC and cyclic-update tables of the bench
  bool record = true;
};

// One frame on the wire, as sent or as answered.
struct WireFrame {
  bool answer;
  uint16_t channel;
  uint8_t index;
  uint16_t wkc;  // of the first datagram
  std::vector<uint8_t> bytes;
  bool refused;  // a send the driver failed
};

class CyclicBench {
 public:
  explicit CyclicBench(const BenchOptions& options);
  ~CyclicBench();
  CyclicBench(const CyclicBench&) = delete;
  CyclicBench& operator=(const CyclicBench&) = delete;

  bool Ready() const { return ready_; }
  bool Recording() const { return record_; }
  EcatMaster* Master() { return master_; }
  EcatSendScheduler* Scheduler() { return master_->scheduler; }
  ecatsim::Segment& Segment() { return *segment_; }
  ecatsim::SimDriver& Driver() { return *driver_; }
  EcatIniParams& Params() { return params_; }
  int CyclicCommands() const { return cyclicCommands_; }

  // Every configured slave active in state (the segment's too), and the
  // master in it.
  void SetState(uint8_t state);
  // Prepares with the bench's post-read and post-write steps.
  uint32_t Prepare();
  // One cycle: the clock one period on, counter + 1, then
  // SendPreparedFrames(flags) and, with
  // deferred delivery, the answers. The send's code.
  uint32_t Cycle(uint8_t flags = ECAT_SEND_FLAGS_BOTH);
  void NextCycle();
  void Deliver();

  // Outputs of the application side published to the send side.
  void WriteOutputs(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> ReceiveImage() const;
  // The receive image a complete answer to ThreeSlaveEni's frames leaves
  // after these outputs: LRW outputs and inputs, LRD inputs, AL status Op.
  std::vector<uint8_t> ExpectedThreeSlaveImage(const std::vector<uint8_t>& outputs) const;
  std::vector<uint8_t> SendImage() const;
  // Bytes of a slave's memory.
  std::vector<uint8_t> Ram(std::size_t slave, uint16_t address, std::size_t length) const;
  void SetRam(std::size_t slave, uint16_t address, const std::vector<uint8_t>& bytes);

  // The wire since the last take.
  std::vector<WireFrame> TakeWire() { return std::move(wire_); }
  // Steps ("read 0", "write 0x8010"; not while the wire is not recorded) and
  // hook calls ("lost 2", "error",
  // "recovered", "dc fill", "dc parse", "resend begin", "resend end").
  std::vector<std::string> TakeEvents() { return std::move(events_); }
  void Note(std::string event) { events_.push_back(std::move(event)); }
  // Commands the DC table owns: those with this comment.
  static constexpr const char* kDcComment = "DC";

  static CyclicBench* Current() { return current_; }

 private:
  static CyclicBench& Of(void* user) { return *static_cast<CyclicBench*>(user); }
  void* Inner() { return inner_.UserData; }
  static void OnAnswer(void* user, uint8_t* frame, uint16_t length, uint16_t channel);
  void Record(bool answer, const uint8_t* frame, uint16_t length, uint16_t channel, bool refused = false);

  static inline CyclicBench* current_ = nullptr;
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::SimDriver> driver_;
  tagEcatDriver inner_{};
  tagEcatDriver table_{};
  EcatDrvRecvCallback callback_ = nullptr;
  void* callbackUser_ = nullptr;
  EcatMaster* master_ = nullptr;
  EcatIniParams params_{};
  EcatMasterHooks hooks_{};
  EcatDcHooks dc_{};
  EcatCyclicHooks cyclic_{};
  bool record_ = true;
  bool ready_ = false;
  int cyclicCommands_ = 0;
  std::vector<WireFrame> wire_;
  std::vector<std::string> events_;
};

}  // namespace ecat_test

#endif
