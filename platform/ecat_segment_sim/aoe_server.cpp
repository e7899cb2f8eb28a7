// AoE server from the AMS/ADS wire format: a 32-byte AMS header (target
// NetId and port, source NetId and port, command, state flags, data length,
// error code, invoke id) and the ADS request or response behind it. Requests
// and answers that do not fit the mailbox travel in command-0x0902 pieces:
// each an AMS header whose invoke id counts the pieces from 0 in its low 16
// bits, followed by the next part of the whole packet.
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

// Serves one AMS packet at a time out of mailbox messages. OnMessage sorts whole packets from
// pieces; Piece gathers the latter in pieces_ until a packet is complete, and both routes end in
// Packet. Packet checks the header, runs the ADS command, through Sdo where it touches the object
// dictionary, and leaves the outcome in response_ behind room for the header. Respond then fills
// in that header and sends the answer whole or in pieces. Requests are handled to their end within
// OnMessage, so between messages only a half-collected request, the stored ADS and device state
// and a pending injected error remain.
constexpr std::size_t kAms = 32;
constexpr uint16_t kRead = 2, kWrite = 3, kWriteControl = 5, kReadWrite = 9, kPiece = 0x0902;
constexpr uint16_t kFlagResponse = 0x0001, kFlagAdsCommand = 0x0004;
constexpr uint32_t kGroupSdo = 0xF302, kGroupList = 0xF3FC, kGroupObject = 0xF3FD, kGroupEntry = 0xF3FE;
constexpr uint32_t kSdoCompleteAccess = 0x100;
constexpr std::size_t kMaxPacket = 4096;  // a request in pieces, an answer of the SDO-information data

// What an SDO abort becomes as an ADS result.
uint32_t AdsResultOf(uint32_t abort) {
  if (abort == 0) return 0;
  if (abort == kAbortNoObject || abort == kAbortNoSubIndex) return kAdsInvalidOffset;
  // The upper half of the abort code is its class: 0x06010002 shifts down to 0x0601 and becomes
  // "not permitted".
  if ((abort >> 16) == 0x0601) return kAdsNotPermitted;
  if ((abort >> 16) == 0x0607) return kAdsInvalidSize;
  return kAdsDeviceError;
}

}  // namespace

AoeServer::AoeServer(MailboxPort& port, ObjectDictionary& dictionary, std::array<uint8_t, 6> netId)
    : port_(port), od_(dictionary), netId_(netId) {
  // Piece compares against this capacity and refuses what would exceed it, so the reservation is
  // also the size limit of a collected request.
  pieces_.reserve(kMaxPacket);
  // Room for the header, the result and length words and the longest value or information answer;
  // Packet and Respond resize to this capacity without reallocating, which keeps pointers into the
  // buffer valid.
  response_.reserve(kAms + 8 + std::max(kMaxPacket, std::max(od_.LargestValue(), od_.ServiceDataLimit())));
}

void AoeServer::OnMessage(std::span<const uint8_t> body) {
  if (body.size() < kAms || (Get16(body.data() + 18) & kFlagResponse) != 0) {
    ++port_.Counters().dropped;  // no AMS header, or an answer: nothing to serve
    return;
  }
  if (Get16(body.data() + 16) == kPiece) {
    Piece(body);
    return;
  }
  // A whole packet ends a collection in progress; later pieces of it are dropped until a piece 0
  // starts afresh.
  collecting_ = false;
  Packet(body);
}

