// The master linked into the host program (the full set's relocatable
// object, Qel::ecatmqel_static_full) instead of opened by name: the functions
// are called directly. Prints the master's version; 0 when it is this
// header's.
#include <ecatmqel/ecatmqel.h>

#include <cstdio>

int main() {
  uint32_t version = 0, build = 0;
  const uint32_t code = EcatGetMasterVersion(&version, &build);
  std::printf("master version 0x%08X, build 0x%08X, result 0x%X\n", version, build, code);
  return code == 0 && version == ECAT_MASTER_VERSION ? 0 : 1;
}
