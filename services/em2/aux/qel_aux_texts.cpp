// The plug-in's code-to-text tables and the bit-level load and save of a
// variable in a byte buffer.
#include <cstring>
#include <iterator>

#include "service_ecatmqel2/qel_aux.h"

namespace {

struct CodeText {
  uint32_t code;
  const char* text;
};

// Scans from the front and returns the first match, or otherwise when no row has the code. The
// array reference lets the compiler deduce n, so a table can grow without a separate count.
template <std::size_t n>
const char* Lookup(const CodeText (&table)[n], uint32_t code, const char* otherwise) {
  for (const CodeText& row : table) {
    if (row.code == code) return row.text;
  }
  return otherwise;
}

// The codes have gaps, so the table is searched, not indexed: 8 gives "Operational", while 5 falls
// through to the caller's text.
constexpr CodeText kStates[] = {{0, "Undefined"},        {1, "Init"},       {2, "Pre-Operational"},
                                {3, "Bootstrap"},        {4, "Safe-Operational"}, {8, "Operational"}};

// Indexed directly by the type code, so a name's position is its code: STRING stands at 13. A name
// inserted in the middle would shift every later code.
constexpr const char* kDataTypes[] = {
    "UNKNOWN", "BOOL",  "BYTE",   "WORD",   "DWORD",  "SINT",   "USINT",   "INT",     "UINT",    "DINT",
    "UDINT",   "REAL",  "LREAL",  "STRING", "TIME",   "TIME_OF_DAY", "DATE", "DATE_AND_TIME", "BIT1", "BIT2",
    "BIT3",    "BIT4",  "BIT5",   "BIT6",   "BIT7",   "BIT8",   "INT24",   "UINT24",  "INT40",   "UINT40",
    "INT48",   "UINT48", "INT56", "UINT56", "INT64",  "UINT64", "ARRBYTE", "ARRUINT", "ARRINT",  "ARRSINT",
    "ARRDINT", "ARRUDINT", "GUID", "BITARR8", "BITARR16", "BITARR32"};
static_assert(std::size(kDataTypes) == 46, "data types 0 to 45");

constexpr CodeText kObjectCodes[] = {{0, "NOT SET"}, {2, "DOMAIN"}, {5, "DEF TYPE"}, {6, "DEF STRUCT"},
                                     {7, "VARIABLE"}, {8, "ARRAY"},  {9, "RECORD"}};

constexpr CodeText kOdDataTypes[] = {
    {0, "NOT SET"},          {1, "BOOLEAN"},         {2, "INTEGER8"},        {3, "INTEGER16"},
    {4, "INTEGER32"},        {5, "UNSIGNED8"},       {6, "UNSIGNED16"},      {7, "UNSIGNED32"},
    {8, "REAL32"},           {9, "VISIBLE STRING"},  {10, "OCTET STRING"},   {11, "UNICODE STRING"},
    {12, "TIME OF DAY"},     {13, "TIME DIFFERENCE"}, {15, "DOMAIN"},        {16, "INTEGER24"},
    {17, "REAL64"},          {18, "INTEGER40"},      {19, "INTEGER48"},      {20, "INTEGER56"},
    {21, "INTEGER64"},       {22, "UNSIGNED24"},     {24, "UNSIGNED40"},     {25, "UNSIGNED48"},
    {26, "UNSIGNED56"},      {27, "UNSIGNED64"},     {30, "BYTE"},           {33, "PDO MAPPING"},
    {35, "IDENTITY"},        {37, "COMMAND PAR"},    {40, "ENUM DATA TTYPE"}, {41, "SYNC PAR"},
    {45, "BITARR8"},         {46, "BITARR16"},       {47, "BITARR32"},       {48, "BIT1"},
    {49, "BIT2"},            {50, "BIT3"},           {51, "BIT4"},           {52, "BIT5"},
    {53, "BIT6"},            {54, "BIT7"},           {55, "BIT8"}};

// One group of the access text: its title, then one mark per set bit, the
// last comma turned into the group's closing space.
struct AccessGroup {
  const char* title;
  uint32_t firstBit;
  // A null ends the list early. With a null first mark the group is a single flag, and its title,
  // trailing space included, is the whole text.
  const char* marks[3];
};

// Rows are in output order, and their bit ranges must not overlap. Bits from 10 up leave no trace
// in the text.
constexpr AccessGroup kAccessGroups[] = {{"R:", 0, {"P,", "S,", "O,"}},
                                         {"W:", 3, {"P,", "S,", "O,"}},
                                         {"PDO:", 6, {"RX,", "TX,", nullptr}},
                                         {"BCKP ", 8, {nullptr, nullptr, nullptr}},
                                         {"STNG ", 9, {nullptr, nullptr, nullptr}}};

// The longest text, every bit set, has 36 characters.
thread_local char t_accessText[40];

// Checks shared by load and save: pointers, a size of 0, the variable
// inside the buffer, and at most 64 bits unless byte-aligned.
bool VariableFits(const void* buffer, uint32_t bufferSize, const void* value, uint32_t bitSize,
                  uint32_t bitOffset) {
  if (buffer == nullptr || value == nullptr || bitSize == 0) return false;
  // The variable's end in whole bytes, rounded up: offset 6 and size 4 give 17 / 8 = 2. The 64-bit
  // sum keeps a large offset plus size from wrapping and passing the test below.
  const uint64_t end = (static_cast<uint64_t>(bitOffset) + bitSize + 7) / 8;
  if (end > bufferSize) return false;
  const bool aligned = bitOffset % 8 == 0 && bitSize % 8 == 0;
  return aligned || bitSize <= 64;
}

// The mask of the used bits of value byte `index` of a bitSize-bit value.
uint8_t ByteMask(uint32_t bitSize, uint32_t index) {
  // index must lie within the value, or the subtraction wraps and the mask becomes 0xFF. For 12
  // bits, byte 1 has 4 bits left and the mask 0x0F.
  const uint32_t left = bitSize - index * 8;
  return left >= 8 ? 0xFF : static_cast<uint8_t>((1u << left) - 1);
}

}  // namespace