// Appends one piece to the request being collected and hands it to Packet once complete. The high
// 16 bits of the invoke id tie the pieces together and the low 16 bits must count up from 0
// without a gap.
void AoeServer::Piece(std::span<const uint8_t> p) {
  const uint32_t length = Get32(p.data() + 20);
  const uint32_t invoke = Get32(p.data() + 28);
  const uint16_t number = static_cast<uint16_t>(invoke);
  const bool fits = kAms + static_cast<std::size_t>(length) <= p.size() && pieces_.size() + length <= pieces_.capacity();
  if (number == 0 && fits) {
    collecting_ = true;
    pieceKey_ = invoke & 0xFFFF0000u;
    nextPiece_ = 0;
    pieces_.clear();
  }
  // A wrong key, a skipped or repeated number or an overlong piece discards the collection, since
  // the packet could no longer be put together.
  if (!fits || !collecting_ || (invoke & 0xFFFF0000u) != pieceKey_ || number != nextPiece_) {
    collecting_ = false;
    ++port_.Counters().dropped;
    return;
  }
  pieces_.insert(pieces_.end(), p.begin() + kAms, p.begin() + static_cast<long>(kAms + length));
  ++nextPiece_;
  // The collected bytes open with the whole packet's own AMS header, whose length word tells when
  // the last piece is in; below 32 bytes that word cannot be read yet.
  if (pieces_.size() < kAms || pieces_.size() < kAms + static_cast<std::size_t>(Get32(pieces_.data() + 20))) return;
  collecting_ = false;
  // The checks of OnMessage again, now on the inner header: an answer or a nested piece must not
  // reach Packet.
  if ((Get16(pieces_.data() + 18) & kFlagResponse) != 0 || Get16(pieces_.data() + 16) == kPiece) {
    ++port_.Counters().dropped;
    return;
  }
  Packet(pieces_);
}

uint32_t AoeServer::Sdo(bool write, uint32_t group, uint32_t offset, std::span<const uint8_t> data,
                        uint32_t readLength, std::size_t* length) {
  // Read data go behind the result and length words of the response.
  const std::span<uint8_t> out(response_.data() + kAms + 8, response_.size() - kAms - 8);
  *length = 0;
  uint32_t abort = 0;
  switch (group) {
    case kGroupSdo: {
      // The offset packs the address: 0x60000101 is index 0x6000, complete access (bit 8),
      // subindex 1.
      const SdoAccess access{static_cast<uint16_t>(offset >> 16), static_cast<uint8_t>(offset),
                             (offset & kSdoCompleteAccess) != 0, port_.AlState(), port_.Now()};
      port_.Hold(od_.Delay(access.index));
      if (write) abort = od_.Download(access, data);
      // A read-write writes first and reads back after; a failed write skips the read. A pure
      // write passes readLength 0 and stops here.
      if (abort == 0 && readLength > 0) abort = od_.Upload(access, out, length);
      break;
    }
    case kGroupList:
      if (write) return kAdsNotPermitted;
      abort = od_.ObjectList(static_cast<uint16_t>(offset >> 16), out, length);
      break;
    case kGroupObject:
      if (write) return kAdsNotPermitted;
      abort = od_.ObjectDescription(static_cast<uint16_t>(offset >> 16), out, length);
      break;
    case kGroupEntry:
      if (write) return kAdsNotPermitted;
      abort = od_.EntryDescription(static_cast<uint16_t>(offset >> 16), static_cast<uint8_t>(offset), out, length);
      break;
    default: return kAdsInvalidGroup;
  }
  // An aborted access must not report bytes, whatever the dictionary left in the length.
  if (abort != 0) *length = 0;
  *length = std::min<std::size_t>(*length, readLength);
  return AdsResultOf(abort);
}

