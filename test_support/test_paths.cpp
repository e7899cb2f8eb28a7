#include "qel_test_support/test_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qel_test {
namespace {

// Joined paths are kept in a fixed table, not on the heap: tests that count
// a program's allocations may ask for a path inside the counted stretch.
constexpr int kMaxPaths = 64;
constexpr std::size_t kMaxPath = 1024;

const char* Join(const char* root, const char* relative) {
  static std::mutex mutex;
  static char table[kMaxPaths][kMaxPath];
  static int used = 0;
  char joined[kMaxPath];
  const int length = std::snprintf(joined, sizeof joined, "%s/%s", root, relative);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof joined) {
    std::fprintf(stderr, "qel_test: path too long: %s/%s\n", root, relative);
    std::abort();
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 0; i < used; ++i) {
    if (std::strcmp(table[i], joined) == 0) return table[i];
  }
  if (used == kMaxPaths) {
    std::fprintf(stderr, "qel_test: more than %d test paths\n", kMaxPaths);
    std::abort();
  }
  std::memcpy(table[used], joined, static_cast<std::size_t>(length) + 1);
  return table[used++];
}

}  // namespace

const char* SourcePath(const char* relative) { return Join(QEL_TEST_SOURCE_DIR, relative); }
const char* BuildPath(const char* relative) { return Join(QEL_TEST_BUILD_DIR, relative); }

}  // namespace qel_test
