// The server side of the Python codec's test. Standard input holds runs,
// each {u32 piece size (0: at once), u32 stream length, the client's
// stream}, little-endian; each stream is fed to a fresh echo server (the
// server's own pipe and command records over the fake reactor) in pieces of
// that size. Standard output gets per run {u8 1 when the server closed the
// connection, u32 length, the bytes the server sent back}.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "rpc_client.h"

namespace {

bool Read(void* into, size_t length) { return length == 0 || fread(into, 1, length, stdin) == length; }

bool Write(const void* from, size_t length) { return length == 0 || fwrite(from, 1, length, stdout) == length; }

}  // namespace

int main() {
  for (uint32_t run[2]; Read(run, sizeof run);) {
    std::vector<uint8_t> stream(run[1]);
    if (!Read(stream.data(), stream.size())) return 1;
    rpc_test::RpcEchoServer server;
    server.Feed(stream.data(), stream.size(), run[0]);
    const uint8_t closed = server.Closed() ? 1 : 0;
    const uint32_t length = static_cast<uint32_t>(server.Sent().size());
    if (!Write(&closed, 1) || !Write(&length, 4) || !Write(server.Sent().data(), length)) return 1;
  }
  return 0;
}
