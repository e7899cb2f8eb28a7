// Test support for cam tables: binary cam images built from masters and
// segments, and the named images (valid and broken, each with the code that
// AXO_CamRefCreate gives) that the tests run and the fuzz target takes as
// seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Qel::Axo::Test {

struct CamSegment {
  std::vector<double> coefficients;  // c0, c1, ... in ascending powers
  std::uint16_t type = 1;
  // Body length L written into the header; -1: 16 + 8 per coefficient. The
  // body written holds the two unused floats and the coefficients given.
  std::int32_t length = -1;
};

// The image: version 0, 1, 0, 0, the count (the masters' count unless given),
// the masters and the segments.
std::vector<std::uint8_t> CamImage(const std::vector<double>& masters, const std::vector<CamSegment>& segments,
                                   std::int64_t count = -1);

// A table from 0 to 360 rising from 0 to 100 in two quadratic segments with
// a continuous slope.
std::vector<std::uint8_t> RisingCamImage();
// n segments of one cubic each over masters 0, 1, ..., n.
std::vector<std::uint8_t> LongCamImage(std::uint32_t segments);

struct CamImageCase {
  const char* name;
  std::vector<std::uint8_t> image;
  std::uint32_t code;
};
std::vector<CamImageCase> CamImageCases();

}  // namespace Qel::Axo::Test
