// The command handlers of slaves, EEPROM and registers, trace and frame
// logger, folders, time and log files, users, adapters and slave-to-slave
// copies against the real master over the simulated segment: every code's
// arguments refused before the master is asked, what the requests read and
// write as the segment holds it, the byte-order conversions for a requester
// of the other order, and credentials that never show in the output.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "ecatmqel/ecat_bus.h"
#include "ecatmqel/ecat_ini.h"
#include "ecatmqel/ecat_result.h"
#include "handler_requests.h"
#include "rpc_alloc_switch.h"
#include "qel_test_support/script_run.h"
#include "qel_test_support/test_paths.h"

// Named: the file shares its translation unit with others.
namespace ecatmrpc_bus_test {

using namespace handler_test;

// Each code's parameters as the protocol gives them, written apart from
// the server's rows: every array of 256 bytes, every count 1.
std::map<uint32_t, std::vector<P>> WellFormed() {
  const P in = Num(1), out = Num(0, kRpcDirOut), inout = Num(1, kRpcDirInOut), bin = Bytes(kRpcDirIn, 256),
          bout = Bytes(kRpcDirOut, 256), bio = Bytes(kRpcDirInOut, 256), pos = Positions(std::vector<uint16_t>(128, 0)),
          a16o = Arr(kRpcTypeArray16, kRpcDirOut, std::vector<uint8_t>(256)),
          a16s = Arr(kRpcTypeArray16 | kRpcTypeServerArray, kRpcDirOut, {}),
          a32s = Arr(kRpcTypeArray32 | kRpcTypeServerArray, kRpcDirOut, {});
  const P memory = Num(2), eeprom = Num(0x40);  // register / EEPROM address, length 1 per slave
  return {
      {22, {out}},
      {23, {in, pos, bout}},
      {24, {in, pos, eeprom, in, bout}},
      {25, {in, pos, bout}},
      {46, {in, pos, eeprom, in, bin}},
      {47, {in, pos, eeprom, in, bout}},
      {48, {in, pos, bout}},
      {50, {in, pos, eeprom, in, bin}},
      {51, {Num(0), inout}},
      {52, {out}},
      {53, {in, in}},
      {54, {out, out}},
      {57, {in, pos, memory, in, bout}},
      {58, {in, pos, Num(0xF80), in, bin}},
      {59, {in, pos}},
      {61, {in, pos, a16o}},
      {74, {Num(0), in, in, inout}},
      {75, {out}},
      {76, {in, out, bout}},
      {97, {bio, inout}},
      {98, {bio, Num(8, kRpcDirInOut)}},
      {102, {bio, inout, in, bio}},
      {103, {bin, in}},
      {104, {bin, in, bin, in}},
      {105, {bio, inout}},
      {106, {bio, inout}},
      {107, {in, in, in}},
      {108, {in, in, in}},
      {109, {a16s, out}},
      {110, {in, a16s, out}},
      {113, {bin, in, bin, in}},
      {114, {}},
      {117, {bio, out}},
      {120, {in, a32s, a32s, a32s, inout}},
      {43, {Text("any driver"), a16s}},
      {44, {Text("any driver"), out}},
      {60, {out, out}},
  };
}

class BusHandlers : public Handlers {
 protected:
  // The master connected to the segment and configured; Operational when
  // asked (its cycle at 1 ms); then served, in this process or to clients
  // on a free TCP port of the loopback.
  void Ready(bool operational, bool tcp = false) {
    eni_ = Eni();
    ASSERT_EQ(api_.init((Ini() + (tcp ? "[QELMasterRPC]\nRpcBindAddress=127.0.0.1\n" : "")).c_str()), 0u);
    ASSERT_EQ(api_.create(&master_), 0u);
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
    if (operational) {
      ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
      ASSERT_EQ(api_.requestState(master_, ecat_e2e::kOperational), 0u);
      ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound));
    }
    if (!tcp) {
      ASSERT_NO_FATAL_FAILURE(Serve(master_));
      return;
    }
    port_ = rpc_test::FreeTcpPort();
    server_ = std::make_unique<RecordingServer>(port_, 0, master_, &driver_->Table());
    ASSERT_EQ(server_->StartServer(), 0u);
  }
  // The Python client (written apart from the server's code) with the
  // server's port and these arguments: 0 when every check held.
  int Python(const std::string& arguments) {
    const std::string command = std::string(ECATMRPC_PYTHON) + " " + ECATMRPC_BUS_HANDLERS_SCRIPT + " " +
                                std::to_string(port_) + " " + arguments;
    return qel_test::RunScript(command, &failures_);
  }

  // A register access is one frame: on a loaded machine the segment's
  // thread may be starved past the master's receive time, and the master
  // then truthfully answers 0x803D. A client asks again, as here, up to a
  // bound only a dead line reaches.
  std::unique_ptr<CRPCCommand> RunUntilAnswered(uint32_t code, const std::vector<P>& params) {
    auto command = Run(code, params);
    for (int again = 0; again < 30 && Value(*command, 1) == ECAT_E_FRAMERECVTIMEOUT; ++again)
      command = Run(code, params);
    return command;
  }

  std::vector<uint16_t> Sii(std::size_t slave) {
    std::vector<uint16_t> words;
    driver_->WithSegment([&](ecatsim::Segment& s) { EXPECT_EQ(s.Sii(slave, &words), ecatsim::SimStatus::Ok); });
    return words;
  }
  std::vector<uint8_t> Register(std::size_t slave, uint16_t address, std::size_t length) {
    std::vector<uint8_t> bytes(length);
    driver_->WithSegment([&](ecatsim::Segment& s) {
      EXPECT_EQ(s.Read(slave, address, bytes), ecatsim::SimStatus::Ok);
    });
    return bytes;
  }
  // Words first to last of the slave's SII as little-endian bytes.
  std::vector<uint8_t> SiiBytes(std::size_t slave, std::size_t first, std::size_t count) {
    const std::vector<uint16_t> words = Sii(slave);
    std::vector<uint8_t> bytes;
    for (std::size_t w = first; w < first + count; ++w)
      bytes.insert(bytes.end(), {static_cast<uint8_t>(words.at(w)), static_cast<uint8_t>(words.at(w) >> 8)});
    return bytes;
  }
  uint32_t Value(CRPCCommand& command, uint32_t n) { return command.GetRcvCustomParam(n)->value; }

  uint16_t port_ = 0;
  std::string failures_;  // the last Python run's "FAIL" lines
};

