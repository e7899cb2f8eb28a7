// The command queue, the dispatcher and the handle table, without sockets.
#include "executor/rpc_executor.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "ecatmqel/ecat_result.h"
#include "fake_reactor.h"
#include "handlers/rpc_handler_frame.h"
#include "pipe/ecat_pipe.h"
#include "rpc_alloc_switch.h"
#include "rpc_client.h"
#include "rpc_test_server.h"
#include "server/ecat_server.h"

namespace {

using rpc_test::MakeRequest;
using rpc_test::ReceivedCommand;
using rpc_test::RecordingExecutor;

constexpr uint32_t kUnchanged = 0x5555;
constexpr uint32_t kNoHandler = 0xFFFFFFFF;

uint8_t RefuseCode7And129(uint16_t code) { return code == 7 || code == 129 ? 0 : 1; }
// A host serving untrusted peers: no write that changes a slave for good.
uint8_t RefuseLastingWrites(uint16_t code) { return code == 46 || code == 50 || code == 58 || code == 59 ? 0 : 1; }

struct DispatchRow {
  const char* text;
  std::vector<uint8_t> frame;
  uint32_t preProcess;
  EcatRpcCommandCallback callback;
  uint32_t result;
  uint32_t returned;
  uint32_t handled;  // the code that reached its handler, or kNoHandler
};

std::vector<uint8_t> WithoutCode() {
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, kUnchanged);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, kRpcDirIn, 1);
  return request.Frame();
}

std::vector<uint8_t> ResultIn() {
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, 7);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirIn, kUnchanged);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, kRpcDirIn, 1);
  return request.Frame();
}

std::vector<uint8_t> MasterOfType(uint32_t code, uint32_t type, uint32_t direction) {
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, code);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, kUnchanged);
  request.AddNumber(kRpcIdCustom + 2, type, direction, 1);
  return request.Frame();
}

TEST(RpcDispatcher, ChecksArgumentsRefusalsAndCodesBeforeAnyHandlerRuns) {
  std::vector<DispatchRow> rows = {
      {"no code parameter", WithoutCode(), 0, nullptr, kUnchanged, 0xFFFFFFFF, kNoHandler},
      {"code of type 3", MakeRequest(7, true, kRpcTypeObject).frame, 0, nullptr, kUnchanged, 0xFFFFFFFF, kNoHandler},
      {"result of direction 1", ResultIn(), 0, nullptr, kUnchanged, 0xFFFFFFFF, kNoHandler},
      {"code 5, master of type 1", MasterOfType(5, kRpcTypeUInt32, kRpcDirIn), 0, nullptr, ECAT_E_INVALIDARG, 0,
       kNoHandler},
      {"code 0, master of direction 1", MasterOfType(0, kRpcTypeObject, kRpcDirIn), 0, nullptr, ECAT_E_INVALIDARG, 0,
       kNoHandler},
      {"code 7, master of direction 2", MasterOfType(7, kRpcTypeObject, kRpcDirOut), 0, nullptr, ECAT_E_INVALIDARG,
       0, kNoHandler},
      {"code 7 without master", MakeRequest(7, false).frame, 0, nullptr, ECAT_E_INVALIDARG, 0, kNoHandler},
      {"code 0 makes its master", MakeRequest(0).frame, 0, nullptr, kUnchanged, 0, 0},
      {"code 43 without master", MakeRequest(43, false).frame, 0, nullptr, 0x43, 43, 43},
      {"code 44 without master", MakeRequest(44, false).frame, 0, nullptr, kUnchanged, 0, 44},
      {"code 60 without master", MakeRequest(60, false).frame, 0, nullptr, kUnchanged, 0, 60},
      {"code 7 as a header value", MakeRequest(7, true, kRpcTypeHeader).frame, 0, nullptr, kUnchanged, 0, 7},
      {"code 128", MakeRequest(128).frame, 0, nullptr, kUnchanged, 0, 128},
      {"pre-processing refuses", MakeRequest(7).frame, 1, nullptr, ECAT_E_INVALIDARG, 0, kNoHandler},
      {"callback refuses code 7", MakeRequest(7).frame, 0, RefuseCode7And129, ECAT_E_NORIGHTS, 0, kNoHandler},
      {"callback refuses code 129 before the code test", MakeRequest(129).frame, 0, RefuseCode7And129,
       ECAT_E_NORIGHTS, 0, kNoHandler},
      {"callback lets code 8 pass", MakeRequest(8).frame, 0, RefuseCode7And129, kUnchanged, 0, 8},
      {"callback sees 16 bits: 0x10007 refused", MakeRequest(0x10007).frame, 0, RefuseCode7And129, ECAT_E_NORIGHTS,
       0, kNoHandler},
      {"a host refuses EEPROM writes (code 46)", MakeRequest(46).frame, 0, RefuseLastingWrites, ECAT_E_NORIGHTS, 0,
       kNoHandler},
  };
  for (uint32_t code : {26u, 28u, 30u, 49u, 66u, 67u, 68u, 69u, 70u, 118u, 129u, 0xFFFFu, 0xFFFFFFFFu})
    rows.push_back({"code without command", MakeRequest(code).frame, 0, nullptr, ECAT_E_NOTIMPL, 0, kNoHandler});

  for (const DispatchRow& row : rows) {
    RecordingExecutor executor;
    executor.preProcessAnswer = row.preProcess;
    EXPECT_EQ(executor.SetCommandCallback(row.callback), 0u);
    EXPECT_EQ(executor.GetCommandCallback(), row.callback);
    const auto command = ReceivedCommand(row.frame);
    const uint32_t code = command->GetRcvCustomParam(0) ? command->GetRcvCustomParam(0)->value : 0;
    EXPECT_EQ(executor.ProcessCommand(*command), row.returned) << row.text << " " << code;
    const _ECAT_VALUE* result = command->GetRcvCustomParam(1);
    ASSERT_NE(result, nullptr) << row.text;
    EXPECT_EQ(result->value, row.result) << row.text << " " << code;
    const std::vector<uint32_t> handled = executor.Handled();
    if (row.handled == kNoHandler)
      EXPECT_TRUE(handled.empty()) << row.text << " " << code;
    else
      EXPECT_EQ(handled, std::vector<uint32_t>{row.handled}) << row.text;
  }
}

