// Texts of the motion core's result codes, from the one list in axo_result.h.
#include "motion_engine_types/axo_types.h"

namespace {

struct Row {
  AXO_Result code;
  const char* text;
};

#define AXO_TYPES_ROW_(name, value, text) {value, text},
constexpr Row kRows[] = {AXO_RESULT_CODES(AXO_TYPES_ROW_)};
#undef AXO_TYPES_ROW_

}  // namespace

extern "C" const char* AXO_ErrorDescription(AXO_Result code) {
  for (const Row& row : kRows) {
    if (row.code == code) return row.text;
  }
  return "Unknown error";
}
