// Bring-up and release of a master for the service, with the progress lines
// the host's console shows, and the shared text buffer of master results.
#include <cstdio>
#include <cstring>

#include "host_os/qel_osal.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"

namespace {

// Takes a master from nothing to cyclic operation and later takes it down again, reporting each
// stage on the console. Creation checks its arguments, opens the ENI file and hands it to BringUp,
// which creates the instance, connects an adapter by name or by list index, feeds it the file in
// pieces, starts the cyclic exchange and then requests Operational. Once the instance exists, each
// failure leaves through one lambda that undoes it, and the handle is stored only at the end.
// Failure lines take their text from one static buffer.
constexpr uint32_t kChunkBytes = 512;
constexpr uint32_t kPollUs = 1000000;
constexpr uint32_t kInitSettleUs = 3000000;
constexpr uint8_t kStateInit = 1, kStateOperational = 8;

// Overwritten by the next lookup, so a returned text must be used at once; two lookups in one
// printf would share these bytes.
char g_description[256];

const char* StateName(uint8_t state) {
  switch (state) {
    case 0: return "Undefined";
    case 1: return "Init";
    case 2: return "Pre-Operational";
    case 3: return "Bootstrap";
    case 4: return "Safe-Operational";
    case 8: return "Operational";
    default: return "Invalid state";
  }
}

const char* Text(uint32_t code) { return Qel::EcatMQEL15GetErrorDescription(code); }

// An adapter name narrowed to 8 bits for printing, cut to the buffer.
void Narrow(const EcatDrvChar* wide, char* text, std::size_t size) {
  std::size_t i = 0;
  // Stopping at i + 1 < size leaves room for the terminator, so size must be at least 1: with size
  // 4, "eth01" becomes "eth". A null name gives an empty string.
  for (; wide != nullptr && wide[i] != 0 && i + 1 < size; ++i) text[i] = static_cast<char>(wide[i]);
  text[i] = '\0';
}

// Connects the adapter; 0x8009 (connected already) counts as connected. The
// name is printed narrow: "%ls" would read 32-bit characters.
uint32_t Connect(uint32_t master, const EcatDrvChar* adapter, const char* printable) {
  std::printf("Connect master using: %s NIC\n", printable);
  tagEcatDriver* builtIn = nullptr;  // the master's own frame driver
  const uint32_t code = QELConnectMaster(master, 0, adapter, nullptr, &builtIn);
  // Anything that is not a real failure leaves as ECAT_S_NOERROR, which lets BringUp compare the
  // result with that one value.
  if (ECAT_FAILED(code) && code != ECAT_E_ALREADYCONNECTED) {
    std::printf("Can't connect master instance: %04X(%s)\n", code, Text(code));
    return code;
  }
  return ECAT_S_NOERROR;
}

// The named adapter widened to 16 bits and connected.
uint32_t ConnectNamed(uint32_t master, const char* name) {
  const std::size_t length = std::strlen(name);
  auto* wide = static_cast<EcatDrvChar*>(QelOsalMemAlloc((length + 1) * sizeof(EcatDrvChar)));
  if (wide == nullptr) {
    std::printf("Memory allocation error.\n");
    return ECAT_E_NOMEMORY;
  }
  // Running to i == length copies the terminator too. The unsigned char cast stops sign extension:
  // byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (std::size_t i = 0; i <= length; ++i) wide[i] = static_cast<unsigned char>(name[i]);
  const uint32_t code = Connect(master, wide, name);
  // The widened copy is released whether or not the connection succeeded.
  QelOsalMemFree(wide);
  return code;
}

// The adapter at index of the built-in driver's list, after printing the list.
uint32_t ConnectListed(uint32_t master, uint16_t index) {
  EcatDrvChar** names = nullptr;
  uint16_t count = 0;
  uint32_t code = QELGetAdapterList(nullptr, &names, &count);
  if (ECAT_FAILED(code)) {
    std::printf("Can't get adapters list: 0x%04X (%s)\n", code, Text(code));
    std::printf("Can't get adapters name: 0x%04X (%s)\n", code, Text(code));
    return code;
  }
  // An empty list fails here even for index 0, and nothing below touches names before this test.
  if (index >= count || names == nullptr) {
    std::printf("Can't find the Adapter %d\n", index);
    std::printf("Can't get adapters name: 0x%04X (%s)\n", ECAT_E_FAIL, Text(ECAT_E_FAIL));
    return ECAT_E_FAIL;
  }
  std::printf("Adapters count : %d\n", count);
  char printable[256];
  for (uint16_t i = 0; i < count; ++i) {
    Narrow(names[i], printable, sizeof printable);
    std::printf("%s% 2d : %s\n", i == index ? "*" : " ", i, printable);
  }
  // The loop left the last adapter's name in printable, so the chosen one is narrowed again.
  Narrow(names[index], printable, sizeof printable);
  return Connect(master, names[index], printable);
}

// The ENI file in pieces of at most 512 bytes, the last flagged.
uint32_t LoadEni(uint32_t master, void* file, int32_t size) {
  char chunk[kChunkBytes];
  uint32_t cookie = 0;
  int64_t passed = 0;
  int32_t read = 0;
  while ((read = QelOsalFileRead(file, chunk, kChunkBytes)) > 0) {
    // The master is told which piece is the last by comparing what is left with what was read. For
    // 1200 bytes the pieces are 512, 512 and 176; at the third, 1200 - 1024 = 176 <= 176 sets the
    // flag. A file of exactly 1024 bytes flags its second piece, so no empty piece is needed.
    const uint8_t last = size - passed <= read ? 1 : 0;
    // The cookie starts at 0 and goes back in with each piece, so it must outlive the loop body.
    const uint32_t code = QELLoadConfigFromString(master, chunk, static_cast<uint32_t>(read), last, &cookie);
    passed += read;
    if (ECAT_FAILED(code)) {
      std::printf("Read master configuration(xml) failed with error: %04X(%s)\n", code, Text(code));
      std::printf("Remaining file size: %i\n", static_cast<int>(size - passed));
      return code;
    }
  }
  return ECAT_S_NOERROR;
}

// Steps 5 to 14 on an open ENI file; the handle only when all went well.
uint32_t BringUp(uint32_t* out, const QelServiceEMConfig& config, void* file, int32_t size) {
  std::printf("\n*********************Initialize master 1 start****************************\n");
  std::printf("Check Master version\n");
  uint32_t version = 0, build = 0;
  uint32_t code = QELGetMasterVersion(&version, &build);
  if (ECAT_FAILED(code)) {
    std::printf("Can't get master version: 0x%04X (%s)\n", code, Text(code));
    return code;
  }
  // Each word packs two numbers, high half first: 0x00010005 prints as 1.5.
  std::printf("Master version %d.%d.%d.%d\n", static_cast<int>(version >> 16), static_cast<int>(version & 0xFFFFu),
              static_cast<int>(build >> 16), static_cast<int>(build & 0xFFFFu));

  uint32_t master = 0;
  code = QELCreateMaster(&master);
  if (ECAT_FAILED(code)) {
    std::printf("Can't create master instance: %04X(%s)\n", code, Text(code));
    return code;
  }
  // Each failure below takes down what was made so far: the caller never
  // sees this handle.
  auto fail = [&](uint32_t failure) {
    // Results are ignored on purpose: the caller gets the failure that led here, not one from the
    // cleanup. Stop and disconnect are called even if those stages were never reached.
    QELStopCyclicOperation(master);
    QELDisconnectMaster(master);
    QELFreeMaster(master);
    return failure;
  };

  EcatDrvChar** names = nullptr;
  uint16_t count = 0;
  // The list itself is not used here, since ConnectListed asks again, but failing to get it ends
  // the bring-up even for a named adapter.
  code = QELGetAdapterList(nullptr, &names, &count);
  if (ECAT_FAILED(code)) {
    std::printf("Can't get adapters list: 0x%04X (%s)\n", code, Text(code));
    return fail(code);
  }
  // A non-empty name wins over the index; an empty one counts as not given.
  code = config.adapterName != nullptr && config.adapterName[0] != '\0'
             ? ConnectNamed(master, config.adapterName)
             : ConnectListed(master, static_cast<uint16_t>(config.adapterIndex & 0xFFFFu));
  if (code != ECAT_S_NOERROR) return fail(code);

  std::printf("Read master configuration(xml): %s \n", config.eniPath);
  code = LoadEni(master, file, size);
  if (code != ECAT_S_NOERROR) return fail(code);
  std::printf("Master configuration was loaded successfully.\n");

  std::printf("\nStart cyclic exchange...\n");
  code = QELStartCyclicOperation(master, config.cycleTimeUs, config.subCycleTimeUs);
  // A cycle that is already running is as good as one started here.
  if (ECAT_FAILED(code) && code != ECAT_E_ALREADYSTARTED) {
    std::printf("Can't start cyclic exchange: %04X(%s)\n", code, Text(code));
    return fail(code);
  }
  std::printf("Set autorecovery timeout\n");
  code = QELSetAutoRecoveryTimeout(master, config.autoRecoveryTimeoutMs);
  if (ECAT_FAILED(code)) {
    std::printf("Can't set autorecovery timeout: %04X(%s)\n", code, Text(code));
    return fail(code);
  }
  std::printf("EtherCAT Master cycle time: \t\t%6uus.\n", config.cycleTimeUs);
  std::printf("EtherCAT Master subcycle time: \t\t%6uus.\n", config.subCycleTimeUs);
  std::printf("EtherCAT Master autorecovery timeout: \t%6dms.\n", static_cast<int>(config.autoRecoveryTimeoutMs));

  std::printf("Request master state: %s...\n", StateName(kStateOperational));
  code = QELRequestMasterState(master, kStateOperational);
  if (ECAT_FAILED(code)) {
    std::printf("Can't request master state: %04X(%s)\n", code, Text(code));
    return fail(code);
  }
  // The auto-recovery value doubles as the number of one-second polls (a
  // value in ms, so up to 2000 polls): the host's configurations rely on it.
  std::printf("Wait for master state...\n");
  const uint32_t polls = config.autoRecoveryTimeoutMs != 0 ? config.autoRecoveryTimeoutMs : 1;
  for (uint32_t poll = 0; poll < polls; ++poll) {
    // The sleep comes first, so the state is first read one second after the request. With 3 polls
    // the wait lasts about three seconds at most, and ends early on Operational.
    QelOsalSleep(kPollUs);
    uint8_t state = 0;
    code = QELGetMasterState(master, &state);
    if (ECAT_FAILED(code)) {
      std::printf("Can't get master state: %04X(%s)\n", code, Text(code));
      return fail(code);
    }
    std::printf("Master state: %s\n", StateName(state));
    if (state == kStateOperational) break;
  }

  QELResetStatistics(master);
  std::printf("\n*********************Initialize master 1 finish****************************\n");
  *out = master;
  return ECAT_S_NOERROR;
}

}  // namespace

