// Values and helpers that the protocol blocks' tests share, with and without
// a bus: defined once here, so that the test files of one program compile
// together as one translation unit.
#ifndef ECAT_MAILBOX_ECATMAILBOX_TEST_HELPERS_H
#define ECAT_MAILBOX_ECATMAILBOX_TEST_HELPERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"
#include "mailbox/ecatmailbox/voe/ecatmailboxvoe.h"

namespace ecat_mailbox_test {

using Bytes = std::vector<uint8_t>;

// The mailbox of the tests without a bus: both sync managers of kSize bytes,
// kSpace of them behind the mailbox header; an FoE packet's data in it.
inline constexpr uint16_t kSize = 128;
inline constexpr uint16_t kSpace = kSize - ECAT_MBX_HEADER_SIZE;
inline constexpr uint32_t kFoEPacket = kSize - ECAT_FOE_OVERHEAD;
// What a result word holds until the block writes it.
inline constexpr uint32_t kPending = 0xEEEEEEEEu;

// n bytes seed, seed + step, seed + 2 step, ... (modulo 256).
inline Bytes Pattern(std::size_t n, uint8_t seed = 1, unsigned step = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * step);
  return b;
}

// Block sets with the one protocol block of this build.
inline EcatMailboxBlockSet OneBlockSet(std::size_t slot, const EcatMailboxBlockOps* ops) {
  EcatMailboxBlockSet set{};
  set.blocks[slot] = ops;
  return set;
}
inline EcatMailboxBlockSet AoESet() { return OneBlockSet(ECAT_MBX_BLOCK_AOE, EcatMailboxAoEBlockOfBuild()); }
inline EcatMailboxBlockSet FoESet() { return OneBlockSet(ECAT_MBX_BLOCK_FOE, EcatMailboxFoEBlockOfBuild()); }
inline EcatMailboxBlockSet SoESet() { return OneBlockSet(ECAT_MBX_BLOCK_SOE, EcatMailboxSoEBlockOfBuild()); }
inline EcatMailboxBlockSet VoESet() { return OneBlockSet(ECAT_MBX_BLOCK_VOE, EcatMailboxVoEBlockOfBuild()); }

// The VoE messages a handler heard, with the result it was called with.
struct Heard {
  uint16_t fixedAddress;
  uint32_t vendorId;
  uint16_t vendorType;
  uint32_t user;
  uint32_t direction;
  Bytes data;
  uint32_t result;
};
inline std::vector<Heard> gHeard;
inline uint32_t Listen(const EcatVoEMessage* m, uint32_t result) {
  const uint8_t* data = m->data;
  gHeard.push_back({m->fixedAddress, m->vendorId, m->vendorType, m->user, m->direction,
                    Bytes(data, data + m->length), result});
  return 0;
}

}  // namespace ecat_mailbox_test

#endif
