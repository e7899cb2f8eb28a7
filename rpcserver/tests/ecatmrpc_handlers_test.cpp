// The command handlers of master state and configuration, diagnosis and the
// process image against the real master over the simulated segment: every
// code's arguments refused before the master is asked, a master's life
// driven by requests (the server's own master and one the host serves),
// the images read, written and forced as the segment sees them, and the
// byte-order conversions for a requester of the other order.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ecatmqel/ecat_statistics.h"
#include "handlers/rpc_handler_frame.h"
#include "pipe/ecat_pipe.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "rpc_alloc_switch.h"
#include "rpc_client.h"
#include "handler_requests.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"
#include "qel_test_support/script_run.h"
#include "qel_test_support/test_paths.h"

namespace {

const bool kNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

using namespace handler_test;

// Each code's parameters as the protocol gives them, written apart from
// the server's rows: with the values of a well-formed request (every array
// of 256 bytes, every count 1).
std::map<uint32_t, std::vector<P>> WellFormed() {
  const P in = Num(1), out = Num(0, kRpcDirOut), inout = Num(1, kRpcDirInOut), bin = Bytes(kRpcDirIn, 256),
          bout = Bytes(kRpcDirOut, 256), bio = Bytes(kRpcDirInOut, 256), pos = Positions(std::vector<uint16_t>(128, 0)),
          server = Arr(kRpcTypeBytes | kRpcTypeServerArray, kRpcDirOut, {});
  const P a32io = Arr(kRpcTypeArray32, kRpcDirInOut, std::vector<uint8_t>(256)),
          a32o = Arr(kRpcTypeArray32, kRpcDirOut, std::vector<uint8_t>(256)),
          a64o = Arr(kRpcTypeArray64, kRpcDirOut, std::vector<uint8_t>(256));
  return {
      {1, {bin, in, in, in, inout}},
      {3, {Num(0), Wide(u"none"), Text("driver"), Wide(u"")}},
      {5, {bout}},
      {7, {in}},
      {8, {out}},
      {9, {out}},
      {10, {in, in}},
      {11, {in, pos, bout}},
      {12, {out, out}},
      {13, {in, bout, in}},
      {14, {in, in, bout}},
      {15, {in, bout, in}},
      {16, {in, bout, bout, in}},
      {17, {in, in, bout}},
      {18, {in, in, in}},
      {20, {Num(1000), Num(1000)}},
      {27, {in, in, in, in, in, a32io}},
      {29, {in}},
      {37, {in, pos, bout}},
      {38, {server, out}},
      {40, {server, out}},
      {41, {bin, in}},
      {42, {out, in, pos, a32o, bout}},
      {55, {out}},
      {56, {out, out, bout, in, out}},
      {71, {out, out, out}},
      {72, {in, in, in, in, in, a64o}},
      {73, {bout, in, pos, bout}},
      {77, {in}},
      {78, {Num(0), in}},
      {79, {out}},
      {80, {bio, inout, in, bio}},
      {81, {in, out}},
      {82, {in, in, out, bout, bout}},
      {83, {bin, in, in}},
      {84, {bio, inout, in, bio}},
      {85, {in, bin, in}},
      {86, {in, in}},
      {87, {bio, inout}},
      {88, {server, out}},
      {89, {in, bin, in}},
      {90, {in, in}},
      {91, {bio, inout}},
      {115, {in, in, out, out, out, out}},
  };
}

// Every parameter of every code missing, of another type and of another
// direction, and each length, width and size rule broken: 0x8002, the
// master not reached for, nothing written. The well-formed request of each
// code reaches the master (codes whose function the library lacks answer
// 0x8004).
TEST_F(Handlers, EveryCodeRefusesBadArgumentsBeforeTheMaster) {
  ASSERT_EQ(api_.init(Ini().c_str()), 0u);
  ASSERT_EQ(api_.create(&master_), 0u);
  ASSERT_NO_FATAL_FAILURE(Serve(master_));

  std::vector<BadRow> rows;
  const auto formed = WellFormed();
  for (const auto& [code, params] : formed) {
    ASSERT_NE(RpcFindRow(code), nullptr) << code;
    AddMalformed(code, params, rows);
  }
  // Broken lengths, widths and sizes: {code, parameter, value or array length}.
  auto with = [&](uint32_t code, std::vector<std::pair<uint32_t, uint32_t>> changes, const char* what) {
    std::vector<P> params = formed.at(code);
    for (const auto& [n, v] : changes) {
      P& p = params[n - 3];
      if (p.type == kRpcTypeUInt32)
        p.value = v;
      else
        p.bytes.resize(v);
    }
    rows.push_back({what, code, params});
  };
  with(11, {{3, 3}, {4, 4}}, "N = 3 with two positions");
  with(11, {{3, 65536}, {4, 131072}, {5, 65536}}, "N above the master's 16 bits");
  with(37, {{3, 0}, {5, 0}}, "N = 0 and no states array");
  for (uint32_t n : {0x80000001u, 0x40000000u, 0xFFFFFFFFu}) {
    for (uint32_t code : {11u, 37u}) with(code, {{3, n}}, "N wraps");
    for (uint32_t code : {42u, 73u}) with(code, {{4, n}}, "N wraps");
    for (uint32_t code : {27u, 72u}) with(code, {{7, n}}, "sample count wraps");
  }
  with(7, {{3, 0x108}}, "8-bit state above 255");
  with(13, {{5, 257}}, "length past the data");
  with(15, {{5, 257}}, "length past the data");
  with(16, {{4, 16}, {6, 17}}, "length past the data");
  with(16, {{5, 16}, {6, 17}}, "length past the mask");
  with(41, {{3, 16}, {4, 17}}, "length past the data");
  with(14, {{5, 3}}, "value shorter than 4 bytes");
  with(17, {{5, 3}}, "value shorter than 4 bytes");
  with(85, {{4, 2}, {5, 17}}, "bit size past the value");
  with(89, {{4, 2}, {5, 17}}, "bit size past the value");
  with(80, {{4, 257}}, "capacity past the buffer");
  with(84, {{4, 257}}, "capacity past the buffer");
  with(80, {{6, 0}}, "no end flag");
  with(87, {{4, 257}}, "capacity past the mask");
  with(91, {{4, 257}}, "capacity past the mask");
  with(56, {{6, 257}}, "capacity past the text");
  with(27, {{7, 65}}, "samples past the array");
  with(72, {{7, 33}}, "samples past the array");
  with(27, {{4, 0x10000}}, "bit offset above 16 bits");
  with(72, {{5, 0x10000}}, "bit size above 16 bits");
  with(73, {{3, 117}}, "master record shorter than 118 bytes");
  with(73, {{4, 7}, {6, 279}}, "slave records shorter than 40 N");
  with(42, {{4, 64}, {7, 1023}}, "slave records shorter than 16 N");
  with(42, {{4, 65}, {6, 259}}, "states shorter than 4 N");
  with(82, {{6, 7}}, "first result shorter than 8 bytes");
  with(82, {{7, 7}}, "second result shorter than 8 bytes");

  ExpectRefused(rows);

  // The well-formed requests reach the master (not configured, not
  // connected: it answers with its own codes, 0x8002 for a slave it lacks).
  for (const auto& [code, params] : formed) {
    if (code == 3 || code == 20) continue;  // would connect or start it
    auto command = Run(code, params);
    const uint32_t result = command->GetRcvCustomParam(1)->value;
    EXPECT_FALSE(server_->calls.empty()) << code;
    const char* missing = code == 42 ? "EcatGetSlaveDiagnosticStates" : code == 56 ? "EcatGetLastError"
                          : code == 73 ? "EcatGetDiagnostics" : nullptr;
    if (missing != nullptr && !Exported(missing)) {
      EXPECT_EQ(result, ECAT_E_NOTIMPL) << code;
    }
  }

  // Without a driver table the master is asked to connect with its
  // built-in driver (a null table pointer itself would be 0x8015).
  auto connect = Run(3, formed.at(3));
  EXPECT_FALSE(server_->calls.empty());
  EXPECT_NE(connect->GetRcvCustomParam(1)->value, ECAT_E_INVALIDPOINTER);

  // A staging buffer that cannot be allocated: 0x8001, the master not
  // asked (the sanitizer reports a leak).
  for (uint32_t code : {11u, 27u, 37u, 72u}) {
    auto command = rpc_test::ReceivedCommand(RequestFrame(code, index_, formed.at(code)));
    server_->calls.clear();
    rpc_test::FailAllocationAfter(0);
    EXPECT_EQ(server_->ProcessCommand(*command), 0u);
    rpc_test::StopFailingAllocations();
    EXPECT_EQ(command->GetRcvCustomParam(1)->value, ECAT_E_NOMEMORY) << code;
    EXPECT_TRUE(server_->calls.empty()) << code;
  }
}

// A master's life by requests, for the server's own master and for one the
// host serves: created (or handed out), connected with the host's driver
// table, loaded in chunks with the cookie, started and Operational; the
// images read, written and forced as the segment sees them; the slaves'
// states, the statistics for both byte orders, the emergency record; then
// stopped, disconnected and freed (the served master stays).
TEST_F(Handlers, MasterLifeImagesAndDiagnosisByRequests) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own master" : "served master");
    ASSERT_EQ(api_.init(Ini().c_str()), 0u);
    ASSERT_NO_FATAL_FAILURE(BuildSegment());
    uint32_t served = 0;
    if (!own) {
      ASSERT_EQ(api_.create(&served), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(Serve(served));
    const uint32_t master = server_->Master();

    EXPECT_EQ(Result(3, {Num(0), Wide(u"sim"), Text("any driver"), Wide(u"")}), 0u);
    uint32_t cookie = 0;
    constexpr std::size_t kChunk = 777;
    for (std::size_t at = 0; at < eni_.size(); at += kChunk) {
      const std::size_t length = std::min(kChunk, eni_.size() - at);
      auto loaded = Run(1, {Arr(kRpcTypeBytes, kRpcDirIn, std::vector<uint8_t>(eni_.begin() + at, eni_.begin() + at + length)),
                            Num(at + length == eni_.size() ? 1 : 0), Num(0), Num(0), Num(cookie, kRpcDirInOut)});
      ASSERT_EQ(loaded->GetRcvCustomParam(1)->value, 0u) << at;
      cookie = loaded->GetRcvCustomParam(7)->value;
    }
    EXPECT_EQ(Result(20, {Num(1000), Num(1000)}), 0u);
    EXPECT_EQ(Result(7, {Num(ecat_e2e::kOperational)}), 0u);
    EXPECT_TRUE(WaitFor([&] { return Run(8, {Num(0, kRpcDirOut)})->GetRcvCustomParam(3)->value == 8; },
                        std::chrono::seconds(30)));
    master_ = master;

    // One position that fails among three: its state 0, the result 0.
    auto states = Run(37, {Num(3), Positions({0, 77, 2}), Bytes(kRpcDirOut, 3)});
    EXPECT_EQ(states->GetRcvCustomParam(1)->value, 0u);
    EXPECT_EQ(Array(*states, 5), (std::vector<uint8_t>{8, 0, 8}));

    // The input image as the counter application writes it: its counter
    // moves on between two reads.
    auto inputs = [&] {
      auto read = Run(13, {Num(ecat_e2e::kInOutInputs), Bytes(kRpcDirOut, 4), Num(4)});
      EXPECT_EQ(read->GetRcvCustomParam(1)->value, 0u);
      return ecat_e2e::Load32(Array(*read, 4).data());
    };
    const uint32_t first = inputs();
    EXPECT_TRUE(WaitFor([&] { return inputs() != first; }, std::chrono::seconds(10)));

    // Outputs written, read back and forced.
    std::vector<uint8_t> pattern = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(Result(16, {Num(ecat_e2e::kInOutOutputs), Arr(kRpcTypeBytes, kRpcDirOut, pattern),
                          Arr(kRpcTypeBytes, kRpcDirOut, {0xFF, 0xFF, 0xFF, 0xFF}), Num(4)}),
              0u);
    EXPECT_TRUE(WaitFor([&] { return Applied(0x1100) == 0x44332211u; }, std::chrono::seconds(10)));
    auto back = Run(15, {Num(ecat_e2e::kInOutOutputs), Bytes(kRpcDirOut, 4), Num(4)});
    EXPECT_EQ(Array(*back, 4), pattern);
    auto variable = Run(17, {Num(32), Num(ecat_e2e::kInOutOutputs * 8), Bytes(kRpcDirOut, 4)}, true);
    EXPECT_EQ(variable->GetRcvCustomParam(1)->value, 0u);
    EXPECT_EQ(Array(*variable, 5), pattern) << "least significant byte first for the other order too";
    EXPECT_EQ(Result(18, {Num(32), Num(ecat_e2e::kInOutOutputs * 8), Num(0x55667788)}), 0u);
    EXPECT_TRUE(WaitFor([&] { return Applied(0x1100) == 0x55667788u; }, std::chrono::seconds(10)));
    EXPECT_EQ(Result(85, {Num(ecat_e2e::kInOutOutputs * 8), Arr(kRpcTypeBytes, kRpcDirIn, {0xA5, 0xA5, 0x5A, 0x5A}),
                          Num(32)}),
              0u);
    EXPECT_TRUE(WaitFor([&] { return Applied(0x1100) == 0x5A5AA5A5u; }, std::chrono::seconds(10)));
    auto mask = Run(87, {Bytes(kRpcDirInOut, 64), Num(64, kRpcDirInOut)});
    EXPECT_EQ(mask->GetRcvCustomParam(1)->value, 0u);
    EXPECT_EQ(Array(*mask, 3)[ecat_e2e::kInOutOutputs], 0xFF) << "the forced bytes are masked";
    EXPECT_EQ(Result(18, {Num(32), Num(ecat_e2e::kInOutOutputs * 8), Num(0x01020304)}), 0u);
    // For 20 cycles (the input counter) the written value never shows; the
    // forced one does (a starved machine may let the slave's watchdog put
    // its outputs to 0 for a while).
    const uint32_t written = inputs();
    bool writtenSeen = false;
    EXPECT_TRUE(WaitFor(
        [&] {
          writtenSeen = writtenSeen || Applied(0x1100) == 0x01020304u;
          return inputs() - written >= 20;
        },
        std::chrono::seconds(10)));
    EXPECT_FALSE(writtenSeen) << "forced";
    EXPECT_TRUE(WaitFor([&] { return Applied(0x1100) == 0x5A5AA5A5u; }, std::chrono::seconds(10)));
    EXPECT_EQ(Result(86, {Num(ecat_e2e::kInOutOutputs * 8), Num(32)}), 0u);
    EXPECT_EQ(Result(18, {Num(32), Num(ecat_e2e::kInOutOutputs * 8), Num(0x55667788)}), 0u);
    EXPECT_TRUE(WaitFor([&] { return Applied(0x1100) == 0x55667788u; }, std::chrono::seconds(10)));

    // Diagnosis of the three slaves for both byte orders: the other order's
    // listed fields reversed (compared where they stay put in Op: the
    // master's network state and counts, the slaves' identities; the
    // diagnosis bits may move between two requests).
    auto diagnostics = [&](bool other) {
      auto read = Run(73, {Bytes(kRpcDirOut, 118), Num(3), Positions({0, 1, 2}), Bytes(kRpcDirOut, 120)}, other);
      EXPECT_EQ(read->GetRcvCustomParam(1)->value, 0u) << other;
      return std::pair{Array(*read, 3), Array(*read, 6)};
    };
    // A starved machine can delay the slave-count frames past their time-out
    // often enough that the master takes the bus for gone: the slaves are
    // then marked offline (bit 0x1) and the master has no identities to show
    // until its next scan finds them. Both reads are taken while it sees
    // the slaves; a slave seen reports its identity.
    std::vector<uint8_t> masterMine, slavesMine, masterTheirs, slavesTheirs;
    auto online = [](const std::vector<uint8_t>& slaves, bool swapped) {
      for (std::size_t at = 0; at + 4 <= slaves.size(); at += 40)
        if ((slaves[at + (swapped ? 3 : 0)] & 0x1u) != 0) return false;
      return slaves.size() == 120;
    };
    EXPECT_TRUE(WaitFor(
        [&] {
          std::tie(masterMine, slavesMine) = diagnostics(false);
          std::tie(masterTheirs, slavesTheirs) = diagnostics(true);
          return online(slavesMine, false) && online(slavesTheirs, true);
        },
        std::chrono::seconds(30)))
        << "the master sees its slaves";
    RpcSwapRecords(kRpcSwapMasterDiagnosis, masterTheirs.data(), 1);
    RpcSwapRecords(kRpcSwapSlaveDiagnosis, slavesTheirs.data(), 3);
    EXPECT_EQ(std::vector<uint8_t>(masterTheirs.begin() + 4, masterTheirs.begin() + 10),
              std::vector<uint8_t>(masterMine.begin() + 4, masterMine.begin() + 10));
    for (std::size_t slave = 0; slave < 3; ++slave) {
      const auto at = slave * 40;
      EXPECT_EQ(std::vector<uint8_t>(slavesTheirs.begin() + at + 4, slavesTheirs.begin() + at + 20),
                std::vector<uint8_t>(slavesMine.begin() + at + 4, slavesMine.begin() + at + 20))
          << slave;
      EXPECT_NE(ecat_e2e::Load32(slavesMine.data() + at + 4), 0u) << "vendor of slave " << slave;
    }
    auto diagnosticStates = Run(42, {Num(0, kRpcDirOut), Num(3), Positions({0, 1, 2}),
                           Arr(kRpcTypeArray32, kRpcDirOut, std::vector<uint8_t>(12)), Bytes(kRpcDirOut, 48)});
    EXPECT_EQ(diagnosticStates->GetRcvCustomParam(1)->value, 0u);
    const std::vector<uint8_t> identities = Array(*diagnosticStates, 7);
    ASSERT_EQ(identities.size(), 48u);
    EXPECT_EQ(std::vector<uint8_t>(identities.begin(), identities.begin() + 4),
              std::vector<uint8_t>(slavesMine.begin() + 4, slavesMine.begin() + 8))
        << "the first slave's vendor in both";

    // The last error's text into the client's array, within its capacity.
    auto lastError = Run(56, {Num(0, kRpcDirOut), Num(0, kRpcDirOut), Bytes(kRpcDirOut, 64), Num(64), Num(0, kRpcDirOut)});
    EXPECT_NE(lastError->GetRcvCustomParam(1)->value, ECAT_E_NOTIMPL);
    EXPECT_LE(lastError->GetRcvCustomParam(7)->value, 64u);
    EXPECT_EQ(lastError->GetRcvCustomParam(5)->length, 64u);

    // An input forced: the image reads the forced value, masked, until it
    // is unforced and the counter moves on again.
    EXPECT_EQ(Result(89, {Num(ecat_e2e::kInOutInputs * 8), Arr(kRpcTypeBytes, kRpcDirIn, {0xEF, 0xBE, 0xAD, 0xDE}),
                          Num(32)}),
              0u);
    EXPECT_TRUE(WaitFor([&] { return inputs() == 0xDEADBEEFu; }, std::chrono::seconds(10)));
    auto inputMask = Run(91, {Bytes(kRpcDirInOut, 64), Num(64, kRpcDirInOut)});
    EXPECT_EQ(inputMask->GetRcvCustomParam(1)->value, 0u);
    EXPECT_EQ(Array(*inputMask, 3)[ecat_e2e::kInOutInputs], 0xFF);
    EXPECT_EQ(Result(90, {Num(ecat_e2e::kInOutInputs * 8), Num(32)}), 0u);
    EXPECT_TRUE(WaitFor([&] { return inputs() != 0xDEADBEEFu; }, std::chrono::seconds(10)));

    // The copies as server-provided arrays, as long as the images.
    auto sizes = Run(12, {Num(0, kRpcDirOut), Num(0, kRpcDirOut)});
    const uint32_t inputBytes = sizes->GetRcvCustomParam(3)->value, outputBytes = sizes->GetRcvCustomParam(4)->value;
    for (const auto& [code, bytes] : {std::pair{38u, inputBytes}, {40u, outputBytes}, {88u, outputBytes}}) {
      auto copy = Run(code, {Arr(kRpcTypeBytes | kRpcTypeServerArray, kRpcDirOut, {}), Num(0, kRpcDirOut)});
      EXPECT_EQ(copy->GetRcvCustomParam(1)->value & 0x8000u, 0u) << code;  // a late access is a warning
      EXPECT_EQ(copy->GetRcvCustomParam(4)->value, bytes) << code;
      EXPECT_EQ(copy->GetRcvCustomParam(3)->length, bytes) << code;
      EXPECT_NE(copy->GetRcvCustomParam(3)->type & kRpcTypeOwned, 0u) << code;
      if (code != 38) {
        EXPECT_EQ(ecat_e2e::Load32(Array(*copy, 3).data() + ecat_e2e::kInOutOutputs), 0x55667788u);
      }
    }

    // Snapshots of the input counter.
    auto snapshot = Run(72, {Num(1), Num(ecat_e2e::kInOutInputs * 8), Num(32), Num(0), Num(4),
                             Arr(kRpcTypeArray64, kRpcDirOut, std::vector<uint8_t>(32))});
    EXPECT_EQ(snapshot->GetRcvCustomParam(1)->value, 0u);
    std::vector<uint64_t> samples(4);
    std::memcpy(samples.data(), Array(*snapshot, 8).data(), 32);
    // A starved cycle may repeat its inputs: the counter never goes back.
    EXPECT_NE(samples.front(), 0u);
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));

