/* Test support for the command queue and the connection server: a command
 * queue whose handlers only record what reached them, requests with the
 * standard arguments, and a blocking TCP client of the RPC protocol. */
#ifndef ECATMRPC_TESTS_RPC_TEST_SERVER_H
#define ECATMRPC_TESTS_RPC_TEST_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "executor/rpc_executor.h"
#include "qel_test_support/free_port.h"
#include "rpc_client.h"

namespace rpc_test {

/* A command queue with recording handlers: every code that reaches its
 * handler is recorded in order; the handler of code 43 writes result 0x43
 * and returns 43, the others leave the result and return 0. AddRPCCommand
 * records the frames each call found and the channel. */
class RecordingExecutor : public CRPCExecutor {
 public:
  uint32_t AddRPCCommand(CEcatPipe& pipe) override;
  uint32_t PreProcessCommand(CRPCCommand& command) override;
  std::vector<uint32_t> Handled();
  std::vector<uint32_t> FramesPerCall();

  std::atomic<uint32_t> preProcessAnswer{0};
  std::atomic<uint32_t> lastChannel{0};
  bool recordFrames = true;

 protected:
  uint32_t HandleCommand(uint32_t code, CRPCCommand& command, _ECAT_VALUE& result, _ECAT_VALUE* master) override;

 private:
  std::mutex lock_;
  std::vector<uint32_t> handled_;
  std::vector<uint32_t> framesPerCall_;
};

/* One request: custom parameters code (of codeType), result (type 1,
 * direction 2, value 0x5555) and, with master, master index 1 of type 3
 * (direction 2 for code 0, else 1). */
struct RpcTestRequest {
  std::vector<uint8_t> frame;
  uint32_t id;
};
RpcTestRequest MakeRequest(uint32_t code, bool master = true, uint32_t codeType = kRpcTypeUInt32,
                           const void* bytes = nullptr, uint32_t byteCount = 0);

/* A record holding the request as the queue would receive it. */
std::unique_ptr<CRPCCommand> ReceivedCommand(const std::vector<uint8_t>& frame);

/* Blocking TCP client on 127.0.0.1. */
class RpcTcpClient {
 public:
  explicit RpcTcpClient(uint16_t port);
  ~RpcTcpClient();
  RpcTcpClient(const RpcTcpClient&) = delete;
  RpcTcpClient& operator=(const RpcTcpClient&) = delete;

  bool Connected() const { return fd_ >= 0 && connected_; }
  /* All bytes, or false when the connection refuses them. */
  bool Send(const void* bytes, size_t length);
  bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
  /* The next frame; false when the connection closed or nothing came for
   * a bound only a hang exceeds. */
  bool Next(RpcFrame* frame, int seconds = 60);
  /* A send or read found the connection closed (not just quiet). */
  bool Closed() const { return closed_; }
  /* Reads until the server closes the connection; false on time-out. */
  bool WaitClosed(int seconds = 60);
  void Close();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  RpcFrameReader reader_;
};

/* A TCP port that was free a moment ago. */
inline uint16_t FreeTcpPort() { return qel_test::FreePort(SOCK_STREAM); }

/* This process's resident size in KiB (0 when unknown). */
long ResidentKiB();
/* One thread of this process, found by its name when made ("ecatmrpc io":
 * the server's reactor), or the calling thread (null name): its processor
 * time, how long it waited for a processor while it could run, and how
 * often it went to sleep (a wait in select(), a lock, a pause), read
 * through descriptors opened here, so that a row which uses up the
 * descriptors still reads them. */
class ThreadWatch {
 public:
  explicit ThreadWatch(const char* name);
  ~ThreadWatch();
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  bool Found() const { return schedstat_ >= 0 && status_ >= 0; }
  struct Reading {
    double cpuSeconds = 0;  /* nanosecond resolution */
    double waitSeconds = 0; /* runnable, on no processor */
    uint64_t sleeps = 0;    /* voluntary context switches */
  };
  /* False when the thread ended or its files cannot be read. */
  bool Read(Reading* reading) const;

 private:
  int schedstat_ = -1;
  int status_ = -1;
};

/* The return value and result of a response frame. */
struct RpcAnswer {
  uint32_t tag = 0;
  uint32_t returned = 0;
  uint32_t result = 0;
  bool hasResult = false;
};
bool ReadAnswer(const RpcFrame& frame, RpcAnswer* answer);

}  // namespace rpc_test

#endif
