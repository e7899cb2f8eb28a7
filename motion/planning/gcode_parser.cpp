/*
 * Turns G-code text into blocks, one per line. Each line is first lexed from characters into
 * string tokens, and the tokens are then read into chunks, looking at the current token and at
 * most one behind it. Both steps consume a ParseStream from the front, so each reader starts where
 * the one before it stopped. Malformed input is thrown as std::invalid_argument from whatever
 * depth finds it; ParseGcode catches it and answers with a status code, a ring message and the
 * caller's vector cut back to its old length.
 */
#include "motion_engine/gcode_parser.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "gcode_message.h"

namespace gpr {

namespace {

[[noreturn]] void Fail(const char* what) { throw std::invalid_argument(what); }

// The six characters of the C locale's white space, whatever locale the host
// has set.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsRealLetter(char c) {
  switch (c) {
    case 'A': case 'B': case 'C': case 'E': case 'F': case 'I': case 'J': case 'K': case 'Q':
    case 'R': case 'S': case 'U': case 'V': case 'W': case 'X': case 'Y': case 'Z':
    case 'a': case 'b': case 'c': case 'f': case 'i': case 'j': case 'k': case 'q':
    case 'r': case 's': case 'u': case 'v': case 'w': case 'x': case 'y': case 'z':
      return true;
    default:
      return false;
  }
}

// Shares no letter with IsRealLetter. Lower-case e is in neither set, so ParseAddress refuses "e5"
// while "E5" reads as a real.
bool IsIntegerLetter(char c) {
  switch (c) {
    case 'D': case 'G': case 'H': case 'L': case 'M': case 'N': case 'O': case 'P': case 'T':
    case 'd': case 'g': case 'h': case 'l': case 'm': case 'n': case 'o': case 'p': case 't':
      return true;
    default:
      return false;
  }
}

// Whole-token conversions: a token that is not consumed to its end ("G91.1",
// "X1-2") is refused rather than cut to its leading part, and so is a value
// out of range.
bool ConvertReal(const std::string& t, double& out) {
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, out);
  // from_chars also reads spellings such as "inf" and "nan", which isfinite keeps out. On a false
  // return out may already be changed: "1-2" leaves 1 in it.
  return ec == std::errc() && ptr == end && std::isfinite(out);
}

std::int32_t ConvertInt(const std::string& t) {
  const char* end = t.data() + t.size();
  std::int32_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), end, v);
  if (ec == std::errc() && ptr == end) return v;
  // An integral real such as "1.0" still names the integer.
  double r = 0.0;
  // The range is tested before the cast because converting an out-of-range double to an integer is
  // undefined. "7.000" passes as 7; "28.1" fails the trunc test; "2147483648" overflows the
  // integer read above, then fails the upper bound here.
  if (ConvertReal(t, r) && r == std::trunc(r) && r >= std::numeric_limits<std::int32_t>::min() &&
      r <= std::numeric_limits<std::int32_t>::max()) {
    return static_cast<std::int32_t>(r);
  }
  Fail("invalid number");
}

// Whether a bracketed comment token closes its opening delimiter at its end.
bool IsClosedComment(const std::string& t, char open, char close) {
  // Counts its own pair of delimiters alone, so "(a[b)" is closed. "((a)" ends at depth 1 and
  // counts as open although its last character is a closing one.
  int depth = 0;
  for (char c : t) {
    if (c == open) ++depth;
    else if (c == close) --depth;
  }
  return depth == 0 && t.size() >= 2 && t.back() == close;
}

// The token must start with its opening delimiter, which ParseChunk has checked. "(move)" has 6
// characters and keeps the 4 from index 1; the open "((a)" has 4 and keeps 3, giving "(a)"; a lone
// "[" gives an empty text. The chunk gets both delimiters in either case, so an open comment
// prints as a closed one.
Chunk BracketComment(const std::string& t, char open, char close) {
  // A comment still open at the end of its line keeps all it holds.
  const std::size_t length = IsClosedComment(t, open, close) ? t.size() - 2 : t.size() - 1;
  return MakeComment(open, close, t.substr(1, length));
}

}  // namespace

Chunk::~Chunk() = default;