// Every parameter of every code missing, of another type and of another
// direction, and each count, length and capacity past its array: 0x8002,
// the master not reached for, nothing written. The well-formed request of
// each code reaches the master.
TEST_F(BusHandlers, EveryCodeRefusesBadArgumentsBeforeTheMaster) {
  ASSERT_EQ(api_.init(Ini().c_str()), 0u);
  ASSERT_EQ(api_.create(&master_), 0u);
  ASSERT_NO_FATAL_FAILURE(Serve(master_));

  std::vector<BadRow> rows;
  const auto formed = WellFormed();
  for (const auto& [code, params] : formed) {
    ASSERT_NE(RpcFindRow(code), nullptr) << code;
    AddMalformed(code, params, rows);
  }
  // {code, {parameter, value or array length}...}
  auto with = [&](uint32_t code, std::vector<std::pair<uint32_t, uint32_t>> changes, const char* what) {
    std::vector<P> params = formed.at(code);
    for (const auto& [n, v] : changes) {
      P& p = params.at(n - FirstParameter(code));
      if (p.type == kRpcTypeUInt32)
        p.value = v;
      else
        p.bytes.resize(v);
    }
    rows.push_back({what, code, params});
  };
  for (uint32_t code : {23u, 24u, 25u, 46u, 47u, 48u, 50u, 57u, 58u, 59u, 61u}) {
    for (uint32_t n : {0x80000001u, 0x10000u, 0xFFFFFFFFu}) with(code, {{3, n}}, "N above the master's 16 bits");
    with(code, {{3, 129}}, "N past the positions");
  }
  // N times the length per slave past the data, also where the product
  // needs more than 32 bits.
  for (uint32_t code : {24u, 46u, 47u, 50u, 57u, 58u}) {
    with(code, {{3, 2}, {6, 129}}, "N times the length past the data");
    with(code, {{3, 0xFFFF}, {4, 0x20000}, {6, 0xFFFF}}, "N times the length above 32 bits");
    with(code, {{6, 0x10000}}, "length per slave above 16 bits");
    with(code, {{5, 0x10000}}, "address above 16 bits");
  }
  with(61, {{3, 65536}, {4, 131072}, {5, 131072}}, "N of 65536 (the master counts in 16 bits)");
  with(23, {{3, 3}}, "records shorter than 128 N");
  with(25, {{3, 2}, {5, 3}}, "status words shorter than 2 N");
  with(48, {{3, 2}, {5, 3}}, "status words shorter than 2 N");
  with(61, {{3, 2}, {5, 3}}, "results shorter than 2 N");
  for (uint32_t n : {4u, 0x80000001u, 0xFFFFFFFFu}) with(76, {{3, n}}, "frame records shorter than 74 N");
  for (uint32_t code : {97u, 98u, 105u, 106u}) with(code, {{4, 257}}, "capacity past the array");
  with(102, {{4, 257}}, "capacity past the buffer");
  with(102, {{3, 0x10000}, {4, 0x10000}}, "capacity above 16 bits");
  with(102, {{6, 0}}, "no end flag");
  with(103, {{4, 257}}, "name length past the name");
  for (uint32_t code : {104u, 113u}) {
    with(code, {{4, 257}}, "name length past the name");
    with(code, {{6, 257}}, "password length past the password");
    with(code, {{6, 0x80000001u}}, "password length wraps");
  }
  with(74, {{3, 0x100}}, "8-bit enable above 255");
  with(74, {{4, 0x10000}}, "16-bit mode above 65535");
  with(51, {{3, 0x10000}}, "16-bit mode above 65535");
  with(110, {{3, 0x10000}}, "16-bit offset above 65535");
  ExpectRefused(rows);

  // The well-formed requests reach the master (not connected: it answers
  // with its own codes); 109 and 110 have no master function.
  for (const auto& [code, params] : formed) {
    auto command = Run(code, params);
    const uint32_t result = Value(*command, 1);
    if (code == 109 || code == 110) {
      EXPECT_EQ(result, ECAT_E_NOTIMPL) << code;
      EXPECT_TRUE(server_->calls.empty()) << code;
      EXPECT_EQ(Value(*command, code - 105), 0u) << "count";
      EXPECT_EQ(command->GetRcvCustomParam(code - 106)->length, 0u) << "array";
      continue;
    }
    EXPECT_FALSE(server_->calls.empty()) << code;
    EXPECT_NE(result, ECAT_E_NOTIMPL) << code << ": the master exports its function";
  }

  // A staging or response buffer that cannot be allocated: 0x8001, the
  // master not asked (code 120: asked only for the number it holds).
  for (uint32_t code : {23u, 24u, 25u, 46u, 59u, 61u, 76u, 120u}) {
    auto command = rpc_test::ReceivedCommand(RequestFrame(code, index_, formed.at(code)));
    for (uint32_t after = 0; after < (code == 120 ? 3u : 1u); ++after) {
      server_->calls.clear();
      rpc_test::FailAllocationAfter(after);
      EXPECT_EQ(server_->ProcessCommand(*command), 0u);
      rpc_test::StopFailingAllocations();
      EXPECT_EQ(Value(*command, 1), ECAT_E_NOMEMORY) << code << " after " << after;
      EXPECT_EQ(server_->calls.size(), code == 120 ? 1u : 0u) << code;
    }
  }
}

