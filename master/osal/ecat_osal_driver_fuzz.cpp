// Adapter names from clients against the built-in driver's open: whatever
// the name, nothing outside "/dev/qel_<safe name>" is ever opened, and the
// path buffer is never overrun.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "ecat_osal_driver.h"

namespace {

// Drives one driver item with fuzzed adapter names over a device layer whose Open aborts on a path
// that SafePath rejects, so a name that slips past the driver's own check ends the run as a crash.
// The first input byte picks the channel and the rest becomes the UTF-16 name. An accepted open is
// closed again so that the next input finds the channels free.
bool SafePath(const char* path) {
  if (strncmp(path, "/dev/qel_", 9) != 0) return false;
  const size_t length = strlen(path);
  if (length >= ECAT_DRV_PATH_SIZE || length < 10) return false;
  for (const char* p = path + 5; *p != '\0'; ++p) {
    const bool allowed = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                         *p == '_' || *p == '-' || *p == '.';
    if (!allowed || (p[0] == '.' && p[1] == '.')) return false;
  }
  return true;
}

int List(void (*)(const char*, void*), void*) { return 0; }
int Open(const char* path, int) {
  if (!SafePath(path)) abort();
  return 5;
}
int Ioctl(int, unsigned long, unsigned long) { return 0; }
ssize_t Write(int, const void*, size_t) { return 1; }
ssize_t Read(int, void*, size_t, int) { return 0; }
int Close(int) { return 0; }
const EcatDrvDeviceLayer kLayer = {List, Open, Ioctl, Write, Read, Close};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tagEcatDriver* table = [] {
    EcatDrvSetDeviceLayer(&kLayer);
    tagEcatDriver* made = nullptr;
    EcatDrvLookup(1, &made);
    return made;
  }();
  if (size == 0) return 0;
  const uint16_t channel = data[0] & 3u;
  // The extra unit stays zero and ends the name: 8 input bytes give 3 units from 6 of them plus
  // the terminator, and the odd last byte is dropped.
  std::vector<EcatDrvChar> name((size - 1) / 2 + 1, 0);
  memcpy(name.data(), data + 1, (size - 1) / 2 * 2);
  if (table->Open(table->UserData, name.data(), channel) == ECAT_S_NOERROR) table->Close(table->UserData);
  return 0;
}
