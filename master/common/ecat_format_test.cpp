/*
 * Checks the formatter against fixed tables, against the C library's snprintf and with random
 * formats. The table cases run through FormatInto, which fills a buffer with a canary character,
 * calls one entry point and reports the result, the text and whether anything past the size
 * changed. The narrow and wide forms share those cases, with the wide output narrowed again before
 * comparison. Other tests call the entry points directly where argument types vary or a helper is
 * tested alone.
 */
#include "common/ecat_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace {

// Marks places not yet written. FormatInto also ends the text at this character, so expected texts
// in the table must not contain it.
constexpr char kCanary = '#';

// Both forms run every case: the wide one on the UTF-16 copy of the format
// and arguments, compared back as narrow text.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Keeps the low byte of each unit, which loses nothing for the ASCII texts used here.
std::string Narrow(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}

// What one call left behind, in a shape that is the same for both character types.
struct Output {
  int32_t result;
  std::string text;  // the first max(result, 0) characters, or up to the terminator on failure
  bool terminated;
  bool overrun;  // anything written beyond size
};

// The size must stay below the 300 characters of the local buffer, or no canaries would be left to
// show an overrun.
template <class Ch, class... Args>
Output FormatInto(int32_t (*fn)(Ch*, uint32_t, const Ch*, ...), uint32_t size, const Ch* format, Args... args) {
  Ch buffer[300];
  for (auto& c : buffer) c = kCanary;
  Output out{};
  out.result = fn(buffer, size, format, args...);
  // A failed call may leave no terminator, so the scan also stops at the first canary or at size:
  // "ab%d" with size 4 yields "ab12" from a full buffer.
  size_t n = 0;
  while (n < size && buffer[n] != 0 && buffer[n] != kCanary) ++n;
  if constexpr (sizeof(Ch) == 1)
    out.text.assign(buffer, n);
  else
    out.text = Narrow(buffer, n);
  out.terminated = n < size && buffer[n] == 0;
  // Looks at the whole rest of the buffer, so a stray write far behind the end is noticed as well
  // as one just past it.
  for (size_t i = size; i < sizeof buffer / sizeof buffer[0]; ++i) out.overrun |= buffer[i] != kCanary;
  return out;
}

// One argument shape per case; the wide run gets the same numbers.
struct Case {
  const char* format;
  uint32_t size;
  // Holds the bit pattern; negative inputs are cast, and %d reads them back as signed.
  uint32_t value;
  const char* text;  // for %s cases; the number goes first otherwise
  // With result -1, an empty string here means the text is not compared.
  const char* expected;
  int32_t result;
  // Compared only when result is not negative.
  bool terminated;
};

// The result counts characters without the terminator: "[00001A2B][T]" is 10 for the number in
// brackets plus 3 for the text, 13 in all.
const Case kCases[] = {
    {"[%08X][%s]", 256, 0x1A2B, "T", "[00001A2B][T]", 13, true},
    {"%5d", 32, static_cast<uint32_t>(-42), nullptr, "   -42", 6, true},
    {"%05d", 32, static_cast<uint32_t>(-42), nullptr, "   -42", 6, true},
    {"%x", 32, 255, nullptr, "ff", 2, true},
    {"%X", 32, 255, nullptr, "FF", 2, true},
    {"%#x", 32, 255, nullptr, "0xff", 4, true},
    {"%#X", 32, 255, nullptr, "0XFF", 4, true},
    {"%#o", 32, 8, nullptr, "010", 3, true},
    {"%hd", 32, 0x18000, nullptr, "-32768", 6, true},
    {"%hu", 32, 0x18000, nullptr, "32768", 5, true},
    {"%u", 32, 0xFFFFFFFF, nullptr, "4294967295", 10, true},
    {"%d", 32, 0x80000000, nullptr, "-2147483648", 11, true},
    {"%-5d", 32, 7, nullptr, "    7", 5, true},
    {"% d", 32, 7, nullptr, "7", 1, true},
    {"%+d", 32, 7, nullptr, "7", 1, true},
    {"%.3d", 32, 7, nullptr, "  7", 3, true},  // '.' starts no precision: digits go on building the width
    {"%ld%wc", 32, 5, nullptr, "5Q", 2, true},
    {"%0-5d", 32, 7, nullptr, "", -1, false},
    {"%#0x", 32, 0, nullptr, "0x0", 3, true},  // after a flag, '0' is a width digit
    {"%hld", 32, 7, nullptr, "", -1, false},
    {"%##x", 32, 7, nullptr, "", -1, false},
    {"%y", 32, 7, nullptr, "", -1, false},
    {"abc%", 32, 7, nullptr, "abc", -1, false},
    {"%%|%c", 32, 'Z', nullptr, "%|Z", 3, true},
    {"%s", 8, 0, "0123456789", "0123...", -1, true},
    {"%s", 8, 0, "0123456", "0123456", 7, true},
    {"%s!", 8, 0, "01234567", "0123...", -1, true},
    {"%s", 3, 0, "abcdef", "", -1, true},
    {"%s", 32, 0, nullptr, "(null)", 6, true},
    {"abcdefgh", 8, 0, nullptr, "abcdefgh", 8, false},
    {"abcdefghij", 8, 0, nullptr, "abcdefgh", 8, false},
    {"ab%d", 4, 12, nullptr, "ab12", -1, false},  // the number needs room for its terminator
    {"%d", 1, static_cast<uint32_t>(-1), nullptr, "", -1, false},
    {"%99999d", 16, 1, nullptr, "                ", -1, false},
    {"%4294967296d", 16, 1, nullptr, "                ", -1, false},
};

