// Test support: a master trace ring that records everything, and its lines
// read back.
#ifndef ECAT_TESTS_ECAT_TRACE_READER_H
#define ECAT_TESTS_ECAT_TRACE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/ecaterror/src/ecaterror/ecaterror.h"

namespace ecat_test {

struct TraceLine {
  uint16_t severity = 0;
  uint16_t location = 0;
  std::string message;  // the text after the "[...]Location: " prefix
};

// Switches recording on for every severity and location.
void TraceEverything(EcatErrorTrace* ring);
// Removes and returns every line, oldest first.
std::vector<TraceLine> TakeTrace(EcatErrorTrace* ring);
// How many of lines contain part.
std::size_t LinesWith(const std::vector<std::string>& lines, const std::string& part);

// A ring of its own, recording everything.
class TraceRing {
 public:
  TraceRing() {
    EcatErrorCreate(&ring_);
    TraceEverything(&ring_);
  }
  ~TraceRing() { EcatErrorDestroy(&ring_); }
  TraceRing(const TraceRing&) = delete;
  TraceRing& operator=(const TraceRing&) = delete;
  EcatErrorTrace* get() { return &ring_; }
  std::vector<TraceLine> Take() { return TakeTrace(&ring_); }

 private:
  EcatErrorTrace ring_{};
};

}  // namespace ecat_test

#endif
