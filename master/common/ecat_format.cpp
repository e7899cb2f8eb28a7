/*
 * Formats printf-style text into a bounded buffer, with one set of templates serving both char and
 * char16_t. The exported functions pass their argument list to FormatCore, which gives FormatList
 * a copy of it; FormatList parses the format, fetches each argument and lets NumberToText or
 * CopyString write into the room that is left. The running count of stored characters ties these
 * steps together, since it fixes both where the next piece goes and how much room it has. A -1
 * from either helper ends the call, and the text stored up to then stays in the buffer.
 */
#include "ecat_format.h"

#include <stddef.h>

namespace {

constexpr int32_t kFail = -1;
constexpr uint32_t kMaxRoom = 0x7FFFFFFFu;

// Needs count <= size, or the unsigned subtraction wraps. The cap keeps sizes above 0x7FFFFFFF
// from turning into a negative room.
int32_t RoomOf(uint32_t size, uint32_t count) {
  const uint32_t room = size - count;
  return static_cast<int32_t>(room > kMaxRoom ? kMaxRoom : room);
}

// Digits of magnitude, then pad, sign and digits into output; U is wide
// enough for the value (pointers need 64 bits on 64-bit builds).
template <class Ch, class U>
int32_t NumberToText(U magnitude, Ch* output, int32_t room, int32_t width, Ch pad, uint32_t base, bool negative,
                     bool upper) {
  // A base of 1 would never run out of digits, and above 36 there are no
  // digit characters left.
  if (base < 2 || base > 36 || room <= 0 || output == nullptr || (room == 1 && negative)) return kFail;
  // Base 2 is the longest case, one digit per bit, so 64 entries hold any 64-bit value.
  Ch digits[sizeof(U) * 8];
  int32_t n = 0;
  // Digits come out lowest first and are written back in reverse. Testing after the division gives
  // the value 0 its single digit.
  do {
    const uint32_t d = static_cast<uint32_t>(magnitude % base);
    digits[n++] = static_cast<Ch>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + (d - 10));
    magnitude /= base;
  } while (magnitude != 0);

  int32_t pos = 0;
  // The width is compared with the digit count alone, so a sign comes on top: -42 at width 5 gives
  // three pads, the sign and two digits, six characters.
  for (int32_t i = n; i < width; ++i) {
    if (pos >= room) return kFail;
    output[pos++] = pad;
  }
  if (negative) {
    if (pos >= room) return kFail;
    output[pos++] = static_cast<Ch>('-');
  }
  while (n > 0) {
    if (pos >= room) return kFail;
    output[pos++] = digits[--n];
  }
  // The terminator needs a place too: 12 in a room of 2 stores both digits and still returns -1,
  // without a terminator.
  if (pos >= room) return kFail;
  output[pos] = 0;
  return pos;
}

template <class Ch>
int32_t CopyString(Ch* output, int32_t room, const Ch* text) {
  if (output == nullptr || room <= 0) return kFail;
  if (text == nullptr) {
    output[0] = 0;
    return kFail;
  }
  int32_t n = 0;
  while (n < room && text[n] != 0) ++n;
  // n stops short of room only if the terminator was found inside it, so the copy up to and
  // including index n fits.
  if (n < room) {
    for (int32_t i = 0; i <= n; ++i) output[i] = text[i];
    return n;
  }
  // With room 8, "0123456789" becomes "0123..." and a terminator: four characters, three dots at 4
  // to 6, the zero at 7.
  if (room >= 4) {
    for (int32_t i = 0; i < room - 4; ++i) output[i] = text[i];
    output[room - 4] = output[room - 3] = output[room - 2] = static_cast<Ch>('.');
    output[room - 1] = 0;
  } else {
    output[0] = 0;
  }
  return kFail;
}

template <class Ch>
constexpr Ch kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};

// Length modifiers: none, l and w take 32 bits; h 16 bits of the 32-bit
// slot; ll and j 64 bits; z a size.
enum class Length { k32, k16, k64, kSize };

// The helpers take the list by pointer so that the caller's list advances
// (va_list is an array on some ABIs, a structure on others).
int64_t SignedArgument(va_list* args, Length length) {
  switch (length) {
    case Length::k16:
      // A short is promoted to int when passed, so the whole slot is read and then cut: 0x18000
      // keeps 0x8000, which is -32768.
      return static_cast<int16_t>(va_arg(*args, int32_t));
    case Length::k64:
      return va_arg(*args, long long);
    case Length::kSize:
      // Going through ptrdiff_t restores the sign at the width of a size, so a size_t made from -5
      // reads as -5 on 32-bit builds too.
      return static_cast<int64_t>(static_cast<ptrdiff_t>(va_arg(*args, size_t)));
    case Length::k32:
      break;
  }
  return va_arg(*args, int32_t);
}

