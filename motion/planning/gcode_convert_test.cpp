/*
 * Checks the conversion of G-code to move points on whole texts, on the two arc geometry functions
 * and on files read through the C entry point. Text tests go through Convert, which presets the
 * outputs with markers, copies the points and frees the converter's array. ExpectPoints then
 * compares the copies field by field, and TakeMessages supplies the posted messages for comparison
 * with the expected ones. The file tests write a temporary file and make reads or allocations fail
 * on request; these switches act outside the test object, so TearDown has to turn them off again.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gcode_convert.h"
#include "gcode_test_support.h"
#include "host_os/qel_osal.h"
#include "motion_engine/axo_gcode.h"

namespace {

using gcode_test::GcodeMessage;
using gcode_test::Message;
using gcode_test::TakeMessages;

constexpr double kVel = 100, kAcc = 1000, kDec = 1000;
constexpr double kTol = 1e-9;
// The two codes differ in their leading hex digit, and FilteredMessagesChangeNoResult relies on
// it: a limit of 0x30000000 lets the first through and holds the second back.
constexpr std::uint32_t kError = 0x30000157;
constexpr std::uint32_t kUnsupported = 0x40000161;

struct P {
  double x, y, z;
};

// What a test expects of one point; aux only for arcs.
struct Expect {
  P position;
  std::optional<P> aux = std::nullopt;
  // Suits points made before any F word, and G28 points, which take the caller's velocity again. F
  // is per minute, so after F600 a case has to state 600 / 60 = 10.
  double velocity = kVel;
};

// The points are copies and outlive the converter's array; they stay empty when status is nonzero.
struct ConvertOutcome {
  unsigned status = 0;
  std::vector<AXO_MovePoint> points;
};

// Compared but not dereferenced. Because it is not null, a failing call that sets the pointer to
// null is noticed as well.
AXO_MovePoint* const kUntouched = reinterpret_cast<AXO_MovePoint*>(0x10);

// Copies the packed reals into an aligned array before looping over them. The transition
// parameters are left out here; ExpectPoints requires them to be exactly zero.
bool Finite(const AXO_MovePoint& p) {
  const double values[] = {p.position[0], p.position[1], p.position[2], p.auxPoint[0],    p.auxPoint[1],
                           p.auxPoint[2], p.velocity,    p.acceleration, p.deceleration};
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Converts with the default dynamics; every point handed out must be finite.
ConvertOutcome Convert(const std::string& text) {
  AXO_MovePoint* points = kUntouched;
  unsigned count = 12345;
  ConvertOutcome o;
  o.status = gcode::ConvertGcodeStringToArray(text, kVel, kAcc, kDec, &points, &count);
  if (o.status == 0) {
    // Null and a count of zero must come together: the converter allocates one slot per block, but
    // hands out null when no block produced a point.
    EXPECT_EQ(points == nullptr, count == 0);
    if (count != 0) o.points.assign(points, points + count);
    // The array belongs to the caller and came from QelOsalMemAlloc, so it goes back through the
    // matching function, after the copy above.
    QelOsalMemFree(points);
    for (std::size_t i = 0; i < o.points.size(); ++i) EXPECT_TRUE(Finite(o.points[i])) << "point " << i;
  } else {
    // The converter writes its outputs only on success, so a failure must leave both markers as
    // they were.
    EXPECT_EQ(points, kUntouched);
    EXPECT_EQ(count, 12345u);
  }
  return o;
}

// The record is packed: its reals are copied out before the checks bind
// references to them.
struct Flat {
  P position, aux;
  std::uint32_t type, buffer_mode, transition_mode;
  double velocity, acceleration, deceleration, parameters[3];
};

// The values are matched to Flat's members by order alone. Swapping two reals here or there would
// still compile and compare the wrong fields.
Flat Unpack(const AXO_MovePoint& p) {
  return {{p.position[0], p.position[1], p.position[2]},
          {p.auxPoint[0], p.auxPoint[1], p.auxPoint[2]},
          p.pointType,
          p.bufferMode,
          p.transitionMode,
          p.velocity,
          p.acceleration,
          p.deceleration,
          {p.transitionParameter[0], p.transitionParameter[1], p.transitionParameter[2]}};
}

void ExpectPoints(const std::vector<AXO_MovePoint>& got, const std::vector<Expect>& want) {
  // The loop indexes got by the size of want, so a mismatch must end the function here. The
  // assertion leaves only this function; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("point " + std::to_string(i));
    const Flat p = Unpack(got[i]);
    EXPECT_NEAR(p.position.x, want[i].position.x, kTol);
    EXPECT_NEAR(p.position.y, want[i].position.y, kTol);
    EXPECT_NEAR(p.position.z, want[i].position.z, kTol);
    EXPECT_EQ(p.type, want[i].aux ? 2u : 1u);
    // The auxiliary point of a straight move is not compared: the converter reuses one record for
    // all points, so after an arc it still holds that arc's middle point.
    if (want[i].aux) {
      EXPECT_NEAR(p.aux.x, want[i].aux->x, kTol);
      EXPECT_NEAR(p.aux.y, want[i].aux->y, kTol);
      EXPECT_NEAR(p.aux.z, want[i].aux->z, kTol);
    }
    EXPECT_NEAR(p.velocity, want[i].velocity, kTol);
    // Compared exactly, since accelerations are passed through unchanged, while the velocity may
    // have been divided by 60 and scaled.
    EXPECT_EQ(p.acceleration, kAcc);
    EXPECT_EQ(p.deceleration, kDec);
    EXPECT_EQ(p.buffer_mode, 1u);
    EXPECT_EQ(p.transition_mode, 0u);
    for (double t : p.parameters) EXPECT_EQ(t, 0.0);
  }
}

class GcodeConvert : public gcode_test::RingFixture {};

// Either coordinate of a point at 45 degrees on a circle of radius 10. G3 from (10, 0) to (0, -10)
// about the origin sweeps 270 degrees, so its middle lies at 135 degrees, (-kS, kS); G2 sweeps
// only 90 and gives (kS, -kS).
const double kS = std::sqrt(0.5) * 10;  // 7.07...
// Distance of the centre from a chord of 10 at radius 10: sqrt(100 - 25). For G3 from (0, 0) to
// (10, 0) the centre is (5, kH), and the arc's lowest point, its middle, is (5, kH - 10).
const double kH = std::sqrt(75.0);      // 8.660...

struct PointsCase {
  std::string text;
  std::vector<Expect> points;
  // Empty by default, which is a check too: such a case must post no message at all.
  std::vector<Message> messages = {};
};

TEST_F(GcodeConvert, ConvertsMotionLines) {
  // Under G91 the feed is incremental like the coordinates: F60 adds 60 / 60 to the starting 100,
  // hence 101. A block of two comments, "(a) (b)", has no leading word but is not skipped as a
  // single comment is; it repeats the current G, so "G0 X1" yields its point twice.
  const std::vector<PointsCase> cases = {
      {"G1 X10 Y5 F600", {{{10, 5, 0}, {}, 10}}},
      {"G20\nG1 X1", {{{25.4, 0, 0}}}},
      {"G20\nG1 F60\nG21\nG1 F60", {{{0, 0, 0}, {}, 25.4}, {{0, 0, 0}, {}, 1}}},
      {"G91\nG1 X1\nG1 X1", {{{1, 0, 0}}, {{2, 0, 0}}}},
      {"G91\nG1 X2 F60\nG90\nG1 X2", {{{2, 0, 0}, {}, 101}, {{2, 0, 0}, {}, 101}}},
      {"G1 X10\nY5\nG0 Z-1", {{{10, 0, 0}}, {{10, 5, 0}}, {{10, 5, -1}}}},
      {"G0 X0 Y0\nG2 X10 Y0 R5", {{{0, 0, 0}}, {{10, 0, 0}, P{5, 5, 0}}}},
      {"G0 X0 Y0\nG3 X10 Y0 R5", {{{0, 0, 0}}, {{10, 0, 0}, P{5, -5, 0}}}},
      {"G0 X0 Y0\nG3 X10 Y0 R10", {{{0, 0, 0}}, {{10, 0, 0}, P{5, kH - 10, 0}}}},
      {"G0 X0 Y0\nG2 X10 Y0 R10", {{{0, 0, 0}}, {{10, 0, 0}, P{5, 10 - kH, 0}}}},
      {"G0 X10\nG3 X0 Y-10 I-10 J0", {{{10, 0, 0}}, {{0, -10, 0}, P{-kS, kS, 0}}}},
      {"G0 X10\nG2 X0 Y-10 I-10 J0", {{{10, 0, 0}}, {{0, -10, 0}, P{kS, -kS, 0}}}},
      // Arcs are modal; a second arc starts where the first ended.
      {"G0 X10 Z2\nG3 X-10 I-10\nX10 I10",
       {{{10, 0, 2}}, {{-10, 0, 2}, P{0, 10, 2}}, {{10, 0, 2}, P{0, -10, 2}}}},
      {"G1 X1 Y2 Z3\nG28", {{{1, 2, 3}}, {{0, 0, 0}}}},
      {"G1 X1 Y2 Z3\nG28 X5", {{{1, 2, 3}}, {{0, 2, 3}}}},
      {"G1 X1 Y2 Z3\nG28 Y0 Z9", {{{1, 2, 3}}, {{1, 0, 0}}}},
      // The caller's velocity is in axis units: G28 takes it as it is.
      {"G20\nG1 X1 F60\nG28", {{{25.4, 0, 0}, {}, 25.4}, {{0, 0, 0}}}},
      {"G1 F600\nG28\nG1 X1", {{{0, 0, 0}, {}, 10}, {{0, 0, 0}}, {{1, 0, 0}, {}, 10}}},
      // Letters are compared without case.
      {"g1 x10 y2 f600\nG2 x10 y-2 r2", {{{10, 2, 0}, {}, 10}, {{10, -2, 0}, P{12, 0, 0}, 10}}},
      {"(only)\n%\n\n  \n(a comment) \n;x", {}},
      {"G0 X1\n(a) (b)", {{{1, 0, 0}}, {{1, 0, 0}}}},
      {"N40 G4 P1\nG1 X1", {{{1, 0, 0}}}, {GcodeMessage(kError, 40, "Got unsupported command G4")}},
      {"M3\nG1 X1\nF100\nS5\nT4", {{{1, 0, 0}}},
       {GcodeMessage(kUnsupported, 1, "Got unsupported command"),
        GcodeMessage(kUnsupported, 3, "Got unsupported command"),
        GcodeMessage(kUnsupported, 4, "Got unsupported command"),
        GcodeMessage(kUnsupported, 5, "Got unsupported command")}},
      // An unsupported G stays current; a block without words under it is
      // skipped.
      {"G17\n(a) (b)", {}, {GcodeMessage(kError, 1, "Got unsupported command G17")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ConvertOutcome o = Convert(c.text);
    ASSERT_EQ(o.status, 0u);
    ExpectPoints(o.points, c.points);
    // Compares number and order as well as content. Taking the messages on each pass keeps those
    // of one case out of the next.
    EXPECT_EQ(TakeMessages(), c.messages);
  }
}

// The line in the message is the block's N number when it has one, such as 7 for "N7 G2" on the
// second text line; otherwise lines count from 1.
struct FailCase {
  std::string text;
  Message message;
};

TEST_F(GcodeConvert, RefusesWhatItCannotConvert) {
  const std::string arc = "G2/G3 command";
  // For "G2 X10 R4.99" half the chord is 5, and 4.99 squared minus 25 is about -0.1, far beyond
  // the rounding that CalculateCenterPoint forgives. In "G2 X10 R5" followed by "(a) (b)", the
  // second block repeats G2 without an axis word, so its end equals its start.
  const std::vector<FailCase> cases = {
      {"G1 X5\nN7 G2 X5 Y0 R3", GcodeMessage(kError, 7, arc)},  // to its own start
      {"G2 X10 I5 R5", GcodeMessage(kError, 1, arc)},           // I together with R
      {"G3 X10 Y0", GcodeMessage(kError, 1, arc)},              // neither I, J nor R
      {"G2 R5 F100", GcodeMessage(kError, 1, arc)},             // R without X and Y
      {"G2 Z3 R5", GcodeMessage(kError, 1, arc)},
      {"G2 X10 R4.99", GcodeMessage(kError, 1, arc)},  // shorter than half the chord
      {"G2 X10 R-5", GcodeMessage(kError, 1, arc)},
      {"G0 X1\nG3 X3 I0 J0", GcodeMessage(kError, 2, arc)},  // centre on the start
      {"G3 X10 Z1 R10", GcodeMessage(kError, 1, arc)},       // a helix
      {"G2 X10 R5\n(a) (b)", GcodeMessage(kError, 2, arc)},  // the arc repeated to its own start
      {"X10\nG1 X1", GcodeMessage(kError, 1, "No G command provided")},
      {"(a) (b)\nG1 X1", GcodeMessage(kError, 1, "No G command provided")},
      {"M3\nN9 Y1", GcodeMessage(kError, 9, "No G command provided")},
      // Ill-formed text: the parser's own message, with the line.
      {"G1 X1\nG1 X", GcodeMessage(kError, 2, "G1 X")},
      {"G91.1\nG1 X1", GcodeMessage(kError, 1, "G91.1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser's status for ill-formed text and the converter's own refusal are the same number;
    // the message tells them apart.
    EXPECT_EQ(Convert(c.text).status, 1298u);
    auto messages = TakeMessages();
    // "M3" posts its own note first.
    if (messages.size() > 1 && messages[0].code == kUnsupported) messages.erase(messages.begin());
    // Exactly one message may remain, because the first refused block ends the conversion.
    EXPECT_EQ(messages, std::vector<Message>{c.message});
  }
}

// Patterns of real CNC and printer files. A word that the leading word
// would leave undone fails the text with its line instead of being dropped;
// lower-case line numbers, brackets in ';' comments and empty files convert;
// values whose squares or sums overflow never come out as points.
TEST_F(GcodeConvert, RealFilePatterns) {
  const std::string huge = "1" + std::string(155, '0');  // 1e155: its square overflows
  // 1e308 is still finite, but adding it to itself under G91 gives 2e308, past the largest real of
  // about 1.8e308. The inch case drops the last digit to get 1e307, which overflows only once it
  // is multiplied by 25.4.
  const std::string largest = "1" + std::string(308, '0');
  struct Case {
    std::string text;
    unsigned status;
    std::uint32_t line;  // of the last message; 0 when there is none
    std::string message;
    std::size_t points;
  };
  const std::string behind = " behind the leading word";
  // A G word behind the leading one is refused only if the converter would act on it when leading.
  // "G90 G17 G21" therefore passes G17, which TrackPlane honours anywhere in a block, and stops at
  // G21.
  const Case cases[] = {
      {"G90 G0 X1 Y1", 1298, 1, "Got G0" + behind, 0},
      {"G0 X0 Y0\nG17 G2 X10 Y0 R5", 1298, 2, "Got G2" + behind, 0},
      {"G0 X0\nG43 H1 G20\nG1 X1", 1298, 2, "Got G20" + behind, 0},  // an inch file
      {"G1 X0\ng41 g1 y4", 1298, 2, "Got G1" + behind, 0},
      {"G90 G17 G21", 1298, 1, "Got G21" + behind, 0},
      {"G28 G91 Z0", 1298, 1, "Got G91" + behind, 0},
      {"G0 X0\nG0 G91 X1", 1298, 2, "Got G91" + behind, 0},
      {"M3 G1 X1", 1298, 1, "Got G1" + behind, 0},
      {"G20\nX5", 1298, 2, "Got X without a move", 0},
      {"G17\nx1 Y1", 1298, 2, "Got X without a move", 0},
      {"G92 X0 Y0", 1298, 1, "Got X without a move", 0},
      // Arcs in another plane; straight moves do not depend on it.
      {"G18\nG0 X0 Y0\nG2 X10 Y0 R5", 1298, 3, "G2/G3 command outside the XY plane", 0},
      {"G0 X0 Y0 G19\nG3 X10 Y0 R5", 1298, 2, "G2/G3 command outside the XY plane", 0},
      {"G18\nG17\nG0 X0 Y0\nG2 X10 Y0 R5", 0, 2, "Got unsupported command G17", 2},
      {"G18\nG1 X1", 0, 1, "Got unsupported command G18", 1},
      {"G0 G17 X1", 0, 0, "", 1},
      // Lower-case line numbers.
      {"n10 G1 X1\nn20 G1 X2", 0, 0, "", 2},
      {"n30 G90 G0 X1", 1298, 30, "Got G0" + behind, 0},
      // Closing brackets in ';' comments.
      {"G1 X1 ; feed 3)\nG1 X2 ; (a) b]", 0, 0, "", 2},
      // Overflow: arcs whose radius or centre offset squares beyond the
      // largest real, and coordinates summed or scaled past it.
      {"G0 X0 Y0\nG2 X10 Y0 R" + huge, 1298, 2, "G2/G3 command", 0},
      {"G0 X10\nG3 X0 Y-10 I-" + huge + " J0", 1298, 2, "G2/G3 command", 0},
      {"G0 X10\nG3 X0 Y-10 I0 J" + huge, 1298, 2, "G2/G3 command", 0},
      {"G91\nG1 X" + largest + "\nX" + largest, 1298, 3, "Got a value out of range", 0},
      {"G20\nG1 X" + largest.substr(0, 308), 1298, 2, "Got a value out of range", 0},
      // Empty files.
      {"", 0, 0, "", 0},
      {"\n", 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    // Cut short because the overflow cases hold numbers of more than 150 digits.
    SCOPED_TRACE(c.text.substr(0, 60));
    const ConvertOutcome o = Convert(c.text);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.points.size(), c.points);
    const auto messages = TakeMessages();
    // A default Message stands for no message on both sides. Only the last one is compared, since
    // a case such as the G18 arc posts a note about G18 before the refusal.
    const Message none{};
    EXPECT_EQ(messages.empty() ? none : messages.back(),
              c.line == 0 ? none : GcodeMessage(kError, c.line, c.message));
  }
}

// The converter asks whether a message is admitted before it formats some of its texts; this test
// makes sure that the answer affects neither status nor point count.
TEST_F(GcodeConvert, FilteredMessagesChangeNoResult) {
  const std::vector<std::string> texts = {"G4\nM3\nG1 X1", "X1", "G2 X1 R0.1", "G1 X"};
  std::vector<ConvertOutcome> admitted;
  for (const auto& t : texts) admitted.push_back(Convert(t));
  // Shows that these texts do post messages, without which the emptiness check at the end would
  // prove nothing, and clears them for the next comparison.
  EXPECT_FALSE(TakeMessages().empty());

  // Severity 3 admitted, 4 refused.
  QelMessageBufferSetup(0x30000000, gcode_test::kAllCategories);
  // G4 posts with severity 3 and is kept, M3 posts with severity 4 and is dropped, and G1 X1 still
  // gives its point.
  const ConvertOutcome notes = Convert("G4\nM3\nG1 X1");
  EXPECT_EQ(TakeMessages(), std::vector<Message>{GcodeMessage(kError, 1, "Got unsupported command G4")});
  EXPECT_EQ(notes.points.size(), 1u);

  // Below the severity of both codes, so nothing may be posted from here on.
  QelMessageBufferSetup(0x20000000, gcode_test::kAllCategories);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const ConvertOutcome o = Convert(texts[i]);
    EXPECT_EQ(o.status, admitted[i].status);
    EXPECT_EQ(o.points.size(), admitted[i].points.size());
  }
  EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(GcodeConvert, ExactHalfCirclesSurviveRounding) {
  // R equals half the chord; R*R - h*h may round below zero.
  for (const double r : {0.1, 5.1, 123.456789, 1e5 / 3}) {
    SCOPED_TRACE(r);
    char text[128];
    // 17 significant digits carry a double through text unchanged, so the rounding under test
    // comes from the converter's arithmetic and not from printing.
    std::snprintf(text, sizeof text, "G0 X0.3 Y0.7\nG2 X%.17g Y0.7 R%.17g", 0.3 + 2 * r, r);
    const ConvertOutcome o = Convert(text);
    ASSERT_EQ(o.status, 0u);
    ASSERT_EQ(o.points.size(), 2u);
    const Flat p = Unpack(o.points[1]);
    // The clockwise half circle passes over the top: with r = 5.1 its middle is (5.4, 5.8). The
    // tolerance grows with r because a square root magnifies the rounding: an error of 1e-16 of
    // R*R can shift the centre by about 1e-8 of R.
    EXPECT_NEAR(p.aux.x, 0.3 + r, 1e-6 * r);
    EXPECT_NEAR(p.aux.y, 0.7 + r, 1e-6 * r);
  }
}

// Runs one program through all the state that carries over between blocks: position, feed, units
// and distance mode. Blocks that only set units or mode add no point, which leaves ten.
TEST_F(GcodeConvert, HandWrittenContour) {
  const char* program =
      "%\n"
      "(plate outline, mm)\n"
      "N10 G21\n"
      "N15 G90\n"
      "N20 G0 X0 Y0 Z5\n"
      "N30 G1 Z0 F300 ; plunge\n"
      "N40 G1 X20\n"
      "N50 G3 X30 Y10 I0 J10 (quarter, centre 20 10)\n"
      "N60 G1 Y20\n"
      "N70 G2 X20 Y30 R10 (quarter, centre 30 30)\n"
      "N80 G91\n"
      "N90 G1 X-10 Y0\n"
      "/N95 G1 X-5\n"
      "N100 G90\n"
      "N110 G20\n"
      "N120 G1 X0 Y0.5 F6\n"
      "N130 G21\n"
      "N140 G28\n"
      "%\n";
  // Both quarter arcs have radius 10 and halve at 45 degrees, so each middle point lies q from its
  // centre in x and in y.
  const double q = 10 * std::sqrt(0.5);
  const ConvertOutcome o = Convert(program);
  ASSERT_EQ(o.status, 0u);
  // F300 gives 5 and holds until N120, where F6 under G20 gives 6 / 60 * 25.4 = 2.54 and Y0.5
  // becomes 12.7. G20 scales only the numbers read after it; the position already reached stays in
  // mm.
  ExpectPoints(o.points, {
                             {{0, 0, 5}},
                             {{0, 0, 0}, {}, 5},
                             {{20, 0, 0}, {}, 5},
                             {{30, 10, 0}, P{20 + q, 10 - q, 0}, 5},
                             {{30, 20, 0}, {}, 5},
                             {{20, 30, 0}, P{30 - q, 30 - q, 0}, 5},
                             {{10, 30, 0}, {}, 5},
                             {{5, 30, 0}, {}, 5},  // the block-delete flag plays no part
                             {{0, 12.7, 0}, {}, 0.1 * 25.4},
                             {{0, 0, 0}},
                         });
  EXPECT_TRUE(TakeMessages().empty());
}

// Seeded random arcs written as G-code text, by centre offsets and (up to
// half circles) by radius: the auxiliary point lies on the circle halfway.
TEST_F(GcodeConvert, RandomArcsHalveTheirSweep) {
  // The fixed seed lets a failing arc come back on the next run.
  std::mt19937 gen(20261213);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); };
  const double pi = std::acos(-1.0);
  for (int i = 0; i < 300; ++i) {
    const double cx = uniform(-500, 500), cy = uniform(-500, 500), z = uniform(-10, 10);
    const double r = uniform(0.01, 200);
    const double a0 = uniform(-pi, pi);
    // The lowest bit of i picks offsets or radius and the next one the direction, so four passes
    // in a row cover all four combinations.
    const bool by_radius = i % 2 == 1;
    // An arc given by radius must stay under half a circle, as CalculateCenterPoint picks the
    // centre of the shorter arc. The margin of 0.05 at both ends keeps start and end apart, at
    // least about 0.01 * 0.05 = 5e-4, far above the 1e-8 at which they count as the same point.
    const double sweep = by_radius ? uniform(0.05, pi - 0.01) : uniform(0.05, 2 * pi - 0.05);
    const int g = (i / 2) % 2 == 0 ? 2 : 3;
    const double signed_sweep = g == 2 ? -sweep : sweep;
    const double sx = cx + r * std::cos(a0), sy = cy + r * std::sin(a0);
    const double ex = cx + r * std::cos(a0 + signed_sweep), ey = cy + r * std::sin(a0 + signed_sweep);
    char text[256];
    if (by_radius) {
      std::snprintf(text, sizeof text, "G0 X%.17g Y%.17g Z%.17g\nG%d X%.17g Y%.17g R%.17g", sx, sy, z, g, ex, ey, r);
    } else {
      std::snprintf(text, sizeof text, "G0 X%.17g Y%.17g Z%.17g\nG%d X%.17g Y%.17g I%.17g J%.17g", sx, sy, z, g, ex,
                    ey, cx - sx, cy - sy);
    }
    SCOPED_TRACE(text);
    const ConvertOutcome o = Convert(text);
    ASSERT_EQ(o.status, 0u);
    ASSERT_EQ(o.points.size(), 2u);
    const Flat p = Unpack(o.points[1]);
    EXPECT_EQ(p.type, 2u);
    EXPECT_NEAR(p.aux.x, cx + r * std::cos(a0 + signed_sweep / 2), 1e-6 * r);
    EXPECT_NEAR(p.aux.y, cy + r * std::sin(a0 + signed_sweep / 2), 1e-6 * r);
    // Much tighter than x and y: the height takes no part in the rotation and is carried over from
    // the start point.
    EXPECT_NEAR(p.aux.z, z, 1e-12);
  }
}

TEST(GcodeGeometry, CentreAndMiddlePoint) {
  // Chord 10 and radius 10 put the centre sqrt(75) from the chord's middle: to the left of the
  // direction of travel when counter-clockwise, to the right when clockwise.
  const auto c = gcode::CalculateCenterPoint({0, 0, 0}, {10, 0, 0}, 10, 0);
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR(c->x, 5, kTol);
  EXPECT_NEAR(c->y, kH, kTol);
  const auto cw = gcode::CalculateCenterPoint({0, 0, 0}, {10, 0, 0}, 10, 1);
  ASSERT_TRUE(cw.has_value());
  EXPECT_NEAR(cw->y, -kH, kTol);
  // 4.9 is shorter than half the chord, and 24.01 - 25 is far outside the rounding allowance.
  EXPECT_FALSE(gcode::CalculateCenterPoint({0, 0, 0}, {10, 0, 0}, 4.9, 0));
  EXPECT_FALSE(gcode::CalculateCenterPoint({0, 0, 0}, {10, 0, 0}, -10, 0));
  EXPECT_FALSE(gcode::CalculateCenterPoint({1, 2, 0}, {1, 2, 5}, 10, 0));  // no XY part

  // Sweeps of every size keep the middle point on the circle, halfway.
  for (int deg = 10; deg < 360; deg += 25) {
    for (unsigned char clockwise : {0, 1}) {
      SCOPED_TRACE(std::to_string(deg) + (clockwise ? " cw" : " ccw"));
      const double sweep = deg * std::acos(-1.0) / 180 * (clockwise ? -1 : 1);
      const QelVector3R centre{2, -3, 1};
      const double a0 = 0.4;
      const QelVector3R start{centre.x + 4 * std::cos(a0), centre.y + 4 * std::sin(a0), 1};
      const QelVector3R end{centre.x + 4 * std::cos(a0 + sweep), centre.y + 4 * std::sin(a0 + sweep), 1};
      const QelVector3R m = gcode::CalculateMiddlePointOnCircle(start, end, centre, clockwise);
      EXPECT_NEAR(m.x, centre.x + 4 * std::cos(a0 + sweep / 2), 1e-9);
      EXPECT_NEAR(m.y, centre.y + 4 * std::sin(a0 + sweep / 2), 1e-9);
      // Exact, because the function returns the centre's z untouched.
      EXPECT_EQ(m.z, 1.0);
    }
  }
}

// ---- through a file --------------------------------------------------------

class GcodeFile : public gcode_test::RingFixture {
 protected:
  // Runs even when an assertion ended the test early, so an injected failure cannot reach a later
  // test. The base class is torn down last.
  void TearDown() override {
    QelOsalTestFailNextAllocations(0);
    QelOsalTestFailNextReads(0);
    if (!path_.empty()) std::remove(path_.c_str());
    RingFixture::TearDown();
  }
  void Write(const std::string& text) {
    // A writable array, since mkstemp replaces the six X characters in place.
    char path[] = "/tmp/gcode_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    path_ = path;
  }
  // Converts the written file from its start.
  unsigned Run(AXO_MovePoint** points, std::uint32_t* count) {
    // The file is opened afresh for each run, because the conversion reads it to its end and
    // leaves closing it to the caller.
    void* f = QelOsalFileOpen(path_.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    const unsigned r = AXO_GcodeToMovePoints(f, kVel, kAcc, kDec, points, count);
    QelOsalFileClose(f);
    return r;
  }
  std::string path_;
};

// n lines "G1 X<i> (ppp)" of line_length bytes each, line feed included.
std::string Lines(int n, std::size_t line_length, bool final_feed) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    std::string line = "G1 X" + std::to_string(i) + " (";
    // The 2 leaves room for the bracket and the line feed: "G1 X1 (" has 7 characters, so a length
    // of 32 takes 23 fillers. line_length must be at least the prefix plus 2, or the unsigned
    // subtraction wraps. Without the final feed the text is one byte shorter.
    line += std::string(line_length - line.size() - 2, 'p') + ")";
    text += line + (i < n || final_feed ? "\n" : "");
  }
  return text;
}

TEST_F(GcodeFile, ReadsFilesOfAnyLength) {
  struct Case {
    std::string text;
    int points;
  };
  // The reader takes 1024 bytes at a time. Lines of 32 bytes make the cut fall between two lines,
  // and 2048 bytes end on a full piece, so the end shows only in a further read of 0. Lines of 33
  // bytes are cut inside the 32nd, as 31 * 33 = 1023.
  const std::vector<Case> cases = {
      {Lines(64, 32, true), 64},    // exactly 2048 bytes
      {Lines(40, 33, false), 40},   // over 1024 bytes, no final line feed
      {Lines(1, 1030, false), 1},   // one line across two pieces
      {"G1 X1", 1},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    Write(c.text);
    AXO_MovePoint* points = nullptr;
    std::uint32_t count = 99;
    ASSERT_EQ(Run(&points, &count), 0u);
    ASSERT_EQ(count, static_cast<std::uint32_t>(c.points));
    ASSERT_EQ(points == nullptr, c.points == 0);
    for (int i = 0; i < c.points; ++i) {
      // Line i + 1 moves to X i + 1, so a line lost, doubled or split at a cut would show here.
      EXPECT_EQ(Unpack(points[i]).position.x, i + 1);
      EXPECT_TRUE(Finite(points[i]));
    }
    QelOsalMemFree(points);
  }
  // Holds the helper to the length that the first case depends on.
  EXPECT_EQ(Lines(64, 32, true).size(), 2048u);
}

TEST_F(GcodeFile, EmptyFileNeedsNoMemory) {
  Write("");
  // Every request to the host allocator fails; afterwards one more is still
  // refused, so the conversion asked for none.
  AXO_MovePoint* points = kUntouched;
  std::uint32_t count = 7;
  QelOsalTestFailNextAllocations(1000);
  const unsigned r = Run(&points, &count);
  void* probe = QelOsalMemAlloc(1);
  QelOsalTestFailNextAllocations(0);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(probe, nullptr);
  QelOsalMemFree(probe);
  // An empty text returns before the output is allocated, yet both outputs are written, unlike on
  // failure.
  EXPECT_EQ(points, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(GcodeFile, FailuresLeaveTheOutputsAndNothingAllocated) {
  // From X1 to X3 the chord is 2, so R1 is an exact half circle and valid: the text converts to
  // three points once nothing is made to fail.
  Write("G1 X1\nG2 X3 R1\nG1 X5\n");
  AXO_MovePoint* points = kUntouched;
  std::uint32_t count = 7;
  const std::int64_t live = QelOsalTestLiveAllocations();

  EXPECT_EQ(AXO_GcodeToMovePoints(nullptr, kVel, kAcc, kDec, &points, &count), 257u);
  void* f = QelOsalFileOpen(path_.c_str(), "rb");
  EXPECT_EQ(AXO_GcodeToMovePoints(f, kVel, kAcc, kDec, nullptr, &count), 257u);
  EXPECT_EQ(AXO_GcodeToMovePoints(f, kVel, kAcc, kDec, &points, nullptr), 257u);
  QelOsalFileClose(f);

  // A single failed read must end the conversion with the status for ill-formed text, without a
  // second try.
  QelOsalTestFailNextReads(1);
  EXPECT_EQ(Run(&points, &count), 1298u);
  EXPECT_EQ(points, kUntouched);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);

  // Every allocation in turn fails: no memory, never a leak; once all pass,
  // the conversion succeeds.
  bool done = false;
  // Each pass lets one more allocation through before the failure. The bound of 1000 ends the loop
  // if no run succeeds; done then stays false and fails the check after it.
  for (std::uint32_t skip = 0; skip < 1000 && !done; ++skip) {
    SCOPED_TRACE(skip);
    const std::int64_t before = QelOsalTestLiveAllocations();
    QelOsalTestFailAllocationAfter(skip);
    const unsigned r = Run(&points, &count);
    // Turned off before the results are checked, so that the failure stays confined to the run.
    QelOsalTestFailNextAllocations(0);
    if (r == 0) {
      EXPECT_EQ(count, 3u);
      QelOsalMemFree(points);
      done = true;
    } else {
      ASSERT_EQ(r, 258u);
      EXPECT_EQ(points, kUntouched);
      EXPECT_EQ(count, 7u);
    }
    // Checked after the points are freed, so a successful run must return to the same number as a
    // failed one.
    EXPECT_EQ(QelOsalTestLiveAllocations(), before);
  }
  EXPECT_TRUE(done);
}

}  // namespace
