// The fault-rule reader (the responder's --faults) from arbitrary text: a
// refused text leaves the plan as it was and says where; an accepted plan
// holds rules the engine takes, and written back in the line format it reads
// as the same plan.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/faults.h"

namespace {

bool SameRule(const ecatsim::FaultRule& a, const ecatsim::FaultRule& b) {
  return a.kind == b.kind && a.from == b.from && a.times == b.times && a.every == b.every &&
         a.chancePpm == b.chancePpm && a.datagram == b.datagram && a.slave == b.slave && a.value == b.value;
}

std::string Written(const ecatsim::FaultPlan& plan) {
  std::string text = "seed " + std::to_string(plan.seed) + "\n";
  char line[256];
  for (const ecatsim::FaultRule& r : plan.rules) {
    const std::string_view kind = ecatsim::FaultKindName(r.kind);
    std::snprintf(line, sizeof line, "%.*s from %u times %u every %u chance_ppm %u datagram %d slave %u value %d\n",
                  static_cast<int>(kind.size()), kind.data(), r.from, r.times, r.every, r.chancePpm, r.datagram,
                  r.slave, static_cast<int32_t>(r.value));
    text += line;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ecatsim;
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A plan that a refusal must leave alone.
  FaultPlan plan;
  plan.seed = 0x5EED;
  plan.rules.push_back({.kind = FaultKind::Stuck, .slave = 7});
  DescriptionError error;
  if (ReadFaultPlan(text, &plan, &error) != SimStatus::Ok) {
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    if (plan.seed != 0x5EED || plan.rules.size() != 1 || plan.rules[0].kind != FaultKind::Stuck) __builtin_trap();
    if (error.message.empty() || error.line < 1 || error.line > lines || error.column < 1) __builtin_trap();
    return 0;
  }
  if (plan.rules.size() > FaultEngine::kMaxRules) __builtin_trap();
  FaultEngine engine(plan.seed);
  for (const FaultRule& rule : plan.rules) {
    if (FaultKindName(rule.kind).empty() || rule.chancePpm > 1000000) __builtin_trap();
    if (engine.Add(rule, UINT16_MAX + 1u) != SimStatus::Ok) __builtin_trap();
  }
  FaultPlan again;
  if (ReadFaultPlan(Written(plan), &again, &error) != SimStatus::Ok || again.seed != plan.seed ||
      again.rules.size() != plan.rules.size()) {
    __builtin_trap();
  }
  for (std::size_t i = 0; i < plan.rules.size(); ++i) {
    if (!SameRule(plan.rules[i], again.rules[i])) __builtin_trap();
  }
  return 0;
}
