// Parameter lists and command records: what the wire rows cannot show
// (memory ownership, exact buffer sizes, allocation failures, ids across
// threads, 32-bit size limits).
#include "serialize/ecat_serialize.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <thread>
#include <vector>

#include "rpc_alloc_switch.h"

namespace {

// Drawn before any test makes a command record.
const uint32_t kFirstId = RPCGenerateId();

// Length and pointer stay zero, which suits the number types; array entries go through Array,
// which fills them in.
_ECAT_VALUE_EX Entry(uint32_t id, uint32_t type, uint32_t direction, uint32_t value = 0) {
  _ECAT_VALUE_EX entry{};
  entry.id = id;
  entry.value.type = type;
  entry.value.direction = direction;
  entry.value.value = value;
  return entry;
}

// The length goes into the value word as well as into length, as types 19-22 need. The list frees
// the pointer just when type includes kRpcTypeOwned; a null pointer with a length is a case the
// tests use on purpose.
_ECAT_VALUE_EX Array(uint32_t id, uint32_t type, void* pointer, uint32_t length) {
  _ECAT_VALUE_EX entry = Entry(id, type, kRpcDirInOut, length);
  entry.value.length = length;
  entry.value.pointer = pointer;
  return entry;
}

// Copied bytewise because items follow each other without padding, so a word can sit at an
// unaligned offset such as 26 + 4 = 30.
uint32_t Word(const uint8_t* at) {
  uint32_t word;
  memcpy(&word, at, 4);
  return word;
}

// A list holding exactly the given body (the blob no larger than it, so
// ASan sees any read beyond).
struct Received {
  explicit Received(const std::vector<uint8_t>& body) {
    CEcatBlob* blob = CEcatBlob::FromBytes(body.data(), static_cast<uint32_t>(body.size()));
    list.SetSerializedData(blob);
    // FromBytes gave a count of 1 and the list added its own; dropping the first leaves the list
    // as sole holder, so the blob goes away with it.
    blob->Release();
  }
  CSerialize list;
};

// One item in this system's order; size overrides the size word.
std::vector<uint8_t> ItemBytes(uint32_t id, uint32_t type, std::vector<uint8_t> data, int64_t size = -1) {
  const uint32_t computed = 20 + static_cast<uint32_t>(data.size());
  // The buffer is sized from the real data even when the size word lies. The parameter is 64 bits
  // wide so that 0xFFFFFFF0 stays positive and is not mistaken for the default -1.
  const uint32_t words[5] = {id, type, kRpcDirIn, 0, size < 0 ? computed : static_cast<uint32_t>(size)};
  std::vector<uint8_t> out(computed);
  memcpy(out.data(), words, 20);
  if (!data.empty()) memcpy(out.data() + 20, data.data(), data.size());
  return out;
}

TEST(RpcIds, FirstIsOneAndTwoThreadsNeverShareOne) {
  // The constant is initialised before main starts the tests, so this holds as long as no other
  // static initialiser in the program draws an id earlier.
  EXPECT_EQ(kFirstId, 1u);
  std::vector<uint32_t> drawn[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t)
    threads[t] = std::thread([&drawn, t] {
      // Each thread appends to its own vector, which leaves the generator as the one thing they
      // share.
      for (int i = 0; i < 10000; ++i) drawn[t].push_back(RPCGenerateId());
    });
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> distinct(drawn[0].begin(), drawn[0].end());
  distinct.insert(drawn[1].begin(), drawn[1].end());
  // The set drops duplicates, so a single id drawn twice would give 19999 or less.
  EXPECT_EQ(distinct.size(), 20000u);
}

TEST(CEcatBlob, CopiesExactlyAndTheLastHolderFrees) {
  const uint8_t bytes[3] = {1, 2, 3};
  CEcatBlob* blob = CEcatBlob::FromBytes(bytes, 3);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->RefCount(), 1u);
  EXPECT_EQ(blob->Size(), 3u);
  EXPECT_EQ(blob->Capacity(), 3u);
  EXPECT_NE(blob->Data(), bytes);
  CSerialize list;
  list.SetSerializedData(blob);
  // One count for the creator, one for the list.
  EXPECT_EQ(blob->RefCount(), 2u);
  blob->Release();  // the list's count keeps it; ASan reports a leak or a double free otherwise
  EXPECT_EQ(list.GetBlob()->Size(), 3u);
}

