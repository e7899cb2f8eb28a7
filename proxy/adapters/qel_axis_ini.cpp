// From an INI file to a filled kernel configuration (qel_axis_ini_schema.h):
// the file read in 512-byte pieces into the INI reader, the axis section's
// record, the services linked by registry look-up, and the data records
// linked into the axis copied into one allocation per axis, kept until that
// axis is released, so that the parsed tree can go when Execute falls.
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "adapters/qel_axis_ini_schema.h"
#include "file_store/qel_file_store.h"
#include "host_os/qel_osal.h"
#include "motion_gateway/qel_sm_memory.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Proxy {
namespace {

constexpr std::uint32_t kPiece = 512;
constexpr std::uint32_t kAxisIni = 6;    // the block's ErrorID
constexpr std::uint32_t kNoMemory = 258;  // the motion engine's

// One created axis's copies of its service data records; the records follow
// the header, primary first, each on an 8-byte boundary.
struct AxisData {
  AxisData* next;
  std::uint32_t axis;
};

constexpr std::uint32_t Rounded(std::uint32_t size) { return (size + 7u) & ~7u; }

std::mutex g_axisDataLock;
AxisData* g_axisData = nullptr;

void PutU32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

// The data section a link names, or null: none named, or none in the file.
tagQelIniSection* DataSection(tagQelIniSection* tree, const char* name) {
  if (name[0] == '\0') return nullptr;
  tagQelIniSection* const section = QelIniSectionFindByFullName(tree, name);
  if (section == nullptr || section->data == nullptr || section->size < sizeof(std::uint32_t)) return nullptr;
  return section;
}

// Fills one link (size 0 and no record without its data section); the
// record's copy goes to at, which moves behind it.
void FillLink(unsigned char* link, const char* service, std::uint32_t id, tagQelIniSection* data, const char* axis,
              unsigned char*& at) {
  std::memset(link, 0, kLinkDataAt + 4);
  std::memcpy(link + kLinkNameAt, service, kNameSize - 1);
  PutU32(link + kLinkIdAt, id);
  if (data == nullptr) return;
  std::memcpy(at, data->data, data->size);
  // Every data record begins with its size word.
  PutU32(at, data->size);
  PutU32(link + kLinkSizeAt, data->size);
#if UINTPTR_MAX == 0xFFFFFFFFu
  PutU32(link + kLinkDataAt, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at)));
  (void)axis;
#else
  // The link's data word is 32 bits: an address of this build does not fit.
  QelProxyLogMessage("Axis \"%s\": the address of the data record \"%s\" does not fit the link; 0 passed\n", axis,
                     data->fullName != nullptr ? data->fullName : "");
#endif
  at += Rounded(data->size);
}

std::uint32_t Find(QelRefRegistryEntity* registry, const char* name) {
  std::uint32_t id = 0;
  if (name[0] == '\0' || QelRefRegistryFind(registry, name, &id) != QEL_REF_REGISTRY_OK) return 0;
  return id;
}

}  // namespace

tagQelIniSection* ParseAxisFile(QelRefRegistryEntity* registry, std::uint32_t reference) {
  if (reference == 0) return nullptr;
  tagQelIniParser* parser = nullptr;
  if (QelIniParserCreate(AxisIniModules(), kAxisModules, &parser) != QEL_INI_OK) return nullptr;
  QelFile* const file = QelFileResolveRef(registry, reference);
  bool failed = file == nullptr;
  char piece[kPiece];
  for (std::uint32_t offset = 0; !failed;) {
    const std::uint32_t n = QelFileRead(file, piece, kPiece, offset);
    if (n == 0) break;
    failed = QelIniParserParse(parser, piece, n) != QEL_INI_OK || offset + n < offset;
    offset += n;
  }
  tagQelIniSection* root = nullptr;
  QelIniParserRelease(parser, failed ? nullptr : &root);
  return root;
}

std::uint32_t BuildAxis(QelRefRegistryEntity* registry, tagQelIniSection* tree, const char* name, AxisBuild* out) {
  out->linked = false;
  out->data = nullptr;
  tagQelIniSection* const section = QelIniSectionFindByFullName(tree, name);
  if (section == nullptr || section->data == nullptr || section->size != kAxisRecordSize) return kAxisIni;
  unsigned char record[kAxisRecordSize];
  std::memcpy(record, section->data, sizeof record);
  // The names hold at most 63 characters: the reader ends them, and so do we.
  for (std::uint32_t at : {kPrimaryServiceAt, kPrimaryServiceDataAt, kSecondaryServiceAt, kSecondaryServiceDataAt}) {
    record[at + kNameSize - 1] = '\0';
  }
  const char* const primaryService = reinterpret_cast<const char*>(record + kPrimaryServiceAt);
  const char* const primaryServiceData = reinterpret_cast<const char*>(record + kPrimaryServiceDataAt);
  const char* const secondaryService = reinterpret_cast<const char*>(record + kSecondaryServiceAt);
  const char* const secondaryServiceData = reinterpret_cast<const char*>(record + kSecondaryServiceDataAt);
  // The axis takes the section's full name (cut to 63 characters).
  std::memset(record, 0, kNameSize);
  std::strncpy(reinterpret_cast<char*>(record), name, kNameSize - 1);

  const std::uint32_t primary = Find(registry, primaryService);
  if (primary != 0) {
    tagQelIniSection* const primaryData = DataSection(tree, primaryServiceData);
    tagQelIniSection* const secondaryData = DataSection(tree, secondaryServiceData);
    const std::uint32_t bytes = Rounded(sizeof(AxisData)) + (primaryData ? Rounded(primaryData->size) : 0) +
                                (secondaryData ? Rounded(secondaryData->size) : 0);
    auto* const data = static_cast<AxisData*>(QelOsalMemAlloc(bytes));
    if (data == nullptr) return kNoMemory;
    data->next = nullptr;
    data->axis = 0;
    unsigned char* at = reinterpret_cast<unsigned char*>(data) + Rounded(sizeof(AxisData));
    FillLink(record + kPrimaryLinkAt, primaryService, primary, primaryData, name, at);
    FillLink(record + kSecondaryLinkAt, secondaryService, Find(registry, secondaryService), secondaryData, name, at);
    out->linked = true;
    out->data = data;
  }
  std::memcpy(out->configuration, record, kConfigurationSize);
  return 0;
}

void KeepAxisData(std::uint32_t axis, void* data) {
  if (data == nullptr) return;
  auto* const node = static_cast<AxisData*>(data);
  node->axis = axis;
  const std::lock_guard<std::mutex> lock(g_axisDataLock);
  node->next = g_axisData;
  g_axisData = node;
}

void FreeAxisData(void* data) { QelOsalMemFree(data); }

void ForgetAxisData(std::uint32_t axis) {
  AxisData* found = nullptr;
  {
    const std::lock_guard<std::mutex> lock(g_axisDataLock);
    for (AxisData** link = &g_axisData; *link != nullptr; link = &(*link)->next) {
      if ((*link)->axis == axis) {
        found = *link;
        *link = found->next;
        break;
      }
    }
  }
  QelOsalMemFree(found);
}

std::uint32_t KeptAxisDataCount() {
  const std::lock_guard<std::mutex> lock(g_axisDataLock);
  std::uint32_t count = 0;
  for (const AxisData* node = g_axisData; node != nullptr; node = node->next) ++count;
  return count;
}

}  // namespace Qel::Proxy
