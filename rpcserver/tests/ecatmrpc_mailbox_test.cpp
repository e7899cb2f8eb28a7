// The command handlers of CoE, SoE and AoE transfers, object dictionaries,
// complete access, file transfer, raw datagrams and mailbox batches against
// the real master over the simulated segment with its mailbox servers (a
// CoE/FoE/EoE gateway, a CoE/SoE/AoE/VoE drive, two I/O slaves), each
// checked against what the simulated slave holds: objects named by unknown,
// mismatched and freed indexes and lengths past their arrays refused before
// the master is asked, entry values of whole bytes, and waits bounded when a
// slave's mailbox goes silent.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ecatmqel/ecat_bus.h"
#include "ecatmqel/ecat_mailbox.h"
#include "handlers/rpc_blocking_requests.h"
#include "pipe/ecat_pipe.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "handler_requests.h"
#include "mailbox_overlay.h"
#include "rpc_requests.h"
#include "rpc_test_server.h"
#include "qel_test_support/test_paths.h"

// Its own namespace: the test program may be built as one unit.
namespace mailbox_commands {
namespace {

using namespace rpc_requests;
using Octets = std::vector<uint8_t>;

const bool kNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

constexpr uint16_t kGateway = 0, kDrive = 1;
constexpr uint16_t kGatewayAddress = 1001, kDriveAddress = 1002;
constexpr uint16_t kSettings = 0x3000;  // count, UINT, UDINT: complete access
constexpr uint16_t kValues = 0x4000;    // 1, 2, 4 and 40 bytes
constexpr uint16_t kBits = 0x4100;      // 1, 12 and 32 bits with value info
constexpr uint16_t kLongName = 0x4200;
constexpr uint8_t kDownload = 1, kUpload = 2;
constexpr uint16_t kAllObjects = 1;
// A transfer's time-out: a loaded machine's round trip takes seconds.
constexpr uint32_t kTransferMs = 20000;
constexpr uint8_t kFprd = 4;

const char* const kOverlay = kMailboxOverlay;

Octets PatternOf(std::size_t n, uint8_t seed) {
  Octets bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

P In(uint32_t value) { return Num(value); }
P Out() { return Num(0, kRpcDirOut); }
P InOut(uint32_t value) { return Num(value, kRpcDirInOut); }
P Obj(uint32_t index, uint32_t dir = kRpcDirIn) { return {kRpcTypeObject, dir, index, {}}; }
P Data(uint32_t dir, Octets bytes) { return Arr(kRpcTypeBytes, dir, std::move(bytes)); }
P Server(uint32_t type) { return Arr(type | kRpcTypeServerArray, kRpcDirOut, {}); }
P Words(std::vector<uint32_t> words) {
  Octets bytes(words.size() * 4);
  if (!words.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
  return Arr(kRpcTypeArray32, kRpcDirIn, bytes);
}

class MailboxCommands : public ecat_e2e::ApiEndToEnd {
 protected:
  void SetUp() override {
    eniPath_ = ECAT_E2E_MAILBOX_ENI;
    overlay_ = kOverlay;
    slaves_ = 4;
    exchanging_ = false;
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
  }
  void TearDown() override {
    server_.reset();
    ApiEndToEnd::TearDown();
  }

  // Operational, served by a server of the host's master (listening on
  // port unless it is 0).
  void Up(uint16_t port = 0) {
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
    server_ = std::make_unique<RecordingServer>(port, 0, master_, nullptr);
    ASSERT_EQ(server_->StartServer(), 0u);
    auto created = Run(0, {});
    ASSERT_EQ(created->GetRcvCustomParam(1)->value, 0u);
    index_ = created->GetRcvCustomParam(2)->value;
    ASSERT_NE(index_, 0u);
  }

  std::unique_ptr<CRPCCommand> Run(uint32_t code, const std::vector<P>& params, bool otherOrder = false) {
    auto frame = RequestFrame(code, index_, params);
    if (otherOrder) frame = handler_test::OtherOrder(frame);
    auto command = rpc_test::ReceivedCommand(frame);
    server_->calls.clear();
    EXPECT_EQ(server_->ProcessCommand(*command), 0u) << code;
    return command;
  }
  static uint32_t ResultOf(CRPCCommand& command) { return command.GetRcvCustomParam(1)->value; }
  static uint32_t Value(CRPCCommand& command, uint32_t n) { return command.GetRcvCustomParam(n)->value; }
  static Octets Array(CRPCCommand& command, uint32_t n) {
    const _ECAT_VALUE* value = command.GetRcvCustomParam(n);
    const auto* bytes = static_cast<const uint8_t*>(value->pointer);
    return bytes != nullptr ? Octets(bytes, bytes + value->length) : Octets{};
  }
  static uint32_t Word(CRPCCommand& command, uint32_t n, uint32_t i) {
    const Octets bytes = Array(command, n);
    uint32_t word = 0;
    if (bytes.size() >= (i + 1) * 4) std::memcpy(&word, bytes.data() + i * 4, 4);
    return word;
  }

  template <typename F>
  void OnServer(uint16_t slave, F f) {
    driver_->WithSegment([&](ecatsim::Segment&) { f(*servers_->Slave(slave)); });
  }
  Octets Held(uint16_t slave, uint16_t index, uint8_t subIndex) {
    Octets value;
    OnServer(slave, [&](ecatsim::MailboxServer& s) { EXPECT_TRUE(s.Dictionary().Value(index, subIndex, &value)); });
    return value;
  }

  // Code 31 on the drive: the result, the length and the data.
  struct Sdo {
    uint32_t result, length;
    Octets data;
  };
  Sdo CoE(uint8_t type, uint16_t index, uint8_t subIndex, Octets data, uint32_t length,
          uint32_t timeoutMs = kTransferMs, uint16_t slave = kDrive) {
    auto done = Run(31, {In(slave), In(index), In(subIndex), In(type), In(std::min<uint32_t>(timeoutMs, 0xFFFF)),
                         InOut(length), Data(kRpcDirInOut, std::move(data))});
    return {ResultOf(*done), Value(*done, 8), Array(*done, 9)};
  }

  // A cache of the drive's dictionary (code 32) with its object list read.
  uint32_t Cache() {
    auto made = Run(32, {In(kDrive), In(kAllObjects), Obj(0, kRpcDirOut)});
    EXPECT_EQ(ResultOf(*made), 0u);
    const uint32_t cache = Value(*made, 5);
    auto listed = Run(35, {Obj(cache), Server(kRpcTypeArray16), InOut(0)});
    EXPECT_EQ(ResultOf(*listed), 0u);
    return cache;
  }

  std::unique_ptr<RecordingServer> server_;
  uint32_t index_ = 0;
};

// Objects named by an index that is not stored, stored as another kind or
// freed, and lengths past their arrays: 0x8002, the master not reached for,
// nothing written.
TEST_F(MailboxCommands, BadObjectsAndLengthsRefusedBeforeTheMaster) {
  ASSERT_NO_FATAL_FAILURE(Up());
  // A freed cache, a live one of another kind, a live raw datagram.
  const uint32_t freed = Cache();
  EXPECT_EQ(ResultOf(*Run(33, {Obj(freed)})), 0u);
  auto datagram = Run(121, {In(uint32_t{0x0130} << 16 | kGatewayAddress), In(kFprd), In(2), In(ECAT_RAW_KEEP_ANSWER),
                            Obj(0, kRpcDirOut)});
  ASSERT_EQ(ResultOf(*datagram), 0u);
  const uint32_t raw = Value(*datagram, 7);
  const uint32_t cache = Cache();

  // Each object code with the object's parameters; obj marks where the
  // object goes.
  struct ObjectRow {
    uint32_t code;
    std::vector<P> params;
    std::size_t obj;
    uint32_t wrongKind;  // a live index of another kind
  };
  const P name = Bytes(kRpcDirOut, 32);
  const std::vector<ObjectRow> objectRows = {
      {33, {Obj(0)}, 0, raw},
      {34, {Obj(0), In(kValues), Out(), Out(), name}, 0, raw},
      {35, {Obj(0), Server(kRpcTypeArray16), InOut(0)}, 0, raw},
      {36,
       {Obj(0), In(kBits), In(1), InOut(0x70), Out(), Out(), Out(), Out(), Server(kRpcTypeBytes),
        Server(kRpcTypeBytes), Server(kRpcTypeBytes), name},
       0, raw},
      {92, {Obj(0), In(kSettings), Bytes(kRpcDirInOut, 1)}, 0, raw},
      {93, {Obj(0), In(kSettings)}, 0, raw},
      {94, {Obj(0), In(kSettings), In(1), Bytes(kRpcDirInOut, 8), InOut(8)}, 0, raw},
      {95, {Obj(0), In(kSettings)}, 0, raw},
      {96, {Obj(0), In(kSettings), In(1), Bytes(kRpcDirIn, 8)}, 0, raw},
      {122, {Obj(0)}, 0, cache},
      {123, {Obj(0), Server(kRpcTypeBytes), InOut(2), In(ECAT_RAW_ANSWER | ECAT_RAW_DATA)}, 0, cache},
      {124, {Obj(0), Bytes(kRpcDirIn, 2), In(2), In(ECAT_RAW_REQUEST | ECAT_RAW_DATA)}, 0, cache},
      {128, {Obj(0)}, 0, cache},
  };
  struct Row {
    std::string what;
    uint32_t code;
    std::vector<P> params;
  };
  std::vector<Row> rows;
  for (const ObjectRow& o : objectRows) {
    const uint32_t freedOfKind = o.code >= 121 ? 0 : freed;  // no freed raw datagram or request kept
    for (const auto& [what, index] : std::vector<std::pair<std::string, uint32_t>>{
             {"unknown 0", 0}, {"unknown 12345", 12345}, {"the master's", index_}, {"another kind", o.wrongKind},
             {"freed", freedOfKind}}) {
      std::vector<P> params = o.params;
      params[o.obj].value = index;
      rows.push_back({what, o.code, params});
    }
  }
  // Object lists of 125 to 127: an index of another kind among good ones.
  rows.push_back({"a cache among datagrams", 125, {Words({raw, cache}), In(2)}});
  rows.push_back({"a datagram as a request", 126,
                  {In(1), Words({raw}), Data(kRpcDirIn, {}), Words({0}), Server(kRpcTypeArray32),
                   Server(kRpcTypeArray32), Server(kRpcTypeArray32)}});
  rows.push_back({"a cache as a request", 127,
                  {In(1), Words({cache}), Words({0}), Server(kRpcTypeArray32), Server(kRpcTypeBytes),
                   Server(kRpcTypeArray32), In(0), Server(kRpcTypeArray32)}});

  // Lengths past their arrays (N = 0x80000001 and lengths 0xFFFFFFFF
  // included).
  const P sdo = Data(kRpcDirInOut, Octets(4));
  rows.push_back({"length past the data", 31, {In(kDrive), In(kValues), In(3), In(kUpload), In(100), InOut(5), sdo}});
  rows.push_back({"capacity 0", 31, {In(kDrive), In(kValues), In(3), In(kUpload), In(100), InOut(0), Data(kRpcDirInOut, {})}});
  rows.push_back({"length 0xFFFFFFFF", 31,
                  {In(kDrive), In(kValues), In(3), In(kUpload), In(100), InOut(0xFFFFFFFF), sdo}});
  rows.push_back({"write past the data", 64, {In(kGateway), Bytes(kRpcDirIn, 16), InOut(17)}});
  rows.push_back({"read past the buffer", 65, {In(kGateway), Bytes(kRpcDirOut, 16), InOut(0xFFFFFFFF)}});
  rows.push_back({"value length past the value", 94,
                  {Obj(cache), In(kSettings), In(1), Bytes(kRpcDirInOut, 1), InOut(2)}});
  rows.push_back({"SoE size past the data", 112,
                  {In(kDrive), In(0), In(0), InOut(0x40), InOut(32), InOut(0), In(100), InOut(5), sdo}});
  rows.push_back({"SoE type 6", 112, {In(kDrive), In(0), In(6), InOut(0x40), InOut(32), InOut(0), In(100), InOut(4), sdo}});
  const P netId = Bytes(kRpcDirIn, 8), shortNetId = Bytes(kRpcDirIn, 7);
  auto aoe = [&](P target, uint32_t readLength, uint32_t writeLength) {
    return std::vector<P>{In(kDrive), target, In(851), netId, In(0x8000), In(2), In(0xF302), In(kValues << 16 | 3),
                          InOut(readLength), In(writeLength), Data(kRpcDirInOut, Octets(4)), Out(), Out(), In(100)};
  };
  rows.push_back({"AoE read length past the data", 119, aoe(netId, 5, 0)});
  rows.push_back({"AoE write length past the data", 119, aoe(netId, 0, 0xFFFFFFFF)});
  rows.push_back({"AoE net id of 7 bytes", 119, aoe(shortNetId, 4, 0)});
  rows.push_back({"datagram data past the array", 124,
                  {Obj(raw), Bytes(kRpcDirIn, 2), In(3), In(ECAT_RAW_REQUEST | ECAT_RAW_DATA)}});
  rows.push_back({"count past the list", 125, {Words({raw}), In(2)}});
  auto send = [&](uint32_t n, std::vector<uint32_t> indexes, Octets data, std::vector<uint32_t> lengths) {
    return std::vector<P>{In(n), Words(std::move(indexes)), Data(kRpcDirIn, std::move(data)), Words(std::move(lengths)),
                          Server(kRpcTypeArray32), Server(kRpcTypeArray32), Server(kRpcTypeArray32)};
  };
  // An upload request frame of the drive: header, CoE header, SDO command,
  // index, subindex, 4 bytes.
  const Octets frame = {10, 0, kDriveAddress & 0xFF, kDriveAddress >> 8, 0, 3, 0, 0x20, 0x40,
                       kValues & 0xFF, kValues >> 8, 3, 0, 0, 0, 0};
  rows.push_back({"N = 0x80000001", 126, send(0x80000001, {0, 0}, frame, {0, 0})});
  rows.push_back({"a length of 0xFFFFFFFF", 126, send(1, {0}, frame, {0xFFFFFFFF})});
  rows.push_back({"a length past the data", 126, send(1, {0}, frame, {1})});
  rows.push_back({"a frame cut short", 126, send(1, {0}, Octets(frame.begin(), frame.end() - 1), {0})});
  Octets noSdo = frame;
  noSdo[0] = 5;  // the SDO fields lie past the frame
  rows.push_back({"a frame without the SDO fields", 126, send(1, {0}, noSdo, {0})});
  rows.push_back({"no frame for the second", 126, send(2, {0, 0}, frame, {0, 0})});
  auto receive = [&](uint32_t n, std::vector<uint32_t> indexes, std::vector<uint32_t> lengths) {
    return std::vector<P>{In(n), Words(std::move(indexes)), Words(std::move(lengths)), Server(kRpcTypeArray32),
                          Server(kRpcTypeBytes), Server(kRpcTypeArray32), In(0), Server(kRpcTypeArray32)};
  };
  rows.push_back({"N = 0x80000001", 127, receive(0x80000001, {1, 1}, {0, 0})});
  rows.push_back({"lengths summing past the ceiling", 127, receive(2, {1, 1}, {0xFFFFFFFF, 0xFFFFFFFF})});
  rows.push_back({"an unknown index", 127, receive(2, {0, 12345}, {4, 4})});
  rows.push_back({"lengths past one connection's answer budget", 127,
                  receive(2, {1, 1}, {3u << 20, static_cast<uint32_t>(kRpcAnswerBytesPerConnection - (3u << 20) + 1)})});

  for (const Row& row : rows) {
    auto command = rpc_test::ReceivedCommand(RequestFrame(row.code, index_, row.params));
    const std::string before = Snapshot(*command);
    server_->calls.clear();
    EXPECT_EQ(server_->ProcessCommand(*command), 0u);
    const std::string label = std::to_string(row.code) + " " + row.what;
    EXPECT_EQ(ResultOf(*command), ECAT_E_INVALIDARG) << label;
    EXPECT_TRUE(server_->calls.empty()) << label;
    command->GetRcvCustomParam(1)->value = 0x5555;
    EXPECT_EQ(Snapshot(*command), before) << label;
  }

  // The objects refused above are still there.
  EXPECT_EQ(ResultOf(*Run(122, {Obj(raw)})), 0u);
  EXPECT_EQ(ResultOf(*Run(33, {Obj(cache)})), 0u);
}

// CoE transfers of 1, 2, 4 and 40 bytes (segmented) up and down, an abort,
// a submit that fails at once; SoE and AoE against the drive's servers.
TEST_F(MailboxCommands, TransfersMatchTheSimulatedSlave) {
  ASSERT_NO_FATAL_FAILURE(Up());
  struct Size {
    uint8_t subIndex;
    Octets down;
  };
  const Size sizes[] = {{1, {0x5A}}, {2, {0x34, 0x12}}, {3, {0x78, 0x56, 0x34, 0x12}}, {4, PatternOf(40, 3)}};
  for (const Size& s : sizes) {
    const std::string label = std::to_string(s.down.size()) + " bytes";
    const Octets held = Held(kDrive, kValues, s.subIndex);
    ASSERT_EQ(held.size(), s.down.size()) << label;
    Sdo up = CoE(kUpload, kValues, s.subIndex, Octets(64, 0xEE), 64);
    EXPECT_EQ(up.result, 0u) << label;
    EXPECT_EQ(up.length, held.size()) << label;
    EXPECT_EQ(Octets(up.data.begin(), up.data.begin() + std::min<std::size_t>(up.length, 64)), held) << label;
    Octets padded = s.down;
    padded.resize(64, 0xEE);
    Sdo down = CoE(kDownload, kValues, s.subIndex, padded, static_cast<uint32_t>(s.down.size()));
    EXPECT_EQ(down.result, 0u) << label;
    EXPECT_EQ(Held(kDrive, kValues, s.subIndex), s.down) << label;
  }

  // The slave aborts: the master's code for an abort.
  OnServer(kDrive, [](ecatsim::MailboxServer& s) {
    EXPECT_TRUE(s.Dictionary().ScriptAbort(kValues, ecatsim::SdoDirection::Upload, 0x06020000));
  });
  EXPECT_EQ(CoE(kUpload, kValues, 1, Octets(4), 4).result, ECAT_E_COEABORTED);
  OnServer(kDrive, [](ecatsim::MailboxServer& s) {
    EXPECT_TRUE(s.Dictionary().ScriptAbort(kValues, ecatsim::SdoDirection::Upload, 0));
  });
  // A submit error other than 7: returned at once, nothing left waiting.
  EXPECT_EQ(CoE(kUpload, kValues, 1, Octets(4), 4, kTransferMs, 77).result, ECAT_E_INVALIDSLAVEINDEX);
  EXPECT_EQ(RpcBlockingRequestsLeft(), 0u);

  // SoE: the IDN's value read, written and read back.
  auto soe = [&](uint8_t type, Octets data, uint32_t size) {
    return Run(112, {In(kDrive), In(0), In(type), InOut(0x40), InOut(32), InOut(0), In(kTransferMs), InOut(size),
                     Data(kRpcDirInOut, std::move(data))});
  };
  auto read = soe(0, Octets(8), 8);
  EXPECT_EQ(ResultOf(*read), 0u);
  EXPECT_EQ(Value(*read, 10), 4u);
  EXPECT_EQ(Array(*read, 11), (Octets{0x10, 0x27, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ResultOf(*soe(1, {0x20, 0x4E, 0, 0}, 4)), 0u);
  read = soe(0, Octets(8), 8);
  EXPECT_EQ(Array(*read, 11), (Octets{0x20, 0x4E, 0, 0, 0, 0, 0, 0}));

  // AoE: an SDO read of 0x4000:3 through index group 0xF302.
  const Octets netId = {5, 1, 2, 3, 1, 1, 0, 0};
  auto ads = Run(119, {In(kDrive), Data(kRpcDirIn, netId), In(0x1000), Data(kRpcDirIn, netId), In(0x8000), In(2),
                       In(0xF302), In(uint32_t{kValues} << 16 | 3), InOut(4), In(0), Data(kRpcDirInOut, Octets(4)),
                       Out(), Out(), In(kTransferMs)});
  EXPECT_EQ(ResultOf(*ads), 0u);
  EXPECT_EQ(Value(*ads, 15), 0u) << "ADS result";
  EXPECT_EQ(Array(*ads, 13), Held(kDrive, kValues, 3));
}

// A cache made, listed, described (a long name cut with its NUL), entries
// of 1, 12 and 32 bits with whole-byte values; complete access prepared,
// uploaded, read, set (a value shorter than the entry refused) and
// downloaded; the cache destroyed.
TEST_F(MailboxCommands, DictionaryAndCompleteAccess) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const uint32_t cache = Cache();
  auto listed = Run(35, {Obj(cache), Server(kRpcTypeArray16), InOut(0)});
  ASSERT_EQ(ResultOf(*listed), 0u);
  const uint32_t count = Value(*listed, 5);
  EXPECT_GE(count, 4u);
  const Octets list = Array(*listed, 4);
  ASSERT_EQ(list.size(), count * 2);
  std::vector<uint16_t> indexes(count);
  std::memcpy(indexes.data(), list.data(), list.size());
  for (uint16_t index : {kSettings, kValues, kBits, kLongName})
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), index), indexes.end()) << std::hex << index;

  auto described = Run(34, {Obj(cache), In(kLongName), Out(), Out(), Bytes(kRpcDirOut, 8)});
  EXPECT_EQ(ResultOf(*described), 0u);
  EXPECT_EQ(Value(*described, 6), 7u) << "a variable";
  const Octets name = Array(*described, 7);
  EXPECT_EQ(std::string(name.begin(), name.end()), std::string("AnObjec\0", 8));
  described = Run(34, {Obj(cache), In(kBits), Out(), Out(), Bytes(kRpcDirOut, 16)});
  EXPECT_EQ(Value(*described, 5), 3u) << "maximum subindex";

  struct Entry {
    uint8_t subIndex;
    uint16_t bits;
    Octets defaultValue, maximum, minimum;
  };
  const Entry entries[] = {
      {1, 1, {1}, {1}, {0}},
      {2, 12, {0xBC, 0x0A}, {0xED, 0x0F}, {0x23, 0x01}},
      {3, 32, {0x78, 0x56, 0x34, 0x12}, {0xF4, 0xF3, 0xF2, 0xF1}, {0x04, 0x03, 0x02, 0x01}},
  };
  for (const Entry& e : entries) {
    auto entry = Run(36, {Obj(cache), In(kBits), In(e.subIndex), InOut(0x78), Out(), Out(), Out(), Out(),
                          Server(kRpcTypeBytes), Server(kRpcTypeBytes), Server(kRpcTypeBytes), Bytes(kRpcDirOut, 32)});
    const std::string label = std::to_string(e.bits) + " bits";
    EXPECT_EQ(ResultOf(*entry), 0u) << label;
    EXPECT_EQ(Value(*entry, 8), e.bits) << label;
    EXPECT_EQ(Array(*entry, 11), e.defaultValue) << label << " default";
    EXPECT_EQ(Array(*entry, 12), e.maximum) << label << " maximum";
    EXPECT_EQ(Array(*entry, 13), e.minimum) << label << " minimum";
  }

  // Complete access on the settings record.
  auto prepared = Run(92, {Obj(cache), In(kSettings), Bytes(kRpcDirInOut, 1)});
  EXPECT_EQ(ResultOf(*prepared), 0u);
  EXPECT_EQ(Array(*prepared, 5), Octets{2});
  EXPECT_EQ(ResultOf(*Run(93, {Obj(cache), In(kSettings)})), 0u);
  auto value = [&](uint8_t subIndex) {
    auto got = Run(94, {Obj(cache), In(kSettings), In(subIndex), Bytes(kRpcDirInOut, 8), InOut(8)});
    EXPECT_EQ(ResultOf(*got), 0u);
    const Octets bytes = Array(*got, 6);
    return Octets(bytes.begin(), bytes.begin() + std::min<uint32_t>(Value(*got, 7), 8));
  };
  EXPECT_EQ(value(1), Held(kDrive, kSettings, 1));
  EXPECT_EQ(value(2), Held(kDrive, kSettings, 2));
  const Octets speed = {0x34, 0x12}, position = {0x78, 0x56, 0x34, 0x12};
  auto set = [&](uint8_t subIndex, const Octets& bytes) {
    return ResultOf(*Run(96, {Obj(cache), In(kSettings), In(subIndex), Data(kRpcDirIn, bytes)}));
  };
  EXPECT_EQ(set(2, {0x78, 0x56, 0x34}), ECAT_E_INVALIDARG) << "3 bytes for a 32-bit entry";
  EXPECT_TRUE(server_->calls.empty());
  EXPECT_EQ(set(1, speed), 0u);
  EXPECT_EQ(set(2, position), 0u);
  EXPECT_EQ(ResultOf(*Run(95, {Obj(cache), In(kSettings)})), 0u);
  EXPECT_EQ(Held(kDrive, kSettings, 1), speed);
  EXPECT_EQ(Held(kDrive, kSettings, 2), position);

  EXPECT_EQ(ResultOf(*Run(33, {Obj(cache)})), 0u);
  EXPECT_EQ(ResultOf(*Run(34, {Obj(cache), In(kBits), Out(), Out(), Bytes(kRpcDirOut, 16)})), ECAT_E_INVALIDARG)
      << "destroyed";

}

// The objects of the server's own master go with it: a cache and a
// datagram kept until code 2 frees the master are unknown afterwards.
TEST_F(MailboxCommands, ObjectsOfAFreedMasterGoWithIt) {
  ASSERT_EQ(api_.init(Ini().c_str()), 0u);
  const std::string eni = ecat_e2e::ReadFile(ECAT_E2E_MAILBOX_ENI);
  ecatsim::Description description;
  ecatsim::DescriptionError error;
  ASSERT_EQ(ecatsim::ImportEni(eni, kOverlay, &description, nullptr, &error), ecatsim::SimStatus::Ok) << error.message;
  segment_ = ecatsim::CreateSegment(description, &error);
  ASSERT_NE(segment_, nullptr) << error.message;
  driver_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(50));
  server_ = std::make_unique<RecordingServer>(0, 0, 0, &driver_->Table());
  ASSERT_EQ(server_->StartServer(), 0u);
  auto created = Run(0, {});
  ASSERT_EQ(ResultOf(*created), 0u);
  index_ = Value(*created, 2);
  ASSERT_EQ(ResultOf(*Run(3, {In(0), Wide(u"sim"), Text("any driver"), Wide(u"")})), 0u);
  ASSERT_EQ(ResultOf(*Run(1, {Data(kRpcDirIn, Octets(eni.begin(), eni.end())), In(1), In(0), In(0), InOut(0)})), 0u);
  auto made = Run(32, {In(kDrive), In(kAllObjects), Obj(0, kRpcDirOut)});
  ASSERT_EQ(ResultOf(*made), 0u);
  const uint32_t kept = Value(*made, 5);
  auto datagram = Run(121, {In(uint32_t{0x0130} << 16 | kGatewayAddress), In(kFprd), In(2), In(ECAT_RAW_KEEP_ANSWER),
                            Obj(0, kRpcDirOut)});
  ASSERT_EQ(ResultOf(*datagram), 0u);
  const uint32_t raw = Value(*datagram, 7);
  ASSERT_EQ(ResultOf(*Run(2, {})), 0u);
  EXPECT_EQ(server_->Objects().Index2Handle(kept, kEcatObjectSlaveOD), 0u);
  EXPECT_EQ(server_->Objects().Index2Handle(raw, kEcatObjectRawCommand), 0u);
  EXPECT_EQ(ResultOf(*Run(34, {Obj(kept), In(kBits), Out(), Out(), Bytes(kRpcDirOut, 16)})), ECAT_E_INVALIDARG);
  EXPECT_TRUE(server_->calls.empty());
  EXPECT_EQ(ResultOf(*Run(122, {Obj(raw)})), ECAT_E_INVALIDARG);
  EXPECT_TRUE(server_->calls.empty());
  server_.reset();
  api_.destroy();
  down_ = true;
  ReleaseSegment();
}

// 10 KiB written to the gateway and read back byte-identical, the read in
// pieces smaller than the file; a raw FPRD of the AL status; the batches.
TEST_F(MailboxCommands, FilesDatagramsAndBatches) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const Octets file = PatternOf(10 * 1024, 0x42);
  constexpr uint32_t kMode = ECAT_FOE_FLAG_NOWAIT;
  // A no-wait call answers 9 until the bus has moved the piece.
  auto untilDone = [&](auto call) {
    uint32_t code = ECAT_S_TRYAGAIN;
    WaitFor([&] { return (code = call()) != ECAT_S_TRYAGAIN; }, std::chrono::seconds(30));
    return code;
  };
  ASSERT_EQ(ResultOf(*Run(62, {In(kGateway), Text("fw.bin"), In(0), In(ECAT_FOE_FLAG_WRITE | kMode)})), 0u);
  std::size_t done = 0;
  while (done < file.size()) {
    uint32_t n = 0;
    const Octets piece(file.begin() + done, file.begin() + std::min(done + 3000, file.size()));
    ASSERT_EQ(untilDone([&] {
                auto wrote = Run(64, {In(kGateway), Data(kRpcDirIn, piece), InOut(static_cast<uint32_t>(piece.size()))});
                n = Value(*wrote, 5);
                return ResultOf(*wrote);
              }),
              0u)
        << done;
    ASSERT_NE(n, 0u);
    done += n;
  }
  EXPECT_EQ(untilDone([&] { return ResultOf(*Run(63, {In(kGateway)})); }), 0u);
  OnServer(kGateway, [&](ecatsim::MailboxServer& s) {
    const ecatsim::FoeFile* kept = s.Foe()->File("fw.bin");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->contents, file);
  });
  ASSERT_EQ(ResultOf(*Run(62, {In(kGateway), Text("fw.bin"), In(0), In(ECAT_FOE_FLAG_READ | kMode)})), 0u);
  Octets back;
  for (uint32_t code = 0, n = 1; code == 0 && n != 0 && back.size() <= file.size();) {
    Octets piece;
    code = untilDone([&] {
      auto got = Run(65, {In(kGateway), Bytes(kRpcDirOut, 1000), InOut(1000)});
      n = Value(*got, 5);
      piece = Array(*got, 4);
      return ResultOf(*got);
    });
    EXPECT_EQ(code, 0u);
    back.insert(back.end(), piece.begin(), piece.begin() + std::min<uint32_t>(n, 1000));
  }
  EXPECT_EQ(back, file);
  EXPECT_EQ(untilDone([&] { return ResultOf(*Run(63, {In(kGateway)})); }), 0u);

  // Raw datagrams: two FPRDs of the AL status, sent by their indexes.
  std::vector<uint32_t> datagrams;
  for (uint16_t address : {kGatewayAddress, kDriveAddress}) {
    auto made = Run(121, {In(uint32_t{0x0130} << 16 | address), In(kFprd), In(2),
                          In(ECAT_RAW_KEEP_ANSWER | (address == kDriveAddress ? ECAT_RAW_ENDS_FRAME : 0)),
                          Obj(0, kRpcDirOut)});
    ASSERT_EQ(ResultOf(*made), 0u);
    datagrams.push_back(Value(*made, 7));
  }
  // The datagrams go in a frame of their own, whose answer can miss its
  // receive time-out (0x803D), or whose send the segment's full queue can
  // refuse (0x8010, its thread starved), when a sanitizer build shares a
  // loaded machine: sent again then, as a client would.
  uint32_t framed = ECAT_E_FRAMERECVTIMEOUT;
  for (int attempt = 0; attempt < 3 && (framed == ECAT_E_FRAMERECVTIMEOUT || framed == ECAT_E_CANTSENDFRAME);
       ++attempt) {
    if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    framed = ResultOf(*Run(125, {Words(datagrams), In(2)}));
  }
  EXPECT_EQ(framed, 0u);
  // Golden rows, both byte orders: the answer carries the part the master
  // holds (2 bytes) whatever length was asked; a length below it gets the
  // master's 0x8027 with the size, a refused selector no data at all.
  struct GetRow {
    uint32_t asked, which;
    uint32_t result, length;
    Octets data;
  };
  const Octets operational = {ecat_e2e::kOperational, 0};
  const GetRow gets[] = {
      {2, ECAT_RAW_ANSWER | ECAT_RAW_DATA, 0, 2, operational},
      {kPipeMaxBodySize + 1, ECAT_RAW_ANSWER | ECAT_RAW_DATA, 0, 2, operational},
      {0xFFFFFFFF, ECAT_RAW_ANSWER | ECAT_RAW_DATA, 0, 2, operational},
      {1, ECAT_RAW_ANSWER | ECAT_RAW_DATA, ECAT_E_BUFFERSIZE, 2, {}},
      {1u << 20, 0, ECAT_E_INVALIDARG, 0, {}},
  };
  for (uint32_t datagram : datagrams) {
    for (const bool other : {false, true}) {
      for (const GetRow& row : gets) {
        auto got = Run(123, {Obj(datagram), Server(kRpcTypeBytes), InOut(row.asked), In(row.which)}, other);
        const std::string label = std::to_string(row.asked) + "/" + std::to_string(row.which) + (other ? " other" : "");
        EXPECT_EQ(ResultOf(*got), row.result) << label;
        EXPECT_EQ(Value(*got, 5), row.length) << label;
        EXPECT_EQ(Array(*got, 4), row.data) << label;
        EXPECT_EQ(got->GetRcvCustomParam(4)->length, row.data.size()) << label;
      }
    }
    EXPECT_EQ(ResultOf(*Run(122, {Obj(datagram)})), 0u);
  }

  // Batches: an upload frame of the drive's 0x4000:3.
  const Octets frame = {10, 0, kDriveAddress & 0xFF, kDriveAddress >> 8, 0, 3, 0, 0x20, 0x40,
                       kValues & 0xFF, kValues >> 8, 3, 0, 0, 0, 0};
  auto send = [&](std::vector<uint32_t> indexes, Octets data, std::vector<uint32_t> lengths) {
    const uint32_t n = static_cast<uint32_t>(indexes.size());
    return Run(126, {In(n), Words(std::move(indexes)), Data(kRpcDirIn, std::move(data)), Words(std::move(lengths)),
                     Server(kRpcTypeArray32), Server(kRpcTypeArray32), Server(kRpcTypeArray32)});
  };
  auto receive = [&](std::vector<uint32_t> indexes, std::vector<uint32_t> lengths, uint32_t timeoutMs,
                     bool other = false) {
    const uint32_t n = static_cast<uint32_t>(indexes.size());
    return Run(127, {In(n), Words(std::move(indexes)), Words(std::move(lengths)), Server(kRpcTypeArray32),
                     Server(kRpcTypeBytes), Server(kRpcTypeArray32), In(timeoutMs), Server(kRpcTypeArray32)},
               other);
  };
  Octets two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  auto sent = send({0, 0}, two, {0, 0});
  ASSERT_EQ(ResultOf(*sent), 0u);
  const uint32_t first = Word(*sent, 7, 0), second = Word(*sent, 7, 1);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(Word(*sent, 9, 0), ECAT_S_QUEUED);
  EXPECT_EQ(Word(*sent, 8, 0), 0u) << "written without data";

  // Reading 2 bytes at a time: the answer stays while data remain (9).
  std::vector<uint32_t> alive = {first, second};
  Octets got[2];
  EXPECT_TRUE(WaitFor(
      [&] {
        auto received = receive(alive, {2, 2}, 100);
        EXPECT_EQ(ResultOf(*received), 0u);
        const Octets data = Array(*received, 7);
        // The array ends behind the last byte read: none when nothing was.
        const uint32_t end = Word(*received, 8, 1) != 0 ? 2 + Word(*received, 8, 1) : Word(*received, 8, 0);
        EXPECT_EQ(data.size(), end);
        for (uint32_t i = 0; i < 2; ++i) {
          if (alive[i] == 0) continue;
          const uint32_t result = Word(*received, 10, i);
          EXPECT_TRUE(result == ECAT_S_QUEUED || result == ECAT_S_TRYAGAIN || result == 0) << std::hex << result;
          if (result != ECAT_S_QUEUED) got[i].insert(got[i].end(), data.begin() + i * 2, data.begin() + i * 2 + Word(*received, 8, i));
          EXPECT_EQ(Word(*received, 6, i) != 0, result == ECAT_S_QUEUED || result == ECAT_S_TRYAGAIN) << i;
          alive[i] = Word(*received, 6, i);
        }
        return alive[0] == 0 && alive[1] == 0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(got[0], Held(kDrive, kValues, 3));
  EXPECT_EQ(got[1], Held(kDrive, kValues, 3));
  EXPECT_EQ(ResultOf(*Run(128, {Obj(first)})), ECAT_E_INVALIDARG) << "ended by the receive";

  // A failed write on a named request: destroyed, its entry removed. A
  // request is named once written (a second write is refused).
  sent = send({0}, frame, {0});
  const uint32_t named = Word(*sent, 7, 0);
  ASSERT_NE(named, 0u);
  auto again = send({named}, {}, {0});
  EXPECT_EQ(ResultOf(*again), 0u);
  EXPECT_EQ(Word(*again, 7, 0), 0u);
  EXPECT_TRUE((Word(*again, 9, 0) & 0x8000u) != 0) << std::hex << Word(*again, 9, 0);
  EXPECT_EQ(ResultOf(*Run(128, {Obj(named)})), ECAT_E_INVALIDARG) << "removed";

  // No answer within the time-out (the drive's mailbox silent): every
  // result 7, the indexes kept; a time-out of 0 makes one pass.
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kDrive, ecatsim::SlaveFault::SilentMailbox, true); });
  sent = send({0, 0}, two, {0, 0});
  const std::vector<uint32_t> waiting = {Word(*sent, 7, 0), Word(*sent, 7, 1)};
  for (const bool other : {false, true}) {
    for (uint32_t timeoutMs : {0u, 50u}) {
      const auto start = std::chrono::steady_clock::now();
      // Lengths as large as the budget allows: nothing read, nothing sent.
      const uint32_t half = static_cast<uint32_t>(kRpcAnswerBytesPerConnection / 2);
      auto received = receive(waiting, {half, half}, timeoutMs, other);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeoutMs));
      EXPECT_EQ(ResultOf(*received), 0u);
      EXPECT_EQ(received->GetRcvCustomParam(7)->length, 0u) << timeoutMs;
      for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Word(*received, 10, i), ECAT_S_QUEUED) << timeoutMs;
        EXPECT_EQ(Word(*received, 6, i), waiting[i]) << timeoutMs;
      }
    }
  }
  for (uint32_t request : waiting) EXPECT_EQ(ResultOf(*Run(128, {Obj(request)})), 0u);

  // A silent mailbox: the master's own time-out (0x8018) arrives within the
  // wait's bound, and a stop that follows is prompt.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CoE(kUpload, kValues, 1, Octets(4), 4, 300).result, ECAT_E_CALLTIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300 + kRpcWaitMarginMs + 5000));
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kDrive, ecatsim::SlaveFault::SilentMailbox, false); });
  // A request whose wait ran out (the master queued it behind the silent
  // ones) is freed by a later one once the master has let go of it.
  EXPECT_TRUE(WaitFor([&] { return CoE(kUpload, kValues, 1, Octets(4), 4).result == 0 && RpcBlockingRequestsLeft() == 0; },
                      std::chrono::seconds(30)));
}

