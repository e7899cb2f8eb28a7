// The per-slave dispatcher, its port to the replies and the outgoing queue,
// the servers of a whole segment, and the VoE server.
#include "ecat_segment_sim/mailbox_server.h"

#include <algorithm>
#include <cstring>

#include "sm_bytes.h"

namespace ecatsim {

using sm_bytes::Get16;
using sm_bytes::Get32;
using sm_bytes::Put16;
using sm_bytes::Put32;

namespace {

constexpr uint16_t kMailboxErrorService = 0x0001;
constexpr std::size_t kVoeHeaderSize = 6;

// The bootstrap mailboxes count as well, so one scratch buffer fits whichever pair is in use.
std::size_t LongestMessage(const SlaveDescription& d) {
  return std::max({std::size_t{d.mailboxOut.size}, std::size_t{d.mailboxIn.size}, std::size_t{d.bootstrapOut.size},
                   std::size_t{d.bootstrapIn.size}});
}

}  // namespace

const char* FoeErrorText(uint32_t code) {
  static constexpr const char* kTexts[] = {"Not defined.",      "Not found.",        "Access denied.",
                                           "Disk is full.",     "Illegal operations.", "Wrong packet number.",
                                           "File already exists.", "No user.",       "Bootstrap only.",
                                           "Not bootstrap.",    "No rights.",        "Program error."};
  // Twelve texts cover 0x8000 to 0x800B: 0x8003 gives index 3, "Disk is full.", while 0x800C would
  // run past the table and gets the fallback.
  return code >= 0x8000 && code <= 0x800B ? kTexts[code - 0x8000] : "Unknown error.";
}

// The floor of 16 body bytes keeps room for ErrorReply, which writes its four bytes without asking
// MaxBody, even when the described mailboxes have size zero.
MailboxPort::MailboxPort(MailboxOutbox* outbox, std::size_t maxMessage)
    : outbox_(outbox), scratch_(std::max(maxMessage, kMbxHeaderSize + 16)) {}

// The limit comes from the reply port while a request is served and from the outbox otherwise. A
// limit of 128 leaves 122 bytes; with neither target the result is 0 instead of an underflow.
std::size_t MailboxPort::MaxBody() const {
  std::size_t limit = replies_ != nullptr ? replies_->MaxLength() : (outbox_ != nullptr ? outbox_->MaxLength() : 0);
  limit = std::min(limit, scratch_.size());
  return limit > kMbxHeaderSize ? limit - kMbxHeaderSize : 0;
}

// Callers build the body in place, behind the header that Send fills in later. The slave's servers
// share this buffer, so a body must be sent before the next one is started.
std::span<uint8_t> MailboxPort::Body() { return {scratch_.data() + kMbxHeaderSize, MaxBody()}; }

bool MailboxPort::Send(uint8_t type, std::size_t length, uint16_t address, bool queue) {
  bool taken = false;
  // The first bound keeps the message inside the buffer, the second inside the 16-bit length
  // field.
  if (length <= scratch_.size() - kMbxHeaderSize && length <= 0xFFFF) {
    Put16(scratch_.data(), static_cast<uint16_t>(length));
    Put16(scratch_.data() + 2, address);
    scratch_[4] = 0;
    scratch_[5] = type;
    const std::span<const uint8_t> message(scratch_.data(), kMbxHeaderSize + length);
    if (queue) {
      taken = outbox_ != nullptr && outbox_->Post(message);
    } else {
      taken = replies_ != nullptr && replies_->Add(message);
    }
  }
  if (!taken) ++counters_.refused;
  return taken;
}

// Outside OnMessage there is no reply port, so a late answer goes to the outbox, still carrying
// the address of the last request.
bool MailboxPort::Reply(uint8_t type, std::size_t length) {
  return Send(type, length, requestAddress_, replies_ == nullptr);
}

bool MailboxPort::Post(uint8_t type, std::size_t length, uint16_t address) { return Send(type, length, address, true); }

// Overwrites the start of whatever body was being built. The counter rises before the send, so a
// refused error reply counts in both errorReplies and refused.
bool MailboxPort::ErrorReply(uint16_t detail) {
  ++counters_.errorReplies;
  uint8_t* b = scratch_.data() + kMbxHeaderSize;
  Put16(b, kMailboxErrorService);
  Put16(b + 2, detail);
  return Reply(kMbxTypeError, 4);
}

MailboxServer::MailboxServer(const SlaveDescription& d, std::size_t position, MailboxOutbox* outbox)
    : protocols_(d.mailboxProtocols), port_(outbox, LongestMessage(d)), od_(d) {
  const MailboxSetup& setup = d.mailboxSetup;
  // Servers are created for declared protocols; OnMessage treats a null pointer as unsupported.
  if ((protocols_ & kMailboxCoE) != 0) coe_ = std::make_unique<CoeServer>(port_, od_, setup.sdoInfoFragment);
  if ((protocols_ & kMailboxFoE) != 0) foe_ = std::make_unique<FoeServer>(port_, setup.files);
  if ((protocols_ & kMailboxSoE) != 0) soe_ = std::make_unique<SoeServer>(port_, setup.idns);
  if ((protocols_ & kMailboxEoE) != 0) eoe_ = std::make_unique<EoeServer>(port_, setup.eoe, position);
  if ((protocols_ & kMailboxAoE) != 0) aoe_ = std::make_unique<AoeServer>(port_, od_, setup.amsNetId);
  if ((protocols_ & kMailboxVoE) != 0) voe_ = std::make_unique<VoeServer>(port_);
  // A drive shows the mode of operation it was given (0x6060) as the one it
  // runs (0x6061), when its dictionary describes both.
  if (d.application == ProcessDataApplication::Cia402 && od_.Find(0x6060, 0) != nullptr) {
    // The callback keeps this, so the server must stay at its address. The first byte is copied
    // and the rest zeroed: a mode of 8 in 0x6060 reads as 8 in 0x6061.
    od_.SetComputed(0x6061, [this](uint16_t, uint8_t subIndex, uint64_t, std::span<uint8_t> value) {
      const OdEntry* mode = od_.Find(0x6060, 0);
      if (subIndex != 0 || value.empty() || mode == nullptr || mode->value.empty()) return;
      std::fill(value.begin(), value.end(), 0);
      value[0] = mode->value[0];
    });
  }
}

// replies_ points at the caller's object and is valid during this call alone, hence the reset at
// the end. The address is stored before the checks so that the reply to a bad length carries it
// too.
void MailboxServer::OnMessage(std::size_t, std::span<const uint8_t> message, MailboxReplies& replies) {
  port_.replies_ = &replies;
  MailboxServerCounters& c = port_.Counters();
  ++c.messages;
  port_.requestAddress_ = message.size() >= kMbxHeaderSize ? Get16(message.data() + 2) : 0;
  if (message.size() < kMbxHeaderSize) {
    ++c.dropped;  // no header to answer to
  } else if (Get16(message.data()) > message.size() - kMbxHeaderSize) {
    port_.ErrorReply(kMbxErrorInvalidSize);  // the length runs past the write mailbox
  } else {
    // Padding behind the declared length is cut off: with a 20-byte message and a length of 10,
    // the servers see 10 of the 14 body bytes.
    const std::span<const uint8_t> body = message.subspan(kMbxHeaderSize, Get16(message.data()));
    const uint8_t type = message[5] & 0x0F;
    if (type == kMbxTypeCoE && coe_) {
      coe_->OnMessage(body);
    } else if (type == kMbxTypeFoE && foe_) {
      foe_->OnMessage(body);
    } else if (type == kMbxTypeSoE && soe_) {
      soe_->OnMessage(body);
    } else if (type == kMbxTypeEoE && eoe_) {
      eoe_->OnMessage(body);
    } else if (type == kMbxTypeAoE && aoe_) {
      aoe_->OnMessage(body);
    } else if (type == kMbxTypeVoE && voe_) {
      voe_->OnMessage(body);
    } else {
      port_.ErrorReply(kMailboxErrorUnsupportedProtocol);  // not declared
    }
  }
  port_.replies_ = nullptr;
}

bool MailboxServer::Post(uint8_t type, std::span<const uint8_t> body, uint16_t address) {
  const std::span<uint8_t> out = port_.Body();
  if (body.size() > out.size()) {
    // Counted here because port_.Post, which counts its own failures, is not reached.
    ++port_.Counters().refused;
    return false;
  }
  std::copy(body.begin(), body.end(), out.begin());
  return port_.Post(type, body.size(), address);
}

MailboxServers::MailboxServers(Segment& segment, std::span<const SlaveDescription> slaves) : segment_(segment) {
  for (std::size_t i = 0; i < slaves.size() && i < segment.SlaveCount(); ++i) {
    if (slaves[i].mailboxOut.size == 0) {
      // The empty entry keeps the index equal to the slave's position, which the destructor relies
      // on.
      servers_.push_back(nullptr);
      continue;
    }
    servers_.push_back(std::make_unique<MailboxServer>(slaves[i], i, segment.Outbox(i)));
    segment.SetMailboxResponder(i, servers_.back().get());
  }
}

// The segment holds raw pointers to the servers, so they are taken off before servers_ is
// destroyed; the segment must outlive this object.
MailboxServers::~MailboxServers() {
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i]) segment_.SetMailboxResponder(i, nullptr);
  }
}

