// The CamTableSelect block: a private copy of a cam table with the coupling
// flags, registered as a selected record for CamIn blocks to copy.
#include <cstring>

#include "fb/mc_cam_table.h"
#include "fb/mc_fb_motion.h"
#include "motion_engine/axo_fb_cam.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo {

// Positional values in the field order of AXO_FbCamTableSelect; a field added to the record needs
// its value at the same place here.
template <>
const AXO_FbCamTableSelect fb_default<AXO_FbCamTableSelect> = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, AXO_OK, 0, Qel::FbExecuteRun<AXO_FbCamTableSelect, AXO_Result>};

// Each execution drops the previous selection before trying the new one, so after a failed
// execution nothing is registered and CamTableID is 0.
class FbCamTableSelectPrivate final : public Qel::ExecuteFB<AXO_FbCamTableSelect, AXO_Result> {
 public:
  explicit FbCamTableSelectPrivate(QelRefRegistryEntity* entity)
      : ExecuteFB(fb_default<AXO_FbCamTableSelect>, entity) {}
  // The registry refers to selected_, a member, so it is detached while this object still exists.
  ~FbCamTableSelectPrivate() override { Withdraw(); }

  void OnExecute() override {
    Withdraw();
    const AXO_Result code = Select();
    if (code != AXO_OK) {
      Fail(code);
      // The handle of the earlier selection was withdrawn above, so it must not stay in the
      // output.
      record.CamTableID = 0;
      return;
    }
    Qel::FbRecord::ClearOutputs(record);
    record.ErrorID = AXO_OK;
    record.CamTableID = handle_;
    record.Done = 1;
    mainState = 1;
  }

 private:
  AXO_Result Select() {
    const AXO_FbCamTableSelect& r = record;
    AxoAxis* const slave = AxoFbResolveAxis(registry, r.Slave);
    AxoAxis* const master = AxoFbResolveAxis(registry, r.Master);
    if (slave == nullptr || master == nullptr) return AXO_E_NO_AXIS;
    if (master == slave) return AXO_E_SAME_AXIS;
    // Mode 1 is a known mode without support and gets its own code; 2 and above are out of range.
    if (r.ExecutionMode > 1) return AXO_E_EXECUTION_MODE;
    if (r.ExecutionMode == 1) return AXO_E_NOT_SUPPORTED;
    qel::math::MultiFunction* const table = AxoCamTableResolveRef(registry, r.CamTable);
    if (table == nullptr) return AXO_E_CAM_TABLE_NOT_FOUND;
    // The source only borrows the resolved table. The copy clones it, so the block's selection
    // outlives a release of CamTable.
    const AxoCamTableSelected source{table, r.MasterAbsolute, r.SlaveAbsolute, r.Periodic, 0};
    const AXO_Result copied = AxoCamTableSelectedCopy(&selected_.record, &source);
    if (copied != AXO_OK) return copied == AXO_E_NULL_ARGUMENT ? AXO_E_CAM_TABLE_NOT_FOUND : copied;
    const AXO_Result attached = AxoCamAttach(registry, &selected_, AxoCamCreator::Selected, &handle_);
    if (attached != AXO_OK) {
      // Frees the clone made above, which no handle names.
      Withdraw();
      return attached;
    }
    return AXO_OK;
  }

  // The registered record leaves the registry before its table is freed.
  void Withdraw() {
    // Handle 0 means nothing is attached, so this can run before the first selection, after a
    // failed one and again in the destructor.
    if (handle_ != 0) QelRefRegistryDetachObject(registry, handle_);
    handle_ = 0;
    delete selected_.record.table;
    // Cleared because the next Withdraw deletes this pointer again, which does nothing on null.
    selected_.record.table = nullptr;
  }

  AxoCamTableSelectedObject selected_;
  std::uint32_t handle_ = 0;  // of selected_, 0 while not registered
};

}  // namespace Qel::Axo

extern "C" {

AXO_Result AXO_FbCamTableSelectCreate(QelRefRegistryEntity* entity, AXO_FbCamTableSelect** record) {
  return Qel::Axo::AxoFbCreate<Qel::Axo::FbCamTableSelectPrivate>(entity, record);
}

void AXO_FbCamTableSelectRelease(AXO_FbCamTableSelect* record) { Qel::Axo::AxoFbRelease(record); }

}  // extern "C"
