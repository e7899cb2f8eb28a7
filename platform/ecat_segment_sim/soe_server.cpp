// SoE server from the SoE wire format: byte 0 opcode (bits 0-2: 1 read,
// 2 read response, 3 write, 4 write response, 5 notification, 6 slave info),
// bit 3 incomplete, bit 4 error, bits 5-7 drive; byte 1 elements; bytes 2-3
// the IDN, or the fragments left while incomplete; then the data.
#include <algorithm>
#include <cstring>

#include "ecat_segment_sim/mailbox_server.h"
#include "sm_bytes.h"

namespace ecatsim {

using sm_bytes::Get16;
using sm_bytes::Put16;
using sm_bytes::Put32;

namespace {

constexpr std::size_t kSoeHeader = 4;
constexpr uint8_t kOpRead = 1, kOpReadResponse = 2, kOpWrite = 3, kOpWriteResponse = 4, kOpNotification = 5,
                  kOpSlaveInfo = 6;
constexpr uint8_t kIncomplete = 0x08, kErrorBit = 0x10;
constexpr uint8_t kElementDataState = 0x01, kElementName = 0x02, kElementAttribute = 0x04, kElementUnit = 0x08,
                  kElementMinimum = 0x10, kElementMaximum = 0x20, kElementValue = 0x40;
// Least room reserved for a value that may change its length and, through AddIdn, for data_. Both
// capacities later serve as length limits.
constexpr std::size_t kVariableRoom = 4096;

// Attribute bits 16-18 of 4 and more: the value's length may change.
bool Variable(const SoeIdn& idn) { return ((idn.attribute >> 16) & 7u) >= 4; }

// Drive 3 with opcode 2 gives 2 | 3 << 5 = 0x62. The incomplete and error bits stay clear here and
// are added by the callers.
uint8_t Byte0(uint8_t opcode, uint8_t drive) { return static_cast<uint8_t>(opcode | (drive & 7u) << 5); }

}  // namespace

// Goes through AddIdn so that the reserved room and the handling of duplicates are the same as for
// IDNs added later.
SoeServer::SoeServer(MailboxPort& port, std::vector<SoeIdn> idns) : port_(port) {
  for (SoeIdn& idn : idns) AddIdn(std::move(idn));
}

void SoeServer::AddIdn(SoeIdn idn) {
  // Write takes the capacity as the greatest length of a variable value, so the room has to be
  // there before the first write. Moving the IDN into its entry hands over the buffer with its
  // capacity.
  if (Variable(idn)) idn.value.reserve(std::max(idn.value.size(), kVariableRoom));
  // The 16 covers the fixed bytes Read may add: 2 of data state, 4 of attribute and 4 length bytes
  // each for name and unit, 14 in all. A read of all elements then fits into data_ without
  // reallocation.
  const std::size_t all = idn.value.capacity() + idn.name.size() + idn.unit.size() + idn.minimum.size() +
                          idn.maximum.size() + 16;
  if (data_.capacity() < all) data_.reserve(std::max(all, kVariableRoom));
  // A second IDN with the same drive and number replaces the first, but a scripted error set on
  // the entry stays.
  if (Entry* e = Lookup(idn.drive, idn.idn); e != nullptr) {
    e->idn = std::move(idn);
  } else {
    idns_.push_back(Entry{std::move(idn), 0});
  }
}

// A linear search. The pointer is good until AddIdn appends the next entry, which may move them
// all.
SoeServer::Entry* SoeServer::Lookup(uint8_t drive, uint16_t idn) {
  for (Entry& e : idns_) {
    if (e.idn.drive == drive && e.idn.idn == idn) return &e;
  }
  return nullptr;
}

const SoeIdn* SoeServer::Find(uint8_t drive, uint16_t idn) const {
  for (const Entry& e : idns_) {
    if (e.idn.drive == drive && e.idn.idn == idn) return &e.idn;
  }
  return nullptr;
}

// A code other than 0 is answered to every read and write of this IDN until it is set back to 0.
// An unknown IDN is ignored.
void SoeServer::ScriptError(uint8_t drive, uint16_t idn, uint16_t code) {
  if (Entry* e = Lookup(drive, idn); e != nullptr) e->error = code;
}

// The length check comes first because Read and Write take bytes 0 to 3 without checking again.
void SoeServer::OnMessage(std::span<const uint8_t> body) {
  if (body.size() < kSoeHeader) {
    port_.ErrorReply(kMbxErrorSizeTooShort);
    return;
  }
  switch (body[0] & 0x07) {
    case kOpRead:
      // Read builds its answer in data_, where the fragments of a write are collected, so a read
      // in between ends that write.
      collecting_ = false;
      Read(static_cast<uint8_t>(body[0] >> 5), body[1], Get16(body.data() + 2));
      break;
    case kOpWrite: Write(body); break;
    default: port_.ErrorReply(kMbxErrorServiceNotSupported); break;
  }
}

// Sends the header alone when error is 0, else the header and the two-byte code. The code is put
// into the body in both cases, hence the check for six bytes; a smaller body gets no answer.
void SoeServer::Answer(uint8_t opcode, uint8_t drive, uint8_t elements, uint16_t idn, uint16_t error) {
  const std::span<uint8_t> out = port_.Body();
  if (out.size() < kSoeHeader + 2) return;
  out[0] = static_cast<uint8_t>(Byte0(opcode, drive) | (error != 0 ? kErrorBit : 0));
  out[1] = elements;
  Put16(out.data() + 2, idn);
  Put16(out.data() + kSoeHeader, error);
  port_.Reply(kMbxTypeSoE, kSoeHeader + (error != 0 ? 2 : 0));
}

void SoeServer::Read(uint8_t drive, uint8_t elements, uint16_t idn) {
  const Entry* e = Lookup(drive, idn);
  if (e == nullptr) return Answer(kOpReadResponse, drive, elements, idn, kSoeNoIdn);
  if (e->error != 0) return Answer(kOpReadResponse, drive, elements, idn, e->error);
  // The seven flags together make 0x7F, so this refuses an empty request and bit 7.
  if (elements == 0 || (elements & ~(kElementDataState | kElementName | kElementAttribute | kElementUnit |
                                     kElementMinimum | kElementMaximum | kElementValue)) != 0) {
    return Answer(kOpReadResponse, drive, elements, idn, kSoeInvalidData);
  }
  const SoeIdn& d = e->idn;
  data_.clear();
  auto text = [this](const std::string& s) {
    // Actual and maximum length, then the characters.
    const auto n = static_cast<uint16_t>(s.size());
    // A name of three characters starts with 03 00 03 00: both lengths are the same, low byte
    // first.
    data_.insert(data_.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                               static_cast<uint8_t>(n >> 8)});
    data_.insert(data_.end(), s.begin(), s.end());
  };
  // Elements in the order of their flag bits.
  if ((elements & kElementDataState) != 0) data_.insert(data_.end(), {0, 0});
  if ((elements & kElementName) != 0) {
    // One missing element fails the whole read. What data_ holds by then is dropped, since Answer
    // does not send it.
    if (d.name.empty()) return Answer(kOpReadResponse, drive, elements, idn, kSoeNoName);
    text(d.name);
  }
  if ((elements & kElementAttribute) != 0) {
    const std::size_t at = data_.size();
    data_.resize(at + 4);
    Put32(data_.data() + at, d.attribute);
  }
  if ((elements & kElementUnit) != 0) {
    if (d.unit.empty()) return Answer(kOpReadResponse, drive, elements, idn, kSoeNoUnit);
    text(d.unit);
  }
  if ((elements & kElementMinimum) != 0) {
    if (d.minimum.empty()) return Answer(kOpReadResponse, drive, elements, idn, kSoeNoMinimum);
    data_.insert(data_.end(), d.minimum.begin(), d.minimum.end());
  }
  if ((elements & kElementMaximum) != 0) {
    if (d.maximum.empty()) return Answer(kOpReadResponse, drive, elements, idn, kSoeNoMaximum);
    data_.insert(data_.end(), d.maximum.begin(), d.maximum.end());
  }
  if ((elements & kElementValue) != 0) data_.insert(data_.end(), d.value.begin(), d.value.end());