// CRC-8 of SII words 0-6 (polynomial 0x07, start 0xFF), low byte first.
uint8_t SiiChecksum(const std::vector<uint16_t>& words) {
  uint8_t crc = 0xFF;
  for (std::size_t w = 0; w < 7; ++w) {
    for (const uint8_t byte : {static_cast<uint8_t>(words[w]), static_cast<uint8_t>(words[w] >> 8)}) {
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
  }
  return crc;
}

// Slaves, EEPROM and registers by request as the segment holds them: the
// SII read per position and per station address, words written that the
// segment then holds, the checksum it verifies, registers read and written.
TEST_F(BusHandlers, SlavesEepromAndRegistersAsTheSegmentHoldsThem) {
  ASSERT_NO_FATAL_FAILURE(Ready(false));
  auto count = Run(22, {Num(0, kRpcDirOut)});
  EXPECT_EQ(Value(*count, 1), 0u);
  EXPECT_EQ(Value(*count, 3), 3u) << "slaves the station scan counted";

  // Both positions of N = 2 reach the master: two records of SII words 0-63.
  auto sii = Run(23, {Num(2), Positions({2, 0}), Bytes(kRpcDirOut, 256)});
  ASSERT_EQ(Value(*sii, 1), 0u);
  const std::vector<uint8_t> records = Array(*sii, 5);
  EXPECT_EQ(std::vector<uint8_t>(records.begin(), records.begin() + 128), SiiBytes(2, 0, 64));
  EXPECT_EQ(std::vector<uint8_t>(records.begin() + 128, records.end()), SiiBytes(0, 0, 64));

  // Words written into reserved SII room: the segment holds them.
  const std::vector<uint8_t> written = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(Result(46, {Num(2), Positions({0, 2}), Num(0x40), Num(4), Arr(kRpcTypeBytes, kRpcDirIn, written)}), 0u);
  EXPECT_EQ(SiiBytes(0, 0x20, 2), std::vector<uint8_t>(written.begin(), written.begin() + 4));
  EXPECT_EQ(SiiBytes(2, 0x20, 2), std::vector<uint8_t>(written.begin() + 4, written.end()));
  // A word of the checked area changed, then the checksum updated: word 7
  // is the CRC of words 0-6 again.
  EXPECT_EQ(Result(46, {Num(1), Positions({1}), Num(10), Num(2), Arr(kRpcTypeBytes, kRpcDirIn, {0x34, 0x12})}), 0u);
  EXPECT_NE(Sii(1)[7] & 0xFF, SiiChecksum(Sii(1))) << "a stale checksum shows no update";
  EXPECT_EQ(Result(59, {Num(1), Positions({1})}), 0u);
  EXPECT_EQ(Sii(1)[7] & 0xFF, SiiChecksum(Sii(1)));

  // Registers: AL control (0x0120) at Init read from the three slaves; the
  // ESC's user RAM written and read back.
  auto control = RunUntilAnswered(57, {Num(3), Positions({0, 1, 2}), Num(0x0120), Num(2), Bytes(kRpcDirOut, 6)});
  EXPECT_EQ(Value(*control, 1), 0u);
  std::vector<uint8_t> expected;
  for (std::size_t slave = 0; slave < 3; ++slave) {
    const std::vector<uint8_t> bytes = Register(slave, 0x0120, 2);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(Array(*control, 7), expected);
  EXPECT_EQ(expected[0] & 0x0F, 1) << "Init";
  EXPECT_EQ(Value(*RunUntilAnswered(58, {Num(2), Positions({1, 2}), Num(0x0F80), Num(2),
                                          Arr(kRpcTypeBytes, kRpcDirIn, {0xDE, 0xAD, 0xBE, 0xEF})}),
                  1),
            0u);
  EXPECT_EQ(Register(1, 0x0F80, 2), (std::vector<uint8_t>{0xDE, 0xAD}));
  EXPECT_EQ(Register(2, 0x0F80, 2), (std::vector<uint8_t>{0xBE, 0xEF}));

  // Operational: the master gave the slaves their station addresses.
  ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
  ASSERT_EQ(api_.requestState(master_, ecat_e2e::kOperational), 0u);
  ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound));

  // Station addresses as the segment holds them (register 0x0010).
  std::vector<uint8_t> stations;
  for (std::size_t slave = 0; slave < 3; ++slave) {
    const std::vector<uint8_t> station = Register(slave, 0x0010, 2);
    stations.insert(stations.end(), station.begin(), station.end());
  }

  // DL status per position and per station address: register 0x0110.
  std::vector<uint8_t> status;
  for (std::size_t slave = 0; slave < 3; ++slave) {
    const std::vector<uint8_t> bytes = Register(slave, 0x0110, 2);
    status.insert(status.end(), bytes.begin(), bytes.end());
  }
  for (const auto& [code, addresses] :
       {std::pair{25u, Positions({0, 1, 2})}, std::pair{48u, Arr(kRpcTypeArray16, kRpcDirIn, stations)}}) {
    auto read = RunUntilAnswered(code, {Num(3), addresses, Bytes(kRpcDirOut, 6)});
    EXPECT_EQ(Value(*read, 1), 0u) << code;
    EXPECT_EQ(Array(*read, 5), status) << code;
  }

  // Active positions of the configured slaves.
  auto active = Run(61, {Num(3), Positions({0, 1, 2}), Arr(kRpcTypeArray16, kRpcDirOut, std::vector<uint8_t>(6))});
  EXPECT_EQ(Value(*active, 1), 0u);
  EXPECT_EQ(Array(*active, 5), (std::vector<uint8_t>{0, 0, 1, 0, 2, 0}));

  // The identity words (8-11) of the three slaves, per position and per
  // station address, with the cycle running.
  std::vector<uint8_t> identities;
  for (std::size_t slave = 0; slave < 3; ++slave) {
    const std::vector<uint8_t> words = SiiBytes(slave, 8, 4);
    identities.insert(identities.end(), words.begin(), words.end());
  }
  for (const auto& [code, addresses] :
       {std::pair{24u, Positions({0, 1, 2})}, std::pair{47u, Arr(kRpcTypeArray16, kRpcDirIn, stations)}}) {
    auto read = Run(code, {Num(3), addresses, Num(16), Num(8), Bytes(kRpcDirOut, 24)});
    EXPECT_EQ(Value(*read, 1), 0u) << code;
    EXPECT_EQ(Array(*read, 7), identities) << code;
  }

  EXPECT_EQ(Result(50, {Num(1), Arr(kRpcTypeArray16, kRpcDirIn, {stations[2], stations[3]}), Num(0x44), Num(2),
                        Arr(kRpcTypeBytes, kRpcDirIn, {0xAB, 0xCD})}),
            0u);
  EXPECT_EQ(SiiBytes(1, 0x22, 1), (std::vector<uint8_t>{0xAB, 0xCD}));
}