// The Python client (written apart from the server's code) reads and writes
// the drive's CoE entries of 1 to 40 bytes, sees a slave's abort and lists
// and describes its dictionary; the simulated dictionary then holds what it
// wrote.
TEST_F(MailboxCommands, PythonClientOverTcp) {
  const uint16_t port = rpc_test::FreeTcpPort();
  ASSERT_NO_FATAL_FAILURE(Up(port));
  const std::string command = std::string(ECATMRPC_PYTHON) + " " + ECATMRPC_MAILBOX_SCRIPT + " " +
                              std::to_string(port) + " " + std::to_string(ECAT_E_COEABORTED);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  Octets forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(7 * i + 1);
  const Octets written[] = {{0xA5}, {0x21, 0x43}, {0x01, 0x02, 0x03, 0x04}, forty};
  for (uint8_t subIndex = 1; subIndex <= 4; ++subIndex)
    EXPECT_EQ(Held(kDrive, kValues, subIndex), written[subIndex - 1]) << int{subIndex};
}

// A request waiting for a silent mailbox holds nobody else up: another
// connection's command is answered meanwhile, while a connection whose front
// command would wait itself (or free what the wait uses) keeps its commands,
// in order, behind it; a stop ends the wait at once.
TEST_F(MailboxCommands, AWaitingRequestLetsOtherConnectionsRun) {
  const uint16_t port = rpc_test::FreeTcpPort();
  ASSERT_NO_FATAL_FAILURE(Up(port));
  const uint32_t cache = Cache();
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kDrive, ecatsim::SlaveFault::SilentMailbox, true); });

  const auto frame = [&](uint32_t code, const std::vector<P>& params) { return RequestFrame(code, index_, params); };
  const auto answered = [](rpc_test::RpcTcpClient& client, rpc_test::RpcAnswer* answer) {
    rpc_test::RpcFrame received;
    return client.Next(&received, 30) && rpc_test::ReadAnswer(received, answer);
  };
  const auto pending = [](rpc_test::RpcTcpClient& client) {
    pollfd readable{client.Fd(), POLLIN, 0};
    return poll(&readable, 1, 0) == 0;
  };
  const auto queued = [&](size_t n) {
    return WaitFor([&] { return server_->QueuedCount() == n; }, std::chrono::seconds(30));
  };

  // A CoE upload the master gives up after 3 s (a time-out that leaves the
  // loaded emulator room to answer the other connection first).
  constexpr uint32_t kSilentMs = 3000;
  const auto upload = [&](uint32_t timeoutMs) {
    return frame(31, {In(kDrive), In(kValues), In(1), In(kUpload), In(timeoutMs), InOut(4), Data(kRpcDirInOut, Octets(4))});
  };
  rpc_test::RpcTcpClient waiter(port), held(port), other(port);
  ASSERT_TRUE(waiter.Connected() && held.Connected() && other.Connected());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(waiter.Send(upload(kSilentMs)));
  ASSERT_TRUE(WaitFor([&] { return server_->Waiting(); }, std::chrono::seconds(30)));

  // held: destroy the cache (a wait might use it), then code 8; other: 8.
  ASSERT_TRUE(held.Send(frame(33, {Obj(cache)})) && held.Send(frame(8, {Out()})));
  ASSERT_TRUE(queued(2));
  ASSERT_TRUE(other.Send(frame(8, {Out()})));
  rpc_test::RpcAnswer answer;
  ASSERT_TRUE(answered(other, &answer));
  EXPECT_EQ(answer.result, 0u);
  EXPECT_TRUE(server_->Waiting());
  EXPECT_TRUE(pending(held)) << "answered beside the wait";
  EXPECT_TRUE(pending(waiter));

  // The master's time-out within the wait's bound, then held's commands.
  ASSERT_TRUE(answered(waiter, &answer));
  EXPECT_EQ(answer.result, ECAT_E_CALLTIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kSilentMs + kRpcWaitMarginMs + 5000));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(answered(held, &answer)) << i;
    EXPECT_EQ(answer.result, 0u) << i;
  }
  EXPECT_EQ(ResultOf(*Run(35, {Obj(cache), Server(kRpcTypeArray16), InOut(0)})), ECAT_E_INVALIDARG) << "destroyed";

  // A stop ends a wait at its next poll, long before its bound.
  ASSERT_TRUE(waiter.Send(upload(kTransferMs)));
  ASSERT_TRUE(WaitFor([&] { return server_->Waiting(); }, std::chrono::seconds(30)));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->StopServer(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTransferMs / 4));
  EXPECT_FALSE(server_->Waiting());

  // The stopped wait left its request to the master; a master freed through
  // the executor never signals it, so the free takes the request with it.
  EXPECT_GT(RpcBlockingRequestsLeft(), 0u);
  api_.stop(master_);
  api_.disconnect(master_);
  api_.handlerDetach(handler_);
  api_.handlerDestroy(handler_);
  api_.queueDestroy(queue_);
  EXPECT_EQ(server_->CRPCExecutorUserToUser::FreeMaster(master_), 0u);
  master_ = 0;
  EXPECT_EQ(RpcBlockingRequestsLeft(), 0u);
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(kDrive, ecatsim::SlaveFault::SilentMailbox, false); });
}

}  // namespace
}  // namespace mailbox_commands