// Without a master binding: a code with a handler row checks its arguments
// (none sent: 0x8002 where it has any) and then finds no master function.
TEST(RpcDispatcher, EveryCodeAnswersNotImplementedUntilItsHandlerArrives) {
  CRPCExecutor executor;
  for (uint32_t code = 0; code <= kRpcMaxCommandCode; ++code) {
    const auto command = ReceivedCommand(MakeRequest(code, code != 43 && code != 44 && code != 60).frame);
    EXPECT_EQ(executor.ProcessCommand(*command), 0u) << code;
    const RpcRow* row = RpcFindRow(code);
    EXPECT_EQ(command->GetRcvCustomParam(1)->value, row != nullptr && row->argc != 0 ? ECAT_E_INVALIDARG : ECAT_E_NOTIMPL)
        << code;
  }
}

// A pipe fed with frames as the reactor would, for the queue to take.
struct FedPipe {
  explicit FedPipe(uint32_t channel) : pipe(channel) {
    reactor.Open(channel);
    pipe.SetSocketThread(&reactor);
  }
  void Feed(const std::vector<uint8_t>& bytes) {
    pipe.ProcessInputData(reactor.Feed(pipe.GetChannelId(), bytes.data(), bytes.size()));
  }
  FakeReactor reactor;
  CEcatPipe pipe;
};

