// CSV cam tables: the parser and its row checks, free of the curve library
// (the fuzzing compiler cannot build <expected>), so that they are fuzzed on
// their own; ToMultifunc (mc_cam_table.h) turns the rows into a table. Built
// on the caller's stack for one call; nothing is shared.
//
// The text: lines end at a line feed (the last may not); every white-space
// character is removed first; empty lines and lines starting with "#" are
// skipped; cells are split at every comma, empty cells kept. The first row is
// the version 0,2,0,0; each further row is master, slave, segment type
// (POLYNOM, LINE, SIN or TRIG, any case) and its parameters (slope and
// curvature of a POLYNOM row; empty cells skipped); a row with an empty first
// cell is skipped. Numbers are read as strtod reads them in the "C" locale
// (decimal, exponent and "0x" hexadecimal forms, '.' the decimal point
// whatever the process's locale; text after the number ignored); a cell
// that does not begin with a number, an infinite, NaN or out-of-range value
// is refused (1283 master or slave, 1284 parameter); a zero byte ends the
// text.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "motion_engine/axo_result.h"

namespace csv {

enum SegmentType : std::uint32_t { kUnknown = 0, kPolynom = 1, kLine = 2, kSin = 3, kTrig = 4 };

// The type code of a cell, whatever its case; 0 for any other name.
std::uint32_t ToSegmentType(const std::string& cell);

struct TableRow {
  double master;
  double slave;
  std::uint32_t type;
  std::vector<double> parameters;
};

class CSVCamTableParser {
 public:
  // One line of the text, split into cells.
  struct CSVRow {
    std::size_t lastComma = 0;
    std::size_t cellStart = 0;
    std::string line;
    std::vector<std::string> cells;

    // Reads the next line; no cells for a skipped (empty or comment) line.
    std::istream& ReadNextRow(std::istream& in);
  };

  CSVCamTableParser(const char* text, std::uint32_t length);

  // Parse, then Validate: the first code that is not 0.
  AXO_Result Run();
  // The version row, then the data rows: 358, 1282 to 1287.
  AXO_Result Parse();
  AXO_Result ParseVersion_0_2_0_0(std::istream& in);
  // 1281, 1288 to 1290.
  AXO_Result Validate() const;

  const std::vector<TableRow>& Rows() const { return rows_; }

 private:
  const char* text_;
  std::uint32_t length_;
  CSVRow row_;
  std::vector<TableRow> rows_;
  std::uint16_t version_[4] = {};
};

std::istream& operator>>(std::istream& in, CSVCamTableParser::CSVRow& row);

}  // namespace csv
