// Target: a CoE segment round trip (the request written into SM0, the
// answer read from SM1, each a frame through the step-mode driver) under 5 us.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/sim_driver.h"

namespace {

using namespace ecatsim;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kOut = 0x1000, kIn = 0x1080, kSm = 128;
constexpr std::size_t kData = 16 + 10;  // where the datagram's data start

Bytes Frame(uint8_t command, uint16_t offset, const Bytes& data) {
  Bytes f(kData + data.size() + 2, 0);
  // The high byte of the data length is fixed at 0, so data must stay below 256 bytes; the longest
  // here is the 128-byte mailbox.
  const uint8_t head[kData] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x88, 0xA4, 0, 0, command,
                               0x80, 0x01, 0x10, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                               static_cast<uint8_t>(data.size()), 0, 0, 0};
  std::memcpy(f.data(), head, kData);
  std::memcpy(f.data() + kData, data.data(), data.size());
  const auto header = static_cast<uint16_t>((f.size() - 16) | 0x1000u);
  f[14] = static_cast<uint8_t>(header);
  f[15] = static_cast<uint8_t>(header >> 8);
  return f;
}

// A CoE message padded to SM0, in a write frame.
Bytes Request(std::initializer_list<uint8_t> sdo) {
  // Length 10 covers the two CoE header bytes and the eight SDO bytes; padding to 128 lets the
  // write reach SM0's last byte.
  Bytes m = {10, 0, 0, 0, 0, 0x03, 0x00, 0x20};
  m.insert(m.end(), sdo.begin(), sdo.end());
  m.resize(kSm, 0);
  return Frame(kFpwr, kOut, m);
}

// Keeps an upload of 0x2004 going across calls: last selects an initiate or a segment request, and
// toggle picks one of the two prebuilt segment frames. Members are destroyed in reverse order, so
// servers can still detach from segment.
struct RoundTrips {
  std::unique_ptr<Segment> segment;
  std::unique_ptr<MailboxServers> servers;
  std::unique_ptr<SimDriver> driver;
  Bytes initiate = Request({0x40, 0x04, 0x20, 0x00, 0, 0, 0, 0});
  std::array<Bytes, 2> segments = {Request({0x60, 0, 0, 0, 0, 0, 0, 0}), Request({0x70, 0, 0, 0, 0, 0, 0, 0})};
  Bytes read = Frame(kFprd, kIn, Bytes(kSm, 0));
  std::array<uint8_t, kMaxFrameSize> answerBytes{};
  const uint8_t* answer = nullptr;  // answerBytes once an answer came
  uint8_t counter = 0;
  uint8_t toggle = 0;
  bool last = true;  // the transfer ended: the next request is an initiate

  bool Send(Bytes& frame) {
    // A null pointer after delivery means the callback did not run, so an old answer cannot pass
    // for a new one.
    answer = nullptr;
    tagEcatDriver& t = driver->Table();
    if (t.SendFrame(t.UserData, frame.data(), static_cast<uint16_t>(frame.size()), 0) != ECAT_S_NOERROR) return false;
    driver->DeliverPending();
    return answer != nullptr && answer[frame.size() - 2] == 1;
  }
  // One request and its answer; false when either went wrong.
  bool RoundTrip() {
    Bytes& request = last ? initiate : segments[toggle];
    counter = static_cast<uint8_t>(counter % 7 + 1);
    request[kData + 5] = static_cast<uint8_t>(0x03 | counter << 4);
    if (!Send(request) || !Send(read)) return false;
    // Six mailbox header bytes and two CoE bytes precede the SDO command.
    const uint8_t command = answer[kData + 8];
    if (last) {
      // 0x41 opens a segmented transfer; any other command returns false and leaves last set, so
      // the next call starts afresh.
      last = command != 0x41;  // a normal initiate answer: segments follow
      toggle = 0;
      return !last;
    }
    // An upload segment answer has the top three bits clear and repeats the request's toggle bit:
    // 0x10 is right for toggle 1 and wrong for toggle 0.
    if ((command & 0xE0) != 0 || ((command >> 4) & 1) != toggle) return false;
    last = (command & 1) != 0;
    toggle ^= 1;
    return true;
  }
};

void BM_CoeSegmentRoundTrip(benchmark::State& state) {
  DescriptionBuilder b;
  b.Slave("Drive").Mailbox({kOut, kSm}, {kIn, kSm}, kMailboxCoE);
  // At up to 119 bytes a segment, one upload takes about 67 segments, so initiates are a small
  // share of the measured round trips.
  b.Object(0x2004, kObjectVar).ObjectEntry(0, kDtDomain, 8 * 8000, kAccessReadWrite, Bytes(8000, 0x5A));
  Description d;
  DescriptionError error;
  RoundTrips r;
  if (b.Build(&d, &error) != SimStatus::Ok || (r.segment = CreateSegment(d, &error)) == nullptr) {
    state.SkipWithError(error.message.c_str());
    return;
  }
  r.servers = std::make_unique<MailboxServers>(*r.segment, d.slaves);
  r.driver = std::make_unique<SimDriver>(*r.segment, Delivery::Deferred);
  tagEcatDriver& t = r.driver->Table();
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  t.Open(t.UserData, name, 0);
  // A lambda without captures fits the plain callback, with r passed as the user pointer. The copy
  // keeps the answer readable after the callback returns.
  t.SetCallback(t.UserData, [](void* user, uint8_t* frame, uint16_t length, uint16_t) {
    auto& self = *static_cast<RoundTrips*>(user);
    std::memcpy(self.answerBytes.data(), frame, length);
    self.answer = self.answerBytes.data();
  }, &r);
  const uint8_t address[2] = {0x01, 0x10};
  r.segment->Write(0, kRegStationAddress, address);
  // Two eight-byte sync manager settings: 0x1000 written by the master and 0x1080 read by it, 128
  // bytes each, both enabled.
  Bytes setup = {0x00, 0x10, kSm, 0, 0x06, 0, 1, 0, 0x80, 0x10, kSm, 0, 0x02, 0, 1, 0};
  Bytes sms = Frame(kFpwr, kRegSyncManager, setup);
  Bytes preop = Frame(kFpwr, kRegAlControl, {kAlPreOp});
  // The order matters: sync managers first, then PreOp for mailbox service, then the initiate, so
  // that the measured loop opens with segments.
  if (!r.Send(sms) || !r.Send(preop) || !r.RoundTrip()) {
    state.SkipWithError("no upload under way");
    return;
  }
  std::size_t failures = 0;
  for (auto _ : state) {
    const bool ok = r.RoundTrip();
    benchmark::DoNotOptimize(ok);
    failures += ok ? 0 : 1;
  }
  if (failures != 0) state.SkipWithError("a round trip went wrong");
}
BENCHMARK(BM_CoeSegmentRoundTrip);

}  // namespace