TEST(RpcQueue, FramesRunOldestFirstOnePerCall) {
  RecordingExecutor executor;
  CEcatServer stopped;  // no pipes: the responses find no connection
  FedPipe fed(3);
  std::vector<uint8_t> bytes;
  for (uint32_t code : {11u, 12u, 13u}) {
    const std::vector<uint8_t> frame = MakeRequest(code).frame;
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  fed.Feed(bytes);
  ASSERT_EQ(fed.pipe.GetFrameCount(), 3u);
  EXPECT_EQ(executor.AddRPCCommand(fed.pipe), 0u);
  EXPECT_EQ(fed.pipe.GetFrameCount(), 0u) << "the queue takes every frame";
  EXPECT_EQ(executor.QueuedCount(3), 3u);
  EXPECT_EQ(executor.Run(stopped), 1u);
  EXPECT_EQ(executor.QueuedCount(), 2u) << "one command per call";
  EXPECT_EQ(executor.Run(stopped), 1u);
  EXPECT_EQ(executor.Run(stopped), 1u);
  EXPECT_EQ(executor.Run(stopped), 0u);
  EXPECT_EQ(executor.Handled(), (std::vector<uint32_t>{11, 12, 13})) << "first in, first out";
  EXPECT_EQ(executor.QueuedCount(3), 0u);
}

// The request budgets: a frame over them is not cut from the channel (the
// connection server then stops reading it) until commands of the connection
// have run, or other connections' requests are gone; a small request of a
// connection that holds nothing always gets in.
TEST(RpcQueue, FramesOverTheBudgetsWaitInTheChannel) {
  auto total = std::make_shared<EcatHeldRequests>();
  struct Fed : FedPipe {
    Fed(uint32_t channel, std::shared_ptr<EcatHeldRequests> total) : FedPipe(channel) {
      pipe.SetRequestTotal(std::move(total));
    }
    uint32_t Waiting() {
      uint32_t waiting = 0;
      reactor.PeekData(pipe.GetChannelId(), nullptr, &waiting);
      return waiting;
    }
  };
  // A header announcing size body bytes, and the first of them.
  auto started = [](uint32_t size) {
    const EcatPipeHeader header{0, kPipeFrameData, 9, size};
    std::vector<uint8_t> bytes(sizeof header + 1, 0);
    memcpy(bytes.data(), &header, sizeof header);
    return bytes;
  };
  RecordingExecutor executor;
  CEcatServer stopped;
  const std::vector<uint8_t> frame = MakeRequest(7).frame;

  // Count per connection: the frame past kRpcQueuePerChannel stays, and is
  // cut once one command of the connection has run.
  {
    Fed greedy(1, total);
    std::vector<uint8_t> share;
    for (uint32_t i = 0; i <= kRpcQueuePerChannel; ++i) share.insert(share.end(), frame.begin(), frame.end());
    greedy.Feed(share);
    EXPECT_EQ(executor.AddRPCCommand(greedy.pipe), 0u);
    EXPECT_EQ(executor.QueuedCount(1), kRpcQueuePerChannel);
    EXPECT_EQ(greedy.Waiting(), frame.size()) << "the last frame waits in the channel";
    EXPECT_FALSE(greedy.pipe.MayTake());
    EXPECT_EQ(executor.Run(stopped), 1u);
    EXPECT_TRUE(greedy.pipe.MayTake());
    greedy.Feed({});
    EXPECT_EQ(greedy.Waiting(), 0u);
    EXPECT_EQ(executor.AddRPCCommand(greedy.pipe), 0u);
    while (executor.Run(stopped) != 0) {
    }
  }
  EXPECT_EQ(total->frames.load(), 0u) << "run commands give their share back";
  EXPECT_EQ(total->bytes.load(), 0u);

  // Bytes: one connection reading a largest frame holds the whole pool; a
  // frame past another one's own allowance waits until the first has gone,
  // a small one of a third connection gets in meanwhile.
  {
    Fed large(2, total), second(3, total), small(4, total);
    large.Feed(started(kPipeMaxBodySize));
    EXPECT_EQ(large.Waiting(), 0u) << "the pool is free: the largest frame starts";
    second.Feed(started(static_cast<uint32_t>(kRpcRequestBytesFree) + 1));
    EXPECT_EQ(second.Waiting(), kPipeHeaderSize + 1) << "over its allowance with the pool taken: it waits";
    EXPECT_FALSE(second.pipe.MayTake());
    small.Feed(frame);
    EXPECT_EQ(small.Waiting(), 0u);
    EXPECT_EQ(small.pipe.GetFrameCount(), 1u) << "within its own allowance";
    large.pipe.ReleaseAll();  // the connection goes
    EXPECT_TRUE(second.pipe.MayTake());
    second.Feed({});
    EXPECT_EQ(second.Waiting(), 0u);
  }
  EXPECT_EQ(total->bytes.load(), 0u);

  // Count overall: once kRpcQueueTotal frames are held, a connection with
  // one queued waits, one with none still gets one in.
  {
    std::vector<std::unique_ptr<Fed>> others;
    std::vector<uint8_t> fitting;
    for (uint32_t i = 0; i < kRpcQueuePerChannel; ++i) fitting.insert(fitting.end(), frame.begin(), frame.end());
    for (uint32_t channel = 10; total->frames.load() < kRpcQueueTotal; ++channel) {
      others.push_back(std::make_unique<Fed>(channel, total));
      others.back()->Feed(fitting);
    }
    Fed late(5, total);
    std::vector<uint8_t> two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    late.Feed(two);
    EXPECT_EQ(late.pipe.GetFrameCount(), 1u) << "one frame in, the second waits";
    EXPECT_EQ(late.Waiting(), frame.size());
  }
}

TEST(RpcObjectStorage, IndicesAreStableNeverReusedAndOfOneKind) {
  CEcatObjectStorage table;
  int objects[12];
  const auto handle = [&](int i) { return reinterpret_cast<EcatObjectHandle>(&objects[i]); };
  uint32_t first = 0;
  uint32_t again = 0;
  ASSERT_EQ(table.Handle2Index(0x10000, kEcatObjectMaster, &first), ECAT_S_NOERROR);
  ASSERT_EQ(table.Handle2Index(0x10000, kEcatObjectMaster, &again), ECAT_S_NOERROR);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(again, first) << "the same handle twice gives one index";

  // Pointer-sized handles, past the first 4 entries.
  std::vector<uint32_t> indices;
  for (int i = 0; i < 12; ++i) {
    uint32_t index = 0;
    ASSERT_EQ(table.Handle2Index(handle(i), kEcatObjectSlaveOD, &index), ECAT_S_NOERROR);
    indices.push_back(index);
  }
  EXPECT_EQ(table.Count(), 13u);
  EXPECT_GT(table.Capacity(), table.Count()) << "one entry stays spare";
  for (int i = 0; i < 12; ++i) EXPECT_EQ(table.Index2Handle(indices[i], kEcatObjectSlaveOD), handle(i)) << i;

  // Kinds: an index given out for one kind is no handle of another.
  EXPECT_EQ(table.Index2Handle(first, kEcatObjectSlaveOD), 0u);
  EXPECT_EQ(table.Index2Handle(indices[0], kEcatObjectMaster), 0u);
  EXPECT_EQ(table.Index2Handle(indices[0], kEcatObjectMailboxRequest), 0u);
  EXPECT_EQ(table.Index2Handle(999, kEcatObjectMaster), 0u);
  uint32_t asRaw = 0;
  ASSERT_EQ(table.Handle2Index(handle(0), kEcatObjectRawCommand, &asRaw), ECAT_S_NOERROR);
  EXPECT_NE(asRaw, indices[0]);

  // Released indices are never given out again.
  table.ReleaseHandle(handle(3), kEcatObjectSlaveOD);
  table.ReleaseHandle(handle(3), kEcatObjectSlaveOD);  // nothing stored any more
  table.ReleaseHandle(0x10000, kEcatObjectSlaveOD);    // the master is of another kind
  EXPECT_EQ(table.Index2Handle(indices[3], kEcatObjectSlaveOD), 0u);
  EXPECT_EQ(table.Index2Handle(first, kEcatObjectMaster), 0x10000u);
  EXPECT_EQ(table.Index2Handle(indices[4], kEcatObjectSlaveOD), handle(4)) << "later entries moved down";
  uint32_t fresh = 0;
  ASSERT_EQ(table.Handle2Index(handle(3), kEcatObjectSlaveOD, &fresh), ECAT_S_NOERROR);
  EXPECT_GT(fresh, asRaw);
  EXPECT_EQ(table.Handle2Index(handle(3), kEcatObjectSlaveOD, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(RpcObjectStorage, FailedGrowthAnswersNoMemoryAndKeepsTheTable) {
  // Each of the three arrays' allocations fails in turn.
  for (size_t failing = 0; failing < 3; ++failing) {
    CEcatObjectStorage table;
    uint32_t index = 0;
    for (EcatObjectHandle handle = 1; handle <= 3; ++handle)
      ASSERT_EQ(table.Handle2Index(handle, kEcatObjectMaster, &index), ECAT_S_NOERROR);
    ASSERT_EQ(table.Count() + 1, table.Capacity()) << "the next append grows the arrays";
    rpc_test::FailAllocationAfter(failing);
    EXPECT_EQ(table.Handle2Index(4, kEcatObjectMaster, &index), ECAT_E_NOMEMORY) << failing;
    rpc_test::StopFailingAllocations();
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(table.Count(), 3u);
    for (EcatObjectHandle handle = 1; handle <= 3; ++handle)
      EXPECT_EQ(table.Index2Handle(static_cast<uint32_t>(handle), kEcatObjectMaster), handle) << failing;
    ASSERT_EQ(table.Handle2Index(4, kEcatObjectMaster, &index), ECAT_S_NOERROR);
    EXPECT_EQ(index, 4u);
  }
}

}  // namespace
