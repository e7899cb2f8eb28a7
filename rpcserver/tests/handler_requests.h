/* Test support of the command handlers against the real master over the
 * simulated segment: requests (rpc_requests.h) as a peer of the other byte
 * order writes them, rows of malformed requests, and the fixture that
 * serves a master of the library to such requests. */
#ifndef ECATMRPC_TESTS_HANDLER_REQUESTS_H
#define ECATMRPC_TESTS_HANDLER_REQUESTS_H

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "handlers/rpc_handler_frame.h"
#include "pipe/ecat_pipe.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "rpc_client.h"
#include "rpc_requests.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"

namespace handler_test {

using namespace rpc_requests;

inline void Reverse(uint8_t* at, std::size_t width) { std::reverse(at, at + width); }

// The same frame as a peer of the other byte order writes it (marker 1,
// every word and typed element reversed, bytes and texts as they are).
inline std::vector<uint8_t> OtherOrder(std::vector<uint8_t> frame) {
  for (std::size_t at = 4; at < kPipeHeaderSize; at += 4) Reverse(&frame[at], 4);
  frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1;
  for (std::size_t at = kPipeHeaderSize; at < frame.size();) {
    uint32_t type = 0, size = 0;
    std::memcpy(&type, &frame[at + 4], 4);
    std::memcpy(&size, &frame[at + 16], 4);
    for (std::size_t word : {0, 4, 8, 16}) Reverse(&frame[at + word], 4);
    frame[at + 12] = 0, frame[at + 13] = 0, frame[at + 14] = 0, frame[at + 15] = 1;
    uint8_t* data = &frame[at + kRpcItemHeaderSize];
    const std::size_t length = size - kRpcItemHeaderSize;
    const uint32_t low = type & kRpcTypeMask;
    std::size_t width = 0;
    if (low >= kRpcTypeUInt32 && low <= kRpcTypeObject) width = 4;
    if (low == kRpcTypeWideText || low == kRpcTypeArray16) width = 2;
    if (low == kRpcTypeArray32) width = 4;
    if (low == kRpcTypeArray64) width = 8;
    for (std::size_t e = 0; width != 0 && e + width <= length; e += width) Reverse(data + e, width);
    at += size;
  }
  return frame;
}

// A request refused for its arguments.
struct BadRow {
  std::string what;
  uint32_t code;
  std::vector<P> params;
};

class Handlers : public ecat_e2e::ApiEndToEnd {
 protected:
  // No control task writes the outputs here: the requests do.
  Handlers() { exchanging_ = false; }
  void TearDown() override {
    server_.reset();
    if (api_.destroy != nullptr && master_ != 0 && !down_) {
      api_.stop(master_);
      api_.disconnect(master_);
      api_.free(master_);
      master_ = 0;
    }
    if (api_.destroy != nullptr) api_.destroy();
    down_ = true;
    ApiEndToEnd::TearDown();
    ReleaseSegment();
  }

  // The segment of the ENI behind a threaded driver.
  void BuildSegment() {
    eni_ = Eni();
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    ASSERT_EQ(ecatsim::ImportEni(eni_, overlay_, &description, nullptr, &error), ecatsim::SimStatus::Ok)
        << error.message;
    segment_ = ecatsim::CreateSegment(description, &error);
    ASSERT_NE(segment_, nullptr) << error.message;
    driver_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(50));
  }

  // The server for master (0: its own) with the segment's driver table when
  // there is one, listening on port (0: none); the master's index through
  // code 0.
  void Serve(uint32_t master, uint16_t port = 0) {
    tagEcatDriver* table = driver_ != nullptr ? &driver_->Table() : nullptr;
    server_ = std::make_unique<RecordingServer>(port, 0, master, table);
    ASSERT_EQ(server_->StartServer(), 0u);
    auto created = Run(0, {});
    ASSERT_EQ(created->GetRcvCustomParam(1)->value, 0u);
    index_ = created->GetRcvCustomParam(2)->value;
    ASSERT_NE(index_, 0u);
  }

  std::unique_ptr<CRPCCommand> Run(uint32_t code, const std::vector<P>& params, bool otherOrder = false) {
    std::vector<uint8_t> frame = RequestFrame(code, index_, params);
    if (otherOrder) frame = OtherOrder(frame);
    auto command = rpc_test::ReceivedCommand(frame);
    server_->calls.clear();
    EXPECT_EQ(server_->ProcessCommand(*command), 0u) << code;
    return command;
  }
  uint32_t Result(uint32_t code, const std::vector<P>& params) {
    return Run(code, params)->GetRcvCustomParam(1)->value;
  }
  std::vector<uint8_t> Array(CRPCCommand& command, uint32_t n) {
    const _ECAT_VALUE* value = command.GetRcvCustomParam(n);
    const auto* bytes = static_cast<const uint8_t*>(value->pointer);
    return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + value->length) : std::vector<uint8_t>{};
  }
  uint32_t Applied(uint32_t address) {
    std::array<uint8_t, 4> bytes{};
    driver_->WithSegment([&](ecatsim::Segment& s) { s.AppliedOutputs(0, address, bytes); });
    return ecat_e2e::Load32(bytes.data());
  }
  bool Exported(const char* name) { return dlsym(library_, name) != nullptr; }

  // Each row: 0x8002, the master not reached for, nothing written.
  void ExpectRefused(const std::vector<BadRow>& rows) {
    for (const BadRow& row : rows) {
      auto command = rpc_test::ReceivedCommand(RequestFrame(row.code, index_, row.params));
      const std::string before = Snapshot(*command);
      server_->calls.clear();
      EXPECT_EQ(server_->ProcessCommand(*command), 0u);
      const std::string label = std::to_string(row.code) + " " + row.what;
      EXPECT_EQ(command->GetRcvCustomParam(1)->value, ECAT_E_INVALIDARG) << label;
      EXPECT_TRUE(server_->calls.empty()) << label;
      command->GetRcvCustomParam(1)->value = 0x5555;
      EXPECT_EQ(Snapshot(*command), before) << label;
    }
  }

  std::unique_ptr<RecordingServer> server_;
  uint32_t index_ = 0;
};

// Another value type of the same family's neighbour, and another direction.
inline uint32_t OtherType(uint32_t type) {
  switch (type) {
    case kRpcTypeUInt32: return kRpcTypeObject;
    case kRpcTypeBytes: return kRpcTypeArray16;
    case kRpcTypeText: return kRpcTypeBytes;
    case kRpcTypeWideText: return kRpcTypeText;
    default: return kRpcTypeBytes;  // arrays and server arrays
  }
}
inline uint32_t OtherDirection(uint32_t direction) { return direction % 3 + 1; }


// Each parameter of a well-formed request missing, of another type and of
// another direction.
inline void AddMalformed(uint32_t code, const std::vector<P>& params, std::vector<BadRow>& rows) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string at = " of parameter " + std::to_string(i + FirstParameter(code));
    std::vector<P> changed = params;
    changed[i].type = kNone;
    rows.push_back({"missing" + at, code, changed});
    changed = params;
    changed[i].type = OtherType(params[i].type);
    if (changed[i].type == kRpcTypeText || changed[i].type == kRpcTypeWideText) changed[i].bytes = {'a', 0, 0, 0};
    rows.push_back({"other type" + at, code, changed});
    changed = params;
    changed[i].dir = OtherDirection(params[i].dir);
    rows.push_back({"other direction" + at, code, changed});
  }
}

}  // namespace handler_test

#endif
