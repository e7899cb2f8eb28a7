/*
 * Runs a simulated EtherCAT line for a test: it hands out the driver table, injects faults and
 * reads back what the slaves did. Start must succeed first, since the segment is reached through
 * the driver it builds; without a driver the methods return null, zero, nothing or an error text.
 * Results use the empty string for success. Drive targets are moved out of the segment into State,
 * where they add up until Release.
 */
#include "em2_segment_line.h"

#include <span>

#include "qel_test_support/ecat_e2e_bringup.h"

namespace em2_segment {

struct Line::State {
  qel_test::BrokerProcess broker;
  std::string folder;
  ecat_e2e::SimulatedLine line;
  // Per slave: the targets taken from the segment, and its count of those
  // it dropped.
  std::vector<std::vector<ecatsim::DriveTarget>> kept;
  std::vector<uint32_t> dropped;
};

Line::Line() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
Line::~Line() { Release(); }

std::string Line::Start(const std::string& eni, const char* overlay) {
  const std::string failed = ecat_e2e::PrepareHost(state_->broker, &state_->folder);
  return failed.empty() ? state_->line.Build(eni, overlay) : failed;
}

std::string Line::Ini() const { return ecat_e2e::IniText(state_->broker, state_->folder); }

void* Line::DriverTable() { return state_->line.driver != nullptr ? &state_->line.driver->Table() : nullptr; }

void Line::KeepDriveTargets(std::size_t slave) {
  if (state_->line.driver == nullptr) return;
  if (state_->kept.size() <= slave) {
    // Grows only, so the records of other slaves are kept: slave 2 on an empty record makes three
    // entries. It comes before the take, which is given pointers into both vectors.
    state_->kept.resize(slave + 1);
    state_->dropped.resize(slave + 1);
  }
  state_->line.driver->WithSegment(
      [&](ecatsim::Segment& s) { s.TakeDriveTargets(slave, &state_->kept[slave], &state_->dropped[slave]); });
}

std::vector<AppliedTarget> Line::DriveTargets(std::size_t slave, uint32_t* dropped) {
  // Fetches what is still in the segment first, so the result covers the whole run and repeated
  // calls return the earlier targets again.
  KeepDriveTargets(slave);
  std::vector<AppliedTarget> applied;
  if (dropped != nullptr) *dropped = slave < state_->dropped.size() ? state_->dropped[slave] : 0;
  if (slave >= state_->kept.size()) return applied;
  applied.reserve(state_->kept[slave].size());
  for (const ecatsim::DriveTarget& t : state_->kept[slave]) applied.push_back(AppliedTarget{t.cycle, t.target});
  return applied;
}

uint32_t Line::WatchdogExpiries(std::size_t slave) {
  uint8_t count = 0;
  if (state_->line.driver == nullptr) return 0;
  state_->line.driver->WithSegment([&](ecatsim::Segment& s) {
    s.Read(slave, ecatsim::kRegWatchdogCounterProcessData, std::span<uint8_t>(&count, 1));
  });
  return count;
}

namespace {
std::string Added(ecatsim::ThreadedDriver* driver, const ecatsim::FaultRule& rule) {
  if (driver == nullptr) return "no segment";
  return driver->AddFault(rule) == ecatsim::SimStatus::Ok ? "" : "the fault rule was refused";
}
}  // namespace

std::string Line::Silence() {
  ecatsim::FaultRule rule;
  rule.kind = ecatsim::FaultKind::Drop;
  rule.times = ecatsim::kAlways;
  rule.datagram = -1;
  return Added(state_->line.driver.get(), rule);
}

std::string Line::Refuse(std::size_t slave) {
  ecatsim::FaultRule rule;
  rule.kind = ecatsim::FaultKind::Refuse;
  rule.times = ecatsim::kAlways;
  rule.slave = static_cast<uint16_t>(slave);
  rule.value = 0x0011;
  return Added(state_->line.driver.get(), rule);
}

void Line::Release() {
  state_->line.Release();
  state_->kept.clear();
  state_->dropped.clear();
  state_->broker.Stop();
  if (!state_->folder.empty()) ecat_e2e::RemoveFolder(state_->folder);
  // Emptied so that a second Release, such as the destructor's after an explicit one, does not
  // remove the folder again.
  state_->folder.clear();
}

}  // namespace em2_segment
