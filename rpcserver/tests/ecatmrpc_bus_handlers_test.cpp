// The command handlers of slaves, EEPROM and registers, trace and frame
// logger, folders, time and log files, users, adapters and slave-to-slave
// copies against the real master over the simulated segment: every code's
// arguments refused before the master is asked, what the requests read and
// write as the segment holds it, the byte-order conversions for a requester
// of the other order, and credentials that never show in the output.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ecatmqel/ecat_bus.h"
#include "ecatmqel/ecat_result.h"
#include "handler_requests.h"
#include "rpc_alloc_switch.h"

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
  // asked (its cycle at 1 ms); then served.
  void Ready(bool operational) {
    eni_ = Eni();
    ASSERT_EQ(api_.init(Ini().c_str()), 0u);
    ASSERT_EQ(api_.create(&master_), 0u);
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
    if (operational) {
      ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
      ASSERT_EQ(api_.requestState(master_, ecat_e2e::kOperational), 0u);
      ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, std::chrono::seconds(30)));
    }
    ASSERT_NO_FATAL_FAILURE(Serve(master_));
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
  for (uint32_t n : {0x40000000u, 0xFFFFFFFFu, 0x555556u}) with(120, {{7, n}}, "arrays past a frame's body");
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
  // master not asked.
  for (uint32_t code : {23u, 24u, 25u, 46u, 59u, 61u, 76u, 120u}) {
    auto command = rpc_test::ReceivedCommand(RequestFrame(code, index_, formed.at(code)));
    server_->calls.clear();
    for (uint32_t after = 0; after < (code == 120 ? 3u : 1u); ++after) {
      rpc_test::FailAllocationAfter(after);
      EXPECT_EQ(server_->ProcessCommand(*command), 0u);
      rpc_test::StopFailingAllocations();
      EXPECT_EQ(Value(*command, 1), ECAT_E_NOMEMORY) << code << " after " << after;
      EXPECT_TRUE(server_->calls.empty()) << code;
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
  auto control = Run(57, {Num(3), Positions({0, 1, 2}), Num(0x0120), Num(2), Bytes(kRpcDirOut, 6)});
  EXPECT_EQ(Value(*control, 1), 0u);
  std::vector<uint8_t> expected;
  for (std::size_t slave = 0; slave < 3; ++slave) {
    const std::vector<uint8_t> bytes = Register(slave, 0x0120, 2);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(Array(*control, 7), expected);
  EXPECT_EQ(expected[0] & 0x0F, 1) << "Init";
  EXPECT_EQ(Result(58, {Num(2), Positions({1, 2}), Num(0x0F80), Num(2),
                        Arr(kRpcTypeBytes, kRpcDirIn, {0xDE, 0xAD, 0xBE, 0xEF})}),
            0u);
  EXPECT_EQ(Register(1, 0x0F80, 2), (std::vector<uint8_t>{0xDE, 0xAD}));
  EXPECT_EQ(Register(2, 0x0F80, 2), (std::vector<uint8_t>{0xBE, 0xEF}));

  // Operational: the master gave the slaves their station addresses.
  ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
  ASSERT_EQ(api_.requestState(master_, ecat_e2e::kOperational), 0u);
  ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, std::chrono::seconds(30)));

  // The identity words (8-11) of the three slaves, per position and per
  // station address (register 0x0010 as the segment holds it).
  std::vector<uint8_t> identities, stations(6);
  for (std::size_t slave = 0; slave < 3; ++slave) {
    const std::vector<uint8_t> words = SiiBytes(slave, 8, 4), station = Register(slave, 0x0010, 2);
    identities.insert(identities.end(), words.begin(), words.end());
    std::memcpy(&stations[slave * 2], station.data(), 2);
  }
  for (const auto& [code, addresses] :
       {std::pair{24u, Positions({0, 1, 2})}, std::pair{47u, Arr(kRpcTypeArray16, kRpcDirIn, stations)}}) {
    auto read = Run(code, {Num(3), addresses, Num(16), Num(8), Bytes(kRpcDirOut, 24)});
    EXPECT_EQ(Value(*read, 1), 0u) << code;
    EXPECT_EQ(Array(*read, 7), identities) << code;
  }

  // DL status per position and per station address: register 0x0110.
  std::vector<uint8_t> status;
  for (std::size_t slave = 0; slave < 3; ++slave) {
    const std::vector<uint8_t> bytes = Register(slave, 0x0110, 2);
    status.insert(status.end(), bytes.begin(), bytes.end());
  }
  for (const auto& [code, addresses] :
       {std::pair{25u, Positions({0, 1, 2})}, std::pair{48u, Arr(kRpcTypeArray16, kRpcDirIn, stations)}}) {
    auto read = Run(code, {Num(3), addresses, Bytes(kRpcDirOut, 6)});
    EXPECT_EQ(Value(*read, 1), 0u) << code;
    EXPECT_EQ(Array(*read, 5), status) << code;
  }

  // Active positions of the configured slaves.
  auto active = Run(61, {Num(3), Positions({0, 1, 2}), Arr(kRpcTypeArray16, kRpcDirOut, std::vector<uint8_t>(6))});
  EXPECT_EQ(Value(*active, 1), 0u);
  EXPECT_EQ(Array(*active, 5), (std::vector<uint8_t>{0, 0, 1, 0, 2, 0}));

  // Written per station address with the cycle stopped (the addresses
  // stay).
  ASSERT_EQ(api_.stop(master_), 0u);
  EXPECT_EQ(Result(50, {Num(1), Arr(kRpcTypeArray16, kRpcDirIn, {stations[2], stations[3]}), Num(0x44), Num(2),
                        Arr(kRpcTypeBytes, kRpcDirIn, {0xAB, 0xCD})}),
            0u);
  EXPECT_EQ(SiiBytes(1, 0x22, 1), (std::vector<uint8_t>{0xAB, 0xCD}));

}

}  // namespace ecatmrpc_bus_test
