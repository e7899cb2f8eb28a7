/* The record of the test-only server library (em2_rpc_recorder.cpp): the
 * last server call, its integer arguments in order and its pointers, and
 * the number of calls since the library was loaded. Read through
 * em2_recorder_last() of the loaded library. */
#ifndef SERVICES_EM2_TESTS_EM2_RPC_RECORDER_H
#define SERVICES_EM2_TESTS_EM2_RPC_RECORDER_H

#include <cstdint>

struct Em2ServerRecord {
  char name[40];
  uint32_t arguments[6];
  const void* pointers[2];
  uint32_t calls;
};

#endif
