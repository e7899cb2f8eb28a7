// Targets (x86-64): a start/done read and write pair on a 1,500-byte image
// under 1 us; a name lookup among 10,000 variables under 200 ns. Reported:
// the cycle's forced-output update with 64 forced bytes.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"

namespace {

constexpr uint32_t kImageSize = 1500;
constexpr uint32_t kVariables = 10000;

// A master with a 1,500-byte image in both directions; null on failure.
EcatMaster* MasterWithImage() {
  EcatMaster* master = EcatMasterCreate(nullptr);
  // The image is sized directly, without a configuration. This call returns 1 on success and 0 on
  // failure, the reverse of the error codes elsewhere. A failed master creation skips it and
  // returns null as well.
  if (master != nullptr && EcatProcessImageCreateProcessImage(master->processImage, kImageSize, kImageSize) == 0) {
    EcatMasterDestroy(master);
    return nullptr;
  }
  return master;
}

void BM_ReadAndWritePair(benchmark::State& state) {
  EcatMaster* master = MasterWithImage();
  if (master == nullptr) {
    state.SkipWithError("no image");
    return;
  }
  EcatProcessImage* image = master->processImage;
  std::vector<uint8_t> outputs(kImageSize, 0x5A);
  for (auto _ : state) {
    uint8_t* data = nullptr;
    // No cycle stores inputs here, so reads after the first return 0x220; as the outermost reader
    // each still copies the whole input image.
    benchmark::DoNotOptimize(EcatProcessImageStartReadInputs(image, &data, nullptr));
    EcatProcessImageDoneReadInputs(image);
    EcatProcessImageStartWriteOutputs(image, &data, nullptr);
    // The only writer, so wait 0 never defers: every pass copies the 1,500 bytes and publishes
    // them.
    benchmark::DoNotOptimize(EcatProcessImageDoneWriteOutputs(image, outputs.data(), kImageSize, 0));
  }
  EcatMasterDestroy(master);
}
BENCHMARK(BM_ReadAndWritePair);

void BM_UpdateWithForcedOutputs(benchmark::State& state) {
  EcatMaster* master = MasterWithImage();
  if (master == nullptr) {
    state.SkipWithError("no image");
    return;
  }
  const uint64_t value = 0x0123456789ABCDEFull;
  for (uint32_t i = 0; i < 8; ++i) {
    // Offsets are in bits: 1496 is 187 bytes, so the eight 8-byte fields start on byte boundaries,
    // do not overlap, and the last covers bytes 1309 to 1316 of 1,500.
    if (EcatProcessImageForceOutput(master->processImage, i * 1496u, &value, 64) != 0) {
      state.SkipWithError("forcing refused");
      EcatMasterDestroy(master);
      return;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(EcatProcessImageUpdateWithForcedOutputs(master));
  EcatMasterDestroy(master);
}
BENCHMARK(BM_UpdateWithForcedOutputs);

void BM_NameLookup(benchmark::State& state) {
  EcatPi* table = EcatPiCreate();
  std::vector<std::string> names;
  char name[64];
  for (uint32_t i = 0; i < kVariables && table != nullptr; ++i) {
    // i / 8 and i % 8 together identify i, so all names differ although the middle number repeats
    // every 97.
    snprintf(name, sizeof name, "Slave_%u (EL%04u).Channel %u.Value", 1000u + i / 8u, 1000u + i % 97u, i % 8u);
    names.emplace_back(name);
    DescVariable desc{};
    desc.name = name;
    desc.bitSize = 16;
    desc.bitOffs = i * 16u;
    desc.flags = DESC_VAR_NAME | DESC_VAR_BITSIZE | DESC_VAR_BITOFFS;
    EcatVariable* variable = EcatVariableCreate(&desc);
    const uint32_t code = EcatPiAddVariable(table, ECAT_PI_INPUT, variable);
    // Released whether or not the add succeeded; the code is checked afterwards.
    EcatVariableDestroy(variable);
    if (code != 0) {
      EcatPiDestroy(table);
      // Null ends the loop and leads to the same error exit as a failed creation.
      table = nullptr;
    }
  }
  if (table == nullptr) {
    state.SkipWithError("table not filled");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    const EcatPiVariableInfo* handle = nullptr;
    benchmark::DoNotOptimize(EcatPiGetVariableHandle(table, names[next].c_str(), &handle));
    // 7919 shares no factor with 10,000, so every name comes up once before any repeats, in
    // scattered order: 0, 7919, 5838, 3757.
    next = next + 7919 < names.size() ? next + 7919 : (next + 7919) % names.size();
  }
  EcatPiDestroy(table);
}
BENCHMARK(BM_NameLookup);

}  // namespace
