// Reads arbitrary bodies (items in either byte order); every text and array
// must lie inside the body, and the response built from the list must
// serialise and read back with the same number of custom parameters.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "serialize/ecat_serialize.h"

namespace {

bool Inside(const CEcatBlob* blob, const void* from, size_t length) {
  const auto* at = static_cast<const uint8_t*>(from);
  return at >= blob->Data() && length <= blob->Size() &&
         at - blob->Data() <= static_cast<ptrdiff_t>(blob->Size() - length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CEcatBlob* blob = CEcatBlob::FromBytes(data, static_cast<uint32_t>(size));
  if (blob == nullptr) return 0;
  CRPCCommand command;
  command.SetRcvData(blob);
  blob->Release();
  const int32_t count = command.RcvList().DeSerializeData();
  for (int32_t i = 0; i < count; ++i) {
    const _ECAT_VALUE& value = command.RcvList().GetValue(i)->value;
    const uint32_t low = value.type & kRpcTypeMask;
    if ((value.type & kRpcTypeLocalFlags) != 0) __builtin_trap();  // a received value owning memory
    if (low == kRpcTypeText && value.text != nullptr) {
      const size_t room = blob->Size() - static_cast<size_t>(reinterpret_cast<uint8_t*>(value.text) - blob->Data());
      if (!Inside(blob, value.text, 1) || memchr(value.text, 0, room) == nullptr) __builtin_trap();
    }
    if (low >= kRpcTypeBytes && low <= kRpcTypeArray64 && value.pointer != nullptr &&
        !Inside(blob, value.pointer, value.length))
      __builtin_trap();
  }
  if (command.CreateResponseFromRcvData(0) == 1) {
    if (command.SendList().SerializeData() != 1) __builtin_trap();
    CSerialize back;
    back.SetSerializedData(command.SendList().GetBlob());
    if (back.DeSerializeData() != command.SendList().GetSize()) __builtin_trap();
  }
  return 0;
}
