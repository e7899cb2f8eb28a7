// A slave's CoE object dictionary as its CoE and AoE servers serve it: the
// described objects plus the generated identity, device type and PDO
// objects, SDO access with the abort codes a slave answers, the complete-
// access layout, the SDO-information service data, and the test's scripting
// (aborts, delays, computed values). Used on the thread that runs the
// segment; nothing is allocated per access once built.
#ifndef ECAT_SEGMENT_SIM_OBJECT_DICTIONARY_H
#define ECAT_SEGMENT_SIM_OBJECT_DICTIONARY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ecat_segment_sim/mailbox_types.h"
#include "ecat_segment_sim/segment.h"

namespace ecatsim {

// SDO abort codes the servers answer with.
inline constexpr uint32_t kAbortToggle = 0x05030000;
inline constexpr uint32_t kAbortCommand = 0x05040001;
inline constexpr uint32_t kAbortOutOfMemory = 0x05040005;
inline constexpr uint32_t kAbortUnsupportedAccess = 0x06010000;
inline constexpr uint32_t kAbortWriteOnly = 0x06010001;
inline constexpr uint32_t kAbortReadOnly = 0x06010002;
inline constexpr uint32_t kAbortNoObject = 0x06020000;
inline constexpr uint32_t kAbortLength = 0x06070010;
inline constexpr uint32_t kAbortLengthTooHigh = 0x06070012;
inline constexpr uint32_t kAbortNoSubIndex = 0x06090011;
inline constexpr uint32_t kAbortValueRange = 0x06090030;

enum class SdoDirection : uint8_t { Upload, Download, Both };

// One SDO access: the object, whether complete (from subindex 0 or 1), the
// slave's AL state (access rights differ per state) and the virtual time.
struct SdoAccess {
  uint16_t index = 0;
  uint8_t subIndex = 0;
  bool completeAccess = false;
  uint8_t alState = kAlPreOp;
  uint64_t nowNs = 0;
};

// Supplies an entry's value on each upload; value has the entry's size.
using OdCompute = std::function<void(uint16_t index, uint8_t subIndex, uint64_t nowNs, std::span<uint8_t> value)>;

class ObjectDictionary {
 public:
  ObjectDictionary() = default;
  // The described objects; 0x1000, 0x1018, the PDO mapping objects, 0x1C00
  // and the PDO assignments (0x1C10 + SM) from the identity and PDOs unless
  // described. The description is expected checked (CheckSlaveDescription).
  explicit ObjectDictionary(const SlaveDescription& d);

  const std::vector<OdObject>& Objects() const { return objects_; }  // by ascending index
  const OdObject* Find(uint16_t index) const;
  const OdEntry* Find(uint16_t index, uint8_t subIndex) const;

  // Test access to a value as stored. False for no such entry, or a value
  // longer than the entry (variable types: its current length changes).
  bool Value(uint16_t index, uint8_t subIndex, std::vector<uint8_t>* out) const;
  bool SetValue(uint16_t index, uint8_t subIndex, std::span<const uint8_t> value);

  // Scripting per object; false for no such object. An abort code of 0 and
  // a delay of 0 take the script away, as does an empty compute function.
  bool ScriptAbort(uint16_t index, SdoDirection direction, uint32_t code);
  bool ScriptDelay(uint16_t index, uint64_t ns);
  bool SetComputed(uint16_t index, OdCompute compute);
  uint64_t Delay(uint16_t index) const;

  // SDO access; each returns 0 or the abort code. Upload fills out (zeroes
  // past the value) and *length; CheckDownload tells at the initiate whether
  // a download of `length` bytes would be taken; Download stores.
  uint32_t Upload(const SdoAccess& a, std::span<uint8_t> out, std::size_t* length);
  uint32_t CheckDownload(const SdoAccess& a, std::size_t length) const;
  uint32_t Download(const SdoAccess& a, std::span<const uint8_t> data);
  // The longest upload any object gives (complete access included).
  std::size_t LargestValue() const { return largest_; }

  // SDO-information service data (the answer's bytes 12 on, unfragmented):
  // object list (list types 0 to 5), object and entry description. Each
  // returns 0 or the error code; out must hold ServiceDataLimit() bytes. An
  // entry description carries of the value info asked for (kValueInfo*)
  // what the entry has.
  uint32_t ObjectList(uint16_t listType, std::span<uint8_t> out, std::size_t* length) const;
  uint32_t ObjectDescription(uint16_t index, std::span<uint8_t> out, std::size_t* length) const;
  uint32_t EntryDescription(uint16_t index, uint8_t subIndex, std::span<uint8_t> out, std::size_t* length,
                            uint8_t valueInfo = 0) const;
  std::size_t ServiceDataLimit() const;

 private:
  struct Script {
    uint32_t abortUpload = 0;
    uint32_t abortDownload = 0;
    uint64_t delayNs = 0;
    OdCompute compute{};
  };
  std::size_t Position(uint16_t index) const;  // objects_.size() when absent
  uint32_t UploadEntry(std::size_t object, OdEntry& e, const SdoAccess& a, std::span<uint8_t> out,
                       std::size_t* length);
  uint32_t CompleteLayout(const OdObject& o, const SdoAccess& a, bool upload, std::size_t* bytes) const;

  std::vector<OdObject> objects_{};
  std::vector<Script> scripts_{};  // parallel to objects_
  std::size_t largest_ = 0;
};

}  // namespace ecatsim

#endif