// The lengths of the frames a pcap file holds.
std::multiset<uint32_t> CapturedLengths(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::multiset<uint32_t> lengths;
  for (std::size_t at = 24; at + 16 <= bytes.size();) {
    const uint32_t length = ecat_e2e::Load32(&bytes[at + 8]);
    lengths.insert(length);
    at += 16 + length;
  }
  return lengths;
}

uint64_t Load64(const uint8_t* bytes) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// An Operational master by request: trace settings and the frame logger
// round-trip, frame records as the segment saw the frames (reversed for a
// requester of the other order), the master's time, folder and file names
// within their arrays, the log file in pieces, the version and the about
// text, a slave-to-slave copy the segment's cycles show until it is
// removed, and the DC receive times.
TEST_F(BusHandlers, TraceLoggerFilesAndCopiesOfARunningMaster) {
  ASSERT_NO_FATAL_FAILURE(Ready(true));

  // Trace mode and categories as set.
  EXPECT_EQ(Result(51, {Num(1), Num(0x1234, kRpcDirInOut)}), 0u);
  auto mode = Run(52, {Num(0, kRpcDirOut)});
  EXPECT_EQ(Value(*mode, 1), 0u);
  EXPECT_EQ(Value(*mode, 3), 1u);
  EXPECT_EQ(Result(53, {Num(0x00F0), Num(0x0F0F)}), 0u);
  auto categories = Run(54, {Num(0, kRpcDirOut), Num(0, kRpcDirOut)});
  EXPECT_EQ(Value(*categories, 1), 0u);
  EXPECT_EQ(Value(*categories, 3), 0x00F0u);
  EXPECT_EQ(Value(*categories, 4), 0x0F0Fu);

  // The frame logger: enabled, reported, its records those of frames the
  // segment received.
  const std::string pcap = dir_ + "/frames.pcap";
  ASSERT_TRUE(driver_->Capture(pcap.c_str()));
  auto enabled = Run(74, {Num(1), Num(0), Num(64), Num(0, kRpcDirInOut)});
  ASSERT_EQ(Value(*enabled, 1), 0u);
  const uint32_t cookie = Value(*enabled, 6);
  auto reported = Run(75, {Num(0, kRpcDirOut)});
  EXPECT_EQ(Value(*reported, 1), 0u);
  EXPECT_EQ(Value(*reported, 3), 1u);
  auto frames = [&](bool other) {
    std::vector<uint8_t> records;
    EXPECT_TRUE(WaitFor(
        [&] {
          auto got = Run(76, {Num(4), Num(0, kRpcDirOut), Bytes(kRpcDirOut, 296)}, other);
          const uint32_t delivered = Value(*got, 4);
          EXPECT_LE(delivered, 4u);
          if (Value(*got, 1) != 0 || delivered == 0) return false;
          records = Array(*got, 5);
          EXPECT_EQ(records.size(), 296u) << "all 74 N bytes";
          records.resize(delivered * sizeof(ECAT_FRAME_INFO));
          return true;
        },
        std::chrono::seconds(10)));
    return records;
  };
  const std::vector<uint8_t> mine = frames(false);
  std::vector<uint8_t> theirs = frames(true);
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(theirs.empty());
  // The other order's records read right once reversed: a record type of 0
  // or 1, a frame length and a send result the same as a same-order record.
  RpcSwapRecords(kRpcSwapFrameRecord, theirs.data(), theirs.size() / sizeof(ECAT_FRAME_INFO));
  driver_->StopCapture();
  const std::multiset<uint32_t> captured = CapturedLengths(pcap);
  const std::vector<uint8_t>* both[] = {&mine, &theirs};
  for (const std::vector<uint8_t>* records : both) {
    for (std::size_t at = 0; at < records->size(); at += sizeof(ECAT_FRAME_INFO)) {
      ECAT_FRAME_INFO record;
      std::memcpy(&record, records->data() + at, sizeof record);
      // (copies: the record's fields are packed)
      const uint32_t type = record.type, length = record.length, sent = record.sendResult;
      EXPECT_LE(type, 1u) << (records == &theirs ? "other order" : "same order");
      EXPECT_NE(captured.count(length), 0u) << "a frame of " << length << " bytes the segment saw";
      EXPECT_EQ(sent, 0u);
    }
  }
  EXPECT_EQ(Result(74, {Num(0), Num(0), Num(0), Num(cookie, kRpcDirInOut)}), 0u);
  auto off = Run(75, {Num(0, kRpcDirOut)});
  EXPECT_EQ(Value(*off, 3), 0u);

  // The master's time: 8 bytes, reversed for the other order; a capacity
  // of 6 is refused by the master and its bytes stay as they were.
  auto time = [&](bool other) {
    auto read = Run(98, {Bytes(kRpcDirInOut, 8), Num(8, kRpcDirInOut)}, other);
    EXPECT_EQ(Value(*read, 1), 0u);
    EXPECT_EQ(Value(*read, 4), 8u);
    return Array(*read, 3);
  };
  const uint64_t before = Load64(time(false).data());
  std::vector<uint8_t> reversed = time(true);
  std::reverse(reversed.begin(), reversed.end());
  const uint64_t after = Load64(time(false).data());
  EXPECT_LE(before, Load64(reversed.data()));
  EXPECT_LE(Load64(reversed.data()), after);
  for (const bool other : {false, true}) {
    auto short6 = Run(98, {Bytes(kRpcDirInOut, 6), Num(6, kRpcDirInOut)}, other);
    EXPECT_EQ(Value(*short6, 1), ECAT_E_NOMEMORY);
    EXPECT_EQ(Value(*short6, 4), 6u);
    EXPECT_EQ(Array(*short6, 3), std::vector<uint8_t>(6, 0xEE));
  }

  // Names within the array they go into.
  auto logged = Run(106, {Bytes(kRpcDirInOut, 64), Num(64, kRpcDirInOut)});
  EXPECT_EQ(Value(*logged, 1), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Array(*logged, 3).data())), "logmqel.emlog");
  auto cut = Run(106, {Bytes(kRpcDirInOut, 8), Num(4, kRpcDirInOut)});
  EXPECT_EQ(Value(*cut, 4), 4u);
  EXPECT_EQ(Array(*cut, 3), (std::vector<uint8_t>{'l', 'o', 'g', 'm', 0xEE, 0xEE, 0xEE, 0xEE}));
  auto share = Run(97, {Bytes(kRpcDirInOut, 4), Num(4, kRpcDirInOut)});
  EXPECT_FALSE(RpcFailed(Value(*share, 1)));
  EXPECT_LE(Value(*share, 4), 4u);

  // The master's log file in pieces of 100 bytes.
  std::string file;
  for (int i = 0; i < 25; ++i) file += "line " + std::to_string(i) + " of the master's log\n";
  { std::ofstream(dir_ + "/logmqel.emlog", std::ios::binary) << file; }
  std::string downloaded;
  uint8_t end = 0;
  for (int piece = 0; end == 0 && piece < 100; ++piece) {
    auto read = Run(102, {Bytes(kRpcDirInOut, 128), Num(100, kRpcDirInOut), Num(static_cast<uint32_t>(downloaded.size())),
                          Arr(kRpcTypeBytes, kRpcDirInOut, {0})});
    ASSERT_EQ(Value(*read, 1), 0u);
    ASSERT_LE(Value(*read, 4), 100u);
    downloaded.append(reinterpret_cast<const char*>(Array(*read, 3).data()), Value(*read, 4));
    end = Array(*read, 6)[0];
  }
  unlink((dir_ + "/logmqel.emlog").c_str());
  EXPECT_EQ(end, 1u);
  EXPECT_EQ(downloaded, file);

  // The version as the library gives it; the about text within the
  // smaller of the array and the incoming length.
  uint32_t version = 0, build = 0;
  auto direct = reinterpret_cast<decltype(&EcatGetMasterVersion)>(dlsym(library_, "EcatGetMasterVersion"));
  ASSERT_NE(direct, nullptr);
  ASSERT_EQ(direct(&version, &build), 0u);
  auto served = Run(60, {Num(0, kRpcDirOut), Num(0, kRpcDirOut)});
  EXPECT_EQ(Value(*served, 1), 0u);
  EXPECT_EQ(Value(*served, 2), version);
  EXPECT_EQ(Value(*served, 3), build);
  auto about = Run(117, {Bytes(kRpcDirInOut, 10), Num(500, kRpcDirOut)});
  EXPECT_LE(Value(*about, 4), 10u) << "the master was given a capacity of 10";
  EXPECT_EQ(about->GetRcvCustomParam(3)->length, 10u);

  // A copy of the input counter into the outputs: the segment applies
  // moving counter values until the copy is removed. Listed while it runs.
  const uint32_t input = ecat_e2e::kInOutInputs * 8, output = ecat_e2e::kInOutOutputs * 8;
  ASSERT_EQ(Result(107, {Num(input), Num(output), Num(32)}), 0u);
  uint32_t seen = Applied(0x1100);
  EXPECT_TRUE(WaitFor([&] { return Applied(0x1100) != seen && Applied(0x1100) != 0; }, std::chrono::seconds(10)));
  seen = Applied(0x1100);
  EXPECT_TRUE(WaitFor([&] { return Applied(0x1100) > seen; }, std::chrono::seconds(10))) << "the counter moves";
  // Golden rows, both byte orders: the arrays hold what the master filled
  // (one pair), whatever count was asked; a start past the pairs, or a
  // failed call, answers no data; a count of 0 asks for the number.
  struct ListRow {
    uint32_t start, count;
    uint32_t result, pairs;
  };
  const ListRow lists[] = {{0, 4, 0, 1},          {0, 0xFFFFFFFF, 0, 1}, {0, 0x40000000, 0, 1},
                           {1, 4, 0, 0},          {0, 0, 0, 1}};
  for (const bool other : {false, true}) {
    for (const ListRow& row : lists) {
      auto listed = Run(120, {Num(row.start), Arr(kRpcTypeArray32 | kRpcTypeServerArray, kRpcDirOut, {}),
                              Arr(kRpcTypeArray32 | kRpcTypeServerArray, kRpcDirOut, {}),
                              Arr(kRpcTypeArray32 | kRpcTypeServerArray, kRpcDirOut, {}),
                              Num(row.count, kRpcDirInOut)},
                        other);
      const std::string label = std::to_string(row.start) + "/" + std::to_string(row.count) + (other ? " other" : "");
      EXPECT_EQ(Value(*listed, 1), row.result) << label;
      EXPECT_EQ(Value(*listed, 7), row.pairs) << label;
      const bool filled = row.count != 0 && row.pairs != 0;
      for (const auto& [n, value] : {std::pair{4u, input}, {5u, output}, {6u, 32u}}) {
        EXPECT_EQ(listed->GetRcvCustomParam(n)->length, filled ? 4u : 0u) << label << " array " << n;
        if (filled) {
          EXPECT_EQ(ecat_e2e::Load32(Array(*listed, n).data()), value) << label << " array " << n;
        }
      }
    }
  }
  ASSERT_EQ(Result(108, {Num(input), Num(output), Num(32)}), 0u);
  EXPECT_TRUE(WaitFor(
      [&] {
        const uint32_t now = Applied(0x1100);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Applied(0x1100) == now;
      },
      std::chrono::seconds(10)))
      << "the outputs stand still";

  // DC receive times: the master's answer with DC built in.
  const uint32_t dc = Result(114, {});
  const char* features = getenv("ECAT_E2E_FEATURES");
  if (features != nullptr && std::string(features).find("DC") != std::string::npos) {
    EXPECT_NE(dc, ECAT_E_NOTIMPL);
  }
}

