/* Test support of the mailbox bus tests: a line of simulated VoE slaves. */
#ifndef ECAT_MAILBOX_ECATMAILBOX_SIMBUS_H
#define ECAT_MAILBOX_ECATMAILBOX_SIMBUS_H

#include <memory>
#include <string>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/sim_driver.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"

namespace ecat_mailbox_test {

// A line of simulated slaves named prefix0, prefix1, ..., each with the
// mailbox above and the simulator's VoE echo behind it, answered at once by
// a step-mode driver. ok is false when the segment could not be built.
struct VoeSegment {
  VoeSegment(std::size_t slaves, const std::string& prefix);
  bool ok = false;
  ecatsim::Description description;
  std::unique_ptr<ecatsim::Segment> segment;
  std::unique_ptr<ecatsim::MailboxServers> servers;
  std::unique_ptr<ecatsim::SimDriver> driver;
};
// The master's send clock runs on the segment's virtual time.
void ClockOnSegment(EcatMaster* master, ecatsim::Segment& segment);

}  // namespace ecat_mailbox_test

#endif