void VoeServer::OnMessage(std::span<const uint8_t> body) {
  if (body.size() < kVoeHeaderSize) {
    port_.ErrorReply(kMbxErrorSizeTooShort);
    return;
  }
  // An installed handler takes over completely: nothing is echoed, and any answer is up to it.
  if (handler_) {
    handler_(Get32(body.data()), Get16(body.data() + 4), body.subspan(kVoeHeaderSize));
    return;
  }
  const std::span<uint8_t> out = port_.Body();
  if (body.size() > out.size()) {
    ++port_.Counters().refused;  // the echo would not fit the read mailbox
    return;
  }
  std::copy(body.begin(), body.end(), out.begin());
  port_.Reply(kMbxTypeVoE, body.size());
}

// Goes to the outbox even when called while a request is being served.
bool VoeServer::Post(uint32_t vendorId, uint16_t vendorType, std::span<const uint8_t> data) {
  const std::span<uint8_t> out = port_.Body();
  if (kVoeHeaderSize + data.size() > out.size()) {
    ++port_.Counters().refused;
    return false;
  }
  Put32(out.data(), vendorId);
  Put16(out.data() + 4, vendorType);
  std::copy(data.begin(), data.end(), out.begin() + kVoeHeaderSize);
  return port_.Post(kMbxTypeVoE, kVoeHeaderSize + data.size());
}

}  // namespace ecatsim
