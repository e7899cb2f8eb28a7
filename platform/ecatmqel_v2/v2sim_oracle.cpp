/*
 * Drives a shared library, opened by path, through the whole life of one master and copies the
 * resulting variable table into plain structs. StandInVariables fills the Calls table by symbol
 * name, builds context, queue and master in that order and hands them to List, which streams the
 * document through a configurator and then reads the variables back by handle. A step that fails
 * leaves its name and code in *error. The objects made before it are still torn down, in the
 * reverse of the order they were made.
 */
#include "v2sim_oracle.h"

#include <dlfcn.h>

#include <ecatmqel_v2/v2sim_control.h>

namespace v2sim_oracle {
namespace {

// The calls the listing needs, bound by name.
struct Calls {
// One list feeds both the slot declarations and Bind, so a call added here gets its pointer and
// its lookup together.
#define V2_ORACLE_CALLS(X)                                                                                       \
  X(EcatMasterContextCreate) X(EcatMasterContextInitialize) X(EcatMasterContextDestroy) X(EcatSyncQueueCreate)    \
  X(EcatSyncQueueDestroy) X(EcatMasterCreateMaster) X(EcatMasterDestroyMaster) X(EcatMasterConfiguratorCreate)    \
  X(EcatMasterConfiguratorAttach) X(EcatMasterConfiguratorLoadENI) X(EcatMasterConfiguratorDetach)                \
  X(EcatMasterConfiguratorDestroy) X(EcatMasterPiVariableList) X(EcatMasterPiVariableGetName)                    \
  X(EcatMasterPiVariableGetInfoEx) X(EcatMasterPiVariableGetOwner) X(v2sim_tick) X(v2sim_reset)
// decltype looks at the header's declaration without evaluating it, so the slot has the exact
// signature and the program needs no link to the library.
#define V2_ORACLE_SLOT(name) decltype(&::name) name = nullptr;
  V2_ORACLE_CALLS(V2_ORACLE_SLOT)
#undef V2_ORACLE_SLOT

  bool Bind(void* library, std::string* error) {
// The first missing name ends the binding and leaves the later slots null, so the table must not
// be used once Bind has answered false.
#define V2_ORACLE_BIND(name)                                                    \
  name = reinterpret_cast<decltype(name)>(dlsym(library, #name));                \
  if (name == nullptr) {                                                         \
    *error = "the stand-in does not export " #name;                              \
    return false;                                                                \
  }
    V2_ORACLE_CALLS(V2_ORACLE_BIND)
#undef V2_ORACLE_BIND
    return true;
  }
};

// Fails the listing with the step's name and code.
bool Failed(std::string* error, const char* step, uint32_t code) {
  *error = std::string(step) + " answered " + std::to_string(code);
  // The constant false lets a caller report and leave in one return statement.
  return false;
}

bool List(Calls& api, uint32_t master, const std::string& document, uint32_t queue,
          std::vector<Variable>* variables, std::string* error) {
  uint32_t configurator = 0, code = 0;
  if ((code = api.EcatMasterConfiguratorCreate(master, queue, &configurator)) != 0)
    return Failed(error, "configurator create", code);
  // A failed attach is not returned here: it keeps the loop from starting, and the detach and
  // destroy below still run before the code is reported.
  code = api.EcatMasterConfiguratorAttach(configurator);
  // Chunks answered "busy" are taken: the stand-in finishes them on a tick.
  constexpr size_t kChunk = 65536;
  // A document of 150000 bytes goes in as 65536, 65536 and 18928 bytes.
  for (size_t at = 0; code == 0 && at < document.size(); at += kChunk) {
    const auto length = static_cast<uint32_t>(std::min(kChunk, document.size() - at));
    code = api.EcatMasterConfiguratorLoadENI(configurator, document.data() + at, length);
    if (code == ECAT_S_QUEUED) {
      api.v2sim_tick(1);
      code = 0;
    }
  }
  const uint32_t detached = api.EcatMasterConfiguratorDetach(configurator);
  api.EcatMasterConfiguratorDestroy(configurator);
  if (code != 0) return Failed(error, "load", code);
  if (detached != 0) return Failed(error, "detach", detached);

  uint32_t count = 0;
  if ((code = api.EcatMasterPiVariableList(master, nullptr, &count, 0)) != 0) return Failed(error, "count", code);
  std::vector<EcatV2PiVariableHandle> handles(count);
  // count carries the capacity in and the number out. An empty table skips this call, since data()
  // of an empty vector may be null, which asks for the count again.
  if (count != 0 && (code = api.EcatMasterPiVariableList(master, handles.data(), &count, 0)) != 0)
    return Failed(error, "list", code);
  for (EcatV2PiVariableHandle handle : handles) {
    char name[256];
    uint32_t length = sizeof name;
    EcatV2PiVariableRecord info{};
    Variable variable;
    if ((code = api.EcatMasterPiVariableGetName(handle, name, &length)) != 0) return Failed(error, "name", code);
    if ((code = api.EcatMasterPiVariableGetInfoEx(handle, &info)) != 0) return Failed(error, "info", code);
    if ((code = api.EcatMasterPiVariableGetOwner(handle, &variable.owner)) != 0) return Failed(error, "owner", code);
    variable.name = name;
    variable.direction = info.direction;
    variable.bitSize = info.bitSize;
    variable.bitOffset = info.bitOffset;
    variables->push_back(std::move(variable));
  }
  return true;
}

}  // namespace

bool StandInVariables(const std::string& library, const std::string& document, std::vector<Variable>* variables,
                      std::string* error) {
  // Cleared first, so rows of an earlier call cannot mix in. A failure halfway through the listing
  // can leave rows behind; the return value decides whether they count.
  variables->clear();
  // Never closed: the stand-in, like the plug-in's binding, stays for the
  // process; a second call finds it open.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return false;
  }
  Calls api;
  if (!api.Bind(handle, error)) return false;
  api.v2sim_reset();
  uint32_t context = 0, queue = 0, master = 0, code = 0;
  if ((code = api.EcatMasterContextCreate(0, &context)) != 0) return Failed(error, "context create", code);
  bool listed = false;
  // From here on a failure must not return directly: the context exists and has to reach its
  // destroy below, so listed simply stays false.
  if ((code = api.EcatMasterContextInitialize(context)) != 0) {
    Failed(error, "context initialise", code);
  } else if ((code = api.EcatSyncQueueCreate(64, &queue)) != 0) {
    Failed(error, "queue create", code);
  } else {
    if ((code = api.EcatMasterCreateMaster(context, nullptr, queue, &master)) != 0) {
      Failed(error, "master create", code);
    } else {
      listed = List(api, master, document, queue, variables, error);
      api.EcatMasterDestroyMaster(master, 0);
    }
    api.v2sim_reset();  // keys the loads posted
    api.EcatSyncQueueDestroy(queue);
  }
  api.EcatMasterContextDestroy(context);
  return listed;
}

}  // namespace v2sim_oracle