// The Python client over TCP against an Operational master the server
// serves.
TEST_F(BusHandlers, PythonClientOverTcp) {
  ASSERT_NO_FATAL_FAILURE(Ready(true, true));
  EXPECT_EQ(Python(std::to_string(ecat_e2e::kInOutInputs * 8) + " " + std::to_string(ecat_e2e::kInOutOutputs * 8)), 0)
      << failures_;
  EXPECT_EQ(server_->StopServer(), 0u);
}

// A master whose ENI names two users with passwords.
class UserHandlers : public BusHandlers {
 protected:
  std::string Eni() const override {
    std::string eni = BusHandlers::Eni();
    eni.insert(eni.rfind("</Config>"),
               "<Users><User><Name>admin</Name><Roles>1</Roles><Password>adm-pass-9</Password></User>"
               "<User><Name>op</Name><Roles>2</Roles><Password>op-pass-7</Password></User></Users>");
    return eni;
  }
};

// Credentials travel masked as the master takes them.
P Masked(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  for (uint8_t& b : bytes) b ^= ECAT_USER_MASK_DEFAULT;
  return Arr(kRpcTypeBytes, kRpcDirIn, bytes);
}

// Neither password, in clear or masked, in the output.
void ExpectNoPassword(const std::string& output) {
  for (const char* password : {"op-pass-7", "adm-pass-9"}) {
    const std::vector<uint8_t> masked = Masked(password).bytes;
    EXPECT_EQ(output.find(password), std::string::npos) << output;
    EXPECT_EQ(output.find(std::string(masked.begin(), masked.end())), std::string::npos) << "masked";
  }
}

