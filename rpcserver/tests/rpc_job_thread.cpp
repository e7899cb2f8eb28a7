// The test job thread (rpc_job_thread.h).
#include "rpc_job_thread.h"

#include <pthread.h>

#include <chrono>

namespace rpc_test {

// Runs the executor on a thread of its own, pausing 1 ms before each pass; Stop lets a pass under
// way finish before it joins, and Start does nothing while a thread is still joinable.
void RpcJobThread::Start() {
  if (thread_.joinable()) return;
  stop_.store(false);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      executor_.Run(server_);
      passes_.fetch_add(1);
    }
  });
  pthread_setname_np(thread_.native_handle(), "ecatmrpc job");
}

void RpcJobThread::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace rpc_test