bool Chunk::Equals(const Chunk& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case ChunkKind::Comment:
      return left_delimiter_ == other.left_delimiter_ && right_delimiter_ == other.right_delimiter_ &&
             comment_text_ == other.comment_text_;
    case ChunkKind::WordAddress:
      if (word_ != other.word_ || address_.kind != other.address_.kind) return false;
      // The address kinds are already known to match here, so both sides are read as the same
      // type. An integer 1 and a real 1.0 are thus unequal, and reals compare exactly, without a
      // tolerance.
      return address_.kind == AddressKind::Real ? address_.double_value() == other.address_.double_value()
                                                : address_.int_value() == other.address_.int_value();
    case ChunkKind::Percent:
      return true;
    case ChunkKind::IsolatedWord:
      return isolated_word_ == other.isolated_word_;
  }
  return false;
}

Address MakeIntAddress(int v) {
  Address a;
  a.kind = AddressKind::Integer;
  a.value.real = 0.0;  // all eight bytes defined
  a.value.integer = v;
  return a;
}

Address MakeDoubleAddress(double v) {
  Address a;
  a.kind = AddressKind::Real;
  a.value.real = v;
  return a;
}

Chunk MakeComment(char left, char right, const std::string& text) {
  Chunk c;
  c.kind_ = ChunkKind::Comment;
  c.left_delimiter_ = left;
  c.right_delimiter_ = right;
  c.comment_text_ = text;
  return c;
}

Chunk MakePercentChunk() {
  Chunk c;
  c.kind_ = ChunkKind::Percent;
  return c;
}

Chunk MakeIsolatedWord(char letter) {
  Chunk c;
  c.kind_ = ChunkKind::IsolatedWord;
  c.isolated_word_ = letter;
  return c;
}

Chunk MakeWordInt(char letter, int v) {
  Chunk c;
  c.kind_ = ChunkKind::WordAddress;
  c.word_ = letter;
  c.address_ = MakeIntAddress(v);
  return c;
}

Chunk MakeWordDouble(char letter, double v) {
  // The 0 is a placeholder: MakeWordInt sets the chunk kind and the letter, then the whole address
  // is replaced, its kind included.
  Chunk c = MakeWordInt(letter, 0);
  c.address_ = MakeDoubleAddress(v);
  return c;
}

bool operator==(const Chunk& a, const Chunk& b) { return a.Equals(b); }
bool operator!=(const Chunk& a, const Chunk& b) { return !a.Equals(b); }

std::ostream& operator<<(std::ostream& out, const Chunk& chunk) {
  switch (chunk.kind()) {
    case ChunkKind::Comment:
      // A line comment carries ';' as both delimiters, so it prints with a second ';' behind its
      // text.
      return out << chunk.left_delimiter() << chunk.comment_text() << chunk.right_delimiter();
    case ChunkKind::WordAddress:
      out << chunk.word();
      // Reals follow the stream's own format. At the default precision of six digits 1.2345678
      // prints as 1.23457, so printed text need not parse back to an equal chunk.
      if (chunk.address().kind == AddressKind::Real) return out << chunk.address().double_value();
      return out << chunk.address().int_value();
    case ChunkKind::Percent:
      return out << '%';
    case ChunkKind::IsolatedWord:
      return out << chunk.isolated_word();
  }
  return out;
}

// The slash mark is not printed, and a space follows each chunk, the last one included.
std::ostream& operator<<(std::ostream& out, const Block& block) {
  if (block.has_line_number) out << 'N' << block.line_number << ' ';
  for (const Chunk& c : block.chunks) out << c << ' ';
  return out;
}

// ---- characters -----------------------------------------------------------

bool IsNumChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

void IgnoreWhitespace(ParseStream<char>& s) {
  while (s.chars_left() && IsBlank(s.next())) s.advance();
}

// Copies what is left without consuming it.
std::string StringRemaining(const ParseStream<char>& s) {
  const auto& e = s.elements();
  return std::string(e.begin() + s.index(), e.end());
}

void ParseChar(char c, ParseStream<char>& s) {
  if (!s.chars_left() || s.next() != c) Fail("invalid data");
  s.advance();
}

// A missing slash is an answer here, not an error as in ParseChar, and leaves the stream where it
// was.
bool ParseSlash(ParseStream<char>& s) {
  if (!s.chars_left() || s.next() != '/') return false;
  s.advance();
  return true;
}

// Gathers number characters without checking their shape: "1-2" and ".." each come out as one
// token, which the whole-token conversions refuse later. '+' and exponent letters end the run, so
// "X1E5" lexes as X, 1, E, 5, two words.
std::string DigitString(ParseStream<char>& s) {
  std::string out;
  while (s.chars_left() && IsNumChar(s.next())) {
    out += s.next();
    s.advance();
  }
  return out;
}

