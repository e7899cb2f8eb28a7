// The process-image interface: its record with buffers that follow the
// master's image sizes, the five default functions (the per-cycle exchange
// calls them on the host's cycle thread; each reports its result so that an
// unlock can follow only a lock that held) and the messages they post.
#include <syslog.h>

#include <atomic>
#include <cstring>

#include "host_os/qel_osal.h"
#include "message_ring/message_ring.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"

namespace {

constexpr char kSource[] = "PI";
constexpr std::size_t kNameBytes = 24;

// A function's name, zero-padded to its 24 bytes.
struct FunctionName {
  char text[kNameBytes];
};
FunctionName NameOf(const char* name) {
  FunctionName padded{};
  std::memcpy(padded.text, name, strnlen(name, kNameBytes));
  return padded;
}

void PostFailure(const char* function, uint32_t code, uint32_t size, uint32_t flags) {
  struct {
    FunctionName name;
    uint32_t result;
    uint32_t size;
  } payload{NameOf(function), code, size};
  static_assert(sizeof payload == 32, "the failure message carries 32 bytes");
  QelMessageBufferPost(kSource, QEL_ECATMQEL15_MSG_PI_FAILURE, &payload, sizeof payload, flags);
}

// The message a lock or unlock result calls for; the result itself.
uint32_t Report(const char* function, uint32_t code, uint32_t size, bool warnLate) {
  if (ECAT_FAILED(code)) {
    PostFailure(function, code, size, 0);
  } else if (warnLate && code == ECAT_W_PIACCESSLATE) {
    const FunctionName name = NameOf(function);
    QelMessageBufferPost(kSource, QEL_ECATMQEL15_MSG_PI_WARNING, &name, sizeof name, 0);
  }
  return code;
}

// The default functions, named as the host's interface names them. A copying
// wrapper never hands 528 on (it gives 0 for every non-error), so the
// warning of InputBufferLock serves interfaces whose lock calls the master
// another way.
uint32_t InputBufferLock(QelEcatmqel15ProcessImageInterface* pi) {
  if (pi == nullptr) return ECAT_E_INVALIDPOINTER;
  return Report("QELStartReadInputs", QELStartReadInputs(pi->master, pi->inputBuffer, pi->inputSize), pi->inputSize,
                true);
}

uint32_t InputBufferUnock(QelEcatmqel15ProcessImageInterface* pi) {
  if (pi == nullptr) return ECAT_E_INVALIDPOINTER;
  return Report("QELDoneReadInputs", QELDoneReadInputs(pi->master), pi->inputSize, false);
}

uint32_t OutputBufferLock(QelEcatmqel15ProcessImageInterface* pi) {
  if (pi == nullptr) return ECAT_E_INVALIDPOINTER;
  return Report("QELStartWriteOutputs", QELStartWriteOutputs(pi->master, pi->outputBuffer, pi->outputSize),
                pi->outputSize, false);
}

uint32_t OutputBufferUnock(QelEcatmqel15ProcessImageInterface* pi) {
  if (pi == nullptr) return ECAT_E_INVALIDPOINTER;
  return Report("QELDoneWriteOutputs", QELDoneWriteOutputs(pi->master, pi->outputBuffer, pi->outputSize),
                pi->outputSize, true);
}

// Bounded: a master that stopped cycling must not hold the host's cycle (and
// its cycle lock) for good. A time-out skips that cycle's hooks; one message
// per stall while it is still queued.
uint32_t SyncWait(void* argument) {
  auto* pi = static_cast<QelEcatmqel15ProcessImageInterface*>(argument);
  if (pi == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t code = QELSyncWait(pi->sync, QEL_ECATMQEL15_SYNC_WAIT_BOUND_NS);
  if (code == ECAT_E_CALLTIMEOUT) PostFailure("SyncWait", code, 0, QEL_MESSAGE_POST_UNIQUE);
  return code;
}

// Resizes one buffer to size; false (and size 0) when that fails. The
// process-image blocks and the service's readers on other threads load the
// size atomically while a set-up resizes: it is stored the same way.
bool ResizeBuffer(uint8_t** buffer, uint16_t* current, uint16_t size) {
  if (size == *current && (*buffer != nullptr || size == 0)) return true;
  void* resized = QelOsalMemRealloc(*buffer, size);
  if (resized == nullptr) {
    std::atomic_ref<uint16_t>(*current).store(0, std::memory_order_relaxed);
    return false;
  }
  *buffer = static_cast<uint8_t*>(resized);
  std::atomic_ref<uint16_t>(*current).store(size, std::memory_order_relaxed);
  return true;
}

}  // namespace

extern "C" {

uint32_t QelEcatmqel15ProcessImageCreate(QelEcatmqel15ProcessImageInterface** pi, uint32_t master) {
  if (pi == nullptr || master == 0) return ECAT_E_INVALIDPOINTER;
  auto* created =
      static_cast<QelEcatmqel15ProcessImageInterface*>(QelOsalMemAlloc(sizeof(QelEcatmqel15ProcessImageInterface)));
  if (created == nullptr) return ECAT_E_NOMEMORY;
  std::memset(created, 0, sizeof *created);
  // A server left running on this master would share its image: stopped
  // (the answer does not matter; there may be none).
  QELMasterServerStop(nullptr);
  const uint32_t code = QELSyncCreate(master, nullptr, &created->sync);
  if (code != ECAT_S_NOERROR) {
    syslog(LOG_ERR, "QELSyncCreate result=[%d]\n", static_cast<int>(code));
    QelOsalMemFree(created);
    return code;
  }
  created->master = master;
  created->inputLock = &InputBufferLock;
  created->inputUnlock = &InputBufferUnock;
  created->outputLock = &OutputBufferLock;
  created->outputUnlock = &OutputBufferUnock;
  created->syncWait = &SyncWait;
  QelEcatmqel15ProcessImageResize(created);
  *pi = created;
  return ECAT_S_NOERROR;
}

uint32_t QelEcatmqel15ProcessImageResize(QelEcatmqel15ProcessImageInterface* pi) {
  if (pi == nullptr) return ECAT_E_INVALIDPOINTER;
  uint16_t inputs = 0, outputs = 0;
  const uint32_t code = QELGetProcessImageSize(pi->master, &inputs, &outputs);
  uint32_t sizes[2] = {0, 0};
  if (!ECAT_FAILED(code)) {
    if (!ResizeBuffer(&pi->inputBuffer, &pi->inputSize, inputs) ||
        !ResizeBuffer(&pi->outputBuffer, &pi->outputSize, outputs)) {
      return ECAT_E_NOMEMORY;
    }
    sizes[0] = inputs;
    sizes[1] = outputs;
  }
  QelMessageBufferPost(kSource, QEL_ECATMQEL15_MSG_PI_SIZES, sizes, sizeof sizes, 0);
  return code;
}

void QelEcatmqel15ProcessImageRelease(QelEcatmqel15ProcessImageInterface* pi) {
  if (pi == nullptr) return;
  QELSyncDestroy(pi->master, pi->sync);
  QelOsalMemFree(pi->inputBuffer);
  QelOsalMemFree(pi->outputBuffer);
  QelOsalMemFree(pi);
}

void QelEcatmqel15ProcessImageSetEvent(QelEcatmqel15ProcessImageInterface*) {}

}  // extern "C"
