// Running an entered state: the periodic block cycle on the state thread,
// the communication thread that moves the images and the process's log
// messages over the connection, and the master release after a watchdog.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "message_ring/message_ring.h"
#include "motion_engine/axo_env.h"
#include "object_registry/qel_ref_registry.h"
#include "server/qel_ps_internal.h"
#include "service_ecatmqel15/qel_fb_master.h"
#include "sm/qel_sm_wire.h"

namespace {

constexpr std::uint32_t kFallbackPeriodUs = 1000;
constexpr std::uint32_t kReleaseAttempts = 1000;
constexpr std::uint32_t kMessageHeader = QEL_MESSAGE_NAME_LENGTH + 8;  // name, code, length
constexpr char kReleaseService[] = "ECATMQEL15";

// Starts the run's timer at the cycle time and gives its period in whole
// milliseconds, as the log lines show it (-1 when no timer could be made).
// Without an environment the cycle time is 0, and a timer of period 0 would
// make the run and the release loop spin: a fixed period takes its place.
int StartTimer(QelPsState* s, double cycleS) {
  std::uint32_t period = kFallbackPeriodUs;
  if (cycleS >= 1e-6 && cycleS <= 4000.0) {
    period = static_cast<std::uint32_t>(std::lround(cycleS * 1e6));
  } else {
    QelProxyLogMessage("PsStateRun has no motion cycle time; a period of %u us is used.\n", kFallbackPeriodUs);
  }
  if (QelOsalEventPeriodicInitialize(&s->timer, "timer", 100, period) != QEL_OSAL_OK) {
    s->timer = 0;
    QelProxyLogMessage("PsStateRun timer error.\n");
    return -1;
  }
  return static_cast<int>((period + 500) / 1000);
}

double CycleTime(AxoEnvEntity* environment) {
  return environment != nullptr ? AXO_EnvGetCycleTimeS(environment) : 0.0;
}

void RunBlocks(QelPsState* s) {
  for (std::uint32_t i = 0; i < s->blockCount; ++i) {
    const QelPsBlock& b = s->blocks[i];
    if (!b.created) {
      continue;  // a type the state has no adapter for took no room
    }
    const QelPsFbAdapter* a = s->adapters[b.type];
    if (a == nullptr) {
      QelProxyLogMessage("Warning adapter is not created.");
      continue;
    }
    a->SetInputParam(b.handle, s->inputImage + s->inputOffsets[i]);
    a->Run(b.handle);
    a->GetOutputParam(b.handle, s->outputImage + s->outputOffsets[i]);
  }
}

// Takes the master down through the release block of the plug-in for
// interface 1.5, one step per timer tick.
void ReleaseMaster(QelPsState* s, QelPsConnection* c) {
  QelFbEcatmqel15Release* block = nullptr;
  const std::uint32_t code = QelFbEcatmqel15ReleaseCreate(c->registry, &block);
  if (code != 0) {
    QelProxyLogMessage("QelFbEcatmqel15ReleaseCreate error: 0x%04x.\n", code);
    return;
  }
  std::uint32_t service = 0;
  if (QelRefRegistryFind(c->registry, kReleaseService, &service) != 0) {
    QelProxyLogMessage("Service wasn't created.");
  } else {
    block->handle = service;
    block->Execute = 1;
    std::uint32_t runs = 0;
    for (; runs < kReleaseAttempts && block->Done == 0; ++runs) {
      block->Run(block);
      if (block->Error != 0) {
        QelProxyLogMessage("QelFbEcatmqel15Release error: 0x%04x.\n", block->ErrorID);
        break;
      }
      if (block->Done == 0) QelOsalEventPeriodicWait(s->timer);
    }
    if (block->Done != 0) {
      QelProxyLogMessage("Ecat was released due to communication timeout.\n");
    } else if (block->Error == 0) {
      QelProxyLogMessage("Ecat wasn't released due to exceeding the limit of attempts.\n");
    }
  }
  QelFbEcatmqel15ReleaseRelease(block);
}

// A send blocked by a client that stopped reading never returns on its own
// (the socket has no send time-out), so the communication thread could not
// reach its own watchdog check: the state thread also measures how long the
// thread has held the images since they were handed over.
bool CommunicationStalled(QelPsState* s, QelPsConnection* c, double handedOver) {
  if (QelOsalTimeStampUs() - handedOver <= static_cast<double>(c->watchdog.load())) return false;
  std::uint32_t expected = QEL_PS_OK;
  if (s->communicationResult.compare_exchange_strong(expected, QEL_PS_E_TIMEOUT)) {
    QelProxyLogMessage("PS CommunicationProcessor watchdog timeout\n");
  }
  s->running.store(false);
  return true;
}

bool StopRequested(QelPsConnection* c) { return QelOsalEventWait(c->stopEvent, 0) == QEL_OSAL_OK; }

}  // namespace

