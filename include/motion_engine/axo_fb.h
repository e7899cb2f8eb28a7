// The function-block templates: every block of the motion core, and the
// blocks of the fieldbus plug-ins, are objects derived from these, created
// and released through exported plain functions and run through the `Run`
// field of their public record.
//
// A block object starts with its virtual-table pointer, followed by its
// public record (the first data member of FunctionBlock<T>), then the members
// of its family and its own. A record pointer is turned back into its block
// by that fixed position (asserted below), so the host only ever holds the
// record.
//
// Families:
// - ExecuteFB<T,R>: edge-triggered one-shot block (`Execute`; `Done`, `Busy`,
//   `Error`, `ErrorID`). OnExecute runs on a rising edge, ExecuteHandler in
//   every Run while mainState is 0 (busy), OnDisable in the first Run that
//   sees `Execute` low after the block ended (1 done, 2 error).
// - EnableFB<T,R>: level-triggered block (`Enable`; `Valid`, `Busy`, `Error`,
//   `ErrorID`). EnableHandler in every Run while `Enable` is high, OnDisable
//   once when it falls.
// R is the family's result type (AXO_Result in the motion core).
//
// Threads: Create, Run and Release of one block run on one thread at a time
// (the host's cycle or the proxy server's state thread); nothing here locks.
// Run on a record whose block was released, and Release of a record that no
// create function of the same library made, are the caller's faults and are
// not detected.
//
// Only public types are used here; the record types are the blocks' own.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

namespace Qel {

// Writes the output flags a record has (the others do not exist in it).
namespace FbRecord {

template <class T>
void ClearOutputs(T& r) {
  if constexpr (requires { r.Done; }) r.Done = 0;
  if constexpr (requires { r.Valid; }) r.Valid = 0;
  if constexpr (requires { r.Busy; }) r.Busy = 0;
  if constexpr (requires { r.Active; }) r.Active = 0;
  if constexpr (requires { r.CommandAborted; }) r.CommandAborted = 0;
  if constexpr (requires { r.Error; }) r.Error = 0;
  r.ErrorID = 0;
}

// Every flag 0 but `Error` 1, and `ErrorID` the code.
template <class T, class R>
void SetError(T& r, R code) {
  ClearOutputs(r);
  r.Error = 1;
  r.ErrorID = code;
}

}  // namespace FbRecord

template <class T>
class FunctionBlock {
 public:
  using Record = T;

  virtual ~FunctionBlock() = default;
  virtual void Run() = 0;

  // The block of a record handed out by a create function.
  static FunctionBlock* FromRecord(T* r) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(FunctionBlock, record) == kRecordOffset, "the record follows the table pointer");
#pragma GCC diagnostic pop
    return reinterpret_cast<FunctionBlock*>(reinterpret_cast<unsigned char*>(r) - kRecordOffset);
  }

  T record;

 protected:
  explicit FunctionBlock(const T& seed) : record(seed) {}
  FunctionBlock(const FunctionBlock&) = delete;
  FunctionBlock& operator=(const FunctionBlock&) = delete;

 private:
  static constexpr std::size_t kRecordOffset = (sizeof(void*) + alignof(T) - 1) / alignof(T) * alignof(T);
};

template <class T, class R>
class ExecuteFB : public FunctionBlock<T> {
 public:
  void Run() override {
    T& r = this->record;
    const std::uint8_t execute = r.Execute;
    bool handled = false;
    if (previousExecute == 0 && execute != 0) {
      if (running == 0) {
        OnExecute();
        running = 1;
      } else {
        if (restartOnEdge != 0) {
          OnDisable();
          mainState = 0;
          OnExecute();
          running = 1;
        }
        if (mainState == 0) ExecuteHandler();
        handled = true;
      }
    } else if (running == 0) {
      return;
    }
    if (!handled) {
      if (mainState == 0) {
        ExecuteHandler();
      } else if (execute == 0) {
        OnDisable();
        running = 0;
        mainState = 0;
        restartOnEdge = 1;
      }
    }
    if (mainState != previousMainState) OnMainStateChanged();
    previousMainState = mainState;
    previousExecute = execute;
  }

  virtual void OnExecute() {}
  virtual void OnDisable() { FbRecord::ClearOutputs(this->record); }
  virtual void ExecuteHandler() {}
  virtual void OnMainStateChanged() {}

  // The standard error report: flags 0 but `Error`, `ErrorID` the code,
  // mainState 2.
  void Fail(R code) {
    FbRecord::SetError(this->record, code);
    mainState = 2;
  }

  std::uint8_t previousExecute = 0;
  std::uint8_t running = 0;
  std::uint32_t mainState = 0;  // 0 busy, 1 done, 2 error
  std::uint32_t previousMainState = 0;
  std::uint8_t restartOnEdge = 1;
  QelRefRegistryEntity* registry;

 protected:
  ExecuteFB(const T& seed, QelRefRegistryEntity* entity) : FunctionBlock<T>(seed), registry(entity) {}
};

template <class T, class R>
class EnableFB : public FunctionBlock<T> {
 public:
  void Run() override {
    const std::uint8_t enable = this->record.Enable;
    if (enable != 0) {
      EnableHandler();
      previousEnable = enable;
    } else if (previousEnable != 0) {
      OnDisable();
      previousEnable = 0;
    }
  }

  virtual void EnableHandler() {}
  virtual void OnDisable() { FbRecord::ClearOutputs(this->record); }

  std::uint8_t previousEnable = 0;
  QelRefRegistryEntity* registry;

 protected:
  EnableFB(const T& seed, QelRefRegistryEntity* entity) : FunctionBlock<T>(seed), registry(entity) {}
};

// The run entries of the two families: the `Run` field of their records.
// Null is ignored; the block's own Run runs whatever R names.
template <class T, class R>
void FbExecuteRun(T* r) {
  if (r != nullptr) FunctionBlock<T>::FromRecord(r)->Run();
}

template <class T, class R>
void FbEnableRun(T* r) {
  if (r != nullptr) FunctionBlock<T>::FromRecord(r)->Run();
}

}  // namespace Qel
