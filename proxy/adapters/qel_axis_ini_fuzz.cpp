// Axis creation's path from any INI text and any section name to the kernel
// configuration: the file parses to a tree or to nothing, the build gives 0
// or ErrorID 6, a built record's names and link names end within their
// fields, link sizes are the schema's record sizes, and nothing is read or
// written out of bounds or left allocated.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdarg>
#include <initializer_list>

#include "adapters/qel_axis_ini_schema.h"
#include "file_store/qel_file_store.h"
#include "motion_gateway/qel_sm_memory.h"
#include "object_registry/qel_ref_registry.h"

namespace {
int Quiet(const char*, va_list) { return 0; }
alignas(8) unsigned char g_registry[64];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QelProxySetLogCallback(Quiet);
  auto* const registry = reinterpret_cast<QelRefRegistryEntity*>(g_registry);
  static uint32_t drives = 0;
  static int drivesObject = 0;
  if (drives == 0) QelRefRegistryAttachObject(registry, &drivesObject, "Drives", &drives);

  // The first byte gives the name's length (up to 128), the name follows,
  // the rest is the file.
  const size_t nameLength = data[0] % 129 < size - 1 ? data[0] % 129 : size - 1;
  char name[129] = {};
  memcpy(name, data + 1, nameLength);
  const uint32_t reference = 0x5151;
  if (QelFileTestRegister(registry, reference, data + 1 + nameLength, static_cast<uint32_t>(size - 1 - nameLength)) !=
      QEL_FILE_OK) {
    return 0;
  }
  tagQelIniSection* const tree = Qel::Proxy::ParseAxisFile(registry, reference);
  QelFileTestUnregister(registry, reference);
  if (tree == nullptr) return 0;

  Qel::Proxy::AxisBuild build;
  const uint32_t result = Qel::Proxy::BuildAxis(registry, tree, name, &build);
  QelIniSectionRelease(tree);
  if (result != 0) {
    if (result != 6 || build.data != nullptr || build.linked) __builtin_trap();
    return 0;
  }
  if (memchr(build.configuration, 0, Qel::Proxy::kNameSize) == nullptr) __builtin_trap();
  for (uint32_t link : {Qel::Proxy::kPrimaryLinkAt, Qel::Proxy::kSecondaryLinkAt}) {
    const unsigned char* at = build.configuration + link;
    if (build.linked && memchr(at + Qel::Proxy::kLinkNameAt, 0, Qel::Proxy::kNameSize) == nullptr) __builtin_trap();
    uint32_t recordSize = 0;
    memcpy(&recordSize, at + Qel::Proxy::kLinkSizeAt, 4);
    if (recordSize != 0 && recordSize != 4 && recordSize != 80 && recordSize != 104 && recordSize != 356 &&
        recordSize != 680 && recordSize != 5984) {
      __builtin_trap();
    }
  }
  if (build.linked != (build.data != nullptr)) __builtin_trap();
  Qel::Proxy::FreeAxisData(build.data);
  return 0;
}
