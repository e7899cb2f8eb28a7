/*
 * Turns the description of a simulated EtherCAT segment, given as line-format text or through
 * chained builder calls, into checked slave data and finally a Segment. Text runs through the
 * tokenizer into LineReader, which fills a Description and notes in a parallel list of SlaveSource
 * where settings stood. The checks then run on the finished description and name the item at
 * fault, which the source list translates back into line and column. Reading stops at the first
 * problem. Text is applied to a copy and the builder's result is handed over last, so a refused
 * description leaves the caller's object as it was.
 */
#include "ecat_segment_sim/description.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <utility>

#include "description_source.h"
#include "ecat_segment_sim/sii_image.h"

namespace ecatsim {

// ---------------------------------------------------------------------------
// Checks

namespace {

constexpr uint16_t kSmAreaStart = 0x0F00;

bool KnownAlState(uint8_t s) { return s == kAlInit || s == kAlPreOp || s == kAlBoot || s == kAlSafeOp || s == kAlOp; }

// One past the last byte, in 32 bits because the sum can pass 0xFFFF: start 0xFF00 with size 0x200
// ends at 0x10100, which 16 bits would wrap to 0x0100 and so pass as inside the memory.
uint32_t End(const SmArea& a) { return static_cast<uint32_t>(a.start) + a.size; }
// Areas are half open, so neighbours may touch: 0x1000 with size 0x80 and a second area from
// 0x1080 do not overlap. An empty area inside another one would count as overlapping, which is why
// callers check sizes first.
bool Overlap(const SmArea& a, const SmArea& b) { return a.start < End(b) && b.start < End(a); }
SmArea AreaOf(const ProcessDataSm& s) { return {s.start, s.length}; }

}  // namespace

// Gives back the first problem found, with a null message when there is none. The order matters:
// counts and RAM size are settled before the area checks that build on them. The item tells
// CheckDescriptionAt which source place to look up, and the index is given where the item is one
// of a list.
DescriptionProblem CheckSlaveDescription(const SlaveDescription& d) {
  using I = DescriptionItem;
  if (d.fmmuCount > 16 || d.smCount > 16) return {"at most 16 FMMUs and 16 sync managers", I::Counts};
  if (d.ramKiB > 60) return {"at most 60 KiB of RAM", I::Ram};
  if (!KnownAlState(d.initialState)) return {"unknown initial state", I::Slave};
  if (d.driveLagCycles > kDriveMaxLag) return {"a drive lags at most 63 cycles", I::Slave};
  // Exclusive end of the RAM. With RAM from 0x1000, 60 KiB ends at 0x10000, which needs more than
  // 16 bits.
  const uint32_t ramEnd = kRamStart + static_cast<uint32_t>(d.ramKiB) * 1024u;
  // A value of 0 means the slave has no identification, so its address is not looked at. The
  // register is two bytes wide; the last address that fits is ramEnd - 2.
  if (d.identification != 0 && d.identificationAddress != kRegAlStatusCode &&
      static_cast<uint32_t>(d.identificationAddress) + 2u > ramEnd) {
    return {"identification register outside the slave's memory", I::Slave};
  }

  // Sync managers reach the process-data registers from 0x0F00 and the RAM.
  auto inMemory = [ramEnd](const SmArea& a) { return a.start >= kSmAreaStart && End(a) <= ramEnd; };
  // One non-zero size is enough to count as a mailbox, so a half-described one runs into the
  // length checks below instead of being taken for a slave without mailbox.
  const bool mailbox = d.mailboxOut.size != 0 || d.mailboxIn.size != 0;
  if (mailbox) {
    if (d.smCount < 2) return {"a mailbox needs sync managers 0 and 1", I::Mailbox};
    if (d.mailboxOut.size < kMailboxHeaderLength) return {"SM0 is shorter than a mailbox header", I::Mailbox};
    if (d.mailboxIn.size < kMailboxHeaderLength) return {"SM1 is shorter than a mailbox header", I::Mailbox};
    if (!inMemory(d.mailboxOut) || !inMemory(d.mailboxIn)) return {"mailbox outside the process memory", I::Mailbox};
    if (Overlap(d.mailboxOut, d.mailboxIn)) return {"SM0 and SM1 overlap", I::Mailbox};
  } else if (d.mailboxProtocols != 0) {
    return {"mailbox protocols without a mailbox", I::Mailbox};
  }
  // Bootstrap areas are compared with each other but not with the standard mailbox. Both describe
  // sync managers 0 and 1, which hold one setting or the other, so they may use the same memory.
  if (d.bootstrapOut.size != 0 || d.bootstrapIn.size != 0) {
    if (!mailbox) return {"a bootstrap mailbox without a mailbox", I::Bootstrap};
    if (d.bootstrapOut.size < kMailboxHeaderLength || d.bootstrapIn.size < kMailboxHeaderLength) {
      return {"bootstrap mailbox shorter than a mailbox header", I::Bootstrap};
    }
    if (!inMemory(d.bootstrapOut) || !inMemory(d.bootstrapIn)) {
      return {"bootstrap mailbox outside the process memory", I::Bootstrap};
    }
    if (Overlap(d.bootstrapOut, d.bootstrapIn)) return {"bootstrap sync managers overlap", I::Bootstrap};
  }

  for (std::size_t i = 0; i < d.processDataSms.size(); ++i) {
    const ProcessDataSm& s = d.processDataSms[i];
    const SmArea area = AreaOf(s);
    if (s.index >= d.smCount) return {"sync manager number past the sync-manager count", I::ProcessDataSm, i};
    // With a mailbox, process data starts at sync manager 2; without one, 0 and 1 are free for
    // process data.
    if (mailbox && s.index < 2) return {"sync managers 0 and 1 carry the mailbox", I::ProcessDataSm, i};
    if (s.length == 0) return {"process-data sync manager of length 0", I::ProcessDataSm, i};
    if (!inMemory(area)) return {"sync manager outside the process memory", I::ProcessDataSm, i};
    if (mailbox && (Overlap(area, d.mailboxOut) || Overlap(area, d.mailboxIn))) {
      return {"sync manager overlaps the mailbox", I::ProcessDataSm, i};
    }
    // Looking back at earlier entries covers each pair once and puts the blame on the later line.
    // The earlier ones have already passed the length and memory checks.
    for (std::size_t k = 0; k < i; ++k) {
      if (d.processDataSms[k].index == s.index) return {"sync manager described twice", I::ProcessDataSm, i};
      if (Overlap(AreaOf(d.processDataSms[k]), area)) return {"overlapping sync managers", I::ProcessDataSm, i};
    }
  }
  for (std::size_t i = 0; i < d.pdos.size(); ++i) {
    const Pdo& p = d.pdos[i];
    // 0xFF marks a PDO that is not assigned to a sync manager; it needs no process-data area and
    // no matching direction.
    if (p.sm == 0xFF) continue;
    const auto sm = std::find_if(d.processDataSms.begin(), d.processDataSms.end(),
                                 [&p](const ProcessDataSm& s) { return s.index == p.sm; });
    if (sm == d.processDataSms.end()) return {"PDO on a sync manager without process data", I::Pdo, i};
    if (sm->outputs != p.output) return {"PDO direction differs from its sync manager's", I::Pdo, i};
  }

  if (d.eepromKbit > 512) return {"EEPROM larger than 512 Kbit", I::Eeprom};
  // Without an image of its own, the slave is measured by the one generated from this description,
  // so adding PDOs or names can push a description over the EEPROM size.
  const std::size_t words = d.siiImage.empty() ? GenerateSiiImage(d).size() : d.siiImage.size();
  if (words > 0x8000) return {"SII image larger than 64 KiB", I::Eeprom};
  // One Kbit is 1024 bits or 64 words of 16 bits, so 16 Kbit holds 1024 words. The upper limit of
  // 512 Kbit gives 0x8000 words, the same bound as the 64 KiB above. Size 0 sets no limit of its
  // own.
  if (d.eepromKbit != 0 && words > static_cast<std::size_t>(d.eepromKbit) * 64u) {
    return {"SII image larger than the EEPROM", I::Eeprom};
  }
  return CheckMailboxSetup(d);
}

// Returns null when the tree is sound, otherwise the problem, with *slave naming the culprit.
// *slave is also written on success, so it means something only together with a message. The list
// must hold at least one slave because the walk starts at entry 0; CheckDescriptionAt turns an
// empty list away before calling.
const char* CheckTopology(std::span<const SlaveDescription> slaves, std::size_t* slave) {
  constexpr std::size_t kFree = SIZE_MAX;
  const std::size_t n = slaves.size();
  // For each slave, the number of the slave behind each port. Column 0 stays free, as port 0 is
  // where a slave's own upstream cable arrives.
  std::vector<std::array<std::size_t, 4>> behind(n, {kFree, kFree, kFree, kFree});
  for (std::size_t i = 0; i < n; ++i) {
    const SlaveDescription& d = slaves[i];
    *slave = i;
    if (i == 0) {
      if (d.upstreamSlave != kPreviousSlave) return "the first slave hangs on the master, not on a slave";
      continue;
    }
    // The default hangs a slave on the one listed just before it. The port is checked in that case
    // too, so a plain line is a chain through the ports named in upstreamPort.
    const std::size_t up = d.upstreamSlave == kPreviousSlave ? i - 1 : d.upstreamSlave;
    // Demanding an earlier slave rules out loops and lets the walk below reach the whole list from
    // slave 0.
    if (up >= i) return "the upstream slave must be an earlier one";
    if (d.upstreamPort < 1 || d.upstreamPort > 3) return "the upstream port is 1, 2 or 3";
    if (behind[up][d.upstreamPort] != kFree) return "two slaves on one upstream port";
    behind[up][d.upstreamPort] = i;
  }
  // The frame reaches the slaves depth first, taking each slave's ports in
  // the order 3, 1, 2: the list must be that order, as auto-increment
  // addresses count it. Every slave hangs on an earlier one, so all are met.
  std::vector<std::size_t> stack{0};
  std::size_t next = 0;
  // Walks the tree with an explicit stack and compares each slave met with a running number. If
  // slave 0 has slave 1 on port 1 and slave 2 on port 3, slave 2 is met while 1 is expected, and
  // slave 2 is reported.
  while (!stack.empty()) {
    const std::size_t k = stack.back();
    stack.pop_back();
    if (k != next) {
      *slave = k;
      return "listed out of processing order: behind a slave come port 3's slaves, then port 1's, then port 2's";
    }
    ++next;
    // Pushed in reverse, since the stack hands back the last one first. With slave 1 on port 3 and
    // slave 4 on port 1 of slave 0, 4 goes in first and 1 second; 1 and what hangs behind it come
    // out before 4.
    for (const uint8_t port : {2, 1, 3}) {
      if (behind[k][port] != kFree) stack.push_back(behind[k][port]);
    }
  }
  return nullptr;
}

// 0 means that the transition is not refused, so a refusal must carry a non-zero code to have an
// effect. The first match wins: the line reader drops an earlier refusal of the same transition,
// while the builder just appends, so there the first call counts.
uint16_t RefusalCode(const SlaveDescription& d, uint8_t from, uint8_t to) {
  for (const AlRefusal& r : d.refusals) {
    if (r.from == from && r.to == to) return r.code;
  }
  return 0;
}

// Translates the item named by a check into the place in the text it came from. Lists are looked
// up by index, and an index past the list leaves the place unknown.
Where SlaveSource::Of(DescriptionItem item, std::size_t index) const {
  Where w;
  switch (item) {
    case DescriptionItem::Counts: w = counts; break;
    case DescriptionItem::Ram: w = ram; break;
    case DescriptionItem::Mailbox: w = mailbox; break;
    case DescriptionItem::Bootstrap: w = bootstrap; break;
    case DescriptionItem::Eeprom: w = eeprom; break;
    case DescriptionItem::ProcessDataSm:
      if (index < processDataSms.size()) w = processDataSms[index];
      break;
    case DescriptionItem::Pdo:
      if (index < pdos.size()) w = pdos[index];
      break;
    case DescriptionItem::Object:
      if (index < objects.size()) w = objects[index];
      break;
    case DescriptionItem::File:
      if (index < files.size()) w = files[index];
      break;
    case DescriptionItem::Idn:
      if (index < idns.size()) w = idns[index];
      break;
    case DescriptionItem::MailboxSetup: w = mailboxSetup; break;
    case DescriptionItem::Slave: break;
  }
  // A part that was not described in this text, such as an sm line missing from an overlay, falls
  // back to the line that opened the slave.
  return w.Known() ? w : slave;
}

namespace {

// Fills the error if the caller wants one and returns BadDescription in any case, so callers can
// write "return Fail(...)". The overlay prefix tells the reader that the line number counts in the
// overlay text.
SimStatus Fail(DescriptionError* error, Where where, std::size_t slave, std::string message) {
  if (error != nullptr) {
    error->line = where.line;
    error->column = where.column;
    error->slave = slave;
    error->message = where.overlay ? "overlay: " + message : std::move(message);
  }
  return SimStatus::BadDescription;
}

}  // namespace

// Checks the slaves one by one, then how they hang together, and stops at the first problem.
// sources may be empty or shorter than the slave list; the error then still carries the slave's
// number but no place.
SimStatus CheckDescriptionAt(const Description& d, const std::vector<SlaveSource>& sources, DescriptionError* error) {
  if (d.slaves.empty()) return Fail(error, {}, 0, "no slaves described");
  for (std::size_t i = 0; i < d.slaves.size(); ++i) {
    const DescriptionProblem p = CheckSlaveDescription(d.slaves[i]);
    if (p.message == nullptr) continue;
    const Where where = i < sources.size() ? sources[i].Of(p.item, p.index) : Where{};
    return Fail(error, where, i, p.message);
  }
  std::size_t at = 0;
  if (const char* problem = CheckTopology(d.slaves, &at); problem != nullptr) {
    Where where;
    // A topology problem is best shown at the upstream line; a slave that relies on the default
    // has none, so its opening line is used.
    if (at < sources.size()) where = sources[at].upstream.Known() ? sources[at].upstream : sources[at].slave;
    return Fail(error, where, at, problem);
  }
  return SimStatus::Ok;
}

// For descriptions that did not come from text: without sources, errors name the slave and the
// message but no line.
SimStatus CheckDescription(const Description& d, DescriptionError* error) {
  return CheckDescriptionAt(d, {}, error);
}

// The check runs first because it can name the slave and the setting, while a refusal by the
// segment itself leaves just a general message. Returns null on either failure.
std::unique_ptr<Segment> CreateSegment(const Description& d, DescriptionError* error) {
  if (CheckDescription(d, error) != SimStatus::Ok) return nullptr;
  SimStatus status = SimStatus::Ok;
  auto segment = Segment::Create(d.slaves, TopologyDescription{d.ring, d.ringCableDelayNs}, &status);
  if (segment == nullptr) Fail(error, {}, 0, "refused by the segment");
  return segment;
}

// ---------------------------------------------------------------------------
// The line format

namespace {

// text is a view into the caller's input and lives no longer than that, so values kept in the
// description are copied into strings. column counts from 1 and, for a quoted token, points at the
// opening quote.
struct Token {
  std::string_view text;
  uint32_t column = 0;
};

// Splits a line into tokens: whitespace separates, "..." keeps spaces, a
// token starting with '#' (but not a "#x" number) starts a comment.
bool Tokenize(std::string_view line, std::vector<Token>& tokens, uint32_t& badColumn) {
  tokens.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // This is tested only where a token starts: "#x1A" is a number, "# note" starts a comment, and
    // in "ab#cd" the '#' belongs to the token.
    if (c == '#' && !(i + 1 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X'))) break;
    if (c == '"') {
      // The quotes are not part of the token's text, there is no escape for a quote inside, and ""
      // yields an empty token. The closing quote ends the token even if no space follows. A quote
      // in the middle of an unquoted token is an ordinary character.
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) {
        badColumn = static_cast<uint32_t>(i + 1);
        return false;
      }
      tokens.push_back({line.substr(i + 1, close - i - 1), static_cast<uint32_t>(i + 1)});
      i = close + 1;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    tokens.push_back({line.substr(start, i - start), static_cast<uint32_t>(start + 1)});
  }
  return true;
}

// Folds just A to Z, independent of the locale, which is enough for the state and protocol names
// compared here.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decimal, or hexadecimal after "0x" or "#x"; nothing else, no sign.
bool ParseUnsigned(std::string_view t, uint64_t max, uint64_t& out) {
  unsigned base = 10;
  // Needs at least one character after the prefix; a bare "0x" is left for the decimal reading,
  // where the 'x' fails it.
  if (t.size() > 2 && (t[0] == '0' || t[0] == '#') && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  return ParseDigits(t, base, max, out);
}

// Takes the full names in either case; out keeps its value when the name is unknown.
bool ParseState(std::string_view t, uint8_t& out) {
  static constexpr std::pair<std::string_view, uint8_t> kStates[] = {
      {"init", kAlInit}, {"preop", kAlPreOp}, {"boot", kAlBoot}, {"safeop", kAlSafeOp}, {"op", kAlOp}};
  for (const auto& [name, state] : kStates) {
    if (EqualNoCase(t, name)) {
      out = state;
      return true;
    }
  }
  return false;
}

bool StateOfLetter(char c, uint8_t& out) {
  switch (c) {
    case 'I': case 'i': out = kAlInit; return true;
    case 'P': case 'p': out = kAlPreOp; return true;
    case 'B': case 'b': out = kAlBoot; return true;
    case 'S': case 's': out = kAlSafeOp; return true;
    case 'O': case 'o': out = kAlOp; return true;
    default: return false;
  }
}

}  // namespace

// Returns -1 for a character that is no digit in this base, so letters fail in decimal.
int DigitValue(char c, unsigned base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseDigits(std::string_view t, unsigned base, uint64_t max, uint64_t& out) {
  if (t.empty()) return false;
  uint64_t v = 0;
  for (char c : t) {
    const int digit = DigitValue(c, base);
    // Tests for overflow before multiplying. With max 255 and base 10, "256" reaches v = 25 and
    // digit 6: (255 - 6) / 10 is 24, so it is refused; with digit 5 the bound is 25 and 255
    // passes. max must be no smaller than the largest digit, or the subtraction wraps.
    if (digit < 0 || v > (max - static_cast<unsigned>(digit)) / base) return false;
    v = v * base + static_cast<unsigned>(digit);
  }
  out = v;
  return true;
}

// CoE and CANopen stand for the same mailbox bit, so naming both changes nothing.
bool ParseProtocol(std::string_view t, uint16_t& bit) {
  static constexpr std::pair<std::string_view, uint16_t> kProtocols[] = {
      {"AoE", kMailboxAoE}, {"EoE", kMailboxEoE}, {"CoE", kMailboxCoE}, {"CANopen", kMailboxCoE},
      {"FoE", kMailboxFoE}, {"SoE", kMailboxSoE}, {"VoE", kMailboxVoE}};
  for (const auto& [name, b] : kProtocols) {
    if (EqualNoCase(t, name)) {
      bit = b;
      return true;
    }
  }
  return false;
}

// "PS" means PreOp to SafeOp. A bad second letter can leave from already written, so both results
// count only when true is returned.
bool ParseTransition(std::string_view t, uint8_t& from, uint8_t& to) {
  return t.size() == 2 && StateOfLetter(t[0], from) && StateOfLetter(t[1], to);
}

namespace {

// Reads the format line by line into a Description. It remembers the open slave and, within it,
// the open PDO or object, because later lines refer to these without naming them. sources_ runs
// parallel to the slave list and its part lists to the slave's. A failed line may leave the
// description half changed, so callers that need the old one must pass a copy.
class LineReader {
 public:
  LineReader(Description& d, std::vector<SlaveSource>& sources, DescriptionError* error, bool overlay)
      : d_(d), sources_(sources), error_(error), overlay_(overlay) {
    // Slaves already in the description get an entry with unknown places, so that "slave @N" can
    // index both lists alike.
    sources_.resize(d_.slaves.size());
  }

  SimStatus Run(std::string_view text) {
    uint32_t lineNumber = 0;
    std::vector<Token> tokens;
    // The line number test lets an empty text pass through once as a single blank line. A final
    // newline adds no extra line, because the loop ends as soon as nothing is left.
    while (!text.empty() || lineNumber == 0) {
      ++lineNumber;
      line_ = lineNumber;
      const std::size_t newline = text.find('\n');
      const std::string_view line = text.substr(0, newline);
      text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
      uint32_t badColumn = 0;
      if (!Tokenize(line, tokens, badColumn)) return Error(badColumn, "unterminated quote");
      // Blank and comment lines give no tokens and are skipped, so Line can rely on t[0]. A
      // failing line has already filled in the error.
      if (!tokens.empty() && Line(tokens) != SimStatus::Ok) return SimStatus::BadDescription;
      if (text.empty()) break;
    }
    return SimStatus::Ok;
  }

 private:
  SimStatus Error(uint32_t column, std::string message) {
    // An error above the first slave line is reported for slave 0, as there is no open slave to
    // name.
    return Fail(error_, {line_, column, overlay_}, slave_ == kNone ? 0 : slave_, std::move(message));
  }
  SimStatus Error(const Token& t, std::string message) { return Error(t.column, std::move(message)); }

  Where At(const Token& t) const { return {line_, t.column, overlay_}; }

  // Value readers: each reports its own error at the token.
  bool Unsigned(const Token& t, uint64_t max, uint64_t& out) {
    if (ParseUnsigned(t.text, max, out)) return true;
    Error(t, "expected a number up to " + std::to_string(max) + ", got '" + std::string(t.text) + "'");
    return false;
  }
  template <typename T>
  bool Number(const Token& t, T& out) {
    uint64_t v = 0;
    // The field's own type sets the limit: 300 for a uint8_t field is reported as too large at its
    // token instead of being cut to 44.
    if (!Unsigned(t, std::numeric_limits<T>::max(), v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  bool Area(const Token& start, const Token& size, SmArea& out) {
    return Number(start, out.start) && Number(size, out.size);
  }

  // Valid only once a slave is open; Line makes sure of that before it calls SlaveKey. A reference
  // taken here must not be kept across a new slave line, which can move the vector.
  SlaveDescription& Slave() { return d_.slaves[slave_]; }
  SlaveSource& Source() { return sources_[slave_]; }

  // "slave" and "topology" are accepted at any point; the remaining keys depend on whether a slave
  // is open.
  SimStatus Line(const std::vector<Token>& t) {
    const std::string_view key = t[0].text;
    if (key == "slave") return SlaveLine(t);
    if (key == "topology") {
      // topology line | ring [NS]: the ring's cable back to channel 1.
      if (!Count(t, 2, 3)) return SimStatus::BadDescription;
      if (t[1].text == "line") {
        if (t.size() > 2) return Error(t[2], "only a ring has a cable back");
        d_.ring = false;
        // Clears a delay left over from an earlier ring line or from the description being
        // changed.
        d_.ringCableDelayNs = 0;
      } else if (t[1].text == "ring") {
        uint32_t ns = 0;
        if (t.size() > 2 && !Number(t[2], ns)) return SimStatus::BadDescription;
        d_.ring = true;
        // A ring without a number sets the delay to 0 and does not keep an earlier one.
        d_.ringCableDelayNs = ns;
      } else {
        return Error(t[1], "topology is line or ring");
      }
      return SimStatus::Ok;
    }
    if (slave_ == kNone) {
      if (key == "cable_delay") {
        // Before the first "slave": every cable of the segment.
        uint32_t ns = 0;
        if (!Count(t, 2) || !Number(t[1], ns)) return SimStatus::BadDescription;
        // Applies to the slaves already present and is kept for those still to come, which
        // SlaveLine gives this value. Below a slave line the same key goes to SlaveKey and sets
        // that slave alone.
        defaultCableDelay_ = ns;
        for (SlaveDescription& s : d_.slaves) s.cableDelayNs = ns;
        return SimStatus::Ok;
      }
      // Tells a misplaced key from a misspelt one, so that the message points to the missing slave
      // line.
      if (Known(key)) return Error(t[0], "'" + std::string(key) + "' belongs to a slave: start one with 'slave NAME'");
      return Error(t[0], "unknown key '" + std::string(key) + "'");
    }
    return SlaveKey(t);
  }

  // Used just for the message above. A key handled in SlaveKey but absent here still works below a
  // slave; before the first one it would be called unknown.
  static bool Known(std::string_view key) {
    static constexpr std::string_view kKeys[] = {
        "vendor", "product", "revision", "serial", "alias", "fmmus", "sms", "ram", "dc", "eeprom_read",
        "eeprom_busy", "eeprom_kbit", "mailbox", "bootstrap", "protocols", "sm", "rxpdo", "txpdo", "entry",
        "drift", "dc_start", "cable_delay", "processing_delay", "forward_delay", "identification",
        "transition_delay", "strict", "refuse", "state", "sii_file", "upstream", "application"};
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys) || MailboxKey(key);
  }

  // Keys of the mailbox servers.
  static bool MailboxKey(std::string_view key) {
    // This list decides what SlaveKey passes on to MailboxLine, so a new key must be added in
    // both. MailboxLine's last line takes whatever its branches did not handle, so the new branch
    // has to come before it.
    static constexpr std::string_view kKeys[] = {"object", "file", "idn", "eoe_ip", "ams_netid", "mbx_queue",
                                                 "sdo_info_fragment"};
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
  }

  // min and max count the key itself, so Count(t, 2) means one value; max 0 asks for exactly min
  // tokens. Calling it first makes the fixed token positions safe to index.
  bool Count(const std::vector<Token>& t, std::size_t min, std::size_t max = 0) {
    if (max == 0) max = min;
    if (t.size() < min) {
      // Points just behind the last token, where the value is missing: for "sm 2" that is column
      // 5, with "needs 4 value(s)".
      Error(t.back().column + static_cast<uint32_t>(t.back().text.size()),
            "'" + std::string(t[0].text) + "' needs " + std::to_string(min - 1) + " value(s)");
      return false;
    }
    if (t.size() > max) {
      Error(t[max], "unexpected '" + std::string(t[max].text) + "'");
      return false;
    }
    return true;
  }

  // Opens a new slave, or with "@N" an existing one for changes, N counting from 0. A new slave's
  // name therefore cannot start with '@'.
  SimStatus SlaveLine(const std::vector<Token>& t) {
    if (!Count(t, 2)) return SimStatus::BadDescription;
    // Closes the PDO and object of the previous slave; their numbers would otherwise be used on
    // the new slave's lists.
    pdo_ = kNone;
    object_ = kNone;
    if (!t[1].text.empty() && t[1].text[0] == '@') {
      uint64_t n = 0;
      const Token number{t[1].text.substr(1), t[1].column + 1};
      if (!ParseUnsigned(number.text, std::numeric_limits<uint32_t>::max(), n) || n >= d_.slaves.size()) {
        return Error(t[1], "no slave " + std::string(t[1].text) + " (" + std::to_string(d_.slaves.size()) +
                               " described)");
      }
      slave_ = static_cast<std::size_t>(n);
      Source().slave = At(t[0]);
      // Parts described elsewhere keep unknown places.
      Source().processDataSms.resize(Slave().processDataSms.size());
      // Bringing the place lists to the length of the parts lets a later sm or rxpdo line write at
      // the same index in both. Places already noted for this slave in the same text are kept.
      Source().pdos.resize(Slave().pdos.size());
      Source().objects.resize(Slave().mailboxSetup.objects.size());
      Source().files.resize(Slave().mailboxSetup.files.size());
      Source().idns.resize(Slave().mailboxSetup.idns.size());
      return SimStatus::Ok;
    }
    // Keeps slave numbers at 0xFFFE or below, matching the largest number the upstream key
    // accepts.
    if (d_.slaves.size() >= 0xFFFF) return Error(t[0], "too many slaves");
    d_.slaves.emplace_back();
    sources_.emplace_back();
    slave_ = d_.slaves.size() - 1;
    Slave().name = std::string(t[1].text);
    // New slaves take the segment-wide delay, which is 0 if no cable_delay line came before the
    // first slave.
    Slave().cableDelayNs = defaultCableDelay_;
    Source().slave = At(t[0]);
    return SimStatus::Ok;
  }

  // One slave key; every branch checks its value count first.
  SimStatus SlaveKey(const std::vector<Token>& t) {
    SlaveDescription& s = Slave();
    SlaveSource& src = Source();
    const std::string_view key = t[0].text;
    const auto ok = [](bool good) { return good ? SimStatus::Ok : SimStatus::BadDescription; };
    // Covers the keys with a single number; the range follows from the type of the field passed
    // in.
    const auto one = [&](auto& field) { return ok(Count(t, 2) && Number(t[1], field)); };

    if (key == "vendor") return one(s.vendorId);
    if (key == "product") return one(s.productCode);
    if (key == "revision") return one(s.revision);
    if (key == "serial") return one(s.serial);
    if (key == "alias") return one(s.alias);
    if (key == "fmmus" || key == "sms") {
      // Places are noted for settings that the checks judge later against the rest of the
      // description. Values whose range is already settled here need none. fmmus and sms share a
      // place, so the later line of the two is the one shown.
      src.counts = At(t[0]);
      return one(key == "fmmus" ? s.fmmuCount : s.smCount);
    }
    if (key == "ram") {
      src.ram = At(t[0]);
      return one(s.ramKiB);
    }
    if (key == "eeprom_busy") return one(s.eepromBusyPolls);
    if (key == "eeprom_kbit") {
      src.eeprom = At(t[0]);
      return one(s.eepromKbit);
    }
    if (key == "dc_start") return one(s.dcStartNs);
    if (key == "cable_delay") return one(s.cableDelayNs);
    if (key == "processing_delay") return one(s.processingDelayNs);
    if (key == "forward_delay") {
      // One value for ports 1 to 3, or one each.
      if (!Count(t, 2, 4)) return SimStatus::BadDescription;
      // Two values would leave open which port is missing, so the choice is one for all or three.
      if (t.size() == 3) return Error(t[2], "forward_delay is one NS for ports 1 to 3, or three");
      uint32_t ns[3] = {};
      for (std::size_t i = 0; i < 3; ++i) {
        // With a single value, token 1 is read three times; otherwise port i + 1 takes token i +
        // 1. Collecting them first means that a bad third value does not leave two delays changed.
        if (!Number(t[t.size() == 2 ? 1 : i + 1], ns[i])) return SimStatus::BadDescription;
      }
      s.forwardDelayNs = ns[0];
      s.forwardDelayPort2Ns = ns[1];
      s.forwardDelayPort3Ns = ns[2];
      return SimStatus::Ok;
    }
    if (key == "upstream") {
      // upstream @N PORT: the cable into port 0 comes from slave N's port.
      if (!Count(t, 3)) return SimStatus::BadDescription;
      uint64_t up = 0;
      // The size test comes first, as it guards the access to the first character and the digits
      // behind it. "up >= slave_" refuses the slave itself and later ones, so slave 0 cannot have
      // an upstream line at all.
      if (t[1].text.size() < 2 || t[1].text[0] != '@' ||
          !ParseUnsigned(t[1].text.substr(1), std::numeric_limits<uint16_t>::max() - 1, up) || up >= slave_) {
        return Error(t[1], "upstream names an earlier slave as @N");
      }
      uint8_t port = 0;
      if (!Number(t[2], port)) return SimStatus::BadDescription;
      if (port < 1 || port > 3) return Error(t[2], "the upstream port is 1, 2 or 3");
      s.upstreamSlave = static_cast<uint16_t>(up);
      s.upstreamPort = port;
      src.upstream = At(t[0]);
      return SimStatus::Ok;
    }
    if (key == "transition_delay") return one(s.transitionDelayNs);
    if (key == "eeprom_read") {
      if (!Count(t, 2)) return SimStatus::BadDescription;
      // Compared as text, so "0x8" is not accepted for 8.
      if (t[1].text != "4" && t[1].text != "8") return Error(t[1], "eeprom_read is 4 or 8");
      s.eepromRead8 = t[1].text == "8";
      return SimStatus::Ok;
    }
    if (key == "dc") {
      if (!Count(t, 2)) return SimStatus::BadDescription;
      const std::string_view v = t[1].text;
      if (v != "none" && v != "32" && v != "64") return Error(t[1], "dc is none, 32 or 64");
      // Both flags are written each time, so they cannot both be set, and "none" clears a width
      // given earlier.
      s.dc64 = v == "64";
      s.dc32 = v == "32";
      return SimStatus::Ok;
    }
    if (key == "strict") {
      if (!Count(t, 2)) return SimStatus::BadDescription;
      if (t[1].text != "on" && t[1].text != "off") return Error(t[1], "strict is on or off");
      s.strictSmChecks = t[1].text == "on";
      return SimStatus::Ok;
    }
    if (key == "application") {
      // application none | counter | cia402 [lag N]
      if (!Count(t, 2, 4)) return SimStatus::BadDescription;
      const std::string_view kind = t[1].text;
      if (kind != "none" && kind != "counter" && kind != "cia402") {
        return Error(t[1], "application is none, counter or cia402");
      }
      s.application = kind == "counter"  ? ProcessDataApplication::CounterChecksum
                      : kind == "cia402" ? ProcessDataApplication::Cia402
                                         : ProcessDataApplication::None;
      // Reset before the optional lag is read, so that changing an existing drive to another
      // application, or naming cia402 alone, does not keep the old lag.
      s.driveLagCycles = 0;
      if (t.size() == 2) return SimStatus::Ok;
      if (kind != "cia402" || t[2].text != "lag") return Error(t[2], "only a cia402 drive takes 'lag N'");
      uint64_t lag = 0;
      // The size test catches "cia402 lag" without a number; the error then points at "lag"
      // itself.
      if (t.size() != 4 || !ParseUnsigned(t[3].text, kDriveMaxLag, lag)) {
        return Error(t.back(), "lag is a number of cycles up to " + std::to_string(kDriveMaxLag));
      }
      s.driveLagCycles = static_cast<uint8_t>(lag);
      return SimStatus::Ok;
    }
    if (key == "drift") {
      if (!Count(t, 2)) return SimStatus::BadDescription;
      // strtod needs a terminated string and the token is only a view, hence the copy.
      const std::string text(t[1].text);
      char* end = nullptr;
      const double ppm = std::strtod(text.c_str(), &end);
      // The end test refuses trailing characters such as in "5ppm". An empty token needs its own
      // test, because there the end equals the start and would pass. Writing the range as a
      // negated condition also refuses "nan", for which both comparisons are false.
      if (text.empty() || end != text.c_str() + text.size() || !(ppm >= -10000.0 && ppm <= 10000.0)) {
        return Error(t[1], "drift is a number of ppm within +-10000");
      }
      s.driftPpm = ppm;
      return SimStatus::Ok;
    }
    if (key == "state") {
      if (!Count(t, 2)) return SimStatus::BadDescription;
      if (!ParseState(t[1].text, s.initialState)) return Error(t[1], "state is init, preop, boot, safeop or op");
      return SimStatus::Ok;
    }
    if (key == "identification") {
      if (!Count(t, 2, 3) || !Number(t[1], s.identification)) return SimStatus::BadDescription;
      // Set on each line, so an identification line without an address goes back to the AL status
      // code register even if an earlier one named another.
      s.identificationAddress = kRegAlStatusCode;
      return ok(t.size() < 3 || Number(t[2], s.identificationAddress));
    }
    if (key == "refuse") {
      if (!Count(t, 3)) return SimStatus::BadDescription;
      AlRefusal r;
      if (!ParseTransition(t[1].text, r.from, r.to)) {
        return Error(t[1], "a transition is two of the letters I, P, B, S, O");
      }
      if (!Number(t[2], r.code)) return SimStatus::BadDescription;
      if (r.code == 0) return Error(t[2], "a refusal needs a non-zero code");
      // A repeated transition replaces the earlier refusal. Without this, RefusalCode would keep
      // returning the older code, as it stops at the first match.
      std::erase_if(s.refusals, [&r](const AlRefusal& x) { return x.from == r.from && x.to == r.to; });
      s.refusals.push_back(r);
      return SimStatus::Ok;
    }
    if (key == "mailbox" || key == "bootstrap") {
      if (!Count(t, 5)) return SimStatus::BadDescription;
      const bool standard = key == "mailbox";
      (standard ? src.mailbox : src.bootstrap) = At(t[0]);
      // The values are start and size of the area written by the master, then start and size of
      // the one it reads.
      return ok(Area(t[1], t[2], standard ? s.mailboxOut : s.bootstrapOut) &&
                Area(t[3], t[4], standard ? s.mailboxIn : s.bootstrapIn));
    }
    if (key == "protocols") {
      // Starts from nothing, so a later line replaces the whole set instead of adding to it, and
      // "protocols" without names clears it.
      uint16_t bits = 0;
      for (std::size_t i = 1; i < t.size(); ++i) {
        uint16_t bit = 0;
        if (!ParseProtocol(t[i].text, bit)) return Error(t[i], "unknown protocol '" + std::string(t[i].text) + "'");
        bits |= bit;
      }
      s.mailboxProtocols = bits;
      // A mailbox line is the better place for mailbox errors, so this one is used only while none
      // is known.
      src.mailbox = src.mailbox.Known() ? src.mailbox : At(t[0]);
      return SimStatus::Ok;
    }
    if (key == "sm") return SmLine(t);
    if (key == "rxpdo" || key == "txpdo") return PdoLine(t, key == "rxpdo");
    if (key == "entry") return EntryLine(t);
    if (MailboxKey(key)) return MailboxLine(t);
    if (key == "sii_file") {
      if (!Count(t, 2)) return SimStatus::BadDescription;
      std::string why;
      // The image is loaded while parsing, so an unreadable file is reported at its name. Its size
      // is judged later against the EEPROM, whichever of the two lines comes first.
      if (LoadSiiFile(std::string(t[1].text), &s.siiImage, &why) != SimStatus::Ok) return Error(t[1], why);
      src.eeprom = At(t[0]);
      return SimStatus::Ok;
    }
    return Error(t[0], "unknown key '" + std::string(key) + "'");
  }

  // sm INDEX START LENGTH in|out; a repeated index replaces.
  SimStatus SmLine(const std::vector<Token>& t) {
    if (!Count(t, 5)) return SimStatus::BadDescription;
    ProcessDataSm sm;
    if (!Number(t[1], sm.index) || !Number(t[2], sm.start) || !Number(t[3], sm.length)) {
      return SimStatus::BadDescription;
    }
    if (t[4].text != "in" && t[4].text != "out") return Error(t[4], "direction is in or out");
    sm.outputs = t[4].text == "out";
    SlaveDescription& s = Slave();
    SlaveSource& src = Source();
    // Replacing in place keeps the order of the list, and with it the match between the parts and
    // their noted places.
    for (std::size_t i = 0; i < s.processDataSms.size(); ++i) {
      if (s.processDataSms[i].index == sm.index) {
        s.processDataSms[i] = sm;
        src.processDataSms[i] = At(t[0]);
        return SimStatus::Ok;
      }
    }
    s.processDataSms.push_back(sm);
    src.processDataSms.push_back(At(t[0]));
    return SimStatus::Ok;
  }

  // rxpdo|txpdo INDEX SM [NAME]; a repeated index replaces the PDO.
  SimStatus PdoLine(const std::vector<Token>& t, bool output) {
    if (!Count(t, 3, 4)) return SimStatus::BadDescription;
    // Ends an object above, so that the entries that follow go to this PDO.
    object_ = kNone;
    Pdo pdo;
    pdo.output = output;
    if (!Number(t[1], pdo.index) || !Number(t[2], pdo.sm)) return SimStatus::BadDescription;
    if (t.size() > 3) pdo.name = std::string(t[3].text);
    SlaveDescription& s = Slave();
    SlaveSource& src = Source();
    for (std::size_t i = 0; i < s.pdos.size(); ++i) {
      // Only the index is compared, so a txpdo line also replaces an rxpdo of the same index. The
      // new PDO starts without entries: an overlay that changes its sync manager has to list the
      // entries again.
      if (s.pdos[i].index == pdo.index) {
        s.pdos[i] = std::move(pdo);
        src.pdos[i] = At(t[0]);
        pdo_ = i;
        return SimStatus::Ok;
      }
    }
    s.pdos.push_back(std::move(pdo));
    src.pdos.push_back(At(t[0]));
    pdo_ = s.pdos.size() - 1;
    return SimStatus::Ok;
  }

  // entry INDEX SUBINDEX BITS [TYPE [NAME]], into the PDO above; below an
  // object line, one of its entries.
  SimStatus EntryLine(const std::vector<Token>& t) {
    // At most one of object_ and pdo_ is set: a PDO line closes the object, an object line closes
    // the PDO, and a slave line closes both. That is how the same key can have two formats.
    if (object_ != kNone) return ObjectEntryLine(t);
    if (pdo_ == kNone) return Error(t[0], "'entry' needs an rxpdo or txpdo line above it");
    if (!Count(t, 4, 6)) return SimStatus::BadDescription;
    PdoEntry e;
    if (!Number(t[1], e.index) || !Number(t[2], e.subIndex) || !Number(t[3], e.bitLength)) {
      return SimStatus::BadDescription;
    }
    if (t.size() > 4 && !Number(t[4], e.dataType)) return SimStatus::BadDescription;
    if (t.size() > 5) e.name = std::string(t[5].text);
    Pdo& pdo = Slave().pdos[pdo_];
    if (pdo.entries.size() >= 255) return Error(t[0], "at most 255 entries in a PDO");
    pdo.entries.push_back(std::move(e));
    return SimStatus::Ok;
  }

  // The mailbox servers' keys:
  //   object INDEX var|array|record [NAME [TYPE]]   entries follow
  //   entry SUBINDEX TYPE BITS ACCESS [VALUE [NAME [unit N] [default V] [min V] [max V]]] (below an object)
  //   file NAME PASSWORD [any|boot [TEXT]]
  //   idn DRIVE IDN VALUE [attribute N] [name TEXT] [unit TEXT] [min HEX] [max HEX]
  //   eoe_ip IP MASK [GATEWAY [MAC]]
  //   ams_netid A.B.C.D.E.F
  //   mbx_queue N
  //   sdo_info_fragment BYTES
  SimStatus MailboxLine(const std::vector<Token>& t) {
    // object, file and idn lines append to their lists without looking for an earlier one of the
    // same name or number, unlike sm and rxpdo. The other keys are single settings, where the last
    // line wins.
    MailboxSetup& m = Slave().mailboxSetup;
    SlaveSource& src = Source();
    const std::string_view key = t[0].text;
    const auto ok = [](bool good) { return good ? SimStatus::Ok : SimStatus::BadDescription; };
    if (key == "object") {
      if (!Count(t, 3, 5)) return SimStatus::BadDescription;
      OdObject o;
      if (!Number(t[1], o.index)) return SimStatus::BadDescription;
      if (t[2].text == "var") {
        o.objectCode = kObjectVar;
      } else if (t[2].text == "array") {
        o.objectCode = kObjectArray;
      } else if (t[2].text == "record") {
        o.objectCode = kObjectRecord;
      } else {
        return Error(t[2], "object code is var, array or record");
      }
      if (t.size() > 3) o.name = std::string(t[3].text);
      if (t.size() > 4 && !ParseDataType(t[4].text, o.dataType)) return Error(t[4], "unknown data type");
      pdo_ = kNone;
      object_ = m.objects.size();
      m.objects.push_back(std::move(o));
      // Pads the place list to the new object's index, so the push lands at the same position as
      // the object itself. Files and IDNs do the same.
      src.objects.resize(m.objects.size() - 1);
      src.objects.push_back(At(t[0]));
      return SimStatus::Ok;
    }
    if (key == "file") {
      if (!Count(t, 3, 5)) return SimStatus::BadDescription;
      FoeFile f;
      f.name = std::string(t[1].text);
      if (!Number(t[2], f.password)) return SimStatus::BadDescription;
      if (t.size() > 3) {
        if (t[3].text != "any" && t[3].text != "boot") return Error(t[3], "a file is for any state or boot only");
        f.bootstrapOnly = t[3].text == "boot";
      }
      // The file's contents are the bytes of the text as they stand, without a terminator.
      if (t.size() > 4) f.contents.assign(t[4].text.begin(), t[4].text.end());
      m.files.push_back(std::move(f));
      src.files.resize(m.files.size() - 1);
      src.files.push_back(At(t[0]));
      return SimStatus::Ok;
    }
    if (key == "idn") {
      // 14 tokens are the key, three values and five pairs of element name and value.
      if (!Count(t, 4, 14)) return SimStatus::BadDescription;
      SoeIdn idn;
      if (!Number(t[1], idn.drive) || !Number(t[2], idn.idn)) return SimStatus::BadDescription;
      if (!ParseHexBytes(t[3].text, idn.value)) return Error(t[3], "expected hex byte pairs or '-'");
      // Elements come as pairs in free order; a repeated one overwrites the first. An odd token at
      // the end is reported as missing its value before t[i + 1] is read.
      for (std::size_t i = 4; i < t.size(); i += 2) {
        const std::string_view element = t[i].text;
        if (i + 1 >= t.size()) return Error(t[i], "'" + std::string(element) + "' needs a value");
        const Token& v = t[i + 1];
        if (element == "attribute") {
          if (!Number(v, idn.attribute)) return SimStatus::BadDescription;
        } else if (element == "name" || element == "unit") {
          (element == "name" ? idn.name : idn.unit) = std::string(v.text);
        } else if (element == "min" || element == "max") {
          if (!ParseHexBytes(v.text, element == "min" ? idn.minimum : idn.maximum)) {
            return Error(v, "expected hex byte pairs or '-'");
          }
        } else {
          return Error(t[i], "an IDN element is attribute, name, unit, min or max");
        }
      }
      m.idns.push_back(std::move(idn));
      src.idns.resize(m.idns.size() - 1);
      src.idns.push_back(At(t[0]));
      return SimStatus::Ok;
    }
    // Only the four single-setting keys get here. They share one place, so a later problem in
    // these settings points at the last such line.
    src.mailboxSetup = At(t[0]);
    if (key == "eoe_ip") {
      if (!Count(t, 3, 5)) return SimStatus::BadDescription;
      // Edits a copy, so a bad address changes nothing, and an omitted gateway or MAC keeps the
      // value it had.
      EoeSettings e = m.eoe;
      // Tokens 1 to 3 are the IPv4 addresses; token 4 is the MAC and is read below.
      for (std::size_t i = 1; i < t.size() && i < 4; ++i) {
        std::array<uint8_t, 4>& a = i == 1 ? e.ip : (i == 2 ? e.mask : e.gateway);
        if (!ParseIpAddress(t[i].text, a)) return Error(t[i], "expected an IPv4 address");
      }
      if (t.size() > 4 && !ParseMac(t[4].text, e.mac)) return Error(t[4], "expected a MAC as 02:00:00:00:00:01");
      m.eoe = e;
      return SimStatus::Ok;
    }
    if (key == "ams_netid") {
      if (!Count(t, 2)) return SimStatus::BadDescription;
      if (!ParseNetId(t[1].text, m.amsNetId)) return Error(t[1], "expected a NetId as 5.1.2.3.1.1");
      return SimStatus::Ok;
    }
    if (key == "mbx_queue") return ok(Count(t, 2) && Number(t[1], m.queueDepth));
    return ok(Count(t, 2) && Number(t[1], m.sdoInfoFragment));  // sdo_info_fragment
  }

  // entry SUBINDEX TYPE BITS ACCESS [VALUE [NAME [unit N] [default V]
  // [min V] [max V]]] of the object above.
  SimStatus ObjectEntryLine(const std::vector<Token>& t) {
    // 15 tokens are the key, four fixed values, VALUE, NAME and four pairs.
    if (!Count(t, 5, 15)) return SimStatus::BadDescription;
    OdEntry e;
    if (!Number(t[1], e.subIndex)) return SimStatus::BadDescription;
    if (!ParseDataType(t[2].text, e.dataType)) return Error(t[2], "unknown data type '" + std::string(t[2].text) + "'");
    if (!Number(t[3], e.bitLength)) return SimStatus::BadDescription;
    if (!ParseAccess(t[4].text, e.access)) return Error(t[4], "access is ro, rw, wo or the access word");
    if (t.size() > 5) {
      // The value is read last because its form depends on the data type and bit length parsed
      // just above. The limits and the default below use the same two.
      if (const char* why = ParseEntryValue(t[5].text, e.dataType, e.bitLength, e.value); why != nullptr) {
        return Error(t[5], why);
      }
    }
    if (t.size() > 6) e.name = std::string(t[6].text);
    // Pairs start at token 7, so an entry with a unit or limits must also give VALUE and NAME.
    for (std::size_t i = 7; i < t.size(); i += 2) {
      const std::string_view element = t[i].text;
      if (i + 1 >= t.size()) return Error(t[i], "'" + std::string(element) + "' needs a value");
      const Token& v = t[i + 1];
      if (element == "unit") {
        if (!Number(v, e.unitType)) return SimStatus::BadDescription;
        e.hasUnit = true;
        continue;
      }
      // Picks the vector to fill, so that the three elements share one parse and one error; null
      // means an unknown element.
      std::vector<uint8_t>* value = element == "default" ? &e.defaultValue
                                    : element == "min"   ? &e.minimum
                                    : element == "max"   ? &e.maximum
                                                         : nullptr;
      if (value == nullptr) return Error(t[i], "an entry's value info is unit, default, min or max");
      if (const char* why = ParseEntryValue(v.text, e.dataType, e.bitLength, *value); why != nullptr) {
        return Error(v, why);
      }
    }
    OdObject& o = Slave().mailboxSetup.objects[object_];
    // 256 covers the subindexes 0 to 255.
    if (o.entries.size() >= 256) return Error(t[0], "at most 256 entries in an object");
    o.entries.push_back(std::move(e));
    return SimStatus::Ok;
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  Description& d_;
  std::vector<SlaveSource>& sources_;
  DescriptionError* error_;
  bool overlay_;
  uint32_t line_ = 0;
  std::size_t slave_ = kNone;
  // The open parts are held as indexes, not pointers, because appending to the vectors may move
  // their elements.
  std::size_t pdo_ = kNone;
  std::size_t object_ = kNone;
  uint32_t defaultCableDelay_ = 0;
};

}  // namespace

// Checks the form of the lines and the range of single values, not how they fit together;
// CheckDescriptionAt does that afterwards. On failure d may be partly changed. With overlay set,
// errors and noted places are marked as coming from the overlay.
SimStatus ParseDescriptionLines(std::string_view text, Description& d, std::vector<SlaveSource>& sources,
                                DescriptionError* error, bool overlay) {
  return LineReader(d, sources, error, overlay).Run(text);
}

// Adds to or changes an existing description: "slave @N" reopens a slave, a plain slave line
// appends one. The whole result is checked, including slaves the text does not mention, for which
// an error has no line. Work is done on a copy and moved over at the end, so a failure leaves
// *inOut as it was.
SimStatus ApplyDescription(std::string_view text, Description* inOut, DescriptionError* error) {
  if (inOut == nullptr) return Fail(error, {}, 0, "no description");
  Description work = *inOut;
  std::vector<SlaveSource> sources;
  if (ParseDescriptionLines(text, work, sources, error) != SimStatus::Ok) return SimStatus::BadDescription;
  if (CheckDescriptionAt(work, sources, error) != SimStatus::Ok) return SimStatus::BadDescription;
  *inOut = std::move(work);
  return SimStatus::Ok;
}

// Starts from an empty description, so the text must describe at least one slave; the check
// refuses an empty list. *out is written only on success.
SimStatus ReadDescription(std::string_view text, Description* out, DescriptionError* error) {
  if (out == nullptr) return Fail(error, {}, 0, "no description");
  Description fresh;
  if (ApplyDescription(text, &fresh, error) != SimStatus::Ok) return SimStatus::BadDescription;
  *out = std::move(fresh);
  return SimStatus::Ok;
}

// ---------------------------------------------------------------------------
// The builder

DescriptionBuilder& DescriptionBuilder::Ring(bool ring, uint32_t cableDelayNs) {
  d_.ring = ring;
  d_.ringCableDelayNs = cableDelayNs;
  return *this;
}

// The setters that follow act on this slave until the next call.
DescriptionBuilder& DescriptionBuilder::Slave(std::string name) {
  d_.slaves.emplace_back();
  d_.slaves.back().name = std::move(name);
  return *this;
}

// The reference is good until the next Slave() call, which may move the vector. misuse_ holds one
// message, so a later misuse replaces an earlier one; either makes Build fail.
SlaveDescription& DescriptionBuilder::Current() {
  if (d_.slaves.empty()) {
    // Calls before the first Slave() still need somewhere to go; Build()
    // refuses the result.
    misuse_ = "a slave setting before the first slave";
    d_.slaves.emplace_back();
  }
  return d_.slaves.back();
}

DescriptionBuilder& DescriptionBuilder::Identity(uint32_t vendor, uint32_t product, uint32_t revision, uint32_t serial) {
  SlaveDescription& s = Current();
  s.vendorId = vendor;
  s.productCode = product;
  s.revision = revision;
  s.serial = serial;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Alias(uint16_t alias) {
  Current().alias = alias;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Counts(uint8_t fmmus, uint8_t sms) {
  Current().fmmuCount = fmmus;
  Current().smCount = sms;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Ram(uint16_t kib) {
  Current().ramKiB = kib;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Dc(uint8_t width) {
  // A wrong width is remembered rather than reported here, because the chained calls return the
  // builder; both flags end up off.
  if (width != 0 && width != 32 && width != 64) misuse_ = "a DC width other than 0, 32 or 64";
  Current().dc64 = width == 64;
  Current().dc32 = width == 32;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Mailbox(SmArea out, SmArea in, uint16_t protocols) {
  SlaveDescription& s = Current();
  s.mailboxOut = out;
  s.mailboxIn = in;
  s.mailboxProtocols = protocols;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Bootstrap(SmArea out, SmArea in) {
  Current().bootstrapOut = out;
  Current().bootstrapIn = in;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::ProcessData(uint8_t sm, uint16_t start, uint16_t length, bool outputs) {
  // Appends even when the number is taken; Build then refuses it as described twice, where the
  // line format would replace the earlier one.
  Current().processDataSms.push_back({sm, start, length, outputs});
  return *this;
}

DescriptionBuilder& DescriptionBuilder::RxPdo(uint16_t index, uint8_t sm, std::string name) {
  // The leading true marks outputs, which the sync manager named here must also have. The entry
  // list starts empty and is filled by Entry.
  Current().pdos.push_back({true, index, sm, std::move(name), {}});
  return *this;
}

DescriptionBuilder& DescriptionBuilder::TxPdo(uint16_t index, uint8_t sm, std::string name) {
  Current().pdos.push_back({false, index, sm, std::move(name), {}});
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Entry(uint16_t index, uint8_t subIndex, uint8_t bits, uint8_t dataType,
                                              std::string name) {
  SlaveDescription& s = Current();
  // Entries go to the PDO added last to the current slave. Without one there is nothing to attach
  // to, so the call is dropped and noted for Build.
  if (s.pdos.empty()) {
    misuse_ = "a PDO entry before its PDO";
    return *this;
  }
  s.pdos.back().entries.push_back({index, subIndex, bits, dataType, std::move(name)});
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Identification(uint16_t value, uint16_t address) {
  Current().identification = value;
  Current().identificationAddress = address;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::TransitionDelay(uint64_t ns) {
  Current().transitionDelayNs = ns;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Refuse(uint8_t from, uint8_t to, uint16_t code) {
  Current().refusals.push_back({from, to, code});
  return *this;
}

DescriptionBuilder& DescriptionBuilder::InitialState(uint8_t state) {
  Current().initialState = state;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Clock(double driftPpm, uint64_t startNs) {
  Current().driftPpm = driftPpm;
  Current().dcStartNs = startNs;
  return *this;
}

// Uses one forwarding delay for all three ports. For different ones call ForwardDelays afterwards;
// in the other order this call overwrites them.
DescriptionBuilder& DescriptionBuilder::Delays(uint32_t cableNs, uint32_t processingNs, uint32_t forwardNs) {
  SlaveDescription& s = Current();
  s.cableDelayNs = cableNs;
  s.processingDelayNs = processingNs;
  s.forwardDelayNs = forwardNs;
  s.forwardDelayPort2Ns = forwardNs;
  s.forwardDelayPort3Ns = forwardNs;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::ForwardDelays(uint32_t port1Ns, uint32_t port2Ns, uint32_t port3Ns) {
  SlaveDescription& s = Current();
  s.forwardDelayNs = port1Ns;
  s.forwardDelayPort2Ns = port2Ns;
  s.forwardDelayPort3Ns = port3Ns;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Upstream(uint16_t slave, uint8_t port) {
  // Taken as given here. Build finds an upstream slave that is not an earlier one, or a port
  // outside 1 to 3, through CheckTopology.
  Current().upstreamSlave = slave;
  Current().upstreamPort = port;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Strict(bool on) {
  Current().strictSmChecks = on;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Application(ProcessDataApplication application, uint8_t driveLag) {
  Current().application = application;
  // A lag above kDriveMaxLag is accepted here and refused by Build.
  Current().driveLagCycles = driveLag;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::SiiImage(std::vector<uint16_t> words) {
  Current().siiImage = std::move(words);
  return *this;
}

SimStatus DescriptionBuilder::Build(Description* out, DescriptionError* error) const {
  // Misuse comes first, since the description it leaves may look valid: a dropped entry or a bad
  // DC width would pass the checks unnoticed.
  if (misuse_ != nullptr) return Fail(error, {}, 0, misuse_);
  if (out == nullptr) return Fail(error, {}, 0, "no description");
  // The builder keeps its description and hands out a copy, so it can be extended and built again.
  // *out is not touched on failure.
  if (CheckDescription(d_, error) != SimStatus::Ok) return SimStatus::BadDescription;
  *out = d_;
  return SimStatus::Ok;
}

}  // namespace ecatsim
