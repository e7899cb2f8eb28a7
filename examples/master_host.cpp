// A host of the master: opens libecatmqel.so by name, brings the slaves of an
// ENI file to Operational at a 1 ms cycle and reads one input variable.
#include <dlfcn.h>
#include <ecatmqel/ecatmqel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "master_host.h"

// A function of the library by its name; a library without it ends the program.
template <class F>
F Bind(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (f == nullptr) std::fprintf(stderr, "libecatmqel.so has no %s\n", name), std::exit(1);
  return reinterpret_cast<F>(f);
}
#define ECAT(f) Bind<decltype(&f)>(lib, #f)

int RunMaster(const char* ini, const char* eni, const EcatDrvChar* adapter, tagEcatDriver* driver) {
  void* lib = dlopen("libecatmqel.so", RTLD_NOW);  // the feature set on the library path
  if (lib == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), 1;
  uint32_t master = 0, code = ECAT(EcatMqelInit)(ini);  // null: $ECAT_MASTER_INI_FILE
  if (code == 0) code = ECAT(EcatCreateMaster)(&master);
  if (code == 0) code = ECAT(EcatConnectMaster)(master, 0, adapter, nullptr, &driver);
  if (code == 0) code = ECAT(EcatLoadConfigFromFileA)(master, eni);
  if (code == 0) code = ECAT(EcatStartCyclicOperation)(master, 1000, 1000);  // cycle, mailbox (us)
  if (code == 0) code = ECAT(EcatRequestMasterState)(master, 8);             // Operational
  uint8_t state = 0;
  for (int i = 0; code == 0 && state != 8 && i < 3000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    code = ECAT(EcatGetMasterState)(master, &state);
  }
  EcatPiVariableShortInfo info{};
  uint32_t value = 0;
  if (code == 0 && state == 8) code = ECAT(EcatMasterPiGetVariable)(master, "InOut.Inputs.Counter", &info);
  if (code == 0 && state == 8) code = ECAT(EcatGetInputVariable)(master, info.bitSize, info.bitOffset, &value);
  std::printf("master state %u, result 0x%X, InOut.Inputs.Counter = %u\n", state, code, value);
  ECAT(EcatStopCyclicOperation)(master);
  ECAT(EcatDisconnectMaster)(master);
  ECAT(EcatFreeMaster)(master);
  ECAT(EcatMqelDestroy)();
  return code == 0 && state == 8 ? 0 : 1;
}