// Locks by request: by name alone refused for a user with a password, with
// the password taken, held against a second lock, reported, released. The
// passwords never show on standard output or error, nor in the trace ring
// recording everything meanwhile.
TEST_F(UserHandlers, LocksWithPasswordsThatNeverShow) {
  ASSERT_NO_FATAL_FAILURE(Ready(false));
  EXPECT_EQ(Result(51, {Num(1), Num(1, kRpcDirInOut)}), 0u);
  EXPECT_EQ(Result(53, {Num(0xFFFF), Num(0xFFFF)}), 0u);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto len = [](const char* text) { return Num(static_cast<uint32_t>(std::strlen(text))); };
  struct Step {
    const char* what;
    uint32_t code;
    std::vector<P> params;
    uint32_t result;
  } steps[] = {
      {"lock by name alone", 103, {Masked("op"), len("op")}, ECAT_E_USERNOTFOUND},
      {"lock with another user's password", 113, {Masked("op"), len("op"), Masked("adm-pass-9"), len("adm-pass-9")},
       ECAT_E_USERNOTFOUND},
      {"lock", 113, {Masked("op"), len("op"), Masked("op-pass-7"), len("op-pass-7")}, 0},
      {"a second lock", 113, {Masked("admin"), len("admin"), Masked("adm-pass-9"), len("adm-pass-9")},
       ECAT_E_MASTERLOCKED},
      {"a name cut by its length", 104, {Masked("opx"), len("op"), Masked("op-pass-7x"), len("op-pass-7")}, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Result(step.code, step.params), step.result) << step.what;
    if (step.code == 113 && step.result == 0) {
      auto holder = Run(105, {Bytes(kRpcDirInOut, 16), Num(16, kRpcDirInOut)});
      EXPECT_EQ(Value(*holder, 1), 0u);
      const std::vector<uint8_t> name = Array(*holder, 3);
      EXPECT_EQ(name[0] ^ ECAT_USER_MASK_DEFAULT, 'o');
      EXPECT_EQ(name[1] ^ ECAT_USER_MASK_DEFAULT, 'p');
    }
  }
  std::string output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  for (uint32_t guard = 0; guard < 1000; ++guard) {
    auto line = Run(56, {Num(0, kRpcDirOut), Num(0, kRpcDirOut), Bytes(kRpcDirOut, 256), Num(256), Num(0, kRpcDirOut)});
    if (Value(*line, 1) != 0) break;
    const std::vector<uint8_t> text = Array(*line, 5);
    output.append(text.begin(), text.begin() + std::min<uint32_t>(Value(*line, 7), 256));
  }
  ExpectNoPassword(output);
}

