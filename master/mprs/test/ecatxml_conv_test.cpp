// Conversions and name tables of the ENI reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ecatmprs/ecatxml.h"

namespace {

// Selects the conversion that a table row runs. Convert has a case for each enumerator, so a new
// kind needs an entry in both places. Failure messages print the number, counted from 0, so "kind
// 13" is Base.
enum class Kind { Dword, SDword, Word, SWord, Byte, Flag, ULL, LL, Transition, State, Requires, Protocol, DataType, Base };

// One row: the text to convert, the return code wanted and the value wanted. The value is held in
// 64 bits whatever the width of the tested output. Rows with ok 0 carry a value of 0 that is not
// compared.
struct Case {
  Kind kind;
  const char* text;
  int ok;
  int64_t value;  // expected value when ok (bit pattern for unsigned kinds)
};

// Runs one conversion; the output starts at a sentinel so that "written only
// on success" can be checked.
int Convert(Kind k, const char* text, int64_t* out) {
  // 0x5A is 90, which fits even the 8-bit outputs, so each local can start from it without being
  // cut and widens back to the same number. No successful row expects 90, so an unwritten output
  // can't pass for a result.
  constexpr int64_t kSentinel = 0x5A;
  int ok = 0;
  *out = kSentinel;
  switch (k) {
    // Each case passes a local of exactly the type the converter writes through, then widens it.
    // Unsigned locals widen with zeros: "#xFFFFFFFF" read as Dword becomes 4294967295.
    case Kind::Dword: { uint32_t v = kSentinel; ok = EcatXmlStrToDword(text, &v); *out = v; break; }
    // Signed locals widen with their sign, so the same "#xFFFFFFFF" becomes -1 here, and
    // "#x80000000" becomes INT32_MIN.
    case Kind::SDword: { int32_t v = kSentinel; ok = EcatXmlStrToSDword(text, &v); *out = v; break; }
    case Kind::Word: { uint16_t v = kSentinel; ok = EcatXmlStrToWord(text, &v); *out = v; break; }
    case Kind::SWord: { int16_t v = kSentinel; ok = EcatXmlStrToSWord(text, &v); *out = v; break; }
    case Kind::Byte: { uint8_t v = kSentinel; ok = EcatXmlStrToByte(text, &v); *out = v; break; }
    case Kind::Flag: { uint8_t v = kSentinel; ok = EcatXmlStrToFlagByte(text, &v); *out = v; break; }
    // The top half of the unsigned range doesn't fit int64_t, so the bits are kept and the sign
    // changes: 18446744073709551615 is compared as -1.
    case Kind::ULL: { uint64_t v = kSentinel; ok = EcatCstoULL(text, &v); *out = static_cast<int64_t>(v); break; }
    case Kind::LL: { int64_t v = kSentinel; ok = EcatCstoLL(text, &v); *out = v; break; }
    // The codes expected from this conversion hold the state left in the second byte and the state
    // entered in the lowest one, with I=1, P=2, B=3, S=4 and O=8. "SO" is therefore 0x408 and "OS"
    // is 0x804.
    case Kind::Transition: { uint32_t v = kSentinel; ok = EcatXmlStrToTransition(text, &v); *out = v; break; }
    case Kind::State: { uint32_t v = kSentinel; ok = EcatXmlStrToState(text, &v); *out = v; break; }
    case Kind::Requires: { uint32_t v = kSentinel; ok = EcatXmlStrToRequiries(text, &v); *out = v; break; }
    case Kind::Protocol: { uint32_t v = kSentinel; ok = EcatXmlStrToProtocol(text, &v); *out = v; break; }
    case Kind::DataType: { uint32_t v = kSentinel; ok = EcatXmlStrToDataType(text, &v); *out = v; break; }
    // This call returns the base itself and has no success flag, so ok is set to 1 to have the
    // value compared. A base of 0 is the answer for text such as "xyz" or a bare "#x".
    case Kind::Base: *out = EcatXmlStrGetBase(text); ok = 1; break;
  }
  // Runs for each refused row, so the table needs no extra column for untouched outputs. Being an
  // EXPECT, it reports and still lets the caller compare the return code.
  if (!ok) {
    EXPECT_EQ(*out, kSentinel) << "output written on failure: " << text;
  }
  return ok;
}

}  // namespace