    // The 32-bit input snapshot of the same counter.
    auto snapshot32 = Run(27, {Num(1), Num(ecat_e2e::kInOutInputs * 8), Num(32), Num(0), Num(4),
                               Arr(kRpcTypeArray32, kRpcDirInOut, std::vector<uint8_t>(16))});
    EXPECT_EQ(snapshot32->GetRcvCustomParam(1)->value, 0u);
    std::vector<uint32_t> samples32(4);
    std::memcpy(samples32.data(), Array(*snapshot32, 8).data(), 16);
    EXPECT_NE(samples32.front(), 0u);
    EXPECT_TRUE(std::is_sorted(samples32.begin(), samples32.end()));

    // No emergency: the master's answer, both records 8 zero bytes.
    auto emergency = Run(82, {Num(0), Num(1), Num(0, kRpcDirOut), Bytes(kRpcDirOut, 12), Bytes(kRpcDirOut, 12)});
    for (uint32_t n : {6u, 7u}) {
      EXPECT_EQ(emergency->GetRcvCustomParam(n)->length, 8u);
      EXPECT_EQ(Array(*emergency, n), std::vector<uint8_t>(8, 0));
    }

    // Down: stop, disconnect, free.
    EXPECT_EQ(Result(21, {}), 0u);
    // Statistics with the cycle stopped (running, they move between two
    // requests): the other order's record has its listed fields reversed
    // (the last, the last cycle's answer delay, is left out).
    auto statistics = [&](bool other) {
      auto read = Run(5, {Bytes(kRpcDirOut, 104)}, other);
      EXPECT_EQ(read->GetRcvCustomParam(1)->value, 0u);
      return Array(*read, 3);
    };
    const std::vector<uint8_t> some = statistics(false);
    EXPECT_NE(std::count(some.begin(), some.end(), 0), 104) << "a record of zeros shows no conversion";
    bool matched = false;
    for (int attempt = 0; attempt < 5 && !matched; ++attempt) {
      std::vector<uint8_t> mine = statistics(false), theirs = statistics(true);
      EXPECT_EQ(std::vector<uint8_t>(mine.begin() + 2, mine.begin() + 4),
                std::vector<uint8_t>(theirs.begin() + 2, theirs.begin() + 4));
      RpcSwapRecords(kRpcSwapStatistics, theirs.data(), 1);
      matched = std::equal(mine.begin(), mine.begin() + 100, theirs.begin());
    }
    EXPECT_TRUE(matched);

