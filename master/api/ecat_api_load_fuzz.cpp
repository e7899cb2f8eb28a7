// Property: the exported chunked load takes any bytes in any chunks under any
// cookies without a crash or a leak; a chunk under a wrong cookie while a load
// is open is refused with 0x802B and leaves that load open; a final chunk
// under the right cookie always closes the load.
// Input: a header byte (bits 0-2 the number of chunk sizes that follow, bits
// 3-4 the cookie mode: 0 the one handed out, 1 none, 2 the one handed out
// with a byte of the input mixed in, 3 always 0), then the document.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "ecatmqel/ecatmqel.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "qel_test_support/broker_fixture.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

namespace {

constexpr size_t kMaxDocument = 65536;
constexpr uint32_t kChunkUnit = 16;

// One library (against the stand-in broker), one master, bound to a
// one-slave segment for the whole run. The adapter is bound straight to the
// record: the broker's resources are no part of the property.
struct Bench {
  qel_test::BrokerProcess broker;
  std::string folder;
  std::unique_ptr<ecatsim::Segment> segment;
  std::unique_ptr<ecatsim::SimDriver> driver;
  uint32_t handle = 0;
  EcatMaster* master = nullptr;

  Bench() {
    std::string pattern = "/tmp/ecatapiloadfuzzXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    if (!broker.Start()) {
      Fail("broker", 0);
      return;
    }
    const std::string ini = "embedded://host/[QELMaster]\nResourceManager.Location=" + broker.Location() +
                            "\nDefaultFolder=" + folder + "/\n";
    uint32_t code = EcatMqelInit(ini.c_str());
    if (code != ECAT_S_NOERROR) {
      Fail("library start", code);
      return;
    }
    code = EcatCreateMaster(&handle);
    if (code != ECAT_S_NOERROR) {
      Fail("master", code);
      return;
    }
    if (EcatMasterCreatorFindMaster(nullptr, handle, &master) != ECAT_S_NOERROR) return;
    segment = ecatsim::Segment::Create(std::vector<ecatsim::SlaveDescription>(1));
    if (segment == nullptr) return;
    driver = std::make_unique<ecatsim::SimDriver>(*segment, ecatsim::Delivery::Immediate);
    tagEcatDriver& table = driver->Table();
    const EcatDrvChar name[] = {'s', 'i', 'm', 0};
    if (table.Open(table.UserData, name, 0) != ECAT_S_NOERROR) return;
    __atomic_store_n(&master->driver, &table, __ATOMIC_RELEASE);
  }
  void Fail(const char* step, uint32_t code) { fprintf(stderr, "bench: %s failed with 0x%x\n", step, code); }
  ~Bench() {
    if (master != nullptr) {
      tagEcatDriver* table = master->driver;
      if (table != nullptr) table->Close(table->UserData);
      __atomic_store_n(&master->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
    }
    EcatMqelDestroy();
    for (const char* file : {"/cfgmqel.xml", "/prjmqel.xml"}) unlink((folder + file).c_str());
    rmdir(folder.c_str());
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

bool LoadOpen(const EcatMaster* master) { return __atomic_load_n(&master->chunkLoadOpen, __ATOMIC_ACQUIRE) != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  if (bench.master == nullptr || bench.master->driver == nullptr) __builtin_trap();
  if (size == 0) return 0;
  const uint8_t head = data[0];
  const uint32_t mode = (head >> 3) & 3u;
  size_t pos = 1;
  std::vector<uint32_t> chunks;
  for (size_t i = 0; i < (head & 7u) && pos < size; ++i) chunks.push_back(uint32_t{data[pos++]} * kChunkUnit + 1u);
  const uint8_t mix = pos < size ? data[pos] : 0;
  std::vector<char> document(data + pos, data + pos + std::min(size - pos, kMaxDocument));
  chunks.push_back(static_cast<uint32_t>(document.size()));

  const uint32_t h = bench.handle;
  uint32_t handedOut = 0;
  size_t at = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const bool last = i + 1 == chunks.size();
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(chunks[i], document.size() - at));
    const bool wasOpen = LoadOpen(bench.master);
    uint32_t cookie = mode == 3 ? 0u : handedOut;
    if (mode == 2 && wasOpen) cookie ^= mix;
    const bool rightCookie = !wasOpen || (mode != 1 && cookie == handedOut);
    const uint32_t code = EcatLoadConfigFromString(h, document.data() + at, length, last ? 1 : 0,
                                                   mode == 1 ? nullptr : &cookie);
    at += length;
    if (wasOpen && !rightCookie) {
      // Refused, and the load it did not belong to stays open.
      if (code != ECAT_E_LOADCONFIGVERIFY || !LoadOpen(bench.master)) __builtin_trap();
      continue;
    }
    if (!wasOpen && mode != 1) handedOut = cookie;
    if (last && LoadOpen(bench.master)) __builtin_trap();
    if (ECAT_FAILED(code)) break;
  }
  // A load left open by a wrong cookie ends under the right one.
  if (LoadOpen(bench.master)) {
    uint32_t cookie = handedOut;
    EcatLoadConfigFromString(h, "", 0, 1, &cookie);
    if (LoadOpen(bench.master)) __builtin_trap();
  }
  return 0;
}
