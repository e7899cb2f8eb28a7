// The version-2 master stand-in: handle tables, sync queues, contexts, the
// master object with its asynchronous operations, event handlers and
// providers, texts, configurators and the process image, PI clients and
// requests, CoE SDO requests, autoconfigurators, and the control interface
// of v2sim_control.h. The ENI reading is v2sim_eni.cpp, the modelled bus
// (states, drives, object dictionaries) v2sim_bus.cpp.
//
// One lock (g_lock) guards every table and object; waits sleep on condition
// variables of that lock and look their object up again by handle after each
// wake, so a destroy never leaves a waiter holding a freed object. No call
// runs caller code, so posting under g_lock never happens under a caller's
// lock. Objects and their fixed buffers are allocated at creation (event
// records and delivery buffers at attach, images and the bus model at a
// load); a bus cycle and a post allocate nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ecatmqel_v2/v2sim_control.h"
#include "v2sim_bus.h"
#include "v2sim_eni.h"
#include "v2sim_segment.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

// Where g_cycle.lock and this mutex are both held, g_cycle.lock is taken first, as
// v2sim_cycle_start does to read the last cycle time. The mutex is not recursive: helpers such as
// Find, Post, Send and TickLocked expect it held and must not take it, while v2sim_tick and the
// segment open and close calls take it themselves and must be called without it.
std::mutex g_lock;
// One variable serves all queues, so a waiter may wake for a key in another queue;
// EcatSyncQueueWait therefore checks its own queue again after a wake.
std::condition_variable g_queueCv;  // a key was posted or a queue went away
// EcatDriverWait sleeps here; TickLocked and FreeMaster notify it.
std::condition_variable g_cycleCv;  // a bus cycle ran or a master went away
// Counts successful New and NewArray calls. Growth inside a std::vector or std::string is not
// included. The number just rises, so a test compares two readings to see whether a stretch of
// cycles allocated. It is atomic because New also runs outside g_lock (the bus model at a
// configurator's detach) and v2sim_allocations reads without the lock.
std::atomic<uint64_t> g_allocations{0};

// Brace initialisation zeroes the members that no argument reaches, which is why callers such as
// EcatMasterCreateMaster set just the fields that differ from zero. It also refuses narrowing,
// hence the 0u arguments for a Queue. Out of memory gives null, which Adopt accepts; a constructor
// that allocates on its own can still throw, and the detach of a configurator catches that for the
// bus model.
template <class T, class... Args>
T* New(Args&&... args) {
  T* object = new (std::nothrow) T{std::forward<Args>(args)...};
  if (object != nullptr) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return object;
}

// The trailing parentheses zero the elements, so images, delivery buffers and event records start
// at zero. Null when out of memory; the owner releases the array with delete[].
template <class T>
T* NewArray(uint32_t count) {
  T* array = new (std::nothrow) T[count]();
  if (array != nullptr) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return array;
}

// --- Handles --------------------------------------------------------------
// family (bits 28-31, never 0) | generation (bits 12-27, never 0) | slot
// (bits 0-11): a handle of a freed slot, of another family or with bits the
// stand-in never hands out finds nothing.
constexpr uint32_t kSlots = 4096;
// kSlots has to stay a power of two: the mask cuts the slot out of a handle and also wraps the
// search index in Insert. Slot numbers must fit both the 12 bits below the generation and the
// uint16_t lists of Table.
constexpr uint32_t kSlotMask = kSlots - 1;
constexpr uint32_t kGenerationShift = 12;
constexpr uint32_t kGenerationMask = 0xFFFF;
constexpr uint32_t kFamilyShift = 28;
// One more than the highest family number, because g_tables is indexed by family and entry 0 stays
// empty. Family numbers have to stay below 16 to fit the four top bits of a handle.
constexpr uint32_t kFamilies = V2SIM_AUTOCONFIGURATOR + 1;

// The handle 0x20001005 splits into family 2 (a queue), generation 1 and slot 5.
constexpr uint32_t Generation(uint32_t handle) { return (handle >> kGenerationShift) & kGenerationMask; }
// Runs 1, 2 and so on to 65535 and then back to 1, since 65535 % 65535 + 1 is 1. The 0 of a slot
// that was never used becomes 1, so no handle carries generation 0.
constexpr uint32_t NextGeneration(uint32_t generation) { return generation % kGenerationMask + 1; }
// Turns a handle into one of another lifetime of the same slot: 0x20001005 with generation 2
// becomes 0x20002005. PostCompletion uses it to make up a stale key.
constexpr uint32_t WithGeneration(uint32_t handle, uint32_t generation) {
  return (handle & ~(kGenerationMask << kGenerationShift)) | (generation << kGenerationShift);
}

// Slots of one family, with a dense list of the live ones so that a bus
// cycle walks only what exists.
struct Table {
  uint32_t family;
  // Null marks a free slot; Insert and Find go by this and not by the generation.
  void* objects[kSlots];
  // Kept when a slot is freed, so that the next Insert steps past the generation which old handles
  // still carry.
  uint16_t generations[kSlots];
  uint16_t dense[kSlots];     // live slot numbers, first `live` valid
  uint16_t position[kSlots];  // index of a live slot in dense
  uint32_t live;
  // Where Insert begins to search: just behind the slot given out last. A freed slot thus rests
  // until the search comes round to it, which keeps stale handles recognisable for longer than
  // immediate reuse would.
  uint32_t next;

  // Answers 0 and changes nothing when all 4096 slots are live. Otherwise it probes in a circle,
  // with next 4095 the slots 4095, 0, 1 and so on. The slot found joins the end of dense, so
  // HandleAt(live - 1) builds its handle.
  uint32_t Insert(void* object) {
    if (live == kSlots) return 0;
    for (uint32_t i = 0; i < kSlots; ++i) {
      const uint32_t slot = (next + i) & kSlotMask;
      if (objects[slot] != nullptr) continue;
      // Raised before HandleAt reads it, so the new handle differs from the one the slot had in
      // its former life.
      generations[slot] = static_cast<uint16_t>(NextGeneration(generations[slot]));
      objects[slot] = object;
      position[slot] = static_cast<uint16_t>(live);
      dense[live++] = static_cast<uint16_t>(slot);
      next = (slot + 1) & kSlotMask;
      return HandleAt(live - 1);
    }
    return 0;
  }
  // The handle comes from a caller and may hold any 32 bits; masking the slot keeps the index
  // inside the arrays. All three tests are needed: a live slot alone would accept the handle of an
  // object that was freed and replaced by another.
  void* Find(uint32_t handle) const {
    const uint32_t slot = handle & kSlotMask;
    if ((handle >> kFamilyShift) != family || objects[slot] == nullptr || generations[slot] != Generation(handle))
      return nullptr;
    return objects[slot];
  }
  // The handle must name a live object, as nothing is checked here. The last dense entry fills the
  // gap: with dense 7, 3, 9 and slot 7 removed, dense becomes 9, 3. Order is therefore not kept,
  // and a loop that removes while it walks has to run from the end down. If the removed slot is
  // itself the last entry, it is copied onto itself.
  void Remove(uint32_t handle) {
    const uint32_t slot = handle & kSlotMask;
    const uint16_t moved = dense[--live];
    dense[position[slot]] = moved;
    position[moved] = position[slot];
    objects[slot] = nullptr;
  }
  // i counts live objects from 0 to live - 1 and is not a slot number; it is not checked.
  void* LiveAt(uint32_t i) const { return objects[dense[i]]; }
  uint32_t HandleAt(uint32_t i) const {
    const uint32_t slot = dense[i];
    return (family << kFamilyShift) | (uint32_t{generations[slot]} << kGenerationShift) | slot;
  }
};

// An entry's position must equal the family number inside it: the templates below pick the table
// by T::kFamily, and Table::Find then compares the handle's top bits with the stored family.
Table g_tables[kFamilies] = {{0, {}, {}, {}, {}, 0, 0},
                             {V2SIM_CONTEXT, {}, {}, {}, {}, 0, 0},
                             {V2SIM_QUEUE, {}, {}, {}, {}, 0, 0},
                             {V2SIM_MASTER, {}, {}, {}, {}, 0, 0},
                             {V2SIM_HANDLER, {}, {}, {}, {}, 0, 0},
                             {V2SIM_PROVIDER, {}, {}, {}, {}, 0, 0},
                             {V2SIM_CONFIGURATOR, {}, {}, {}, {}, 0, 0},
                             {V2SIM_PI_CLIENT, {}, {}, {}, {}, 0, 0},
                             {V2SIM_PI_REQUEST, {}, {}, {}, {}, 0, 0},
                             {V2SIM_MAILBOX, {}, {}, {}, {}, 0, 0},
                             {V2SIM_AUTOCONFIGURATOR, {}, {}, {}, {}, 0, 0}};

// A handle of another object type gives null as well, because its top bits do not match the family
// of T's table. The pointer holds while g_lock is held; after an unlock or a wait on a condition
// variable the handle has to be looked up again.
template <class T>
T* Find(uint32_t handle) {
  return static_cast<T*>(g_tables[T::kFamily].Find(handle));
}

// Gives a new object its handle; frees it and answers 0 when it is null or
// its family's table is full.
template <class T>
uint32_t Adopt(T* object) {
  const uint32_t handle = object != nullptr ? g_tables[T::kFamily].Insert(object) : 0;
  // The object is gone when 0 is answered, so callers return without touching their pointer.
  // Buffers already handed to it go too, through destructors such as ~Queue and ~PiRequest.
  if (handle == 0) delete object;
  return handle;
}

// object must be the one that handle names. It is deleted through its concrete type, since the
// destructors are not virtual; this is why FreeMaster casts family by family.
template <class T>
void Free(uint32_t handle, T* object) {
  g_tables[T::kFamily].Remove(handle);
  delete object;
}

// --- Objects ----------------------------------------------------------------
struct Context {
  static constexpr uint32_t kFamily = V2SIM_CONTEXT;
  uint32_t model;
  // Until EcatMasterContextInitialize sets this, creating a master and processing tasks answer
  // ECAT_E_BADCONTEXT.
  bool initialised;
};

// A fixed ring of keys, which are handles of the objects that have news. The oldest key is at head
// and the next one goes to (head + count) % capacity: with capacity 4, head 3 and count 2 the keys
// sit at 3 and 0, and the next is written at 1. Post appends and Pop takes; the queue owns the
// keys array.
struct Queue {
  static constexpr uint32_t kFamily = V2SIM_QUEUE;
  uint32_t handle;
  uint32_t capacity;
  uint32_t* keys;
  uint32_t head;
  uint32_t count;
  ~Queue() { delete[] keys; }
};

// kNone has to stay 0, because a new Master is zeroed and must begin with no operation under way.
enum class Op : uint32_t { kNone, kCreate, kAttach, kDetach, kStart, kStop, kDestroy };

constexpr uint32_t kAdapterCount = 2;
// The index of a name in this list is also its bit in Master::attached.
constexpr const char* kAdapters[kAdapterCount] = {"v2sim0", "v2sim1"};

// At most one operation is under way: Begin records it in op, opTicks and opQueue, TickLocked
// counts it down and Complete applies its end. status mixes lasting bits (created, attached,
// started, configured) with the passing bit of that operation, which UnderwayBit names.
struct Master {
  static constexpr uint32_t kFamily = V2SIM_MASTER;
  uint32_t handle;
  uint32_t status;
  uint32_t result;
  Op op;             // the operation under way
  uint32_t opTicks;  // bus cycles until it ends
  uint32_t opQueue;  // where its end is posted
  // Set by attach and detach before Begin, because Complete reads it when the operation ends,
  // possibly many cycles later.
  uint32_t opAdapter;
  uint32_t attached;  // bit per adapter
  uint32_t cycleUs;
  uint32_t flags;
  // Raised by a tick while an adapter is attached and cleared by EcatMasterProcessIncomingFrames.
  // EcatDriverWait returns at once for as long as it is set.
  bool framesPending;
  // Matters when the start had ECAT_V2_START_UPDATE_ON_REQUEST. It is a flag and no counter, so
  // several requests between two cycles lead to one exchange.
  bool exchangeRequested;
  // Counts the cycles that reached the exchange step, also those of a started master without a
  // configuration.
  uint64_t exchanges;
  // The configuration of the last successful load, with its images
  // (allocated at the load, never in a cycle); null while unconfigured.
  v2sim::EniConfig* config;
  v2sim::BusModel* bus;
  uint8_t* inputs;
  uint8_t* outputs;
  uint64_t documentHash;  // of the last document read at a detach
  // Kept as text for an autoconfigurator that scans this master's own configuration.
  std::vector<char> document;  // of the last successful load
  // Can be called again without effect, since the pointers are nulled; the destructor and each
  // load rely on that. The bus model goes before the configuration it was built from. documentHash
  // stays, so the hash of a refused document can still be asked for. Variable handles given to
  // clients point into config and must not be used by them after this.
  void Unconfigure() {
    document.clear();
    delete bus;
    bus = nullptr;
    delete config;
    delete[] inputs;
    delete[] outputs;
    config = nullptr;
    inputs = outputs = nullptr;
    status &= ~ECAT_V2_MASTER_CONFIGURED;
  }
  ~Master() { Unconfigure(); }
};

constexpr uint32_t kMaxFilters = 32;
struct Filter {
  uint32_t code;
  uint32_t mask;
};

// Records and queue keys run in step: Send posts the handler's handle and appends one record, Pop
// takes the key and moves one record into last. Code that drops one side has to drop the other, as
// the destruction of a queue does. The records exist from attach until the detach has finished.
struct Handler {
  static constexpr uint32_t kFamily = V2SIM_HANDLER;
  uint32_t handle;
  uint32_t master;
  uint32_t queue;
  uint32_t flags;
  uint32_t status;
  uint32_t capacity;
  Filter filters[kMaxFilters];
  uint32_t filterCount;
  EcatV2Event* records;  // ring of capacity records while attached
  uint32_t head;
  uint32_t pending;  // records whose key is still queued
  // Belongs to the key the client took last. Taking a second key of this handler before reading
  // the event overwrites the first.
  EcatV2Event last;
  ~Handler() { delete[] records; }
};

static_assert(sizeof(EcatV2Event) == 16, "code and three parameters, on every build");
static_assert(sizeof(EcatV2PiVariableRecord) == 16, "direction, type, bit size and offset, on every build");

// The id is unique among the providers of one master; providers of two masters may share a number.
struct Provider {
  static constexpr uint32_t kFamily = V2SIM_PROVIDER;
  uint32_t master;
  uint32_t id;
};

struct Configurator {
  static constexpr uint32_t kFamily = V2SIM_CONFIGURATOR;
  uint32_t handle;
  uint32_t master;
  uint32_t queue;
  uint32_t status;
  uint32_t result;
  bool busy;  // a chunk answered 7: the handle is posted at the next cycle
  // The chunks in the order they were loaded, joined until the detach takes them.
  std::vector<char> document;
  // Carried on from chunk to chunk, so the result does not depend on how the client cut the
  // document into pieces.
  uint64_t hash;
};

// A region of the image in a client's delivery buffer.
struct Mapping {
  uint32_t area;
  // Counted in bits from the start of the area's image: bit 5 of byte 3 is 29.
  uint32_t imageBit;
  uint32_t bits;
  uint32_t localBit;
};

// Here too kNone must be 0, the state of a freshly zeroed client.
enum class ClientOp : uint32_t { kNone, kMap, kAttach, kDetach };

constexpr uint32_t kMaxMappings = 256;
// A client whose flags lack this bit is a write client; the two kinds use different buffers and
// different steps of the exchange.
constexpr uint32_t kReadClient = 0x2;

// For a read client the exchange copies the mapped image bits into delivery and posts the handle.
// For a write client the data wait in handed until EcatPIClientUpdate marks them, and the next
// exchange copies them into the image. In both buffers a region lies at its localBit, so one list
// of mappings serves both directions.
struct PiClient {
  static constexpr uint32_t kFamily = V2SIM_PI_CLIENT;
  uint32_t handle;
  uint32_t master;
  uint32_t queue;
  uint32_t flags;
  uint32_t status;
  uint32_t result;
  ClientOp op;  // ends at the next cycle, which posts the handle
  Mapping maps[kMaxMappings];
  uint32_t mapCount;
  Filter listens[kMaxFilters];
  uint32_t listenCount;
  // Bytes up to the end of the furthest region and not the sum of the regions: a single region of
  // 8 bits at local bit 80 makes 11 bytes.
  uint32_t deliverySize;
  uint8_t* delivery;  // a read client's last delivery
  uint8_t* handed;    // a write client's data for the image
  bool updatePending;
  ~PiClient() {
    delete[] delivery;
    delete[] handed;
  }
};

// A transfer that happens once: a tick carries it out, marks it finished and posts its handle,
// after which the client fetches the result and destroys the request.
struct PiRequest {
  static constexpr uint32_t kFamily = V2SIM_PI_REQUEST;
  uint32_t handle;
  uint32_t master;
  uint32_t queue;
  bool write;
  uint32_t area;
  uint32_t offset;
  uint32_t size;  // bytes moved
  uint32_t status;
  uint32_t result;
  uint8_t* data;  // a write's bytes, taken at the call; a read's, at the cycle
  ~PiRequest() { delete[] data; }
};

// A CoE SDO transfer; its buffer holds size bytes (a download's data, an
// upload's response), allocated at creation.
struct MailboxRequest {
  static constexpr uint32_t kFamily = V2SIM_MAILBOX;
  uint32_t handle;
  uint32_t master;
  uint32_t queue;
  uint16_t fixedAddress;
  uint16_t index;
  uint8_t subIndex;
  bool download;
  // While this is set the transfer is still to be done. Whoever takes it on clears it under
  // g_lock, so it is not carried out twice.
  bool due;  // carried out at the next cycle
  uint32_t flags;
  uint32_t result;
  uint32_t timeoutMs, channel, priority;
  uint8_t* data;
  uint32_t capacity;  // bytes data holds
  uint32_t length;    // bytes of data in use
  uint32_t position;  // of the next read
  // The abort code as four bytes, lowest first, the form in which EcatMailboxRequestReadErrorData
  // hands it out.
  uint8_t abortCode[4];
  // Reading error data has its own position, apart from the one of the response.
  uint32_t errorPosition;
  ~MailboxRequest() { delete[] data; }
};

// A run takes a copy of the document to find, the next tick ends the run and sets its result,
// ExportStart rewinds exported, and Export then hands document out piece by piece.
struct Autoconfigurator {
  static constexpr uint32_t kFamily = V2SIM_AUTOCONFIGURATOR;
  uint32_t handle;
  uint32_t master;
  uint32_t queue;
  uint32_t status;
  uint32_t result;
  uint32_t scanBusToggle;
  char slaveLibrary[256];
  bool running;     // the run ends at the next cycle
  uint32_t runs;    // runs done
  std::vector<char> document;  // the scan's outcome, exported
  uint32_t exported;           // bytes of it handed out
};

// --- Settings and injection -------------------------------------------------
enum Call : uint32_t {
// A V2_CALL entry of the name list becomes an enumerator, k followed by the name. A V2_STUB entry
// expands to nothing, so it has no index and the control calls do not know its name.
#define V2_CALL(name, ...) k##name,
#define V2_STUB(name, ...)
#include "ecatmqel_v2_names.inc"
#undef V2_CALL
#undef V2_STUB
  kCallCount
};