    EXPECT_EQ(Result(4, {}), 0u);
    EXPECT_EQ(Result(2, {}), 0u);
    // Code 2 frees only the server's own master; the host frees its own.
    if (own) {
      EXPECT_EQ(server_->Master(), 0u) << "freed by code 2";
      EXPECT_EQ(server_->Objects().Index2Handle(index_, kEcatObjectMaster), 0u);
    } else {
      EXPECT_EQ(api_.free(master), 0u) << "a served master stays";
    }
    master_ = 0;
    server_.reset();
    api_.destroy();
    ReleaseSegment();
  }
}

// The Python client (written apart from the server's code) brings the
// server's own master up over TCP and checks the conversions for a client
// of the other byte order; the outputs it writes reach the segment (whose
// answer carries their checksum).
TEST_F(Handlers, PythonClientOverTcp) {
  ASSERT_EQ(api_.init((Ini() + "[QELMasterRPC]\nRpcBindAddress=127.0.0.1\n").c_str()), 0u);
  ASSERT_NO_FATAL_FAILURE(BuildSegment());
  const uint16_t port = rpc_test::FreeTcpPort();
  server_ = std::make_unique<RecordingServer>(port, 0, 0, &driver_->Table());
  ASSERT_EQ(server_->StartServer(), 0u);
  master_ = server_->Master();
  constexpr uint32_t kPattern = 0xC0FFEE11u;
  const std::string command = std::string(ECATMRPC_PYTHON) + " " + ECATMRPC_HANDLERS_SCRIPT + " " +
                              std::to_string(port) + " " + ECAT_E2E_ENI + " " +
                              std::to_string(ecat_e2e::kInOutOutputs) + " " + std::to_string(ecat_e2e::kInOutInputs) +
                              " " + std::to_string(kPattern) + " " + std::to_string(ecat_e2e::ChecksumOf(kPattern));
  std::string failures;
  EXPECT_EQ(qel_test::RunScript(command, &failures), 0) << command << "\n" << failures;
  EXPECT_EQ(server_->StopServer(), 0u);
  master_ = 0;
}

