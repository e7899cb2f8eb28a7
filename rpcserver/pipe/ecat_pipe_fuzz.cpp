// Feeds an arbitrary stream to the pipe in arbitrary pieces (the first
// bytes choose the piece sizes) and answers every frame; the pipe never
// reads past what is waiting, and whatever goes back is whole frames.
#include <stddef.h>
#include <stdint.h>

#include "rpc_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t pieces[4] = {1u + data[0], 1u + data[1] * 7u, 16u + data[2], 1u + data[3] % 17u};
  data += 4;
  size -= 4;
  rpc_test::RpcEchoServer server;
  for (size_t at = 0, turn = 0; at < size; ++turn) {
    const size_t piece = pieces[turn % 4] < size - at ? pieces[turn % 4] : size - at;
    server.Feed(data + at, piece);
    at += piece;
  }
  rpc_test::RpcFrameReader reader;
  reader.Feed(server.Sent().data(), server.Sent().size());
  rpc_test::RpcFrame frame;
  while (reader.Next(&frame)) {
  }
  if (reader.Pending() != 0) __builtin_trap();  // a frame cut short on the way out
  return 0;
}
