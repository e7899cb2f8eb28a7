// FoE server from the FoE wire format: byte 0 opcode (1 read, 2 write,
// 3 data, 4 acknowledge, 5 error, 6 busy), byte 1 reserved, bytes 2-5
// password, packet number or error code, then the file name, data or text.
#include <algorithm>
#include <cstring>

#include "ecat_segment_sim/mailbox_server.h"
#include "sm_bytes.h"

namespace ecatsim {

using sm_bytes::Get32;
using sm_bytes::Put16;
using sm_bytes::Put32;

namespace {

// Opcode, reserved byte and the 32-bit field add up to 6 bytes; the name, data or text starts
// right after them.
constexpr std::size_t kFoeHeader = 6;
constexpr uint8_t kOpRead = 1, kOpWrite = 2, kOpData = 3, kOpAck = 4, kOpError = 5, kOpBusy = 6;
constexpr std::size_t kMaxFile = 1u << 20;
constexpr std::size_t kMaxName = 255;

// Trailing NULs are cut so that a padded name still matches a stored one; an all-NUL tail gives an
// empty name. The view points into the request, so a name needed later must be copied, as the
// write request does into name_.
std::string_view NameOf(std::span<const uint8_t> tail) {
  std::string_view name(reinterpret_cast<const char*>(tail.data()), tail.size());
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  return name;
}

}  // namespace

FoeServer::FoeServer(MailboxPort& port, std::vector<FoeFile> files) : port_(port), files_(std::move(files)) {
  std::size_t largest = 4096;
  // Reads the member files_, since the parameter was already moved from in the initialiser list.
  for (const FoeFile& f : files_) largest = std::max(largest, f.contents.size());
  incoming_.reserve(largest);
  name_.reserve(kMaxName);
  errorText_.reserve(64);
}

// Exact match, first entry wins. The pointer goes into files_ and does not survive an append that
// reallocates the vector.
FoeFile* FoeServer::Lookup(std::string_view name) {
  for (FoeFile& f : files_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FoeFile* FoeServer::File(std::string_view name) const {
  for (const FoeFile& f : files_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FoeServer::AddFile(FoeFile file) {
  if (FoeFile* f = Lookup(file.name); f != nullptr) {
    *f = std::move(file);
  } else {
    files_.push_back(std::move(file));
  }
}

// Holds one error for the next request with opcode 1 to 4, which it answers instead of being
// carried out. Code 0 disarms it.
void FoeServer::ScriptError(uint32_t code, std::string text) {
  errorCode_ = code;
  errorText_ = std::move(text);
}

// Ends the running transfer before anything else, so it is over even when the reply does not fit.
// Text too long for the mailbox is cut.
void FoeServer::Error(uint32_t code, std::string_view text) {
  kind_ = Kind::None;
  if (text.empty()) text = FoeErrorText(code);
  const std::span<uint8_t> out = port_.Body();
  if (out.size() < kFoeHeader) return;
  const std::size_t n = std::min(text.size(), out.size() - kFoeHeader);
  out[0] = kOpError;
  out[1] = 0;
  Put32(out.data() + 2, code);
  std::memcpy(out.data() + kFoeHeader, text.data(), n);
  port_.Reply(kMbxTypeFoE, kFoeHeader + n);
}

void FoeServer::Ack(uint32_t packet) {
  const std::span<uint8_t> out = port_.Body();
  if (out.size() < kFoeHeader) return;
  out[0] = kOpAck;
  out[1] = 0;
  Put32(out.data() + 2, packet);
  port_.Reply(kMbxTypeFoE, kFoeHeader);
}

// Sends from offset_ without moving it; sent_ and final_ are left for the acknowledge handler,
// which advances or finishes.
void FoeServer::SendPacket() {
  // SM1 length - 12 bytes per packet; a shorter one (empty, too) is the last.
  const std::span<uint8_t> out = port_.Body();
  // A body of exactly 6 bytes is refused too: with per at 0, n < per could never hold and the read
  // would never end.
  if (out.size() <= kFoeHeader) {
    kind_ = Kind::None;
    ++port_.Counters().refused;
    return;
  }
  const std::vector<uint8_t>& contents = files_[file_].contents;
  const std::size_t per = out.size() - kFoeHeader;
  const std::size_t n = std::min(per, contents.size() - offset_);
  out[0] = kOpData;
  out[1] = 0;
  Put32(out.data() + 2, packet_);
  std::copy_n(contents.begin() + static_cast<long>(offset_), n, out.begin() + kFoeHeader);
  sent_ = n;
  // With per 116, a file of 232 bytes goes out as 116, 116 and 0 bytes; only the empty packet sets
  // final_.
  final_ = n < per;
  port_.Reply(kMbxTypeFoE, kFoeHeader + n);
}

void FoeServer::OnMessage(std::span<const uint8_t> body) {
  if (body.size() < kFoeHeader) {
    port_.ErrorReply(kMbxErrorSizeTooShort);
    return;
  }
  const uint8_t op = body[0];
  const uint32_t value = Get32(body.data() + 2);
  const std::span<const uint8_t> tail = body.subspan(kFoeHeader);
  if (op == kOpError) {
    kind_ = Kind::None;  // the master gives up
    return;
  }
  if (op == kOpBusy) {
    ++port_.Counters().dropped;  // only a slave is ever busy
    return;
  }
  if (op < kOpRead || op > kOpAck) {
    Error(kFoeIllegal);
    return;
  }
  // Cleared before replying so that it hits one request only; it also comes ahead of the busy
  // replies.
  if (errorCode_ != 0) {
    const uint32_t code = errorCode_;
    errorCode_ = 0;
    Error(code, errorText_);
    return;
  }
  // Transfer state stays untouched here, so the repeated request is handled as if it were the
  // first.
  if (busyLeft_ > 0) {
    // Nothing is acted on; the master sends the same request again.
    --busyLeft_;
    ++busyDone_;
    const std::span<uint8_t> out = port_.Body();
    if (out.size() < kFoeHeader) return;
    out[0] = kOpBusy;
    out[1] = 0;
    Put16(out.data() + 2, static_cast<uint16_t>(busyDone_));
    // The sum stays constant while counting: from 3 left and 0 done the replies carry 1 of 3, 2 of
    // 3, 3 of 3.
    Put16(out.data() + 4, static_cast<uint16_t>(busyDone_ + busyLeft_));
    port_.Reply(kMbxTypeFoE, kFoeHeader);
    return;
  }
  const bool boot = port_.AlState() == kAlBoot;
  switch (op) {
    case kOpRead: {
      kind_ = Kind::None;
      FoeFile* f = Lookup(NameOf(tail));
      if (f == nullptr) return Error(kFoeNotFound);
      if (f->password != value) return Error(kFoeAccessDenied);
      if (f->bootstrapOnly && !boot) return Error(kFoeBootstrapOnly);
      kind_ = Kind::Reading;
      // An index stays valid when files_ grows and reallocates; a pointer would not.
      file_ = static_cast<std::size_t>(f - files_.data());
      packet_ = 1;
      offset_ = 0;
      return SendPacket();
    }
    case kOpWrite: {
      kind_ = Kind::None;
      const std::string_view name = NameOf(tail);
      if (name.empty() || name.size() > kMaxName) return Error(kFoeIllegal);
      // An unknown name is accepted and becomes a new file once the last packet is in.
      if (const FoeFile* f = Lookup(name); f != nullptr) {
        if (f->password != value) return Error(kFoeAccessDenied);
        if (f->bootstrapOnly && !boot) return Error(kFoeBootstrapOnly);
      }
      kind_ = Kind::Writing;
      name_.assign(name);
      password_ = value;
      incoming_.clear();
      packet_ = 1;
      return Ack(0);
    }
    case kOpData: {
      if (kind_ != Kind::Writing) return Error(kFoeIllegal);
      if (value != packet_) return Error(kFoePacketNumber);
      // Tested before appending, so incoming_ never exceeds kMaxFile; exactly that size still
      // passes.
      if (incoming_.size() + tail.size() > kMaxFile) return Error(kFoeDiskFull);
      incoming_.insert(incoming_.end(), tail.begin(), tail.end());
      // The master's packets fill SM0 less 12 bytes; a shorter one is the last.
      const std::size_t per = port_.RequestLength() > 2 * kFoeHeader ? port_.RequestLength() - 2 * kFoeHeader : 0;
      Ack(packet_++);
      // With a request length of 128, per is 116: 116 bytes continue the upload, 40 or 0 end it.
      // When per is 0 a full packet cannot be told apart, so the first one ends it.
      if (tail.size() < per || per == 0) {
        kind_ = Kind::None;
        // The stored file changes only here, so an aborted upload leaves it intact. An existing
        // file keeps its password and bootstrapOnly; a new one takes the write request's password.
        if (FoeFile* f = Lookup(name_); f != nullptr) {
          f->contents.assign(incoming_.begin(), incoming_.end());
        } else {
          files_.push_back(FoeFile{name_, password_, incoming_, false});
        }
      }
      return;
    }
    default: {  // kOpAck
      if (kind_ != Kind::Reading) return Error(kFoeIllegal);
      if (value != packet_) return Error(kFoePacketNumber);
      if (final_) {
        kind_ = Kind::None;  // the last packet arrived: nothing more to say
        return;
      }
      // Moves on only after the matching acknowledge, by the byte count actually sent.
      offset_ += sent_;
      ++packet_;
      return SendPacket();
    }
  }
}

}  // namespace ecatsim