TEST(CSerialize, SerialisesToExactlyTheTotalWithLocalFlagsCleared) {
  CSerialize list;
  EXPECT_EQ(list.GetBlob()->Capacity(), kRpcListBlobCapacity);
  // Must come from EcatRPCMalloc, because the list frees an owned array with the matching
  // function.
  auto* owned = static_cast<uint8_t*>(EcatRPCMalloc(6));
  memcpy(owned, "\x01\x02\x03\x04\x05\x06", 6);
  list.AddValue(Array(5, kRpcTypeBytes | kRpcTypeOwned, owned, 6));
  // 0x2000 is another of the local bits 12-15, showing that all of them are masked on the wire and
  // not just the ownership flag.
  list.AddValue(Entry(6, kRpcTypeUInt32 | 0x2000, kRpcDirOut, 0xA1B2C3D4));
  list.AddValue(Array(7, kRpcTypeArray32, nullptr, 8));  // a length without an array
  ASSERT_EQ(list.SerializeData(), 1u);
  const uint8_t* body;
  uint32_t size;
  list.GetSerializedData(&body, &size);
  // Items start at offsets 0, 26 and 50 and the body ends at 78: 20 + 6, 20 + 4 and 20 + 8 bytes.
  // The offsets used below follow from this.
  ASSERT_EQ(size, 26u + 24u + 28u);
  EXPECT_EQ(list.GetBlob()->Capacity(), size);
  EXPECT_EQ(Word(body + 4), kRpcTypeBytes);
  EXPECT_EQ(Word(body + 16), 26u);
  EXPECT_EQ(memcmp(body + 20, owned, 6), 0);
  EXPECT_EQ(Word(body + 26 + 4), kRpcTypeUInt32);
  EXPECT_EQ(Word(body + 26 + 20), 0xA1B2C3D4u);
  EXPECT_EQ(Word(body + 50 + 16), 28u);
  // The eight data bytes of the null array are still sent, as zeros, so the item stays as long as
  // its size word says.
  EXPECT_EQ(Word(body + 50 + 20) | Word(body + 50 + 24), 0u);
  // An empty list is an empty body.
  list.ReleaseValues();  // frees the owned array (ASan reports the leak otherwise)
  ASSERT_EQ(list.SerializeData(), 1u);
  // Fetched again because serialising can reallocate the buffer, which would leave the old body
  // pointer dangling.
  list.GetSerializedData(&body, &size);
  EXPECT_EQ(size, 0u);
}

TEST(CSerialize, ReceivedValuesOwnNothing) {
  // 0x1013 is read as a byte array pointing into the body; releasing the
  // list must not free it (ASan reports a bad free otherwise).
  Received received(ItemBytes(5, 0x1013, {0xAA, 0xBB}));
  // 0x1013 is 0x1000 + 19: the ownership flag on a byte array, as a sender could put it on the
  // wire.
  ASSERT_EQ(received.list.DeSerializeData(), 1);
  const _ECAT_VALUE& value = received.list.GetValue(0)->value;
  EXPECT_EQ(value.type, kRpcTypeBytes);
  EXPECT_EQ(value.length, 2u);
  EXPECT_EQ(value.pointer, received.list.GetBlob()->Data() + 20);
  received.list.ReleaseValues();
  EXPECT_EQ(received.list.GetSize(), 0);
}

