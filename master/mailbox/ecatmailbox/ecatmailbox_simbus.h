/* Test support of the mailbox bus tests: a line of simulated VoE slaves. */
#ifndef ECAT_MAILBOX_ECATMAILBOX_SIMBUS_H
#define ECAT_MAILBOX_ECATMAILBOX_SIMBUS_H

#include <memory>
#include <string>
#include <vector>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/sim_driver.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"

namespace ecat_mailbox_test {

// A line of simulated slaves named prefix0, prefix1, ..., each with the
// mailbox above and the simulator's server of the protocol number given (the
// VoE echo by default) behind it, answered at once by a step-mode driver.
// The slaves' identity is vendor kSimVendorId. ok is false when the segment
// could not be built.
inline constexpr uint32_t kSimVendorId = 0x00000A5Eu;
// AoE slaves also hold a read-write octet string larger than the mailbox.
inline constexpr uint16_t kSimLargeObject = 0x2000;
inline constexpr uint16_t kSimLargeObjectSize = 300;
// The slaves' mailbox in full: the protocols (mailbox type numbers) the
// simulator serves and the master runs, both sync managers of size bytes,
// and with bootstrapSize a bootstrap mailbox of that size at kSimBootOut
// (SM-in behind SM-out); queueDepth: the messages a slave may post ahead
// of the master's reads (0: the simulator's default); hostClock: the
// master keeps the host's clock instead of the segment's virtual time (which
// only the thread running the periods may read).
inline constexpr uint16_t kSimBootOut = 0x1800;
struct SimMailboxLayout {
  std::vector<uint32_t> protocols{ECAT_MBX_TYPE_VOE};
  uint16_t size = kSimMailboxSize;
  uint16_t bootstrapSize = 0;
  uint16_t queueDepth = 0;
  bool hostClock = false;
};
struct VoeSegment {
  VoeSegment(std::size_t slaves, const std::string& prefix, uint32_t protocol = ECAT_MBX_TYPE_VOE,
             uint16_t mailboxSize = kSimMailboxSize);
  VoeSegment(std::size_t slaves, const std::string& prefix, const SimMailboxLayout& layout);
  bool ok = false;
  ecatsim::Description description;
  std::unique_ptr<ecatsim::Segment> segment;
  std::unique_ptr<ecatsim::MailboxServers> servers;
  std::unique_ptr<ecatsim::SimDriver> driver;
};
// The master's send clock runs on the segment's virtual time.
void ClockOnSegment(EcatMaster* master, ecatsim::Segment& segment);

// A master connected to a line of VoE slaves (0x1001, ...) in
// Pre-Operational, each with a mailbox of the given block tables listing one
// protocol (VoE unless another is given; its simulated server answers),
// both sync managers of mailboxSize bytes.
class SimBus {
 public:
  SimBus(std::size_t slaves, const EcatMailboxBlockSet& set, uint32_t protocol = ECAT_MBX_TYPE_VOE,
         uint16_t mailboxSize = kSimMailboxSize);
  SimBus(std::size_t slaves, const EcatMailboxBlockSet& set, const SimMailboxLayout& layout);
  ~SimBus();
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  bool Ready() const { return ready_; }
  EcatMaster* Master() { return master_; }
  EcatMailBox* Mailbox(std::size_t i) { return master_->slaves[i]->mailbox; }
  ecatsim::Segment& Segment() { return *sim_.segment; }
  ecatsim::SimDriver& Driver() { return *sim_.driver; }
  ecatsim::MailboxServers& Servers() { return *sim_.servers; }

  // One mailbox period as the mailbox thread runs it: the datagrams of every
  // slave in one send, every returned one handed back, then 1 ms of segment
  // time. The first slave's result of GetNextCommand, and the datagrams sent.
  struct Period {
    uint32_t next = 0;
    std::vector<EcatCommand*> sent;
    uint32_t sendResult = 0;
    std::vector<uint32_t> parsed;
  };
  Period RunPeriod();
  // The same with the status bit of SM-in in the master's cyclic inputs: a
  // full SM-in raises the slave's read request first (VoE and the bridge
  // read only then).
  Period RunPolledPeriod();
  ecatsim::MailboxStats Stats(std::size_t i);

 private:
  VoeSegment sim_;
  EcatMaster* master_ = nullptr;
  EcatMailboxBlockSet set_{};
  bool ready_ = false;
};

}  // namespace ecat_mailbox_test

#endif
