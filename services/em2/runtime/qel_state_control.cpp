// Master state control: requested states written into the process image
// one PI write request after the other, then a read client watching the
// state variables until they show the requested states or the time-out,
// measured on the master's local time (on the steady clock, with a margin,
// when the master goes silent), passes.
// Reports once, through its OnComplete items. A loop tick (qel_processor.h)
// checks the steady clock while nothing comes from the master.
#include <host_os/qel_osal.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

constexpr uint32_t kMasterState = 0x901;
constexpr uint32_t kOnComplete = 0x904;
constexpr uint32_t kSlaveState = 0x910;
constexpr uint32_t kAllSlavesState = 0x911;
// StartWatch tests the waits that take one slot as a range, kWaitBus to kWaitSlave, so these three
// values must stay consecutive and kWaitAllSlaves must stay outside it: that one takes a slot per
// slave.
constexpr uint32_t kWaitBus = 0x912;
constexpr uint32_t kWaitMaster = 0x913;
constexpr uint32_t kWaitSlave = 0x914;
constexpr uint32_t kWaitAllSlaves = 0x915;
constexpr uint32_t kTimeout = 0x916;

constexpr uint32_t kPiFailed = ECAT_E_LOADCONFIGVERIFY;
// Doubles as the mark of a watch that runs and is not met yet: MasterState_PIInit stores it in
// watchStatus, and both the tick and MasterState_PIUpdated act only while that status is a
// failure.
constexpr uint32_t kTimedOut = ECAT_E_TRANSITION;
constexpr uint32_t kNameRoom = 256;
constexpr uint32_t kRequestFinished = 0x2;

// One run of the state control, from StateControlProcessorStart to Finish, which frees it. While
// writes go on, request and written are set and client is null; once the requests are used up,
// StartWatch fills watch and client instead. The loop's entry, the tick and the client's callbacks
// all hold this pointer as their context, so code that has called Finish, directly or through
// another function, must not touch it again.
struct StateControl {
  QelCfgWord* pool;
  uint32_t master;
  // Counts the request items already dealt with, skipping the waits between them; NthOf turns it
  // back into an item.
  uint32_t cursor;
  uint32_t request;
  // Next slave for the kAllSlavesState item under cursor; back to 0 when that item is done, so
  // that a second such item starts with the first slave again.
  uint16_t slaveCursor;
  uint16_t slaveCount;
  bool countKnown;
  uint8_t* watch;
  void* client;
  // In the master's local time (ns), unlike the two steady deadlines below; 0 until the first
  // update that does not meet the waits.
  uint64_t deadline;
  // What MasterState_PIDestroyed reports. It is 0 until the client's init callback, a failure
  // while the waits are unmet, and 0 again once they are met.
  uint32_t watchStatus;
  uint8_t* written;  // the bytes of the write under way
  bool ticking;      // its tick is attached to the loop
  bool stopAsked;    // the watch client was asked to stop
  int64_t writeDeadline;  // steady clock (ns) for the write under way
  int64_t watchDeadline;  // steady clock (ns) for the watch; 0 before it
};

int64_t SteadyNs() { return QELTimerTimestamp(); }
// Milliseconds to an absolute steady time in ns: 250 gives now + 250000000.
int64_t SteadyAfter(uint64_t ms) { return SteadyNs() + static_cast<int64_t>(ms) * 1000000; }

uint32_t IdOf(const QelCfgWord* item) { return static_cast<uint32_t>(*item & QEL_CFG_ID_MASK); }
QelCfgWord ValueOf(const QelCfgWord* item) { return reinterpret_cast<const QelCfgValueItem*>(item)->value; }

void* StateControl_RequestState(QelEm2SyncLoop* loop, uint32_t key, void* context);

void StateControl_Tick(QelEm2SyncLoop* loop, void* context);

// The single end of a run. The tick goes first, because it would otherwise be called with freed
// memory; the OnComplete items are notified while their pool still exists; the request is detached
// and destroyed before the buffer it was created with is freed. It may be called from inside the
// request's own step, since the loop notices that the running entry was detached.
void Finish(QelEm2SyncLoop* loop, StateControl* p, uint32_t code) {
  if (p->ticking) SyncLoopRemoveTick(loop, StateControl_Tick, p);
  NotifyAll(p->pool, kOnComplete, loop, code);
  QELConfigurationItemDestroy(p->pool);
  QelOsalMemFree(p->watch);
  if (p->request != 0) {
    QELSyncQueueLoopDetach(loop, p->request);
    QELPIRequestDestroy(p->request);
  }
  QelOsalMemFree(p->written);
  QelOsalMemFree(p);
}

