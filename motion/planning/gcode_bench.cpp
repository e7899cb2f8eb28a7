// Parsing and converting a G-code program of about 1 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "gcode_convert.h"
#include "host_os/qel_osal.h"

namespace {

// Closed loops of lines and half circles (I/J and R), with comments.
std::string Program(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 128);
  for (int n = 1; text.size() < bytes; ++n) {
    text += "N" + std::to_string(n) + " G1 X10 Y0 F600 (to the arc)\n";
    text += "G3 X20 Y0 I5 J0 ; upper half\n";
    text += "G2 X10 Y0 R5 (lower half back)\n";
    text += "G1 X0.000 Y0.000 Z-0.5\n";
  }
  return text;
}

void BM_GcodeParseAndConvert1MB(benchmark::State& state) {
  const std::string text = Program(1 << 20);
  for (auto _ : state) {
    AXO_MovePoint* points = nullptr;
    unsigned count = 0;
    if (gcode::ConvertGcodeStringToArray(text, 100, 1000, 1000, &points, &count) != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(points);
    QelOsalMemFree(points);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GcodeParseAndConvert1MB)->Unit(benchmark::kMillisecond);

}  // namespace
