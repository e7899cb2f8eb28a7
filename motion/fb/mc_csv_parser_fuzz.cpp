// Parses arbitrary CSV text without a terminating zero: nothing is read
// outside the text, and accepted rows are at least three, with finite numbers
// and the two parameters every segment end needs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#include "fb/mc_csv_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > UINT32_MAX) return 0;
  csv::CSVCamTableParser parser(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
  if (parser.Run() != AXO_OK) return 0;
  const auto& rows = parser.Rows();
  if (rows.size() < 3) __builtin_trap();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const csv::TableRow& row = rows[i];
    if (!std::isfinite(row.master) || !std::isfinite(row.slave) || row.type > csv::kTrig) __builtin_trap();
    if (i > 0 && row.parameters.size() < 2) __builtin_trap();
    for (double p : row.parameters) {
      if (!std::isfinite(p)) __builtin_trap();
    }
  }
  return 0;
}