// Code 0 that fails leaves custom parameter 2 as the client sent it.
TEST(HandlerFrame, FailedCreateKeepsTheMasterIndex) {
  CRPCExecutor executor;  // no binding: the creation answers 0x8004
  auto command = rpc_test::ReceivedCommand(RequestFrame(0, 0x77, {}));
  EXPECT_EQ(executor.ProcessCommand(*command), 0u);
  EXPECT_EQ(command->GetRcvCustomParam(1)->value, ECAT_E_NOTIMPL);
  EXPECT_EQ(command->GetRcvCustomParam(2)->value, 0x77u);
}

// The statistics record is converted for the other order only after a
// successful call: a master that fills the record and fails leaves its
// bytes as they are.
// A master whose statistics call fills byte i with i and answers as set.
struct Filling : CRPCExecutor {
  static uint32_t Fill(uint32_t, tagEcatStatistics* statistics) {
    auto* bytes = reinterpret_cast<uint8_t*>(statistics);
    for (uint32_t i = 0; i < sizeof *statistics; ++i) bytes[i] = static_cast<uint8_t>(i);
    return answer;
  }
  void* BoundFunction(EcatRpcBound id) override {
    return id == kBound_EcatGetStatistics ? reinterpret_cast<void*>(&Fill) : nullptr;
  }
  static inline uint32_t answer = 0;
};