TEST(Formatter, TableOnBothForms) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    const std::u16string wformat = Widen(c.format);
    const std::u16string wtext = c.text != nullptr ? Widen(c.text) : std::u16string();
    Output narrow, wide;
    // This test has to come first, because the format with "][" contains "%s" too but takes the
    // number ahead of the text.
    if (std::strstr(c.format, "][") != nullptr) {
      narrow = FormatInto<char>(EcatFormat, c.size, c.format, c.value, c.text);
      wide = FormatInto<char16_t>(ecatwsprintf, c.size, wformat.c_str(), c.value, wtext.c_str());
    } else if (std::strstr(c.format, "%s") != nullptr) {
      narrow = FormatInto<char>(EcatFormat, c.size, c.format, c.text);
      // The null must be passed on as null: wtext is empty in that case and would print nothing
      // instead of "(null)".
      wide = FormatInto<char16_t>(ecatwsprintf, c.size, wformat.c_str(), c.text != nullptr ? wtext.c_str() : nullptr);
    } else {
      // The extra 'Q' is for "%ld%wc", the one format here that reads a second argument; the
      // others leave it unread.
      narrow = FormatInto<char>(EcatFormat, c.size, c.format, c.value, 'Q');
      wide = FormatInto<char16_t>(ecatwsprintf, c.size, wformat.c_str(), c.value, u'Q');
    }
    for (const Output* o : {&narrow, &wide}) {
      EXPECT_EQ(o->result, c.result);
      // Failures are compared only where the row names the text that should remain, such as
      // "0123..." for a cut string.
      if (c.result >= 0 || std::strcmp(c.expected, "") != 0) {
        EXPECT_EQ(o->text, c.expected);
      }
      if (c.result >= 0) {
        EXPECT_EQ(o->terminated, c.terminated);
      }
      EXPECT_FALSE(o->overrun);
    }
  }
}

// ll and j take 64 bits, z a size; each advances the argument list by its
// own width (on 32-bit ARM a 64-bit argument is aligned to 8 bytes), so the
// conversion after it reads the right slot.
TEST(Formatter, WideLengthModifiers) {
  // Each row carries its own call, since the arguments differ in number and type and a variadic
  // call needs their exact types.
  struct Row {
    const char* format;
    std::function<int32_t(char*, uint32_t, const char*)> call;
    const char* expected;
    int32_t result;
  };
  using ull = unsigned long long;
  // In the first row ~0ull has 20 digits, and "|7" brings the result to 22. The conversion after a
  // 64-bit argument shows whether the list moved on by the right amount.
  const Row rows[] = {
      {"%llu|%d", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, ~0ull, 7); },
       "18446744073709551615|7", 22},
      {"%lld|%s", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, -1ll, "x"); }, "-1|x", 4},
      {"%d|%llX|%d", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, 1, ull{0x123456789AB}, 2); },
       "1|123456789AB|2", 15},
      {"%08llx", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, ull{0x1F}); }, "0000001f", 8},
      {"%jd|%ju", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, INTMAX_MIN, uintmax_t{1} << 40); },
       "-9223372036854775808|1099511627776", 34},
      {"%zu|%d", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, size_t{4000000000u}, -3); },
       "4000000000|-3", 13},
      {"%zd", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, static_cast<size_t>(-5)); }, "-5",
       2},
      {"Thread schedule re-anchored to the clock, %llu cycles skipped.",
       [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, ull{12}); },
       "Thread schedule re-anchored to the clock, 12 cycles skipped.", 60},
      // Still one modifier at most: a third l, or one after another, fails.
      {"%llld", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, 1ll); }, "", -1},
      {"%hlld", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, 1ll); }, "", -1},
      {"%zjd", [](char* b, uint32_t n, const char* f) { return EcatFormat(b, n, f, 1ll); }, "", -1},
      // A 64-bit number is bounded by the buffer like any other.
      {"%llu", [](char* b, uint32_t, const char* f) { return EcatFormat(b, 8, f, ~0ull); }, "", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    char buffer[96];
    std::memset(buffer, kCanary, sizeof buffer);
    EXPECT_EQ(row.call(buffer, sizeof buffer, row.format), row.result);
    if (row.result >= 0) {
      EXPECT_STREQ(buffer, row.expected);
    }
    // The longest text here has 60 characters, so the last of the 96 places must still hold the
    // canary.
    EXPECT_EQ(buffer[sizeof buffer - 1], kCanary);
  }
  char16_t wide[32];
  // Ten digits, the colon and one more digit make 12. The number is above 32 bits, so a cut
  // argument would show.
  EXPECT_EQ(ecatwsprintf(wide, 32, u"%llu:%zu", 5000000000ull, size_t{3}), 12);
  EXPECT_EQ(std::u16string(wide), u"5000000000:3");
}