namespace Qel {

const char* EcatMQEL15GetErrorDescription(uint32_t code) {
  uint32_t length = 0;
  if (ECAT_FAILED(QELGetErrorMessage(code, g_description, sizeof g_description - 1, &length))) return "Unknown";
  // Size less one was offered above, so index 255 is free for the terminator; a reported length of
  // 300 is cut to 255.
  g_description[length < sizeof g_description - 1 ? length : sizeof g_description - 1] = '\0';
  return g_description;
}

}  // namespace Qel

extern "C" {

uint32_t Ecatmqel15MasterCreate(uint32_t* master, const QelServiceEMConfig* config) {
  // On this and each later failure *master is left untouched, so the caller must not read a handle
  // from it unless the call succeeded.
  if (master == nullptr || config == nullptr || config->eniPath == nullptr) {
    std::printf("Error: p_master is NULL or ENI_name is NULL.\n");
    return ECAT_E_INVALIDARG;
  }
  QelOsalMemLockAll();
  void* file = QelOsalFileOpen(config->eniPath, "rb");
  // Without its size the last piece could not be told: no file to load.
  const int32_t size = file != nullptr ? QelOsalFileGetSize(file) : -1;
  if (size < 0) {
    if (file != nullptr) QelOsalFileClose(file);
    std::printf("Failed to open %s file. \n", config->eniPath);
    return ECAT_E_INVALIDARG;
  }
  // BringUp reads from the open file but never closes it; closing stays here, for success and
  // failure alike.
  const uint32_t code = BringUp(master, *config, file, size);
  QelOsalFileClose(file);
  return code;
}

void Ecatmqel15MasterRelease(uint32_t master) {
  // Zero stands for no master, so a handle variable still at 0 can be released without effect.
  if (master == 0) return;
  std::printf("Request master state: %s...", StateName(kStateInit));
  uint32_t code = QELRequestMasterState(master, kStateInit);
  if (ECAT_FAILED(code)) {
    std::printf("\nCan't request master state: %04X(%s)\n", code, Text(code));
  } else {
    std::printf("complete\n");
    // Only an accepted request is given time to take effect; after a refused one the teardown goes
    // on at once.
    QelOsalSleep(kInitSettleUs);
  }
  struct Step {
    const char* doing;
    // Used as a printf format with the code and its text, so each entry must hold one %04X and one
    // %s, in that order.
    const char* failed;
    uint32_t (*call)(uint32_t);
  };
  const Step steps[] = {{"Stop cyclic operation...", "\nCan't stop cyclic operation: %04X(%s)\n", &QELStopCyclicOperation},
                        {"Disconnect master...", "\nCan't disconnect master: %04X(%s)\n", &QELDisconnectMaster},
                        {"Release master resources...", "\nCan't free master: %04X(%s)\n", &QELFreeMaster}};
  // A failed step does not stop the loop, so the master is freed even when stopping or
  // disconnecting failed.
  for (const Step& step : steps) {
    std::printf("%s", step.doing);
    code = step.call(master);
    if (ECAT_FAILED(code)) {
      std::printf(step.failed, code, Text(code));
    } else {
      std::printf("complete\n");
    }
  }
}

}  // extern "C"
