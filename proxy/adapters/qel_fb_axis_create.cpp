// Axis creation from an INI file (type 45): the file is read in 512-byte
// pieces into the INI reader against the axis schema, the named axis
// section fills the axis record, the primary and secondary services are
// linked by registry look-up, and the kernel creates the axis.
//
// The service data records linked into an axis are copied into one
// allocation per created axis (kept in a list until the axis-release
// adapter releases that axis), so the parsed tree can be released when
// Execute falls: the axis never points into it.
#include <cstring>
#include <mutex>

#include "adapters/qel_axis_ini_schema.h"
#include "adapters/qel_fb_own_block.h"
#include "file_store/qel_file_store.h"
#include "motion_engine/axo_env.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Proxy {
namespace {

constexpr std::uint32_t kPiece = 512;
constexpr std::uint32_t kSectionName = 128;

// One created axis's copies of its service data records; the records follow
// the header, primary first, each on an 8-byte boundary.
struct AxisData {
  AxisData* next;
  std::uint32_t axis;
};

constexpr std::uint32_t Rounded(std::uint32_t size) { return (size + 7u) & ~7u; }

std::mutex g_axisDataLock;
AxisData* g_axisData = nullptr;

void Terminate(char (&text)[kAxisNameSize]) { text[kAxisNameSize - 1] = '\0'; }

class AxisCreateBlock {
 public:
  static constexpr std::uint32_t kType = 45;
  static constexpr std::uint32_t kInputSize = 8 + kSectionName;
  static constexpr std::uint32_t kOutputSize = 12;

  explicit AxisCreateBlock(QelRefRegistryEntity* registry) : registry_(registry) {}
  ~AxisCreateBlock() { Forget(); }
  std::uint32_t Init() { return QEL_PS_OK; }

  void SetInput(const unsigned char* in) {
    execute_ = in[0];
    file_ = WireU32(in + 4);
    // The client's name need not end: 128 characters and a terminator.
    std::memcpy(section_, in + 8, kSectionName);
    section_[kSectionName] = '\0';
  }

  void GetOutput(unsigned char* out) const {
    PutU32(out, axis_);
    out[4] = done_;
    out[5] = 0;
    out[6] = error_;
    PutU32(out + 8, errorId_);
  }

  void Run() {
    if (execute_ == 0) {
      done_ = 0;
      error_ = 0;
      errorId_ = 0;
      Forget();
      return;
    }
    if (done_ != 0 || error_ != 0) return;
    if (file_ == 0) return Fail(QEL_PS_FB_E_AXIS_INI);
    if (tree_ == nullptr) {
      tree_ = Parse();
      if (tree_ == nullptr) Fail(QEL_PS_FB_E_AXIS_INI);
      return;
    }
    CreateAxis();
  }

 private:
  void Fail(std::uint32_t code) {
    error_ = 1;
    errorId_ = code;
  }

  void Forget() {
    if (tree_ != nullptr) QelIniSectionRelease(tree_);
    tree_ = nullptr;
  }

  // The tree of the whole file, or null for a file that cannot be resolved,
  // read or parsed, or that holds no section.
  tagQelIniSection* Parse() {
    tagQelIniParser* parser = nullptr;
    if (QelIniParserCreate(AxisIniModules(), kAxisModules, &parser) != QEL_INI_OK) return nullptr;
    QelFile* const file = QelFileResolveRef(registry_, file_);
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

  // The data section a link names, or null: none named, or none in the file.
  tagQelIniSection* DataSection(const char* name) {
    if (name[0] == '\0') return nullptr;
    tagQelIniSection* const section = QelIniSectionFindByFullName(tree_, name);
    if (section == nullptr || section->data == nullptr || section->size < sizeof(std::uint32_t)) return nullptr;
    return section;
  }

  // Fills one link (size 0 and no record without its data section); the
  // record's copy goes to at, which moves behind it.
  void FillLink(AxoDriveProfileBinding& link, const char (&service)[kAxisNameSize], std::uint32_t id,
                tagQelIniSection* data, unsigned char*& at) {
    std::memcpy(link.name, service, kAxisNameSize);
    link.name[kAxisNameSize - 1] = '\0';
    link.handle = id;
    link.reserved = 0;
    link.data = 0;
    if (data == nullptr) return;
    std::memcpy(at, data->data, data->size);
    // Every data record begins with its size word.
    PutU32(at, data->size);
    link.reserved = data->size;
#if UINTPTR_MAX == 0xFFFFFFFFu
    link.data = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at));
#else
    // The link's data word is 32 bits: an address of this build does not fit.
    QelProxyLogMessage("Axis \"%s\": the address of the data record \"%s\" does not fit the link; 0 passed\n",
                       section_, data->fullName != nullptr ? data->fullName : "");
#endif
    at += Rounded(data->size);
  }

