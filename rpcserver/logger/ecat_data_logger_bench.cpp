// Targets: records per second the frame data logger writes to its file from
// the test's slot writer (frames of 60 and 1514 bytes), and the CPU time
// the logger thread spends idle (no frame: one 1 ms pause per pass), per
// second of wall time (counter idle_cpu_share). The logger runs in the master
// binding with the master library's OS layer; its feed is the slot writer.
// A run holds the 3,056,000-byte slot buffer and nothing per frame.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "binding/rpc_executor_user.h"
#include "logger_slot_writer.h"
#include "qel_test_support/test_paths.h"

namespace {

const bool kLoggerBenchNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

void* BenchMasterLibrary() {
  static void* library = dlopen(ECATMRPC_BENCH_MASTER_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  return library;
}

// The binding with the slot writer as the master's feed, writing into a
// temporary folder, for a master taken as started.
class BenchLogger : public CRPCExecutorUserToUser {
 public:
  BenchLogger() {
    char folder[] = "/tmp/ecatmrpc_logger_bench_XXXXXX";
    if (mkdtemp(folder) != nullptr) folder_ = std::string(folder) + "/";
  }
  ~BenchLogger() override {
    StopLoggin();
    unlink((folder_ + "logmqel.emlog").c_str());
    rmdir(folder_.c_str());
  }
  uint32_t EcatIsMasterStarted(uint32_t, uint8_t* started) override {
    *started = 1;
    return 0;
  }
  uint32_t EcatGetMasterFolderName(uint32_t, char* buffer, uint16_t* length) override {
    snprintf(buffer, *length, "%s", folder_.c_str());
    return 0;
  }
  uint32_t EcatStartDataLogging(uint32_t, uint8_t* buffer, uint32_t size, uint8_t) override {
    writer.Attach(buffer, size);
    return 0;
  }
  uint32_t EcatStopDataLogging(uint32_t) override {
    writer.Detach();
    return 0;
  }
  uint32_t EcatIsDataLoggingStarted(uint32_t, uint8_t* started) override {
    *started = writer.Attached() ? 1 : 0;
    return 0;
  }

  rpc_test::SlotWriter writer;

 private:
  std::string folder_;
};

// A run started, else the benchmark skipped with the reason.
bool Started(benchmark::State& state, BenchLogger& logger) {
  if (BenchMasterLibrary() == nullptr) {
    state.SkipWithError("no master library");
    return false;
  }
  if (logger.StartLoggin(1, 0) != 0) {
    state.SkipWithError("logger not started");
    return false;
  }
  return true;
}

void BM_LoggerRecordsPerSecond(benchmark::State& state) {
  BenchLogger logger;
  if (!Started(state, logger)) return;
  const std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x5A);
  uint64_t stamp = 1;
  for (auto _ : state) {
    if (!logger.writer.Put(frame, stamp++)) {
      state.SkipWithError("slot not freed");
      break;
    }
  }
  while (!logger.writer.Drained()) std::this_thread::yield();
  state.SetItemsProcessed(static_cast<int64_t>(stamp - 1));
  logger.StopLoggin();
}
BENCHMARK(BM_LoggerRecordsPerSecond)->Arg(60)->Arg(1514)->UseRealTime();

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_LoggerIdle(benchmark::State& state) {
  BenchLogger logger;
  if (!Started(state, logger)) return;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += ProcessCpuSeconds() - before;
  }
  state.counters["idle_cpu_share"] = wall > 0 ? cpu / wall : 0;
  logger.StopLoggin();
}
BENCHMARK(BM_LoggerIdle)->Iterations(5)->UseRealTime();

}  // namespace
