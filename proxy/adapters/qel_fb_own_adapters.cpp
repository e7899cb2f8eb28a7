// The adapters with small blocks of their own: axis release (46),
// environment reconfigure (47), cam create (69) and release (93), and the
// accumulating parameter read (94); and the look-up of every adapter's
// record sizes.
#include <cstring>

#include "adapters/qel_axis_ini_schema.h"
#include "adapters/qel_fb_own_block.h"
#include "adapters/qel_param_batch.h"
#include "file_store/qel_file_store.h"
#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_env.h"
#include "motion_engine/axo_fb_read.h"

namespace Qel::Proxy {
namespace {

// Releases an axis by its reference. The block holds no axis data itself: it passes the reference
// to the kernel and, on success, drops the records kept for that axis.
class AxisReleaseBlock {
 public:
  static constexpr std::uint32_t kType = 46;
  static constexpr std::uint32_t kInputSize = 8;
  static constexpr std::uint32_t kOutputSize = 8;

  explicit AxisReleaseBlock(QelRefRegistryEntity* registry) : registry_(registry) {}
  std::uint32_t Init() { return QEL_PS_OK; }
  // Execute is byte 0 and the axis reference fills bytes 4 to 7; bytes 1 to 3 are not read.
  void SetInput(const unsigned char* in) {
    execute_ = in[0];
    axis_ = WireU32(in + 4);
  }
  void GetOutput(unsigned char* out) const { out_.Write(out, 2); }
  void Run() {
    RunOnExecute(execute_, out_, Kept::kDoneForLife, [this] {
      const AXO_Result result = AXO_AxisRefRelease(AXO_EnvToRefRegistry(QelRefRegistryToAxoEnv(registry_)), axis_);
      // The order matters: the records go only once the kernel has let the axis go. After a failed
      // release they stay, since the axis may still exist.
      if (result == AXO_OK) ForgetAxisData(axis_);
      return result;
    });
  }

 private:
  QelRefRegistryEntity* registry_;
  std::uint8_t execute_ = 0;
  std::uint32_t axis_ = 0;
  ExecuteOutputs out_;
};

class EnvReconfigureBlock {
 public:
  static constexpr std::uint32_t kType = 47;
  static constexpr std::uint32_t kInputSize = 16;
  static constexpr std::uint32_t kOutputSize = 8;

  // The environment is looked up once, here. One that the registry gains later is not seen by this
  // block.
  explicit EnvReconfigureBlock(QelRefRegistryEntity* registry) : env_(QelRefRegistryToAxoEnv(registry)) {}
  std::uint32_t Init() { return QEL_PS_OK; }
  // Execute is byte 0, the two 16-bit counts start at 2 and 4, and the double at 8 ends the
  // 16-byte record; bytes 1, 6 and 7 are not read. Copying with memcpy puts no alignment demand on
  // the buffer.
  void SetInput(const unsigned char* in) {
    execute_ = in[0];
    std::memcpy(&commandSlots_, in + 2, 2);
    std::memcpy(&forwardCycles_, in + 4, 2);
    std::memcpy(&cycleTimeS_, in + 8, 8);
  }
  void GetOutput(unsigned char* out) const { out_.Write(out, 2); }
  void Run() {
    RunOnExecute(execute_, out_, Kept::kDoneForLife, [this]() -> std::uint32_t {
      // Init succeeds even without an environment, so its absence is reported here, when the
      // command is carried out.
      if (env_ == nullptr) return QEL_PS_FB_E_NO_ENVIRONMENT;
      return AXO_EnvReconfigure(env_, commandSlots_, forwardCycles_, cycleTimeS_);
    });
  }

 private:
  AxoEnvEntity* env_;
  std::uint8_t execute_ = 0;
  std::int16_t commandSlots_ = 0;
  std::int16_t forwardCycles_ = 0;
  double cycleTimeS_ = 0.0;
  ExecuteOutputs out_;
};

// Loads a cam file into a buffer owned by the block and creates a cam table from it. Create does
// the work in one call; Run decides when it is called and clears the reference while Execute is
// low.
class CamCreateBlock {
 public:
  static constexpr std::uint32_t kType = 69;
  // Two 4-byte fields and the Execute byte at offset 8 make 9; the record has no padding at its
  // end.
  static constexpr std::uint32_t kInputSize = 9;
  static constexpr std::uint32_t kOutputSize = 12;
  static constexpr std::uint32_t kCsv = 1;