TEST(HandlerFrame, StatisticsConvertedOnlyAfterSuccess) {
  Filling executor;
  std::vector<uint8_t> filled(104);
  for (uint32_t i = 0; i < 104; ++i) filled[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> reversed = filled;
  RpcSwapRecords(kRpcSwapStatistics, reversed.data(), 1);
  struct Case {
    uint32_t answer;
    bool other;
    const std::vector<uint8_t>& expected;
  } cases[] = {{0, false, filled}, {0, true, reversed}, {0x8017, true, filled}, {0x8017, false, filled}};
  for (const Case& c : cases) {
    Filling::answer = c.answer;
    std::vector<uint8_t> frame = RequestFrame(5, 0, {Bytes(kRpcDirOut, 104)});
    auto command = rpc_test::ReceivedCommand(c.other ? OtherOrder(frame) : frame);
    executor.ProcessCommand(*command);
    EXPECT_EQ(command->GetRcvCustomParam(1)->value, c.answer);
    const auto* bytes = static_cast<const uint8_t*>(command->GetRcvCustomParam(3)->pointer);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 104), c.expected) << c.answer << " " << c.other;
  }
}

// Every field of the conversion tables lies inside its record.
TEST(HandlerFrame, SwapTablesFitTheirRecords) {
  for (const RpcSwapTable* table : {&kRpcSwapStatistics, &kRpcSwapSnapshotSample, &kRpcSwapMasterDiagnosis,
                                    &kRpcSwapSlaveDiagnosis, &kRpcSwapFrameRecord}) {
    std::vector<int> covered(table->size, 0);
    for (std::size_t f = 0; f < table->count; ++f) {
      const RpcSwapField& field = table->fields[f];
      ASSERT_LE(field.offset + field.width * field.count, table->size) << table->size;
      for (int b = field.offset; b < field.offset + field.width * field.count; ++b) ++covered[b];
    }
    EXPECT_EQ(*std::max_element(covered.begin(), covered.end()), 1) << "fields overlap in " << table->size;
  }
}

}  // namespace