uint64_t UnsignedArgument(va_list* args, Length length) {
  switch (length) {
    case Length::k16:
      return static_cast<uint16_t>(va_arg(*args, uint32_t));
    case Length::k64:
      return va_arg(*args, unsigned long long);
    case Length::kSize:
      return va_arg(*args, size_t);
    case Length::k32:
      break;
  }
  return va_arg(*args, uint32_t);
}

template <class Ch>
int32_t FormatList(Ch* buffer, uint32_t size, const Ch* format, va_list* args) {
  if (buffer == nullptr || format == nullptr) return kFail;
  uint32_t count = 0;
  const Ch* f = format;
  for (;;) {
    Ch c = *f;
    if (c == 0) {
      // Text that fills the buffer exactly gets no terminator: "abcdefgh" with size 8 returns 8,
      // and callers must go by the count.
      if (count < size) buffer[count] = 0;
      return static_cast<int32_t>(count);
    }
    // Full buffer with format left: callers that need a terminator keep the
    // last character free themselves.
    if (count >= size) return static_cast<int32_t>(count);
    ++f;
    if (c != '%') {
      buffer[count++] = c;
      continue;
    }

    bool alternate = false, zero = false, lengthSeen = false;
    Length length = Length::k32;
    int32_t width = 0;
    for (;;) {
      c = *f;
      // The format ended inside a conversion, as in "abc%": the call fails with "abc" stored and
      // no terminator added.
      if (c == 0) return kFail;
      ++f;
      const bool flagsEmpty = !alternate && !zero && !lengthSeen;
      if (c == '#') {
        if (!flagsEmpty) return kFail;
        alternate = true;
      } else if (c == '0' && flagsEmpty) {
        zero = true;
      } else if (c == ' ' || c == '+' || c == '-') {
        // These flags are accepted without effect, so "%-5d" still pads on the left; after '#', a
        // zero flag or a length they fail.
        if (!flagsEmpty) return kFail;
      } else if (c >= '0' && c <= '9') {
        // Saturate: such a width can never fit and fails in the number step.
        width = width > 0x0CCCCCCB ? 0x7FFFFFFF : width * 10 + static_cast<int32_t>(c - '0');
      } else if (c == '.') {
        // A point changes nothing in the width, so digits after it go on building the same number:
        // "%1.2d" has width 12.
        if (lengthSeen) return kFail;
      } else if (c == 'h' || c == 'l' || c == 'w' || c == 'z' || c == 'j') {
        if (lengthSeen) return kFail;
        lengthSeen = true;
        if (c == 'h') length = Length::k16;
        if (c == 'j') length = Length::k64;
        if (c == 'z') length = Length::kSize;
        // "ll" is one modifier: a 64-bit argument.
        if (c == 'l' && *f == 'l') {
          ++f;
          length = Length::k64;
        }
      } else {
        break;
      }
    }

    int32_t written = 0;
    switch (c) {
      case 'c':
      case 'C':
        // One place is free here because count < size was checked before the conversion was
        // parsed. Width is ignored, and no terminator is stored with the character.
        buffer[count] = static_cast<Ch>(va_arg(*args, int));
        written = 1;
        break;
      case '%':
        buffer[count] = static_cast<Ch>('%');
        written = 1;
        break;
      case 'd':
      case 'i': {
        const int64_t v = SignedArgument(args, length);
        const bool negative = v < 0;
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
        // magnitude has no signed form.
        const uint64_t magnitude = negative ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        // Pads are written before the sign, so a negative number gets spaces even with the zero
        // flag; zeros would give "000-42".
        written = NumberToText<Ch, uint64_t>(magnitude, buffer + count, RoomOf(size, count), width,
                                             static_cast<Ch>(zero && !negative ? '0' : ' '), 10, negative, false);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        const uint64_t v = UnsignedArgument(args, length);
        uint32_t base = 10;
        if (c == 'o') base = 8;
        if (c == 'x' || c == 'X') base = 16;
        // The prefix is stored ahead of the padding and outside the width: 255 with "%#5x" gives
        // "0x   ff". It may use up the buffer, and the number step then gets room 0 and fails.
        if (alternate && c != 'u') {
          const Ch prefix[2] = {static_cast<Ch>('0'), c};
          const uint32_t n = c == 'o' ? 1 : 2;
          for (uint32_t i = 0; i < n; ++i) {
            if (count >= size) return kFail;
            buffer[count++] = prefix[i];
          }
        }
        written = NumberToText<Ch, uint64_t>(v, buffer + count, RoomOf(size, count), width,
                                             static_cast<Ch>(zero ? '0' : ' '), base, false, c == 'X');
        break;
      }
      case 'p': {
        const void* p = va_arg(*args, const void*);
        if (p == nullptr) {
          written = CopyString<Ch>(buffer + count, RoomOf(size, count), kNull<Ch>);
        } else {
          // Pointers are padded with zeros to 8 digits unless a width is given, so 0x1F prints as
          // 0000001F and with "%4p" as 001F.
          written = NumberToText<Ch, uintptr_t>(reinterpret_cast<uintptr_t>(p), buffer + count,
                                                RoomOf(size, count), width != 0 ? width : 8,
                                                static_cast<Ch>('0'), 16, false, true);
        }
        break;
      }
      case 's':
      case 'S': {
        const Ch* s = va_arg(*args, const Ch*);
        // The string must have the character type of the format, whatever length modifier is
        // given.
        written = CopyString<Ch>(buffer + count, RoomOf(size, count), s != nullptr ? s : kNull<Ch>);
        break;
      }
      // The double has to be taken off the list, or the next conversion would read it; written
      // stays 0, so nothing is printed.
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
        (void)va_arg(*args, double);
        break;
      default:
        return kFail;
    }
    if (written < 0) return kFail;
    count += static_cast<uint32_t>(written);
  }
}

