// The stand-in's variable table for a document, read through its exported
// calls, for tests that compare it with another master's table. Kept apart
// from those tests: the stand-in's declarations share their names with this
// system's master, so the two cannot meet in one source file.
#ifndef ECATMQEL_V2_V2SIM_ORACLE_H
#define ECATMQEL_V2_V2SIM_ORACLE_H

#include <cstdint>
#include <string>
#include <vector>

namespace v2sim_oracle {

struct Variable {
  std::string name;
  uint8_t direction = 0;  // 1 input, 0 output
  uint32_t bitSize = 0;
  uint32_t bitOffset = 0;
  uint16_t owner = 0;  // fixed address, 0 for the master's own
};

// Loads document into a fresh master of the stand-in at `library` (opened
// by that path, local to the caller) and lists its variables in the
// stand-in's order. False with a reason in *error when a step fails.
bool StandInVariables(const std::string& library, const std::string& document, std::vector<Variable>* variables,
                      std::string* error);

}  // namespace v2sim_oracle

#endif
