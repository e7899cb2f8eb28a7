// G-code lexer and parser: text in, one block of chunks per line out.
//
// Inside the lexer and the parser a malformed line raises
// std::invalid_argument; ParseGcode turns that into one ring message and the
// status 1298.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "motion_engine/api.h"

namespace gpr {

// A cursor over its own copy of a sequence.
template <class T>
class ParseStream {
 public:
  explicit ParseStream(std::vector<T> elements) : elements_(std::move(elements)) {}

  bool chars_left() const { return index_ < elements_.size(); }
  const T& next() const { return elements_[index_]; }
  // The element after the current one; the caller checks there is one.
  const T& peek_after() const { return elements_[index_ + 1]; }
  std::size_t remaining() const { return elements_.size() - index_; }
  void advance() { ++index_; }
  std::uint32_t index() const { return index_; }
  const std::vector<T>& elements() const { return elements_; }

 private:
  std::uint32_t index_ = 0;
  std::vector<T> elements_;
};

enum class AddressKind : std::uint32_t { Integer = 0, Real = 1 };

// The value of a word: a signed 32-bit integer or a real, chosen by kind.
struct Address {
  AddressKind kind = AddressKind::Integer;
  union Value {
    std::int32_t integer;
    double real;
  } value{0};

  std::int32_t int_value() const { return value.integer; }
  double double_value() const { return value.real; }
};
static_assert(sizeof(Address::Value) == 8, "one 8-byte value");
static_assert(sizeof(AddressKind) == 4 && sizeof(std::int32_t) == 4);

enum class ChunkKind : std::uint32_t { Comment = 0, WordAddress = 1, Percent = 2, IsolatedWord = 3 };

// One element of a block. Only the fields of its kind carry meaning; the
// others hold neutral values.
class AXO_API Chunk {
 public:
  Chunk() = default;
  Chunk(const Chunk&) = default;
  Chunk& operator=(const Chunk&) = default;
  Chunk(Chunk&&) noexcept = default;
  Chunk& operator=(Chunk&&) noexcept = default;
  virtual ~Chunk();
  virtual bool Equals(const Chunk& other) const;

  ChunkKind kind() const { return kind_; }
  char left_delimiter() const { return left_delimiter_; }
  char right_delimiter() const { return right_delimiter_; }
  const std::string& comment_text() const { return comment_text_; }
  char word() const { return word_; }
  const Address& address() const { return address_; }
  char isolated_word() const { return isolated_word_; }

 private:
  friend AXO_API Chunk MakeComment(char left, char right, const std::string& text);
  friend AXO_API Chunk MakePercentChunk();
  friend AXO_API Chunk MakeIsolatedWord(char c);
  friend AXO_API Chunk MakeWordInt(char c, int v);
  friend AXO_API Chunk MakeWordDouble(char c, double v);

  ChunkKind kind_ = ChunkKind::Percent;
  char left_delimiter_ = '(';
  char right_delimiter_ = ')';
  std::string comment_text_;
  char word_ = 0;
  Address address_;
  char isolated_word_ = 0;
};

// One parsed line.
struct Block {
  bool has_line_number = false;
  std::int32_t line_number = -1;
  bool slashed_out = false;  // the line began with the block-delete '/'
  std::vector<Chunk> chunks;
};

AXO_API Address MakeIntAddress(int v);
AXO_API Address MakeDoubleAddress(double v);
AXO_API Chunk MakeComment(char left, char right, const std::string& text);
AXO_API Chunk MakePercentChunk();
AXO_API Chunk MakeIsolatedWord(char c);
AXO_API Chunk MakeWordInt(char c, int v);
AXO_API Chunk MakeWordDouble(char c, double v);

AXO_API bool operator==(const Chunk& a, const Chunk& b);
AXO_API bool operator!=(const Chunk& a, const Chunk& b);
AXO_API std::ostream& operator<<(std::ostream& out, const Chunk& chunk);
AXO_API std::ostream& operator<<(std::ostream& out, const Block& block);

// Character level.
AXO_API bool IsNumChar(char c);
AXO_API void IgnoreWhitespace(ParseStream<char>& s);
AXO_API std::string StringRemaining(const ParseStream<char>& s);
AXO_API void ParseChar(char c, ParseStream<char>& s);
AXO_API bool ParseSlash(ParseStream<char>& s);
AXO_API std::string DigitString(ParseStream<char>& s);
AXO_API std::string ParseCommentWithDelimiters(char open, char close, ParseStream<char>& s);
AXO_API std::string LexToken(ParseStream<char>& s);
AXO_API std::vector<std::string> LexBlock(const std::string& line);

// Token level.
AXO_API int ParseInt(ParseStream<std::string>& s);
AXO_API double ParseDouble(ParseStream<std::string>& s);
AXO_API Address ParseAddress(char letter, ParseStream<std::string>& s);
AXO_API Chunk ParseWordAddress(ParseStream<std::string>& s);
AXO_API Chunk ParseIsolatedWord(ParseStream<std::string>& s);
AXO_API std::string ParseLineCommentWithDelimiter(std::string delimiter, ParseStream<std::string>& s);
AXO_API std::string ParseCommentWithDelimiters(std::string open, std::string close, ParseStream<std::string>& s);
AXO_API Chunk ParseChunk(ParseStream<std::string>& s);
AXO_API bool IsSlash(const std::string& t);
AXO_API bool ParseSlash(ParseStream<std::string>& s);
// {true, number} after a leading "N" or "n" and its integer; else {false, -1}.
AXO_API std::pair<bool, int> ParseLineNumber(ParseStream<std::string>& s);
AXO_API Block ParseTokens(const std::vector<std::string>& tokens);

inline constexpr unsigned kGcodeIllFormed = 1298;

// Appends one block per line of text to *blocks. Returns 0, or 1298 when a
// line is ill-formed (or blocks is null); on failure the blocks this call
// appended are removed again and the ring gets the line's number and text.
AXO_API unsigned ParseGcode(const std::string& text, std::vector<Block>* blocks);

}  // namespace gpr
