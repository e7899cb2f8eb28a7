// Message decoder of the block test support (see block_runner.h).
#include "block_runner.h"

#include <cstring>

namespace Qel::Axo::Test {

std::optional<WaitReport> DecodeWait(const QelMessageRecord& m) {
  if (m.length != 136) return std::nullopt;
  WaitReport w;
  std::memcpy(&w.axis, m.payload, 4);
  const auto* text = reinterpret_cast<const char*>(m.payload + 4);
  w.text.assign(text, strnlen(text, 128));
  std::memcpy(&w.waitCycles, m.payload + 132, 4);
  return w;
}

}  // namespace Qel::Axo::Test
