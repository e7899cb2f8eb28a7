// The frame of the adapters with blocks of their own: each block is one
// allocation of the host allocator made by Create and freed by Release. A
// block type B gives kType, kInputSize, kOutputSize, a constructor from the
// registry, Init() (0 or a Create result), SetInput, GetOutput and Run.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "adapters/qel_fb_adapter_info.h"
#include "host_os/qel_osal.h"

namespace Qel::Proxy {

// Little-endian words of the wire records (the hosts are little-endian).
inline std::uint32_t WireU32(const unsigned char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
inline void PutU32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

// The outputs of an Execute-driven own block: Done, Error, ErrorID.
struct ExecuteOutputs {
  std::uint8_t done = 0;
  std::uint8_t error = 0;
  std::uint32_t errorId = 0;

  void Clear() {
    done = error = 0;
    errorId = 0;
  }
  void Fail(std::uint32_t code) {
    error = 1;
    errorId = code;
  }
  // 0 sets Done (and clears an earlier error), anything else is the ErrorID.
  void Finish(std::uint32_t result) {
    if (result != 0) return Fail(result);
    Clear();
    done = 1;
  }
  // Done at 0, Error at errorAt (Busy, always 0, between them), ErrorID at 4.
  void Write(unsigned char* out, std::uint32_t errorAt) const {
    out[0] = done;
    if (errorAt == 2) out[1] = 0;
    out[errorAt] = error;
    PutU32(out + 4, errorId);
  }
};

// What an Execute-driven own block keeps of its result.
enum class Kept : std::uint8_t {
  kDoneForLife,      // Done stays, Execute falling or not; an error is tried again while Execute is high
  kDoneUntilFall,    // Execute falling clears the outputs; an error is tried again while Execute is high
  kResultUntilFall,  // Execute falling clears the outputs; an error too waits for it
};

// The Execute handling of an own block, once a cycle: with Execute low the
// outputs clear (unless Done is kept for life); with Execute high and no kept
// result, `act` runs and gives the result (0 sets Done, else the ErrorID).
template <class Act>
void RunOnExecute(std::uint8_t execute, ExecuteOutputs& out, Kept kept, Act&& act) {
  if (execute == 0) {
    if (kept != Kept::kDoneForLife) out.Clear();
    return;
  }
  if (out.done != 0 || (kept == Kept::kResultUntilFall && out.error != 0)) return;
  out.Finish(act());
}

template <class B>
struct OwnAdapter {
  static std::uint32_t Create(QelRefRegistryEntity* registry, void** handle) {
    if (registry == nullptr || handle == nullptr) return QEL_PS_E_ARGUMENT;
    void* const memory = QelOsalMemAlloc(sizeof(B));
    if (memory == nullptr) return QEL_PS_E_NO_MEMORY;
    B* const block = new (memory) B(registry);
    const std::uint32_t result = block->Init();
    if (result != QEL_PS_OK) {
      block->~B();
      QelOsalMemFree(memory);
      return result;
    }
    *handle = block;
    return QEL_PS_OK;
  }
  static void Release(void* handle) {
    if (handle == nullptr) return;
    B* const block = static_cast<B*>(handle);
    block->~B();
    QelOsalMemFree(block);
  }
  static std::uint32_t Set(void* handle, const void* input) {
    if (handle == nullptr || input == nullptr) return QEL_PS_E_ARGUMENT;
    static_cast<B*>(handle)->SetInput(static_cast<const unsigned char*>(input));
    return QEL_PS_OK;
  }
  static std::uint32_t Get(void* handle, void* output) {
    if (handle == nullptr || output == nullptr) return QEL_PS_E_ARGUMENT;
    static_cast<B*>(handle)->GetOutput(static_cast<unsigned char*>(output));
    return QEL_PS_OK;
  }
  static void Run(void* handle) {
    if (handle != nullptr) static_cast<B*>(handle)->Run();
  }

  static constexpr QelPsFbAdapterInfo kInfo{{B::kType, Create, Release, Set, Get, Run}, B::kInputSize, B::kOutputSize};
};

const QelPsFbAdapterInfo& AxisCreateAdapterInfo();

}  // namespace Qel::Proxy
