// Axis creation from an INI file (type 45): one Run parses the file, the
// next builds the configuration from the named section and has the kernel
// create the axis (qel_axis_ini_schema.h). The parsed tree is released when
// Execute falls and with the block; the axis keeps copies of its data
// records, not pointers into the tree.
#include <cstring>

#include "adapters/qel_axis_ini_schema.h"
#include "adapters/qel_fb_own_block.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_env.h"

static_assert(sizeof(AxoFullAxisConfiguration) == Qel::Proxy::kConfigurationSize);
static_assert(offsetof(AxoFullAxisConfiguration, primaryProfile) == Qel::Proxy::kPrimaryLinkAt &&
              offsetof(AxoFullAxisConfiguration, secondaryProfile) == Qel::Proxy::kSecondaryLinkAt);
static_assert(AXO_E_NO_MEMORY == 258);

namespace Qel::Proxy {
namespace {

constexpr std::uint32_t kSectionName = 128;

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

  // The axis at 0, then Done, Busy (0), Error and ErrorID from byte 4.
  void GetOutput(unsigned char* out) const {
    PutU32(out, axis_);
    out[4] = out_.done;
    out[5] = 0;
    out[6] = out_.error;
    PutU32(out + 8, out_.errorId);
  }

  void Run() {
    if (execute_ == 0) {
      out_.Clear();
      Forget();
      return;
    }
    // An error stays until Execute falls: the file is not parsed in every cycle.
    if (out_.done != 0 || out_.error != 0) return;
    if (file_ == 0) return out_.Fail(QEL_PS_FB_E_AXIS_INI);
    if (tree_ == nullptr) {
      tree_ = ParseAxisFile(registry_, file_);
      if (tree_ == nullptr) out_.Fail(QEL_PS_FB_E_AXIS_INI);
      return;
    }
    AxisBuild build;
    const std::uint32_t built = BuildAxis(registry_, tree_, section_, &build);
    if (built != 0) return out_.Fail(built);
    AxoFullAxisConfiguration configuration;
    std::memcpy(&configuration, build.configuration, sizeof configuration);
    // Without its primary service the axis has no configuration: the kernel
    // answers.
    std::uint32_t axis = 0;
    const AXO_Result result = AXO_AxisRefCreate(&axis, build.linked ? &configuration : nullptr, 1,
                                                AXO_EnvToRefRegistry(QelRefRegistryToAxoEnv(registry_)));
    if (result != AXO_OK) {
      FreeAxisData(build.data);
      return out_.Fail(result);
    }
    KeepAxisData(axis, build.data);
    axis_ = axis;
    out_.Finish(0);
  }

 private:
  void Forget() {
    if (tree_ != nullptr) QelIniSectionRelease(tree_);
    tree_ = nullptr;
  }

  QelRefRegistryEntity* registry_;
  tagQelIniSection* tree_ = nullptr;
  std::uint8_t execute_ = 0;
  std::uint32_t file_ = 0;
  char section_[kSectionName + 1] = {};
  std::uint32_t axis_ = 0;
  ExecuteOutputs out_;
};

}  // namespace

const QelPsFbAdapterInfo& AxisCreateAdapterInfo() { return OwnAdapter<AxisCreateBlock>::kInfo; }

}  // namespace Qel::Proxy

extern "C" const QelPsFbAdapter* QelFbAxisCreateAdapter(void) {
  return &Qel::Proxy::OwnAdapter<Qel::Proxy::AxisCreateBlock>::kInfo.adapter;
}
