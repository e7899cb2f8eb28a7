// The line format of fault rules (see faults.h).
#include <limits>
#include <string>

#include "description_source.h"
#include "ecat_segment_sim/faults.h"

namespace ecatsim {
namespace {

// In FaultKind order.
constexpr std::string_view kKindNames[] = {
    "drop", "delay", "duplicate", "late_reuse", "truncate", "corrupt_ether_type", "corrupt_length",
    "corrupt_data", "corrupt_wkc", "circulating", "wrong_channel", "al_error", "frame_loss", "clock_jump",
    "link_down", "cable_break", "power_off", "removed", "stuck", "refuse", "pdi_stall", "eeprom_busy",
    "eeprom_fail", "eeprom_held", "silent_mailbox", "mailbox_read_lost", "mailbox_counter_skipped",
    "mailbox_counter_repeated", "mailbox_counter_zero", "mailbox_duplicate", "mailbox_length_past_sm",
    "mailbox_length_past_body", "mailbox_silent", "mailbox_delay", "coe_abort", "sdo_info_fragment_stuck",
    "eoe_wrong_offset"};
// Stops the build when a kind is added without a name or the other way round. It compares counts
// only, so two swapped names still compile.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(FaultKind::EoeWrongOffset) + 1);

// The text is a view into the string given to Read, so a word is valid only while that string
// lives.
struct Word {
  std::string_view text;
  uint32_t column = 0;
};

// Decimal or 0x hex, with a leading '-' where `negative` allows one.
bool ParseNumber(std::string_view t, uint64_t max, bool negative, int64_t& out) {
  // Where no sign is allowed the '-' stays in the text, and the digits are then refused, as in
  // "from -1".
  const bool minus = negative && !t.empty() && t[0] == '-';
  if (minus) t.remove_prefix(1);
  unsigned base = 10;
  // A bare "0x" is too short for this branch, stays decimal and fails on its x.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  uint64_t v = 0;
  // The negative side reaches one further: with max 32767, -32768 passes and 32768 does not.
  if (!ParseDigits(t, base, minus ? max + 1 : max, v)) return false;
  out = minus ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// Reads one text per object, since line_ starts at 1 only in a new reader. Each line goes through
// Split into words_, which Read and Rule then take apart.
class PlanReader {
 public:
  explicit PlanReader(DescriptionError* error) : error_(error) {}

  // The first bad line ends the read and leaves the plan partly filled, which is why ReadFaultPlan
  // passes in a local one.
  bool Read(std::string_view text, FaultPlan& plan) {
    bool seeded = false;
    // The count sits in the loop header so that blank, comment and seed lines, which continue
    // early, still move line_ on.
    for (std::size_t start = 0; start <= text.size(); ++line_) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      Split(text.substr(start, end - start));
      start = end + 1;
      if (words_.empty()) continue;
      if (words_[0].text == "seed") {
        int64_t seed = 0;
        if (seeded) return Fail(words_[0], "a second seed");
        if (words_.size() != 2) return Fail(words_[0], "seed takes one number");
        // The number travels through an int64_t, so seeds end at 2^63 - 1.
        if (!ParseNumber(words_[1].text, std::numeric_limits<uint64_t>::max() >> 1, false, seed)) {
          return Fail(words_[1], "expected a seed, got '" + std::string(words_[1].text) + "'");
        }
        plan.seed = static_cast<uint64_t>(seed);
        seeded = true;
        continue;
      }
      FaultRule rule;
      if (!Rule(rule)) return false;
      // Checked after Rule, so a malformed 33rd rule is reported for its own mistake rather than
      // for the limit.
      if (plan.rules.size() == FaultEngine::kMaxRules) return Fail(words_[0], "more than 32 rules");
      plan.rules.push_back(rule);
    }
    return true;
  }

 private:
  // A '\r' counts as blank, so lines ending in CRLF read the same. A '#' opens a comment only
  // where a word would begin: "drop#1" is one word.
  void Split(std::string_view line) {
    words_.clear();
    std::size_t i = 0;
    while (i < line.size()) {
      if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
        ++i;
        continue;
      }
      if (line[i] == '#') break;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      words_.push_back({line.substr(start, i - start), static_cast<uint32_t>(start + 1)});
    }
  }

  bool Fail(const Word& at, std::string message) {
    if (error_ != nullptr) *error_ = {line_, at.column, 0, std::move(message)};
    return false;
  }

  // Needs at least one word in words_. Fields come as key and value pairs in any order, and a
  // repeated field keeps its last value.
  bool Rule(FaultRule& rule) {
    std::size_t kind = 0;
    while (kind < std::size(kKindNames) && kKindNames[kind] != words_[0].text) ++kind;
    if (kind == std::size(kKindNames)) return Fail(words_[0], "unknown fault '" + std::string(words_[0].text) + "'");
    rule.kind = static_cast<FaultKind>(kind);
    for (std::size_t i = 1; i < words_.size(); i += 2) {
      const Word& key = words_[i];
      if (i + 1 == words_.size()) return Fail(key, "'" + std::string(key.text) + "' without a value");
      const Word& value = words_[i + 1];
      if (key.text == "times" && value.text == "always") {
        rule.times = kAlways;
        continue;
      }
      int64_t v = 0;
      auto number = [&](uint64_t max, bool negative) {
        if (ParseNumber(value.text, max, negative, v)) return true;
        return Fail(value, "expected a number for '" + std::string(key.text) + "', got '" + std::string(value.text) + "'");
      };
      if (key.text == "from" || key.text == "times" || key.text == "every" || key.text == "chance_ppm") {
        if (!number(key.text == "chance_ppm" ? 1000000 : UINT32_MAX, false)) return false;
        if (key.text == "every" && v == 0) return Fail(value, "every is at least 1");
        uint32_t& field = key.text == "from" ? rule.from
                          : key.text == "times" ? rule.times
                          : key.text == "every" ? rule.every
                                                : rule.chancePpm;
        field = static_cast<uint32_t>(v);
      } else if (key.text == "datagram") {
        if (!number(INT16_MAX, true)) return false;
        rule.datagram = static_cast<int16_t>(v);
      } else if (key.text == "slave") {
        if (!number(UINT16_MAX, false)) return false;
        rule.slave = static_cast<uint16_t>(v);
      } else if (key.text == "value") {
        // Negative values are the clock jump's int32_t read back.
        if (!number(UINT32_MAX, true)) return false;
        // ParseNumber lets the magnitude run to 2^32 here, so the lower bound needs its own test.
        // -5000 is stored as 0xFFFFEC78.
        if (v < INT32_MIN) return Fail(value, "value below -2147483648");
        rule.value = static_cast<uint32_t>(v);
      } else {
        return Fail(key, "unknown field '" + std::string(key.text) + "'");
      }
    }
    return true;
  }

  DescriptionError* error_;
  uint32_t line_ = 1;
  std::vector<Word> words_;
};

}  // namespace

std::string_view FaultKindName(FaultKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view{};
}

// *out is replaced only after the whole text was accepted; error may be null.
SimStatus ReadFaultPlan(std::string_view text, FaultPlan* out, DescriptionError* error) {
  if (out == nullptr) return SimStatus::OutOfRange;
  FaultPlan plan;
  if (!PlanReader(error).Read(text, plan)) return SimStatus::BadDescription;
  *out = std::move(plan);
  return SimStatus::Ok;
}

}  // namespace ecatsim
