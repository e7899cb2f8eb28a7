// The stand-in's calls bound by name, as the plug-in binds them: tests and
// benchmarks open libecatmqel.so (found through LD_LIBRARY_PATH, or the path
// in V2SIM_LIBRARY) and look every call up with dlsym.
#ifndef ECATMQEL_V2_V2SIM_TEST_API_H
#define ECATMQEL_V2_V2SIM_TEST_API_H

#include <dlfcn.h>

#include <ecatmqel_v2/v2sim_control.h>
#include "qel_test_support/test_paths.h"

#ifndef V2SIM_LIBRARY
#define V2SIM_LIBRARY "libecatmqel.so"
#endif

// The legacy calls bound beside the names of the list.
#define V2SIM_TEST_LEGACY(X) X(EcatGetData) X(EcatSetData) X(EcatGetSlaveFixAddress)

#define V2SIM_TEST_CONTROL(X)                                                                             \
  X(v2sim_inject) X(v2sim_set_underway) X(v2sim_reset) X(v2sim_set_init_parameter) X(v2sim_set_crc)        \
  X(v2sim_set_slaves) X(v2sim_tick) X(v2sim_cycle_start) X(v2sim_cycle_stop) X(v2sim_live)                 \
  X(v2sim_allocations) X(v2sim_calls) X(v2sim_exchanges) X(v2sim_post) X(v2sim_master_event) X(v2sim_lie) X(v2sim_document_hash) X(v2sim_set_variable) X(v2sim_get_variable) X(v2sim_image) \
  X(v2sim_set_state_cycles) X(v2sim_refuse_state) X(v2sim_set_drive) \
  X(v2sim_sdo_entry) X(v2sim_sdo_abort) X(v2sim_mailbox_partial) X(v2sim_set_bus)                        \
  X(v2sim_segment_open) X(v2sim_segment_close)

struct V2Api {
  void* library = nullptr;
  bool complete = false;
#define V2_CALL(name, ...) decltype(&::name) name = nullptr;
#define V2_STUB(name, ...)
#include "ecatmqel_v2_names.inc"
  V2SIM_TEST_LEGACY(V2_CALL)
  V2SIM_TEST_CONTROL(V2_CALL)
#undef V2_STUB
#undef V2_CALL

  // Opens the library once for the process (the binding never unloads it)
  // and binds every implemented and control call; complete tells success.
  static V2Api& Get() {
    static V2Api api = Load();
    return api;
  }

 private:
  static V2Api Load() {
    V2Api api;
    api.library = dlopen(V2SIM_LIBRARY, RTLD_NOW);
    if (api.library == nullptr) return api;
    api.complete = true;
#define V2_CALL(name, ...)                                                       \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(api.library, #name)); \
  api.complete = api.complete && api.name != nullptr;
#define V2_STUB(name, ...)
#include "ecatmqel_v2_names.inc"
    V2SIM_TEST_LEGACY(V2_CALL)
    V2SIM_TEST_CONTROL(V2_CALL)
#undef V2_STUB
#undef V2_CALL
    return api;
  }
};

#endif
