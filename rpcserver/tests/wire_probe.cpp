// The server side of the Python codec's test: reads a client's byte stream
// from standard input, feeds it to the echo server (the server's own pipe
// and command records over the fake reactor) in pieces of the size given as
// the first argument (0: at once), and writes what the server sent back to
// standard output. Exit code 3 when the server closed the connection.
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "rpc_client.h"

int main(int argc, char** argv) {
  const size_t chunk = argc > 1 ? strtoul(argv[1], nullptr, 0) : 0;
  std::vector<uint8_t> input;
  uint8_t buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, stdin)) != 0;) input.insert(input.end(), buffer, buffer + got);
  rpc_test::RpcEchoServer server;
  server.Feed(input.data(), input.size(), chunk);
  const std::vector<uint8_t>& sent = server.Sent();
  if (!sent.empty() && fwrite(sent.data(), 1, sent.size(), stdout) != sent.size()) return 1;
  return server.Closed() ? 3 : 0;
}
