// CSV cam tables: the text's rows, parsed and checked.
#include "fb/mc_csv_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <streambuf>

namespace {

// Parameters above this in the first or the last row would not start or end
// the cam at rest.
constexpr double kRestTolerance = 0.00001;

// The caller's text as a stream, read in place.
class TextBuffer : public std::streambuf {
 public:
  TextBuffer(const char* text, std::size_t length) {
    char* first = const_cast<char*>(text);  // only read: the get area
    setg(first, first, first + length);
  }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A finite number at the start of the cell, read as strtod reads it in the
// "C" locale (whatever the process's locale): an optional sign, then a
// decimal or exponent form, or "0x" and a hexadecimal form with an optional
// binary exponent; text after the number is ignored, as strtod leaves it
// (tables carry notes such as "0.8#note"). Refused: a cell that does not
// begin with a number, a value out of range, infinity and NaN.
bool ReadReal(const std::string& cell, double* value) {
  const char* first = cell.data();
  const char* const last = first + cell.size();
  bool negative = false;
  if (first != last && (*first == '+' || *first == '-')) negative = *first++ == '-';
  if (first != last && (*first == '+' || *first == '-')) return false;
  auto format = std::chars_format::general;
  // "0x" counts as the prefix only with a hexadecimal digit after it, as in
  // strtod ("0x" alone is a 0 with text after it).
  if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X') &&
      (IsHexDigit(first[2]) || (first[2] == '.' && last - first > 3 && IsHexDigit(first[3])))) {
    first += 2;
    format = std::chars_format::hex;
  }
  double read = 0.0;
  const auto [end, ec] = std::from_chars(first, last, read, format);
  if (ec != std::errc() || end == first || !std::isfinite(read)) return false;
  *value = negative ? -read : read;
  return true;
}

// A version number: optional '+' and decimal digits, at most 65535.
bool ReadVersion(const std::string& cell, std::uint16_t* value) {
  const char* first = cell.data();
  const char* last = first + cell.size();
  if (first != last && *first == '+') ++first;
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(first, last, number, 10);
  if (ec != std::errc() || end == first || number > 0xFFFFu) return false;
  *value = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace

namespace csv {

std::uint32_t ToSegmentType(const std::string& cell) {
  std::string upper = cell;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (upper == "POLYNOM") return kPolynom;
  if (upper == "LINE") return kLine;
  if (upper == "SIN") return kSin;
  if (upper == "TRIG") return kTrig;
  return kUnknown;
}

std::istream& CSVCamTableParser::CSVRow::ReadNextRow(std::istream& in) {
  cells.clear();
  if (!std::getline(in, line, '\n')) return in;
  line.erase(std::remove_if(line.begin(), line.end(), IsBlank), line.end());
  if (line.empty() || line.front() == '#') return in;
  cellStart = 0;
  for (;;) {
    lastComma = line.find(',', cellStart);
    if (lastComma == std::string::npos) {
      cells.emplace_back(line, cellStart);
      return in;
    }
    cells.emplace_back(line, cellStart, lastComma - cellStart);
    cellStart = lastComma + 1;
  }
}

std::istream& operator>>(std::istream& in, CSVCamTableParser::CSVRow& row) { return row.ReadNextRow(in); }

CSVCamTableParser::CSVCamTableParser(const char* text, std::uint32_t length)
    // A zero byte ends the text: a host may count the terminator in.
    : text_(text), length_(static_cast<std::uint32_t>(strnlen(text, length))) {}

AXO_Result CSVCamTableParser::Run() {
  const AXO_Result parsed = Parse();
  return parsed != AXO_OK ? parsed : Validate();
}

AXO_Result CSVCamTableParser::Parse() {
  TextBuffer buffer(text_, length_);
  std::istream in(&buffer);
  // A failed allocation inside getline is thrown on, not taken for the end.
  in.exceptions(std::ios::badbit);
  while (row_.cells.empty()) {
    if (!(in >> row_)) return AXO_E_CAM_VERSION;
  }
  const std::vector<std::string>& cells = row_.cells;
  if (cells.size() < 4) return AXO_E_CSV_VERSION_CELLS;
  if (std::any_of(cells.begin(), cells.begin() + 4, [](const std::string& c) { return c.empty(); })) {
    return AXO_E_CSV_VERSION_EMPTY;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!ReadVersion(cells[i], &version_[i])) return AXO_E_CSV_VERSION_NUMBER;
  }
  constexpr std::uint16_t kVersion[4] = {0, 2, 0, 0};
  if (!std::equal(version_, version_ + 4, kVersion)) return AXO_E_CAM_VERSION;
  return ParseVersion_0_2_0_0(in);
}

AXO_Result CSVCamTableParser::ParseVersion_0_2_0_0(std::istream& in) {
  while (in >> row_) {
    const std::vector<std::string>& cells = row_.cells;
    if (cells.empty() || cells[0].empty()) continue;
    if (cells.size() < 3 || cells[1].empty() || cells[2].empty()) return AXO_E_CSV_ROW_CELLS;
    TableRow row{};
    if (!ReadReal(cells[0], &row.master) || !ReadReal(cells[1], &row.slave)) return AXO_E_CSV_POSITION;
    row.type = ToSegmentType(cells[2]);
    for (std::size_t i = 3; i < cells.size(); ++i) {
      if (cells[i].empty()) continue;
      double value = 0.0;
      if (!ReadReal(cells[i], &value)) return AXO_E_CSV_PARAMETER;
      row.parameters.push_back(value);
    }
    rows_.push_back(std::move(row));
  }
  return AXO_OK;
}

AXO_Result CSVCamTableParser::Validate() const {
  if (rows_.size() < 3) return AXO_E_CSV_ROW_COUNT;
  const auto atRest = [](const TableRow& row) {
    return std::none_of(row.parameters.begin(), row.parameters.end(), [](double p) { return p > kRestTolerance; });
  };
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const TableRow& row = rows_[i];
    if (row.type == kPolynom && row.parameters.size() != 2) return AXO_E_CSV_PARAMETER_COUNT;
    // Every row that ends a segment gives the segment's end slope and
    // curvature, whatever its type.
    if (i > 0 && row.parameters.size() < 2) return AXO_E_CSV_PARAMETER_COUNT;
    if (i == 0 && !atRest(row)) return AXO_E_CSV_FIRST_ROW;
    if (i + 1 == rows_.size() && !atRest(row)) return AXO_E_CSV_LAST_ROW;
  }
  return AXO_OK;
}

}  // namespace csv
