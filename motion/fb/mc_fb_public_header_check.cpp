// The block templates as a plug-in builds on them: this file includes the
// public template header and nothing else (its include path holds only the
// public headers), derives one block from each family with a record of its
// own, and instantiates every template it offers. It is compiled, never run.
#include "motion_engine/axo_fb.h"

namespace {

struct PlugInExecuteRecord {
  std::uint32_t Axis;
  std::uint8_t Execute;
  std::uint8_t Done;
  std::uint8_t Busy;
  std::uint8_t Error;
  std::uint32_t ErrorID;
  void (*Run)(PlugInExecuteRecord*);
};

struct PlugInEnableRecord {
  std::uint32_t Axis;
  std::uint8_t Enable;
  std::uint8_t Valid;
  std::uint8_t Busy;
  std::uint8_t Error;
  std::uint32_t ErrorID;
  double Value;
  void (*Run)(PlugInEnableRecord*);
};

class PlugInExecute final : public Qel::ExecuteFB<PlugInExecuteRecord, std::uint32_t> {
 public:
  explicit PlugInExecute(QelRefRegistryEntity* registry)
      : ExecuteFB(PlugInExecuteRecord{0, 0, 0, 0, 0, 0, &Qel::FbExecuteRun<PlugInExecuteRecord, std::uint32_t>},
                  registry) {}
  void OnExecute() override {
    if (record.Axis == 0) {
      Fail(1);
      return;
    }
    record.Busy = 1;
  }
  void ExecuteHandler() override {
    Qel::FbRecord::ClearOutputs(record);
    record.Done = 1;
    mainState = 1;
  }
};

class PlugInEnable final : public Qel::EnableFB<PlugInEnableRecord, std::uint32_t> {
 public:
  explicit PlugInEnable(QelRefRegistryEntity* registry)
      : EnableFB(PlugInEnableRecord{0, 0, 0, 0, 0, 0, 0.0, &Qel::FbEnableRun<PlugInEnableRecord, std::uint32_t>},
                 registry) {}
  void EnableHandler() override {
    record.Valid = 1;
    record.Value = 1.0;
  }
  void OnDisable() override { Qel::FbRecord::SetError(record, std::uint32_t{0}); }
};

}  // namespace

// Reached from outside so that the compiler keeps every instantiation.
void QelFbPublicHeaderCheck(QelRefRegistryEntity* registry) {
  PlugInExecute e(registry);
  e.record.Run(&e.record);
  PlugInEnable n(registry);
  n.record.Run(&n.record);
  static_cast<void>(Qel::FunctionBlock<PlugInExecuteRecord>::FromRecord(&e.record));
}