TEST(EcatXmlConversions, Table) {
  // Some rows differ by a detail that matters. Without a prefix, a hex letter alone switches the
  // base: "10" is 10 but "1A" is 26. For signed fields the decimal "2147483648" is refused, while
  // "#x80000000" is taken as a bit pattern. An unknown data type such as "FOO" succeeds with 0,
  // but empty text is refused.
  const Case cases[] = {
      // Bases.
      {Kind::Base, "", 1, 0}, {Kind::Base, "#x", 1, 0}, {Kind::Base, "#x1", 1, 16},
      {Kind::Base, "#1", 1, 0}, {Kind::Base, "1A", 1, 16}, {Kind::Base, "10", 1, 10},
      {Kind::Base, "xyz", 1, 0},
      // Unsigned 32.
      {Kind::Dword, "#x10", 1, 16}, {Kind::Dword, "#X10", 1, 16}, {Kind::Dword, "1A", 1, 26},
      {Kind::Dword, "10", 1, 10}, {Kind::Dword, "4294967295", 1, 4294967295},
      {Kind::Dword, "#xFFFFFFFF", 1, 4294967295},
      {Kind::Dword, " \t1001 \r\n", 1, 1001},  // blanks around are ignored
      // Not a digit of the base: refused, not 0.
      {Kind::Dword, "0x10", 0, 0}, {Kind::Dword, "-5", 0, 0}, {Kind::Dword, "12a3x", 0, 0},
      {Kind::Dword, "1 2", 0, 0}, {Kind::Dword, "#xG1", 0, 0}, {Kind::Dword, "", 0, 0},
      {Kind::Dword, "#x", 0, 0}, {Kind::Dword, "zz", 0, 0},
      // Out of the field's range: refused, not cut.
      {Kind::Dword, "4294967296", 0, 0}, {Kind::Dword, "4294967297", 0, 0},
      {Kind::Dword, "#x100000000", 0, 0},
      {Kind::Dword, "123456789012345678901234567890", 0, 0},
      {Kind::ULL, "18446744073709551615", 1, -1}, {Kind::ULL, "18446744073709551616", 0, 0},
      {Kind::ULL, "#xFFFFFFFFFFFFFFFF", 1, -1}, {Kind::ULL, "#x10000000000000000", 0, 0},
      // Signed 32: decimal in range, hex as the field's bit pattern.
      {Kind::SDword, "-5", 1, -5}, {Kind::SDword, "-2147483648", 1, INT32_MIN},
      {Kind::SDword, "2147483647", 1, INT32_MAX}, {Kind::SDword, "2147483648", 0, 0},
      {Kind::SDword, "-2147483649", 0, 0}, {Kind::SDword, "#xFFFFFFFF", 1, -1},
      {Kind::SDword, "#x044C2C52", 1, 0x044C2C52}, {Kind::SDword, "#x80000000", 1, INT32_MIN},
      {Kind::SDword, "#x100000000", 0, 0}, {Kind::SDword, "--1", 0, 0},
      {Kind::SDword, "-", 0, 0},
      {Kind::LL, "-9223372036854775808", 1, INT64_MIN}, {Kind::LL, "9223372036854775808", 0, 0},
      // 16-bit and byte.
      {Kind::Word, "65535", 1, 65535}, {Kind::Word, "70000", 0, 0}, {Kind::Word, "#x3E9", 1, 1001},
      {Kind::SWord, "-32768", 1, -32768}, {Kind::SWord, "32768", 0, 0},
      {Kind::SWord, "-32769", 0, 0}, {Kind::SWord, "#xFFFF", 1, -1},
      {Kind::Byte, "255", 1, 255}, {Kind::Byte, "300", 0, 0}, {Kind::Byte, "#xFF", 1, 255},
      {Kind::Flag, "true", 1, 1}, {Kind::Flag, "false", 1, 0}, {Kind::Flag, "7", 1, 7},
      {Kind::Flag, "TRUE", 0, 0}, {Kind::Flag, "256", 0, 0},
      // Transitions.
      {Kind::Transition, "II", 1, 0x101}, {Kind::Transition, "IP", 1, 0x102},
      {Kind::Transition, "IB", 1, 0x103}, {Kind::Transition, "PI", 1, 0x201},
      {Kind::Transition, "PP", 1, 0x202}, {Kind::Transition, "PS", 1, 0x204},
      {Kind::Transition, "BI", 1, 0x301}, {Kind::Transition, "SI", 1, 0x401},
      {Kind::Transition, "SP", 1, 0x402}, {Kind::Transition, "SS", 1, 0x404},
      {Kind::Transition, "SO", 1, 0x408}, {Kind::Transition, "OI", 1, 0x801},
      {Kind::Transition, "OP", 1, 0x802}, {Kind::Transition, "OS", 1, 0x804},
      {Kind::Transition, "ip", 0, 0}, {Kind::Transition, "IS", 0, 0},
      // States.
      {Kind::State, "PREOP", 1, 2}, {Kind::State, "SAFEOP", 1, 4}, {Kind::State, "OP", 1, 8},
      {Kind::State, "INIT", 0, 0}, {Kind::State, "op", 0, 0},
      // Requires.
      {Kind::Requires, "frame", 1, 1}, {Kind::Requires, "cycle", 1, 2},
      {Kind::Requires, "Frame", 0, 0},
      // Protocols.
      {Kind::Protocol, "AoE", 1, 1}, {Kind::Protocol, "EoE", 1, 2}, {Kind::Protocol, "CoE", 1, 3},
      {Kind::Protocol, "CANopen", 1, 3}, {Kind::Protocol, "FoE", 1, 4},
      {Kind::Protocol, "SoE", 1, 5}, {Kind::Protocol, "VoE", 1, 15},
      {Kind::Protocol, "XoE", 0, 0},
      // Data types.
      {Kind::DataType, "BOOL", 1, 1}, {Kind::DataType, "BYTE", 1, 2}, {Kind::DataType, "WORD", 1, 3},
      {Kind::DataType, "DWORD", 1, 4}, {Kind::DataType, "SINT", 1, 5}, {Kind::DataType, "USINT", 1, 6},
      {Kind::DataType, "INT", 1, 7}, {Kind::DataType, "UINT", 1, 8}, {Kind::DataType, "DINT", 1, 9},
      {Kind::DataType, "UDINT", 1, 10}, {Kind::DataType, "REAL", 1, 11},
      {Kind::DataType, "LREAL", 1, 12}, {Kind::DataType, "STRING", 1, 13},
      {Kind::DataType, "TIME", 1, 14}, {Kind::DataType, "TIME_OF_DAY", 1, 15},
      {Kind::DataType, "TOD", 1, 15}, {Kind::DataType, "DATE", 1, 16},
      {Kind::DataType, "DATE_AND_TIME", 1, 17}, {Kind::DataType, "DT", 1, 17},
      {Kind::DataType, "BIT1", 1, 18}, {Kind::DataType, "BIT8", 1, 25},
      {Kind::DataType, "INT24", 1, 26}, {Kind::DataType, "UINT24", 1, 27},
      {Kind::DataType, "INT40", 1, 28}, {Kind::DataType, "UINT40", 1, 29},
      {Kind::DataType, "INT48", 1, 30}, {Kind::DataType, "UINT48", 1, 31},
      {Kind::DataType, "INT56", 1, 32}, {Kind::DataType, "UINT56", 1, 33},
      {Kind::DataType, "LINT", 1, 34}, {Kind::DataType, "ULINT", 1, 35},
      {Kind::DataType, "GUID", 1, 42}, {Kind::DataType, "BITARR8", 1, 43},
      {Kind::DataType, "BITARR16", 1, 44}, {Kind::DataType, "BITARR32", 1, 45},
      {Kind::DataType, "ARRAY [0..7] OF BYTE", 1, 36}, {Kind::DataType, "ARRAY [0..1] OF UINT", 1, 37},
      {Kind::DataType, "ARRAY [0..1] OF INT", 1, 38}, {Kind::DataType, "ARRAY [0..1] OF SINT", 1, 39},
      {Kind::DataType, "ARRAY [0..1] OF DINT", 1, 40}, {Kind::DataType, "ARRAY [0..3] OF UDINT", 1, 41},
      {Kind::DataType, "ARRAY [0..3] OF REAL", 1, 0}, {Kind::DataType, "FOO", 1, 0},
      {Kind::DataType, "", 0, 0},
  };
  for (const Case& c : cases) {
    // Needs no initial value, because Convert stores the sentinel before it does anything else.
    int64_t out;
    int ok = Convert(c.kind, c.text, &out);
    EXPECT_EQ(ok, c.ok) << "\"" << c.text << "\" kind " << static_cast<int>(c.kind);
    // The value is compared only if both codes say success. A row with the wrong return code then
    // fails once, not a second time over a value that means nothing.
    if (ok && c.ok) {
      EXPECT_EQ(out, c.value) << "\"" << c.text << "\"";
    }
  }
}

