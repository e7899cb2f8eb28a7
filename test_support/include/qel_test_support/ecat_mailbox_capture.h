/* The mailbox messages a slave took, read from a segment capture. A frame
 * carries datagrams of several slaves, each with its own working counter:
 * whether a write reached a slave's SM-out is told by that write's datagram
 * alone (a display filter on the frame matches a refused write beside
 * another slave's answered read). */
#ifndef ECAT_TESTS_ECAT_MAILBOX_CAPTURE_H
#define ECAT_TESTS_ECAT_MAILBOX_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace ecat_test {

/* A message (mailbox header and body, as written) that a slave took into
 * its SM-out; `afresh`: the slave was asked for Init since the one before,
 * which starts its mailbox counters again. */
struct TakenWrite {
  bool afresh = false;
  std::vector<uint8_t> message;
};

/* The messages that the slave at configured `address` (place `position`
 * on the line) took into its SM-out starting at `smOut`, in the order
 * taken: each write to `smOut` answered with working counter 1. A slave
 * takes no write while its SM-out is full, so that order is the one its
 * mailbox handled them in. False, with the reason, when the capture cannot
 * be read. */
bool TakenMailboxWrites(const std::string& path, uint16_t address, uint16_t position, uint16_t smOut,
                        std::vector<TakenWrite>* taken, std::string* why);

/* What a slave made of the CoE SDO requests to `index` among `taken`: the
 * new ones, and the copies under the counter of the message before (sent
 * again after a lost answer), which it drops. `repeats` counts every such
 * copy, of any message. */
struct SdoRequestsTaken {
  std::size_t requests = 0;  // requests to the index the slave handled
  std::size_t copies = 0;    // copies of them it dropped as repeats
  std::size_t repeats = 0;   // copies of any message it dropped
};
SdoRequestsTaken CountSdoRequests(const std::vector<TakenWrite>& taken, uint16_t index);

}  // namespace ecat_test

#endif
