// A test-only "libecatmrpc.so": the six server names the plug-in binds,
// each recording its call, and em2_recorder_last to read the record. State
// lives in the library, so unloading it forgets every call.
#include <cstring>

#include "em2_rpc_recorder.h"

#define EM2_RECORDER_API extern "C" __attribute__((visibility("default")))

namespace {

Em2ServerRecord g_last{};

uint32_t Note(const char* name, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0,
              const void* p0 = nullptr, const void* p1 = nullptr) {
  std::strncpy(g_last.name, name, sizeof g_last.name - 1);
  g_last.arguments[0] = a0;
  g_last.arguments[1] = a1;
  g_last.arguments[2] = a2;
  g_last.arguments[3] = a3;
  g_last.pointers[0] = p0;
  g_last.pointers[1] = p1;
  ++g_last.calls;
  return 0x1234;  // a result no real call gives, to show it is passed on
}

}  // namespace

EM2_RECORDER_API uint32_t EcatStopMasterServer(void* server) { return Note("StopMasterServer", 0, 0, 0, 0, server); }
EM2_RECORDER_API uint32_t EcatMasterServerCreate(void** server, uint32_t reserved, uint32_t start, uint32_t port,
                                                 uint8_t flag, uint32_t master, void* driver) {
  g_last.arguments[4] = master;
  return Note("MasterServerCreate", reserved, start, port, flag, server, driver);
}
EM2_RECORDER_API uint32_t EcatMasterServerStart(void* server) { return Note("MasterServerStart", 0, 0, 0, 0, server); }
EM2_RECORDER_API uint32_t EcatMasterServerStop(void* server) { return Note("MasterServerStop", 0, 0, 0, 0, server); }
EM2_RECORDER_API uint32_t EcatMasterServerDelete(void* server) {
  return Note("MasterServerDelete", 0, 0, 0, 0, server);
}
EM2_RECORDER_API uint32_t EcatMasterServerSetCmdCallback(void* server, void* callback) {
  return Note("MasterServerSetCmdCallback", 0, 0, 0, 0, server, callback);
}
EM2_RECORDER_API const Em2ServerRecord* em2_recorder_last(void) { return &g_last; }
