// Task start of the master binding (rpc_executor_user.h): the task library
// is one for the whole process, shared by every server object, so its state
// has a lock of its own (taken under an executor lock, never the other way
// round). The library is unloaded only when no master runs its task any
// more: a successful removal returns once no call of the task is in progress.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "binding/rpc_executor_user.h"

namespace {

bool Failed(uint32_t code) { return (code & 0x8000u) != 0; }

constexpr char kTaskEntry[] = "GetProcessTaskPtr";
/* Masters that may run the library's task at once. */
constexpr size_t kTaskMasters = 16;
/* Entries of ProcessTaskList are split by this. */
constexpr char kTaskListSeparator = ';';
/* Size of the list the master hands out (its INI key). */
constexpr size_t kTaskListSize = 512;

struct TaskLibrary {
  std::mutex lock;
  void* handle = nullptr;
  EcatExtCtrlTaskHandler task = nullptr;
  uint32_t masters[kTaskMasters] = {}; /* masters with the task installed */
  size_t users = 0;

  bool Uses(uint32_t master) const {
    for (size_t i = 0; i < users; ++i)
      if (masters[i] == master) return true;
    return false;
  }
  void Forget(uint32_t master) {
    for (size_t i = 0; i < users; ++i) {
      if (masters[i] != master) continue;
      masters[i] = masters[--users];
      return;
    }
  }
  // Unloaded once nobody runs the task.
  void UnloadUnused() {
    if (users != 0) return;
    task = nullptr;
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
  }
};

TaskLibrary& Tasks() {
  static TaskLibrary library;
  return library;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Whether name equals one entry of list (entries split by ';', blanks around
// them ignored).
bool Listed(const char* list, const char* name) {
  const size_t length = strlen(name);
  for (const char* entry = list; *entry != '\0';) {
    const char* end = strchr(entry, kTaskListSeparator);
    const char* next = end != nullptr ? end + 1 : entry + strlen(entry);
    if (end == nullptr) end = next;
    while (entry < end && Blank(*entry)) ++entry;
    while (end > entry && Blank(end[-1])) --end;
    if (static_cast<size_t>(end - entry) == length && length != 0 && memcmp(entry, name, length) == 0) return true;
    entry = next;
  }
  return false;
}

}  // namespace

uint32_t CRPCExecutorUserToUser::StartTask(uint32_t master, uint8_t flag, const char* name) {
  const auto set = Bound<kBound_EcatSetExtCtrlTaskHandler>();
  const auto reset = Bound<kBound_EcatResetExtCtrlTaskHandler>();
  if (set == nullptr || reset == nullptr) return ECAT_E_NOTIMPL;
  TaskLibrary& library = Tasks();
  std::lock_guard<std::mutex> guard(library.lock);

  if (flag == 0) {
    const uint32_t code = reset(master);
    // A failed removal may leave the task running: its code stays mapped.
    if (Failed(code)) return code;
    library.Forget(master);
    library.UnloadUnused();
    return code;
  }
  if (name == nullptr || name[0] == '\0') return ECAT_E_INVALIDARG;
  if (library.handle == nullptr) {
    dlerror();
    library.handle = dlopen(name, RTLD_LAZY);
    if (library.handle == nullptr) {
      const char* error = dlerror();
      fprintf(stderr, "Error loading library %s\n%s\n", name, error != nullptr ? error : "");
      return ECAT_E_FILEOPEN;
    }
  }
  if (library.task == nullptr) {
    using GetTask = EcatExtCtrlTaskHandler (*)();
    const auto get = reinterpret_cast<GetTask>(dlsym(library.handle, kTaskEntry));
    library.task = get != nullptr ? get() : nullptr;
    if (library.task == nullptr) {
      reset(master);
      library.UnloadUnused();
      return ECAT_E_INVALIDARG;
    }
  }
  if (!library.Uses(master) && library.users == kTaskMasters) return ECAT_E_NOMEMORY;
  const uint32_t code = set(master, library.task, reinterpret_cast<void*>(static_cast<uintptr_t>(master)));
  if (code != ECAT_S_NOERROR) {
    library.UnloadUnused();
    return code;
  }
  if (!library.Uses(master)) library.masters[library.users++] = master;
  return code;
}

uint32_t CRPCExecutorUserToUser::StartClientTask(uint32_t master, uint8_t flag, const char* name) {
  if (flag != 0) {
    // A client names a task of the configured list, never any file: a
    // library runs its constructors when it is opened.
    char list[kTaskListSize + 1] = {};
    if (name == nullptr ||
        Failed(CallMaster<kBound_ApiEcatGetMasterProcessTasksList>(nullptr, list, static_cast<uint32_t>(sizeof list))) ||
        !Listed(list, name))
      return ECAT_E_INVALIDARG;
  }
  return StartTask(master, flag, name);
}