// The same through the Python client over TCP, with a second client whose
// lock and unlock the master refuses; the script reads the trace ring
// itself.
TEST_F(UserHandlers, PythonClientLocksOverTcp) {
  ASSERT_NO_FATAL_FAILURE(Ready(false, true));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = Python("users " + std::to_string(ECAT_USER_MASK_DEFAULT));
  const std::string output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << output;
  ExpectNoPassword(output);
  EXPECT_EQ(server_->StopServer(), 0u);
}

// Adapter and driver names from clients open nothing: a server without a
// driver table connects through the master's built-in driver, which takes
// only adapter names; codes 43 and 44 do not use the driver name.
TEST_F(BusHandlers, ClientNamesOpenNothing) {
  ASSERT_EQ(api_.init(Ini().c_str()), 0u);
  ASSERT_EQ(api_.create(&master_), 0u);
  ASSERT_NO_FATAL_FAILURE(Serve(master_));
  for (const char* name : {"../x", "watchdog", "qel_../x", "/dev/watchdog"}) {
    const std::u16string wide(name, name + std::strlen(name));
    const std::size_t before = ecat_e2e::Entries("/proc/self/fd");
    EXPECT_EQ(Result(3, {Num(0), Wide(wide), Text(name), Wide(u"")}), ECAT_E_INVALIDARG) << name;
    auto listed = Run(43, {Text(name), Arr(kRpcTypeArray16 | kRpcTypeServerArray, kRpcDirOut, {})});
    EXPECT_EQ(server_->calls, std::vector<EcatRpcBound>{kBound_EcatGetAdapterList}) << name;
    auto available = Run(44, {Text(name), Num(0, kRpcDirOut)});
    EXPECT_EQ(server_->calls, std::vector<EcatRpcBound>{kBound_EcatDriverIsAvailable}) << name;
    EXPECT_EQ(ecat_e2e::Entries("/proc/self/fd"), before) << name;
  }
}

