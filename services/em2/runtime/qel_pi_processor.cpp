// The PI processor: one view of the master's process image built from a
// write client for the outputs and a read client for the inputs, started
// one after the other. Each delivery of inputs calls the owner's OnUpdate
// with both buffers and then hands the outputs back to the master.
#include <host_os/qel_osal.h>

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

// These identifiers name items in the owner's pool, while the 0x7xx literals further down belong
// to the client pools built from it. Each build step below translates from one numbering to the
// other.
constexpr uint32_t kInputRegion = 0x801;
constexpr uint32_t kOutputRegion = 0x802;
constexpr uint32_t kInputListen = 0x803;
constexpr uint32_t kInputBuffer = 0x805;
constexpr uint32_t kOutputBuffer = 0x806;
constexpr uint32_t kEventFilter = 0x807;
constexpr uint32_t kOnInitComplete = 0x809;
constexpr uint32_t kOnDestroy = 0x80A;
constexpr uint32_t kOnUpdate = 0x80B;
constexpr uint32_t kInputExplicit = 0x80C;
constexpr uint32_t kOutputExplicit = 0x80D;
constexpr uint32_t kInputAppended = 0x80E;
constexpr uint32_t kOutputAppended = 0x80F;
constexpr uint32_t kInputBufferSize = 0x810;
constexpr uint32_t kOutputBufferSize = 0x811;

const char* const kCantStartWrite = "Can't start write PI Client Processor: 0x%04X (%s)\r\n";
const char* const kCantStartRead = "Can't start read PI Client Processor: 0x%04X (%s)\r\n";

// Laid over a pool item: the tag word, then its values. The member order is the item's layout.
struct Words3 {
  QelCfgWord tag;
  QelCfgWord first;
  QelCfgWord second;
  QelCfgWord third;
};
struct Words4 {
  QelCfgWord tag;
  QelCfgWord area;
  QelCfgWord imageOffset;
  QelCfgWord localOffset;
  QelCfgWord bitSize;
};

// Both clients get this record as the context of their callbacks, so it has to outlive them. The
// last destroy callback frees it together with the pool.
struct PIProcessor {
  uint32_t master;
  QelCfgWord* pool;
  QelCfgWord* readPool;  // until the read client takes it
  // Cleared once the read client is destroyed. PIProcessorStop looks at it to choose the client
  // where the teardown begins.
  void* readClient;
  void* input;
  void* callerInput;
  QelCfgWord* writePool;  // until the write client takes it
  void* writeClient;
  void* output;
  void* callerOutput;
  // Becomes 1 only after the OnInitComplete callbacks have run with a good result, and 0 again on
  // a stop. While it is 0, no OnUpdate is called.
  uint8_t ready;
  // The first failure met while the clients go down; OnDestroy receives it.
  uint32_t result;
};

// One side's identifiers: its region items, buffer items and messages.
struct Side {
  uint32_t direction;
  uint32_t byName, explicitRegion, appended;
  uint32_t buffer, bufferSize;
  const char* cantStart;
};
// The values are positional and nearly all of one type, so two swapped identifiers would still
// compile. The order is direction, region by name, explicit region, appended variable, buffer,
// buffer size.
constexpr Side kWrite{1, kOutputRegion, kOutputExplicit, kOutputAppended, kOutputBuffer, kOutputBufferSize,
                      kCantStartWrite};
constexpr Side kRead{2, kInputRegion, kInputExplicit, kInputAppended, kInputBuffer, kInputBufferSize, kCantStartRead};

uint32_t IdOf(const QelCfgWord* item) { return static_cast<uint32_t>(*item & QEL_CFG_ID_MASK); }

// Only region items count. A buffer, a listening item or an event filter alone does not bring a
// side's client into being.
bool HasRegion(const QelCfgWord* pool, const Side& side) {
  return CfgFind(pool, side.byName) != nullptr || CfgFind(pool, side.explicitRegion) != nullptr ||
         CfgFind(pool, side.appended) != nullptr;
}

// Allocates one word for the tag plus one for each value, so five values take six words. A null
// result can go straight into Put, which turns it into 0x8001.
QelCfgWord* NewWords(uint32_t id, std::initializer_list<QelCfgWord> words) {
  auto* item = static_cast<QelCfgWord*>(QelOsalMemAlloc(sizeof(QelCfgWord) * (1 + words.size())));
  if (item == nullptr) return nullptr;
  item[0] = id | QEL_CFG_HEAP_FLAG;
  QelCfgWord* at = item + 1;
  for (QelCfgWord word : words) *at++ = word;
  return item;
}