  // Fragments: all but the last incomplete with the fragments left in
  // bytes 2-3; the first as the reply, the rest into the outgoing queue.
  const std::size_t per = port_.MaxBody() > kSoeHeader ? port_.MaxBody() - kSoeHeader : 0;
  // Without room for a single data byte there is nothing to divide by, so the request is counted
  // as refused and gets no answer.
  if (per == 0) {
    ++port_.Counters().refused;
    return;
  }
  // Rounded up, and at least one because an empty value still needs its reply. 300 bytes at 124
  // each give (300 + 123) / 124 = 3 fragments of 124, 124 and 52.
  const std::size_t fragments = std::max<std::size_t>(1, (data_.size() + per - 1) / per);
  // Checked before the first fragment leaves, so a read is not cut off halfway. The reply takes no
  // place in the queue, hence fragments - 1.
  if (fragments > 0xFFFF || fragments - 1 > port_.QueueRoom()) {
    return Answer(kOpReadResponse, drive, elements, idn, kSoeTooLong);
  }
  for (std::size_t i = 0; i < fragments; ++i) {
    const std::span<uint8_t> out = port_.Body();
    const std::size_t at = i * per;
    const std::size_t chunk = std::min(per, data_.size() - at);
    const bool more = i + 1 < fragments;
    out[0] = static_cast<uint8_t>(Byte0(kOpReadResponse, drive) | (more ? kIncomplete : 0));
    out[1] = elements;
    // Three fragments carry 2, then 1, then the IDN.
    Put16(out.data() + 2, more ? static_cast<uint16_t>(fragments - 1 - i) : idn);
    std::copy_n(data_.begin() + static_cast<long>(at), chunk, out.begin() + kSoeHeader);
    if (i == 0) {
      port_.Reply(kMbxTypeSoE, kSoeHeader + chunk);
    } else {
      port_.Post(kMbxTypeSoE, kSoeHeader + chunk);
    }
  }
}

