// Targets: SerializeData and DeSerializeData of a 20-item list and of one
// 64 KiB array; 1 MiB of frames through the pipe over the fake reactor
// (cut into frames and answered back, no sockets).
#include <benchmark/benchmark.h>

#include <vector>

#include "rpc_client.h"
#include "serialize/ecat_serialize.h"

namespace {

// The body comes to ten numbers, five 64-byte arrays and five texts: 10 * 24 + 5 * 84 + 5 * 41 =
// 865 bytes, the text's NUL included. An entry holds just the address of its data, so array needs
// at least 64 bytes and must not be resized while the list is in use.
void FillTwentyItems(CSerialize* list, std::vector<uint8_t>* array) {
  static const char kText[] = "LoadConfigFromString";
  for (uint32_t i = 0; i < 20; ++i) {
    _ECAT_VALUE_EX entry{};
    entry.id = kRpcIdCustom + i;
    entry.value.direction = kRpcDirInOut;
    if (i % 4 == 3) {
      entry.value.type = kRpcTypeText;
      entry.value.text = const_cast<char*>(kText);
    } else if (i % 4 == 2) {
      entry.value.type = kRpcTypeBytes;
      entry.value.value = entry.value.length = 64;
      entry.value.pointer = array->data();
    } else {
      entry.value.type = kRpcTypeUInt32;
      entry.value.value = i;
    }
    list->AddValue(entry);
  }
}

void FillArray(CSerialize* list, std::vector<uint8_t>* array) {
  _ECAT_VALUE_EX entry{};
  entry.id = kRpcIdCustom;
  entry.value.type = kRpcTypeArray32;
  entry.value.direction = kRpcDirInOut;
  // Types 19-22 carry their length twice, in the value word and in length. With 65536 bytes the
  // body is one item of 65556.
  entry.value.value = entry.value.length = static_cast<uint32_t>(array->size());
  entry.value.pointer = array->data();
  list->AddValue(entry);
}

template <void (*Fill)(CSerialize*, std::vector<uint8_t>*)>
void BM_SerializeData(benchmark::State& state) {
  // Declared before the list, so the bytes the entries point at outlive it.
  std::vector<uint8_t> array(state.range(0));
  CSerialize list;
  Fill(&list, &array);
  for (auto _ : state) benchmark::DoNotOptimize(list.SerializeData());
}

template <void (*Fill)(CSerialize*, std::vector<uint8_t>*)>
void BM_DeSerializeData(benchmark::State& state) {
  std::vector<uint8_t> array(state.range(0));
  CSerialize sent, received;
  Fill(&sent, &array);
  if (sent.SerializeData() == 0) state.SkipWithError("serialise failed");
  // Both lists now share one blob. Its items carry this system's own marker, so the loop times
  // reading without any byte reversal.
  received.SetSerializedData(sent.GetBlob());
  for (auto _ : state) benchmark::DoNotOptimize(received.DeSerializeData());
}

BENCHMARK(BM_SerializeData<FillTwentyItems>)->Arg(64)->Name("SerializeData/20_items");
BENCHMARK(BM_DeSerializeData<FillTwentyItems>)->Arg(64)->Name("DeSerializeData/20_items");
BENCHMARK(BM_SerializeData<FillArray>)->Arg(64 << 10)->Name("SerializeData/64KiB_array");
BENCHMARK(BM_DeSerializeData<FillArray>)->Arg(64 << 10)->Name("DeSerializeData/64KiB_array");

// 1 MiB of 1 KiB requests (one 1000-byte array each) cut, answered and
// sent back in pieces.
void BM_PipeThroughput(benchmark::State& state) {
  std::vector<uint8_t> stream, array(1000, 0x5A);
  // Whole frames are appended until 1 MiB is reached, so the stream can run past it by part of a
  // frame; the byte rate below therefore uses stream.size().
  while (stream.size() < (1u << 20)) {
    rpc_test::RpcClientRequest request("Echo");
    request.AddArray(kRpcIdCustom, kRpcTypeBytes, kRpcDirInOut, array.data(), 1000);
    const std::vector<uint8_t> frame = request.Frame();
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (auto _ : state) {
    // A new server per pass starts without input or output left from the pass before; making and
    // destroying it counts in the measured time.
    rpc_test::RpcEchoServer server;
    server.Feed(stream.data(), stream.size(), kFsMaxIo);
    if (server.Closed()) state.SkipWithError("closed");
    benchmark::DoNotOptimize(server.Sent().size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_PipeThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