// Appends item to *pool; a null item (out of memory) or a failed append
// gives 0x8001 and frees the item.
uint32_t Put(QelCfgWord** pool, QelCfgWord* item) {
  // The pool owns the item only after a successful append. Whatever code a failed append gives,
  // the caller sees 0x8001.
  if (item != nullptr && CfgAppend(pool, item) == ECAT_S_NOERROR) return ECAT_S_NOERROR;
  QelOsalMemFree(item);
  return ECAT_E_NOMEMORY;
}

// The cast drops the function's type, so the compiler cannot check it against the item. The
// identifier decides the signature: 0x70A needs a data callback returning a result, 0x708 and
// 0x709 need a Notify.
QelCfgWord* Callback(uint32_t id, auto function, PIProcessor* p) {
  return NewCallbackItem(id, reinterpret_cast<void*>(function), p);
}

// Calls every OnUpdate: the first error, else 0; 0x8004 when none ran.
uint32_t CallUpdates(QelEm2SyncLoop* loop, PIProcessor* p, void* inputs, void* outputs) {
  if (p->ready == 0) return ECAT_E_NOTIMPL;
  uint32_t combined = ECAT_E_NOTIMPL;
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kOnUpdate, k));
    if (item == nullptr) break;
    if (item->function == nullptr) continue;
    const uint32_t result = reinterpret_cast<OnUpdate>(item->function)(loop, inputs, outputs, item->context);
    // The first result replaces the start value, and later only the first error can replace that.
    // Results 0, 0x8001, 0x8002 leave 0, 0x8001, 0x8001 in turn. An error does not stop the loop,
    // so the remaining callbacks still run.
    if (combined == ECAT_E_NOTIMPL || (Failed(result) && !Failed(combined))) combined = result;
  }
  return combined;
}

// Data callback of the read client when there are outputs as well: one delivery of inputs drives
// the whole cycle of fetch, OnUpdate and write-back.
uint32_t FnReadWriteClient_Updated(QelEm2SyncLoop* loop, void* buffer, void* context) {
  auto* p = static_cast<PIProcessor*>(context);
  p->input = buffer;
  // The fetch refreshes the output buffer with the master's current data, so bytes that OnUpdate
  // leaves alone go back with the values the master already had. If the fetch fails, the output
  // pointer from before is used.
  if (p->ready != 0 && p->writeClient != nullptr && PIClientProcessorFetch(p->writeClient) == ECAT_S_NOERROR) {
    p->output = PIClientProcessorBuffer(p->writeClient, nullptr);
  }
  const uint32_t combined = CallUpdates(loop, p, p->input, p->output);
  // An OnUpdate error keeps this cycle's outputs from the master.
  if (combined != ECAT_E_NOTIMPL && !Failed(combined) && p->writeClient != nullptr) {
    PIClientProcessorUpdate(loop, p->writeClient);
  }
  return combined;
}

uint32_t FnReadClient_Updated(QelEm2SyncLoop* loop, void* buffer, void* context) {
  auto* p = static_cast<PIProcessor*>(context);
  p->input = buffer;
  return CallUpdates(loop, p, p->input, nullptr);
}

// Installed only when the pool has no input region, so OnUpdate gets null for the inputs and has
// to expect that.
uint32_t FnWriteClient_Updated(QelEm2SyncLoop* loop, void* buffer, void* context) {
  auto* p = static_cast<PIProcessor*>(context);
  p->output = buffer;
  return CallUpdates(loop, p, nullptr, p->output);
}

void Ready(QelEm2SyncLoop* loop, PIProcessor* p, uint32_t result) {
  // The callbacks run before ready is set, so an OnUpdate cannot come ahead of the end of
  // OnInitComplete, even if a delivery arrives in between.
  NotifyAll(p->pool, kOnInitComplete, loop, result);
  if (!Failed(result)) p->ready = 1;
}

void FnReadClient_InitComplete(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* p = static_cast<PIProcessor*>(context);
  // Until the first delivery the input pointer is the caller's own buffer, or null when the pool
  // names none.
  if (!Failed(result)) p->input = p->callerInput;
  Ready(loop, p, result);
}