// Fragments gather in data_ while left_ holds the count of the last one; the message without the
// incomplete bit ends the run and brings the IDN. The checks on IDN and elements wait until then.
void SoeServer::Write(std::span<const uint8_t> b) {
  const auto drive = static_cast<uint8_t>(b[0] >> 5);
  const uint8_t elements = b[1];
  const uint16_t word = Get16(b.data() + 2);
  const std::span<const uint8_t> data = b.subspan(kSoeHeader);
  if ((b[0] & kIncomplete) != 0) {
    // A fragment: collected without answer; each counts one down.
    const bool inOrder = !collecting_ || word + 1u == left_;
    if (!inOrder || data_.size() + data.size() > data_.capacity() || (!collecting_ && word == 0)) {
      collecting_ = false;
      // Bytes 2-3 held a count and not an IDN, so the answer names IDN 0.
      return Answer(kOpWriteResponse, drive, elements, 0, kSoeInvalidData);
    }
    if (!collecting_) data_.clear();
    collecting_ = true;
    left_ = word;
    data_.insert(data_.end(), data.begin(), data.end());
    return;
  }
  const uint16_t idn = word;
  if (collecting_) {
    collecting_ = false;
    // The last counted fragment must have announced exactly one more. The collection is over by
    // now whether this passes or not.
    if (left_ != 1 || data_.size() + data.size() > data_.capacity()) {
      return Answer(kOpWriteResponse, drive, elements, idn, kSoeInvalidData);
    }
    data_.insert(data_.end(), data.begin(), data.end());
  } else {
    if (data.size() > data_.capacity()) return Answer(kOpWriteResponse, drive, elements, idn, kSoeTooLong);
    data_.assign(data.begin(), data.end());
  }
  Entry* e = Lookup(drive, idn);
  if (e == nullptr) return Answer(kOpWriteResponse, drive, elements, idn, kSoeNoIdn);
  if (e->error != 0) return Answer(kOpWriteResponse, drive, elements, idn, e->error);
  // The value has to be the single element: 0x41, value with data state, is refused too.
  if (elements != kElementValue) return Answer(kOpWriteResponse, drive, elements, idn, kSoeReadOnly);
  std::vector<uint8_t>& value = e->idn.value;
  if (Variable(e->idn)) {
    if (data_.size() > value.capacity()) return Answer(kOpWriteResponse, drive, elements, idn, kSoeTooLong);
  } else if (data_.size() != value.size()) {
    // A value of fixed length keeps the size it was added with.
    return Answer(kOpWriteResponse, drive, elements, idn, data_.size() < value.size() ? kSoeTooShort : kSoeTooLong);
  }
  value.assign(data_.begin(), data_.end());
  Answer(kOpWriteResponse, drive, elements, idn, 0);
}

// Sends without being asked and without fragments: data that does not fit is counted as refused
// and gives false. Otherwise the result is that of the port's queue.
bool SoeServer::Post(uint8_t opcode, uint8_t drive, uint16_t idn, uint8_t elements, std::span<const uint8_t> data) {
  const std::span<uint8_t> out = port_.Body();
  if (kSoeHeader + data.size() > out.size()) {
    ++port_.Counters().refused;
    return false;
  }
  out[0] = Byte0(opcode, drive);
  out[1] = elements;
  Put16(out.data() + 2, idn);
  std::copy(data.begin(), data.end(), out.begin() + kSoeHeader);
  return port_.Post(kMbxTypeSoE, kSoeHeader + data.size());
}

bool SoeServer::PostNotification(uint8_t drive, uint16_t idn, uint8_t elements, std::span<const uint8_t> data) {
  return Post(kOpNotification, drive, idn, elements, data);
}

bool SoeServer::PostSlaveInfo(uint8_t drive, uint16_t idn, uint8_t elements, std::span<const uint8_t> data) {
  return Post(kOpSlaveInfo, drive, idn, elements, data);
}

}  // namespace ecatsim