// The adapter names packed: each name of at least one character with its
// NUL, then one more NUL, as 16-bit characters.
struct Adapters : CRPCExecutor {
  static uint32_t List(tagEcatDriver* driver, EcatDrvChar*** names, uint16_t* count) {
    static EcatDrvChar first[] = {'q', 'e', 'l', '0', 0}, empty[] = {0}, third[] = {'q', 'e', 'l', '1', 0};
    static EcatDrvChar* list[] = {first, empty, third};
    if (driver != nullptr) return ECAT_E_INVALIDARG;  // asked without a driver table
    *names = list;
    *count = 3;
    return answer;
  }
  void* BoundFunction(EcatRpcBound id) override {
    return id == kBound_EcatGetAdapterList ? reinterpret_cast<void*>(&List) : nullptr;
  }
  static inline uint32_t answer = 0;
};

TEST(BusHandlerFrame, AdapterNamesPackedIntoOneArray) {
  Adapters executor;
  const std::vector<uint8_t> packed = {'q', 0, 'e', 0, 'l', 0, '0', 0, 0, 0, 'q', 0, 'e', 0,
                                       'l', 0, '1', 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    uint32_t answer;
    bool failAllocation;
    uint32_t result;
    std::vector<uint8_t> array;
  } cases[] = {
      {"three names, the empty one left out", 0, false, 0, packed},
      {"the master fails: nothing", 0x8008, false, 0x8008, {}},
      {"no array: 0x8001", 0, true, ECAT_E_NOMEMORY, {}},
  };
  for (const Case& c : cases) {
    Adapters::answer = c.answer;
    auto command = rpc_test::ReceivedCommand(
        RequestFrame(43, 0, {Text("ignored"), Arr(kRpcTypeArray16 | kRpcTypeServerArray, kRpcDirOut, {})}));
    if (c.failAllocation) rpc_test::FailAllocationAfter(0);
    EXPECT_EQ(executor.ProcessCommand(*command), 0u);
    rpc_test::StopFailingAllocations();
    EXPECT_EQ(command->GetRcvCustomParam(1)->value, c.result) << c.what;
    const _ECAT_VALUE* array = command->GetRcvCustomParam(3);
    const auto* bytes = static_cast<const uint8_t*>(array->pointer);
    EXPECT_EQ(bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + array->length) : std::vector<uint8_t>{}, c.array)
        << c.what;
  }
}

}  // namespace ecatmrpc_bus_test