// The k-th item (from 0) among those with the given identifiers.
QelCfgWord* NthOf(QelCfgWord* pool, uint32_t k, std::initializer_list<uint32_t> ids) {
  for (QelCfgWord** item = Items(pool); *item != nullptr; ++item) {
    for (uint32_t id : ids) {
      // k is decremented only on a match, thanks to the order of the two tests. With items 0x901,
      // 0x912, 0x910 and the three request identifiers, k = 1 passes over the wait and returns the
      // 0x910 item.
      if (IdOf(*item) == id && k-- == 0) return *item;
    }
  }
  return nullptr;
}

uint32_t ReadSlaveCount(StateControl* p) {
  // The count is read once per run. StartWatch sizes the watch buffer from it and
  // MasterState_PIUpdated walks the buffer by it, so a count that changed in between would send
  // the walk past the end.
  if (p->countKnown) return ECAT_S_NOERROR;
  const uint32_t counted = QELGetSlaveCount(p->master, &p->slaveCount);
  if (counted != ECAT_S_NOERROR) {
    PrintCode("Fail to get slave count : 0x%04X (%s)\r\n", counted);
    return counted;
  }
  p->countKnown = true;
  return ECAT_S_NOERROR;
}

// name := the slave's name followed by suffix: 0, or printed and 0x802B.
uint32_t SlaveVariable(StateControl* p, bool byAddress, uint32_t which, const char* suffix, char* name) {
  std::memset(name, 0, kNameRoom);
  uint32_t length = kNameRoom;
  const uint32_t got = byAddress ? QELMasterGetSlaveName(p->master, static_cast<uint16_t>(which), name, &length)
                                 : QELGetSlaveNameByConfigurationIndex(p->master, which, name, &length);
  // The name may fill the whole buffer, and strlen below needs an end.
  name[kNameRoom - 1] = '\0';
  const size_t used = std::strlen(name);
  // Strictly less, to leave a byte for the terminator: with the 23 characters of
  // ".Control.RequestedState", a slave name may have up to 232.
  if (got == ECAT_S_NOERROR && used + std::strlen(suffix) < kNameRoom) {
    std::memcpy(name + used, suffix, std::strlen(suffix) + 1);
    return ECAT_S_NOERROR;
  }
  PrintCode("Fail to get slave name : 0x%04X (%s)\r\n", got != ECAT_S_NOERROR ? got : kPiFailed);
  return kPiFailed;
}

// Writes state into variable: null (the step goes on elsewhere) after
// finishing or attaching the request.
void* WriteState(QelEm2SyncLoop* loop, StateControl* p, const char* variable, uint8_t state) {
  // Looks the variable up by name, creates a write request for it and runs or attaches the step
  // that follows. It returns null on every path, so a caller can hand the result to the loop as it
  // is; p may already be freed by then.
  EcatV2PiVariableHandle handle = nullptr;
  EcatV2PiVariableRecord info{};
  uint32_t found = QELMasterPiVariableFind(p->master, variable, &handle);
  if (found == ECAT_S_NOERROR) found = QELMasterPiVariableGetInfoEx(handle, &info);
  if (found != ECAT_S_NOERROR) {
    std::printf("Master Process Image doesn't contain '%s' variable: 0x%04X (%s)\r\n", variable, found,
                QELAUXGetErrorDescription(found));
    Finish(loop, p, kPiFailed);
    return nullptr;
  }
  // The whole variable is written, from a buffer as wide as it, the state
  // in its low byte.
  const uint32_t bytes = (info.bitSize + 7) / 8 != 0 ? (info.bitSize + 7) / 8 : 1;
  // Kept in p rather than on the stack, because the request may still be under way when this
  // function returns. StateControl_RequestState frees it after destroying the request, so it is
  // null again before the next write.
  p->written = static_cast<uint8_t*>(QelOsalMemAlloc(bytes));
  uint32_t created = ECAT_E_NOMEMORY;
  if (p->written != nullptr) {
    std::memset(p->written, 0, bytes);
    p->written[0] = state;
    // The request takes its place in bytes within the area, so a variable at bit offset 48 is
    // written from byte 6.
    const uint32_t area = info.direction == 0 ? ECAT_V2_AREA_OUTPUTS : ECAT_V2_AREA_INPUTS;
    created = QELPIRequestWriteCreate(p->master, area, bytes, info.bitOffset / 8, p->written, bytes,
                                      QELSyncQueueLoopGetQueue(loop), &p->request);
  }
  if (Failed(created)) {
    // Finish would otherwise detach and destroy a request that was never made.
    p->request = 0;
    PrintCode("Can't set Master.Control.RequestedState variable : 0x%04X (%s)\r\n", created);
    Finish(loop, p, kPiFailed);
    return nullptr;
  }
  // Created (0) may still finish later: a step that waits is attached.
  p->writeDeadline = SteadyAfter(kStateWriteBoundMs);
  // A write under way is left to the loop. Otherwise the step runs here at once, and if the write
  // has finished it goes on to the next one, nested in this call. It returns non-null only when
  // this same request is still unfinished, so p and p->request are valid for the attach below;
  // after null neither may be used.
  void* next = created == kUnderWay ? reinterpret_cast<void*>(StateControl_RequestState)
                                    : StateControl_RequestState(loop, p->request, p);
  if (next != nullptr &&
      QELSyncQueueLoopAttach(loop, p->request, reinterpret_cast<QELSyncLoopStep>(next), p) != ECAT_S_NOERROR) {
    Finish(loop, p, ECAT_E_NOMEMORY);
  }
  return nullptr;
}

