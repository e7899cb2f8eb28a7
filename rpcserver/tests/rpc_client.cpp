// The C++ client codec and the echo server of the tests (rpc_client.h).
#include "rpc_client.h"

#include <string.h>

#include <cstddef>
#include <utility>

namespace rpc_test {

std::vector<uint8_t> RpcFrameBytes(uint32_t type, uint32_t tag, const void* body, uint32_t size) {
  const EcatPipeHeader header{0, type, tag, size};
  std::vector<uint8_t> bytes(kPipeHeaderSize + size);
  memcpy(bytes.data(), &header, kPipeHeaderSize);
  if (size != 0) memcpy(bytes.data() + kPipeHeaderSize, body, size);
  return bytes;
}

namespace {
// The header at bytes, its words in this host's order.
EcatPipeHeader HeaderAt(const uint8_t* bytes) {
  EcatPipeHeader header;
  memcpy(&header, bytes, kPipeHeaderSize);
  if (header.marker != 0) {
    header.type = __builtin_bswap32(header.type);
    header.tag = __builtin_bswap32(header.tag);
    header.size = __builtin_bswap32(header.size);
  }
  return header;
}
}  // namespace

void RpcFrameReader::Feed(const void* bytes, size_t length) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  // Room for the whole frame once its header is in (a size no frame may
  // have gets none): grown by doubling, a 60 MiB answer would be copied
  // over and over, each time into fresh pages, which under
  // ThreadSanitizer made reading it the longest step of a large command.
  if (Pending() >= kPipeHeaderSize) {
    const uint32_t size = HeaderAt(bytes_.data() + at_).size;
    if (size <= kPipeMaxBodySize) bytes_.reserve(at_ + kPipeHeaderSize + size);
  }
  bytes_.insert(bytes_.end(), from, from + length);
}

bool RpcFrameReader::Next(RpcFrame* frame) {
  if (Pending() < kPipeHeaderSize) return false;
  const EcatPipeHeader header = HeaderAt(bytes_.data() + at_);
  if (Pending() - kPipeHeaderSize < header.size) return false;
  frame->marker = header.marker;
  frame->type = header.type;
  frame->tag = header.tag;
  if (at_ + kPipeHeaderSize + header.size == bytes_.size()) {
    // The last frame in: the bytes become its body where they are (copied
    // into fresh pages instead, a 60 MiB answer cost seconds of processor
    // time under ThreadSanitizer).
    frame->body = std::move(bytes_);
    frame->body.erase(frame->body.begin(), frame->body.begin() + static_cast<std::ptrdiff_t>(at_ + kPipeHeaderSize));
    bytes_.clear();
    at_ = 0;
    return true;
  }
  const uint8_t* body = bytes_.data() + at_ + kPipeHeaderSize;
  frame->body.assign(body, body + header.size);
  at_ += kPipeHeaderSize + header.size;
  // Read bytes are dropped once all are read: a long-lived client (the
  // benchmarks' resident-size counts) keeps nothing per frame.
  if (at_ == bytes_.size()) {
    bytes_.clear();
    at_ = 0;
  }
  return true;
}

void RpcClientRequest::AddNumber(uint32_t id, uint32_t type, uint32_t direction, uint32_t value) {
  _ECAT_VALUE_EX entry{};
  entry.id = id;
  entry.value.type = type;
  entry.value.direction = direction;
  entry.value.value = value;
  command.SendList().AddValue(entry);
}

void RpcClientRequest::AddText(uint32_t id, uint32_t type, uint32_t direction, const void* text) {
  _ECAT_VALUE_EX entry{};
  entry.id = id;
  entry.value.type = type;
  entry.value.direction = direction;
  entry.value.text = static_cast<char*>(const_cast<void*>(text));
  command.SendList().AddValue(entry);
}

void RpcClientRequest::AddArray(uint32_t id, uint32_t type, uint32_t direction, const void* data, uint32_t length) {
  _ECAT_VALUE_EX entry{};
  entry.id = id;
  entry.value.type = type;
  entry.value.direction = direction;
  entry.value.value = length;
  entry.value.length = length;
  entry.value.pointer = const_cast<void*>(data);
  command.SendList().AddValue(entry);
}

std::vector<uint8_t> RpcClientRequest::Frame() {
  if (command.SendList().SerializeData() == 0) return {};
  const uint8_t* body;
  uint32_t size;
  command.SendList().GetSerializedData(&body, &size);
  return RpcFrameBytes(kPipeFrameData, command.GetId(), body, size);
}

bool RpcReadResponse(CRPCCommand& command, const RpcFrame& frame) {
  if (frame.type != kPipeFrameData) return false;
  CEcatBlob* blob = CEcatBlob::FromBytes(frame.body.data(), static_cast<uint32_t>(frame.body.size()));
  if (blob == nullptr) return false;
  command.SetRcvData(blob);
  blob->Release();
  command.RcvList().DeSerializeData();
  return true;
}

RpcEchoServer::RpcEchoServer(uint32_t result) : result_(result) {
  reactor.Open(kChannel);
  pipe.SetSocketThread(&reactor);
}

void RpcEchoServer::Feed(const void* bytes, size_t length, size_t chunk) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  if (chunk == 0) chunk = length;
  for (size_t at = 0; at < length; at += chunk) {
    const size_t piece = length - at < chunk ? length - at : chunk;
    pipe.ProcessInputData(reactor.Feed(kChannel, from + at, piece));
    AnswerFrames();
  }
}

void RpcEchoServer::AnswerFrames() {
  while (pipe.GetFrameCount() != 0) {
    CRPCCommand command;
    uint32_t tag = 0;
    CEcatBlob* body = pipe.TakeFrame(0, &tag);
    command.SetRcvData(body);
    body->Release();
    command.RcvList().DeSerializeData();
    command.SetId(tag);
    command.CreateResponseFromRcvData(result_);
    if (command.SendList().SerializeData() != 0) pipe.SendData(command.SendList().GetBlob(), command.GetId());
    ++answered;
  }
  while (pipe.GetOutputCount() != 0 && pipe.SendData() != 0) {
  }
}

}  // namespace rpc_test