void QelPsForwardMessages(QelPsState* s, QelPsConnection* c) {
  QelSmMemory* memory = c->memories[kPsMessages];
  auto* area = static_cast<std::uint8_t*>(QelSmMemoryData(memory));
  const std::uint32_t capacity = QelSmMemorySize(memory);
  QelMessageRecord record;
  // Each pass ends once a record did not fit, so it takes at most a memory's
  // worth of records from the ring.
  while (QelMessageBufferGet(&record) == 1) {
    const std::uint32_t length = record.length;
    if (length > sizeof record.payload || kMessageHeader + length > capacity) {
      c->skippedMessages.fetch_add(1);  // would not fit even alone: never cut
      continue;
    }
    const std::uint32_t size = kMessageHeader + length;
    const bool full = s->messagesUsed + size > capacity;
    if (full) {
      QelSmMemorySet(memory);
      std::memset(area, 0, capacity);
      s->messagesUsed = 0;
    }
    std::uint8_t* at = area + s->messagesUsed;
    std::memcpy(at, record.name, QEL_MESSAGE_NAME_LENGTH);
    std::memcpy(at + QEL_MESSAGE_NAME_LENGTH, &record.code, 4);
    std::memcpy(at + QEL_MESSAGE_NAME_LENGTH + 4, &length, 4);
    std::memcpy(at + kMessageHeader, record.payload, length);
    s->messagesUsed += size;
    if (full) return;  // the rest of the ring waits for the next pass
  }
  if (s->messagesUsed != 0) {
    QelSmMemorySet(memory);
    std::memset(area, 0, capacity);
    s->messagesUsed = 0;
  }
}

void QelPsCommunicationProcessor(void* argument) {
  auto* s = static_cast<QelPsState*>(argument);
  QelPsConnection* const c = s->connection;
  // The clock starts at the first hand-over, not at the thread's start: the
  // run may wait up to the watchdog time for the first inputs before it.
  double last = -1.0;
  for (;;) {
    QelOsalEventWait(s->sendReceiveEvent, QEL_OSAL_WAIT_FOREVER);
    if (!s->running.load()) return;
    if (last < 0.0) last = QelOsalTimeStampUs();
    const std::uint32_t sent = QelSmMemorySet(s->outputMemory);
    if (!s->running.load()) return;  // the state ended while the send blocked
    if (sent != QEL_PS_OK) {
      if (sent == QEL_PS_E_SEND || sent == QEL_PS_E_TIMEOUT) {
        QelProxyLogMessage("Warning set fb output in run connection error, code: %d\n", static_cast<int>(sent));
      } else {
        QelProxyLogMessage("Error set fb output in run connection error, code: %d\n", static_cast<int>(sent));
      }
      s->running.store(false);
      return;
    }
    QelPsForwardMessages(s, c);
    void* data = nullptr;
    const std::uint32_t got = QelSmMemoryGet(s->inputMemory, 0, &data);
    if (got == QEL_PS_OK) {
      s->inputData = data;
    } else if (got != QEL_PS_E_TIMEOUT) {
      QelProxyLogMessage("PS CommunicationProcessor get fb inputs error: 0x%04X\n", got);
      s->running.store(false);
      return;
    }
    const double now = QelOsalTimeStampUs();
    if (now - last > static_cast<double>(c->watchdog.load())) {
      std::uint32_t expected = QEL_PS_OK;
      if (s->communicationResult.compare_exchange_strong(expected, QEL_PS_E_TIMEOUT)) {
        QelProxyLogMessage("PS CommunicationProcessor watchdog timeout\n");
      }
      s->running.store(false);
      return;
    }
    last = now;
    QelOsalEventReset(s->sendReceiveEvent);
  }
}