// Must start on the opening delimiter; otherwise depth is below 1 after the first character and
// the loop stops there. For "(a(b)c)" the depth goes 1, 2, 1, 0 and the token ends at the last
// bracket. Delimiters stay in the result, as ParseChunk recognises a comment by its first
// character.
std::string ParseCommentWithDelimiters(char open, char close, ParseStream<char>& s) {
  std::string out;
  int depth = 0;
  while (s.chars_left()) {
    const char c = s.next();
    if (c == open) ++depth;
    else if (c == close) --depth;
    out += c;
    s.advance();
    if (depth < 1) break;
  }
  return out;
}

// Blanks must be skipped beforehand, since one met here would become a token of its own. Apart
// from numbers and bracketed comments, a token is a single character.
std::string LexToken(ParseStream<char>& s) {
  if (!s.chars_left()) Fail("invalid data");
  const char c = s.next();
  if (IsNumChar(c)) return DigitString(s);
  if (c == ')' || c == ']') Fail("invalid data");
  if (c == '(') return ParseCommentWithDelimiters('(', ')', s);
  if (c == '[') return ParseCommentWithDelimiters('[', ']', s);
  s.advance();
  return std::string(1, c);
}

std::vector<std::string> LexBlock(const std::string& line) {
  ParseStream<char> s(std::vector<char>(line.begin(), line.end()));
  std::vector<std::string> tokens;
  tokens.reserve(10);
  // Behind a ';' the rest of the line is comment text: a closing bracket
  // there closes nothing and is no error.
  bool line_comment = false;
  while (s.chars_left()) {
    IgnoreWhitespace(s);
    // Trailing blanks, such as the '\r' of a CRLF line end, can use up the stream, and LexToken
    // throws on an empty one.
    if (!s.chars_left()) break;
    if (line_comment && (s.next() == ')' || s.next() == ']')) {
      tokens.emplace_back(1, s.next());
      s.advance();
      continue;
    }
    tokens.push_back(LexToken(s));
    // A ';' inside a bracketed comment is part of a longer token and does not match here.
    if (tokens.back() == ";") line_comment = true;
  }
  return tokens;
}

// ---- tokens ---------------------------------------------------------------

int ParseInt(ParseStream<std::string>& s) {
  if (!s.chars_left()) Fail("no chars left");
  const int v = ConvertInt(s.next());
  // Reached after a successful conversion, so a throw leaves the offending token as the next one.
  s.advance();
  return v;
}

double ParseDouble(ParseStream<std::string>& s) {
  if (!s.chars_left()) Fail("no chars left");
  double v = 0.0;
  if (!ConvertReal(s.next(), v)) Fail("invalid number");
  s.advance();
  return v;
}

// The letter decides the type, not the way the number is written: "X1" gives the real 1.0 and
// "G1.0" the integer 1.
Address ParseAddress(char letter, ParseStream<std::string>& s) {
  if (IsRealLetter(letter)) return MakeDoubleAddress(ParseDouble(s));
  if (IsIntegerLetter(letter)) return MakeIntAddress(ParseInt(s));
  Fail("invalid data");
}

namespace {
char ParseLetter(ParseStream<std::string>& s) {
  if (!s.chars_left()) Fail("no chars left");
  // Tests the length and not the character, so "/" passes as an isolated word. For a word with a
  // number ParseAddress then checks the letter.
  if (s.next().size() != 1) Fail("invalid data");
  const char c = s.next()[0];
  s.advance();
  return c;
}
}  // namespace

Chunk ParseWordAddress(ParseStream<std::string>& s) {
  const char letter = ParseLetter(s);
  const Address a = ParseAddress(letter, s);
  return a.kind == AddressKind::Real ? MakeWordDouble(letter, a.double_value()) : MakeWordInt(letter, a.int_value());
}

Chunk ParseIsolatedWord(ParseStream<std::string>& s) { return MakeIsolatedWord(ParseLetter(s)); }

// Takes all tokens left, so a line comment is the last chunk of its block. The blanks were dropped
// by the lexer and the tokens are joined without any: "a b" becomes "ab".
std::string ParseLineCommentWithDelimiter(std::string /*delimiter*/, ParseStream<std::string>& s) {
  std::string out;
  while (s.chars_left()) {
    out += s.next();
    s.advance();
  }
  return out;
}

