/* Test support: the C++ client codec of the RPC protocol, and a one
 * connection echo server built from the server's own pipe and records.
 *
 * The client builds requests with CRPCCommand::CreateRequest and reads
 * responses with CSerialize, as a client on this machine would (this
 * system's byte order only; the Python codec in wire_codec.py writes the
 * other). Its frame reader keeps data frames of size 0: the server answers
 * a request it cannot read with an empty body, which the server's own pipe
 * would drop.
 *
 * The echo server answers each received frame as the command queue does
 * (request deserialised, record id = frame tag, response built from it with
 * a fixed result, queued on the pipe), in arrival order, and pumps the pipe
 * until its output is out. Later server tests replace it with the real
 * connection server. */
#ifndef ECATMRPC_TESTS_RPC_CLIENT_H
#define ECATMRPC_TESTS_RPC_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fake_reactor.h"
#include "pipe/ecat_pipe.h"
#include "serialize/ecat_serialize.h"

namespace rpc_test {

struct RpcFrame {
  uint32_t marker = 0;
  uint32_t type = 0;
  uint32_t tag = 0;
  std::vector<uint8_t> body;
};

/* The 16 header bytes and the body of one frame, this system's order. */
std::vector<uint8_t> RpcFrameBytes(uint32_t type, uint32_t tag, const void* body, uint32_t size);

/* Cuts a received byte stream into frames (either byte order). */
class RpcFrameReader {
 public:
  void Feed(const void* bytes, size_t length);
  /* The next whole frame; false until one is there. */
  bool Next(RpcFrame* frame);
  size_t Pending() const { return bytes_.size() - at_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

/* One request: name, type, id and time-out from CreateRequest, then the
 * custom parameters the caller adds. Texts and arrays are referred to, not
 * copied: keep them until Frame(). */
class RpcClientRequest {
 public:
  explicit RpcClientRequest(const char* name) { command.CreateRequest(name); }
  void AddNumber(uint32_t id, uint32_t type, uint32_t direction, uint32_t value);
  void AddText(uint32_t id, uint32_t type, uint32_t direction, const void* text);
  void AddArray(uint32_t id, uint32_t type, uint32_t direction, const void* data, uint32_t length);
  /* The serialised request framed with the command's id as tag. */
  std::vector<uint8_t> Frame();

  CRPCCommand command;
};

/* Reads a response frame into the command's receive list (an empty body is
 * an empty response: no values). False for a frame that is no data frame. */
bool RpcReadResponse(CRPCCommand& command, const RpcFrame& frame);

class RpcEchoServer {
 public:
  static constexpr uint32_t kChannel = 1;
  explicit RpcEchoServer(uint32_t result = 0);

  /* Feeds bytes in pieces of chunk bytes (0: all at once), answering every
   * frame after each piece. */
  void Feed(const void* bytes, size_t length, size_t chunk = 0);
  const std::vector<uint8_t>& Sent() { return reactor.At(kChannel).sent; }
  bool Closed() { return reactor.At(kChannel).closed; }

  FakeReactor reactor;
  CEcatPipe pipe{kChannel};
  uint32_t answered = 0;

 private:
  void AnswerFrames();
  uint32_t result_;
};

}  // namespace rpc_test

#endif