extern "C" void QelPsStateRun(QelPsState* s, QelPsConnection* c) {
  if (s == nullptr) {
    QelProxyLogMessage("PsState null pointer. QelPsStateRun wasn't run.\n");
    return;
  }
  if (c == nullptr) {
    QelProxyLogMessage("QelPsConnection null pointer. QelPsStateRun wasn't run.\n");
    return;
  }
  if (s->blockCount == 0 || s->communicationThread == 0) return;
  void* data = nullptr;
  const std::uint32_t got = QelPsWaitMemory(c, s->inputMemory, c->watchdog.load(), &data);
  if (got == QEL_PS_OK) {
    s->inputData = data;
  } else if (got == QEL_PS_E_TIMEOUT) {
    QelProxyLogMessage("PsStateRun get fb inputs timeout.\n");
  } else {
    QelProxyLogMessage("PsStateRun get fb inputs error: 0x%04X\n", got);
  }
  AxoEnvEntity* const environment = QelRefRegistryToAxoEnv(c->registry);
  double cycle = CycleTime(environment);
  const int started = StartTimer(s, cycle);
  if (started < 0) {
    s->running.store(false);
    return;
  }
  QelProxyLogMessage("PsStateRun was run with %d ms cycle time.\n", started);
  double handedOver = QelOsalTimeStampUs();
  // A connection's close also ends the run, whether or not its
  // communication thread has noticed the released socket yet.
  while (s->running.load() && QelOsalEventPeriodicWait(s->timer) == QEL_OSAL_OK && !StopRequested(c)) {
    const double now = CycleTime(environment);
    if (now != cycle) {
      cycle = now;
      QelOsalEventPeriodicDestroy(s->timer);
      const int changed = StartTimer(s, cycle);
      if (changed < 0) break;
      QelProxyLogMessage("PsStateRun cycle time was changed to %d ms.\n", changed);
    }
    const bool exchange = QelOsalEventWait(s->sendReceiveEvent, 0) != QEL_OSAL_OK;
    if (!exchange && CommunicationStalled(s, c, handedOver)) break;
    if (exchange) {
      if (s->inputData != nullptr) std::memcpy(s->inputImage, s->inputData, s->inputSize);
      if (qel_sm::LoadWord(s->inputImage, 0) != 0) break;
    }
    if (s->config.OnCycleBegin != nullptr) s->config.OnCycleBegin(s->config.user);
    RunBlocks(s);
    if (s->config.OnCycleEnd != nullptr) s->config.OnCycleEnd(s->config.user);
    if (exchange) {
      std::memcpy(s->outputData, s->outputImage, s->outputSize);
      handedOver = QelOsalTimeStampUs();
      QelOsalEventSet(s->sendReceiveEvent);
    }
  }
  s->running.store(false);
  if (s->communicationResult.load() == QEL_PS_E_TIMEOUT && s->timer != 0) ReleaseMaster(s, c);
  s->communicationResult.store(QEL_PS_OK);
  if (s->timer != 0) QelOsalEventPeriodicDestroy(s->timer);
  s->timer = 0;
}
