// Units from any network peer into the gateway, datagram records and stream
// chunks in any mix (each piece: a kind byte, a 2-byte length, the bytes),
// over a bridge of simulated slaves that answer at once: nothing crashes or
// reads out of bounds, every answer going out is a whole frame of at most
// 1498 bytes, and no more requests are held than the gateway's bound.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "gateway/gateway_test_bridge.h"

namespace {

constexpr uint32_t kUdp = 1, kStreams = 2;

// Whole frames of at most 1498 bytes, each in a whole record on the
// datagram channel.
void CheckAnswers(gateway_test::LockedReactor& reactor, uint32_t channel, bool datagram) {
  const std::vector<uint8_t> sent = reactor.Sent(channel);
  for (size_t at = 0; at < sent.size();) {
    size_t frame = at;
    if (datagram) {
      FSUdpRecordHead head{};
      if (sent.size() - at < sizeof head) __builtin_trap();
      memcpy(&head, sent.data() + at, sizeof head);
      if (head.sent != 0 || head.length > kGatewayFrameMax || head.length > sent.size() - at - sizeof head)
        __builtin_trap();
      frame = at + sizeof head;
      if ((2u + ((sent[frame] | sent[frame + 1] << 8) & 0x7FF)) != head.length) __builtin_trap();
      at = frame + head.length;
    } else {
      if (sent.size() - at < 2) __builtin_trap();
      const size_t length = 2u + ((sent[at] | sent[at + 1] << 8) & 0x7FF);
      if (length > kGatewayFrameMax || length > sent.size() - at) __builtin_trap();
      at += length;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gateway_test::Bridge bridge;
  bridge.Add(1001);
  bridge.Add(1002).size = 1500;
  bridge.Add(1003).mailbox = false;
  gateway_test::LockedReactor reactor;
  reactor.Open(kUdp);
  for (uint32_t s = 0; s < kStreams; ++s) reactor.Open(kUdp + 1 + s);
  {
    CEcatOverUDP gateway;
    const MasterApiUdpMailbox table = gateway_test::Bridge::Table();
    gateway.SetApi(&table);
    gateway.SetMaster(gateway_test::kMaster);
    gateway.SetSocketThread(&reactor);
    for (size_t at = 0; at + 3 <= size;) {
      const uint8_t kind = data[at];
      const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
      const std::vector<uint8_t> piece(data + at + 3, data + at + 3 + length);
      at += 3 + length;
      if ((kind & 1) != 0) {
        const std::vector<uint8_t> record = gateway_test::Record(piece);
        gateway.ProcessInputData(kUdp, reactor.Feed(kUdp, record.data(), record.size()), 1);
      } else {
        const uint32_t channel = kUdp + 1 + (kind >> 1) % kStreams;
        gateway.ProcessInputData(channel, reactor.Feed(channel, piece.data(), piece.size()), 0);
      }
      if (gateway.RequestsHeld() > kGatewayRequests) __builtin_trap();
    }
    gateway.SetSocketThread(nullptr);
    if (gateway.RequestsHeld() != 0) __builtin_trap();
  }
  CheckAnswers(reactor, kUdp, true);
  for (uint32_t s = 0; s < kStreams; ++s) CheckAnswers(reactor, kUdp + 1 + s, false);
  return 0;
}