void FnWriteClient_InitComplete(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* p = static_cast<PIProcessor*>(context);
  if (!Failed(result)) {
    p->output = p->callerOutput;
    if (p->readPool != nullptr) {
      // The client owns its pool from the start call on, even if the start fails. Emptying the
      // field first keeps the destroy path from freeing the pool a second time.
      QelCfgWord* pool = std::exchange(p->readPool, nullptr);
      const uint32_t started = PIClientProcessorStart(loop, p->master, pool, &p->readClient);
      // A client that ended inside its start has already reported.
      if (p->readClient != nullptr) return;
      PrintCode(kCantStartRead, started);
      // The write client is still running here. The failure goes to OnInitComplete, ready stays 0,
      // and the owner's stop then takes the write client down.
      result = started;
    }
  } else {
    // Without a write client the read client is not started, so nobody else would take its pool.
    QELConfigurationItemDestroy(std::exchange(p->readPool, nullptr));
  }
  Ready(loop, p, result);
}

void KeepFirstError(PIProcessor* p, uint32_t result) {
  if (!Failed(p->result) && Failed(result)) p->result = result;
}

// End of the teardown for every combination of clients; the record is gone afterwards. It is
// reached as the write client's own callback, or directly from FnReadClient_Destroyed when no
// write client exists or its stop fails.
void FnWriteClient_Destroyed(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* p = static_cast<PIProcessor*>(context);
  KeepFirstError(p, result);
  // The OnDestroy items live in the pool, so they have to be called before it is destroyed.
  NotifyAll(p->pool, kOnDestroy, loop, p->result);
  QELConfigurationItemDestroy(p->pool);
  // Still set when the processor is stopped before the write client has finished its start-up and
  // handed over to the read client.
  QELConfigurationItemDestroy(p->readPool);
  QELConfigurationItemDestroy(p->writePool);
  QelOsalMemFree(p);
}

// Teardown runs in the reverse order of the start: the read client goes first, and its end
// triggers the stop of the write client.
void FnReadClient_Destroyed(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* p = static_cast<PIProcessor*>(context);
  KeepFirstError(p, result);
  p->readClient = nullptr;
  if (p->writeClient == nullptr) {
    FnWriteClient_Destroyed(loop, ECAT_S_NOERROR, p);
    return;
  }
  const uint32_t stopped = PIClientProcessorStop(loop, p->writeClient);
  // After a stop that answers 0 the write client's callback has already freed the record, so it
  // must not be touched. After a failed stop no callback is to be expected, and the record is
  // released here.
  if (Failed(stopped)) FnWriteClient_Destroyed(loop, stopped, p);
}

