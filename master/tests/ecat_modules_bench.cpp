// Costs of the module framework, the trace ring and the INI engine (reported,
// not asserted).
#include <benchmark/benchmark.h>

#include <string>

#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparser.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"

namespace {

using ServiceFn = uint32_t (*)(void*, uint32_t);
// Attached with a null user below, so it returns the value it was given.
uint32_t Echo(void* user, uint32_t value) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)) + value; }

void BM_ServiceCall(benchmark::State& state) {
  EcatObject* object = nullptr;
  EcatObjectCreate(nullptr, nullptr, &object);
  // The id is registered first, then Echo is attached to it, and the loop measures the call
  // through the object.
  EcatObjectRegCallback(object, ECAT_SYNCQUEUE_ONQUEUEWAIT);
  EcatObjectAttach(object, ECAT_SYNCQUEUE_ONQUEUEWAIT, EcatObjectCallbackOf(&Echo), nullptr, 127);
  uint32_t value = 0;
  for (auto _ : state) {
    // Each result is the next argument, which ties every call to the one before and keeps the
    // compiler from dropping any.
    value = EcatObjectServiceCall<ServiceFn>(object, ECAT_SYNCQUEUE_ONQUEUEWAIT, value);
    benchmark::DoNotOptimize(value);
  }
  EcatObjectDestroy(object);
}
BENCHMARK(BM_ServiceCall);

void BM_TraceReportNotRecorded(benchmark::State& state) {
  EcatErrorTrace ring;
  EcatErrorCreate(&ring);
  // The ring stays as created, without the mode and categories that BM_TraceLineRecorded sets, so
  // the two results show what recording adds.
  for (auto _ : state) benchmark::DoNotOptimize(EcatErrorSetError(&ring, 2, 32, 1, "slave %d lost", 7));
  EcatErrorDestroy(&ring);
}
BENCHMARK(BM_TraceReportNotRecorded);

void BM_TraceLineRecorded(benchmark::State& state) {
  EcatErrorTrace ring;
  EcatErrorCreate(&ring);
  // Mode and categories are set before the loop, so their cost is not measured.
  EcatErrorSetTraceMode(&ring, 1, 1);
  EcatErrorSetTraceCategories(&ring, 0xFFFF, 0xFFFF);
  for (auto _ : state)
    benchmark::DoNotOptimize(EcatErrorSetError(&ring, 2, 32, 1, "slave %d lost at %s", 7, "0x1000"));
  EcatErrorDestroy(&ring);
}
BENCHMARK(BM_TraceLineRecorded);

// A typical master file: every parameter key given once, and a few more.
std::string TypicalIni() {
  std::string text = "; master configuration\n[QELMaster]\n";
  const char* keys[] = {"BaseTaskPriority=80", "MemoryPoolSize=4194304", "DefaultFolder=/opt/qel/cfg",
                        "ShareName=share", "ForcePreparedFrames=1", "CoECompleteAccessTimeoutMs=5000",
                        "master.pi.layout=compact", "ResourceManager.Location=127.0.0.1:5100",
                        "scheduler.busload.bgsizelimit=1000", "mailbox.maxactiverequests=500"};
  // These keys come first, so the parser passes 50 names that match no parameter before it reaches
  // the known ones.
  for (int i = 0; i < 50; ++i) text += "Unrelated.Key" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
  // The trailing comment makes the parser separate it from each value.
  for (const char* k : keys) text += std::string(k) + "   ; comment\n";
  // Here the semicolon is inside quotes and belongs to the value, unlike those above that start a
  // comment.
  return text + "[QELMasterRPC]\nProcessTaskList=\"task a;task b\"\n";
}

void BM_ParseTypicalIni(benchmark::State& state) {
  // Built once outside the loop, so string building is not timed.
  const std::string text = TypicalIni();
  EcatIniParams params;
  for (auto _ : state) {
    // A new engine per round, so creation, registration and destruction are part of the figure.
    EcatIniParserEx* engine = EcatIniParserExCreate();
    EcatIniParserInitDefaultParameters(engine, &params);
    EcatIniParserParseString(text.c_str(), 0, engine);
    EcatIniParserExDestroy(engine);
    benchmark::DoNotOptimize(params.maxActiveRequests);
  }
  // 50 unrelated keys, 10 parameters and ProcessTaskList make 61.
  state.SetLabel("61 keys, registration included");
}
BENCHMARK(BM_ParseTypicalIni)->Unit(benchmark::kMicrosecond);

}  // namespace
