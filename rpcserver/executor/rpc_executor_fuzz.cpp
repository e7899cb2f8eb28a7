// Arbitrary request bodies through the dispatcher: a malformed code or
// result answers 0xFFFFFFFF with nothing changed, only codes that have a
// command reach their (recording) handler, the result holds one of the
// dispatcher's codes unless a handler ran, and the response serialises.
// The same body then runs through the real handler rows (no master bound:
// every master function answers 0x8004), which write only into arrays the
// request owns and answer one of the frame's own codes.
#include <stddef.h>
#include <stdint.h>

#include "ecatmqel/ecat_result.h"
#include "executor/rpc_executor.h"

namespace {

class RecordingHandlers : public CRPCExecutor {
 public:
  uint32_t handled = 0xFFFFFFFF;

 protected:
  uint32_t HandleCommand(uint32_t code, CRPCCommand&, _ECAT_VALUE& result, _ECAT_VALUE* master) override {
    if (master == nullptr && code != 43 && code != 44 && code != 60) __builtin_trap();
    handled = code;
    result.value = 0x1234;
    return 0x4321;
  }
};

uint8_t RefuseOdd(uint16_t code) { return (code & 1) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CEcatBlob* blob = CEcatBlob::FromBytes(data, static_cast<uint32_t>(size));
  if (blob == nullptr) return 0;
  CRPCCommand command;
  command.SetRcvData(blob);
  blob->Release();
  command.RcvList().DeSerializeData();
  RecordingHandlers executor;
  // The last byte picks the callback, so refusals are explored too.
  if (size != 0 && (data[size - 1] & 1) != 0) executor.SetCommandCallback(RefuseOdd);
  const _ECAT_VALUE* result = command.GetRcvCustomParam(1);
  const uint32_t before = result != nullptr ? result->value : 0;
  const uint32_t returned = executor.ProcessCommand(command);
  if (returned == kRpcMalformedRequest) {
    if (executor.handled != 0xFFFFFFFF || (result != nullptr && result->value != before)) __builtin_trap();
  } else if (executor.handled != 0xFFFFFFFF) {
    const uint32_t code = executor.handled;
    if (code > kRpcMaxCommandCode || code == 26 || code == 118 || returned != 0x4321) __builtin_trap();
  } else {
    const uint32_t code = result->value;
    if (returned != 0 || (code != ECAT_E_INVALIDARG && code != ECAT_E_NORIGHTS && code != ECAT_E_NOTIMPL))
      __builtin_trap();
  }
  command.CreateResponseFromRcvData(returned);
  command.SendList().SerializeData();

  CEcatBlob* again = CEcatBlob::FromBytes(data, static_cast<uint32_t>(size));
  if (again == nullptr) return 0;
  CRPCCommand real;
  real.SetRcvData(again);
  again->Release();
  real.RcvList().DeSerializeData();
  CRPCExecutor handlers;
  const uint32_t answered = handlers.ProcessCommand(real);
  if (answered != kRpcMalformedRequest) {
    const uint32_t code = real.GetRcvCustomParam(1)->value;
    if (answered != 0 || (code != ECAT_S_NOERROR && code != ECAT_E_NOMEMORY && code != ECAT_E_INVALIDARG &&
                          code != ECAT_E_NOTIMPL))
      __builtin_trap();
  }
  real.CreateResponseFromRcvData(answered);
  real.SendList().SerializeData();
  return 0;
}
