// How long a soak runs and whether its cycle may run under SCHED_FIFO; one
// place for the kernel's and the blocks' soaks.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace Qel::Axo::Test {

// 10 s under TSan, 1 s under the emulator, 5 s otherwise; QEL_SOAK_SECONDS
// may shorten it, never lengthen it.
inline double SoakSeconds() {
#if defined(__SANITIZE_THREAD__)
  constexpr double kDefault = 10;
#elif defined(__arm__)
  constexpr double kDefault = 1;
#else
  constexpr double kDefault = 5;
#endif
  const char* asked = std::getenv("QEL_SOAK_SECONDS");
  const double s = asked != nullptr ? std::atof(asked) : kDefault;
  return s > 0 ? std::min(s, kDefault) : kDefault;
}

// Whether this process may run a thread under SCHED_FIFO.
inline bool RealtimePermitted() {
  bool permitted = false;
  std::thread probe([&] {
    sched_param p{};
    p.sched_priority = 1;
    permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  });
  probe.join();
  return permitted;
}

}  // namespace Qel::Axo::Test