template <class Ch>
int32_t FormatCore(Ch* buffer, uint32_t size, const Ch* format, va_list args) {
  va_list own;
  // Where va_list is an array type, the parameter has decayed to a pointer and &args would have
  // the wrong type. The local copy gives FormatList a real va_list to point at.
  va_copy(own, args);
  const int32_t result = FormatList<Ch>(buffer, size, format, &own);
  va_end(own);
  return result;
}

}  // namespace

extern "C" {

int32_t EcatFormatVA(char* buffer, uint32_t size, const char* format, va_list args) {
  return FormatCore<char>(buffer, size, format, args);
}

// Same entry points under their other names.
int32_t EcatFormatV(char* buffer, uint32_t size, const char* format, va_list args)
    __attribute__((alias("EcatFormatVA")));

int32_t EcatFormat(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t result = FormatCore<char>(buffer, size, format, args);
  va_end(args);
  return result;
}

int32_t ecatsprintf(char* buffer, uint32_t size, const char* format, ...) __attribute__((alias("EcatFormat")));

int32_t EcatFormatVW(char16_t* buffer, uint32_t size, const char16_t* format, va_list args) {
  return FormatCore<char16_t>(buffer, size, format, args);
}

int32_t ecatwsprintf(char16_t* buffer, uint32_t size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t result = FormatCore<char16_t>(buffer, size, format, args);
  va_end(args);
  return result;
}

int32_t EcatFormatCopyStringA(char* output, int32_t room, const char* text) {
  return CopyString<char>(output, room, text);
}

int32_t EcatFormatCopyStringW(char16_t* output, int32_t room, const char16_t* text) {
  return CopyString<char16_t>(output, room, text);
}

int32_t EcatFormatInt32ToStringA(uint32_t value, char* output, int32_t room, int32_t width, char pad, uint32_t base,
                                 int32_t negative, int32_t upper) {
  // The sign comes from negative, not from value: 0xFFFFFFFB with negative set has magnitude 5 and
  // prints as -5.
  const uint32_t magnitude = negative != 0 ? 0u - value : value;
  return NumberToText<char, uint32_t>(magnitude, output, room, width, pad, base, negative != 0, upper != 0);
}

int32_t EcatFormatInt32ToStringW(uint32_t value, char16_t* output, int32_t room, int32_t width, char16_t pad,
                                 uint32_t base, int32_t negative, int32_t upper) {
  const uint32_t magnitude = negative != 0 ? 0u - value : value;
  return NumberToText<char16_t, uint32_t>(magnitude, output, room, width, pad, base, negative != 0, upper != 0);
}

}  // extern "C"
