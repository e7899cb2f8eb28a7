/*
 * Turns a SlaveDescription into the 16-bit words of an SII EEPROM image, or reads such words from
 * a binary file. Generation fills a fixed header first, then appends categories as type, word
 * count and body, then an end marker, and sets the size word last because it can depend on the
 * finished length. Category bodies are built as bytes and packed into words low byte first. The
 * general and PDO bodies share one string table and hold only indexes into it, so they have to be
 * built before that table is written out.
 */
#include "ecat_segment_sim/sii_image.h"

#include <algorithm>
#include <cstdio>

namespace ecatsim {
namespace {

// Bytes of a category body; padded to whole words when appended.
class Body {
 public:
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The length word counts body words without the two header words, and an odd body gets a zero byte
// first, so b[i + 1] always exists. Bytes 01 02 03 give length 2 and the words 0x0201, 0x0003. The
// padding stays in the caller's body.
void AppendCategory(std::vector<uint16_t>& image, uint16_t type, Body& body) {
  std::vector<uint8_t>& b = body.Bytes();
  if (b.size() % 2 != 0) b.push_back(0);
  image.push_back(type);
  image.push_back(static_cast<uint16_t>(b.size() / 2));
  for (std::size_t i = 0; i < b.size(); i += 2) image.push_back(static_cast<uint16_t>(b[i] | (b[i + 1] << 8)));
}

// The strings category: index 0 means "no string", the first string is 1.
// Each text is stored once; texts longer than 255 bytes are cut.
class Strings {
 public:
  // Returns the 1-based index of the text, adding it when new. The search uses the cut text, so
  // two long texts that agree in their first 255 bytes share an index.
  uint8_t Index(const std::string& text) {
    if (text.empty()) return 0;
    const std::string cut = text.substr(0, 255);
    const auto it = std::find(texts_.begin(), texts_.end(), cut);
    if (it != texts_.end()) return static_cast<uint8_t>(it - texts_.begin() + 1);
    // Indexes are one byte and 0 is taken, so a 256th distinct text is reported as "no string".
    if (texts_.size() == 255) return 0;
    texts_.push_back(cut);
    return static_cast<uint8_t>(texts_.size());
  }
  bool Empty() const { return texts_.empty(); }
  void Write(Body& body) const {
    body.U8(static_cast<uint8_t>(texts_.size()));
    for (const std::string& t : texts_) {
      body.U8(static_cast<uint8_t>(t.size()));
      for (char c : t) body.U8(static_cast<uint8_t>(c));
    }
  }

