/*
 * Checks the parser from the outside in: whole texts through ParseGcode, then chunks by equality
 * and printing, then the lexer and the token readers called directly. The tests on the GcodeParser
 * fixture also look at the messages left in the ring, since a failed parse must post exactly one
 * and a good parse none. Larger groups of inputs are tables run in a loop, with SCOPED_TRACE
 * naming the text that failed. The direct tests reuse one stream over several checks, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gcode_test_support.h"
#include "motion_engine/gcode_parser.h"

namespace {

using gcode_test::GcodeMessage;
using gcode_test::TakeMessages;
using gpr::Block;
using gpr::Chunk;
using gpr::MakeComment;
using gpr::MakeIsolatedWord;
using gpr::MakePercentChunk;
using gpr::MakeWordDouble;
using gpr::MakeWordInt;

// Repeats the value of kCodeGcodeError; changing one without the other fails the message checks.
constexpr std::uint32_t kParserCode = 0x30000157;

std::string Print(const Block& b) {
  std::ostringstream os;
  os << b;
  return os.str();
}

class GcodeParser : public gcode_test::RingFixture {};

// One line of text and the block it must give. Since each text is a single line, line_number is
// the line's own N number or else 1, from the parser's counter.
struct LineCase {
  std::string text;
  int line_number;
  bool slashed_out;
  std::vector<Chunk> chunks;
};

TEST_F(GcodeParser, WellFormedLines) {
  // The rows also pin down spacing and number forms: "G1X-.5Y2." needs no blanks between words and
  // may leave out digits on one side of the point. The lowest integer is written as -2147483647 -
  // 1 because 2147483648 alone does not fit an int.
  const std::vector<LineCase> cases = {
      {"N10 G1 X1.5 Y-2 (move) ; rest", 10, false,
       {MakeWordInt('G', 1), MakeWordDouble('X', 1.5), MakeWordDouble('Y', -2.0), MakeComment('(', ')', "move"),
        MakeComment(';', ';', "rest")}},
      {"/G0 X0", 1, true, {MakeWordInt('G', 0), MakeWordDouble('X', 0.0)}},
      // The slash counts only as the first token.
      {"N5 /G1", 5, false, {MakeIsolatedWord('/'), MakeWordInt('G', 1)}},
      // A lower-case n numbers the line as N does.
      {"n 5 G1", 5, false, {MakeWordInt('G', 1)}},
      {"/n20 g1 x2", 20, true, {MakeWordInt('g', 1), MakeWordDouble('x', 2.0)}},
      {"E5", 1, false, {MakeWordDouble('E', 5.0)}},
      {"(a(b)c)", 1, false, {MakeComment('(', ')', "a(b)c")}},
      {"[x]", 1, false, {MakeComment('[', ']', "x")}},
      {"(a[b)", 1, false, {MakeComment('(', ')', "a[b")}},
      {"%", 1, false, {MakePercentChunk()}},
      {"M X1", 1, false, {MakeIsolatedWord('M'), MakeWordDouble('X', 1.0)}},
      {"/", 1, true, {}},
      {"G1X-.5Y2.", 1, false, {MakeWordInt('G', 1), MakeWordDouble('X', -0.5), MakeWordDouble('Y', 2.0)}},
      // Integer-class words take integral reals.
      {"G1.0 N7.000", 1, false, {MakeWordInt('G', 1), MakeWordInt('N', 7)}},
      {"N-3 G0", -3, false, {MakeWordInt('G', 0)}},
      {"; a b (c)", 1, false, {MakeComment(';', ';', "ab(c)")}},
      // Behind ';' closing brackets are comment text.
      {"G1 X1 ; feed 3) ok]", 1, false,
       {MakeWordInt('G', 1), MakeWordDouble('X', 1.0), MakeComment(';', ';', "feed3)ok]")}},
      {";)", 1, false, {MakeComment(';', ';', ")")}},
      {"\t G1 \v X1 \f\r", 1, false, {MakeWordInt('G', 1), MakeWordDouble('X', 1.0)}},
      {"G2147483647 G-2147483648", 1, false,
       {MakeWordInt('G', 2147483647), MakeWordInt('G', -2147483647 - 1)}},
      // A comment still open at the end of its line keeps all it holds.
      {"G1 (open comment", 1, false, {MakeWordInt('G', 1), MakeComment('(', ')', "open comment")}},
      {"((a)", 1, false, {MakeComment('(', ')', "(a)")}},
      {"[", 1, false, {MakeComment('[', ']', "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Block> blocks;
    ASSERT_EQ(gpr::ParseGcode(c.text, &blocks), 0u);
    // An ASSERT because the checks below index blocks[0]. It leaves the whole test, so the cases
    // after a failing one do not run.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].has_line_number);
    EXPECT_EQ(blocks[0].line_number, c.line_number);
    EXPECT_EQ(blocks[0].slashed_out, c.slashed_out);
    EXPECT_EQ(blocks[0].chunks, c.chunks) << Print(blocks[0]);
  }
  // Looked at once after the loop: none of the cases may have posted a message.
  EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(GcodeParser, IllFormedLinesFailTheWholeTextAndKeepTheCallersBlocks) {
  // The rows fail at different depths. "G1 )" and "]" are refused by the lexer, "M" and "G1 5" by
  // the rule that a letter needs a token behind it, "10 20" because a word must start with a
  // one-character token, "+5" and "e5" because the character is in neither letter class, and "N
  // G1" because N must be followed by an integer.
  const std::vector<std::string> lines = {
      "e5", "G1 X", "M", "N", "N G1", "G1 5", "10 20", "+5", "G-", "X.", "G1 )", "]", "X1 ]",
      "n", "n G1", "G1 ) ; (x)",
      // Numbers must be consumed whole.
      "G1.5", "X1.5.2", "G91.1", "G28.1", "X1-2", "G1 X..",
      // Out of range.
      "N12345678901", "G2147483648", "G-2147483649", "X1" + std::string(400, '0'),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // Blocks the caller had before the call survive its failure.
    std::vector<Block> blocks(1);
    // Marks the caller's block, since the size alone would not tell a kept block from a replaced
    // one.
    blocks[0].line_number = 77;
    EXPECT_EQ(gpr::ParseGcode("G0 X1\n(ok)\n" + line + "\nG1 X2\n", &blocks), 1298u);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].line_number, 77);
    const auto messages = TakeMessages();
    // Holds from the second round on because TakeMessages also removes what it returns.
    ASSERT_EQ(messages.size(), 1u);
    // The clipping matters for the row with 400 zeros, which is 402 characters long.
    EXPECT_EQ(messages[0], GcodeMessage(kParserCode, 3, line.substr(0, 64)));
  }
}

TEST_F(GcodeParser, LinesAreNumberedByTheirCounter) {
  // All three texts hold three lines. '\r' is blank to the lexer, so the middle line stays empty
  // with CRLF ends too, and a final newline starts no fourth line.
  for (const std::string text : {"G0\n\nG1", "G0\r\n\r\nG1\r\n", "G0\n\nG1\n"}) {
    SCOPED_TRACE(text);
    std::vector<Block> blocks;
    ASSERT_EQ(gpr::ParseGcode(text, &blocks), 0u);
    ASSERT_EQ(blocks.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(blocks[i].line_number, i + 1);
    EXPECT_EQ(blocks[0].chunks, std::vector<Chunk>{MakeWordInt('G', 0)});
    // An empty line still gives a block, which keeps block positions and line numbers in step.
    EXPECT_TRUE(blocks[1].chunks.empty());
    EXPECT_EQ(blocks[2].chunks, std::vector<Chunk>{MakeWordInt('G', 1)});
  }

  // An empty text adds nothing; a successful call appends after what is there.
  std::vector<Block> blocks(2);
  EXPECT_EQ(gpr::ParseGcode("", &blocks), 0u);
  EXPECT_EQ(blocks.size(), 2u);
  EXPECT_EQ(gpr::ParseGcode("\n", &blocks), 0u);
  ASSERT_EQ(blocks.size(), 3u);
  // The new block is third in the vector but numbered 1, as the counter starts afresh with each
  // call.
  EXPECT_EQ(blocks[2].line_number, 1);
}

TEST_F(GcodeParser, FailureMessageCarriesTheFirst64BytesOfTheLine) {
  // 7 + 70 + 3 = 80 characters, so the 64-byte cut falls inside the run of c, after 57 of them.
  // The X at the end has no token behind it and makes the line fail.
  const std::string long_line = "G1 X1 (" + std::string(70, 'c') + ") X";
  std::vector<Block> blocks;
  EXPECT_EQ(gpr::ParseGcode("G0\nG1\n" + long_line, &blocks), 1298u);
  // The blocks of the two good lines before it are gone as well.
  EXPECT_TRUE(blocks.empty());
  auto messages = TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  // No terminating zero when the line fills the whole field.
  EXPECT_EQ(messages[0], GcodeMessage(kParserCode, 3, long_line.substr(0, 64)));

  // Below the message's severity nothing is posted; the result is the same.
  QelMessageBufferSetup(0x20000000, gcode_test::kAllCategories);
  EXPECT_EQ(gpr::ParseGcode("G1 X", &blocks), 1298u);
  EXPECT_TRUE(TakeMessages().empty());

  // No output vector: refused without a message.
  QelMessageBufferSetup(0x70000000, gcode_test::kAllCategories);
  // The level is above the message's severity again, so an empty ring shows that the null check
  // itself posts nothing, not that the filter held a message back.
  EXPECT_EQ(gpr::ParseGcode("G1 X1", nullptr), 1298u);
  EXPECT_TRUE(TakeMessages().empty());
}

TEST(GcodeChunks, EqualityByKindAndFields) {
  struct Case {
    Chunk a, b;
    bool equal;
  };
  // The unequal pairs differ in kind, delimiter, letter, text or value. Two of them print alike
  // and still differ: X1 as integer and as real, and '%' as isolated word and as percent chunk.
  const std::vector<Case> cases = {
      {MakePercentChunk(), MakePercentChunk(), true},
      {MakeComment('(', ')', "x"), MakeComment('(', ')', "x"), true},
      {MakeComment('(', ')', "x"), MakeComment('[', ']', "x"), false},
      {MakeComment('(', ')', "x"), MakeComment('(', ')', "y"), false},
      {MakeWordInt('G', 1), MakeWordInt('G', 1), true},
      {MakeWordInt('G', 1), MakeWordInt('G', 2), false},
      {MakeWordInt('G', 1), MakeWordInt('M', 1), false},
      {MakeWordInt('X', 1), MakeWordDouble('X', 1.0), false},
      {MakeWordDouble('X', 1.5), MakeWordDouble('X', 1.5), true},
      {MakeWordDouble('X', 1.5), MakeWordDouble('X', 1.25), false},
      {MakeIsolatedWord('M'), MakeIsolatedWord('M'), true},
      {MakeIsolatedWord('M'), MakeIsolatedWord('T'), false},
      {MakeIsolatedWord('%'), MakePercentChunk(), false},
      {MakeComment('(', ')', ""), MakePercentChunk(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.a << " vs " << c.b;
    // Compares with the sides swapped, so equality must also be symmetric.
    EXPECT_EQ(c.b.Equals(c.a), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(GcodeChunks, TextOutput) {
  std::vector<Block> blocks;
  // T is accepted as an isolated word because the ';' counts as the token behind it; at the very
  // end of the line it would be refused.
  ASSERT_EQ(gpr::ParseGcode("N10 /G1 X1.5 Y-2 (a b) [c] % M T ; d e\n/G0 X0", &blocks), 0u);
  ASSERT_EQ(blocks.size(), 2u);
  // The slash behind N10 is a chunk and is printed. "(a b)" keeps its blank, being one token,
  // while "; d e" loses its blanks and gains a closing ';'.
  EXPECT_EQ(Print(blocks[0]), "N10 / G1 X1.5 Y-2 (a b) [c] % M T ;de; ");
  // Here the slash came first, so it is a mark of the block and does not show in the output; the 2
  // is the line counter.
  EXPECT_EQ(Print(blocks[1]), "N2 G0 X0 ");
  Block none;
  none.chunks = {MakePercentChunk()};
  // A default block has no line number, so no N is printed.
  EXPECT_EQ(Print(none), "% ");
}

TEST(GcodeLexer, TokensOfOneLine) {
  using Tokens = std::vector<std::string>;
  // "1-2" and ".." stay whole although neither is a number: the lexer does not judge them, the
  // conversion does.
  EXPECT_EQ(gpr::LexBlock("G1X-1.5(a (b))[c]%;c 1-2 .."),
            (Tokens{"G", "1", "X", "-1.5", "(a (b))", "[c]", "%", ";", "c", "1-2", ".."}));
  EXPECT_EQ(gpr::LexBlock(" \t\r\n"), Tokens{});
  EXPECT_EQ(gpr::LexBlock("(open (nested"), Tokens{"(open (nested"});
  EXPECT_THROW(gpr::LexBlock("G1 )"), std::invalid_argument);
  EXPECT_THROW(gpr::LexBlock("a]"), std::invalid_argument);
  // The same closing brackets that throw in the two lines above are plain tokens once a ';' has
  // been seen.
  EXPECT_EQ(gpr::LexBlock("X1;a) ]"), (Tokens{"X", "1", ";", "a", ")", "]"}));

  // The checks below walk this one stream: the slash is taken, the second ParseSlash stops at the
  // blank without moving, the blank is skipped, and the failed ParseChar('y') leaves the x for the
  // next call. From there on the stream is empty.
  gpr::ParseStream<char> s(std::vector<char>{'/', ' ', 'x'});
  EXPECT_FALSE(gpr::IsNumChar('+'));
  EXPECT_TRUE(gpr::ParseSlash(s));
  EXPECT_FALSE(gpr::ParseSlash(s));
  gpr::IgnoreWhitespace(s);
  EXPECT_EQ(gpr::StringRemaining(s), "x");
  EXPECT_THROW(gpr::ParseChar('y', s), std::invalid_argument);
  gpr::ParseChar('x', s);
  EXPECT_FALSE(s.chars_left());
  EXPECT_THROW(gpr::ParseChar('x', s), std::invalid_argument);
  EXPECT_THROW(gpr::LexToken(s), std::invalid_argument);
  // An empty run is no error for DigitString, unlike ParseChar and LexToken on the same empty
  // stream.
  EXPECT_EQ(gpr::DigitString(s), "");
}

TEST(GcodeTokens, TokenLevelReaders) {
  using Stream = gpr::ParseStream<std::string>;
  Stream comment(std::vector<std::string>{"(", "a", "(", "b", ")", ")", "c"});
  EXPECT_EQ(gpr::ParseCommentWithDelimiters(std::string("("), std::string(")"), comment), "ab");
  // The depth returns to 0 at the sixth token, so "c" is still unread.
  EXPECT_EQ(comment.index(), 6u);

  // N and 12 are consumed by the first call. The calls that follow fail or find nothing without
  // moving on, so each of them meets the same G.
  Stream numbered(std::vector<std::string>{"N", "12", "G"});
  EXPECT_EQ(gpr::ParseLineNumber(numbered), (std::pair<bool, int>{true, 12}));
  EXPECT_EQ(gpr::ParseLineNumber(numbered), (std::pair<bool, int>{false, -1}));
  EXPECT_THROW(gpr::ParseInt(numbered), std::invalid_argument);
  EXPECT_THROW(gpr::ParseChunk(numbered), std::invalid_argument);  // a letter as the last token

  Stream empty(std::vector<std::string>{});
  EXPECT_THROW(gpr::ParseInt(empty), std::invalid_argument);
  EXPECT_THROW(gpr::ParseDouble(empty), std::invalid_argument);
  EXPECT_THROW(gpr::ParseChunk(empty), std::invalid_argument);
  EXPECT_THROW(gpr::ParseWordAddress(empty), std::invalid_argument);
  // A line number is optional, so an empty stream gives the "none" answer where the readers above
  // throw.
  EXPECT_EQ(gpr::ParseLineNumber(empty), (std::pair<bool, int>{false, -1}));

  EXPECT_TRUE(gpr::IsSlash("/"));
  EXPECT_FALSE(gpr::IsSlash("//"));
  const Block b = gpr::ParseTokens({"/", "N", "4", "X", "2"});
  EXPECT_TRUE(b.slashed_out);
  EXPECT_EQ(b.line_number, 4);
  EXPECT_EQ(b.chunks, std::vector<Chunk>{MakeWordDouble('X', 2.0)});
  const Block nothing = gpr::ParseTokens({});
  EXPECT_FALSE(nothing.has_line_number);
  // ParseTokens leaves the block unnumbered; filling in the counter is ParseGcode's part.
  EXPECT_EQ(nothing.line_number, -1);
}

}  // namespace
