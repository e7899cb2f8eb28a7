// Property: any sequence of returned datagrams (data, working counter, send
// result), interleaved with mailbox cycles and bootstrap switches, leaves the
// engine consistent: counters within 1..7, parsers handed no more than the
// received message and never more than SM-in, no fault of memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"

namespace {

constexpr std::size_t kMaxInput = 4096;

void Check(bool property) {
  if (!property) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // All six blocks present; a 64-byte SM-out and a 48-byte SM-in in frames of
  // 60 bytes, so that both sides come in several fragments.
  static ecat_mailbox_test::Box box(ecat_mailbox_test::Desc(64, 48, {1, 2, 3, 4, 5, 15}));
  static const bool framed = box.init == ECAT_S_NOERROR && EcatMailBoxSetMaxFrameSize(box.mb, 0, 60, 0) == 0;
  if (!framed) __builtin_trap();
  uint8_t input[kMaxInput];
  const std::size_t n = size < kMaxInput ? size : kMaxInput;
  std::memcpy(input, data, n);
  EcatMailBox* mb = box.mb;
  EcatMailboxSetState(mb, ECAT_MBX_STATE_OFF);  // every input from fresh counters
  EcatMailBoxSetBootstrapParams(box.slave, 0);
  mb->repeatRequest = 0;
  std::size_t at = 0;
  while (at + 2 <= n) {
    const uint8_t op = input[at++];
    const uint8_t length = input[at++];
    const std::size_t take = length < n - at ? length : n - at;
    switch (op % 6) {
      case 0: {  // a read answer: bytes, working counter, send result
        std::vector<uint8_t> message(input + at, input + at + take);
        const uint16_t wkc = (op >> 3) & 1u ? 0 : 1;
        const uint32_t result = (op >> 4) == 1 ? ECAT_E_FRAMERECVTIMEOUT : (op >> 4) == 2 ? ECAT_E_CANTRECVFRAME : 0;
        box.Answer(message, wkc, result);
        at += take;
        break;
      }
      case 1:
        box.Next(nullptr, static_cast<uint16_t>(2 + (length & 7)));
        break;
      case 2:
        box.ReturnWrites();
        break;
      case 3:
        EcatMailBoxSetBootstrapParams(box.slave, length & 1u);
        break;
      case 4: {
        ecat_mailbox_test::TestBlock* block = ecat_mailbox_test::BlockOf(mb, mb->protocols[length % 6]);
        ecat_mailbox_test::Queue(block, std::vector<uint8_t>(input + at, input + at + take));
        at += take;
        break;
      }
      default: {
        // A returned fragment on its own, with the bytes of the buffer as
        // they are.
        EcatMailboxFragments& side = (length & 1u) != 0 ? mb->reads : mb->writes;
        if (side.count == 0) break;
        EcatMailboxFragment& f = side.items[(length >> 1) % side.count];
        f.command->init.receivedWkc = (length >> 4) & 1u;
        EcatMailBoxParseTelegram(mb, f.command, 0);
        break;
      }
    }
    Check(mb->writeCounter >= 1 && mb->writeCounter <= 7);
    Check(mb->readCounter >= 1 && mb->readCounter <= 7);
    for (uint32_t type : {1u, 2u, 3u, 4u, 5u, 15u}) {
      const ecat_mailbox_test::TestBlock* block = ecat_mailbox_test::BlockOf(mb, type);
      Check(block->lastReadLength <= mb->inSize);
      if (block->lastReadLength >= 6)
        Check(static_cast<uint16_t>(block->lastRead[0] | block->lastRead[1] << 8) + 6u == block->lastReadLength);
    }
  }
  return 0;
}