extern "C" {

const char* QELAUXGetBoolString(uint32_t value) { return value != 0 ? "TRUE" : "FALSE"; }

const char* QELAUXGetStateString(uint32_t state) { return Lookup(kStates, state, "Invalid state"); }

const char* QELAUXGetDataTypeString(uint32_t type) {
  return type < std::size(kDataTypes) ? kDataTypes[type] : "Invalid data type";
}

const char* QELAUXGetODObjectCodeString(uint32_t code) { return Lookup(kObjectCodes, code, "UNKNOWN"); }

const char* QELAUXGetODDataTypeString(uint32_t type) {
  // The two ranges are decided before the table, whose codes are all below 64; a gap there, such
  // as 14, gives "UNKNOWN".
  if (type > 95) return "DEVICE PROFILE SPECIFIC";
  if (type >= 64) return "VENDOR SPECIFIC";
  return Lookup(kOdDataTypes, type, "UNKNOWN");
}

// Builds the text in the calling thread's buffer, so the result holds until the same thread calls
// again. Bits 0, 3 and 6 (0x49) give "R:P W:P PDO:RX " with the trailing space kept, and 0 gives
// an empty string.
const char* QELAUXGetODObjectAccessString(uint32_t access) {
  char* text = t_accessText;
  std::size_t length = 0;
  auto append = [&](const char* part) {
    const std::size_t n = std::strlen(part);
    std::memcpy(text + length, part, n);
    length += n;
  };
  for (const AccessGroup& group : kAccessGroups) {
    if (group.marks[0] == nullptr) {
      if ((access >> group.firstBit & 1u) != 0) append(group.title);
      continue;
    }
    const std::size_t start = length;
    append(group.title);
    bool any = false;
    // The null test also keeps the PDO group from reaching bit 8, which belongs to the next group.
    for (uint32_t i = 0; i < 3 && group.marks[i] != nullptr; ++i) {
      if ((access >> (group.firstBit + i) & 1u) == 0) continue;
      append(group.marks[i]);
      any = true;
    }
    if (any) {
      text[length - 1] = ' ';
    } else {
      // No mark was set, so the title is taken back.
      length = start;
    }
  }
  text[length] = '\0';
  return text;
}

void QELAUXDumpData(void*) {}

// Bits count from the least significant end of each byte, and the value lands in the destination's
// low bits, lowest byte first. Offset 6 and size 4 over bytes 0xC0, 0x02 give 0x02C0 >> 6 = 0x0B.
// Unused top bits of the last value byte become 0.
uint32_t QELAUXLoadVarFromBuff(const uint8_t* buffer, uint32_t bufferSize, void* destination, uint32_t bitSize,
                               uint32_t bitOffset) {
  if (!VariableFits(buffer, bufferSize, destination, bitSize, bitOffset)) return ECAT_E_INVALIDARG;
  auto* out = static_cast<uint8_t*>(destination);
  const uint8_t* first = buffer + bitOffset / 8;
  const uint32_t shift = bitOffset % 8;
  if (shift == 0 && bitSize % 8 == 0) {
    std::memcpy(out, first, bitSize / 8);
    return ECAT_S_NOERROR;
  }
  // Value byte i is made of buffer bytes i and i + 1 of the variable; a byte
  // past the variable's last one is never read.
  const uint32_t covered = (shift + bitSize + 7) / 8;
  const uint32_t bytes = (bitSize + 7) / 8;
  for (uint32_t i = 0; i < bytes; ++i) {
    uint32_t word = first[i];
    if (i + 1 < covered) word |= static_cast<uint32_t>(first[i + 1]) << 8;
    out[i] = static_cast<uint8_t>(word >> shift) & ByteMask(bitSize, i);
  }
  return ECAT_S_NOERROR;
}

// The reverse of the load: 0x0B at offset 6 with size 4 gives mask 0x03C0 and bits 0x02C0, so the
// first byte takes its top two bits from 0xC0 and the second its lowest two from 0x02.
uint32_t QELAUXSaveVarToBuff(uint8_t* buffer, uint32_t bufferSize, const void* source, uint32_t bitSize,
                             uint32_t bitOffset) {
  if (!VariableFits(buffer, bufferSize, source, bitSize, bitOffset)) return ECAT_E_INVALIDARG;
  const auto* in = static_cast<const uint8_t*>(source);
  uint8_t* first = buffer + bitOffset / 8;
  const uint32_t shift = bitOffset % 8;
  if (shift == 0 && bitSize % 8 == 0) {
    std::memcpy(first, in, bitSize / 8);
    return ECAT_S_NOERROR;
  }
  // Value byte i lands in buffer bytes i and i + 1 of the variable; bits
  // outside the variable keep their value.
  const uint32_t bytes = (bitSize + 7) / 8;
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint32_t mask = static_cast<uint32_t>(ByteMask(bitSize, i)) << shift;
    const uint32_t bits = (static_cast<uint32_t>(in[i]) << shift) & mask;
    first[i] = static_cast<uint8_t>((first[i] & ~mask) | bits);
    // A zero high half means the variable does not reach the next byte, which may lie past the
    // buffer's end. Any next round's mask spares the low bits stored here.
    if ((mask >> 8) != 0) first[i + 1] = static_cast<uint8_t>((first[i + 1] & ~(mask >> 8)) | (bits >> 8));
  }
  return ECAT_S_NOERROR;
}

}  // extern "C"