  explicit CamCreateBlock(QelRefRegistryEntity* registry) : registry_(registry) {}
  ~CamCreateBlock() { QelOsalMemFree(file_); }
  std::uint32_t Init() { return QEL_PS_OK; }
  void SetInput(const unsigned char* in) {
    reference_ = WireU32(in);
    format_ = WireU32(in + 4);
    execute_ = in[8];
  }
  void GetOutput(unsigned char* out) const {
    out_.Write(out, 1);
    PutU32(out + 8, cam_);
  }
  // An error stays until Execute falls: the file is not read in every cycle.
  void Run() {
    if (execute_ == 0) cam_ = 0;  // the table's number goes with Done
    RunOnExecute(execute_, out_, Kept::kResultUntilFall, [this] { return Create(); });
  }

 private:
  std::uint32_t Create() {
    QelFile* const file = QelFileResolveRef(registry_, reference_);
    const std::uint32_t size = QelFileSize(file);
    // An unresolved reference and an empty file give the same error. The earlier buffer is still
    // untouched at this point.
    if (file == nullptr || size == 0) return QEL_PS_FB_E_CAM_FILE;
    // The bytes stay with the block for its life (or until the next file).
    QelOsalMemFree(file_);
    // The result replaces the freed pointer at once, so a failed allocation leaves null and the
    // next free cannot hit the old address.
    file_ = static_cast<unsigned char*>(QelOsalMemAlloc(size));
    if (file_ == nullptr) return AXO_E_NO_MEMORY;
    // A short read is an error too: 999 bytes of a 1000-byte file create no table. The buffer
    // stays owned and is freed by the next Create or the destructor.
    if (QelFileRead(file, file_, size, 0) != size) return QEL_PS_FB_E_CAM_READ;
    std::uint32_t cam = 0;
    // Only format 1 is taken as CSV. Every other value, 0 included, goes to AXO_CamRefCreate; no
    // format is rejected here.
    const AXO_Result result = format_ == kCsv
                                  ? AXO_CamRefCreateFromCsv(registry_, reinterpret_cast<const char*>(file_), size, &cam)
                                  : AXO_CamRefCreate(registry_, file_, size, &cam);
    // The local keeps anything written by a failed call out of the output record.
    if (result == AXO_OK) cam_ = cam;
    return result;
  }

  QelRefRegistryEntity* registry_;
  unsigned char* file_ = nullptr;
  std::uint32_t reference_ = 0;
  std::uint32_t format_ = 0;
  std::uint8_t execute_ = 0;
  ExecuteOutputs out_;
  std::uint32_t cam_ = 0;
};

class CamReleaseBlock {
 public:
  static constexpr std::uint32_t kType = 93;
  static constexpr std::uint32_t kInputSize = 5;
  static constexpr std::uint32_t kOutputSize = 8;

  explicit CamReleaseBlock(QelRefRegistryEntity* registry) : registry_(registry) {}
  std::uint32_t Init() { return QEL_PS_OK; }
  void SetInput(const unsigned char* in) {
    cam_ = WireU32(in);
    execute_ = in[4];
  }
  void GetOutput(unsigned char* out) const { out_.Write(out, 1); }
  void Run() {
    RunOnExecute(execute_, out_, Kept::kDoneUntilFall, [this] { return AXO_CamRefRelease(registry_, cam_); });
  }

 private:
  QelRefRegistryEntity* registry_;
  std::uint32_t cam_ = 0;
  std::uint8_t execute_ = 0;
  ExecuteOutputs out_;
};

// Runs a parameter read block of its own and feeds each cycle's result to a batch. The client sees
// the batch's record, not the inner block's outputs.
class AccumulatingReadBlock {
 public:
  static constexpr std::uint32_t kType = 94;
  static constexpr std::uint32_t kInputSize = 12;
  static constexpr std::uint32_t kOutputSize = ParameterBatch::kOutputSize;

