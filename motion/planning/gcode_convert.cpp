#include "gcode_convert.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "gcode_message.h"
#include "host_os/qel_osal.h"
#include "motion_engine/axo_gcode.h"

namespace gcode {

namespace {

constexpr unsigned kNullArgument = 257;
constexpr unsigned kNoMemory = 258;
constexpr unsigned kCannotConvert = gpr::kGcodeIllFormed;
constexpr double kSamePoint = 1e-8;
constexpr double kInchToMm = 25.4;
constexpr std::uint32_t kReadPiece = 1024;

// Letters are compared without case: the parser accepts "g1 x10" as well.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

double RealValue(const gpr::Address& a) {
  return a.kind == gpr::AddressKind::Real ? a.double_value() : static_cast<double>(a.int_value());
}

double Absolute(double current, double v, unsigned char absolute, double scale) {
  return absolute ? v * scale : current + v * scale;
}

// X, Y, Z into position and F into the point's velocity (F is per minute).
void ApplyCoordinatesAndFeed(AXO_MovePoint* p, double (&position)[3], const gpr::Block& block,
                             unsigned char absolute, double scale) {
  for (const gpr::Chunk& c : block.chunks) {
    if (c.kind() != gpr::ChunkKind::WordAddress) continue;
    const double v = RealValue(c.address());
    switch (Upper(c.word())) {
      case 'X': position[0] = Absolute(position[0], v, absolute, scale); break;
      case 'Y': position[1] = Absolute(position[1], v, absolute, scale); break;
      case 'Z': position[2] = Absolute(position[2], v, absolute, scale); break;
      case 'F': p->velocity = Absolute(p->velocity, v / 60.0, absolute, scale); break;
      default: break;
    }
  }
}

// The record is packed: its reals are read and written one by one, never
// through a pointer that assumes their alignment.
QelVector3R PositionOf(const AXO_MovePoint* p) { return {p->position[0], p->position[1], p->position[2]}; }
void SetPosition(AXO_MovePoint* p, const QelVector3R& v) {
  p->position[0] = v.x;
  p->position[1] = v.y;
  p->position[2] = v.z;
}
void SetAux(AXO_MovePoint* p, const QelVector3R& v) {
  p->auxPoint[0] = v.x;
  p->auxPoint[1] = v.y;
  p->auxPoint[2] = v.z;
}

void Report(std::uint32_t code, const gpr::Block& block, const char* text) {
  gpr::detail::PostGcodeMessage(code, static_cast<std::uint32_t>(block.line_number), text, std::strlen(text));
}

bool Finite(const QelVector3R& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool FinitePoint(const AXO_MovePoint& p) {
  return std::isfinite(p.position[0]) && std::isfinite(p.position[1]) && std::isfinite(p.position[2]) &&
         std::isfinite(p.auxPoint[0]) && std::isfinite(p.auxPoint[1]) && std::isfinite(p.auxPoint[2]) &&
         std::isfinite(p.velocity);
}

bool IsMove(int g) { return g == 0 || g == 1 || g == 2 || g == 3 || g == 28; }

// G numbers whose meaning the conversion carries out when they lead a block.
bool IsActedOn(int g) { return IsMove(g) || g == 20 || g == 21 || g == 90 || g == 91; }

// Only the leading word decides, so a block must not hold a word that would
// be dropped although it asks for a move or a setting: a G word behind the
// leading one that moves or sets units or the distance mode, or an axis or
// arc word in a block that does not move. Returns that word, or null.
const gpr::Chunk* DroppedWord(const gpr::Block& block, const gpr::Chunk* leading, bool moves) {
  for (const gpr::Chunk& c : block.chunks) {
    if (c.kind() != gpr::ChunkKind::WordAddress) continue;
    const char w = Upper(c.word());
    if (w == 'G' && &c != leading && IsActedOn(c.address().int_value())) return &c;
    if (!moves && w != '\0' && std::strchr("XYZIJR", w) != nullptr) return &c;
  }
  return nullptr;
}

// Reports the dropped word with the block's line; returns 1298.
unsigned RefuseDropped(const gpr::Block& block, const gpr::Chunk& word) {
  if (!gpr::detail::GcodeMessageAdmitted(gpr::detail::kCodeGcodeError)) return kCannotConvert;
  char text[gpr::detail::kGcodeTextBytes];
  if (Upper(word.word()) == 'G') {
    std::snprintf(text, sizeof text, "Got G%d behind the leading word", word.address().int_value());
  } else {
    std::snprintf(text, sizeof text, "Got %c without a move", Upper(word.word()));
  }
  Report(gpr::detail::kCodeGcodeError, block, text);
  return kCannotConvert;
}

// Arcs are drawn in the XY plane only; G17, G18 and G19 anywhere in a block
// select the plane that later arcs would have to lie in.
void TrackPlane(const gpr::Block& block, bool* xy_plane) {
  for (const gpr::Chunk& c : block.chunks) {
    if (c.kind() != gpr::ChunkKind::WordAddress || Upper(c.word()) != 'G') continue;
    const int g = c.address().int_value();
    if (g == 17) *xy_plane = true;
    if (g == 18 || g == 19) *xy_plane = false;
  }
}

struct MemFree {
  void operator()(AXO_MovePoint* p) const { QelOsalMemFree(p); }
};

}  // namespace

void GetMovePointG0G1(AXO_MovePoint* p, const gpr::Block& block, unsigned char absolute, double scale) {
  p->pointType = 1;
  const QelVector3R start = PositionOf(p);
  double position[3] = {start.x, start.y, start.z};
  ApplyCoordinatesAndFeed(p, position, block, absolute, scale);
  SetPosition(p, {position[0], position[1], position[2]});
}

unsigned GetMovePointG2G3(AXO_MovePoint* p, const gpr::Block& block, unsigned char absolute, double scale,
                          unsigned char clockwise) {
  const QelVector3R start = PositionOf(p);
  double end_xyz[3] = {start.x, start.y, start.z};
  ApplyCoordinatesAndFeed(p, end_xyz, block, absolute, scale);
  const QelVector3R end{end_xyz[0], end_xyz[1], end_xyz[2]};

  bool has_i = false, has_j = false, has_r = false, has_x = false, has_y = false;
  double i = 0.0, j = 0.0, r = 0.0;
  for (const gpr::Chunk& c : block.chunks) {
    if (c.kind() != gpr::ChunkKind::WordAddress) continue;
    const double v = RealValue(c.address());
    switch (Upper(c.word())) {
      case 'I': i = v * scale; has_i = true; break;
      case 'J': j = v * scale; has_j = true; break;
      case 'R': r = v * scale; has_r = true; break;
      case 'X': has_x = true; break;
      case 'Y': has_y = true; break;
      default: break;
    }
  }

  if (qel::math::QelVector3R_equals(start, end, kSamePoint)) return kCannotConvert;
  if ((has_i || has_j) && has_r) return kCannotConvert;
  if (!has_i && !has_j && !has_r) return kCannotConvert;
  if (has_r && !has_x && !has_y) return kCannotConvert;
  // Arcs lie in the XY plane; a change of height would need a helix.
  if (std::fabs(end.z - start.z) > kSamePoint) return kCannotConvert;

  QelVector3R centre;
  if (has_r) {
    const auto c = CalculateCenterPoint(start, end, r, clockwise);
    if (!c) return kCannotConvert;
    centre = *c;
  } else {
    centre = {start.x + i, start.y + j, start.z};
    if (qel::math::QelVector3R_equals(centre, start, kSamePoint)) return kCannotConvert;
  }

  // Values written as plain digits can still overflow a square or a length:
  // an arc that does not come out finite is no arc.
  const QelVector3R middle = CalculateMiddlePointOnCircle(start, end, centre, clockwise);
  const double radius = qel::math::QelVector3R_length(qel::math::QelVector3R_subtract(start, centre));
  if (!Finite(centre) || !std::isfinite(radius) || !Finite(middle)) return kCannotConvert;

  SetAux(p, middle);
  p->pointType = 2;
  SetPosition(p, end);
  return 0;
}

void GetMovePointG28(AXO_MovePoint* p, const gpr::Block& block) {
  p->pointType = 1;
  bool named = false;
  for (const gpr::Chunk& c : block.chunks) {
    if (c.kind() != gpr::ChunkKind::WordAddress) continue;
    const char w = Upper(c.word());
    if (w >= 'X' && w <= 'Z') {
      p->position[w - 'X'] = 0.0;
      named = true;
    }
  }
  if (!named) p->position[0] = p->position[1] = p->position[2] = 0.0;
}

std::optional<QelVector3R> CalculateCenterPoint(QelVector3R start, QelVector3R end, double radius,
                                                unsigned char clockwise) {
  const QelVector3R chord = qel::math::QelVector3R_subtract(end, start);
  const QelVector3R mid = {start.x + chord.x / 2, start.y + chord.y / 2, start.z + chord.z / 2};
  const double h = qel::math::QelVector3R_length(qel::math::QelVector3R_subtract(mid, start));
  const double turned = std::hypot(chord.x, chord.y);
  if (!(radius >= 0.0) || !(turned > 0.0)) return std::nullopt;
  double rest = radius * radius - h * h;
  // Rounding of an exact half circle must not make it fail.
  if (rest < 0.0) {
    if (rest < -1e-9 * radius * radius) return std::nullopt;
    rest = 0.0;
  }
  const double s = clockwise ? -1.0 : 1.0;
  const double k = s * std::sqrt(rest) / turned;
  return qel::math::QelVector3R_add(mid, QelVector3R{-chord.y * k, chord.x * k, 0.0});
}

QelVector3R CalculateMiddlePointOnCircle(QelVector3R start, QelVector3R end, QelVector3R centre,
                                         unsigned char clockwise) {
  const QelVector3R u = qel::math::QelVector3R_subtract(start, centre);
  const QelVector3R v = qel::math::QelVector3R_subtract(end, centre);
  const double r = qel::math::QelVector3R_length(u);
  double dx, dy;
  if (qel::math::QelVector3R_collinear(u, v, kSamePoint)) {
    dx = clockwise ? u.y : -u.y;
    dy = clockwise ? -u.x : u.x;
  } else {
    // Signed angle from u to v, then the sweep in the command's direction.
    const double angle = std::atan2(u.x * v.y - u.y * v.x, u.x * v.x + u.y * v.y);
    double sweep = angle;
    if (clockwise && sweep > 0.0) sweep -= 2.0 * std::numbers::pi;
    if (!clockwise && sweep < 0.0) sweep += 2.0 * std::numbers::pi;
    const double c = std::cos(sweep / 2.0), s = std::sin(sweep / 2.0);
    dx = u.x * c - u.y * s;
    dy = u.x * s + u.y * c;
  }
  const double d = std::hypot(dx, dy);
  if (!(d > 0.0)) return {centre.x, centre.y, centre.z};
  return {centre.x + r * dx / d, centre.y + r * dy / d, centre.z};
}

unsigned ConvertGcodeStringToArray(const std::string& text, double velocity, double acceleration,
                                   double deceleration, AXO_MovePoint** points, unsigned* count) {
  if (points == nullptr || count == nullptr) return kNullArgument;
  std::vector<gpr::Block> blocks;
  if (const unsigned status = gpr::ParseGcode(text, &blocks); status != 0) return status;
  // An empty text has no block to make room for.
  if (blocks.empty()) {
    *points = nullptr;
    *count = 0;
    return 0;
  }

  if (blocks.size() > SIZE_MAX / sizeof(AXO_MovePoint)) return kNoMemory;
  std::unique_ptr<AXO_MovePoint, MemFree> out(
      static_cast<AXO_MovePoint*>(QelOsalMemAlloc(blocks.size() * sizeof(AXO_MovePoint))));
  if (!out) return kNoMemory;

  int g = -1;
  bool xy_plane = true;
  unsigned char absolute = 1;
  double scale = 1.0;
  AXO_MovePoint point{};
  point.pointType = 1;
  point.velocity = velocity;
  point.acceleration = acceleration;
  point.deceleration = deceleration;
  point.bufferMode = 1;
  point.transitionMode = 0;
  unsigned n = 0;
  const auto append = [&] { out.get()[n++] = point; };
  const auto fail = [](const gpr::Block& at, const char* what) {
    Report(gpr::detail::kCodeGcodeError, at, what);
    return kCannotConvert;
  };

  for (const gpr::Block& block : blocks) {
    if (block.chunks.empty()) continue;
    if (block.chunks.size() == 1 && block.chunks[0].kind() != gpr::ChunkKind::WordAddress) continue;

    const gpr::Chunk* leading = nullptr;
    for (const gpr::Chunk& c : block.chunks) {
      if (c.kind() == gpr::ChunkKind::WordAddress) {
        leading = &c;
        break;
      }
    }
    TrackPlane(block, &xy_plane);
    const char w = leading != nullptr ? Upper(leading->word()) : 0;
    // A block led by another letter (F, M, S, ...) is skipped whole.
    const bool skipped = leading != nullptr && (w == '\0' || std::strchr("GXYZIJR", w) == nullptr);
    if (w == 'G') g = leading->address().int_value();
    if (!skipped && g == -1) return fail(block, "No G command provided");
    if (const gpr::Chunk* dropped = DroppedWord(block, leading, !skipped && IsMove(g))) {
      return RefuseDropped(block, *dropped);
    }
    if (skipped) {
      Report(gpr::detail::kCodeGcodeUnsupported, block, "Got unsupported command");
      continue;
    }

    switch (g) {
      case 0:
      case 1:
        GetMovePointG0G1(&point, block, absolute, scale);
        append();
        break;
      case 2:
      case 3:
        if (!xy_plane) return fail(block, "G2/G3 command outside the XY plane");
        if (GetMovePointG2G3(&point, block, absolute, scale, g == 2 ? 1 : 0) != 0) {
          return fail(block, "G2/G3 command");
        }
        append();
        break;
      case 28:
        GetMovePointG28(&point, block);
        append();
        // The caller's velocity is in axis units already: no inch scaling.
        out.get()[n - 1].velocity = velocity;
        break;
      case 20: scale = kInchToMm; break;
      case 21: scale = 1.0; break;
      case 90: absolute = 1; break;
      case 91: absolute = 0; break;
      default:
        if (leading != nullptr && gpr::detail::GcodeMessageAdmitted(gpr::detail::kCodeGcodeError)) {
          char text[gpr::detail::kGcodeTextBytes];
          std::snprintf(text, sizeof text, "Got unsupported command G%d", g);
          Report(gpr::detail::kCodeGcodeError, block, text);
        }
        break;
    }
    // Incremental steps and inches can still run a coordinate or the feed
    // past the largest real.
    if (IsMove(g) && !FinitePoint(out.get()[n - 1])) return fail(block, "Got a value out of range");
  }

  *points = n != 0 ? out.release() : nullptr;
  *count = n;
  return 0;
}

}  // namespace gcode

extern "C" AXO_Result AXO_GcodeToMovePoints(void* file, double velocity, double acceleration, double deceleration,
                                            AXO_MovePoint** points, uint32_t* count) {
  if (file == nullptr || points == nullptr || count == nullptr) return gcode::kNullArgument;
  try {
    std::string text;
    char buffer[gcode::kReadPiece];
    for (;;) {
      const std::int32_t got = QelOsalFileRead(file, buffer, gcode::kReadPiece);
      if (got == 0) break;
      // A read error ends the reading rather than being retried forever.
      if (got < 0 || static_cast<std::uint32_t>(got) > gcode::kReadPiece) return gcode::kCannotConvert;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return gcode::ConvertGcodeStringToArray(text, velocity, acceleration, deceleration, points, count);
  } catch (const std::bad_alloc&) {
    return gcode::kNoMemory;
  } catch (const std::length_error&) {
    return gcode::kNoMemory;
  }
}
