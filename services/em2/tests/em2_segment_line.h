// A simulated EtherCAT segment for the version-2 stand-in's segment mode:
// the stand-in broker running, a working folder, and the segment built from
// an ENI and an overlay behind a threaded driver in this process, with the
// mailbox servers of its slaves. Plain types only: this system's master's
// declarations and the version-2 ones share names, so the test's own file
// includes only the latter.
#ifndef EM2_SEGMENT_LINE_H
#define EM2_SEGMENT_LINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace em2_segment {

struct AppliedTarget {
  uint32_t cycle;
  int32_t target;
};

class Line {
 public:
  Line();
  ~Line();
  // "" or what failed.
  std::string Start(const std::string& eni, const char* overlay);
  // The INI text the master starts from (the broker, the folder).
  std::string Ini() const;
  // The driver table (a tagEcatDriver*) the master connects to.
  void* DriverTable();
  // The targets the CiA 402 application of that slave applied, in order,
  // since the line started.
  std::vector<AppliedTarget> DriveTargets(std::size_t slave, uint32_t* dropped);
  // What that slave's application recorded since the last take, moved into
  // the line's own record: the segment keeps only a fixed count of bus
  // cycles, the line a run of any length (taken every host cycle).
  void KeepDriveTargets(std::size_t slave);
  // How often the slave's process-data watchdog expired (its register
  // 0x0442): each time the master's frames stayed away past the watchdog's
  // time (100 ms), the slave left Op and a CiA 402 drive its "operation
  // enabled". 0 without a segment.
  uint32_t WatchdogExpiries(std::size_t slave);
  // From the next frame on the segment answers no frame at all: "" or what
  // failed.
  std::string Silence();
  // The slave at that position refuses every state change from now on.
  std::string Refuse(std::size_t slave);
  // The servers, then (once the master let go) the driver; the broker stops
  // and the folder goes.
  void Release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace em2_segment

#endif
