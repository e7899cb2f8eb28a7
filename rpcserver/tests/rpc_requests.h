/* Test support: requests of the command handlers built item by item (the
 * custom parameters from 3 on, any of them left out), a snapshot of a
 * request's parameters, and the server object recording each master
 * function it reaches for. Shared by the handler families' tests. */
#ifndef ECATMRPC_TESTS_RPC_REQUESTS_H
#define ECATMRPC_TESTS_RPC_REQUESTS_H

#include <stdint.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "rpc_client.h"
#include "server/ecat_simple_master_server.h"

namespace rpc_requests {

constexpr uint32_t kNone = 0xFFFF;  // a parameter left out of the request

// One custom parameter of a request, from the code's first on.
struct P {
  uint32_t type = kRpcTypeUInt32;
  uint32_t dir = kRpcDirIn;
  uint32_t value = 0;
  std::vector<uint8_t> bytes;
};
inline P Num(uint32_t value, uint32_t dir = kRpcDirIn) { return {kRpcTypeUInt32, dir, value, {}}; }
inline P Arr(uint32_t type, uint32_t dir, std::vector<uint8_t> bytes) { return {type, dir, 0, std::move(bytes)}; }
inline P Bytes(uint32_t dir, uint32_t length) { return Arr(kRpcTypeBytes, dir, std::vector<uint8_t>(length, 0xEE)); }
inline P Text(const std::string& text) { return Arr(kRpcTypeText, kRpcDirIn, std::vector<uint8_t>(text.begin(), text.end() + 1)); }
inline P Wide(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (const char16_t c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)});
  bytes.insert(bytes.end(), {0, 0});
  return Arr(kRpcTypeWideText, kRpcDirIn, bytes);
}
inline P Positions(std::vector<uint16_t> positions) {
  std::vector<uint8_t> bytes(positions.size() * 2);
  std::memcpy(bytes.data(), positions.data(), bytes.size());
  return Arr(kRpcTypeArray16, kRpcDirIn, bytes);
}

// The first of a code's own parameters: 2 for the codes without a master
// index.
inline uint32_t FirstParameter(uint32_t code) { return code == 43 || code == 44 || code == 60 ? 2 : 3; }

// The request's frame in this system's order.
inline std::vector<uint8_t> RequestFrame(uint32_t code, uint32_t masterIndex, const std::vector<P>& params) {
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, code);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0x5555);
  const uint32_t first = FirstParameter(code);
  if (first == 3) request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, code == 0 ? kRpcDirOut : kRpcDirIn, masterIndex);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const P& p = params[i];
    const uint32_t id = kRpcIdCustom + first + static_cast<uint32_t>(i);
    const uint32_t low = p.type & kRpcTypeMask;
    if (p.type == kNone) continue;
    if (low >= kRpcTypeUInt32 && low <= kRpcTypeObject)
      request.AddNumber(id, p.type, p.dir, p.value);
    else if (low == kRpcTypeText || low == kRpcTypeWideText)
      request.AddText(id, p.type, p.dir, p.bytes.data());
    else
      request.AddArray(id, p.type, p.dir, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()));
  }
  return request.Frame();
}

// Every custom parameter's value word, length and array bytes.
inline std::string Snapshot(CRPCCommand& command) {
  std::string image;
  for (uint32_t n = 1; n < 16; ++n) {
    const _ECAT_VALUE* value = command.GetRcvCustomParam(n);
    if (value == nullptr) continue;
    image += std::to_string(n) + ":" + std::to_string(value->type) + "," + std::to_string(value->value) + "," +
             std::to_string(value->length) + ";";
    const uint32_t low = value->type & kRpcTypeMask;
    if (low >= kRpcTypeBytes && low <= kRpcTypeArray64 && value->pointer != nullptr)
      image.append(static_cast<const char*>(value->pointer), value->length);
  }
  return image;
}

// The server object recording each master function it reaches for.
class RecordingServer : public CEcatSimpleMasterServer {
 public:
  using CEcatSimpleMasterServer::CEcatSimpleMasterServer;
  // The job thread ends while this object's overrides are still there.
  ~RecordingServer() override { StopServer(); }
  // A user check reaches for its function on a thread of its own.
  void* BoundFunction(EcatRpcBound id) override {
    {
      std::lock_guard<std::mutex> guard(callsLock);
      calls.push_back(id);
    }
    return CEcatSimpleMasterServer::BoundFunction(id);
  }
  std::mutex callsLock;
  std::vector<EcatRpcBound> calls;  /* callsLock while commands run */
};

}  // namespace rpc_requests

#endif