// Turns ordinary arguments into a va_list, so that the list-taking entry points can be called with
// the same values as the variadic ones.
int32_t ThroughV(int32_t (*fn)(char*, uint32_t, const char*, va_list), char* buffer, uint32_t size,
                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t result = fn(buffer, size, format, args);
  va_end(args);
  return result;
}

// The four names must give the same result and text for the same arguments, whether these arrive
// directly or as a list.
TEST(Formatter, EveryNarrowEntryPointAgrees) {
  char a[32], b[32], c[32], d[32];
  EXPECT_EQ(EcatFormat(a, sizeof a, "%s=%d", "x", -7), 4);
  EXPECT_EQ(ecatsprintf(b, sizeof b, "%s=%d", "x", -7), 4);
  EXPECT_EQ(ThroughV(EcatFormatV, c, sizeof c, "%s=%d", "x", -7), 4);
  EXPECT_EQ(ThroughV(EcatFormatVA, d, sizeof d, "%s=%d", "x", -7), 4);
  for (const char* out : {a, b, c, d}) EXPECT_STREQ(out, "x=-7");
}

TEST(Formatter, FloatingPointIsConsumedSilently) {
  char buffer[32];
  // The %d after %f must print 42, which it does only if the double was taken off the list; the
  // five characters are "ab42c".
  EXPECT_EQ(EcatFormat(buffer, sizeof buffer, "a%fb%dc", 3.5, 42), 5);
  EXPECT_STREQ(buffer, "ab42c");
  // Two doubles in a row between integers: both are skipped, and the 1 and the 4 end up side by
  // side.
  EXPECT_EQ(EcatFormat(buffer, sizeof buffer, "%d%e%G%d", 1, 2.0, 3.0, 4), 2);
  EXPECT_STREQ(buffer, "14");
  char16_t wide[32];
  EXPECT_EQ(ecatwsprintf(wide, 32, u"%g%d", 1.25, 9), 1);
  EXPECT_EQ(wide[0], u'9');
}