// Expands the same list in the same order as the enumeration, so that a Call value indexes its own
// name.
constexpr const char* kCallNames[kCallCount] = {
#define V2_CALL(name, ...) #name,
#define V2_STUB(name, ...)
#include "ecatmqel_v2_names.inc"
#undef V2_CALL
#undef V2_STUB
};

// The calls for which the under-way setting starts a real operation that ends in a later cycle.
// Enter leaves the setting alone for them: Begin reads it for the six master operations,
// TakeUnderway uses it up for the other four. A further call with a deferred end has to be listed
// here, or Enter would answer 7 for it without effect.
bool IsAsync(uint32_t call) {
  return call == kEcatMasterCreateMaster || call == kEcatAttachMaster || call == kEcatDetachMaster ||
         call == kEcatStartCyclicOperationAsync || call == kEcatStopCyclicOperationAsync ||
         call == kEcatMasterDestroyMaster || call == kEcatMasterConfiguratorLoadENI ||
         call == kEcatPIClientMapCustom || call == kEcatPIClientAttach || call == kEcatPIClientDetach;
}

struct Injection {
  // Includes the invocations that were answered by an injection or a 7 from Enter.
  uint32_t invocations;
  // An absolute number in the count above and not a distance from now; v2sim_inject adds the two.
  uint32_t failAt;  // invocation number that fails, 0: none
  uint32_t failResult;
  // For the six master operations the length of each operation in cycles; for the other calls the
  // number of 7 answers still to give.
  uint32_t underway;
};

// Tells the V2_ENTER macro to go on with the call. This one value can therefore not serve as an
// injected result.
constexpr uint32_t kProceed = UINT32_MAX;
constexpr int32_t kDefaultThreadsCount = 2;
constexpr size_t kTextMax = 64;
constexpr uint32_t kMaxSlaves = 256;

struct Slave {
  uint16_t fixedAddress;
  char name[kTextMax];
};

// v2sim_reset assigns a fresh Settings, so a test setting added here with its default returns to
// that default without further code.
struct Settings {
  Injection injections[kCallCount];
  // Indexed directly by the V2SIM_LIE numbers 1 to 4, which is why there are five entries. A
  // further lie needs a longer array and a higher limit in v2sim_lie.
  bool lies[5];
  int32_t threadsCount = kDefaultThreadsCount;
  uint8_t timedSend = 0;
  uint8_t timedSendEmulation = 0;
  char crc[kTextMax] = "00000000";
  Slave slaves[kMaxSlaves];
  uint32_t slaveCount = 0;
  // Cycle time of the latest start call that passed its checks; v2sim_cycle_start uses it for a
  // period of 0.
  uint32_t lastCycleUs = 0;
  uint32_t mailboxPartial = 0;
};
Settings g_settings;

// The bus an autoconfigurator scans (v2sim_set_bus); kept over resets.
struct ScannedBus {
  std::vector<char> document;
  uint32_t runs = 1;
};
ScannedBus g_bus;

// The call's injected answer, or kProceed. Under g_lock.
uint32_t Enter(Call call) {
  Injection& in = g_settings.injections[call];
  // Counted before the comparison: with 5 invocations so far and nth 2, failAt is 7, so the second
  // call from now is the one that fails.
  ++in.invocations;
  if (in.failAt != 0 && in.invocations == in.failAt) {
    // An injection fires once; the calls after it proceed as usual.
    in.failAt = 0;
    return in.failResult;
  }
  // Reached after the injection test, so an injected failure does not use up one of the 7 answers.
  if (!IsAsync(call) && in.underway > 0) {
    --in.underway;
    return ECAT_S_QUEUED;
  }
  return kProceed;
}

// The count of the call's under-way setting that is left: the operation
// answers 7 and ends at the next cycle (the asynchronous calls
// beyond the master's six).
bool TakeUnderway(Call call) {
  // Unlike Begin this uses the setting up: a count of 2 lets the next two calls answer 7 and the
  // third finish at once.
  uint32_t& underway = g_settings.injections[call].underway;
  if (underway == 0) return false;
  --underway;
  return true;
}