 private:
  std::vector<std::string> texts_;
};

// Without any of these the image is just the header and the end marker.
bool HasCategories(const SlaveDescription& d) {
  return !d.name.empty() || d.mailboxOut.size != 0 || !d.processDataSms.empty() || !d.pdos.empty();
}

void GeneralCategory(const SlaveDescription& d, Strings& strings, Body& body) {
  const uint8_t name = strings.Index(d.name);
  body.U8(name);  // group
  body.U8(0);     // image
  body.U8(name);  // order
  body.U8(name);  // name
  body.U8(0);
  body.U8((d.mailboxProtocols & kMailboxCoE) != 0 ? 0x01 : 0x00);  // CoE: SDO
  body.U8((d.mailboxProtocols & kMailboxFoE) != 0 ? 0x01 : 0x00);
  body.U8((d.mailboxProtocols & kMailboxEoE) != 0 ? 0x01 : 0x00);
  body.U8(0);  // SoE channels
  body.U8(0);  // DS402 channels
  body.U8(0);  // sysman class
  // Flags: how the slave shows its identification value.
  uint8_t flags = 0;
  // 0x08 goes with the AL status code register; for another address 0x10 is set and the address
  // itself follows in a later field of this body.
  if (d.identification != 0) flags = d.identificationAddress == kRegAlStatusCode ? 0x08 : 0x10;
  body.U8(flags);
  body.U16(0);     // current on E-bus
  body.U8(name);   // group again
  body.U8(0);
  body.U16(0x0011);  // ports 0 and 1: MII
  body.U16(d.identification != 0 && d.identificationAddress != kRegAlStatusCode ? d.identificationAddress : 0);
  for (int i = 0; i < 12; ++i) body.U8(0);
}

void FmmuCategory(const SlaveDescription& d, Body& body) {
  // One FMMU per direction of process data, one for the mailbox state.
  const bool outputs = std::any_of(d.processDataSms.begin(), d.processDataSms.end(),
                                   [](const ProcessDataSm& s) { return s.outputs; });
  const bool inputs = std::any_of(d.processDataSms.begin(), d.processDataSms.end(),
                                  [](const ProcessDataSm& s) { return !s.outputs; });
  // The order of the add calls is the priority when FMMUs are scarce: with fmmuCount 2 and all
  // three wanted, the mailbox usage is dropped. An unwanted usage takes no slot, so inputs come
  // first when there are no outputs.
  uint8_t used = 0;
  auto add = [&](bool wanted, uint8_t usage) {
    if (wanted && used < d.fmmuCount) {
      body.U8(usage);
      ++used;
    }
  };
  add(outputs, 0x01);
  add(inputs, 0x02);
  add(d.mailboxOut.size != 0, 0x03);
}

void SyncManagerCategory(const SlaveDescription& d, Body& body) {
  struct Entry {
    SmArea area;
    uint8_t control = 0;
    uint8_t type = 0;  // 1 mailbox out, 2 mailbox in, 3 outputs, 4 inputs
  };
  std::vector<Entry> entries;
  // Grows the table on demand so that the position equals the sync manager index. Skipped
  // positions keep type 0 and are written as disabled. Growing can move the entries, so use the
  // returned reference before the next call.
  auto at = [&entries](std::size_t i) -> Entry& {
    if (entries.size() <= i) entries.resize(i + 1);
    return entries[i];
  };
  if (d.mailboxOut.size != 0) {
    at(0) = {d.mailboxOut, 0x26, 1};
    at(1) = {d.mailboxIn, 0x22, 2};
  }
  // A repeated index replaces the entry set before it, including a mailbox entry at 0 or 1.
  for (const ProcessDataSm& s : d.processDataSms) {
    // Buffered; outputs written by the master with the watchdog trigger.
    at(s.index) = {{s.start, s.length}, static_cast<uint8_t>(s.outputs ? 0x64 : 0x20),
                   static_cast<uint8_t>(s.outputs ? 3 : 4)};
  }
  for (const Entry& e : entries) {
    body.U16(e.area.start);
    body.U16(e.area.size);
    body.U8(e.control);
    body.U8(0);  // status
    body.U8(e.type != 0 ? 1 : 0);
    body.U8(e.type);
  }
}

// Writes an 8-byte header and 8 bytes for each entry. The count is one byte, so it and the loop
// below share the limit of 255; change them together.
void PdoCategory(const Pdo& pdo, Strings& strings, Body& body) {
  body.U16(pdo.index);
  body.U8(static_cast<uint8_t>(std::min<std::size_t>(pdo.entries.size(), 255)));
  body.U8(pdo.sm);
  body.U8(0);  // synchronisation
  body.U8(strings.Index(pdo.name));
  body.U16(0);
  for (std::size_t i = 0; i < pdo.entries.size() && i < 255; ++i) {
    const PdoEntry& e = pdo.entries[i];
    body.U16(e.index);
    body.U8(e.subIndex);
    body.U8(strings.Index(e.name));
    body.U8(e.dataType);
    body.U8(e.bitLength);
    body.U16(0);
  }
}

}  // namespace

std::vector<uint16_t> GenerateSiiImage(const SlaveDescription& d) {
  std::vector<uint16_t> w(kSiiCategories, 0);
  w[kSiiAlias] = d.alias;
  uint8_t config[14];
  // The checksum covers the first seven words as they stand here, low byte first, so a word in
  // that range must be set before this loop.
  for (int i = 0; i < 7; ++i) {
    config[2 * i] = static_cast<uint8_t>(w[i]);
    config[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
  }
  w[kSiiChecksum] = SiiCrc8(config);
  const uint32_t identity[4] = {d.vendorId, d.productCode, d.revision, d.serial};
  // Each 32-bit value takes two words, low word first: 0x12345678 is stored as 0x5678, 0x1234.
  for (int i = 0; i < 4; ++i) {
    w[kSiiIdentity + 2 * i] = static_cast<uint16_t>(identity[i]);
    w[kSiiIdentity + 2 * i + 1] = static_cast<uint16_t>(identity[i] >> 16);
  }
  const SmArea mailboxes[4] = {d.bootstrapOut, d.bootstrapIn, d.mailboxOut, d.mailboxIn};
  for (int i = 0; i < 4; ++i) {
    w[kSiiBootstrapMailbox + 2 * i] = mailboxes[i].start;
    w[kSiiBootstrapMailbox + 2 * i + 1] = mailboxes[i].size;
  }
  w[kSiiMailboxProtocols] = d.mailboxProtocols;
  w[kSiiVersion] = 0x0001;

  if (HasCategories(d)) {
    // Strings are collected while the other categories are written, and
    // go first in the image.
    Strings strings;
    Body general, fmmu, syncManagers;
    std::vector<Body> pdos(d.pdos.size());
    GeneralCategory(d, strings, general);
    FmmuCategory(d, fmmu);
    SyncManagerCategory(d, syncManagers);
    for (std::size_t i = 0; i < d.pdos.size(); ++i) PdoCategory(d.pdos[i], strings, pdos[i]);
    // The table must be complete here: a string added after Write would have an index but no text
    // in the image.
    if (!strings.Empty()) {
      Body body;
      strings.Write(body);
      AppendCategory(w, kSiiStrings, body);
    }
    AppendCategory(w, kSiiGeneral, general);
    if (!fmmu.Bytes().empty()) AppendCategory(w, kSiiFmmu, fmmu);
    if (!syncManagers.Bytes().empty()) AppendCategory(w, kSiiSyncManager, syncManagers);
    for (std::size_t i = 0; i < d.pdos.size(); ++i) {
      AppendCategory(w, d.pdos[i].output ? kSiiRxPdo : kSiiTxPdo, pdos[i]);
    }
  }
  w.push_back(kSiiEnd);

  // Size word: the described EEPROM, else the smallest power of two (at
  // least 2 Kbit) that holds the image.
  uint32_t kbit = d.eepromKbit;
  if (kbit == 0) {
    // One Kbit is 64 words. An image of 300 words passes 2 (128 words) and 4 (256) and stops at 8
    // (512). The end marker is already counted.
    kbit = 2;
    while (kbit * 64u < w.size()) kbit *= 2;
  }
  // The size is stored as Kbit minus one, so 8 Kbit becomes 7.
  w[kSiiSize] = static_cast<uint16_t>(kbit - 1);
  return w;
}

// Reads a whole file as low-byte-first words. On failure *words keeps its old content and the
// reason goes to why, which may be null; on success why is not touched.
SimStatus LoadSiiFile(const std::string& path, std::vector<uint16_t>* words, std::string* why) {
  auto fail = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return SimStatus::BadDescription;
  };
  if (words == nullptr) return fail("no output");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail("SII file cannot be opened");
  constexpr std::size_t kMaxBytes = 0x10000;
  // One byte more than the limit, so that a file over 64 KiB shows up as got > kMaxBytes instead
  // of being silently cut.
  std::vector<uint8_t> bytes(kMaxBytes + 1);
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  // A short read may be end of file or an error; ferror tells them apart and has to be asked
  // before fclose.
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) return fail("SII file cannot be read");
  if (got == 0) return fail("SII file is empty");
  if (got > kMaxBytes) return fail("SII file is larger than 64 KiB");
  if (got % 2 != 0) return fail("SII file has an odd number of bytes");
  words->assign(got / 2, 0);
  for (std::size_t i = 0; i < words->size(); ++i) {
    (*words)[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return SimStatus::Ok;
}

}  // namespace ecatsim