TEST(Formatter, Pointers) {
  char buffer[64];
  EXPECT_EQ(EcatFormat(buffer, sizeof buffer, "%p", static_cast<void*>(nullptr)), 6);
  EXPECT_STREQ(buffer, "(null)");
  int object = 0;
  void* p = &object;
  const int32_t n = EcatFormat(buffer, sizeof buffer, "%p", p);
  char expected[64];
  // Builds the expected text with the C library at 64 bits and at least 8 digits, matching the
  // default width of %p.
  std::snprintf(expected, sizeof expected, "%08llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  EXPECT_GE(n, 8);
  EXPECT_STREQ(buffer, expected);  // the whole pointer, also on 64-bit
  EXPECT_EQ(EcatFormat(buffer, sizeof buffer, "%p", reinterpret_cast<void*>(0x1F)), 8);
  EXPECT_STREQ(buffer, "0000001F");
  // An explicit width replaces the default of 8, so the same value now has two leading zeros
  // instead of six.
  EXPECT_EQ(EcatFormat(buffer, sizeof buffer, "%4p", reinterpret_cast<void*>(0x1F)), 4);
  EXPECT_STREQ(buffer, "001F");
}

TEST(Formatter, NullBufferOrFormat) {
  char buffer[8];
  // A null buffer or format is refused before the size or any character is looked at.
  EXPECT_EQ(EcatFormat(nullptr, 8, "x"), -1);
  EXPECT_EQ(EcatFormat(buffer, 8, nullptr), -1);
  EXPECT_EQ(ecatwsprintf(nullptr, 8, u"x"), -1);
  // Size 0: nothing may be written, not even a terminator.
  buffer[0] = kCanary;
  // With size 0 the result is 0 and not -1, for an empty format and for one with text left over.
  EXPECT_EQ(EcatFormat(buffer, 0, ""), 0);
  EXPECT_EQ(EcatFormat(buffer, 0, "abc"), 0);
  EXPECT_EQ(buffer[0], kCanary);
}

TEST(Formatter, NumberHelper) {
  char out[16];
  std::memset(out, kCanary, sizeof out);
  // The value 5 at width 4 gets three pads, then the sign and the digit: five characters.
  EXPECT_EQ(EcatFormatInt32ToStringA(static_cast<uint32_t>(-5), out, 16, 4, ' ', 10, 1, 0), 5);
  EXPECT_STREQ(out, "   -5");  // the width counts digits only
  EXPECT_EQ(EcatFormatInt32ToStringA(255, out, 16, 0, ' ', 2, 0, 0), 8);
  EXPECT_STREQ(out, "11111111");
  // Base 36 is the highest accepted, and 35 is its last digit, Z in upper case.
  EXPECT_EQ(EcatFormatInt32ToStringA(35, out, 16, 0, ' ', 36, 0, 1), 1);
  EXPECT_STREQ(out, "Z");
  const struct {
    uint32_t base;
    int32_t room;
    int32_t negative;
  } failing[] = {{0, 16, 0}, {1, 16, 0}, {37, 16, 0}, {10, 0, 0}, {10, -3, 0}, {10, 1, 1}};
  for (const auto& f : failing) {
    std::memset(out, kCanary, sizeof out);
    EXPECT_EQ(EcatFormatInt32ToStringA(7, out, f.room, 0, ' ', f.base, f.negative, 0), -1) << f.base << " " << f.room;
    // A room of 1 or less leaves out[1] outside the allowed range, so it must still be the canary.
    if (f.room <= 1) {
      EXPECT_EQ(out[1], kCanary);
    }
  }
  EXPECT_EQ(EcatFormatInt32ToStringA(7, nullptr, 16, 0, ' ', 10, 0, 0), -1);
  char16_t wide[8];
  // Width 6 puts two zeros before the four digits, and with the terminator 7 of the 8 places are
  // used.
  EXPECT_EQ(EcatFormatInt32ToStringW(0xBEEF, wide, 8, 6, u'0', 16, 0, 1), 6);
  EXPECT_EQ(std::u16string(wide), u"00BEEF");
}

TEST(Formatter, CopyHelper) {
  char out[8];
  // Seven characters and the terminator fill the room of 8 exactly; one more character, as in the
  // next call, forces the cut.
  EXPECT_EQ(EcatFormatCopyStringA(out, 8, "1234567"), 7);
  EXPECT_STREQ(out, "1234567");
  EXPECT_EQ(EcatFormatCopyStringA(out, 8, "12345678"), -1);
  EXPECT_STREQ(out, "1234...");
  // At room 4 no character of the text is kept, only the dots and the terminator.
  EXPECT_EQ(EcatFormatCopyStringA(out, 4, "12345678"), -1);
  EXPECT_STREQ(out, "...");
  std::memset(out, kCanary, sizeof out);
  // Below 4 the dots do not fit, so a lone terminator is stored and the next place stays
  // untouched.
  EXPECT_EQ(EcatFormatCopyStringA(out, 3, "12345678"), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], kCanary);
  char16_t wide[8];
  // A room of 6 keeps 6 - 4 = 2 characters ahead of the dots.
  EXPECT_EQ(EcatFormatCopyStringW(wide, 6, u"abcdefgh"), -1);
  EXPECT_EQ(std::u16string(wide), u"ab...");
}