// One side's client pool: 0, or the failure (printed; *built is freed).
uint32_t BuildSide(PIProcessor* p, const Side& side, uint32_t* append, QelCfgWord** built) {
  QelCfgWord* pool = NewPool(0x7 << 8 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
  *built = pool;
  if (pool == nullptr) return ECAT_E_NOMEMORY;
  // Put takes the address of the pool pointer, so from here on the pool is reached through built
  // and not through the local variable.
  uint32_t result = Put(built, NewValueItem(0x701, side.direction));
  // Walks the owner's pool in its own order, which also settles the order in which appended
  // variables get their offsets.
  for (QelCfgWord** item = Items(p->pool); result == ECAT_S_NOERROR && *item != nullptr; ++item) {
    const uint32_t id = IdOf(*item);
    if (id == side.byName) {
      auto* r = reinterpret_cast<const Words3*>(*item);
      result = Put(built, NewWords(0x702, {r->first, r->second, r->third}));
    } else if (id == side.explicitRegion) {
      auto* r = reinterpret_cast<const Words4*>(*item);
      // The client's item wants the size twice, for the image and for the local side, and the
      // local offset between them. That is why the words are not copied in sequence.
      result = Put(built, NewWords(0x703, {r->area, r->imageOffset, r->bitSize, r->localOffset, r->bitSize}));
    } else if (id == side.appended) {
      auto* r = reinterpret_cast<const Words3*>(*item);
      EcatV2PiVariableRecord info{};
      result = QELMasterPiGetVariableEx(p->master, reinterpret_cast<const char*>(r->first), &info);
      if (result != ECAT_S_NOERROR) {
        PrintCode(side.cantStart, result);
        break;
      }
      // Both addresses are optional. The owner learns here where its variable will lie in the
      // buffer and how many bits it has.
      if (r->second != 0) *reinterpret_cast<uint32_t*>(r->second) = *append;
      if (r->third != 0) *reinterpret_cast<uint32_t*>(r->third) = info.bitSize;
      result = Put(built, NewWords(0x702, {r->first, *append, info.bitSize}));
      *append += info.bitSize;
    }
  }
  if (result != ECAT_S_NOERROR) {
    QELConfigurationItemDestroy(*built);
    *built = nullptr;
  }
  return result;
}

// The items behind the regions of each side, in the order the clients read
// them: 0 or 0x8001.
uint32_t FinishWrite(PIProcessor* p, bool hasInputs, QelCfgWord** pool) {
  uint32_t result = ECAT_S_NOERROR;
  // With inputs present the read client's deliveries drive the cycle, so the write client gets
  // neither event filters nor a data callback. Without them it has to take over both.
  if (!hasInputs) {
    for (uint32_t k = 0; result == ECAT_S_NOERROR; ++k) {
      auto* filter = reinterpret_cast<const QelCfgPairItem*>(CfgFind(p->pool, kEventFilter, k));
      if (filter == nullptr) break;
      result = Put(pool, NewPairItem(0x706, filter->first, filter->second));
    }
    if (result == ECAT_S_NOERROR) result = Put(pool, Callback(0x70A, FnWriteClient_Updated, p));
  }
  auto* done = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, 0x70A));
  // Write-done mode is passed on only when the owner's pool holds the mode item and a 0x70A
  // callback. That callback keeps its own context and does not go through this processor.
  if (result == ECAT_S_NOERROR && CfgFind(p->pool, 0x715) != nullptr && done != nullptr) {
    result = Put(pool, NewPool(0x715 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG));
    if (result == ECAT_S_NOERROR) result = Put(pool, NewCallbackItem(0x70A, done->function, done->context));
  }
  if (result == ECAT_S_NOERROR) result = Put(pool, Callback(0x708, FnWriteClient_InitComplete, p));
  if (result == ECAT_S_NOERROR) result = Put(pool, Callback(0x709, FnWriteClient_Destroyed, p));
  return result;
}

uint32_t FinishRead(PIProcessor* p, bool hasOutputs, QelCfgWord** pool) {
  uint32_t result = ECAT_S_NOERROR;
  // The counter asks for the first, second and further occurrence of the item. The loop ends when
  // none is left or when an append fails.
  for (uint32_t k = 0; result == ECAT_S_NOERROR; ++k) {
    auto* listen = reinterpret_cast<const QelCfgValueItem*>(CfgFind(p->pool, kInputListen, k));
    if (listen == nullptr) break;
    result = Put(pool, NewValueItem(0x705, listen->value));
  }
  for (uint32_t k = 0; result == ECAT_S_NOERROR; ++k) {
    auto* filter = reinterpret_cast<const QelCfgPairItem*>(CfgFind(p->pool, kEventFilter, k));
    if (filter == nullptr) break;
    result = Put(pool, NewPairItem(0x706, filter->first, filter->second));
  }
  if (result == ECAT_S_NOERROR) result = Put(pool, Callback(0x708, FnReadClient_InitComplete, p));
  if (result == ECAT_S_NOERROR) {
    result = hasOutputs ? Put(pool, Callback(0x70A, FnReadWriteClient_Updated, p))
                        : Put(pool, Callback(0x70A, FnReadClient_Updated, p));
  }
  if (result == ECAT_S_NOERROR) result = Put(pool, Callback(0x709, FnReadClient_Destroyed, p));
  return result;
}

// The caller's buffer of a side and its size, when given.
uint32_t PutBuffer(PIProcessor* p, const Side& side, QelCfgWord** pool, void** caller) {
  auto* buffer = reinterpret_cast<const QelCfgValueItem*>(CfgFind(p->pool, side.buffer));
  if (buffer == nullptr) return ECAT_S_NOERROR;
  *caller = reinterpret_cast<void*>(buffer->value);
  uint32_t result = Put(pool, NewValueItem(0x707, buffer->value));
  // A buffer given without a size item is passed on with size 0.
  if (result == ECAT_S_NOERROR) result = Put(pool, NewValueItem(0x70B, CfgValue(p->pool, side.bufferSize, 0)));
  return result;
}