// Items of the other byte order are converted in place once; reading the
// same body again gives the same values.
TEST(CSerialize, ASwappedBodyReadsTheSameTwice) {
  std::vector<uint8_t> body;
  const struct {
    uint32_t type;
    std::vector<uint8_t> data;
  } items[] = {{kRpcTypeUInt32, {0x11, 0x22, 0x33, 0x44}},
               {kRpcTypeWideText, {0, 'A', 0, 'B', 0, 0}},
               {kRpcTypeArray32, {1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const auto& item : items) {
    // The marker is the one word left unreversed: it is 1 against the local 0, and that difference
    // is what tells the reader to convert the other four words and the data.
    const uint32_t words[5] = {__builtin_bswap32(5), __builtin_bswap32(item.type), __builtin_bswap32(1), 1,
                               __builtin_bswap32(20 + static_cast<uint32_t>(item.data.size()))};
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    body.insert(body.end(), bytes, bytes + 20);
    body.insert(body.end(), item.data.begin(), item.data.end());
  }
  Received received(body);
  // A second reversal would turn 0x11223344 back into 0x44332211, so the second pass fails if
  // converted items are not recognised as such.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(received.list.DeSerializeData(), 3) << pass;
    EXPECT_EQ(received.list.GetValue(0)->value.value, 0x11223344u) << pass;
    EXPECT_EQ(received.list.GetValue(0)->value.type, kRpcTypeUInt32) << pass;
    // Six bytes are compared: the five written out plus the literal's own NUL, which together form
    // A, B and the 16-bit NUL.
    EXPECT_EQ(memcmp(received.list.GetValue(1)->value.text, "A\0B\0\0", 6), 0) << pass;
    EXPECT_EQ(memcmp(received.list.GetValue(2)->value.pointer, "\4\3\2\1\10\7\6\5", 8), 0) << pass;
  }
}

TEST(CSerialize, AnEmptyBodyIsAnEmptyList) {
  Received received({});
  EXPECT_EQ(received.list.DeSerializeData(), 0);
  CRPCCommand command;
  const uint32_t id = command.GetId();
  // The empty list has no name entry, so building the response stops at its first step: it answers
  // 0, the record keeps its own id and the send list stays empty.
  command.SetRcvData(received.list.GetBlob());
  command.RcvList().DeSerializeData();
  EXPECT_EQ(command.CreateResponseFromRcvData(0), 0u);
  EXPECT_EQ(command.GetId(), id);
  ASSERT_EQ(command.SendList().SerializeData(), 1u);
  EXPECT_EQ(command.SendList().GetBlob()->Size(), 0u);
}

// Lying items end the walk without reading past the body (ASan) and drop
// the whole body, in either byte order.
TEST(CSerialize, LyingItemsDropTheBody) {
  const std::vector<uint8_t> good = ItemBytes(5, kRpcTypeUInt32, {1, 0, 0, 0});
  std::vector<uint8_t> bigEndianHuge = ItemBytes(5, kRpcTypeUInt32, {1, 0, 0, 0});
  // Marker 1 asks for reversal, but the size word is left in local order, so it looks right until
  // it is reversed.
  const uint32_t bigEndian[5] = {__builtin_bswap32(5), __builtin_bswap32(1), __builtin_bswap32(1), 1, 24};
  memcpy(bigEndianHuge.data(), bigEndian, 20);  // size word 24 read reversed: 0x18000000
  struct Case {
    const char* name;
    std::vector<uint8_t> item;
  } cases[] = {
      {"size 0", ItemBytes(6, kRpcTypeUInt32, {1, 0, 0, 0}, 0)},
      {"size 1", ItemBytes(6, kRpcTypeUInt32, {1, 0, 0, 0}, 1)},
      {"size 19", ItemBytes(6, kRpcTypeUInt32, {1, 0, 0, 0}, 19)},
      {"header past the end", {6, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"size past the end", ItemBytes(6, kRpcTypeUInt32, {1, 0, 0, 0}, 25)},
      {"size near 4 GiB", ItemBytes(6, kRpcTypeUInt32, {1, 0, 0, 0}, 0xFFFFFFF0)},
      {"text past the end", ItemBytes(6, kRpcTypeText, {'a', 0}, 40)},
      {"text without NUL", ItemBytes(6, kRpcTypeText, {'a', 'b'})},
      {"16-bit text without NUL", ItemBytes(6, kRpcTypeWideText, {'a', 0, 'b', 0})},
      {"16-bit text of odd length", ItemBytes(6, kRpcTypeWideText, {'a', 0, 0})},
      {"size huge after reversal", bigEndianHuge},
  };
  // A valid 24-byte item goes first, so a result of 0 rather than 1 shows that items already
  // checked are dropped too. For the size near 4 GiB, a 32-bit sum of offset and size would wrap,
  // 24 + 0xFFFFFFF0 = 8, and seem to lie inside the body.
  for (const Case& c : cases) {
    std::vector<uint8_t> body = good;
    body.insert(body.end(), c.item.begin(), c.item.end());
    Received received(body);
    EXPECT_EQ(received.list.DeSerializeData(), 0) << c.name;
    EXPECT_EQ(received.list.GetSize(), 0) << c.name;
  }
}

TEST(CSerialize, AllocationFailuresAreCleanResults) {
  {
    CSerialize list;
    list.AddValue(Entry(5, kRpcTypeUInt32, kRpcDirIn, 1));
    // Armed after the list has its blob and its entry, so the allocation that fails is the one
    // SerializeData makes.
    rpc_test::FailAllocationAfter(0);
    EXPECT_EQ(list.SerializeData(), 0u);
    rpc_test::StopFailingAllocations();
    // The same list serialises once memory is back: the failure cost it neither its entries nor
    // its blob.
    EXPECT_EQ(list.SerializeData(), 1u);
  }
  {
    CSerialize list;  // entries array full at 8; the ninth cannot grow it
    for (uint32_t i = 0; i < 8; ++i) list.AddValue(Entry(i, kRpcTypeUInt32, kRpcDirIn, i));
    rpc_test::FailAllocationAfter(0);
    list.AddValue(Entry(8, kRpcTypeUInt32, kRpcDirIn, 8));
    rpc_test::StopFailingAllocations();
    // AddValue returns nothing, so the count is how a caller learns that the ninth entry was
    // dropped; the first eight survive.
    EXPECT_EQ(list.GetSize(), 8);
  }
  {
    // Built before failures are switched on, since its constructor uses the blob without a null
    // check.
    Received received(ItemBytes(5, kRpcTypeUInt32, {1, 0, 0, 0}));
    rpc_test::FailAllocationAfter(0);
    EXPECT_EQ(received.list.DeSerializeData(), 0);
    rpc_test::StopFailingAllocations();
  }
}

TEST(CSerialize, SizesBeyond32BitsAreRefusedBeforeAllocating) {
  CSerialize list;
  // Two items of 0x80000000 + 20 bytes total 0x100000028, which cut to 32 bits would be a mere 40.
  // The null pointers spare the test from holding 4 GiB.
  list.AddValue(Array(5, kRpcTypeBytes, nullptr, 0x80000000u));
  list.AddValue(Array(6, kRpcTypeBytes, nullptr, 0x80000000u));
  // Counted after the entries are added, because growing the entry array allocates as well.
  const size_t before = rpc_test::AllocationCount();
  EXPECT_EQ(list.SerializeData(), 0u);
  EXPECT_EQ(rpc_test::AllocationCount(), before);
}

TEST(CRPCCommand, RequestLayoutAndClientFailure) {
  CRPCCommand command;
  ASSERT_EQ(command.CreateRequest("GetSlaveCount"), 1u);
  CSerialize& send = command.SendList();
  ASSERT_EQ(send.GetSize(), 4);
  const uint32_t expected[4][4] = {{kRpcIdName, kRpcTypeText, 3, 0},
                                   {kRpcIdCmdType, kRpcTypeHeader, 3, 1},
                                   {kRpcIdCmdId, kRpcTypeHeader, 3, command.GetId()},
                                   {kRpcIdTimeout, kRpcTypeHeader, 3, kRpcDefaultTimeout}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(send.GetValue(i)->id, expected[i][0]);
    EXPECT_EQ(send.GetValue(i)->value.type, expected[i][1]);
    EXPECT_EQ(send.GetValue(i)->value.direction, expected[i][2]);
    // The name entry is skipped: its value word shares storage with the text address, so the 0 in
    // the table is no expected value.
    if (i > 0) {
      EXPECT_EQ(send.GetValue(i)->value.value, expected[i][3]);
    }
  }
  EXPECT_STREQ(send.GetValue(0)->value.text, "GetSlaveCount");
  EXPECT_EQ(command.GetRcvCmdRetValue(), nullptr);
  // The lookup before this found nothing; SetFailed puts a return value into the receive list, so
  // callers read a missing answer the same way as a real one.
  command.SetFailed();
  ASSERT_NE(command.GetRcvCmdRetValue(), nullptr);
  EXPECT_EQ(command.GetRcvCmdRetValue()->value, kRpcNoResponse);
  EXPECT_EQ(command.GetRcvCmdRetValue()->direction, kRpcDirOut);
}

// A handler hangs an array of its own on a request value; the response
// refers to it without owning it, and the request frees it once.
TEST(CRPCCommand, ResponseRefersToArraysTheRequestOwns) {
  CRPCCommand client;
  client.CreateRequest("ReadBytes");
  client.SendList().AddValue(Entry(5, kRpcTypeUInt32, kRpcDirIn, 7));
  client.SendList().AddValue(Array(6, kRpcTypeBytes | kRpcTypeServerArray, nullptr, 0));
  ASSERT_EQ(client.SendList().SerializeData(), 1u);

  CRPCCommand server;
  server.SetRcvData(client.SendList().GetBlob());
  // Four entries from CreateRequest plus the two custom parameters.
  ASSERT_EQ(server.RcvList().DeSerializeData(), 6);
  _ECAT_VALUE* out = server.GetRcvCustomParam(1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->type, kRpcTypeBytes | kRpcTypeServerArray);
  // Allocated with EcatRPCMalloc because setting kRpcTypeOwned below hands the block to the
  // server's receive list, which frees it. The value word and length must both be set to the new
  // size.
  out->pointer = EcatRPCMalloc(3);
  memcpy(out->pointer, "xyz", 3);
  out->value = out->length = 3;
  out->type |= kRpcTypeOwned;
  ASSERT_EQ(server.CreateResponseFromRcvData(0x8001), 1u);
  EXPECT_EQ(server.GetId(), client.GetId());
  // Has to run while the receive list still holds the array, because the response entry points at
  // that same memory.
  ASSERT_EQ(server.SendList().SerializeData(), 1u);

  CRPCCommand answer;
  answer.SetRcvData(server.SendList().GetBlob());
  // Name, type, id, return value and custom parameters 0 and 1; the request's time-out is not sent
  // back.
  ASSERT_EQ(answer.RcvList().DeSerializeData(), 6);
  EXPECT_EQ(answer.GetRcvCmdRetValue()->value, 0x8001u);
  EXPECT_EQ(answer.GetRcvCmdRetValue()->direction, kRpcDirInOut);
  // Bit 8 lies outside the local flags, so it travels in both directions, while the ownership bit
  // does not.
  EXPECT_EQ(answer.GetRcvCustomParam(1)->type, kRpcTypeBytes | kRpcTypeServerArray);
  ASSERT_EQ(answer.GetRcvCustomParam(1)->length, 3u);
  EXPECT_EQ(memcmp(answer.GetRcvCustomParam(1)->pointer, "xyz", 3), 0);
  // Index 5 is custom parameter 1. Without the flag the send list leaves the array alone, so just
  // the receive list frees it.
  EXPECT_EQ(server.SendList().GetValue(5)->value.type & kRpcTypeOwned, 0u);
}

}  // namespace
