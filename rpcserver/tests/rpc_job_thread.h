/* Test support: the job thread of the remote-access server until the server
 * object takes its place: every millisecond it lets the command queue run
 * one command and send its response through the connection server. */
#ifndef ECATMRPC_TESTS_RPC_JOB_THREAD_H
#define ECATMRPC_TESTS_RPC_JOB_THREAD_H

#include <atomic>
#include <thread>

#include "executor/rpc_executor.h"
#include "server/ecat_server.h"

namespace rpc_test {

class RpcJobThread {
 public:
  RpcJobThread(CRPCExecutor& executor, CEcatServer& server) : executor_(executor), server_(server) {}
  ~RpcJobThread() { Stop(); }
  void Start();
  void Stop();
  /* Passes made so far. */
  size_t Passes() const { return passes_.load(); }

 private:
  CRPCExecutor& executor_;
  CEcatServer& server_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> passes_{0};
};

}  // namespace rpc_test

#endif