void AoeServer::Packet(std::span<const uint8_t> p) {
  const std::size_t length = Get32(p.data() + 20);
  if (length > p.size() - kAms) return Respond(p, kAmsInvalidLength, 0);
  // A server whose NetId is all zero takes requests for whatever target; otherwise the six bytes
  // must match.
  if (!std::all_of(netId_.begin(), netId_.end(), [](uint8_t b) { return b == 0; }) &&
      !std::equal(netId_.begin(), netId_.end(), p.begin())) {
    return Respond(p, kAmsTargetNotFound, 0);
  }
  // A pending AMS error is used up by one request and answers it before the command runs, so a
  // write has no effect. Requests rejected above leave it pending.
  if (amsError_ != 0) {
    const uint32_t code = amsError_;
    amsError_ = 0;
    return Respond(p, code, 0);
  }
  const uint8_t* d = p.data() + kAms;
  response_.resize(response_.capacity());
  uint8_t* r = response_.data() + kAms;
  const uint16_t command = Get16(p.data() + 16);
  uint32_t result = 0;
  std::size_t read = 0;
  bool reads = false;
  switch (command) {
    case kRead:
      reads = true;
      result = length < 12 ? kAdsInvalidSize : Sdo(false, Get32(d), Get32(d + 4), {}, Get32(d + 8), &read);
      break;
    case kWrite: {
      // The count is read only when the fixed words are there, and comparing it with length - 12
      // avoids a sum that could overflow.
      const std::size_t n = length >= 12 ? Get32(d + 8) : 0;
      result = length < 12 || n > length - 12 ? kAdsInvalidSize : Sdo(true, Get32(d), Get32(d + 4), {d + 12, n}, 0, &read);
      break;
    }
    case kReadWrite: {
      reads = true;
      const std::size_t n = length >= 16 ? Get32(d + 12) : 0;
      result = length < 16 || n > length - 16 ? kAdsInvalidSize
                                              : Sdo(n > 0, Get32(d), Get32(d + 4), {d + 16, n}, Get32(d + 8), &read);
      break;
    }
    case kWriteControl: {
      const std::size_t n = length >= 8 ? Get32(d + 4) : 0;
      if (length < 8 || n > length - 8) {
        result = kAdsInvalidSize;
      } else {
        adsState_ = Get16(d);
        deviceState_ = Get16(d + 2);
      }
      break;
    }
    default: return Respond(p, kAmsUnknownCommand, 0);
  }
  // Replaces the result after the command ran: a write has already taken effect although the
  // answer reports failure.
  if (adsResult_ != 0) {
    result = adsResult_;
    adsResult_ = 0;
  }
  if (result != 0) read = 0;
  Put32(r, result);
  if (reads) Put32(r + 4, static_cast<uint32_t>(read));
  // Reads answer with result, length and data, so 2 bytes read give 10; the other commands answer
  // with the 4-byte result alone.
  Respond(p, 0, reads ? 8 + read : 4);
}

void AoeServer::Respond(std::span<const uint8_t> request, uint32_t amsError, std::size_t dataLength) {
  // The header: addresses swapped, the response flag, the request's invoke id.
  response_.resize(response_.capacity());
  uint8_t* h = response_.data();
  std::memcpy(h, request.data() + 8, 8);
  std::memcpy(h + 8, request.data(), 8);
  const uint16_t flags = static_cast<uint16_t>(Get16(request.data() + 18) | kFlagResponse | kFlagAdsCommand);
  std::memcpy(h + 16, request.data() + 16, 2);
  Put16(h + 18, flags);
  if (amsError != 0) dataLength = 0;
  Put32(h + 20, static_cast<uint32_t>(dataLength));
  Put32(h + 24, amsError);
  const uint32_t invoke = Get32(request.data() + 28);
  Put32(h + 28, invoke);
  const std::size_t total = kAms + dataLength;
  std::span<uint8_t> out = port_.Body();
  if (total <= out.size()) {
    std::copy_n(response_.begin(), total, out.begin());
    port_.Reply(kMbxTypeAoE, total);
    return;
  }
  // Too long for SM1: the whole answer in pieces, the first as the reply.
  const std::size_t per = out.size() > kAms ? out.size() - kAms : 0;
  // Rounded up: with a 128-byte body a piece carries 96 bytes, so an answer of 300 takes 4 pieces.
  const std::size_t pieces = per == 0 ? 0 : (total + per - 1) / per;
  // Checked before the first piece leaves, so that no answer is cut off midway: the reply takes
  // one piece and the queue must hold the others.
  if (per == 0 || pieces > 0xFFFF || pieces - 1 > port_.QueueRoom()) {
    ++port_.Counters().refused;
    return;
  }
  for (std::size_t i = 0; i < pieces; ++i) {
    out = port_.Body();
    const std::size_t at = i * per;
    const std::size_t chunk = std::min(per, total - at);
    std::memcpy(out.data(), h, 16);
    Put16(out.data() + 16, kPiece);
    Put16(out.data() + 18, flags);
    Put32(out.data() + 20, static_cast<uint32_t>(chunk));
    Put32(out.data() + 24, 0);
    // The piece number replaces the low half of the invoke id; the full id survives in the
    // packet's own header, which travels as the first data of piece 0.
    Put32(out.data() + 28, (invoke & 0xFFFF0000u) | static_cast<uint32_t>(i));
    std::copy_n(response_.begin() + static_cast<long>(at), chunk, out.begin() + kAms);
    if (i == 0) {
      port_.Reply(kMbxTypeAoE, kAms + chunk);
    } else {
      port_.Post(kMbxTypeAoE, kAms + chunk);
    }
  }
}

}  // namespace ecatsim
