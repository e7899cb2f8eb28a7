// Test support: an entity that writes what its cycle runs into a trace.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"

namespace cycle_test {

// Records the order in which a cycle calls its slots and hooks, as strings in the vector its
// records point to. A callback receives only the header or the hooks, so both records keep that
// member first and cast the pointer back to the whole record. Install must run after
// QelCycleProcInit, which writes null callback slots.
struct Entity {
  QelCycleProcEntity header;
  std::vector<std::string>* trace;
};

inline void Note(QelCycleProcEntity* e, const char* what) {
  reinterpret_cast<Entity*>(e)->trace->push_back(what);
}
inline void Begin(QelCycleProcEntity* e) { Note(e, "Begin"); }
inline void Commit(QelCycleProcEntity* e) { Note(e, "Commit"); }
inline void Compute(QelCycleProcEntity* e) { Note(e, "Compute"); }

inline void Install(Entity& e) {
  e.header.begin = Begin;
  e.header.commit = Commit;
  e.header.compute = Compute;
}

// A subscriber record inside its owner, as the services embed it.
struct Subscriber {
  QelCycleSubscriberInterface hooks;
  const char* name;
  std::vector<std::string>* trace;

  static void Note(QelCycleSubscriberInterface* s, const char* what) {
    auto* self = reinterpret_cast<Subscriber*>(s);
    // Subscribers can share one trace: one named "a" adds "a begin-start", while the entity's
    // entries carry no name.
    self->trace->push_back(std::string(self->name) + " " + what);
  }
  static void BeginStart(QelCycleSubscriberInterface* s) { Note(s, "begin-start"); }
  static void BeginDone(QelCycleSubscriberInterface* s) { Note(s, "begin-done"); }
  static void CommitStart(QelCycleSubscriberInterface* s) { Note(s, "commit-start"); }
  static void CommitDone(QelCycleSubscriberInterface* s) { Note(s, "commit-done"); }

  Subscriber(const char* n, std::vector<std::string>* t)
      : hooks{BeginStart, BeginDone, CommitStart, CommitDone}, name(n), trace(t) {}
};

}  // namespace cycle_test
