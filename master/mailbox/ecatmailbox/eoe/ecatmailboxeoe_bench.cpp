// Target: a 1,500-byte frame cut into its 16 fragments through a 128-byte
// mailbox and reassembled by another block in under 2 microseconds.
#include <benchmark/benchmark.h>

#include "mailbox/ecatmailbox/eoe/ecateoe_testbus.h"

namespace {

using namespace ecat_eoe_test;

void BM_EoEFragmentAndReassemble(benchmark::State& state) {
  Bus bus(3);
  if (bus.slaves.size() != 3) {
    state.SkipWithError("no bus");
    return;
  }
  const Bytes target = Mac(0x44);
  EcatEoEAddMacAddress(bus.Block(2), target.data(), 1);
  const Bytes frame = Frame(target, Mac(0x55), 1500);
  uint8_t message[kMailbox] = {};
  uint8_t* body = message + ECAT_MBX_HEADER_SIZE;
  message[5] = ECAT_MBX_TYPE_EOE;
  EcatMailboxEoE* from = bus.Block(0);
  EcatMailboxEoE* to = bus.Block(1);
  for (auto _ : state) {
    EcatEoeAddEthernetFrame(from, 0, 1500, frame.data(), 0);
    for (int i = 0; i < 16; ++i) {
      uint16_t length = 0;
      uint8_t flags = 0;
      EcatMailboxEoEGetNextCommand(from, body, kSpace, &length, &flags);
      message[0] = static_cast<uint8_t>(length);
      const auto total = static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + length);
      EcatMailBoxEoEParseTelegram(from, message, total, ECAT_MBX_PARSE_WRITE);
      benchmark::DoNotOptimize(EcatMailBoxEoEParseTelegram(to, message, total, ECAT_MBX_PARSE_READ));
    }
    // The switched copy leaves slave 2's ring again (one index step).
    EcatEoERemoveEthernetFrame(bus.Block(2));
  }
}
BENCHMARK(BM_EoEFragmentAndReassemble);

}  // namespace
