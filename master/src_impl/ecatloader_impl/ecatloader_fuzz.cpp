// Property: any bytes, cut into any chunks, load into a fresh master without
// a crash or a leak, and the final chunk or closing call always ends the load
// (no parser is left behind); a load that succeeds post-initialises.
// Input: a header byte (bits 0-2 the number of chunk sizes that follow, bit 3
// a closing call after a non-final last chunk), then the document.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "src_impl/ecatloader_impl/ecatloader.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"

namespace {

constexpr size_t kMaxDocument = 65536;

// A cache folder of this process, emptied by each run's truncation and
// removed at exit.
struct CacheFolder {
  std::string path;
  CacheFolder() {
    std::string pattern = "/tmp/ecatloaderfuzzXXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern + "/";
  }
  ~CacheFolder() {
    if (path.empty()) return;
    unlink((path + ECAT_LOADER_CONFIG_FILE).c_str());
    rmdir(path.c_str());
  }
};

const char* Folder() {
  static CacheFolder folder;
  return folder.path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t head = data[0];
  size_t pos = 1;
  std::vector<size_t> chunks;
  for (size_t i = 0; i < (head & 7u) && pos < size; ++i) chunks.push_back(size_t{data[pos++]} * 16u + 1u);
  const bool closingCall = (head & 8u) != 0;
  const std::string document(reinterpret_cast<const char*>(data) + pos, std::min(size - pos, kMaxDocument));

  EcatMaster* master = EcatMasterCreate(nullptr);
  if (master == nullptr) return 0;
  const std::string folder = Folder();
  if (folder.size() < sizeof master->defaultFolder) memcpy(master->defaultFolder, folder.c_str(), folder.size() + 1);
  uint32_t code = 0;
  size_t at = 0;
  for (size_t chunk : chunks) {
    if (code != 0 || at + chunk >= document.size()) break;
    code = EcatLoaderLoadFromString(master, document.data() + at, static_cast<int32_t>(chunk), 0);
    at += chunk;
  }
  const int32_t rest = static_cast<int32_t>(document.size() - at);
  if (code == 0 && closingCall) {
    code = EcatLoaderLoadFromString(master, document.data() + at, rest, 0);
    if (code == 0) code = EcatLoaderLoadFromString(master, nullptr, 0, 1);
  } else if (code == 0) {
    code = EcatLoaderLoadFromString(master, document.data() + at, rest, 1);
  }
  if (master->loaderLoad != nullptr) __builtin_trap();
  if (code == 0 && EcatMasterIsConfigured(master) && master->slaveCount > 0) EcatMasterPostInitSteps(master);
  EcatMasterDestroy(master);
  return 0;
}