TEST(EcatXmlConversions, HexBytes) {
  // The expected bytes are a std::string so that their count comes with them. The capacity is what
  // the converter is told, and it must not exceed the 8 bytes of the buffer in the loop below.
  struct HexCase {
    std::string text;
    uint32_t capacity;
    int ok;
    std::string bytes;  // as written
  };
  // Two digits make one byte, in either letter case: "0A1b" gives 0x0A and 0x1B. Running out of
  // room is no failure: "112233" with a capacity of 2 succeeds with 0x11 0x22 and drops the third
  // pair.
  const HexCase cases[] = {
      {"0A1b", 8, 1, "\x0A\x1B"},
      {"0A1b \n", 8, 1, "\x0A\x1B"},  // trailing blanks ignored
      {"0A1", 8, 0, ""},               // odd count
      {"", 8, 0, ""},
      {"0G", 8, 0, ""},  // not a hex digit: refused, not nibble 0
      {"zz00", 8, 0, ""},
      {"112233", 2, 1, "\x11\x22"},  // stops at the capacity
      {"0x10", 8, 0, ""},
  };
  for (const HexCase& c : cases) {
    // Filled with a byte that no row expects, so a write by a refused conversion can be seen in
    // the first element.
    uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t len = 0xDEAD;
    int ok = EcatXmlStrToHexBin(c.text.c_str(), out, c.capacity, &len);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      // Fatal on purpose: the next line builds a string of len bytes from an 8-byte array, so a
      // wrong length must stop the test before that read.
      ASSERT_EQ(len, c.bytes.size()) << c.text;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.bytes);
    } else {
      // A refused text must leave the length alone as well, so a caller can't take a stale or
      // partial count for a result.
      EXPECT_EQ(len, 0xDEADu);
      EXPECT_EQ(out[0], 0xEE);
    }
  }
}
