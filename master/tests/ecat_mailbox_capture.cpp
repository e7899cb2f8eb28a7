/*
 * Walks a packet capture and extracts the mailbox messages that one slave accepted, then counts
 * the SDO requests among them. TakenMailboxWrites reads record after record and hands each frame
 * to TakenIn, which follows the chain of datagrams and appends the accepted writes in capture
 * order. A flag carried from frame to frame marks the first write after a request for Init.
 * CountSdoRequests depends on that order and that mark, since it tells a repeat from a new message
 * by comparing neighbouring counters.
 */
#include "qel_test_support/ecat_mailbox_capture.h"

#include <cstdio>
#include <memory>

namespace ecat_test {

namespace {
constexpr std::size_t kFileHeader = 24, kRecordHeader = 16, kEthernetHeader = 14, kEcatHeader = 2;
constexpr std::size_t kDatagramHeader = 10, kWorkingCounter = 2, kMailboxHeader = 6;
constexpr uint16_t kEtherTypeEcat = 0x88A4, kAlControl = 0x0120;
constexpr uint8_t kApwr = 2, kFpwr = 5, kBwr = 8, kAlInit = 1, kTypeCoe = 3, kServiceSdoRequest = 2;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }

struct Slave {
  uint16_t address, position, smOut;
};

// The writes of one frame (as it came back) to the slave's SM-out that it
// took, and the requests for Init that reached it.
void TakenIn(const std::vector<uint8_t>& frame, const Slave& slave, bool* afresh, std::vector<TakenWrite>* taken) {
  if (frame.size() < kEthernetHeader + kEcatHeader) return;
  // The EtherType is big-endian, unlike the EtherCAT fields that Le16 reads.
  if ((frame[12] << 8 | frame[13]) != kEtherTypeEcat) return;
  std::size_t at = kEthernetHeader + kEcatHeader;
  for (bool more = true; more && at + kDatagramHeader <= frame.size();) {
    const uint8_t* d = frame.data() + at;
    const uint16_t lengthWord = Le16(d + 6);
    // The low 11 bits are the data length and bit 15 announces another datagram: 0x800C means 12
    // bytes with more to follow.
    const std::size_t length = lengthWord & 0x07FFu;
    more = (lengthWord & 0x8000u) != 0;
    if (at + kDatagramHeader + length + kWorkingCounter > frame.size()) return;
    const uint8_t* data = d + kDatagramHeader;
    const uint16_t adp = Le16(d + 2), ado = Le16(d + 4), wkc = Le16(data + length);
    const bool reached = wkc != 0 && ((d[0] == kFpwr && adp == slave.address) ||
                                      (d[0] == kApwr && adp == static_cast<uint16_t>(0u - slave.position)) ||
                                      d[0] == kBwr);
    // The low nibble holds the requested state, so 0x11 counts as Init just as 0x01 does.
    if (reached && ado == kAlControl && length >= 1 && (data[0] & 0x0Fu) == kAlInit) *afresh = true;
    // A working counter of 1 shows that the slave took the write. The minimum length lets
    // CountSdoRequests read byte 5 unchecked.
    if (d[0] == kFpwr && adp == slave.address && ado == slave.smOut && wkc == 1 && length >= kMailboxHeader) {
      taken->push_back(TakenWrite{*afresh, std::vector<uint8_t>(data, data + length)});
      *afresh = false;
    }
    at += kDatagramHeader + length + kWorkingCounter;
  }
}
}  // namespace

// On a record cut short the result is false, but taken keeps the writes found before it.
bool TakenMailboxWrites(const std::string& path, uint16_t address, uint16_t position, uint16_t smOut,
                        std::vector<TakenWrite>* taken, std::string* why) {
  taken->clear();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (file == nullptr) {
    *why = "cannot open " + path;
    return false;
  }
  uint8_t header[kFileHeader];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) {
    *why = "no capture header in " + path;
    return false;
  }
  const Slave slave{address, position, smOut};
  bool afresh = false;
  std::vector<uint8_t> frame;
  for (uint8_t record[kRecordHeader]; std::fread(record, 1, sizeof record, file.get()) == sizeof record;) {
    // The captured length stands at offset 8 of the record header.
    frame.resize(Le32(record + 8));
    if (std::fread(frame.data(), 1, frame.size(), file.get()) != frame.size()) {
      *why = "a record cut short in " + path;
      return false;
    }
    TakenIn(frame, slave, &afresh, taken);
  }
  return true;
}

SdoRequestsTaken CountSdoRequests(const std::vector<TakenWrite>& taken, uint16_t index) {
  SdoRequestsTaken count;
  int before = 0;  // the counter of the message taken before; 0: none
  for (const TakenWrite& t : taken) {
    const std::vector<uint8_t>& m = t.message;
    // Bits 4 to 6 hold the counter and the low nibble the type: 0x23 is counter 2, type 3.
    const int counter = (m[5] >> 4) & 0x07;
    // Counter 0 is never a repeat.
    const bool copy = !t.afresh && counter != 0 && counter == before;
    // Updated for messages of any type and index, since they share one counter.
    before = counter;
    if (copy) ++count.repeats;
    // The index ends at byte 10, hence the 11 bytes required before it is read.
    const bool request = (m[5] & 0x0Fu) == kTypeCoe && m.size() >= kMailboxHeader + 5 &&
                         (m[kMailboxHeader + 1] >> 4) == kServiceSdoRequest &&
                         Le16(m.data() + kMailboxHeader + 3) == index;
    if (request) ++(copy ? count.copies : count.requests);
  }
  return count;
}

}  // namespace ecat_test
