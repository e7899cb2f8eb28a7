// CoE server: SDO transfers on the object dictionary, SDO information, aborts
// and emergencies, from the CoE wire format: bytes 0-1 CoE header (service
// in bits 12-15), byte 2 command, 3-4 index, 5 subindex, 6-9 data or size,
// 10 on the data of a normal transfer.
#include <algorithm>
#include <cstring>

#include "ecat_segment_sim/mailbox_server.h"
#include "sm_bytes.h"

namespace ecatsim {

using sm_bytes::Get16;
using sm_bytes::Get32;
using sm_bytes::Put16;
using sm_bytes::Put32;

namespace {

// Answers CoE mailbox messages from the object dictionary. OnMessage splits them into SDO
// transfers and SDO information. A value that fits one message is finished at once; a longer one
// leaves its state in kind_, index_, total_, done_ and toggle_, with the bytes in data_, for the
// segment handlers to continue. One transfer can be open at a time, and a new initiate or an abort
// ends it. Information answers are built in info_ and sent in fragments, and emergencies are
// posted outside this request and answer scheme.
constexpr uint16_t kServiceEmergency = 1 << 12, kServiceRequest = 2 << 12, kServiceResponse = 3 << 12,
                   kServiceInfo = 8 << 12;
constexpr std::size_t kSdoHeader = 10;  // CoE header, command, index, subindex, 4 data bytes
constexpr std::size_t kSegmentHeader = 3;  // CoE header and command
constexpr std::size_t kInfoHeader = 6;     // CoE header, opcode, reserved, fragments left
constexpr uint8_t kCommandAbort = 0x80;
constexpr uint8_t kCommandComplete = 0x10;
constexpr uint8_t kInfoIncomplete = 0x80;
constexpr uint8_t kInfoError = 0x07;

}  // namespace

CoeServer::CoeServer(MailboxPort& port, ObjectDictionary& dictionary, uint16_t infoFragment)
    : port_(port), od_(dictionary), infoFragment_(infoFragment) {
  // The capacity doubles as the limit for a segmented download and as the buffer offered to an
  // upload; at least 4 bytes.
  data_.reserve(std::max<std::size_t>(od_.LargestValue(), 4));
  info_.reserve(od_.ServiceDataLimit());
}

SdoAccess CoeServer::Access(uint16_t index, uint8_t subIndex, bool complete) const {
  return SdoAccess{index, subIndex, complete, port_.AlState(), port_.Now()};
}

void CoeServer::OnMessage(std::span<const uint8_t> body) {
  if (body.size() < 2) {
    port_.ErrorReply(kMbxErrorSizeTooShort);
    return;
  }
  switch (Get16(body.data()) & 0xF000) {
    case kServiceRequest: Sdo(body); break;
    case kServiceInfo: Information(body); break;
    default: port_.ErrorReply(kMbxErrorServiceNotSupported); break;
  }
}

void CoeServer::Abort(uint16_t index, uint8_t subIndex, uint32_t code) {
  const std::span<uint8_t> b = port_.Body();
  // With no room for the 10 bytes, no abort is sent.
  if (b.size() < kSdoHeader) return;
  // An abort travels as an SDO request with command 0x80.
  Put16(b.data(), kServiceRequest);
  b[2] = kCommandAbort;
  Put16(b.data() + 3, index);
  b[5] = subIndex;
  Put32(b.data() + 6, code);
  port_.Reply(kMbxTypeCoE, kSdoHeader);
}

namespace {

// Answers an initiate or segment with the header only (zero data bytes).
void Respond(MailboxPort& port, uint8_t command, uint16_t index, uint8_t subIndex) {
  const std::span<uint8_t> b = port.Body();
  if (b.size() < kSdoHeader) return;
  std::fill_n(b.begin(), kSdoHeader, uint8_t{0});
  Put16(b.data(), kServiceResponse);
  b[2] = command;
  Put16(b.data() + 3, index);
  b[5] = subIndex;
  port.Reply(kMbxTypeCoE, kSdoHeader);
}

}  // namespace

void CoeServer::Sdo(std::span<const uint8_t> b) {
  if (b.size() < kSdoHeader) {
    kind_ = Kind::None;
    // A message too short for an SDO still gets an abort naming as much of its index and subindex
    // as arrived.
    Abort(b.size() >= 5 ? Get16(b.data() + 3) : 0, b.size() >= 6 ? b[5] : 0, kAbortCommand);
    return;
  }
  // The top three bits of the command select the step of the transfer: 0x23 >> 5 is 1, 0x40 >> 5
  // is 2.
  switch (b[2] >> 5) {
    case 1: DownloadInitiate(b); break;
    case 0: DownloadSegment(b); break;
    case 2: UploadInitiate(b); break;
    case 3: UploadSegment(b); break;
    case 4: kind_ = Kind::None; break;  // the master aborts: no answer
    default:
      kind_ = Kind::None;
      Abort(Get16(b.data() + 3), b[5], kAbortCommand);
      break;
  }
}

void CoeServer::DownloadInitiate(std::span<const uint8_t> b) {
  // Cleared first, so that each early return below leaves no transfer open; only the end of the
  // method sets it again.
  kind_ = Kind::None;
  const uint8_t command = b[2];
  const uint16_t index = Get16(b.data() + 3);
  const uint8_t subIndex = b[5];
  const bool complete = (command & kCommandComplete) != 0;
  const SdoAccess access = Access(index, subIndex, complete);
  port_.Hold(od_.Delay(index));
  if ((command & 0x02) != 0) {
    // Expedited: 4 - n bytes in 6-9, or, size not indicated, the entry's.
    std::size_t n = 4;
    if ((command & 0x01) != 0) {
      // Bits 2 and 3 count the unused bytes: command 0x2B has 2 there, so 2 bytes are data; 0x23
      // has 0 and carries 4.
      n = 4u - ((command >> 2) & 3u);
    } else if (const OdEntry* e = od_.Find(index, subIndex); e != nullptr && !complete) {
      n = std::min<std::size_t>(4, (e->bitLength + 7u) / 8u);
    }
    if (const uint32_t code = od_.Download(access, b.subspan(6, n)); code != 0) {
      Abort(index, subIndex, code);
    } else {
      Respond(port_, 0x60, index, subIndex);
    }
    return;
  }
  if ((command & 0x01) == 0) {
    Abort(index, subIndex, kAbortCommand);  // a normal download must give its size
    return;
  }
  const std::size_t total = Get32(b.data() + 6);
  const std::size_t here = b.size() - kSdoHeader;
  // Asking the dictionary before the first byte is stored refuses a bad download at its start and
  // not after the last segment.
  uint32_t code = here > total ? kAbortLength : od_.CheckDownload(access, total);
  // Keeps data_ within its reservation for the whole transfer, as DownloadSegment never lets it
  // grow past total_.
  if (code == 0 && total > data_.capacity()) code = kAbortOutOfMemory;
  if (code != 0) {
    Abort(index, subIndex, code);
    return;
  }
  data_.assign(b.begin() + kSdoHeader, b.end());
  // The data came complete with the initiate: written at once, and no transfer is opened.
  if (here == total) {
    code = od_.Download(access, data_);
    if (code != 0) {
      Abort(index, subIndex, code);
    } else {
      Respond(port_, 0x60, index, subIndex);
    }
    return;
  }
  kind_ = Kind::Download;
  index_ = index;
  subIndex_ = subIndex;
  complete_ = complete;
  total_ = total;
  done_ = here;
  // The first segment must carry toggle 0, and each accepted one flips it.
  toggle_ = 0;
  Respond(port_, 0x60, index, subIndex);
}

// Takes the next part of an open download and acknowledges it. The dictionary is written once,
// when the segment marked as last arrives, so a broken transfer changes nothing there.
void CoeServer::DownloadSegment(std::span<const uint8_t> b) {
  const uint8_t command = b[2];
  if (kind_ != Kind::Download) {
    kind_ = Kind::None;
    Abort(0, 0, kAbortCommand);  // a segment of no transfer
    return;
  }
  // An unexpected toggle means a lost or repeated segment; the transfer ends, since the bytes
  // could no longer be put in order.
  if (((command >> 4) & 1u) != toggle_) {
    kind_ = Kind::None;
    Abort(index_, subIndex_, kAbortToggle);
    return;
  }
  // Fewer than 7 bytes: 7 - n of the padded 7; else the whole body.
  const unsigned unused = (command >> 1) & 7u;
  // Command 0x0B has 5 unused bytes, so 2 are data, and its bit 0 marks the last segment. With 0
  // unused the body from byte 3 on is data, which lets a segment exceed 7 bytes.
  const std::size_t size = unused != 0 ? 7u - unused : b.size() - kSegmentHeader;
  if (done_ + size > total_) {
    kind_ = Kind::None;
    Abort(index_, subIndex_, kAbortLength);
    return;
  }
  data_.insert(data_.end(), b.begin() + kSegmentHeader, b.begin() + static_cast<long>(kSegmentHeader + size));
  done_ += size;
  // The acknowledgement repeats the toggle of the segment received, so the value is kept before
  // the flip: 0x20 for 0, 0x30 for 1.
  const uint8_t toggle = toggle_;
  toggle_ ^= 1u;
  if ((command & 0x01) != 0) {
    kind_ = Kind::None;
    // A last segment that leaves the announced size unfilled aborts without touching the
    // dictionary.
    const uint32_t code = done_ != total_ ? kAbortLength : od_.Download(Access(index_, subIndex_, complete_), data_);
    if (code != 0) {
      Abort(index_, subIndex_, code);
      return;
    }
  }
  Respond(port_, static_cast<uint8_t>(0x20 | toggle << 4), 0, 0);
}

void CoeServer::UploadInitiate(std::span<const uint8_t> b) {
  kind_ = Kind::None;
  const uint16_t index = Get16(b.data() + 3);
  const uint8_t subIndex = b[5];
  const bool complete = (b[2] & kCommandComplete) != 0;
  port_.Hold(od_.Delay(index));
  // Stretched to its capacity so that Upload sees the full buffer, then cut to the length it
  // reports.
  data_.resize(data_.capacity());
  std::size_t length = 0;
  if (const uint32_t code = od_.Upload(Access(index, subIndex, complete), data_, &length); code != 0) {
    Abort(index, subIndex, code);
    return;
  }
  data_.resize(length);
  const std::span<uint8_t> out = port_.Body();
  if (out.size() < kSdoHeader) {
    ++port_.Counters().refused;
    return;
  }
  std::fill_n(out.begin(), kSdoHeader, uint8_t{0});
  Put16(out.data(), kServiceResponse);
  Put16(out.data() + 3, index);
  out[5] = subIndex;
  const uint8_t ca = complete ? kCommandComplete : 0;
  // Expedited, with the data in bytes 6-9: 2 bytes give 0x43 | 2 << 2 = 0x4B. An empty value takes
  // the normal form below with size 0.
  if (length >= 1 && length <= 4) {
    out[2] = static_cast<uint8_t>(0x43 | (4 - length) << 2 | ca);
    std::copy(data_.begin(), data_.end(), out.begin() + 6);
    port_.Reply(kMbxTypeCoE, kSdoHeader);
    return;
  }
  // Normal: the size, then as much as fits; segments bring the rest.
  out[2] = static_cast<uint8_t>(0x41 | ca);
  Put32(out.data() + 6, static_cast<uint32_t>(length));
  // With a 128-byte body and a value of 300 bytes, 118 go here and 182 remain: one segment of 125
  // and a last one of 57.
  const std::size_t here = std::min(length, out.size() - kSdoHeader);
  std::copy_n(data_.begin(), here, out.begin() + kSdoHeader);
  // The transfer opens only once the reply was accepted and bytes remain; otherwise there is
  // nothing for a segment request to continue.
  if (!port_.Reply(kMbxTypeCoE, kSdoHeader + here)) return;
  if (here < length) {
    kind_ = Kind::Upload;
    index_ = index;
    subIndex_ = subIndex;
    total_ = length;
    done_ = here;
    toggle_ = 0;
  }
}

// Sends the next part of the value held in data_. The value was read once at the initiate, so the
// segments belong to one snapshot even if the object changes meanwhile.
void CoeServer::UploadSegment(std::span<const uint8_t> b) {
  if (kind_ != Kind::Upload) {
    kind_ = Kind::None;
    Abort(0, 0, kAbortCommand);
    return;
  }
  if (((b[2] >> 4) & 1u) != toggle_) {
    kind_ = Kind::None;
    Abort(index_, subIndex_, kAbortToggle);
    return;
  }
  const std::span<uint8_t> out = port_.Body();
  if (out.size() < kSdoHeader) {
    ++port_.Counters().refused;
    return;
  }
  const std::size_t chunk = std::min(total_ - done_, out.size() - kSegmentHeader);
  const bool last = done_ + chunk == total_;
  std::fill_n(out.begin(), kSdoHeader, uint8_t{0});
  Put16(out.data(), kServiceResponse);
  // A last chunk of 3 bytes with toggle 0 gives (7 - 3) << 1 | 1 = 0x09. From 7 bytes on the
  // unused count is 0 and the body length tells the size.
  out[2] = static_cast<uint8_t>(toggle_ << 4 | (last ? 1 : 0) | (chunk < 7 ? (7 - chunk) << 1 : 0));
  std::copy_n(data_.begin() + static_cast<long>(done_), chunk, out.begin() + kSegmentHeader);
  // A short chunk is padded to the 10-byte minimum. Position and toggle move only after the reply
  // was accepted, so a refused one leaves the same segment due.
  if (!port_.Reply(kMbxTypeCoE, std::max(kSegmentHeader + chunk, kSdoHeader))) return;
  done_ += chunk;
  toggle_ ^= 1u;
  if (last) kind_ = Kind::None;
}

void CoeServer::Information(std::span<const uint8_t> b) {
  if (b.size() < kInfoHeader) {
    port_.ErrorReply(kMbxErrorSizeTooShort);
    return;
  }
  const uint8_t opcode = b[2] & 0x7F;
  info_.resize(info_.capacity());
  std::size_t length = 0;
  // Stays in force when the opcode is unknown or its request too short for the fields it needs.
  uint32_t code = kAbortCommand;
  if (opcode == 1 && b.size() >= kInfoHeader + 2) {
    code = od_.ObjectList(Get16(b.data() + 6), info_, &length);
  } else if (opcode == 3 && b.size() >= kInfoHeader + 2) {
    code = od_.ObjectDescription(Get16(b.data() + 6), info_, &length);
  } else if (opcode == 5 && b.size() >= kInfoHeader + 4) {
    code = od_.EntryDescription(Get16(b.data() + 6), b[8], info_, &length, b[9]);
  }
  // An answer carries the request's opcode plus one. If it cannot be sent, the request falls
  // through to the error reply below.
  if (code == 0 && InfoAnswer(static_cast<uint8_t>(opcode + 1), length)) return;
  if (code == 0) code = kAbortOutOfMemory;
  const std::span<uint8_t> out = port_.Body();
  if (out.size() < kInfoHeader + 4) return;
  Put16(out.data(), kServiceInfo);
  out[2] = kInfoError;
  out[3] = 0;
  Put16(out.data() + 4, 0);
  Put32(out.data() + 6, code);
  port_.Reply(kMbxTypeCoE, kInfoHeader + 4);
}

bool CoeServer::InfoAnswer(uint8_t opcode, std::size_t length) {
  // Fragments of an even size (whole indexes), the first as the reply and
  // the rest into the outgoing queue, counting "fragments left" down to 0.
  std::size_t per = port_.MaxBody() > kInfoHeader ? port_.MaxBody() - kInfoHeader : 0;
  if (infoFragment_ != 0) per = std::min<std::size_t>(per, infoFragment_);
  // Example: a 128-byte body leaves 122, a fragment setting of 50 lowers that to 50, and 120 bytes
  // travel as 50, 50 and 20 with 2, 1 and 0 left.
  per &= ~std::size_t{1};
  if (per == 0) return false;
  // At least one, so that an empty result is still answered.
  const std::size_t fragments = std::max<std::size_t>(1, (length + per - 1) / per);
  // Decided before the first fragment is sent, so that false means nothing went out and the caller
  // can still reply with an error.
  if (fragments > 0xFFFF || fragments - 1 > port_.QueueRoom()) return false;
  for (std::size_t i = 0; i < fragments; ++i) {
    const std::span<uint8_t> out = port_.Body();
    const std::size_t at = i * per;
    const std::size_t chunk = std::min(per, length - at);
    Put16(out.data(), kServiceInfo);
    out[2] = static_cast<uint8_t>(opcode | (i + 1 < fragments ? kInfoIncomplete : 0));
    out[3] = 0;
    Put16(out.data() + 4, static_cast<uint16_t>(fragments - 1 - i));
    std::copy_n(info_.begin() + static_cast<long>(at), chunk, out.begin() + kInfoHeader);
    if (i == 0) {
      port_.Reply(kMbxTypeCoE, kInfoHeader + chunk);
    } else {
      port_.Post(kMbxTypeCoE, kInfoHeader + chunk);
    }
  }
  return true;
}

// Queues an emergency without a request: error code in bytes 2-3, register in 4, five data bytes
// in 5-9. False means that it was not queued.
bool CoeServer::PostEmergency(uint16_t errorCode, uint8_t errorRegister, std::array<uint8_t, 5> data) {
  const std::span<uint8_t> out = port_.Body();
  if (out.size() < kSdoHeader) {
    ++port_.Counters().refused;
    return false;
  }
  Put16(out.data(), kServiceEmergency);
  Put16(out.data() + 2, errorCode);
  out[4] = errorRegister;
  std::copy(data.begin(), data.end(), out.begin() + 5);
  return port_.Post(kMbxTypeCoE, kSdoHeader);
}

}  // namespace ecatsim
