// Property: for any described object (up to 32 entries of any bit length up
// to 2,048, data type, access and described flag) and any count, preparing
// the complete-access buffers either fails leaving the object as it was or
// lays out every entry inside its buffer; a value written into the download
// buffer reads back unchanged, touches no other entry's bits, and reads
// from the upload buffer never write past the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ecatmqel/ecat_result.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod.h"
#include "osal/ecat_osal.h"

namespace {

constexpr std::size_t kEntryBytes = 5;  // bit length (2), data type, access, flags
constexpr uint32_t kMaxEntries = 32;

uint32_t Bytes(uint32_t bits) { return (bits + 7u) / 8u; }
bool Bit(const uint8_t* b, uint32_t i) { return ((b[i / 8] >> (i % 8)) & 1u) != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const uint32_t entries = 1u + data[0] % kMaxEntries;
  const auto count = static_cast<uint8_t>(data[1] % (entries + 2u));
  std::size_t at = 2;
  auto* desc = static_cast<EcatSlaveODObjectDesc*>(EcatMallocEx(sizeof(EcatSlaveODObjectDesc)));
  if (desc == nullptr) __builtin_trap();
  std::memset(desc, 0, sizeof(*desc));
  desc->maxSubIndex = static_cast<uint8_t>(entries);
  desc->entryCount = static_cast<uint16_t>(entries + 1u);
  desc->entries = static_cast<EcatSlaveODEntryDesc**>(EcatMallocEx(sizeof(void*) * (entries + 1u)));
  std::memset(desc->entries, 0, sizeof(void*) * (entries + 1u));
  for (uint32_t sub = 1; sub <= entries && at + kEntryBytes <= size; ++sub, at += kEntryBytes) {
    EcatSlaveODEntryDesc* e = nullptr;
    if (EcatSlaveOEntryDescCreate(&e) != 0) __builtin_trap();
    e->bitLength = static_cast<uint16_t>((data[at] | data[at + 1] << 8) % 2049u);
    e->dataType = data[at + 2] & 1u;
    e->access = data[at + 3] & 0x3Fu;
    if ((data[at + 4] & 1u) == 0) {
      e->name = static_cast<char*>(EcatMallocEx(1));
      e->name[0] = '\0';
    }
    desc->entries[sub] = e;
  }
  const uint32_t code = EcatSlaveODPrepareCABuffers(desc, count);
  if (code != 0 && (desc->upload != nullptr || desc->download != nullptr || desc->caEntryCount != 0)) __builtin_trap();
  if (code == 0) {
    for (uint32_t sub = 1; sub <= count; ++sub) {
      const EcatSlaveODEntryDesc* e = desc->entries[sub];
      const uint32_t bits = e->bitLength;
      const uint32_t down = e->downloadBitOffset;
      const uint32_t up = e->uploadBitOffset;
      if (down != ECAT_OD_NO_OFFSET && down + bits > desc->downloadSize * 8u) __builtin_trap();
      if (up != ECAT_OD_NO_OFFSET && up + bits > desc->uploadSize * 8u) __builtin_trap();
      // Exactly as long as the entry, so that ASan sees any overread.
      std::vector<uint8_t> v(Bytes(bits) > 0 ? Bytes(bits) : 1u);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(data[(at + i) % size] ^ sub);
      std::vector<uint8_t> before;
      if (desc->download != nullptr) before.assign(desc->download, desc->download + desc->downloadSize);
      if (EcatSlaveODSetCDValue(desc, static_cast<uint8_t>(sub), v.data()) == 0 && bits > 0) {
        std::vector<uint8_t> back(Bytes(bits));
        CAGetValue(desc->download, back.data(), bits, down);
        for (uint32_t i = 0; i < desc->downloadSize * 8u; ++i) {
          const bool inside = i >= down && i < down + bits;
          const bool want = inside ? Bit(v.data(), i - down) : Bit(before.data(), i);
          if (Bit(desc->download, i) != want) __builtin_trap();
        }
        for (uint32_t i = 0; i < bits; ++i)
          if (Bit(back.data(), i) != Bit(v.data(), i)) __builtin_trap();
      }
      const uint32_t room = data[(at + sub) % size] % 260u;
      std::vector<uint8_t> out(room > 0 ? room : 1u);
      uint32_t length = room;
      if (EcatSlaveODGetCAValue(desc, static_cast<uint8_t>(sub), out.data(), &length) == 0 && length > room)
        __builtin_trap();
    }
  }
  EcatSlaveODescDestroy(desc);
  return 0;
}