  void CreateAxis() {
    tagQelIniSection* const section = QelIniSectionFindByFullName(tree_, section_);
    if (section == nullptr || section->data == nullptr || section->size != sizeof(AxisIniRecord)) {
      return Fail(QEL_PS_FB_E_AXIS_INI);
    }
    AxisIniRecord record;
    std::memcpy(&record, section->data, sizeof record);
    Terminate(record.primaryService);
    Terminate(record.primaryServiceData);
    Terminate(record.secondaryService);
    Terminate(record.secondaryServiceData);
    std::memset(record.configuration.name, 0, sizeof record.configuration.name);
    std::strncpy(record.configuration.name, section_, sizeof record.configuration.name - 1);

    std::uint32_t primary = 0;
    AxisData* data = nullptr;
    const bool linked = record.primaryService[0] != '\0' &&
                        QelRefRegistryFind(registry_, record.primaryService, &primary) == QEL_REF_REGISTRY_OK;
    if (linked) {
      std::uint32_t secondary = 0;
      if (record.secondaryService[0] != '\0' &&
          QelRefRegistryFind(registry_, record.secondaryService, &secondary) != QEL_REF_REGISTRY_OK) {
        secondary = 0;
      }
      tagQelIniSection* const primaryData = DataSection(record.primaryServiceData);
      tagQelIniSection* const secondaryData = DataSection(record.secondaryServiceData);
      const std::uint32_t bytes = Rounded(sizeof(AxisData)) + (primaryData ? Rounded(primaryData->size) : 0) +
                                  (secondaryData ? Rounded(secondaryData->size) : 0);
      data = static_cast<AxisData*>(QelOsalMemAlloc(bytes));
      if (data == nullptr) return Fail(AXO_E_NO_MEMORY);
      data->next = nullptr;
      data->axis = 0;
      unsigned char* at = reinterpret_cast<unsigned char*>(data) + Rounded(sizeof(AxisData));
      FillLink(record.configuration.primaryProfile, record.primaryService, primary, primaryData, at);
      FillLink(record.configuration.secondaryProfile, record.secondaryService, secondary, secondaryData, at);
    }
    // Without its primary service the axis has no configuration: the kernel
    // answers.
    std::uint32_t axis = 0;
    const AXO_Result result = AXO_AxisRefCreate(&axis, linked ? &record.configuration : nullptr, 1,
                                                AXO_EnvToRefRegistry(QelRefRegistryToAxoEnv(registry_)));
    if (result != AXO_OK) {
      QelOsalMemFree(data);
      return Fail(result);
    }
    if (data != nullptr) {
      data->axis = axis;
      KeepAxisData(axis, data);
    }
    axis_ = axis;
    done_ = 1;
  }

  QelRefRegistryEntity* registry_;
  tagQelIniSection* tree_ = nullptr;
  std::uint8_t execute_ = 0;
  std::uint32_t file_ = 0;
  char section_[kSectionName + 1] = {};
  std::uint32_t axis_ = 0;
  std::uint8_t done_ = 0;
  std::uint8_t error_ = 0;
  std::uint32_t errorId_ = 0;
};

}  // namespace

void KeepAxisData(std::uint32_t axis, void* data) {
  auto* const node = static_cast<AxisData*>(data);
  node->axis = axis;
  const std::lock_guard<std::mutex> lock(g_axisDataLock);
  node->next = g_axisData;
  g_axisData = node;
}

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

const QelPsFbAdapterInfo& AxisCreateAdapterInfo() { return OwnAdapter<AxisCreateBlock>::kInfo; }

}  // namespace Qel::Proxy

extern "C" const QelPsFbAdapter* QelFbAxisCreateAdapter(void) {
  return &Qel::Proxy::OwnAdapter<Qel::Proxy::AxisCreateBlock>::kInfo.adapter;
}