// Opens an API function: it takes g_lock into a local named lock, counts the call and returns an
// injected answer before any argument is looked at. The lock lasts to the end of the function;
// code that must give it up for a while does so through that name, as the start of cyclic
// operation does.
#define V2_ENTER(call)                          \
  Lock lock(g_lock);                            \
  if (const uint32_t injected = Enter(k##call); \
      injected != kProceed)                     \
  return injected

// --- Queues -----------------------------------------------------------------
uint32_t Post(uint32_t queueHandle, uint32_t key) {
  Queue* q = Find<Queue>(queueHandle);
  // The queue may have been destroyed since the operation began. The key is dropped, and neither
  // PostCompletion nor the deferred list tries it again.
  if (q == nullptr) return ECAT_E_INVALIDARG;
  // A full queue keeps what it has and refuses the new key. What follows is the caller's choice:
  // completions are kept for a later cycle, events and deliveries are missed.
  if (q->count == q->capacity) return ECAT_E_QUEUENORESOURCE;
  q->keys[(q->head + q->count) % q->capacity] = key;
  ++q->count;
  // Waiters of all queues share the variable. Waking a single one could pick a waiter of another
  // queue and leave the right one asleep.
  g_queueCv.notify_all();
  return ECAT_S_NOERROR;
}

// Last step of a detach: reached at once when nothing is pending, otherwise from the Pop of the
// last key or from the destruction of the queue. Assigning flags as a whole drops the attached,
// detaching and event bits together. Nulling records matters, because the destructor frees it and
// the next attach allocates anew.
void FinishDetach(Handler* h) {
  delete[] h->records;
  h->records = nullptr;
  h->head = h->pending = 0;
  h->flags = ECAT_V2_HANDLER_DETACHED;
  h->status = ECAT_S_NOERROR;
  h->last = EcatV2Event{};
}

// Takes the oldest key; a key of a handler bound to this queue hands it its
// next record as the last event (the client reads it after the wait).
uint32_t Pop(Queue* q) {
  // The caller has checked that count is not 0.
  const uint32_t key = q->keys[q->head];
  q->head = (q->head + 1) % q->capacity;
  --q->count;
  Handler* h = Find<Handler>(key);
  // A key can name any kind of object or be stale, so Find may give null here. The comparison of
  // queues keeps a handler's key that was posted into some other queue from using up a record, and
  // the pending test does the same for a surplus key.
  if (h != nullptr && h->queue == q->handle && h->pending > 0) {
    h->last = h->records[h->head];
    h->head = (h->head + 1) % h->capacity;
    --h->pending;
    h->flags |= ECAT_V2_HANDLER_EVENT;
    // The last outstanding key ends a detach that had to wait for it.
    if ((h->flags & ECAT_V2_HANDLER_DETACHING) != 0 && h->pending == 0) FinishDetach(h);
  }
  return key;
}

// --- Events -----------------------------------------------------------------
bool Matches(const Filter& f, uint32_t code) {
  // The top four bits are class bits, of which one in common is enough; the remaining bits have to
  // agree wherever mask has a 1. A filter 0x30010000 with mask 0x0FFF0000 admits 0x10010005 but
  // not 0x40010005, which shares no class bit, nor 0x10020005, whose masked part differs. A filter
  // without class bits admits nothing.
  constexpr uint32_t kClassBits = 0xF0000000u;
  return ((code ^ f.code) & f.mask & ~kClassBits) == 0 && (code & f.code & kClassBits) != 0;
}

// Gives the event to every attached handler of the master whose filters
// admit it. 0x8070 when a handler's queue was full (that handler misses it).
uint32_t Send(uint32_t master, const EcatV2Event& event) {
  uint32_t code = ECAT_S_NOERROR;
  const Table& handlers = g_tables[V2SIM_HANDLER];
  for (uint32_t i = 0; i < handlers.live; ++i) {
    auto* h = static_cast<Handler*>(handlers.LiveAt(i));
    // A detaching handler keeps its attached bit, so both bits are compared: it still drains its
    // keys but gets nothing new. A handler with a full ring is passed over without an error,
    // because its last record already reports the loss.
    const uint32_t state = h->flags & (ECAT_V2_HANDLER_ATTACHED | ECAT_V2_HANDLER_DETACHING);
    if (h->master != master || state != ECAT_V2_HANDLER_ATTACHED || h->pending == h->capacity) continue;
    bool match = false;
    // The search stops at the first match, so an event is delivered once however many filters
    // admit it. A handler without filters receives nothing.
    for (uint32_t f = 0; f < h->filterCount && !match; ++f) match = Matches(h->filters[f], event.code);
    if (!match) continue;
    // The key goes first: when the queue refuses it, no record is added and both stay in step. No
    // client can take the key before its record is written, since g_lock is held throughout. A
    // queue that no longer exists is reported like a full one.
    const uint32_t posted = Post(h->queue, h->handle);
    if (posted != ECAT_S_NOERROR) {
      code = ECAT_E_QUEUENORESOURCE;
      continue;
    }
    // The last free record reports the loss instead of the event.
    const bool last = h->pending == h->capacity - 1;
    // With a capacity of 10, nine events waiting for the client are kept and the tenth record
    // becomes ECAT_V2_EVENTS_LOST; further events are dropped until a key is taken.
    h->records[(h->head + h->pending) % h->capacity] = last ? EcatV2Event{ECAT_V2_EVENTS_LOST, {0, 0, 0}} : event;
    ++h->pending;
  }
  return code;
}

// --- Master operations ------------------------------------------------------
// The status bit of an operation under way.
uint32_t UnderwayBit(Op op) {
  // A destroy has no bit of its own: until it ends the master shows its former status, and
  // afterwards its handle finds nothing.
  switch (op) {
    case Op::kCreate: return ECAT_V2_MASTER_CREATING;
    case Op::kAttach: return ECAT_V2_MASTER_ATTACHING;
    case Op::kDetach: return ECAT_V2_MASTER_DETACHING;
    case Op::kStart: return ECAT_V2_MASTER_STARTING;
    case Op::kStop: return ECAT_V2_MASTER_STOPPING;
    default: return 0;
  }
}

// Frees the objects that name this master before the master itself, so none of them is left with a
// handle that finds nothing. Queues and contexts do not belong to a master and stay. Keys already
// posted for the freed objects remain in their queues as stale handles. After the call m and
// pointers to its objects are dead.
void FreeMaster(Master* m) {
  // The master's handlers and providers go with it.
  for (uint32_t family : {V2SIM_HANDLER, V2SIM_PROVIDER, V2SIM_CONFIGURATOR, V2SIM_PI_CLIENT, V2SIM_PI_REQUEST,
                          V2SIM_MAILBOX, V2SIM_AUTOCONFIGURATOR}) {
    Table& table = g_tables[family];
    // From the end down, because Remove moves the last live entry into the gap: going this way,
    // that entry has already been looked at.
    for (uint32_t i = table.live; i-- > 0;) {
      const uint32_t handle = table.HandleAt(i);
      if (family == V2SIM_HANDLER) {
        auto* h = static_cast<Handler*>(table.LiveAt(i));
        if (h->master == m->handle) Free(handle, h);
      } else if (family == V2SIM_PROVIDER) {
        auto* p = static_cast<Provider*>(table.LiveAt(i));
        if (p->master == m->handle) Free(handle, p);
      } else if (family == V2SIM_CONFIGURATOR) {
        auto* c = static_cast<Configurator*>(table.LiveAt(i));
        if (c->master == m->handle) Free(handle, c);
      } else if (family == V2SIM_PI_CLIENT) {
        auto* c = static_cast<PiClient*>(table.LiveAt(i));
        if (c->master == m->handle) Free(handle, c);
      } else if (family == V2SIM_PI_REQUEST) {
        auto* r = static_cast<PiRequest*>(table.LiveAt(i));
        if (r->master == m->handle) Free(handle, r);
      } else if (family == V2SIM_MAILBOX) {
        auto* r = static_cast<MailboxRequest*>(table.LiveAt(i));
        if (r->master == m->handle) Free(handle, r);
      } else {
        auto* a = static_cast<Autoconfigurator*>(table.LiveAt(i));
        if (a->master == m->handle) Free(handle, a);
      }
    }
  }
  Free(m->handle, m);
  // Wakes EcatDriverWait, which then finds the master gone and answers ECAT_E_INVALIDARG.
  g_cycleCv.notify_all();
}

// Completions whose queue was full: posted again each bus cycle. When this
// list is full too, an operation stays under way until there is room, so no
// completion is lost.
constexpr uint32_t kDeferred = 256;
struct Deferred {
  uint32_t queue;
  uint32_t key;
};
Deferred g_deferred[kDeferred];
uint32_t g_deferredCount = 0;

// Tells the client that an operation has ended; with queue 0 the client polls and nothing is
// posted. The two lies about completions act here and so reach masters, configurators, PI clients,
// requests, mailboxes and autoconfigurators alike. The loops of a tick ask RoomToPost first, so
// that an object stays as it is while both its queue and the deferred list are full.
void PostCompletion(uint32_t queue, uint32_t key) {
  if (queue == 0) return;
  // The right slot with the following generation, a key that does not name the object whose
  // operation ended.
  if (g_settings.lies[V2SIM_LIE_POST_STALE]) key = WithGeneration(key, NextGeneration(Generation(key)));
  const int posts = g_settings.lies[V2SIM_LIE_POST_TWICE] ? 2 : 1;
  for (int i = 0; i < posts; ++i) {
    if (Post(queue, key) == ECAT_E_QUEUENORESOURCE) g_deferred[g_deferredCount++] = Deferred{queue, key};
  }
}

// Two places are asked of the deferred list because a completion may post twice: with 254 of 256
// in use there is room, with 255 there is none. A queue that no longer exists counts as room, so
// the operation ends instead of staying under way for good.
bool RoomToPost(uint32_t queue) {
  const Queue* q = Find<Queue>(queue);
  return q == nullptr || q->count < q->capacity || g_deferredCount + 2 <= kDeferred;
}

// Applies the end of an operation (a destroyed master is freed).
void Complete(Master* m, Op op) {
  // The passing bit is cleared in one place for all operations. In the cases below, setting
  // attached or started clears its opposite and the other way round.
  m->status &= ~UnderwayBit(op);
  m->result = ECAT_S_NOERROR;
  switch (op) {
    case Op::kCreate: m->status |= ECAT_V2_MASTER_CREATED; break;
    case Op::kAttach:
      m->attached |= 1u << m->opAdapter;
      m->status = (m->status | ECAT_V2_MASTER_ATTACHED) & ~ECAT_V2_MASTER_DETACHED;
      break;
    case Op::kDetach:
      m->attached &= ~(1u << m->opAdapter);
      // The master counts as detached once its last adapter is gone: with both attached the mask
      // is 3, detaching adapter 0 leaves 2, and the attached bit stays.
      if (m->attached == 0) m->status = (m->status | ECAT_V2_MASTER_DETACHED) & ~ECAT_V2_MASTER_ATTACHED;
      break;
    case Op::kStart: m->status = (m->status | ECAT_V2_MASTER_STARTED) & ~ECAT_V2_MASTER_STOPPED; break;
    case Op::kStop: m->status = (m->status | ECAT_V2_MASTER_STOPPED) & ~ECAT_V2_MASTER_STARTED; break;
    // Returns at once because m is freed; the assignment after the switch would write into freed
    // memory.
    case Op::kDestroy: FreeMaster(m); return;
    case Op::kNone: break;
  }
  m->op = Op::kNone;
}

// Starts an operation: done at once (0) or under way for the call's count
// of bus cycles (7, its end posted into queue).
uint32_t Begin(Master* m, Call call, Op op, uint32_t queue) {
  // The setting is read and not used up, so it holds for later calls too. An operation already
  // under way has its own copy in opTicks and is not changed by a new setting.
  const uint32_t ticks = g_settings.injections[call].underway;
  if (ticks == 0) {
    // Done within the call: nothing is posted and the return value is the whole answer. For a
    // destroy m no longer exists after this line.
    Complete(m, op);
    return ECAT_S_NOERROR;
  }
  m->op = op;
  m->opTicks = ticks;
  m->opQueue = queue;
  m->status |= UnderwayBit(op);
  return ECAT_S_QUEUED;
}

// --- Segment mode -------------------------------------------------------------
// One stand-in master backed by this system's master over a simulated
// segment (v2sim_segment.h). Its bus cycle is the real master's: the
// master's external control task runs the stand-in's cycle with the
// master's images at hand, and the bus step moves the document's image
// bytes both ways. State requests, states and CoE transfers go through a
// worker thread of the stand-in, never through the task (which runs where
// the master's frame answer arrives) nor under g_lock (the task waits for
// it). Guarded by g_lock unless said otherwise.
struct Segment {
  v2sim::SegmentLink link;  // touched by the control calls and the worker only
  uint32_t master = 0;      // the stand-in master it backs, 0: none
  // The stand-in's variables the link fills or reads (found at the start).
  const v2sim::EniVariable* masterRequested = nullptr;
  // Also the sign that a start has looked the variables up: SegmentRequests gives up while it is
  // null.
  const v2sim::EniVariable* masterCurrent = nullptr;
  const v2sim::EniVariable* busStatus = nullptr;
  const v2sim::EniVariable* localTime = nullptr;
  const v2sim::EniVariable* autoRecovery = nullptr;
  std::vector<const v2sim::EniVariable*> slaveRequested, slaveCurrent;
  uint32_t inputBytes = 0, outputBytes = 0;  // the document's image
  // Requests read from the image each cycle; states the worker last saw.
  uint16_t requestedMaster = 0;
  uint32_t requestedAutoRecovery = 0;
  std::vector<uint16_t> requestedSlaves;
  // 0 until the worker has read a state from the link; the worker does not take 0 for a low state.
  uint8_t masterState = 0;
  std::vector<uint8_t> slaveStates;
  uint32_t bus = 0;
  uint64_t timeNs = 0;
  // The master's images while its task runs the cycle.
  const uint8_t* taskInputs = nullptr;
  // Set for the length of one SegmentCycle. ExchangeClients takes a non-null value as the sign
  // that the master's task runs this cycle and its images can be used.
  uint8_t* taskOutputs = nullptr;
  uint64_t taskCycles = 0;  // cycles the master's task ran since the start
  bool armedOpen = false;   // opened by an attach after v2sim_segment_arm
  std::thread worker;
  bool stop = false;
  std::condition_variable wake;
  // A process that never closed its segment: the worker ends with it.
  ~Segment() {
    // Nothing to end when no segment was opened, or when v2sim_segment_close has already joined
    // the worker.
    if (!worker.joinable()) return;
    {
      Lock lock(g_lock);
      stop = true;
    }
    wake.notify_all();
    // Joined after the lock has been released, since the worker needs g_lock to notice stop.
    worker.join();
  }
};
Segment g_segment;
constexpr uint8_t kSafeOperational = 4;

// What v2sim_segment_arm set up for the next attached master.
struct ArmedSegment {
  // Copies, so the caller's texts may go after the arming. The driver table is kept as a bare
  // pointer and has to live until the segment has been opened and closed; null there means that
  // nothing is armed.
  std::string library, ini;
  void* driverTable = nullptr;
};
ArmedSegment g_armed;


// Defined further down with the rest of the segment code, but needed earlier by ExchangeClients
// and by the start of cyclic operation.
void SegmentExchange(Master* m);
void SegmentIdle(Master* m);
void PrepareSegment(Master* m);
void SegmentCycle(const uint8_t* inputs, uint8_t* outputs, void*);

// --- Process image in a cycle -------------------------------------------------
uint8_t* ImageOf(Master* m, uint32_t area) { return area == ECAT_V2_AREA_INPUTS ? m->inputs : m->outputs; }

// Bits inside the configured image of an area (checked at each use: a new
// configuration may be smaller than the one a client mapped).
bool InImage(const Master* m, uint32_t area, uint64_t firstBit, uint64_t bits) {
  // False while unconfigured, when the image pointers are null. The end is computed in 64 bits, so
  // an offset near the 32-bit limit cannot wrap to a small number. In an image of 10 bytes, 8 bits
  // from bit 72 just fit (80), from bit 73 they do not.
  if (m->config == nullptr) return false;
  const uint32_t bytes = area == ECAT_V2_AREA_INPUTS ? m->config->inputBytes : m->config->outputBytes;
  return firstBit + bits <= uint64_t{bytes} * 8;
}

// Copies between a client's buffer and the image, region by region.
void ClientToImage(Master* m, const PiClient* c, const uint8_t* buffer) {
  // A region that no longer fits is left out while the others still move. Where regions overlap,
  // the one mapped last wins.
  for (uint32_t i = 0; i < c->mapCount; ++i) {
    const Mapping& map = c->maps[i];
    if (InImage(m, map.area, map.imageBit, map.bits))
      v2sim::CopyBits(ImageOf(m, map.area), map.imageBit, buffer, map.localBit, map.bits);
  }
}
void ImageToClient(Master* m, const PiClient* c, uint8_t* buffer) {
  // Parts of buffer that no region covers, or whose region no longer fits, keep what they held
  // before.
  for (uint32_t i = 0; i < c->mapCount; ++i) {
    const Mapping& map = c->maps[i];
    if (InImage(m, map.area, map.imageBit, map.bits))
      v2sim::CopyBits(buffer, map.localBit, ImageOf(m, map.area), map.imageBit, map.bits);
  }
}

bool Listens(const PiClient* c, uint32_t code) {
  // A client without listen entries hears all events, the opposite of a Handler, where no filter
  // means no events.
  for (uint32_t i = 0; i < c->listenCount; ++i)
    if (Matches(c->listens[i], code)) return true;
  return c->listenCount == 0;
}

// The image exchange of a cycle: outputs handed before it reach the image,
// the cycle's events go out once the inputs are complete, and read clients
// deliver.
void ExchangeClients(Master* m) {
  // The order makes one cycle consistent: client data first, so that the bus step sees this
  // cycle's outputs; then the bus step, which fills the inputs; then the events; deliveries last,
  // so that they hold the fresh inputs. Where a handler and a read client share a queue, the event
  // keys stand ahead of the delivery key. The caller has made sure that m is configured.
  const Table& clients = g_tables[V2SIM_PI_CLIENT];
  for (uint32_t i = 0; i < clients.live; ++i) {
    auto* c = static_cast<PiClient*>(clients.LiveAt(i));
    if (c->master != m->handle || (c->flags & kReadClient) != 0 || !c->updatePending) continue;
    ClientToImage(m, c, c->handed);
    // The update is used up. Otherwise the old data would be written again in each cycle and would
    // undo what a request or another client has put there since.
    c->updatePending = false;
  }
  if (m->handle != g_segment.master) {
    // Microseconds to nanoseconds in 64 bits: a cycle of 1000 us is handed on as 1000000.
    m->bus->Cycle(m->inputs, m->outputs, uint64_t{m->cycleUs} * 1000);
  } else if (g_segment.taskOutputs != nullptr) {
    SegmentExchange(m);
  } else {
    SegmentIdle(m);
  }
  Send(m->handle, EcatV2Event{ECAT_V2_EVENT_INPUTS_COMPLETE, {0, 0, 0}});
  Send(m->handle, EcatV2Event{ECAT_V2_EVENT_CYCLE, {0, 0, 0}});
  for (uint32_t i = 0; i < clients.live; ++i) {
    auto* c = static_cast<PiClient*>(clients.LiveAt(i));
    if (c->master != m->handle || (c->flags & kReadClient) == 0 || (c->status & ECAT_V2_PICLIENT_ATTACHED) == 0 ||
        !(Listens(c, ECAT_V2_EVENT_INPUTS_COMPLETE) || Listens(c, ECAT_V2_EVENT_CYCLE)))
      continue;
    ImageToClient(m, c, c->delivery);
    // Raised before the post and regardless of its outcome, so a client that polls its status
    // learns of the data even when the queue was full.
    c->status |= ECAT_V2_PICLIENT_NEW_DATA;
    Post(c->queue, c->handle);  // a full queue misses this cycle's delivery
  }
}

// Client operations under way end; requests are carried out.
void EndClientOps() {
  const Table& clients = g_tables[V2SIM_PI_CLIENT];
  for (uint32_t i = 0; i < clients.live; ++i) {
    auto* c = static_cast<PiClient*>(clients.LiveAt(i));
    // An operation whose completion has no place to go stays under way and is looked at again in
    // the next cycle.
    if (c->op == ClientOp::kNone || !RoomToPost(c->queue)) continue;
    if (c->op == ClientOp::kAttach) c->status = (c->status & ~ECAT_V2_PICLIENT_ATTACHING) | ECAT_V2_PICLIENT_ATTACHED;
    if (c->op == ClientOp::kDetach)
      c->status = (c->status & ~(ECAT_V2_PICLIENT_DETACHING | ECAT_V2_PICLIENT_ATTACHED)) | ECAT_V2_PICLIENT_DETACHED;
    c->status &= ~ECAT_V2_PICLIENT_MAPPING;
    c->op = ClientOp::kNone;
    c->result = ECAT_S_NOERROR;
    PostCompletion(c->queue, c->handle);
  }
  // Requests are carried out whether or not the master has been started, and ahead of the exchange
  // in the same tick. A write therefore reaches this tick's bus step, while a read returns the
  // image as the previous exchange left it.
  const Table& requests = g_tables[V2SIM_PI_REQUEST];
  for (uint32_t i = 0; i < requests.live; ++i) {
    auto* r = static_cast<PiRequest*>(requests.LiveAt(i));
    if ((r->status & ECAT_V2_PIREQUEST_FINISHED) != 0 || !RoomToPost(r->queue)) continue;
    Master* m = Find<Master>(r->master);
    // Checked at the creation and once more here, because a load in between may have brought a
    // smaller image or none. The request then finishes with an error and its completion is still
    // posted.
    if (m == nullptr || !InImage(m, r->area, uint64_t{r->offset} * 8, uint64_t{r->size} * 8)) {
      r->result = ECAT_E_INVALIDARG;
    } else if (r->write) {
      std::memcpy(ImageOf(m, r->area) + r->offset, r->data, r->size);
    } else {
      std::memcpy(r->data, ImageOf(m, r->area) + r->offset, r->size);
    }
    r->status = ECAT_V2_PIREQUEST_FINISHED;
    PostCompletion(r->queue, r->handle);
  }
}

// A due SDO transfer against the slave's dictionary; an abort becomes the
// request's error data.
void CarryOut(MailboxRequest* r) {
  Master* m = Find<Master>(r->master);
  ecatsim::ObjectDictionary* od = m != nullptr && m->bus != nullptr ? m->bus->Dictionary(r->fixedAddress) : nullptr;
  // Stays the answer when the master, its bus model or the slave's dictionary no longer exists.
  uint32_t abort = ecatsim::kAbortNoObject;
  if (od != nullptr) {
    const ecatsim::SdoAccess access{r->index, r->subIndex, false, ecatsim::kAlPreOp, 0};
    if (r->download) {
      // Exactly the bytes the client has written, which may be fewer than the size it announced at
      // the creation.
      abort = od->Download(access, std::span<const uint8_t>(r->data, r->length));
    } else {
      size_t length = 0;
      abort = od->Upload(access, std::span<uint8_t>(r->data, r->capacity), &length);
      r->length = static_cast<uint32_t>(length);
    }
  }
  // Cleared together with setting the finished flag, so that the next tick does not repeat the
  // transfer.
  r->due = false;
  r->flags = ECAT_V2_MAILBOX_FINISHED;
  if (abort != 0) {
    // Lowest byte first: abort code 0x06020000 is stored as 00 00 02 06.
    for (int i = 0; i < 4; ++i) r->abortCode[i] = static_cast<uint8_t>(abort >> (8 * i));
    r->length = 0;
    r->flags |= ECAT_V2_MAILBOX_ERROR_DATA;
  } else if (!r->download) {
    r->flags |= ECAT_V2_MAILBOX_RESPONSE;
  }
  PostCompletion(r->queue, r->handle);
}

// One bus cycle, run with g_lock held by the caller: v2sim_tick, the segment master's task or the
// segment worker. Completions left over go first, then client operations and requests, mailboxes,
// autoconfigurators and configurators. Masters come last, so objects freed with a destroyed master
// have already been walked in this tick.
void TickLocked() {
  for (uint32_t i = 0; i < g_deferredCount;) {
    // Anything but a full queue settles the entry, a queue that no longer exists included. The
    // last entry then takes its place and i stays, so that entry is tried in the same pass. The
    // order of the completions is not kept.
    if (Post(g_deferred[i].queue, g_deferred[i].key) == ECAT_E_QUEUENORESOURCE) {
      ++i;
    } else {
      g_deferred[i] = g_deferred[--g_deferredCount];
    }
  }
  EndClientOps();
  const Table& mailboxes = g_tables[V2SIM_MAILBOX];
  for (uint32_t i = 0; i < mailboxes.live; ++i) {
    auto* r = static_cast<MailboxRequest*>(mailboxes.LiveAt(i));
    // The segment's transfers are the worker's.
    if (r->due && r->master != g_segment.master && RoomToPost(r->queue)) CarryOut(r);
  }
  // A run ends with the document its call took.
  const Table& autoconfigurators = g_tables[V2SIM_AUTOCONFIGURATOR];
  for (uint32_t i = 0; i < autoconfigurators.live; ++i) {
    auto* a = static_cast<Autoconfigurator*>(autoconfigurators.LiveAt(i));
    if (!a->running || !RoomToPost(a->queue)) continue;
    a->running = false;
    ++a->runs;
    // An empty document, from a run with neither a bus set nor a configuration loaded, shows up
    // here and not in the call that began the run.
    a->result = a->document.empty() ? ECAT_E_NOTCONFIGURED : ECAT_S_NOERROR;
    // With g_bus.runs 2 the first run ends with runs 1 and asks for another, the second ends with
    // status 0. A run that failed does not ask for more.
    a->status = a->runs < g_bus.runs && a->result == ECAT_S_NOERROR ? ECAT_V2_AUTOCONFIG_RUN_AGAIN : 0;
    PostCompletion(a->queue, a->handle);
  }
  // A busy configurator is ready for more at the next cycle.
  const Table& configurators = g_tables[V2SIM_CONFIGURATOR];
  for (uint32_t i = 0; i < configurators.live; ++i) {
    auto* c = static_cast<Configurator*>(configurators.LiveAt(i));
    if (!c->busy || !RoomToPost(c->queue)) continue;
    c->busy = false;
    c->status &= ~ECAT_V2_CONFIGURATOR_LOADING;
    PostCompletion(c->queue, c->handle);
  }
  Table& masters = g_tables[V2SIM_MASTER];
  // From the end down, because Complete may free m and move the last live master into its slot of
  // the list.
  for (uint32_t i = masters.live; i-- > 0;) {
    auto* m = static_cast<Master*>(masters.LiveAt(i));
    // Frames flow once an adapter is attached; the image only while running.
    if ((m->status & ECAT_V2_MASTER_ATTACHED) != 0) m->framesPending = true;
    if ((m->status & ECAT_V2_MASTER_STARTED) != 0) {
      // Without the flag a started master exchanges in each cycle; with it the cycle needs a
      // request made since the last exchange.
      if ((m->flags & ECAT_V2_START_UPDATE_ON_REQUEST) == 0 || m->exchangeRequested) {
        ++m->exchanges;
        m->exchangeRequested = false;
        // Without a configuration there are no images and no bus model. The exchange is still
        // counted, but neither events nor deliveries go out.
        if (m->config != nullptr) ExchangeClients(m);
      }
    }
    if (m->op == Op::kNone) continue;
    // A count of 3 runs 2, 1, 0 and ends in the third cycle. While the lie is on, the short
    // circuit leaves opTicks untouched, so the countdown goes on from the same number once the lie
    // is switched off.
    if (g_settings.lies[V2SIM_LIE_NEVER_COMPLETE] || --m->opTicks > 0) {
      // Goes to the queue directly and not through the deferred list: a full queue just misses
      // this key, and the next cycle posts again.
      if (g_settings.lies[V2SIM_LIE_POST_UNDERWAY]) Post(m->opQueue, m->handle);
      continue;
    }
    if (!RoomToPost(m->opQueue)) {
      // The countdown has just reached 0. Putting it back to 1 lets the next cycle arrive at 0
      // again and retry.
      m->opTicks = 1;
      continue;
    }
    // Copied first, because Complete frees m when the operation is a destroy. The key posted for a
    // destroyed master is by then a stale handle, which the client can compare but not use.
    const uint32_t key = m->handle;
    const uint32_t queue = m->opQueue;
    Complete(m, m->op);
    PostCompletion(queue, key);
  }
  // Wakes EcatDriverWait after the masters have been walked, when framesPending is up to date.
  g_cycleCv.notify_all();
}

// A queue or a master check shared by the master calls: 0x8002 for a handle
// that names no live object of the family.
#define V2_FIND(type, var, handle)                 \
  [[maybe_unused]] type* var = Find<type>(handle); \
  if (var == nullptr) return ECAT_E_INVALIDARG

// 0 is the accepted way to ask for no completion key; any other value has to name a live queue.
bool QueueOrNone(uint32_t queue) { return queue == 0 || Find<Queue>(queue) != nullptr; }

// An unknown name gives kAdapterCount, which callers test before using the result as a bit number.
// name must not be null.
uint32_t AdapterIndex(const char* name) {
  for (uint32_t i = 0; i < kAdapterCount; ++i)
    if (std::strcmp(kAdapters[i], name) == 0) return i;
  return kAdapterCount;
}

// Copies text (with its NUL) when *length allows; the bytes needed otherwise.
uint32_t CopyName(const char* text, char* buffer, uint32_t* length) {
  // The length counts the NUL both ways: a name of 3 characters needs 4. Too small a buffer stays
  // untouched and the caller gets the size to come back with. Both pointers have been checked by
  // the caller.
  const auto needed = static_cast<uint32_t>(std::strlen(text) + 1);
  if (*length < needed) {
    *length = needed;
    return ECAT_E_BUFFERSIZE;
  }
  std::memcpy(buffer, text, needed);
  *length = needed;
  return ECAT_S_NOERROR;
}

// The bus's slaves: the configuration's once loaded, else the list set with
// v2sim_set_slaves.
uint32_t SlaveCount(const Master* m) {
  // SlaveCount, SlaveName and SlaveAddress have to draw on the same source, so that an index
  // checked against the one is valid for the others.
  return m->config != nullptr ? static_cast<uint32_t>(m->config->slaves.size()) : g_settings.slaveCount;
}
// i is not checked here; callers compare it with SlaveCount first. The text belongs to the
// configuration or the settings, so it has to be copied while g_lock is held.
const char* SlaveName(const Master* m, uint32_t i) {
  return m->config != nullptr ? m->config->slaves[i].name.c_str() : g_settings.slaves[i].name;
}
uint16_t SlaveAddress(const Master* m, uint32_t i) {
  return m->config != nullptr ? m->config->slaves[i].fixedAddress : g_settings.slaves[i].fixedAddress;
}

// Exact match including case. Null and unknown names give -1, which the control calls turn into
// 0x8002.
int CallIndex(const char* call) {
  if (call == nullptr) return -1;
  for (uint32_t i = 0; i < kCallCount; ++i)
    if (std::strcmp(kCallNames[i], call) == 0) return static_cast<int>(i);
  return -1;
}

// --- Cycle thread -----------------------------------------------------------
struct CycleThread {
  // Guards stop and the start of the thread. It is separate from g_lock, so the API stays usable
  // while the cycle thread sleeps on it.
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  bool stop = false;
  ~CycleThread() { Stop(); }
  // May be called with no thread running; stop then stays true until the next start clears it. The
  // join comes after the lock has been released, because the thread takes that lock again when its
  // tick ends. Must not be called with g_lock held, which the tick being waited for may need.
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};
CycleThread g_cycle;

}  // namespace