// Where both rule sets agree (non-negative numbers, single-digit widths,
// no '#' width), the output equals the C library's.
TEST(Formatter, AgreesWithSnprintf) {
  // The fixed seed repeats the same sequence, so a failing round can be run again.
  std::mt19937 rng(12345);
  const char* conversions[] = {"d", "i", "u", "x", "X", "o", "hd", "hu", "hx", "c", "s", "%"};
  const char* words[] = {"", "a", "trace", "0123456789abcdef"};
  for (int round = 0; round < 3000; ++round) {
    std::string format;
    uint32_t values[3] = {};
    const char* strings[3] = {};
    bool isString[3] = {};
    // Counts argument slots, not parts: "%%" takes none, so the later values move up to the next
    // free slot.
    int used = 0;
    const int parts = 1 + static_cast<int>(rng() % 3);
    for (int p = 0; p < parts; ++p) {
      format += "<";
      const std::string conv = conversions[rng() % (sizeof conversions / sizeof conversions[0])];
      format += "%";
      if (conv != "%" && conv != "c" && conv != "s") {
        if (rng() % 3 == 0) format += "0";
        if (rng() % 2 == 0) format += static_cast<char>('1' + rng() % 9);
        // One value in four uses all 32 bits and the others stay below 1000, which mixes long
        // numbers with ones short enough to be padded.
        values[used] = rng() % 4 == 0 ? rng() : rng() % 1000;
        // Fifteen bits keep the value non-negative even when %hd takes only the low 16, as the two
        // formatters place the sign of a negative number differently.
        if (conv == "d" || conv == "i" || conv == "hd") values[used] &= 0x7FFF;  // non-negative
        ++used;
      } else if (conv == "c") {
        values[used++] = 'a' + rng() % 26;
      } else if (conv == "s") {
        strings[used] = words[rng() % 4];
        isString[used++] = true;
      }
      format += conv;
    }
    auto arg = [&](int i) -> uintptr_t {
      return isString[i] ? reinterpret_cast<uintptr_t>(strings[i]) : values[i];
    };
    // All three slots are passed; unused ones are ignored by both.
    char ours[128], theirs[128];
    int32_t n = 0;
    int m = 0;
    // Arguments must keep their real types for the C library.
    auto call = [&](auto a, auto b, auto c) {
      n = EcatFormat(ours, sizeof ours, format.c_str(), a, b, c);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
      m = std::snprintf(theirs, sizeof theirs, format.c_str(), a, b, c);
#pragma GCC diagnostic pop
    };
    // Bit i is set when slot i holds a string, so the eight values cover all mixes: slots 0 and 2
    // as strings give 1 + 4 = 5.
    const uint32_t mask = (isString[0] ? 1 : 0) | (isString[1] ? 2 : 0) | (isString[2] ? 4 : 0);
    auto s = [&](int i) { return reinterpret_cast<const char*>(arg(i)); };
    switch (mask) {
      case 0: call(values[0], values[1], values[2]); break;
      case 1: call(s(0), values[1], values[2]); break;
      case 2: call(values[0], s(1), values[2]); break;
      case 3: call(s(0), s(1), values[2]); break;
      case 4: call(values[0], values[1], s(2)); break;
      case 5: call(s(0), values[1], s(2)); break;
      case 6: call(values[0], s(1), s(2)); break;
      default: call(s(0), s(1), s(2)); break;
    }
    // Comparing the counts as well catches a wrong return value behind a correct text.
    ASSERT_EQ(n, m) << format;
    ASSERT_STREQ(ours, theirs) << format;
  }
}

// Random formats, arguments and sizes: nothing is ever written beyond size.
TEST(Formatter, NeverWritesBeyondSize) {
  std::mt19937 rng(777);
  // The percent sign is repeated so that conversions come up often; flags, digits and length
  // letters in random order also give many malformed ones.
  const char alphabet[] = "%%%%#0-+ .123456789hlwdiuoxXpcsSfy%abc";
  const char* text = "some argument text";
  for (int round = 0; round < 20000; ++round) {
    char format[24];
    // Lengths run from 0 to 22, leaving room for the terminator; as a conversion takes two
    // characters or more, there are at most 11.
    const size_t len = rng() % (sizeof format - 1);
    for (size_t i = 0; i < len; ++i) format[i] = alphabet[rng() % (sizeof alphabet - 1)];
    format[len] = '\0';
    // From 0 to 39, so at least 25 canaries remain behind the allowed part of the 64-character
    // buffer.
    const uint32_t size = rng() % 40;
    char buffer[64];
    std::memset(buffer, kCanary, sizeof buffer);
    // Every argument slot is a valid string pointer, so %s and %p are safe
    // whatever the conversion; numbers then print the pointer's low bits.
    // %f reads a double's slot: not in the narrow alphabet's reach of harm.
    EcatFormat(buffer, size, format, text, text, text, text, text, text, text, text, text, text, text, text);
    for (size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], kCanary) << format << " size " << size;
  }
}

}  // namespace
