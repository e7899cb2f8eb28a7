// The server side of the Python client's end-to-end test: the connection
// server, the command queue (no master binding: commands find no master function) and the
// test job thread on a free loopback port. Prints "port N" and serves
// until its standard input closes.
#include <stdio.h>
#include <stdlib.h>

#include "rpc_job_thread.h"
#include "rpc_test_server.h"
#include "server/ecat_server.h"

int main() {
  setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1);
  CRPCExecutor executor;
  CEcatServer server;
  server.SetCommandSink(&executor);
  server.SetBindAddress("127.0.0.1");
  server.SetPort(rpc_test::FreeTcpPort());
  if (server.Start() != 0) return 1;
  rpc_test::RpcJobThread job(executor, server);
  job.Start();
  printf("port %u\n", server.GetPort());
  fflush(stdout);
  while (getchar() != EOF) {
  }
  job.Stop();
  server.Stop();
  return 0;
}
