// A generated ENI of 256 slaves (about 2 MB) loaded in 8,192-byte chunks and
// post-initialised (target: under 1 s on x86-64); the process's peak
// resident size is reported. Then loads of 1,000, 10,000 and 100,000
// process-image variables (half inputs, half outputs): the time grows
// linearly with the count.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "eni_generator.h"
#include "src_impl/ecatloader_impl/ecatloader_fixture.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"

namespace {

// One variable per slave; the slaves make about 2 MB of document.
constexpr int kSlaves = 256;
constexpr int kVariables = 256;

void BM_LoadGeneratedEni(benchmark::State& state) {
  const std::string doc = ecatmprs_test::GenerateEni(kSlaves, kVariables);
  const std::vector<size_t> chunks(doc.size() / 8192, 8192);
  for (auto _ : state) {
    state.PauseTiming();
    {
      ecat_loader_test::LoadBench bench;
      if (!bench.Ready()) {
        state.SkipWithError("no master");
        break;
      }
      state.ResumeTiming();
      uint32_t code = bench.Load(doc, chunks);
      if (code == 0) code = EcatMasterPostInitSteps(bench.Master());
      benchmark::DoNotOptimize(code);
      state.PauseTiming();
      if (code != 0 || bench.Master()->slaveCount != kSlaves) {
        state.SkipWithError("the generated network did not load");
        break;
      }
    }
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_LoadGeneratedEni)->Unit(benchmark::kMillisecond);

// One slave and `count` named 16-bit variables, half of them inputs.
std::string VariablesEni(int count) {
  std::string s = "<?xml version=\"1.0\"?>\n<EtherCATConfig><Config><Master><Info><Name>Vars</Name></Info></Master>"
                  "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\"><Info><Name>Term</Name><PhysAddr>1001"
                  "</PhysAddr><VendorId>2</VendorId><ProductCode>3</ProductCode></Info></Slave>\n<ProcessImage>";
  const int half = count / 2;
  for (const bool inputs : {true, false}) {
    const int n = inputs ? half : count - half;
    s += inputs ? "<Inputs>" : "<Outputs>";
    s += "<ByteSize>" + std::to_string(2 * n) + "</ByteSize>\n";
    for (int v = 0; v < n; ++v)
      s += "<Variable><Name>Term.Value " + std::to_string(v) + "</Name><DataType>UINT</DataType><BitSize>16"
           "</BitSize><BitOffs>" + std::to_string(16 * v) + "</BitOffs></Variable>\n";
    s += inputs ? "</Inputs>" : "</Outputs>";
  }
  return s + "</ProcessImage></Config></EtherCATConfig>\n";
}

void BM_LoadVariables(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string doc = VariablesEni(count);
  const std::vector<size_t> chunks(doc.size() / 8192, 8192);
  for (auto _ : state) {
    state.PauseTiming();
    {
      ecat_loader_test::LoadBench bench;
      if (!bench.Ready()) {
        state.SkipWithError("no master");
        break;
      }
      state.ResumeTiming();
      const uint32_t code = bench.Load(doc, chunks);
      benchmark::DoNotOptimize(code);
      state.PauseTiming();
      if (code != 0 || bench.Master()->inputVariableCount + bench.Master()->outputVariableCount != count) {
        state.SkipWithError("the variables did not load");
        break;
      }
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadVariables)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
