/* The master's statistics record, as EcatGetStatistics fills it for a
 * client: the driver's counters, the thread periods and the cyclic answer
 * delay, as of the last once-a-second update. */
#ifndef ECATMQEL_ECAT_STATISTICS_H
#define ECATMQEL_ECAT_STATISTICS_H

#include <stdint.h>

#include "ecatmqel/ecat_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The master's statistics as a client reads them (26 32-bit words). */
typedef struct tagEcatStatistics {
  /* The driver's record, except that its first word carries the frames sent
   * per second. */
  tagEcatDriverStatistics driver;
  /* RT and mailbox thread: average period, its difference from the nominal
   * period (two's complement), shortest and longest period; microseconds. */
  uint32_t rtPeriodAverageUs;
  uint32_t rtPeriodDifferenceUs;
  uint32_t rtPeriodShortestUs;
  uint32_t rtPeriodLongestUs;
  uint32_t mailboxPeriodAverageUs;
  uint32_t mailboxPeriodDifferenceUs;
  uint32_t mailboxPeriodShortestUs;
  uint32_t mailboxPeriodLongestUs;
  uint32_t traceCounters[4]; /* the trace ring's class counters */
  uint32_t cpuLoad;
  uint32_t bytesPerSecond;
  /* Answer delay of the cyclic frames: the last, or the largest with
   * "statistics.maxresptime". */
  uint32_t answerDelayUs;
} tagEcatStatistics;

#ifdef __cplusplus
static_assert(sizeof(tagEcatStatistics) == 104, "statistics record is 26 words");
#else
_Static_assert(sizeof(tagEcatStatistics) == 104, "statistics record is 26 words");
#endif

#ifdef __cplusplus
}
#endif

#endif
