// Test support: counts the allocations (host blocks of the OS stand-in and
// heap objects of the counting operator new) of the cycle's thread in the
// phases of one cycle: Begin, Commit (where the buffers' Process runs), and
// from the end of Commit to the end of the cycle (where Compute runs). The
// blend workers may allocate meanwhile on their own threads: they are not
// a real-time path. Subscribe `hooks` to the environment's cycle processor;
// the program links qel_test_counting_allocator.
#pragma once

#include <cstdint>

#include "cycle_runner/qel_cycle_proc.h"
#include "host_os/qel_osal.h"
#include "qel_test_support/counting_allocator.h"

namespace Qel::Axo::Test {

class PhaseCounter {
 public:
  // After the cycle: what its Compute allocated.
  std::uint64_t ComputeAllocations() const { return SinceMark(); }

  QelCycleSubscriberInterface hooks{BeginStart, BeginDone, CommitStart, CommitDone};  // first: the hooks find the counter
  std::uint64_t inBegin = 0;
  std::uint64_t inCommit = 0;

 private:
  static void BeginStart(QelCycleSubscriberInterface* s) { From(s)->Mark(); }
  static void BeginDone(QelCycleSubscriberInterface* s) {
    PhaseCounter* c = From(s);
    c->inBegin += c->SinceMark();
  }
  static void CommitStart(QelCycleSubscriberInterface* s) { From(s)->Mark(); }
  static void CommitDone(QelCycleSubscriberInterface* s) {
    PhaseCounter* c = From(s);
    c->inCommit += c->SinceMark();
    c->Mark();
  }
  static PhaseCounter* From(QelCycleSubscriberInterface* s) { return reinterpret_cast<PhaseCounter*>(s); }
  void Mark() {
    hostMark_ = QelOsalTestThreadAllocations();
    heapMark_ = qel_test::ThreadAllocationCount();
  }
  std::uint64_t SinceMark() const {
    return (QelOsalTestThreadAllocations() - hostMark_) + (qel_test::ThreadAllocationCount() - heapMark_);
  }
  std::uint64_t hostMark_ = 0;
  std::size_t heapMark_ = 0;
};

}  // namespace Qel::Axo::Test