void MasterState_PIInit(QelEm2SyncLoop* loop, uint32_t result, void* context);
void MasterState_PIDestroyed(QelEm2SyncLoop* loop, uint32_t result, void* context);
uint32_t MasterState_PIUpdated(QelEm2SyncLoop* loop, void* data, void* context);

// A composed-name region at byte slot of the watch buffer.
uint32_t AddRegion(QelCfgWord** pool, uint32_t slot, std::initializer_list<QelCfgWord*> names) {
  // Takes over the items in names: each is appended to the region or freed here, also after an
  // earlier one failed. A null item, from a failed allocation, counts as out of memory, so callers
  // need not check what they pass.
  QelCfgWord* region = NewPool(0x710 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
  uint32_t result = region != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
  for (QelCfgWord* item : names) {
    if (result == ECAT_S_NOERROR && item != nullptr && CfgAppend(&region, item) == ECAT_S_NOERROR) continue;
    QelOsalMemFree(item);
    result = ECAT_E_NOMEMORY;
  }
  // The offset is given in bits: slot 12 becomes 96.
  QelCfgWord* offset = result == ECAT_S_NOERROR ? NewPairItem(0x714, slot * 8, 0) : nullptr;
  if (offset == nullptr || CfgAppend(&region, offset) != ECAT_S_NOERROR) {
    QelOsalMemFree(offset);
    result = ECAT_E_NOMEMORY;
  }
  if (result == ECAT_S_NOERROR && CfgAppend(pool, region) == ECAT_S_NOERROR) return ECAT_S_NOERROR;
  QELConfigurationItemDestroy(region);
  return ECAT_E_NOMEMORY;
}

// Carries the pointer, not the characters, so the text must outlive the item; the callers pass
// string literals.
QelCfgWord* Text(const char* text) { return NewValueItem(0x711, reinterpret_cast<QelCfgWord>(text)); }

// The watch: null after finishing or starting the client.
void* StartWatch(QelEm2SyncLoop* loop, StateControl* p) {
  // The first walk only counts, so that the buffer can be allocated in one piece: 8 bytes for the
  // master's local time, then 4 for each awaited state. A bus wait and a wait for all of 3 slaves
  // make 4 slots and 24 bytes, with the states at 8, 12, 16 and 20.
  uint32_t slots = 0;
  for (QelCfgWord** item = Items(p->pool); *item != nullptr; ++item) {
    const uint32_t id = IdOf(*item);
    if (id == kWaitAllSlaves) {
      if (ReadSlaveCount(p) != ECAT_S_NOERROR) {
        Finish(loop, p, kPiFailed);
        return nullptr;
      }
      slots += p->slaveCount;
    } else if (id >= kWaitBus && id <= kWaitSlave) {
      ++slots;
    }
  }
  // Nothing to wait for is a success. This also covers a wait for all slaves when none are
  // configured.
  if (slots == 0) {
    Finish(loop, p, ECAT_S_NOERROR);
    return nullptr;
  }
  const uint32_t size = 8 + 4 * slots;
  p->watch = static_cast<uint8_t*>(QelOsalMemAlloc(size));
  QelCfgWord* pool = NewPool(0x7 << 8 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
  uint32_t result = p->watch != nullptr && pool != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
  if (p->watch != nullptr) std::memset(p->watch, 0, size);
  uint32_t slot = 8;
  // Slots are given out in pool order, 4 bytes at a time. MasterState_PIUpdated finds them by the
  // same walk and not by any stored offset, so a change to the order or step here has to be made
  // there too.
  for (QelCfgWord** item = Items(p->pool); result == ECAT_S_NOERROR && *item != nullptr; ++item) {
    const uint32_t value = static_cast<uint32_t>(ValueOf(*item));
    switch (IdOf(*item)) {
      case kWaitBus:
        result = AddRegion(&pool, slot, {Text("Transition.BusStatus")});
        slot += 4;
        break;
      case kWaitMaster:
        result = AddRegion(&pool, slot, {Text("Master.InfoData.CurrentState")});
        slot += 4;
        break;
      case kWaitSlave:
        // The low 16 bits name the slave and the high 16 bits hold the awaited state: 0x000803E9
        // is state 8 for slave 0x03E9. The state is compared later, in MasterState_PIUpdated.
        result = AddRegion(&pool, slot, {NewValueItem(0x712, value & 0xFFFFu), Text(".InfoData.State")});
        slot += 4;
        break;
      case kWaitAllSlaves:
        for (uint32_t i = 0; result == ECAT_S_NOERROR && i < p->slaveCount; ++i, slot += 4) {
          result = AddRegion(&pool, slot, {NewValueItem(0x713, i), Text(".InfoData.State")});
        }
        break;
      default:
        break;
    }
  }
  auto put = [&](QelCfgWord* item) {
    if (result != ECAT_S_NOERROR) return;
    if (item == nullptr || CfgAppend(&pool, item) != ECAT_S_NOERROR) {
      QelOsalMemFree(item);
      result = ECAT_E_NOMEMORY;
    }
  };
  put(NewValueItem(0x701, 2));
  put(NewCallbackItem(0x708, reinterpret_cast<void*>(&MasterState_PIInit), p));
  put(NewCallbackItem(0x709, reinterpret_cast<void*>(&MasterState_PIDestroyed), p));
  put(NewCallbackItem(0x70A, reinterpret_cast<void*>(&MasterState_PIUpdated), p));
  // The client is given p's own buffer, and MasterState_PIUpdated reads it there instead of using
  // its data argument.
  put(NewValueItem(0x707, reinterpret_cast<QelCfgWord>(p->watch)));
  put(NewValueItem(0x70B, size));
  put(NewPairItem(0x706, ECAT_V2_EVENT_INPUTS_COMPLETE, 0x7FFFFFF));
  if (result == ECAT_S_NOERROR) result = AddRegion(&pool, 0, {Text("Master.InfoData.LocalTime")});
  if (result != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(pool);
    Finish(loop, p, result);
    return nullptr;
  }
  const QelCfgWord* timeout = CfgFind(p->pool, kTimeout);
  const uint64_t ms = timeout != nullptr ? static_cast<uint32_t>(CfgValue(p->pool, kTimeout, 0)) : 0u;
  // Must be set before the client starts: MasterState_PIUpdated compares the steady clock with it,
  // and a 0 left there would end the watch at its first unmet update. The margin lets the master's
  // own time decide as long as it keeps coming.
  p->watchDeadline = SteadyAfter(ms + kStateWatchSilentMs);
  const uint32_t started = PIClientProcessorStart(loop, p->master, pool, &p->client);
  // The missing client decides, not the returned code: without one no callback will come to finish
  // the run.
  if (p->client == nullptr) {
    PrintCode("Fail to start client processor : 0x%04X (%s)\r\n", started);
    Finish(loop, p, started);
  }
  return nullptr;
}

// Serves both as the starting call, with key 0, and as the loop's step under the request's handle.
// With a request it first checks how that ended, then moves on to the next request item. It
// returns itself to keep waiting, or null when the work goes on elsewhere or p is finished.
void* StateControl_RequestState(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<StateControl*>(context);
  if (key != 0 && key == p->request) {
    uint32_t status = 0, result = 0;
    const uint32_t read = QELPIRequestGetStatus(p->request, &status, &result);
    if (read != ECAT_S_NOERROR) {
      PrintCode("Failed to request state (can't get request status) : 0x%04X (%s)\r\n", read);
      Finish(loop, p, kPiFailed);
      return nullptr;
    }
    if (Failed(result)) {
      PrintCode("Failed to request state (PI request fail) : 0x%04X (%s)\r\n", result);
      Finish(loop, p, kPiFailed);
      return nullptr;
    }
    if ((status & kRequestFinished) == 0) return reinterpret_cast<void*>(StateControl_RequestState);
    // This removes the entry the loop is running, if the step was called from there; a direct call
    // from WriteState has no entry yet and finds none. Clearing request also switches off the
    // write time-out in the tick, and clearing written keeps Finish from freeing it twice.
    QELSyncQueueLoopDetach(loop, p->request);
    QELPIRequestDestroy(std::exchange(p->request, 0));
    QelOsalMemFree(std::exchange(p->written, nullptr));
  }
  char name[kNameRoom];
  for (;;) {
    QelCfgWord* item = NthOf(p->pool, p->cursor, {kMasterState, kSlaveState, kAllSlavesState});
    if (item == nullptr) return StartWatch(loop, p);
    const uint32_t value = static_cast<uint32_t>(ValueOf(item));
    switch (IdOf(item)) {
      case kMasterState:
        // The cursor moves before the write, because WriteState may run the next step at once or
        // free p.
        ++p->cursor;
        std::printf("\r\n Requesting %s Master state ...\r\n", QELAUXGetStateString(value & 0xFFu));
        return WriteState(loop, p, "Master.Control.RequestedState", static_cast<uint8_t>(value));
      case kSlaveState:
        if (SlaveVariable(p, true, value & 0xFFFFu, ".Control.RequestedState", name) != ECAT_S_NOERROR) {
          Finish(loop, p, kPiFailed);
          return nullptr;
        }
        ++p->cursor;
        return WriteState(loop, p, name, static_cast<uint8_t>(value >> 16));
      default:  // every configured slave
        if (ReadSlaveCount(p) != ECAT_S_NOERROR) {
          Finish(loop, p, kPiFailed);
          return nullptr;
        }
        // One slave per call, with the item kept under the cursor. For 3 slaves it is visited with
        // slaveCursor 0, 1 and 2, and on the fourth visit it resets the count and the loop takes
        // the next item.
        if (p->slaveCursor < p->slaveCount) {
          if (SlaveVariable(p, false, p->slaveCursor, ".Control.RequestedState", name) != ECAT_S_NOERROR) {
            Finish(loop, p, kPiFailed);
            return nullptr;
          }
          ++p->slaveCursor;
          return WriteState(loop, p, name, static_cast<uint8_t>(value));
        }
        p->slaveCursor = 0;
        ++p->cursor;
        break;
    }
  }
}

// Stops the watch client, once; a refused stop finishes at once with code.
void StopWatch(QelEm2SyncLoop* loop, StateControl* p, uint32_t code) {
  // The tick and an update can both ask while the client is still closing. When the stop is
  // accepted, code is not used: MasterState_PIDestroyed reports watchStatus, so callers set that
  // first. They must not use p afterwards, as a refused stop frees it.
  if (p->stopAsked) return;
  p->stopAsked = true;
  if (Failed(PIClientProcessorStop(loop, p->client))) Finish(loop, p, code);
}

// Between the loop's passes: a write that does not complete fails, a watch
// past its steady deadline times out, whether or not the master answers.
void StateControl_Tick(QelEm2SyncLoop* loop, void* context) {
  auto* p = static_cast<StateControl*>(context);
  const int64_t now = SteadyNs();
  if (p->request != 0 && p->writeDeadline != 0 && now >= p->writeDeadline) {
    PrintCode("Failed to request state (PI request fail) : 0x%04X (%s)\r\n", ECAT_E_CALLTIMEOUT);
    Finish(loop, p, kPiFailed);
    return;
  }
  // A failed watchStatus here means that the client has initialised and the waits are still unmet,
  // so a watch already satisfied and closing is not turned into a time-out.
  if (p->client != nullptr && p->watchDeadline != 0 && Failed(p->watchStatus) && now >= p->watchDeadline) {
    StopWatch(loop, p, p->watchStatus);
  }
}

void MasterState_PIInit(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* p = static_cast<StateControl*>(context);
  if (!Failed(result)) {
    // The time-out is assumed from the start and replaced by 0 when the waits are met, so a client
    // that ends early for another cause does not report success.
    p->watchStatus = kTimedOut;
    return;
  }
  p->watchStatus = result;
  StopWatch(loop, p, result);
}

// Compares the low four bits and ignores the rest of the slot: 0x18 matches state 8, 0x14 does
// not.
bool LowNibbleIs(const uint8_t* slot, uint32_t state) { return ((slot[0] ^ state) & 0xFu) == 0; }

uint32_t MasterState_PIUpdated(QelEm2SyncLoop* loop, void*, void* context) {
  auto* p = static_cast<StateControl*>(context);
  // Updates that arrive after the waits were met, while the client closes, change nothing.
  if (!Failed(p->watchStatus)) return ECAT_S_NOERROR;
  const uint8_t* slot = p->watch + 8;
  bool met = true;
  // All waits must hold in the same update; a state seen earlier and lost again does not count.
  // The walk may stop at the first unmet wait because no slot is read after it.
  for (QelCfgWord** item = Items(p->pool); met && *item != nullptr; ++item) {
    const uint32_t value = static_cast<uint32_t>(ValueOf(*item));
    switch (IdOf(*item)) {
      case kWaitBus: {
        uint32_t bus = 0;
        std::memcpy(&bus, slot, 4);
        // The value is a mask of bits that must be clear: with mask 0x5, a status of 0xA is met
        // and 0x4 is not.
        met = (bus & value) == 0;
        slot += 4;
        break;
      }
      case kWaitMaster:
        met = LowNibbleIs(slot, value);
        slot += 4;
        break;
      case kWaitSlave:
        met = LowNibbleIs(slot, value >> 16);
        slot += 4;
        break;
      case kWaitAllSlaves:
        for (uint32_t i = 0; i < p->slaveCount; ++i, slot += 4) met = met && LowNibbleIs(slot, value);
        break;
      default:
        break;
    }
  }
  if (met) {
    std::printf("\r\n State transition complete\r");
    // Set before the stop, which may end the run and free p.
    p->watchStatus = ECAT_S_NOERROR;
    StopWatch(loop, p, ECAT_S_NOERROR);
    return ECAT_S_NOERROR;
  }
  uint64_t now = 0;
  std::memcpy(&now, p->watch, sizeof now);
  // The time-out starts with the first unmet update, not with the start of the client. With 5000
  // ms and a local time of 2000000000 ns the deadline is 7000000000; with no time-out item it
  // equals now, and the watch ends in this same update.
  if (p->deadline == 0) {
    p->deadline = now + static_cast<uint64_t>(CfgValue(p->pool, kTimeout, 0)) * 1000000u;
  }
  if (now >= p->deadline || SteadyNs() >= p->watchDeadline) StopWatch(loop, p, p->watchStatus);
  return ECAT_S_NOERROR;
}

void MasterState_PIDestroyed(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<StateControl*>(context);
  // The client is already gone, so nothing may ask it to stop any more.
  p->client = nullptr;
  Finish(loop, p, p->watchStatus);
}

}  // namespace

// Owns pool from here on, whatever happens, and returns success even when out of memory: the
// outcome goes to the OnComplete items alone. These may be notified before this function returns,
// for instance when the first variable is not found.
uint32_t StateControlProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool) {
  auto* p = static_cast<StateControl*>(QelOsalMemAlloc(sizeof(StateControl)));
  if (p == nullptr) {
    NotifyAll(pool, kOnComplete, loop, ECAT_E_NOMEMORY);
    QELConfigurationItemDestroy(pool);
    return ECAT_S_NOERROR;
  }
  *p = StateControl{};
  p->pool = pool;
  p->master = master;
  // Without a tick the time-outs still pass with the master's reads.
  p->ticking = SyncLoopAddTick(loop, StateControl_Tick, p) == ECAT_S_NOERROR;
  // Key 0 matches no request, so this starts with the first item. p may be freed when it returns.
  StateControl_RequestState(loop, 0, p);
  return ECAT_S_NOERROR;
}

}  // namespace qel2