// Unlike the character version, this drops the delimiters at each depth: the tokens ( a ( b ) ) c
// give "ab" and leave the stream at c.
std::string ParseCommentWithDelimiters(std::string open, std::string close, ParseStream<std::string>& s) {
  std::string out;
  int depth = 0;
  while (s.chars_left()) {
    const std::string& t = s.next();
    if (t == open) ++depth;
    else if (t == close) --depth;
    else out += t;
    s.advance();
    if (depth < 1) break;
  }
  return out;
}

Chunk ParseChunk(ParseStream<std::string>& s) {
  if (!s.chars_left()) Fail("no chars left");
  const std::string& t = s.next();
  if (!t.empty() && t[0] == '[') {
    Chunk c = BracketComment(t, '[', ']');
    s.advance();
    return c;
  }
  if (!t.empty() && t[0] == '(') {
    Chunk c = BracketComment(t, '(', ')');
    s.advance();
    return c;
  }
  if (t == "%") {
    s.advance();
    return MakePercentChunk();
  }
  if (t == ";") {
    s.advance();
    return MakeComment(';', ';', ParseLineCommentWithDelimiter(";", s));
  }
  // A letter needs some token behind it, which peek_after below relies on too. "M" at the end of a
  // line is refused, while in "M X1" it becomes an isolated word because X starts no number.
  if (s.remaining() == 1) Fail("G-code file is ill-formed");
  const std::string& after = s.peek_after();
  // Judged by the first character alone: "G-" is taken for a word with a number and fails in the
  // conversion.
  if (!after.empty() && IsNumChar(after[0])) return ParseWordAddress(s);
  return ParseIsolatedWord(s);
}

bool IsSlash(const std::string& t) { return t == "/"; }

bool ParseSlash(ParseStream<std::string>& s) {
  if (!s.chars_left() || !IsSlash(s.next())) return false;
  s.advance();
  return true;
}

std::pair<bool, int> ParseLineNumber(ParseStream<std::string>& s) {
  // Files are written in either case: "n10" numbers its line as "N10" does.
  if (!s.chars_left() || (s.next() != "N" && s.next() != "n")) return {false, -1};
  s.advance();
  // Once an N is taken an integer must follow, or ParseInt throws. A line may itself say N-1, so
  // the flag and not the -1 tells whether a number was given.
  return {true, ParseInt(s)};
}

Block ParseTokens(const std::vector<std::string>& tokens) {
  Block block;
  if (tokens.empty()) return block;
  ParseStream<std::string> s(tokens);
  // The order is fixed: slash, line number, chunks. "/N20" sets both marks, but in "N5 /G1" the
  // slash comes too late and is read as an isolated word; a later N is likewise an ordinary
  // integer word.
  block.slashed_out = ParseSlash(s);
  const auto [has, number] = ParseLineNumber(s);
  block.has_line_number = has;
  block.line_number = number;
  while (s.chars_left()) block.chunks.push_back(ParseChunk(s));
  return block;
}

// ---- whole text -----------------------------------------------------------

unsigned ParseGcode(const std::string& text, std::vector<Block>* blocks) {
  if (blocks == nullptr) return kGcodeIllFormed;
  // Only what this call appends is ever taken back out.
  const std::size_t first = blocks->size();
  const auto drop_appended = [&] { blocks->erase(blocks->begin() + static_cast<std::ptrdiff_t>(first), blocks->end()); };
  // A first guess of one block per 40 characters, 100 for a text of 4000; the vector grows past it
  // if needed. Nothing is appended yet, so a throw here needs no clean-up.
  blocks->reserve(first + static_cast<std::size_t>(static_cast<double>(text.size()) / 40.0));

  std::uint32_t line_counter = 1;
  std::size_t pos = 0;
  try {
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      try {
        Block block = ParseTokens(LexBlock(line));
        if (!block.has_line_number) {
          block.has_line_number = true;
          block.line_number = static_cast<std::int32_t>(line_counter);
        }
        blocks->push_back(std::move(block));
      } catch (const std::invalid_argument&) {
        // Carries the position in the text, not the line's own N number.
        detail::PostGcodeMessage(detail::kCodeGcodeError, line_counter, line.data(), line.size());
        // One bad line rejects the whole text, so the blocks of the good lines before it go as
        // well.
        drop_appended();
        return kGcodeIllFormed;
      }
      // Steps over the newline. For "G0\n" this gives 3, the text's size, so a final newline adds
      // no empty block; without one the position ends past the size, which also stops the loop.
      pos = end + 1;
      ++line_counter;
    }
  } catch (...) {
    // Running out of memory is the caller's to handle; the output is left as
    // it was found.
    drop_appended();
    throw;
  }
  return 0;
}

}  // namespace gpr
