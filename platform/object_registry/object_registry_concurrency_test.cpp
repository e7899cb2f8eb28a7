// Lookups race with attaches and detaches from other threads; run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "object_registry/qel_ref_registry.h"

namespace {

TEST(RegistryConcurrency, LookupsSeeTheAttachedObjectOrNothing) {
  int entity = 0;
  auto* registry = reinterpret_cast<QelRefRegistryEntity*>(&entity);
  constexpr int kWriters = 2;
  constexpr int kRounds = 3000;
  int objects[kWriters] = {};
  // Each slot starts at 0, which no attach hands out, so lookups before a writer's first store
  // give null.
  std::atomic<uint32_t> current[kWriters] = {};
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};

  std::thread writers[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    writers[w] = std::thread([&, w] {
      char name[32];
      // Each writer has its own name and detaches it before attaching again, so an attach has no
      // reason to fail and a non-zero result counts as an error.
      std::snprintf(name, sizeof name, "writer_%d", w);
      for (int i = 0; i < kRounds; ++i) {
        uint32_t h = 0;
        if (QelRefRegistryAttachObject(registry, &objects[w], name, &h) != 0) {
          ++errors;
          continue;
        }
        current[w].store(h);
        if (QelRefRegistryDetachObject(registry, h) != 0) ++errors;
      }
    });
  }
  // A plain long is enough: only the reader thread changes it, and it is printed after that thread
  // is joined.
  long hits = 0;
  std::thread reader([&] {
    while (!done.load()) {
      for (int w = 0; w < kWriters; ++w) {
        const uint32_t h = current[w].load();
        void* p = QelRefRegistryAt(registry, h);
        // Handles never come back, so a handle names its own object or nothing.
        if (p != nullptr && p != &objects[w]) ++errors;
        if (p != nullptr) ++hits;
        uint32_t found = 0;
        char name[32];
        std::snprintf(name, sizeof name, "writer_%d", w);
        const uint32_t r = QelRefRegistryFind(registry, name, &found);
        if (r == 0) {
          // The writer may detach between Find and this lookup, so null is a valid answer; another
          // writer's object is not.
          void* q = QelRefRegistryAt(registry, found);
          if (q != nullptr && q != &objects[w]) ++errors;
        } else if (r != QEL_REF_REGISTRY_E_NOT_ATTACHED) {
          ++errors;
        }
      }
    }
  });
  for (auto& t : writers) t.join();
  // Set only after both writers have finished, so the reader keeps looking up during all their
  // rounds.
  done = true;
  reader.join();
  EXPECT_EQ(errors.load(), 0);
  std::printf("lookups that found the object: %ld\n", hits);
}

}  // namespace