// Undoes a start that left no client running. The owner's pool is not touched, since it still
// belongs to the caller after a failure.
void Release(PIProcessor* p, void** handle) {
  QELConfigurationItemDestroy(p->readPool);
  QELConfigurationItemDestroy(p->writePool);
  QelOsalMemFree(p);
  *handle = nullptr;
}

}  // namespace

uint32_t PIProcessorChildStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** handle) {
  const uint32_t started = PIProcessorStart(loop, master, pool, handle);
  // A start that found no region answers 0 with a null handle, and then the pool is kept.
  // ChildProcessor_FinalizeChildren destroys it later along with the child's record.
  if (Failed(started)) QELConfigurationItemDestroy(pool);
  // Under way is a started child to the table: OnInitComplete follows.
  return started == kUnderWay ? ECAT_S_NOERROR : started;
}

uint32_t PIProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** handle) {
  if (loop == nullptr || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<PIProcessor*>(QelOsalMemAlloc(sizeof(PIProcessor)));
  *handle = p;
  if (p == nullptr) return ECAT_E_NOMEMORY;
  *p = PIProcessor{};
  p->master = master;
  p->pool = pool;
  uint32_t in = 0, out = 0;
  const uint32_t sized = QELGetProcessImageSizeEx(master, &in, &out);
  if (sized != ECAT_S_NOERROR) {
    PrintCode("QELGetProcessImageSize failed: 0x%04X (%s)\n", sized);
    Release(p, handle);
    return sized;
  }
  // Appended variables go behind a buffer that holds the whole image,
  // outputs first.
  uint32_t append = (in + out) * 8;
  const bool hasOutputs = HasRegion(pool, kWrite);
  const bool hasInputs = HasRegion(pool, kRead);
  if (!hasOutputs && !hasInputs) {
    PrintCode("Neither inputs nor outputs regions are specified for PI Processor: 0x%04X (%s)\r\n", sized);
    Release(p, handle);
    return sized;
  }
  uint32_t result = ECAT_S_NOERROR;
  if (hasOutputs) {
    // Both sides advance the same offset. With 10 input and 6 output bytes the image takes bits 0
    // to 127, so a 16-bit appended output lands at bit 128 and the first appended input at 144.
    result = BuildSide(p, kWrite, &append, &p->writePool);
    if (result == ECAT_S_NOERROR) result = FinishWrite(p, hasInputs, &p->writePool);
    if (result == ECAT_S_NOERROR) result = PutBuffer(p, kWrite, &p->writePool, &p->callerOutput);
  }
  if (result == ECAT_S_NOERROR && hasInputs) {
    result = BuildSide(p, kRead, &append, &p->readPool);
    if (result == ECAT_S_NOERROR) result = PutBuffer(p, kRead, &p->readPool, &p->callerInput);
    if (result == ECAT_S_NOERROR) result = FinishRead(p, hasOutputs, &p->readPool);
  }
  if (result != ECAT_S_NOERROR) {
    Release(p, handle);
    return result;
  }
  const bool write = hasOutputs;
  // The write client goes first if there is one; the read pool then waits in the record for
  // FnWriteClient_InitComplete.
  QelCfgWord* first = std::exchange(write ? p->writePool : p->readPool, nullptr);
  void** client = write ? &p->writeClient : &p->readClient;
  // A failure with a live handle is turned into 0 below. Returned as an error, it would make
  // PIProcessorChildStart destroy a pool that the record still uses.
  const uint32_t started = PIClientProcessorStart(loop, master, first, client);
  // A client that ended inside its start has reported through
  // OnInitComplete and waits for the stop.
  if (*client != nullptr) return Failed(started) ? ECAT_S_NOERROR : started;
  PrintCode(write ? kCantStartWrite : kCantStartRead, started);
  Release(p, handle);
  return started;
}

uint32_t PIProcessorStop(QelEm2SyncLoop* loop, void* handle) {
  if (loop == nullptr || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<PIProcessor*>(handle);
  // Deliveries may still arrive while the clients stop in steps. With ready at 0 they neither
  // reach OnUpdate nor write outputs.
  p->ready = 0;
  void* client = p->readClient != nullptr ? p->readClient : p->writeClient;
  if (client == nullptr) return ECAT_S_NOERROR;
  // 0: the clients went at once, and OnDestroy with them.
  return PIClientProcessorStop(loop, client);
}

}  // namespace qel2