extern "C" {

// --- Texts and identity -----------------------------------------------------
ECAT_API uint32_t EcatGetErrorMessage(uint32_t code, char* text, uint32_t size, uint32_t* length) {
  V2_ENTER(EcatGetErrorMessage);
  if (text == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  const char* found = nullptr;
// Turns the list of result codes into one comparison per row. If a value stood there twice, the
// later row would win.
#define V2_TEXT(name, value, row) \
  if (code == (value)) found = row;
  ECAT_RESULT_CODES(V2_TEXT)
#undef V2_TEXT
  if (found == nullptr) return ECAT_E_INVALIDARG;
  const auto textLength = static_cast<uint32_t>(std::strlen(found));
  *length = textLength;
  if (textLength > size) return ECAT_E_BUFFERSIZE;
  std::memcpy(text, found, textLength);
  // length is the text without a NUL, and a buffer of just that size is accepted: a text of 20
  // characters fits 20 bytes without a terminator and 21 bytes with one.
  if (textLength < size) text[textLength] = '\0';
  return ECAT_S_NOERROR;
}

// Answers a version with 2 in the upper 16 bits (0x00020000) and build 1.
ECAT_API uint32_t EcatGetMasterVersion(uint32_t* version, uint32_t* build) {
  V2_ENTER(EcatGetMasterVersion);
  if (version == nullptr || build == nullptr) return ECAT_E_INVALIDPOINTER;
  *version = 2u << 16;
  *build = 1;
  return ECAT_S_NOERROR;
}

// Unlike the name calls this one counts and copies no NUL: a text of 8 characters needs a buffer
// of 8, and the caller has to end it by the returned length.
ECAT_API uint32_t EcatMasterGetCRC(uint32_t master, char* buffer, uint32_t* length) {
  V2_ENTER(EcatMasterGetCRC);
  V2_FIND(Master, m, master);
  if (buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  const auto textLength = static_cast<uint32_t>(std::strlen(g_settings.crc));
  if (*length < textLength) {
    *length = textLength;
    return ECAT_E_BUFFERSIZE;
  }
  std::memcpy(buffer, g_settings.crc, textLength);
  *length = textLength;
  return ECAT_S_NOERROR;
}

// --- Init parameters, context, sync queue -------------------------------------
ECAT_API uint32_t EcatMasterGetInitParameter(const void*, const char*, const char* name, uint32_t type, void* value,
                                             uint32_t size) {
  V2_ENTER(EcatMasterGetInitParameter);
  if (name == nullptr || value == nullptr) return ECAT_E_INVALIDPOINTER;
  if (std::strcmp(name, "threads.count") == 0) {
    // The type asked for must be the parameter's own; nothing is converted. A larger buffer is
    // accepted, and only the parameter's bytes are written: 4 here, 1 for the flags below.
    if (type != ECAT_V2_PARAM_INT32) return ECAT_E_INVALIDARG;
    if (size < sizeof(int32_t)) return ECAT_E_BUFFERSIZE;
    // memcpy makes no demand on the alignment of the caller's buffer.
    std::memcpy(value, &g_settings.threadsCount, sizeof(int32_t));
    return ECAT_S_NOERROR;
  }
  const uint8_t* flag = std::strcmp(name, "master.timedsend.enable") == 0 ? &g_settings.timedSend
                        : std::strcmp(name, "master.timedsend.emulation.enable") == 0 ? &g_settings.timedSendEmulation
                                                                                      : nullptr;
  if (flag == nullptr || type != ECAT_V2_PARAM_BOOL) return ECAT_E_INVALIDARG;
  if (size < 1) return ECAT_E_BUFFERSIZE;
  *static_cast<uint8_t*>(value) = *flag;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterContextCreate(uint32_t model, uint32_t* context) {
  V2_ENTER(EcatMasterContextCreate);
  if (context == nullptr) return ECAT_E_INVALIDPOINTER;
  if (model != 0 && model != 3) return ECAT_E_INVALIDARG;
  // Adopt also takes the null of a failed New, so running out of memory and a full table end in
  // the same answer below.
  const uint32_t handle = Adopt(New<Context>(model, false));
  if (handle == 0) return ECAT_E_NOMEMORY;
  *context = handle;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterContextInitialize(uint32_t context) {
  V2_ENTER(EcatMasterContextInitialize);
  V2_FIND(Context, c, context);
  c->initialised = true;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterContextProcessTasks(uint32_t context, uint32_t, EcatV2Budget budget, EcatV2TimeoutNs,
                                                uint32_t* processed, uint32_t queue, uint32_t* key) {
  V2_ENTER(EcatMasterContextProcessTasks);
  V2_FIND(Context, c, context);
  V2_FIND(Queue, q, queue);
  if (processed == nullptr || key == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!c->initialised) return ECAT_E_BADCONTEXT;
  *processed = 0;
  // At most one key is taken per call, whatever the budget, so a client calls again until
  // processed comes back 0. key is left as it was in that case. Taking a key here has the same
  // effect on a handler as in EcatSyncQueueWait, as both use Pop.
  if (budget == 0 || q->count == 0) return ECAT_S_NOERROR;
  *key = Pop(q);
  *processed = 1;
  return ECAT_S_STATECHANGED;
}

// Masters keep no reference to the context they were created from, so they live on after it.
ECAT_API uint32_t EcatMasterContextDestroy(uint32_t context) {
  V2_ENTER(EcatMasterContextDestroy);
  V2_FIND(Context, c, context);
  Free(context, c);
  return ECAT_S_NOERROR;
}

constexpr uint32_t kMaxQueueCapacity = 1u << 20;

ECAT_API uint32_t EcatSyncQueueCreate(uint32_t capacity, uint32_t* queue) {
  V2_ENTER(EcatSyncQueueCreate);
  if (queue == nullptr) return ECAT_E_INVALIDPOINTER;
  if (capacity == 0 || capacity > kMaxQueueCapacity) return ECAT_E_INVALIDARG;
  // keys belongs to this function until the Queue has been built, and is freed here if that fails.
  // Afterwards ~Queue owns it, also when Adopt deletes the queue because the table is full.
  auto* keys = NewArray<uint32_t>(capacity);
  auto* q = keys != nullptr ? New<Queue>(0u, capacity, keys, 0u, 0u) : nullptr;
  if (q == nullptr) {
    delete[] keys;
    return ECAT_E_NOMEMORY;
  }
  const uint32_t handle = Adopt(q);
  if (handle == 0) return ECAT_E_NOMEMORY;
  q->handle = handle;
  *queue = handle;
  return ECAT_S_NOERROR;
}

// Takes the oldest key or sleeps until one arrives. Waiting gives up g_lock, so the queue is found
// again by handle in each round. Several threads may wait on one queue; one key wakes them all,
// the first to get the lock takes it, and the others sleep again.
ECAT_API uint32_t EcatSyncQueueWait(uint32_t queue, EcatV2WaitMs timeout, uint32_t* key) {
  V2_ENTER(EcatSyncQueueWait);
  if (Find<Queue>(queue) == nullptr) return ECAT_E_INVALIDARG;
  if (key == nullptr) return ECAT_E_INVALIDPOINTER;
  // One deadline for the whole wait: wakes meant for other queues go round the loop without making
  // it longer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    Queue* q = Find<Queue>(queue);
    if (q == nullptr) return ECAT_E_INVALIDARG;  // destroyed while waiting
    // Looked at before sleeping, so a key that is already there is taken at once, with a timeout
    // of 0 too.
    if (q->count > 0) {
      *key = Pop(q);
      return ECAT_S_STATECHANGED;
    }
    if (timeout == ECAT_V2_WAIT_FOREVER) {
      g_queueCv.wait(lock);
    } else if (g_queueCv.wait_until(lock, deadline) == std::cv_status::timeout && Find<Queue>(queue) != nullptr &&
               Find<Queue>(queue)->count == 0) {
      // The time is up and, with the lock held again, the queue exists and is empty. A key that
      // arrived at the last moment, or a queue destroyed meanwhile, goes round the loop once more
      // instead.
      return ECAT_S_TIMEOUT;
    }
  }
}

ECAT_API uint32_t EcatSyncQueueDestroy(uint32_t queue) {
  V2_ENTER(EcatSyncQueueDestroy);
  V2_FIND(Queue, q, queue);
  // Handlers lose the events whose keys go with the queue.
  const Table& handlers = g_tables[V2SIM_HANDLER];
  for (uint32_t i = 0; i < handlers.live; ++i) {
    auto* h = static_cast<Handler*>(handlers.LiveAt(i));
    if (h->queue != queue) continue;
    // Pending records without their keys could no longer be handed out. The handler stays bound to
    // the old queue handle, so if it is still attached, a matching event makes Send answer 0x8070
    // from now on.
    h->head = h->pending = 0;
    // The keys this detach was waiting for will not come any more, so it ends here.
    if ((h->flags & ECAT_V2_HANDLER_DETACHING) != 0) FinishDetach(h);
  }
  Free(queue, q);
  // Waiters look the queue up again and answer ECAT_E_INVALIDARG instead of sleeping on.
  g_queueCv.notify_all();
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatDriverWait(uint32_t master, uint32_t, EcatV2WaitMs timeout, uint32_t) {
  V2_ENTER(EcatDriverWait);
  if (Find<Master>(master) == nullptr) return ECAT_E_INVALIDARG;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    Master* m = Find<Master>(master);
    if (m == nullptr) return ECAT_E_INVALIDARG;
    // The flag is left set here and cleared by EcatMasterProcessIncomingFrames. A client that
    // waits again without processing gets an immediate return.
    if (m->framesPending) return ECAT_S_NOERROR;
    if (timeout == ECAT_V2_WAIT_FOREVER) {
      g_cycleCv.wait(lock);
    } else if (g_cycleCv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The lock was given up during the wait, so the master is looked up once more, and frames
      // that came in together with the timeout take precedence over it.
      m = Find<Master>(master);
      if (m == nullptr) return ECAT_E_INVALIDARG;
      return m->framesPending ? ECAT_S_NOERROR : ECAT_S_TIMEOUT;
    }
  }
}

ECAT_API uint32_t EcatMasterProcessIncomingFrames(uint32_t master) {
  V2_ENTER(EcatMasterProcessIncomingFrames);
  V2_FIND(Master, m, master);
  m->framesPending = false;
  return ECAT_S_NOERROR;
}

// --- Master object ----------------------------------------------------------
ECAT_API uint32_t EcatMasterCreateMaster(uint32_t context, const char*, uint32_t queue, uint32_t* master) {
  V2_ENTER(EcatMasterCreateMaster);
  V2_FIND(Context, c, context);
  if (!QueueOrNone(queue)) return ECAT_E_INVALIDARG;
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!c->initialised) return ECAT_E_BADCONTEXT;
  // Starts zeroed: no status bits, no adapter, no configuration and no operation under way.
  auto* m = New<Master>();
  const uint32_t handle = Adopt(m);
  if (handle == 0) return ECAT_E_NOMEMORY;
  // The handle goes out before the creation has ended, so that the client can ask for the status
  // while the answer was 7.
  m->handle = handle;
  *master = m->handle;
  return Begin(m, kEcatMasterCreateMaster, Op::kCreate, queue);
}

// Checks shared by the operations on a created master: 0x803F while one is
// under way (or the creation is).
#define V2_MASTER_OP(call, var, master, queue)                               \
  V2_ENTER(call);                                                            \
  V2_FIND(Master, var, master);                                              \
  if (!QueueOrNone(queue)) return ECAT_E_INVALIDARG;                         \
  if (var->op != Op::kNone) return ECAT_E_BUSY

}  // extern "C"

namespace {

// An armed segment opens for the first master attached while none is open
// (outside g_lock, as the control call does).
uint32_t OpenArmedSegment(uint32_t master) {
  std::string library, ini;
  void* driverTable = nullptr;
  {
    Lock lock(g_lock);
    // Nothing to open, and the attach goes on. An unknown master passes here as well and is
    // refused by the attach itself.
    if (g_armed.driverTable == nullptr || g_segment.master != 0 || Find<Master>(master) == nullptr) {
      return ECAT_S_NOERROR;
    }
    // Copied, because the arming can change while the segment is being opened without the lock.
    library = g_armed.library;
    ini = g_armed.ini;
    driverTable = g_armed.driverTable;
  }
  // Takes g_lock itself, so calling it from inside the block above would deadlock.
  const uint32_t opened = v2sim_segment_open(master, library.c_str(), ini.c_str(), driverTable);
  if (opened == ECAT_S_NOERROR) {
    Lock lock(g_lock);
    // Marks the segment as the attach's own, so that the destruction of the master closes it. A
    // segment opened through the control call is left to whoever opened it.
    g_segment.armedOpen = true;
  }
  return opened;
}

// A segment an attach opened closes with its master.
void CloseArmedSegment(uint32_t master) {
  {
    Lock lock(g_lock);
    if (g_segment.master != master || !g_segment.armedOpen) return;
    g_segment.armedOpen = false;
  }
  // Called after the lock has been released, because closing joins the worker, which needs g_lock
  // to finish.
  v2sim_segment_close();
}

}  // namespace

extern "C" {

ECAT_API uint32_t EcatAttachMaster(uint32_t master, const char* adapter, uint32_t queue) {
  // Has to stand before V2_MASTER_OP, which holds g_lock for the rest of the function. When
  // nothing is armed it answers ECAT_S_NOERROR without effect.
  if (const uint32_t opened = OpenArmedSegment(master); opened != ECAT_S_NOERROR) return opened;
  V2_MASTER_OP(EcatAttachMaster, m, master, queue);
  if (adapter == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t index = AdapterIndex(adapter);
  if (index == kAdapterCount) return ECAT_E_ADAPTERNOTFOUND;
  // A master can be attached to both adapters, but to each of them once.
  if ((m->attached & (1u << index)) != 0) return ECAT_E_ALREADYCONNECTED;
  m->opAdapter = index;
  return Begin(m, kEcatAttachMaster, Op::kAttach, queue);
}

ECAT_API uint32_t EcatDetachMaster(uint32_t master, const char* adapter, uint32_t queue) {
  V2_MASTER_OP(EcatDetachMaster, m, master, queue);
  if (adapter == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t index = AdapterIndex(adapter);
  if (index == kAdapterCount || (m->attached & (1u << index)) == 0) return ECAT_E_NOTCONNECTED;
  // Refused for any adapter while cyclic operation runs, even if another one would stay attached.
  if ((m->status & ECAT_V2_MASTER_STARTED) != 0) return ECAT_E_BUSY;
  m->opAdapter = index;
  return Begin(m, kEcatDetachMaster, Op::kDetach, queue);
}

ECAT_API uint32_t EcatStartCyclicOperationAsync(uint32_t master, uint32_t cycleUs, uint32_t flags, uint32_t queue) {
  V2_MASTER_OP(EcatStartCyclicOperationAsync, m, master, queue);
  if (cycleUs == 0) return ECAT_E_INVALIDARG;
  if ((m->status & ECAT_V2_MASTER_ATTACHED) == 0) return ECAT_E_NOTCONNECTED;
  if ((m->status & ECAT_V2_MASTER_STARTED) != 0) return ECAT_E_ALREADYSTARTED;
  // Remembered in the settings as well, for v2sim_cycle_start with period 0.
  m->cycleUs = g_settings.lastCycleUs = cycleUs;
  m->flags = flags;
  if (m->handle == g_segment.master && m->config != nullptr) {
    // The master's cyclic operation, started outside the lock its task takes.
    PrepareSegment(m);
    // SegmentCycle takes g_lock in the master's task, so the link must not be started with the
    // lock held.
    lock.unlock();
    const uint32_t started = g_segment.link.Start(cycleUs, &SegmentCycle, nullptr);
    lock.lock();
    m = Find<Master>(master);
    // While the lock was away the master may have been destroyed or another operation may have
    // begun. The link has then been started for nothing and is stopped again, once more without
    // the lock.
    if (started != ECAT_S_NOERROR || m == nullptr || m->op != Op::kNone) {
      lock.unlock();
      if (started == ECAT_S_NOERROR) g_segment.link.Stop();
      return started != ECAT_S_NOERROR ? started : ECAT_E_BUSY;
    }
  }
  return Begin(m, kEcatStartCyclicOperationAsync, Op::kStart, queue);
}

ECAT_API uint32_t EcatStopCyclicOperationAsync(uint32_t master, uint32_t queue) {
  V2_MASTER_OP(EcatStopCyclicOperationAsync, m, master, queue);
  if ((m->status & ECAT_V2_MASTER_STARTED) == 0) return ECAT_E_NOTSTARTED;
  if (m->handle == g_segment.master) {
    // No task runs the stand-in's cycle once this returns.
    lock.unlock();
    // Called without the lock, since a cycle of the task that is still running needs g_lock to
    // end.
    g_segment.link.Stop();
    lock.lock();
    // m may be stale after the unlocked stretch and has to be looked up again, as after the start
    // of the link.
    m = Find<Master>(master);
    if (m == nullptr) return ECAT_E_INVALIDARG;
    if (m->op != Op::kNone) return ECAT_E_BUSY;
  }
  return Begin(m, kEcatStopCyclicOperationAsync, Op::kStop, queue);
}

ECAT_API uint32_t EcatMasterDestroyMaster(uint32_t master, uint32_t queue) {
  // Comes before the lock is taken, for the same reason as the opening in EcatAttachMaster. The
  // master need not be stopped or detached first; its handlers, clients and requests go with it
  // when the operation ends.
  CloseArmedSegment(master);
  V2_MASTER_OP(EcatMasterDestroyMaster, m, master, queue);
  return Begin(m, kEcatMasterDestroyMaster, Op::kDestroy, queue);
}

ECAT_API uint32_t EcatMasterGetStatus(uint32_t master, uint32_t* status, uint32_t* result) {
  V2_ENTER(EcatMasterGetStatus);
  if (status == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  // The client asks before it has created its master: "nothing yet".
  if (master == 0) {
    *status = 0;
    *result = ECAT_S_NOERROR;
    return ECAT_S_NOERROR;
  }
  V2_FIND(Master, m, master);
  *status = m->status;
  *result = m->result;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatUpdateProcessImage(uint32_t master) {
  V2_ENTER(EcatUpdateProcessImage);
  V2_FIND(Master, m, master);
  // The client's timer asks from attach on; the exchange waits for the start.
  if ((m->status & ECAT_V2_MASTER_ATTACHED) == 0) return ECAT_E_NOTCONNECTED;
  // Just a mark for the next tick; no data move during this call.
  m->exchangeRequested = true;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatGetAdapterList(const void* driver, const char* const** names, uint16_t* count) {
  V2_ENTER(EcatGetAdapterList);
  if (names == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  if (driver != nullptr) return ECAT_E_DRIVERNOTSUPPORTED;
  *names = kAdapters;
  *count = kAdapterCount;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterGetAdapters(uint32_t master, char* buffer, uint32_t* size, uint32_t* count) {
  V2_ENTER(EcatMasterGetAdapters);
  V2_FIND(Master, m, master);
  if (buffer == nullptr || size == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t needed = 0;
  // The names are laid one after another, each with its NUL: 7 bytes for v2sim0 and 7 for v2sim1
  // make 14. Too small a buffer gets nothing but this total.
  for (const char* name : kAdapters) needed += static_cast<uint32_t>(std::strlen(name) + 1);
  if (*size < needed) {
    *size = needed;
    return ECAT_E_BUFFERSIZE;
  }
  uint32_t used = 0;
  for (const char* name : kAdapters) {
    const size_t bytes = std::strlen(name) + 1;
    std::memcpy(buffer + used, name, bytes);
    used += static_cast<uint32_t>(bytes);
  }
  *size = used;
  *count = kAdapterCount;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatGetSlaveCount(uint32_t master, uint16_t* count) {
  V2_ENTER(EcatGetSlaveCount);
  V2_FIND(Master, m, master);
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = static_cast<uint16_t>(SlaveCount(m));
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterGetSlaveName(uint32_t master, uint16_t fixedAddress, char* buffer, uint32_t* length) {
  V2_ENTER(EcatMasterGetSlaveName);
  V2_FIND(Master, m, master);
  if (buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // If two slaves have the same address, the first in configuration order answers.
  for (uint32_t i = 0; i < SlaveCount(m); ++i)
    if (SlaveAddress(m, i) == fixedAddress) return CopyName(SlaveName(m, i), buffer, length);
  return ECAT_E_INVALIDSLAVEINDEX;
}

ECAT_API uint32_t EcatGetSlaveNameByConfigurationIndex(uint32_t master, uint32_t index, char* buffer,
                                                       uint32_t* length) {
  V2_ENTER(EcatGetSlaveNameByConfigurationIndex);
  V2_FIND(Master, m, master);
  if (buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // The index runs from 0 in configuration order and is not the fixed address that
  // EcatMasterGetSlaveName takes.
  if (index >= SlaveCount(m)) return ECAT_E_INVALIDSLAVEINDEX;
  return CopyName(SlaveName(m, index), buffer, length);
}

// --- Events -----------------------------------------------------------------
constexpr uint32_t kDefaultCapacity = 10;

// A handler cannot go without a queue, since the keys there are what hands its events out. It
// begins detached and without filters; filters and capacity can be set in that state alone, and
// attaching then allocates the records.
ECAT_API uint32_t EcatMasterEventHandlerCreate(uint32_t master, uint32_t queue, uint32_t* handler) {
  V2_ENTER(EcatMasterEventHandlerCreate);
  V2_FIND(Master, m, master);
  V2_FIND(Queue, q, queue);
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* h = New<Handler>();
  const uint32_t handle = Adopt(h);
  if (handle == 0) return ECAT_E_NOMEMORY;
  h->handle = handle;
  h->master = master;
  h->queue = queue;
  h->flags = ECAT_V2_HANDLER_DETACHED;
  h->capacity = kDefaultCapacity;
  *handler = h->handle;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterEventHandlerAddFilter(uint32_t handler, uint32_t code, uint32_t mask) {
  V2_ENTER(EcatMasterEventHandlerAddFilter);
  V2_FIND(Handler, h, handler);
  if ((h->flags & ECAT_V2_HANDLER_DETACHED) == 0) return ECAT_E_BUSY;
  // The code is cut down to the bits that mask compares plus the class bits, so that equal filters
  // look equal: 0x10010005 and 0x10010009 with mask 0xFFFF0000 both become 0x10010000.
  const Filter filter{code & (mask | 0xF0000000u), mask};
  for (uint32_t i = 0; i < h->filterCount; ++i)
    if (h->filters[i].code == filter.code && h->filters[i].mask == filter.mask) return ECAT_S_NOERROR;
  // Tested after the search, so that adding a known filter again still succeeds when all 32 places
  // are taken.
  if (h->filterCount == kMaxFilters) return ECAT_E_NOMEMORY;
  h->filters[h->filterCount++] = filter;
  return ECAT_S_NOERROR;
}

constexpr uint32_t kMaxHandlerCapacity = 1u << 16;

ECAT_API uint32_t EcatMasterEventHandlerSetCapacity(uint32_t handler, uint32_t capacity) {
  V2_ENTER(EcatMasterEventHandlerSetCapacity);
  V2_FIND(Handler, h, handler);
  // At least 2, because the last free record is given to the report of a loss: with 1 record no
  // event could be kept at all.
  if (capacity < 2 || capacity > kMaxHandlerCapacity) return ECAT_E_INVALIDARG;
  if ((h->flags & ECAT_V2_HANDLER_DETACHED) == 0) return ECAT_E_BUSY;
  h->capacity = capacity;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterEventHandlerAttach(uint32_t handler) {
  V2_ENTER(EcatMasterEventHandlerAttach);
  V2_FIND(Handler, h, handler);
  if ((h->flags & ECAT_V2_HANDLER_DETACHED) == 0) return ECAT_E_BUSY;
  // The queue was checked at the creation, but may have been destroyed since.
  if (Find<Queue>(h->queue) == nullptr) return ECAT_E_INVALIDARG;
  // A detached handler holds no records, so nothing is overwritten here. The ring gets the
  // capacity set while detached, which cannot change before the next detach.
  h->records = NewArray<EcatV2Event>(h->capacity);
  if (h->records == nullptr) {
    h->status = ECAT_E_NOMEMORY;
    return ECAT_E_NOMEMORY;
  }
  h->head = h->pending = 0;
  h->flags = ECAT_V2_HANDLER_ATTACHED;
  h->status = ECAT_S_NOERROR;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterEventHandlerGetStatus(uint32_t handler, uint32_t* flags, uint32_t* status) {
  V2_ENTER(EcatMasterEventHandlerGetStatus);
  V2_FIND(Handler, h, handler);
  if (flags == nullptr || status == nullptr) return ECAT_E_INVALIDPOINTER;
  *flags = h->flags;
  *status = h->status;
  // Reading acknowledges: the event bit appears again after the next Pop of one of this handler's
  // keys.
  h->flags &= ~ECAT_V2_HANDLER_EVENT;
  return ECAT_S_NOERROR;
}

// Gives the event that belongs to the key taken last, and a zeroed one before the first key and
// after a finished detach.
ECAT_API uint32_t EcatMasterEventHandlerGetLastEvent(uint32_t handler, EcatV2Event* event) {
  V2_ENTER(EcatMasterEventHandlerGetLastEvent);
  V2_FIND(Handler, h, handler);
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  *event = h->last;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterEventHandlerDetach(uint32_t handler) {
  V2_ENTER(EcatMasterEventHandlerDetach);
  V2_FIND(Handler, h, handler);
  if ((h->flags & ECAT_V2_HANDLER_ATTACHED) == 0) return ECAT_S_NOERROR;
  if (h->pending == 0) {
    FinishDetach(h);
    return ECAT_S_NOERROR;
  }
  // The keys still queued stand for records, so the ring stays until Pop has taken the last of
  // them. Calling again in the meantime gives 7 once more.
  h->flags = (h->flags & ECAT_V2_HANDLER_EVENT) | ECAT_V2_HANDLER_ATTACHED | ECAT_V2_HANDLER_DETACHING;
  h->status = ECAT_S_QUEUED;
  return ECAT_S_QUEUED;
}

ECAT_API uint32_t EcatMasterEventHandlerDestroy(uint32_t handler) {
  V2_ENTER(EcatMasterEventHandlerDestroy);
  V2_FIND(Handler, h, handler);
  // A detach that still waits for its keys counts as not yet detached, so the client has to drain
  // the queue first.
  if ((h->flags & ECAT_V2_HANDLER_DETACHED) == 0) return ECAT_E_BUSY;
  Free(handler, h);
  return ECAT_S_NOERROR;
}

constexpr uint32_t kFirstProviderId = 4095;

ECAT_API uint32_t EcatMasterEventProviderCreate(uint32_t master, uint32_t* provider, uint32_t* providerId) {
  V2_ENTER(EcatMasterEventProviderCreate);
  V2_FIND(Master, m, master);
  if (provider == nullptr || providerId == nullptr) return ECAT_E_INVALIDPOINTER;
  // The highest number no provider of this master holds.
  const Table& providers = g_tables[V2SIM_PROVIDER];
  // The search goes from 4095 down to 0: with 4095 and 4094 in use the new provider gets 4093, and
  // a number that was given back is used again. If 0 is taken too, the loop ends with taken still
  // true.
  uint32_t id = kFirstProviderId + 1;
  bool taken = true;
  while (taken && id-- > 0) {
    taken = false;
    for (uint32_t i = 0; i < providers.live && !taken; ++i) {
      const auto* p = static_cast<const Provider*>(providers.LiveAt(i));
      taken = p->master == master && p->id == id;
    }
  }
  if (taken) return ECAT_E_NOMEMORY;
  const uint32_t handle = Adopt(New<Provider>(master, id));
  if (handle == 0) return ECAT_E_NOMEMORY;
  *provider = handle;
  *providerId = id;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterEventProviderGenerateEvent(uint32_t provider, uint32_t code, uint32_t parameter1,
                                                       uint32_t parameter2, uint32_t parameter3) {
  V2_ENTER(EcatMasterEventProviderGenerateEvent);
  V2_FIND(Provider, p, provider);
  // Clients build the source from the identifier's low 11 bits.
  constexpr uint32_t kSourceMask = 0x7FF;
  // The number 4095 has 0x7FF in its low 11 bits, so its events carry 0x7FF in bits 16 to 26, as
  // 0x17FF0001 does. 2047 has the same low bits and passes with the same codes.
  if (((code >> 16) & kSourceMask) != (p->id & kSourceMask)) return ECAT_E_INVALIDARG;
  return Send(p->master, EcatV2Event{code, {parameter1, parameter2, parameter3}});
}

ECAT_API uint32_t EcatMasterEventProviderDestroy(uint32_t provider) {
  V2_ENTER(EcatMasterEventProviderDestroy);
  V2_FIND(Provider, p, provider);
  Free(provider, p);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterEventGetEventDescription(uint32_t master, const EcatV2Event* event, char* text,
                                                     uint32_t size, uint32_t* length) {
  V2_ENTER(EcatMasterEventGetEventDescription);
  V2_FIND(Master, m, master);
  if (event == nullptr || text == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // The longest line, with a four-digit source and a five-digit number, has 84 characters, so
  // snprintf does not cut it.
  char line[160];
  const int written =
      event->code == ECAT_V2_EVENTS_LOST
          ? std::snprintf(line, sizeof line, "Events lost: the handler's event records were used up")
          : std::snprintf(line, sizeof line, "Event 0x%08X from source %u, number %u (0x%08X, 0x%08X, 0x%08X)",
                          event->code, (event->code >> 16) & 0xFFFu, event->code & 0xFFFFu, event->parameters[0],
                          event->parameters[1], event->parameters[2]);
  const auto textLength = static_cast<uint32_t>(written);
  // The buffer has to hold the NUL as well. On success length is the text alone, on failure the
  // room needed with the NUL: 84 against 85 for the longest line.
  if (size < textLength + 1) {
    *length = textLength + 1;
    return ECAT_E_BUFFERSIZE;
  }
  std::memcpy(text, line, textLength + 1);
  *length = textLength;
  return ECAT_S_NOERROR;
}

// --- Configuration ------------------------------------------------------------
ECAT_API uint32_t EcatMasterConfiguratorCreate(uint32_t master, uint32_t queue, uint32_t* configurator) {
  V2_ENTER(EcatMasterConfiguratorCreate);
  V2_FIND(Master, m, master);
  if (!QueueOrNone(queue)) return ECAT_E_INVALIDARG;
  if (configurator == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* c = New<Configurator>();
  const uint32_t handle = Adopt(c);
  if (handle == 0) return ECAT_E_NOMEMORY;
  c->handle = handle;
  c->master = master;
  c->queue = queue;
  c->hash = v2sim::kHashSeed;
  *configurator = handle;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterConfiguratorAttach(uint32_t configurator) {
  V2_ENTER(EcatMasterConfiguratorAttach);
  V2_FIND(Configurator, c, configurator);
  if ((c->status & ECAT_V2_CONFIGURATOR_ATTACHED) != 0) return ECAT_E_ALREADYCONNECTED;
  c->status = ECAT_V2_CONFIGURATOR_ATTACHED;
  c->result = ECAT_S_NOERROR;
  // A new attach begins a new document; data and hash of an earlier round must not run into it.
  c->document.clear();
  c->hash = v2sim::kHashSeed;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterConfiguratorLoadENI(uint32_t configurator, const void* data, uint32_t length) {
  V2_ENTER(EcatMasterConfiguratorLoadENI);
  V2_FIND(Configurator, c, configurator);
  if (data == nullptr && length > 0) return ECAT_E_INVALIDPOINTER;
  // After an answer of 7 the next chunk is refused until a cycle has cleared busy and posted the
  // key.
  if ((c->status & ECAT_V2_CONFIGURATOR_ATTACHED) == 0 || c->busy) return ECAT_E_BUSY;
  try {
    // Appended before the under-way setting is looked at: a chunk answered with 7 has been taken
    // and must not be sent again.
    c->document.insert(c->document.end(), static_cast<const char*>(data), static_cast<const char*>(data) + length);
  } catch (const std::bad_alloc&) {
    c->result = ECAT_E_NOMEMORY;
    return ECAT_E_NOMEMORY;
  }
  c->hash = v2sim::HashBytes(c->hash, data, length);
  // Under way: taken, and ready for more at the next cycle.
  if (!TakeUnderway(kEcatMasterConfiguratorLoadENI)) return ECAT_S_NOERROR;
  c->busy = true;
  c->status |= ECAT_V2_CONFIGURATOR_LOADING;
  return ECAT_S_QUEUED;
}

}  // extern "C"

namespace {

// Installs a read configuration: images sized from it, zeroed.
uint32_t Configure(Master* m, v2sim::EniConfig* config, v2sim::BusModel* bus, std::vector<char>&& document) {
  // config and bus are taken over whatever the outcome, so the caller has to drop its pointers
  // afterwards. m must be unconfigured already, or its former images would be lost. The extra byte
  // gives an image of size 0 a buffer as well; the bounds checks still go by the sizes in config.
  auto* inputs = NewArray<uint8_t>(config->inputBytes + 1);
  auto* outputs = NewArray<uint8_t>(config->outputBytes + 1);
  if (inputs == nullptr || outputs == nullptr) {
    delete[] inputs;
    delete[] outputs;
    delete bus;
    delete config;
    return ECAT_E_NOMEMORY;
  }
  // Nothing can fail from here on, so the master has either the whole configuration or none.
  m->document = std::move(document);
  m->config = config;
  m->bus = bus;
  m->inputs = inputs;
  m->outputs = outputs;
  m->status |= ECAT_V2_MASTER_CONFIGURED;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

ECAT_API uint32_t EcatMasterConfiguratorDetach(uint32_t configurator) {
  V2_ENTER(EcatMasterConfiguratorDetach);
  V2_FIND(Configurator, c, configurator);
  if ((c->status & ECAT_V2_CONFIGURATOR_ATTACHED) == 0) return ECAT_S_NOERROR;
  if (c->busy) return ECAT_E_BUSY;
  // Leaving the attached state before the lock is given up makes further chunks be refused, and a
  // second detach return at once, while the document is being read.
  c->status = ECAT_V2_CONFIGURATOR_DETACHING;
  // Moved into a local, because the configurator may be destroyed while the lock is away.
  std::vector<char> document = std::move(c->document);
  c->document = {};
  const uint32_t master = c->master;
  const uint64_t hash = c->hash;
  // The document is read outside the lock; both objects are looked up again.
  auto* config = New<v2sim::EniConfig>();
  const bool segment = master == g_segment.master;
  // Reading the document and the link's load can take long and run unlocked, so that cycles and
  // other calls go on. Until the lock is taken again just handles and locals may be used, not c.
  lock.unlock();
  uint32_t code = ECAT_E_NOMEMORY;
  v2sim::BusModel* bus = nullptr;
  if (config != nullptr) {
    code = v2sim::ReadEni(std::string_view(document.data(), document.size()), config);
    if (code == ECAT_S_NOERROR) {
      try {
        v2sim::AddMasterVariables(config);
        bus = New<v2sim::BusModel>(*config);
      } catch (const std::bad_alloc&) {
      }
      if (bus == nullptr) code = ECAT_E_NOMEMORY;
    }
    // In segment mode the master loads the same document.
    if (code == ECAT_S_NOERROR && segment) code = g_segment.link.Load(document.data(), document.size());
  }
  lock.lock();
  Master* m = Find<Master>(master);
  if (m != nullptr) {
    m->documentHash = hash;
    // The old configuration goes even when the new document was refused, so a failed load leaves
    // the master unconfigured.
    m->Unconfigure();
    if (code == ECAT_S_NOERROR) {
      code = Configure(m, config, bus, std::move(document));
      // Configure has taken both or has freed them; nulled, the deletes below do nothing.
      config = nullptr;
      bus = nullptr;
    }
  } else if (code == ECAT_S_NOERROR) {
    // The document was good, but the master was destroyed while it was being read.
    code = ECAT_E_INVALIDARG;
  }
  // Frees what Configure did not take over; the bus model goes before the configuration it was
  // built from.
  delete bus;
  delete config;
  // Looked up again for the same reason as the master; without it the result goes to the caller
  // alone.
  c = Find<Configurator>(configurator);
  if (c != nullptr) {
    c->status = ECAT_V2_CONFIGURATOR_DETACHED;
    c->result = code;
  }
  return code;
}

ECAT_API uint32_t EcatMasterConfiguratorGetStatus(uint32_t configurator, uint32_t* status, uint32_t* result) {
  V2_ENTER(EcatMasterConfiguratorGetStatus);
  V2_FIND(Configurator, c, configurator);
  if (status == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  *status = c->status;
  *result = c->result;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterConfiguratorDestroy(uint32_t configurator) {
  V2_ENTER(EcatMasterConfiguratorDestroy);
  V2_FIND(Configurator, c, configurator);
  Free(configurator, c);
  return ECAT_S_NOERROR;
}

// --- Process image --------------------------------------------------------------
}  // extern "C"

namespace {

// A configured master, or the failure to answer.
#define V2_CONFIGURED(var, handle)                      \
  V2_FIND(Master, var, handle);                         \
  if (var->config == nullptr) return ECAT_E_NOTCONFIGURED

// The variable a handle names, in the table of a configured master; null
// for anything else (the handle is compared, never read through first).
const v2sim::EniVariable* FindVariable(EcatV2PiVariableHandle handle) {
  // A handle is the address of an entry in a configuration's list of variables. It is compared as
  // a number with the bounds of each configured master's list and has to sit on an entry's start:
  // if entries took 64 bytes, first + 128 would pass and first + 130 would not. A handle kept from
  // a replaced configuration fails unless a live list now covers that address.
  const auto address = reinterpret_cast<uintptr_t>(handle);
  const Table& masters = g_tables[V2SIM_MASTER];
  for (uint32_t i = 0; i < masters.live; ++i) {
    const auto* m = static_cast<const Master*>(masters.LiveAt(i));
    if (m->config == nullptr || m->config->variables.empty()) continue;
    const auto first = reinterpret_cast<uintptr_t>(m->config->variables.data());
    const uintptr_t bytes = m->config->variables.size() * sizeof(v2sim::EniVariable);
    // Subtracting first before comparing with bytes avoids an end address, which could wrap
    // around.
    if (address >= first && address - first < bytes && (address - first) % sizeof(v2sim::EniVariable) == 0)
      return static_cast<const v2sim::EniVariable*>(handle);
  }
  return nullptr;
}

// Linear search with exact match; the first entry of that name answers. m must be configured. The
// pointer returned serves as the handle clients get and is valid until the configuration is
// replaced.
const v2sim::EniVariable* FindVariable(const Master* m, const char* name) {
  for (const v2sim::EniVariable& v : m->config->variables)
    if (v.name == name) return &v;
  return nullptr;
}

void Record(const v2sim::EniVariable& v, EcatV2PiVariableRecord* info) {
  *info = EcatV2PiVariableRecord{v.direction, {0, 0, 0}, v.dataType, v.bitSize, v.bitOffset};
}

// Declares var or leaves the calling function with 0x8002. It needs g_lock held, as the search
// walks the masters.
#define V2_VARIABLE(var, handle)                          \
  const v2sim::EniVariable* var = FindVariable(handle);   \
  if (var == nullptr) return ECAT_E_INVALIDARG

// --- Segment mode: the cycle and the worker ------------------------------------
// The variables of a configured segment master, and room for its slaves'
// states (allocated here, at the start, never in a cycle).
void PrepareSegment(Master* m) {
  // Runs with g_lock held, before the link is started, so the first cycle of the task finds
  // everything in place. A name the configuration lacks leaves a null pointer, which the readers
  // and PutState skip.
  Segment& g = g_segment;
  const v2sim::EniConfig& c = *m->config;
  g.masterRequested = FindVariable(m, "Master.Control.RequestedState");
  g.masterCurrent = FindVariable(m, "Master.InfoData.CurrentState");
  g.busStatus = FindVariable(m, "Transition.BusStatus");
  g.localTime = FindVariable(m, "Master.InfoData.LocalTime");
  g.autoRecovery = FindVariable(m, "Master.msAutorecoveryTimeout");
  g.slaveRequested.assign(c.slaves.size(), nullptr);
  g.slaveCurrent.assign(c.slaves.size(), nullptr);
  g.requestedSlaves.assign(c.slaves.size(), 0);
  g.slaveStates.assign(c.slaves.size(), 0);
  for (size_t i = 0; i < c.slaves.size(); ++i) {
    g.slaveRequested[i] = FindVariable(m, (c.slaves[i].name + ".Control.RequestedState").c_str());
    g.slaveCurrent[i] = FindVariable(m, (c.slaves[i].name + ".InfoData.State").c_str());
  }
  g.inputBytes = c.documentInputBytes;
  g.outputBytes = c.documentOutputBytes;
  g.requestedMaster = 0;
  g.requestedAutoRecovery = 0;
  g.timeNs = 0;
  // 0 makes the worker run the cycle until the master's task has run for the first time.
  g.taskCycles = 0;
}

// Only the variables the stand-in added behind the document's image: those
// inside it are the master's own to fill.
void PutState(uint8_t* image, const v2sim::EniVariable* v, uint32_t documentBytes, uint64_t value) {
  // With a document image of 20 bytes, a variable at bit 160 or beyond is written, while one at
  // bit 100 is left to the master.
  if (v != nullptr && v->bitOffset >= uint64_t{documentBytes} * 8) v2sim::WriteVariable(image, *v, value);
}

// The bus step of a segment master: the document's image bytes from and to
// the master's images, the states the worker last saw into the inputs, the
// requests of this cycle's outputs taken for the worker.
void SegmentExchange(Master* m) {
  Segment& g = g_segment;
  std::memcpy(m->inputs, g.taskInputs, std::min(g.inputBytes, m->config->inputBytes));
  std::memcpy(g.taskOutputs, m->outputs, std::min(g.outputBytes, m->config->outputBytes));
  // The local time advances by the nominal cycle and not by a clock, so the same number of cycles
  // gives the same time.
  g.timeNs += uint64_t{m->cycleUs} * 1000;
  PutState(m->inputs, g.localTime, g.inputBytes, g.timeNs);
}

// The stand-in's own cycle of a segment master whose task does not run:
// its time goes on, the image stays as the master left it.
void SegmentIdle(Master* m) {
  Segment& g = g_segment;
  g.timeNs += uint64_t{m->cycleUs} * 1000;
  PutState(m->inputs, g.localTime, g.inputBytes, g.timeNs);
}

// The requests in the segment master's outputs for the worker (the task
// runs only once process data flow, so the worker reads them itself).
Master* SegmentRequests() {
  Segment& g = g_segment;
  Master* m = Find<Master>(g.master);
  // The variables found at the start of cyclic operation belong to the
  // configuration of that start (a later load or a master of an earlier
  // opening had others).
  if (m == nullptr || m->config == nullptr || (m->status & ECAT_V2_MASTER_STARTED) == 0 || g.masterCurrent == nullptr)
    return nullptr;
  // The requests are read as they stand in the outputs. They remain there after being sent, which
  // is why the worker compares them with the last values it sent.
  if (g.masterRequested != nullptr)
    g.requestedMaster = static_cast<uint16_t>(v2sim::ReadVariable(m->outputs, *g.masterRequested));
  if (g.autoRecovery != nullptr)
    g.requestedAutoRecovery = static_cast<uint32_t>(v2sim::ReadVariable(m->outputs, *g.autoRecovery));
  for (size_t i = 0; i < g.slaveRequested.size(); ++i) {
    if (g.slaveRequested[i] != nullptr)
      g.requestedSlaves[i] = static_cast<uint16_t>(v2sim::ReadVariable(m->outputs, *g.slaveRequested[i]));
  }
  return m;
}

// The states the worker saw into the segment master's inputs.
void SegmentStates() {
  Segment& g = g_segment;
  // The lock was away while the states were fetched, so the requests are read afresh and the
  // master is checked again before anything is written.
  Master* m = SegmentRequests();
  if (m == nullptr) return;
  for (size_t i = 0; i < g.slaveCurrent.size(); ++i)
    PutState(m->inputs, g.slaveCurrent[i], g.inputBytes, g.slaveStates[i]);
  // Covers the time between a request and the master's own report: with 8 requested and state 4
  // the bus status shows 1 although bit 0 of bus may still be clear. Comparing the low byte alone
  // ignores further bits of the request.
  const bool moving = g.requestedMaster != 0 && (g.requestedMaster & 0xFFu) != g.masterState;
  PutState(m->inputs, g.masterCurrent, g.inputBytes, g.masterState);
  PutState(m->inputs, g.busStatus, g.inputBytes, (g.bus & 1u) != 0 || moving ? 1u : 0u);
}

// The master's external control task: the stand-in's whole cycle.
void SegmentCycle(const uint8_t* inputs, uint8_t* outputs, void*) {
  // Waits here while an API call holds g_lock, which is why the link is started and stopped
  // without it.
  Lock lock(g_lock);
  g_segment.taskInputs = inputs;
  g_segment.taskOutputs = outputs;
  ++g_segment.taskCycles;
  TickLocked();
  // The images belong to this call of the task. With the pointers cleared, a later tick from the
  // worker takes SegmentIdle instead of using them.
  g_segment.taskInputs = nullptr;
  g_segment.taskOutputs = nullptr;
}

// One CoE transfer the worker carries out.
struct SegmentSdo {
  // The transfer runs without the lock and the request may be destroyed meanwhile, so it is found
  // again by handle and its data travel as a copy.
  uint32_t handle;
  uint16_t fixedAddress, index;
  uint8_t subIndex;
  bool download;
  uint32_t timeoutMs;
  std::vector<uint8_t> data;
  // Going in, the bytes to send or the room for an answer; coming back, the length of the answer.
  uint32_t length;
  uint32_t code, abort;
};

// Every millisecond: requests that changed go to the master, its states
// come back, and due transfers are carried out, outside g_lock. From the
// start of cyclic operation until the master's task first runs the
// stand-in's cycle, and while the master is below Safe-Operational (no
// process data flows, the task does not run), the worker runs it, so that
// the state writes that take the bus up and down complete and their watch
// sees the states. Otherwise the task alone paces it, as the bus does.
void SegmentWorker() {
  Segment& g = g_segment;
  // These hold what the link has accepted. A request it refused is not stored, so it is sent again
  // in the next round until it is accepted or changes.
  uint16_t sentMaster = 0;
  uint32_t sentAutoRecovery = 0;
  std::vector<uint16_t> sentSlaves;
  std::vector<uint16_t> slaves;
  std::vector<SegmentSdo> sdos;
  Lock lock(g_lock);
  while (!g.stop) {
    // Gives up g_lock while sleeping; closing the segment wakes it early.
    g.wake.wait_for(lock, std::chrono::milliseconds(1), [] { return g_segment.stop; });
    if (g.stop) break;
    if (SegmentRequests() == nullptr) continue;  // not started yet
    // Below Safe-Operational no process data flows and the task does not run.
    // (A state the worker could not read, 0, is no reason to.)
    if (g.taskCycles == 0 || (g.masterState != 0 && (g.masterState & 0xFu) < kSafeOperational)) TickLocked();
    // Copied under the lock for use after it has been released.
    const uint16_t master = g.requestedMaster;
    const uint32_t autoRecovery = g.requestedAutoRecovery;
    slaves = g.requestedSlaves;
    sentSlaves.resize(slaves.size(), 0);
    sdos.clear();
    const Table& mailboxes = g_tables[V2SIM_MAILBOX];
    for (uint32_t i = 0; i < mailboxes.live; ++i) {
      auto* r = static_cast<MailboxRequest*>(mailboxes.LiveAt(i));
      if (!r->due || r->master != g.master) continue;
      // Claimed under the lock, so that the next round does not take the transfer again while this
      // one carries it out.
      r->due = false;
      SegmentSdo s{r->handle, r->fixedAddress, r->index, r->subIndex, r->download, r->timeoutMs, {}, 0, 0, 0};
      // The whole buffer is copied: for a download it holds the data, for an upload it is the room
      // for the answer.
      s.data.assign(r->data, r->data + r->capacity);
      s.length = r->download ? r->length : r->capacity;
      sdos.push_back(std::move(s));
    }
    lock.unlock();
    if (autoRecovery != sentAutoRecovery && g.link.SetAutoRecoveryTimeout(autoRecovery) == 0)
      sentAutoRecovery = autoRecovery;
    // A low byte of 0 is no state and is not sent.
    if (master != sentMaster && (master & 0xFFu) != 0 && g.link.RequestMaster(static_cast<uint8_t>(master)) == 0)
      sentMaster = master;
    for (size_t i = 0; i < slaves.size(); ++i) {
      if (slaves[i] != sentSlaves[i] && (slaves[i] & 0xFFu) != 0 &&
          g.link.RequestSlave(static_cast<uint16_t>(i), static_cast<uint8_t>(slaves[i])) == 0)
        sentSlaves[i] = slaves[i];
    }
    const uint8_t masterState = g.link.MasterState();
    const uint32_t bus = g.link.BusStatus();
    std::vector<uint8_t> states(slaves.size());
    // The slaves are addressed by their index in configuration order, the same order in which
    // PrepareSegment filled the lists.
    for (size_t i = 0; i < states.size(); ++i) states[i] = g.link.SlaveState(static_cast<uint16_t>(i));
    // The transfers run one after another in this thread, so a slow one holds up the state
    // requests, the states and, while the worker runs it, the cycle.
    for (SegmentSdo& s : sdos) {
      s.code = g.link.Sdo(s.fixedAddress, s.index, s.subIndex, s.download, s.data.data(),
                          static_cast<uint32_t>(s.data.size()), &s.length, s.timeoutMs, &s.abort);
    }
    lock.lock();
    g.masterState = masterState;
    g.bus = bus;
    // A new start may have brought another number of slaves while the lock was away; the states of
    // this round then fit nobody and are dropped.
    if (states.size() == g.slaveStates.size()) g.slaveStates = states;
    SegmentStates();
    for (const SegmentSdo& s : sdos) {
      auto* r = Find<MailboxRequest>(s.handle);
      if (r == nullptr) continue;  // destroyed meanwhile
      r->flags = ECAT_V2_MAILBOX_FINISHED;
      if (s.code != ECAT_S_NOERROR) {
        // A failure that came without an abort code shows the link's result code in its place, so
        // the error data are not left at 0.
        const uint32_t abort = s.abort != 0 ? s.abort : s.code;
        for (int i = 0; i < 4; ++i) r->abortCode[i] = static_cast<uint8_t>(abort >> (8 * i));
        r->length = 0;
        r->flags |= ECAT_V2_MAILBOX_ERROR_DATA;
      } else if (!r->download) {
        // Bounded by the request's own buffer, whatever length came back.
        r->length = std::min(s.length, r->capacity);
        std::memcpy(r->data, s.data.data(), r->length);
        r->flags |= ECAT_V2_MAILBOX_RESPONSE;
      }
      PostCompletion(r->queue, r->handle);
    }
  }
}

}  // namespace

extern "C" {

// The answers hold 16 bits, so an image of 65536 bytes would show as 0; EcatGetProcessImageSizeEx
// gives the full size.
ECAT_API uint32_t EcatGetProcessImageSize(uint32_t master, uint16_t* inputSize, uint16_t* outputSize) {
  V2_ENTER(EcatGetProcessImageSize);
  if (inputSize == nullptr || outputSize == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_CONFIGURED(m, master);
  *inputSize = static_cast<uint16_t>(m->config->inputBytes);
  *outputSize = static_cast<uint16_t>(m->config->outputBytes);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatGetProcessImageSizeEx(uint32_t master, uint32_t* inputSize, uint32_t* outputSize) {
  V2_ENTER(EcatGetProcessImageSizeEx);
  if (inputSize == nullptr || outputSize == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_CONFIGURED(m, master);
  *inputSize = m->config->inputBytes;
  *outputSize = m->config->outputBytes;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterPiVariableList(uint32_t master, EcatV2PiVariableHandle* handles, uint32_t* count,
                                           uint32_t kind) {
  V2_ENTER(EcatMasterPiVariableList);
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  // Null handles ask for the number alone; with an array the count going in is its room and must
  // not be 0.
  if (handles != nullptr && *count == 0) return ECAT_E_INVALIDARG;
  V2_CONFIGURED(m, master);
  constexpr uint32_t kInputs = 0x1, kOutputs = 0x2;
  uint32_t directions = kind & (kInputs | kOutputs);
  // kind without a direction bit means both directions.
  if (directions == 0) directions = kInputs | kOutputs;
  const uint32_t room = handles != nullptr ? *count : 0;
  uint32_t found = 0;
  for (const v2sim::EniVariable& v : m->config->variables) {
    if ((directions & (v.direction == v2sim::kDirectionIn ? kInputs : kOutputs)) == 0) continue;
    if (found < room) handles[found] = &v;
    // Counts on past the end of the array, so count returns the total. With 10 variables and room
    // for 4, four handles are filled in, count becomes 10 and the answer is ECAT_E_BUFFERSIZE.
    ++found;
  }
  *count = found;
  return handles != nullptr && found > room ? ECAT_E_BUFFERSIZE : ECAT_S_NOERROR;
}

// The handle is the entry's address and lasts until the master's next load or its destruction.
// Later calls check it against the live configurations before using it.
ECAT_API uint32_t EcatMasterPiVariableFind(uint32_t master, const char* name, EcatV2PiVariableHandle* variable) {
  V2_ENTER(EcatMasterPiVariableFind);
  if (name == nullptr || variable == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_CONFIGURED(m, master);
  const v2sim::EniVariable* v = FindVariable(m, name);
  if (v == nullptr) return ECAT_E_ODNOOBJECT;
  *variable = v;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterPiGetVariableEx(uint32_t master, const char* name, EcatV2PiVariableRecord* info) {
  V2_ENTER(EcatMasterPiGetVariableEx);
  if (name == nullptr || info == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_CONFIGURED(m, master);
  const v2sim::EniVariable* v = FindVariable(m, name);
  if (v == nullptr) return ECAT_E_ODNOOBJECT;
  Record(*v, info);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterPiVariableGetName(EcatV2PiVariableHandle variable, char* buffer, uint32_t* length) {
  V2_ENTER(EcatMasterPiVariableGetName);
  if (buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_VARIABLE(v, variable);
  return CopyName(v->name.c_str(), buffer, length);
}

ECAT_API uint32_t EcatMasterPiVariableGetInfoEx(EcatV2PiVariableHandle variable, EcatV2PiVariableRecord* info) {
  V2_ENTER(EcatMasterPiVariableGetInfoEx);
  if (info == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_VARIABLE(v, variable);
  Record(*v, info);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterPiVariableGetOwner(EcatV2PiVariableHandle variable, uint16_t* fixedAddress) {
  V2_ENTER(EcatMasterPiVariableGetOwner);
  if (fixedAddress == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_VARIABLE(v, variable);
  *fixedAddress = v->owner;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMasterPiVariableGetEntryInfo(EcatV2PiVariableHandle variable, uint16_t* index,
                                                   uint8_t* subIndex) {
  V2_ENTER(EcatMasterPiVariableGetEntryInfo);
  if (index == nullptr || subIndex == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_VARIABLE(v, variable);
  // A variable that belongs to no PDO has no object entry to report.
  if (v->pdoIndex == 0) return ECAT_E_ODNOOBJECT;
  *index = v->entryIndex;
  *subIndex = v->entrySubIndex;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatGetData(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset) {
  if (source == nullptr || destination == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitSize == 0) return ECAT_E_INVALIDARG;
  // The bits start at bitOffset in source and land at bit 0 of destination. Only memory of the
  // caller is used, so no lock is taken.
  v2sim::CopyBits(static_cast<uint8_t*>(destination), 0, static_cast<const uint8_t*>(source), bitOffset, bitSize);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatSetData(void* destination, const void* source, uint32_t bitSize, uint32_t bitOffset) {
  if (source == nullptr || destination == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitSize == 0) return ECAT_E_INVALIDARG;
  // The reverse of EcatGetData: source is read from its bit 0 and the bits land at bitOffset in
  // destination.
  v2sim::CopyBits(static_cast<uint8_t*>(destination), bitOffset, static_cast<const uint8_t*>(source), 0, bitSize);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatGetSlaveFixAddress(uint32_t master, uint16_t slave, uint16_t* fixedAddress) {
  Lock lock(g_lock);
  V2_FIND(Master, m, master);
  if (fixedAddress == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave >= SlaveCount(m)) return ECAT_E_INVALIDSLAVEINDEX;
  *fixedAddress = SlaveAddress(m, slave);
  return ECAT_S_NOERROR;
}

// --- Process-image clients and requests ----------------------------------------
ECAT_API uint32_t EcatPIClientCreate(uint32_t master, uint32_t flags, uint32_t queue, uint32_t* client) {
  V2_ENTER(EcatPIClientCreate);
  V2_FIND(Master, m, master);
  V2_FIND(Queue, q, queue);
  if (client == nullptr) return ECAT_E_INVALIDPOINTER;
  // Mappings are checked against the image, so a client needs a configured master from the start.
  if (m->config == nullptr) return ECAT_E_NOTCONFIGURED;
  auto* c = New<PiClient>();
  const uint32_t handle = Adopt(c);
  if (handle == 0) return ECAT_E_NOMEMORY;
  c->handle = handle;
  c->master = master;
  c->queue = queue;
  c->flags = flags;
  c->status = ECAT_V2_PICLIENT_DETACHED;
  *client = handle;
  return ECAT_S_NOERROR;
}

// Finds the client and refuses with 0x803F while one of its own operations is waiting for the next
// cycle.
#define V2_IDLE_CLIENT(var, handle)                 \
  V2_FIND(PiClient, var, handle);                   \
  if (var->op != ClientOp::kNone) return ECAT_E_BUSY

ECAT_API uint32_t EcatPIClientMapCustom(uint32_t client, uint32_t area, uint32_t imageBitOffset, uint32_t bitSize,
                                        uint32_t localBitOffset) {
  V2_ENTER(EcatPIClientMapCustom);
  V2_IDLE_CLIENT(c, client);
  // Regions decide the size of the buffers that attaching allocates, so they can be added in the
  // detached state alone.
  if ((c->status & ECAT_V2_PICLIENT_DETACHED) == 0) return ECAT_E_BUSY;
  Master* m = Find<Master>(c->master);
  // 2 to the 27th bits, which is 16 MiB: it bounds the buffer a caller can ask for through a large
  // local offset.
  constexpr uint64_t kMaxDeliveryBits = uint64_t{1} << 27;
  if ((area != ECAT_V2_AREA_INPUTS && area != ECAT_V2_AREA_OUTPUTS) || bitSize == 0 ||
      !InImage(m, area, imageBitOffset, bitSize) || uint64_t{localBitOffset} + bitSize > kMaxDeliveryBits ||
      c->mapCount == kMaxMappings) {
    // The failure stays visible through EcatPIClientGetStatus. Regions mapped earlier remain in
    // force.
    c->status |= ECAT_V2_PICLIENT_MAPPING_FAILED;
    c->result = ECAT_E_INVALIDARG;
    return ECAT_E_INVALIDARG;
  }
  c->maps[c->mapCount++] = Mapping{area, imageBitOffset, bitSize, localBitOffset};
  // Rounded up to whole bytes: 16 bits at local bit 12 end at bit 28, which takes (28 + 7) / 8 = 4
  // bytes. The largest end of all regions is kept.
  const uint32_t end = static_cast<uint32_t>((uint64_t{localBitOffset} + bitSize + 7) / 8);
  if (end > c->deliverySize) c->deliverySize = end;
  c->status |= ECAT_V2_PICLIENT_MAPPED;
  c->result = ECAT_S_NOERROR;
  if (!TakeUnderway(kEcatPIClientMapCustom)) return ECAT_S_NOERROR;
  c->op = ClientOp::kMap;
  c->status |= ECAT_V2_PICLIENT_MAPPING;
  return ECAT_S_QUEUED;
}

ECAT_API uint32_t EcatPIClientAddListenEvent(uint32_t client, uint32_t code, uint32_t mask) {
  V2_ENTER(EcatPIClientAddListenEvent);
  V2_IDLE_CLIENT(c, client);
  if (c->listenCount == kMaxFilters) return ECAT_E_NOMEMORY;
  // Cut down to the comparable bits as in a handler's filter, but without a search for duplicates,
  // so a repeated entry takes another of the 32 places.
  c->listens[c->listenCount++] = Filter{code & (mask | 0xF0000000u), mask};
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatPIClientListenPI(uint32_t client, uint32_t area, uint32_t bitOffset) {
  V2_ENTER(EcatPIClientListenPI);
  V2_FIND(PiClient, c, client);
  // Deliveries come every cycle here, so a bit listening changes nothing;
  // it is checked as a mapping would be.
  if ((area != ECAT_V2_AREA_INPUTS && area != ECAT_V2_AREA_OUTPUTS) ||
      !InImage(Find<Master>(c->master), area, bitOffset, 1))
    return ECAT_E_INVALIDARG;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatPIClientAttach(uint32_t client) {
  V2_ENTER(EcatPIClientAttach);
  V2_IDLE_CLIENT(c, client);
  if ((c->status & ECAT_V2_PICLIENT_DETACHED) == 0) return ECAT_E_ALREADYCONNECTED;
  if (c->delivery == nullptr) {
    const uint32_t size = c->deliverySize != 0 ? c->deliverySize : 1;
    c->delivery = NewArray<uint8_t>(size);
    c->handed = NewArray<uint8_t>(size);
    // Both buffers or neither: the one that did succeed is freed, so a later attach begins again
    // from null. delete[] accepts the null of the other.
    if (c->delivery == nullptr || c->handed == nullptr) {
      delete[] c->delivery;
      delete[] c->handed;
      c->delivery = c->handed = nullptr;
      c->result = ECAT_E_NOMEMORY;
      return ECAT_E_NOMEMORY;
    }
  }
  // Dropped at once, so that further mapping is refused while the attach is still under way.
  c->status &= ~ECAT_V2_PICLIENT_DETACHED;
  c->result = ECAT_S_NOERROR;
  if (!TakeUnderway(kEcatPIClientAttach)) {
    c->status |= ECAT_V2_PICLIENT_ATTACHED;
    return ECAT_S_NOERROR;
  }
  c->op = ClientOp::kAttach;
  c->status |= ECAT_V2_PICLIENT_ATTACHING;
  return ECAT_S_QUEUED;
}

ECAT_API uint32_t EcatPIClientDetach(uint32_t client) {
  V2_ENTER(EcatPIClientDetach);
  V2_IDLE_CLIENT(c, client);
  if ((c->status & ECAT_V2_PICLIENT_ATTACHED) == 0) return ECAT_S_NOERROR;
  // Data handed over but not yet exchanged are dropped and do not reach the image.
  c->updatePending = false;
  c->result = ECAT_S_NOERROR;
  if (!TakeUnderway(kEcatPIClientDetach)) {
    c->status = (c->status & ~(ECAT_V2_PICLIENT_ATTACHED | ECAT_V2_PICLIENT_NEW_DATA)) | ECAT_V2_PICLIENT_DETACHED;
    return ECAT_S_NOERROR;
  }
  c->op = ClientOp::kDetach;
  c->status |= ECAT_V2_PICLIENT_DETACHING;
  return ECAT_S_QUEUED;
}

// Needs no detach first. Keys of the client that still wait in a queue become stale handles.
ECAT_API uint32_t EcatPIClientDestroy(uint32_t client) {
  V2_ENTER(EcatPIClientDestroy);
  V2_FIND(PiClient, c, client);
  Free(client, c);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatPIClientGetStatus(uint32_t client, uint32_t* status, uint32_t* result) {
  V2_ENTER(EcatPIClientGetStatus);
  V2_FIND(PiClient, c, client);
  if (status == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  *status = c->status;
  *result = c->result;
  // Reading acknowledges the delivery; the next exchange that serves this client raises the bit
  // again.
  c->status &= ~ECAT_V2_PICLIENT_NEW_DATA;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatPIClientGetDeliveryBufferSize(uint32_t client, uint32_t* size) {
  V2_ENTER(EcatPIClientGetDeliveryBufferSize);
  V2_FIND(PiClient, c, client);
  if (size == nullptr) return ECAT_E_INVALIDPOINTER;
  *size = c->deliverySize;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatPIClientGetDeliveryBuffer(uint32_t client, void* buffer, uint32_t size) {
  V2_ENTER(EcatPIClientGetDeliveryBuffer);
  V2_FIND(PiClient, c, client);
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  // The buffers come into being at the attach, so there is nothing to hand out before the first
  // one.
  if (c->delivery == nullptr) return ECAT_E_NOTCONNECTED;
  if (size < c->deliverySize) return ECAT_E_BUFFERSIZE;
  // A write client hands out its current data: what it handed for the next
  // cycle while that is still pending, else the image's current outputs to
  // start from. (The image alone would take a pending update back: a client
  // that reads, changes part and hands the buffer over again would send an
  // older set-point after a newer one.)
  if ((c->flags & kReadClient) == 0) {
    Master* m = Find<Master>(c->master);
    if (c->updatePending && c->handed != nullptr) {
      std::memcpy(c->delivery, c->handed, c->deliverySize);
    } else if (m != nullptr) {
      ImageToClient(m, c, c->delivery);
    }
  }
  std::memcpy(buffer, c->delivery, c->deliverySize);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatPIClientSetDeliveryBuffer(uint32_t client, const void* buffer, uint32_t size) {
  V2_ENTER(EcatPIClientSetDeliveryBuffer);
  V2_FIND(PiClient, c, client);
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((c->flags & kReadClient) != 0) return ECAT_E_INVALIDARG;
  if (c->handed == nullptr) return ECAT_E_NOTCONNECTED;
  if (size < c->deliverySize) return ECAT_E_BUFFERSIZE;
  // Puts the data in place without releasing them; EcatPIClientUpdate does that. A call made after
  // the update but before the cycle still changes what that cycle sends, since there is one
  // buffer.
  std::memcpy(c->handed, buffer, c->deliverySize);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatPIClientUpdate(uint32_t client) {
  V2_ENTER(EcatPIClientUpdate);
  V2_FIND(PiClient, c, client);
  if ((c->flags & kReadClient) != 0) return ECAT_E_INVALIDARG;
  if ((c->status & ECAT_V2_PICLIENT_ATTACHED) == 0) return ECAT_E_NOTCONNECTED;
  // A master out of cyclic operation has no exchange to wait for: its
  // output image takes the data at once (the master's own variables, such
  // as its auto-recovery timeout, are written before the start).
  Master* m = Find<Master>(c->master);
  if (m != nullptr && (m->status & ECAT_V2_MASTER_STARTED) == 0) {
    ClientToImage(m, c, c->handed);
    return ECAT_S_NOERROR;
  }
  // One flag for one buffer: two updates before a cycle send the newest data once.
  c->updatePending = true;
  return ECAT_S_NOERROR;
}

}  // extern "C"

namespace {

// Checks shared by the two creates.
#define V2_REQUEST(call, m, master, queue, request)                                         \
  V2_ENTER(call);                                                                           \
  V2_FIND(Master, m, master);                                                               \
  V2_FIND(Queue, q, queue);                                                                 \
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;                                     \
  if (m->config == nullptr) return ECAT_E_NOTCONFIGURED

// A request of the area in flags, or the direction's default.
uint32_t CreateRequest(Master* m, bool write, uint32_t flags, uint32_t size, uint32_t offset, uint32_t queue,
                       uint8_t* data, uint32_t* request) {
  // If both area bits are set, the inputs win.
  const uint32_t area = (flags & ECAT_V2_AREA_INPUTS) != 0    ? ECAT_V2_AREA_INPUTS
                        : (flags & ECAT_V2_AREA_OUTPUTS) != 0 ? ECAT_V2_AREA_OUTPUTS
                        : write                               ? ECAT_V2_AREA_OUTPUTS
                                                              : ECAT_V2_AREA_INPUTS;
  // data was handed over by the caller, so it is freed on each way out that does not create the
  // request.
  if (size == 0 || !InImage(m, area, uint64_t{offset} * 8, uint64_t{size} * 8)) {
    delete[] data;
    return ECAT_E_INVALIDARG;
  }
  // A read brings no data and gets its buffer now, because the cycle that carries it out must not
  // allocate.
  if (data == nullptr) data = NewArray<uint8_t>(size);
  auto* r = data != nullptr ? New<PiRequest>() : nullptr;
  if (r == nullptr) {
    delete[] data;
    return ECAT_E_NOMEMORY;
  }
  r->data = data;
  const uint32_t handle = Adopt(r);
  // Adopt has already deleted the request and, through its destructor, the data.
  if (handle == 0) return ECAT_E_NOMEMORY;
  r->handle = handle;
  r->master = m->handle;
  r->queue = queue;
  r->write = write;
  r->area = area;
  r->offset = offset;
  r->size = size;
  *request = handle;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

ECAT_API uint32_t EcatPIRequestReadCreate(uint32_t master, uint32_t flags, uint32_t size, uint32_t offset,
                                          uint32_t queue, uint32_t* request) {
  V2_REQUEST(EcatPIRequestReadCreate, m, master, queue, request);
  return CreateRequest(m, false, flags, size, offset, queue, nullptr, request);
}

ECAT_API uint32_t EcatPIRequestWriteCreate(uint32_t master, uint32_t flags, uint32_t size, uint32_t offset,
                                           const void* buffer, uint32_t bufferSize, uint32_t queue,
                                           uint32_t* request) {
  V2_REQUEST(EcatPIRequestWriteCreate, m, master, queue, request);
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  // Buffer size 0 is a caller's one-byte state: that byte only is read and
  // written. Otherwise the buffer must hold every byte written.
  if (bufferSize == 0 && size > 1) size = 1;
  if (bufferSize != 0 && bufferSize < size) return ECAT_E_BUFFERSIZE;
  // Reached by a size of 0 whatever the buffer size, before anything is allocated.
  if (size == 0) return ECAT_E_INVALIDARG;
  uint8_t* data = NewArray<uint8_t>(size);
  if (data == nullptr) return ECAT_E_NOMEMORY;
  // Copied now, so the caller may reuse its buffer before the cycle that writes the bytes.
  std::memcpy(data, buffer, size);
  return CreateRequest(m, true, flags, size, offset, queue, data, request);
}

ECAT_API uint32_t EcatPIRequestGetStatus(uint32_t request, uint32_t* status, uint32_t* result) {
  V2_ENTER(EcatPIRequestGetStatus);
  V2_FIND(PiRequest, r, request);
  if (status == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  *status = r->status;
  *result = r->result;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatPIRequestGetData(uint32_t request, void* buffer, uint32_t size, uint32_t, uint32_t* count) {
  V2_ENTER(EcatPIRequestGetData);
  V2_FIND(PiRequest, r, request);
  if (buffer == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  // A write has nothing to return, and a read has valid bytes once it has finished without an
  // error.
  if (r->write || (r->status & ECAT_V2_PIREQUEST_FINISHED) == 0 || r->result != ECAT_S_NOERROR)
    return ECAT_E_INVALIDARG;
  if (size < r->size) return ECAT_E_BUFFERSIZE;
  std::memcpy(buffer, r->data, r->size);
  *count = r->size;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatPIRequestDestroy(uint32_t request) {
  V2_ENTER(EcatPIRequestDestroy);
  V2_FIND(PiRequest, r, request);
  Free(request, r);
  return ECAT_S_NOERROR;
}

// --- Mailbox: CoE SDO requests ------------------------------------------------
}  // extern "C"

namespace {

uint32_t CreateMailbox(uint32_t master, uint16_t fixedAddress, uint16_t index, uint8_t subIndex, bool download,
                       uint32_t size, uint32_t queue, uint32_t* request) {
  // The caller holds g_lock. The returns hidden in these lookups become the answer of the API
  // call.
  V2_FIND(Master, m, master);
  V2_FIND(Queue, q, queue);
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  if (m->bus == nullptr) return ECAT_E_NOTCONFIGURED;
  const ecatsim::ObjectDictionary* od = m->bus->Dictionary(fixedAddress);
  if (od == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  // An upload's buffer holds the dictionary's largest value; a segment's
  // dictionary is the simulated slave's, unknown here: room for a
  // segmented transfer.
  constexpr uint32_t kMaxTransfer = 1u << 20;
  // Room for an upload in segment mode, in bytes.
  constexpr uint32_t kSegmentUpload = 1024;
  const uint32_t capacity = download                      ? size
                            : master == g_segment.master ? kSegmentUpload
                                                          : static_cast<uint32_t>(od->LargestValue());
  // The size of a download comes from the caller and is checked before it is used for an
  // allocation: at least 1 byte and at most 1 MiB.
  if (download && (size == 0 || size > kMaxTransfer)) return ECAT_E_INVALIDARG;
  // One byte at least, so that a capacity of 0 has a buffer too.
  uint8_t* data = NewArray<uint8_t>(capacity != 0 ? capacity : 1);
  auto* r = data != nullptr ? New<MailboxRequest>() : nullptr;
  if (r == nullptr) {
    delete[] data;
    return ECAT_E_NOMEMORY;
  }
  r->data = data;
  const uint32_t handle = Adopt(r);
  if (handle == 0) return ECAT_E_NOMEMORY;
  r->handle = handle;
  r->master = master;
  r->queue = queue;
  r->fixedAddress = fixedAddress;
  r->index = index;
  r->subIndex = subIndex;
  r->download = download;
  r->capacity = capacity;
  // A download takes its data first; an upload is carried out at once.
  r->flags = download ? ECAT_V2_MAILBOX_TAKES_DATA : 0;
  // An upload needs nothing more from the client and goes out with the next cycle, or with the
  // segment worker's next round.
  r->due = !download;
  *request = handle;
  return ECAT_S_NOERROR;
}

// Copies from a source at *position; *read the bytes copied.
void ReadOut(const uint8_t* source, uint32_t length, uint32_t* position, void* buffer, uint32_t size,
             uint32_t* read) {
  // Gives 0 once all has been read, which tells the caller that it is at the end: 10 bytes read
  // through a buffer of 4 come as 4, 4, 2 and 0. position must not exceed length, or the unsigned
  // difference would become huge.
  const uint32_t n = std::min(size, length - *position);
  std::memcpy(buffer, source + *position, n);
  *position += n;
  *read = n;
}

}  // namespace

extern "C" {

ECAT_API uint32_t EcatMailboxCoESDOUploadRequestCreate(uint32_t master, uint16_t fixedAddress, uint16_t index,
                                                       uint8_t subIndex, uint32_t queue, uint32_t* request) {
  V2_ENTER(EcatMailboxCoESDOUploadRequestCreate);
  return CreateMailbox(master, fixedAddress, index, subIndex, false, 0, queue, request);
}

ECAT_API uint32_t EcatMailboxCoESDODownloadRequestCreate(uint32_t master, uint16_t fixedAddress, uint16_t index,
                                                         uint8_t subIndex, uint32_t size, uint32_t queue,
                                                         uint32_t* request) {
  V2_ENTER(EcatMailboxCoESDODownloadRequestCreate);
  return CreateMailbox(master, fixedAddress, index, subIndex, true, size, queue, request);
}

ECAT_API uint32_t EcatMailboxRequestSetTimeout(uint32_t request, uint32_t timeoutMs) {
  V2_ENTER(EcatMailboxRequestSetTimeout);
  V2_FIND(MailboxRequest, r, request);
  // Read by the segment worker, which hands it to the link; the modelled bus answers within one
  // cycle and does not use it.
  r->timeoutMs = timeoutMs;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMailboxRequestSetChannel(uint32_t request, uint32_t channel) {
  V2_ENTER(EcatMailboxRequestSetChannel);
  V2_FIND(MailboxRequest, r, request);
  r->channel = channel;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMailboxRequestSetPriority(uint32_t request, uint32_t priority) {
  V2_ENTER(EcatMailboxRequestSetPriority);
  V2_FIND(MailboxRequest, r, request);
  r->priority = priority;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMailboxRequestGetStatus(uint32_t request, uint32_t* result, uint32_t* flags) {
  V2_ENTER(EcatMailboxRequestGetStatus);
  V2_FIND(MailboxRequest, r, request);
  if (result == nullptr || flags == nullptr) return ECAT_E_INVALIDPOINTER;
  *result = r->result;
  *flags = r->flags;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMailboxRequestWrite(uint32_t request, const void* data, uint32_t length, uint32_t last,
                                          uint32_t* written) {
  V2_ENTER(EcatMailboxRequestWrite);
  V2_FIND(MailboxRequest, r, request);
  if (written == nullptr || (data == nullptr && length > 0)) return ECAT_E_INVALIDPOINTER;
  *written = 0;
  // Data are taken between the creation of a download and the write marked last. Afterwards, and
  // for an upload, an empty write is accepted and one with data is refused.
  if ((r->flags & ECAT_V2_MAILBOX_TAKES_DATA) == 0) return length == 0 ? ECAT_S_NOERROR : ECAT_E_BUSY;
  // Takes no more than the room left: with a capacity of 10 and 6 bytes in place, 8 offered bytes
  // give 4, and with a partial limit of 3 they give 3. written tells the client how far it got.
  uint32_t n = std::min(length, r->capacity - r->length);
  if (g_settings.mailboxPartial != 0) n = std::min(n, g_settings.mailboxPartial);
  if (n > 0) std::memcpy(r->data + r->length, data, n);
  r->length += n;
  *written = n;
  if (last != 0) {
    r->flags &= ~ECAT_V2_MAILBOX_TAKES_DATA;
    // Due for the next cycle; no further data are taken from here on.
    r->due = true;
  }
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMailboxRequestRead(uint32_t request, void* buffer, uint32_t size, uint32_t* read) {
  V2_ENTER(EcatMailboxRequestRead);
  V2_FIND(MailboxRequest, r, request);
  if (buffer == nullptr || read == nullptr) return ECAT_E_INVALIDPOINTER;
  // Set once an upload has succeeded, so neither a download nor a failed transfer has a response
  // to read.
  if ((r->flags & ECAT_V2_MAILBOX_RESPONSE) == 0) return ECAT_E_INVALIDARG;
  ReadOut(r->data, r->length, &r->position, buffer, size, read);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMailboxRequestReadErrorData(uint32_t request, void* buffer, uint32_t size, uint32_t* read) {
  V2_ENTER(EcatMailboxRequestReadErrorData);
  V2_FIND(MailboxRequest, r, request);
  if (buffer == nullptr || read == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((r->flags & ECAT_V2_MAILBOX_ERROR_DATA) == 0) return ECAT_E_INVALIDARG;
  ReadOut(r->abortCode, sizeof r->abortCode, &r->errorPosition, buffer, size, read);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMailboxRequestAbort(uint32_t request) {
  V2_ENTER(EcatMailboxRequestAbort);
  V2_FIND(MailboxRequest, r, request);
  // Too late to abort: flags and result of the finished transfer stay.
  if ((r->flags & ECAT_V2_MAILBOX_FINISHED) != 0) return ECAT_S_NOERROR;
  // No cycle will carry the transfer out any more, so no completion is posted for a request that
  // was still due; the client learns of the end from this call.
  r->due = false;
  r->flags = ECAT_V2_MAILBOX_FINISHED;
  r->result = ECAT_E_ABORTED;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatMailboxRequestDestroy(uint32_t request) {
  V2_ENTER(EcatMailboxRequestDestroy);
  V2_FIND(MailboxRequest, r, request);
  Free(request, r);
  return ECAT_S_NOERROR;
}

// --- Autoconfigurator -------------------------------------------------------------
ECAT_API uint32_t EcatAutoconfiguratorCreate(uint32_t master, uint32_t queue, uint32_t* autoconfigurator) {
  V2_ENTER(EcatAutoconfiguratorCreate);
  V2_FIND(Master, m, master);
  V2_FIND(Queue, q, queue);
  if (autoconfigurator == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* a = New<Autoconfigurator>();
  const uint32_t handle = Adopt(a);
  if (handle == 0) return ECAT_E_NOMEMORY;
  a->handle = handle;
  a->master = master;
  a->queue = queue;
  *autoconfigurator = handle;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatAutoconfiguratorSetDword(uint32_t autoconfigurator, uint32_t, const char* path, uint32_t,
                                               uint32_t value, uint32_t) {
  V2_ENTER(EcatAutoconfiguratorSetDword);
  V2_FIND(Autoconfigurator, a, autoconfigurator);
  if (path == nullptr) return ECAT_E_INVALIDPOINTER;
  if (std::strcmp(path, "cfg/ScanBusToggle") != 0) return ECAT_E_INVALIDARG;
  a->scanBusToggle = value;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatAutoconfiguratorSetString(uint32_t autoconfigurator, uint32_t, const char* path, uint32_t,
                                                const char* value, uint32_t) {
  V2_ENTER(EcatAutoconfiguratorSetString);
  V2_FIND(Autoconfigurator, a, autoconfigurator);
  if (path == nullptr || value == nullptr) return ECAT_E_INVALIDPOINTER;
  if (std::strcmp(path, "cfg/slavelib") != 0) return ECAT_E_INVALIDARG;
  // One byte of the field is kept for the NUL, so up to 255 characters fit.
  if (std::strlen(value) >= sizeof a->slaveLibrary) return ECAT_E_BUFFERSIZE;
  std::strcpy(a->slaveLibrary, value);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatAutoconfiguratorRun(uint32_t autoconfigurator, uint32_t) {
  V2_ENTER(EcatAutoconfiguratorRun);
  V2_FIND(Autoconfigurator, a, autoconfigurator);
  // An export walks through document, which a new run would replace under it.
  if (a->running || (a->status & ECAT_V2_AUTOCONFIG_EXPORTING) != 0) return ECAT_E_BUSY;
  // The scan finds the bus set for it, or the master's configuration.
  const Master* m = Find<Master>(a->master);
  try {
    // A copy, so a load during the run does not change what it finds. It is made here because the
    // tick that ends the run must not allocate.
    a->document = !g_bus.document.empty() || m == nullptr ? g_bus.document : m->document;
  } catch (const std::bad_alloc&) {
    return ECAT_E_NOMEMORY;
  }
  a->running = true;
  a->status = ECAT_V2_AUTOCONFIG_RUNNING;
  return ECAT_S_QUEUED;
}

ECAT_API uint32_t EcatAutoconfiguratorGetStatus(uint32_t autoconfigurator, uint32_t* status, uint32_t* result) {
  V2_ENTER(EcatAutoconfiguratorGetStatus);
  V2_FIND(Autoconfigurator, a, autoconfigurator);
  if (status == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  *status = a->status;
  *result = a->result;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatAutoconfiguratorExportStart(uint32_t autoconfigurator, uint32_t) {
  V2_ENTER(EcatAutoconfiguratorExportStart);
  V2_FIND(Autoconfigurator, a, autoconfigurator);
  if (a->running) return ECAT_E_BUSY;
  // There has to be at least one finished run, and the latest one must have succeeded.
  if (a->runs == 0 || a->result != ECAT_S_NOERROR) return ECAT_E_NOTCONFIGURED;
  a->exported = 0;
  // Added to the status, so that a request for another run stays visible beside it.
  a->status |= ECAT_V2_AUTOCONFIG_EXPORTING;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatAutoconfiguratorExport(uint32_t autoconfigurator, void* buffer, uint32_t capacity,
                                             uint32_t* size) {
  V2_ENTER(EcatAutoconfiguratorExport);
  V2_FIND(Autoconfigurator, a, autoconfigurator);
  if (buffer == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((a->status & ECAT_V2_AUTOCONFIG_EXPORTING) == 0) return ECAT_E_INVALIDARG;
  // A document of 2500 bytes through a buffer of 1000 comes as 1000, 1000 and 500 bytes.
  const auto left = static_cast<uint32_t>(a->document.size() - a->exported);
  *size = std::min(capacity, left);
  if (*size == 0) {
    // The call after the last piece ends the export with ECAT_E_ENTRYEMPTY, and a new run is
    // possible again. A capacity of 0 ends it in the same way.
    a->status &= ~ECAT_V2_AUTOCONFIG_EXPORTING;
    return ECAT_E_ENTRYEMPTY;
  }
  std::memcpy(buffer, a->document.data() + a->exported, *size);
  a->exported += *size;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t EcatAutoconfiguratorDestroy(uint32_t autoconfigurator) {
  V2_ENTER(EcatAutoconfiguratorDestroy);
  V2_FIND(Autoconfigurator, a, autoconfigurator);
  Free(autoconfigurator, a);
  return ECAT_S_NOERROR;
}

// --- Control interface --------------------------------------------------------

ECAT_API uint32_t v2sim_inject(const char* call, uint32_t nth, uint32_t result) {
  Lock lock(g_lock);
  const int index = CallIndex(call);
  if (index < 0 || nth == 0) return ECAT_E_INVALIDARG;
  Injection& in = g_settings.injections[index];
  // Relative to the calls made so far; it replaces an injection of the same call that has not
  // fired yet.
  in.failAt = in.invocations + nth;
  in.failResult = result;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_calls(const char* call, uint32_t* count) {
  Lock lock(g_lock);
  const int index = CallIndex(call);
  if (index < 0 || count == nullptr) return ECAT_E_INVALIDARG;
  *count = g_settings.injections[index].invocations;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_set_underway(const char* call, uint32_t count) {
  Lock lock(g_lock);
  const int index = CallIndex(call);
  if (index < 0) return ECAT_E_INVALIDARG;
  // Operations already under way keep the count they began with; the new one holds for later
  // calls.
  g_settings.injections[index].underway = count;
  return ECAT_S_NOERROR;
}

ECAT_API void v2sim_reset(void) {
  Lock lock(g_lock);
  // Clears the invocation counts together with the injections, lies and texts. What lives outside
  // Settings stays: the objects, the deferred completions, the bus set for scans, and an armed or
  // open segment.
  g_settings = Settings{};
}

ECAT_API uint32_t v2sim_set_init_parameter(const char* name, int32_t value) {
  Lock lock(g_lock);
  if (name == nullptr) return ECAT_E_INVALIDPOINTER;
  if (std::strcmp(name, "threads.count") == 0) {
    g_settings.threadsCount = value;
  } else if (std::strcmp(name, "master.timedsend.enable") == 0) {
    // Any nonzero value is stored as 1.
    g_settings.timedSend = value != 0;
  } else if (std::strcmp(name, "master.timedsend.emulation.enable") == 0) {
    g_settings.timedSendEmulation = value != 0;
  } else {
    return ECAT_E_INVALIDARG;
  }
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_set_crc(const char* text) {
  Lock lock(g_lock);
  if (text == nullptr) return ECAT_E_INVALIDPOINTER;
  // At most 63 characters, so that the copy below ends with its NUL inside the array.
  if (std::strlen(text) >= kTextMax) return ECAT_E_BUFFERSIZE;
  std::strcpy(g_settings.crc, text);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_set_slaves(uint32_t count, const uint16_t* fixedAddresses, const char* const* names) {
  Lock lock(g_lock);
  if (count > kMaxSlaves) return ECAT_E_INVALIDARG;
  if (count > 0 && (fixedAddresses == nullptr || names == nullptr)) return ECAT_E_INVALIDPOINTER;
  // The whole list is checked before the first entry is written, so a refused call leaves the
  // former list as it was.
  for (uint32_t i = 0; i < count; ++i) {
    if (names[i] == nullptr) return ECAT_E_INVALIDPOINTER;
    if (std::strlen(names[i]) >= kTextMax) return ECAT_E_BUFFERSIZE;
  }
  for (uint32_t i = 0; i < count; ++i) {
    g_settings.slaves[i].fixedAddress = fixedAddresses[i];
    std::strcpy(g_settings.slaves[i].name, names[i]);
  }
  // Shown by masters without a configuration; a configured master reports the slaves of its
  // document.
  g_settings.slaveCount = count;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_tick(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // Taken anew for each cycle, which gives waiting clients a chance to run between two cycles.
    Lock lock(g_lock);
    TickLocked();
  }
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_cycle_start(uint32_t periodUs) {
  std::lock_guard<std::mutex> guard(g_cycle.lock);
  // The thread stays joinable until Stop has joined it, so this also answers busy for one that is
  // just ending.
  if (g_cycle.thread.joinable()) return ECAT_E_BUSY;
  if (periodUs == 0) {
    Lock lock(g_lock);
    periodUs = g_settings.lastCycleUs != 0 ? g_settings.lastCycleUs : 1000;
  }
  // Stop leaves this true; the new thread would otherwise end at once. The thread cannot look at
  // it before this function has released g_cycle.lock.
  g_cycle.stop = false;
  g_cycle.thread = std::thread([periodUs] {
    const auto period = std::chrono::microseconds(periodUs);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> guard(g_cycle.lock);
    while (!g_cycle.stop) {
      // Counted on from the previous due time and not from now, so the periods do not drift. After
      // a late tick the wait returns at once until the schedule has been caught up.
      next += period;
      if (g_cycle.wake.wait_until(guard, next, [] { return g_cycle.stop; })) break;
      // Released during the tick, so that Stop can set its flag and the thread does not wait for
      // g_lock while holding this one.
      guard.unlock();
      v2sim_tick(1);
      guard.lock();
    }
  });
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_segment_open(uint32_t master, const char* library, const char* ini, void* driverTable) {
  {
    Lock lock(g_lock);
    V2_FIND(Master, m, master);
    if (g_segment.master != 0) return ECAT_E_BUSY;
  }
  // Only the control calls open and close the link: not under the lock.
  const uint32_t code = g_segment.link.Open(library, ini, driverTable);
  if (code != ECAT_S_NOERROR) return code;
  Lock lock(g_lock);
  g_segment.master = master;
  // Nothing of an earlier opening's configuration is used.
  g_segment.masterRequested = g_segment.masterCurrent = g_segment.busStatus = g_segment.localTime = nullptr;
  g_segment.autoRecovery = nullptr;
  g_segment.slaveRequested.clear();
  g_segment.slaveCurrent.clear();
  // Left true by the last close; it has to be cleared before the new worker starts.
  g_segment.stop = false;
  g_segment.masterState = 0;
  g_segment.bus = 0;
  // Started last, when all state it reads has been reset. It waits for g_lock until this function
  // returns, and then idles until cyclic operation has started.
  g_segment.worker = std::thread(SegmentWorker);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_segment_arm(const char* library, const char* ini, void* driverTable) {
  Lock lock(g_lock);
  // A single null argument is enough to disarm; a segment that is already open is not affected.
  if (library == nullptr || ini == nullptr || driverTable == nullptr) {
    g_armed = ArmedSegment{};
    return ECAT_S_NOERROR;
  }
  g_armed = ArmedSegment{library, ini, driverTable};
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_segment_close(void) {
  {
    Lock lock(g_lock);
    if (g_segment.master == 0) return ECAT_E_NOTCONNECTED;
    // Set under g_lock, the mutex the worker waits with, so that the wake below cannot slip in
    // between its check of the flag and its sleep.
    g_segment.stop = true;
  }
  g_segment.wake.notify_all();
  // The worker must have ended before the link is closed, because it calls the link without
  // holding g_lock.
  g_segment.worker.join();
  g_segment.link.Close();
  Lock lock(g_lock);
  // Cleared last: until then another open answers busy, and the master's cycles still count as the
  // segment's.
  g_segment.master = 0;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_cycle_stop(void) {
  g_cycle.Stop();
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_live(uint32_t family) {
  Lock lock(g_lock);
  // A number outside the families answers 0, so no table is read beyond the array.
  return family >= V2SIM_CONTEXT && family < kFamilies ? g_tables[family].live : 0;
}

ECAT_API uint64_t v2sim_allocations(void) { return g_allocations.load(std::memory_order_relaxed); }

ECAT_API uint32_t v2sim_exchanges(uint32_t master, uint64_t* count) {
  Lock lock(g_lock);
  V2_FIND(Master, m, master);
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = m->exchanges;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_post(uint32_t queue, uint32_t key) {
  Lock lock(g_lock);
  // Goes past the deferred list and the lies: the key is posted once and as given, and a full
  // queue answers 0x8070 to the test.
  return Post(queue, key);
}

ECAT_API uint32_t v2sim_master_event(uint32_t master, uint32_t code, uint32_t parameter1, uint32_t parameter2,
                                     uint32_t parameter3) {
  Lock lock(g_lock);
  V2_FIND(Master, m, master);
  // Unlike a provider's event, the code is not compared with any source number.
  return Send(master, EcatV2Event{code, {parameter1, parameter2, parameter3}});
}

ECAT_API uint32_t v2sim_lie(uint32_t lie, uint32_t on) {
  Lock lock(g_lock);
  if (lie < V2SIM_LIE_POST_TWICE || lie > V2SIM_LIE_POST_UNDERWAY) return ECAT_E_INVALIDARG;
  g_settings.lies[lie] = on != 0;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_document_hash(uint32_t master, uint64_t* hash) {
  Lock lock(g_lock);
  V2_FIND(Master, m, master);
  if (hash == nullptr) return ECAT_E_INVALIDPOINTER;
  *hash = m->documentHash;
  return ECAT_S_NOERROR;
}

// The bytes of a named variable in its image (whole bytes from its first
// bit; the variable's bits only are changed or read).
ECAT_API uint32_t v2sim_set_variable(uint32_t master, const char* name, const void* bytes, uint32_t size) {
  Lock lock(g_lock);
  if (name == nullptr || bytes == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_CONFIGURED(m, master);
  const v2sim::EniVariable* v = FindVariable(m, name);
  if (v == nullptr) return ECAT_E_ODNOOBJECT;
  // Rounded up to whole bytes: a variable of 12 bits needs 2.
  if (size < (v->bitSize + 7) / 8) return ECAT_E_BUFFERSIZE;
  uint8_t* image = v->direction == v2sim::kDirectionIn ? m->inputs : m->outputs;
  v2sim::CopyBits(image, v->bitOffset, static_cast<const uint8_t*>(bytes), 0, v->bitSize);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_get_variable(uint32_t master, const char* name, void* bytes, uint32_t size) {
  Lock lock(g_lock);
  if (name == nullptr || bytes == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_CONFIGURED(m, master);
  const v2sim::EniVariable* v = FindVariable(m, name);
  if (v == nullptr) return ECAT_E_ODNOOBJECT;
  const uint32_t needed = (v->bitSize + 7) / 8;
  if (size < needed) return ECAT_E_BUFFERSIZE;
  // Cleared first, so that the bits beyond the variable in its last byte read as 0.
  std::memset(bytes, 0, needed);
  const uint8_t* image = v->direction == v2sim::kDirectionIn ? m->inputs : m->outputs;
  v2sim::CopyBits(static_cast<uint8_t*>(bytes), 0, image, v->bitOffset, v->bitSize);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_image(uint32_t master, uint32_t area, uint32_t offset, void* bytes, uint32_t size,
                              uint32_t write) {
  Lock lock(g_lock);
  if (bytes == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_CONFIGURED(m, master);
  if ((area != ECAT_V2_AREA_INPUTS && area != ECAT_V2_AREA_OUTPUTS) ||
      !InImage(m, area, uint64_t{offset} * 8, uint64_t{size} * 8))
    return ECAT_E_INVALIDARG;
  if (write != 0) {
    // Outputs written here can be overwritten by the next exchange if a write client has an update
    // waiting for the same bytes, and inputs by the next bus step.
    std::memcpy(ImageOf(m, area) + offset, bytes, size);
  } else {
    std::memcpy(bytes, ImageOf(m, area) + offset, size);
  }
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_set_state_cycles(uint32_t master, uint32_t cycles) {
  Lock lock(g_lock);
  V2_CONFIGURED(m, master);
  m->bus->SetStateCycles(cycles);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_refuse_state(uint32_t master, uint16_t fixedAddress, uint8_t state) {
  Lock lock(g_lock);
  V2_CONFIGURED(m, master);
  return m->bus->Refuse(fixedAddress, state) ? ECAT_S_NOERROR : ECAT_E_INVALIDSLAVEINDEX;
}

ECAT_API uint32_t v2sim_set_drive(uint32_t master, uint16_t fixedAddress, uint32_t drive, uint32_t lagCycles) {
  Lock lock(g_lock);
  V2_CONFIGURED(m, master);
  if (lagCycles > v2sim::BusModel::kMaxLag) return ECAT_E_INVALIDARG;
  if (!m->bus->SetDrive(fixedAddress, drive != 0)) return ECAT_E_INVALIDSLAVEINDEX;
  // Set once the slave has been accepted, so a refused call leaves the former lag. SetLag is given
  // no address: the lag belongs to the bus model and not to the one slave.
  m->bus->SetLag(lagCycles);
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_sdo_entry(uint32_t master, uint16_t fixedAddress, uint16_t index, uint8_t subIndex,
                                  void* bytes, uint32_t* size, uint32_t set) {
  Lock lock(g_lock);
  if (bytes == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  V2_CONFIGURED(m, master);
  ecatsim::ObjectDictionary* od = m->bus->Dictionary(fixedAddress);
  if (od == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  // Checked first, so that a missing entry is told apart from a value of the wrong length, which
  // gives ECAT_E_BUFFERSIZE below.
  if (od->Find(index, subIndex) == nullptr) return ECAT_E_ODNOOBJECT;
  if (set != 0) {
    return od->SetValue(index, subIndex, std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), *size))
               ? ECAT_S_NOERROR
               : ECAT_E_BUFFERSIZE;
  }
  std::vector<uint8_t> value;
  od->Value(index, subIndex, &value);
  // The length needed goes back in size and nothing is copied, so the test can come again with
  // enough room.
  if (*size < value.size()) {
    *size = static_cast<uint32_t>(value.size());
    return ECAT_E_BUFFERSIZE;
  }
  std::memcpy(bytes, value.data(), value.size());
  *size = static_cast<uint32_t>(value.size());
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_sdo_abort(uint32_t master, uint16_t fixedAddress, uint16_t index, uint32_t download,
                                  uint32_t code) {
  Lock lock(g_lock);
  V2_CONFIGURED(m, master);
  ecatsim::ObjectDictionary* od = m->bus->Dictionary(fixedAddress);
  if (od == nullptr) return ECAT_E_INVALIDSLAVEINDEX;
  return od->ScriptAbort(index, download != 0 ? ecatsim::SdoDirection::Download : ecatsim::SdoDirection::Upload,
                         code)
             ? ECAT_S_NOERROR
             : ECAT_E_ODNOOBJECT;
}

ECAT_API uint32_t v2sim_mailbox_partial(uint32_t bytes) {
  Lock lock(g_lock);
  g_settings.mailboxPartial = bytes;
  return ECAT_S_NOERROR;
}

ECAT_API uint32_t v2sim_set_bus(const void* eni, uint32_t length, uint32_t runs) {
  Lock lock(g_lock);
  if (eni == nullptr && length > 0) return ECAT_E_INVALIDPOINTER;
  try {
    g_bus.document.assign(static_cast<const char*>(eni), static_cast<const char*>(eni) + length);
  } catch (const std::bad_alloc&) {
    return ECAT_E_NOMEMORY;
  }
  // At least one run. A finished scan compares its count of runs with this number in TickLocked,
  // so a change also holds for a scan already under way.
  g_bus.runs = runs == 0 ? 1 : runs;
  return ECAT_S_NOERROR;
}

}  // extern "C"