  explicit AccumulatingReadBlock(QelRefRegistryEntity* registry) : registry_(registry) {}
  ~AccumulatingReadBlock() { AXO_FbReadParameterRelease(inner_); }
  // Must succeed before Run, which dereferences inner_ unchecked. Any failure to create the inner
  // block is reported as lack of memory.
  std::uint32_t Init() {
    return AXO_FbReadParameterCreate(registry_, &inner_) == AXO_OK && inner_ != nullptr ? QEL_PS_OK
                                                                                      : QEL_PS_E_NO_MEMORY;
  }
  void SetInput(const unsigned char* in) {
    axis_ = WireU32(in);
    enable_ = in[4];
    parameter_ = WireU32(in + 8);
  }
  void GetOutput(unsigned char* out) const { batch_.Write(out); }
  void Run() {
    AXO_FbReadParameter& inner = *inner_;
    if (enable_ == 0) {
      // The inner block gets one run with Enable at 0 so that it sees the fall. In later disabled
      // cycles its Enable is already 0 and it is not run again.
      if (inner.Enable != 0) {
        inner.Enable = 0;
        if (inner.Run != nullptr) inner.Run(&inner);
      }
      batch_.Disable();
      return;
    }
    // Values of different sources must not mix in one batch. If the input goes from parameter 5 to
    // 6, the inner block still holds 5, so 6 is copied and the batch restarts before this cycle's
    // read; next cycle both hold 6 and the batch goes on. A change made while disabled is caught
    // at the next enable.
    if (inner.Axis != axis_ || inner.ParameterNumber != parameter_) {
      inner.Axis = axis_;
      inner.ParameterNumber = parameter_;
      batch_.Restart();
    }
    inner.Enable = 1;
    if (inner.Run != nullptr) inner.Run(&inner);
    batch_.Reading(inner.Valid, inner.Error, inner.ErrorID, inner.Value);
  }

 private:
  QelRefRegistryEntity* registry_;
  AXO_FbReadParameter* inner_ = nullptr;
  std::uint32_t axis_ = 0;
  std::uint8_t enable_ = 0;
  std::uint32_t parameter_ = 0;
  ParameterBatch batch_;
};

// A new block of this kind needs an entry here, or the record size look-up below will not find its
// adapter.
const QelPsFbAdapterInfo* const kOwn[] = {
    &AxisCreateAdapterInfo(),
    &OwnAdapter<AxisReleaseBlock>::kInfo,
    &OwnAdapter<EnvReconfigureBlock>::kInfo,
    &OwnAdapter<CamCreateBlock>::kInfo,
    &OwnAdapter<CamReleaseBlock>::kInfo,
    &OwnAdapter<AccumulatingReadBlock>::kInfo,
};

}  // namespace
}  // namespace Qel::Proxy

using Qel::Proxy::OwnAdapter;

// The table is static, so the caller must not free it. The count may be left out by passing null.
const QelPsFbAdapterInfo* const* QelPsOwnAdapters(std::uint32_t* count) {
  if (count != nullptr) *count = sizeof(Qel::Proxy::kOwn) / sizeof(Qel::Proxy::kOwn[0]);
  return Qel::Proxy::kOwn;
}

// Matches by address, not by type number: the pointer must be the adapter member inside a listed
// info, and a copy of it is not found. An unknown adapter gives the same code as a null argument,
// and the sizes are then left unwritten.
std::uint32_t QelPsFbAdapterRecordSizes(const QelPsFbAdapter* adapter, std::uint32_t* inputSize,
                                        std::uint32_t* outputSize) {
  if (adapter == nullptr || inputSize == nullptr || outputSize == nullptr) return QEL_PS_E_ARGUMENT;
  for (auto list : {QelPsWrappedAdapters, QelPsOwnAdapters}) {
    std::uint32_t count = 0;
    const QelPsFbAdapterInfo* const* const infos = list(&count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (&infos[i]->adapter != adapter) continue;
      *inputSize = infos[i]->inputSize;
      *outputSize = infos[i]->outputSize;
      return QEL_PS_OK;
    }
  }
  return QEL_PS_E_ARGUMENT;
}

extern "C" {
// Points into the same static info that kOwn lists, which is what lets the size look-up recognise
// it.
const QelPsFbAdapter* QelFbAxisReleaseAdapter(void) {
  return &OwnAdapter<Qel::Proxy::AxisReleaseBlock>::kInfo.adapter;
}
// Despite Create in the name, the block behind it reconfigures an environment that already exists.
const QelPsFbAdapter* QelFbEnvCreateAdapter(void) {
  return &OwnAdapter<Qel::Proxy::EnvReconfigureBlock>::kInfo.adapter;
}
const QelPsFbAdapter* AXO_FbCamRefCreateAdapter(void) { return &OwnAdapter<Qel::Proxy::CamCreateBlock>::kInfo.adapter; }
const QelPsFbAdapter* AXO_FbCamRefReleaseAdapter(void) {
  return &OwnAdapter<Qel::Proxy::CamReleaseBlock>::kInfo.adapter;
}
const QelPsFbAdapter* AXO_FbReadParameterAccumulativeAdapter(void) {
  return &OwnAdapter<Qel::Proxy::AccumulatingReadBlock>::kInfo.adapter;
}
}  // extern "C"
