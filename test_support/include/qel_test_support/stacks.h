// Every thread's stack of the test's own process, printed by gdb to stderr:
// what a watchdog shows before it aborts a test that hangs, so that the
// abort says where each thread stood.
#pragma once

#include <sched.h>
#include <spawn.h>
#include <sys/sysinfo.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace qel_test {

// Blocks until gdb has printed (within 90 s, then it is ended). Built for
// ARM the tests run under qemu-arm, whose process gdb would see as the
// emulator's own: nothing is printed there. Without gdb, gdb's own complaint.
//
// A hang is often seen on a loaded machine, where the cores a test was
// pinned to are taken by real-time threads (every master's cycle runs
// SCHED_FIFO where the tests may, and the kernel leaves ordinary threads 5%
// of a core): gdb may use any core, at the highest ordinary priority, so
// that the stacks come within the bound.
inline void PrintThreadStacks() {
#if defined(__arm__)
  std::fputs("(no thread stacks under the emulator)\n", stderr);
#else
  std::fflush(stdout);
  std::fflush(stderr);
  // Where Yama restricts ptrace to ancestors, a child may attach only when asked.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  cpu_set_t every;
  CPU_ZERO(&every);
  for (int cpu = 0; cpu < CPU_SETSIZE && cpu < get_nprocs_conf(); ++cpu) CPU_SET(cpu, &every);
  sched_setaffinity(0, sizeof every, &every);  // this thread's, inherited by gdb
  const std::string pid = std::to_string(getpid());
  const char* argv[] = {"timeout", "-k", "5", "90", "nice", "-n", "-20", "gdb", "-batch", "-nx", "-p", pid.c_str(),
                        "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  std::fputs("thread stacks:\n", stderr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    waitpid(child, &status, 0);
  } else {
    std::fputs("(no thread stacks: gdb could not be started)\n", stderr);
  }
  posix_spawn_file_actions_destroy(&actions);
#endif
}

}  // namespace qel_test
