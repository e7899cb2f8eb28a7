// The PI client processor: one master PI client driven through its life as
// steps keyed by the client handle (create, map the regions, listen, attach,
// take a delivery buffer, exchange, detach, destroy). A read client hands
// each delivery to its data callbacks; a write client takes its outputs
// from them on filtered master events, through an event processor of its
// own.
#include <host_os/qel_osal.h>

#include <cstdio>
#include <cstring>

#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

// Tag ids of the pool items the code below looks for. The pool walks compare them after masking
// the tag word with QEL_CFG_ID_MASK, and the region and name walks pass over ids they do not know.
constexpr uint32_t kDirection = 0x701;
constexpr uint32_t kRegionByName = 0x702;
constexpr uint32_t kRegionExplicit = 0x703;
constexpr uint32_t kListenBits = 0x704;
constexpr uint32_t kListenVariable = 0x705;
constexpr uint32_t kListenEvent = 0x706;
constexpr uint32_t kCallerBuffer = 0x707;
constexpr uint32_t kOnInitComplete = 0x708;
constexpr uint32_t kOnDestroy = 0x709;
constexpr uint32_t kOnData = 0x70A;
constexpr uint32_t kRegionComposed = 0x710;
constexpr uint32_t kNameText = 0x711;
constexpr uint32_t kNameSlaveAddress = 0x712;
constexpr uint32_t kNameSlavePosition = 0x713;
constexpr uint32_t kLocalOffset = 0x714;
constexpr uint32_t kWriteDone = 0x715;

constexpr uint32_t kCallerBufferSize = 0x70B;
constexpr uint32_t kTransfer = 0x718;
constexpr uint32_t kCompletion = 0x719;

// Borrowed from the master's codes as the end mark of the region walk. PIClient_Map leaves its
// loop on it without treating it as a mapping error.
constexpr uint32_t kNoMoreRegions = ECAT_E_ARRAYBOUNDS;
// The code for a mistake in the configuration itself, such as an unknown variable, a size mismatch
// or a missing item, as opposed to a code handed on from the master.
constexpr uint32_t kPiFailed = ECAT_E_LOADCONFIGVERIFY;
// Counts the terminator, so a composed name has at most 255 characters.
constexpr uint32_t kNameRoom = 256;

using Data = uint32_t (*)(QelEm2SyncLoop* loop, void* buffer, void* context);

// Item layouts beyond the shared ones.
struct NameRegionItem {
  QelCfgWord tag;
  QelCfgWord name;
  QelCfgWord localOffset;
  QelCfgWord bitSize;
};
struct ExplicitRegionItem {
  QelCfgWord tag;
  QelCfgWord area;
  QelCfgWord imageOffset;
  QelCfgWord imageSize;
  QelCfgWord localOffset;
  QelCfgWord localSize;
};

// One mapping between the process image and the local buffer. Offsets and sizes are in bits; the
// request start divides them by 8 before it calls the master.
struct Region {
  uint32_t area;
  const char* name;  // null for an explicit or composed region
  uint32_t imageOffset;
  uint32_t imageSize;
  uint32_t localOffset;
  // Only compared with imageSize. The mapping call itself takes the image size and the local
  // offset.
  uint32_t localSize;
};

// State of one client or one request. It is both the context passed to the steps and the opaque
// handle the owner holds, so its address stays fixed until it is freed. It owns the pool, and the
// callbacks, names and caller's buffer address are read out of that pool, so the pool has to live
// as long as the record.
struct PIClient {
  uint32_t client;  // first: the master writes the handle here
  QelCfgWord* pool;
  uint32_t master;
  uint32_t direction;
  // Index of the next region item to load. It is advanced before the region is used, so the error
  // messages that print it count from 1.
  uint32_t regionCounter;
  Region region;
  uint32_t piListening;
  // Next 0x706 item to register, advanced as it is read, so the message in PIClient_Listen_Event
  // also counts from 1.
  uint32_t eventIndex;
  void* callerBuffer;
  uint32_t callerSize;
  // Either callerBuffer or memory allocated in PIClient_Attach; Free tells the two apart by
  // comparing the pointers. Null until the attach has succeeded.
  void* buffer;
  uint32_t size;
  // The common exit of start-up for success and failure alike. It is chosen by direction before
  // the first step runs, and p->result tells it which of the two happened.
  QELSyncLoopStep attachComplete;
  void* eventProcessor;
  bool inEventCall;  // inside the event processor's start or stop
  bool request;      // a PI request: the walk takes 0x718, and larger local sizes
  QelCfgWord transfer[3];  // a request's buffer, its size, the third word
  bool inCallbacks;  // the owner's callbacks run: the record must outlive them
  bool freeLater;    // torn down from inside them
  uint32_t status;
  // Outcome of start-up, or of a request. Tear-down writes to finalResult instead, so that the two
  // do not overwrite each other.
  uint32_t result;
  // Outcome of tear-down, handed to the 0x709 callbacks. PIClient_Destroy also reads it to learn
  // whether the detach failed, so it has to be cleared before a tear-down begins.
  uint32_t finalResult;
};

void* Step(QELSyncLoopStep step) { return reinterpret_cast<void*>(step); }
// Tests one bit: direction 2 or 3 is a read client, direction 1 a write client.
bool IsRead(const PIClient* p) { return (p->direction & 2u) != 0; }

void* PIClient_Map(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIClient_Listen_Event(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIClient_Attach(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIClient_Listen_PI(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIReadClient_AttachComplete(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIReadClient_Processing(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIWriteClient_AttachComplete(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIWriteClient_Detach(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIClient_Detach(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIClient_Destroy(QelEm2SyncLoop* loop, uint32_t key, void* context);
void* PIClient_DestroyComplete(QelEm2SyncLoop* loop, uint32_t key, void* context);

// A placeholder for the time the event processor is stopping. It is not null, so
// PIClientProcessorStop attaches it and answers kUnderWay; the tear-down itself goes on from
// PIWCEHSMOnDestroyNotify.
void* PIWriteClient_Null(QelEm2SyncLoop*, uint32_t, void*) { return nullptr; }

void* AttachComplete(QelEm2SyncLoop* loop, uint32_t key, PIClient* p) { return p->attachComplete(loop, key, p); }

// The status into the record; a failing call leaves the result its code.
uint32_t ReadStatus(PIClient* p, uint32_t* result) {
  const uint32_t read = QELPIClientGetStatus(p->client, &p->status, result);
  if (read != ECAT_S_NOERROR) *result = read;
  // Lets a caller tell a status that could not be read from a status that reports an error.
  // PIClient_Destroy needs the difference, since p->status is only worth testing when the read
  // worked.
  return read;
}

void PrintNamed(const char* format, const char* name, uint32_t code) {
  std::printf(format, name, code, QELAUXGetErrorDescription(code));
}

const char* NameOf(const Region& r) { return r.name != nullptr ? r.name : "noname"; }

// Looks a variable up: 0, or prints and gives 0x802B.
uint32_t FindVariable(uint32_t master, const char* name, EcatV2PiVariableRecord* info) {
  EcatV2PiVariableHandle variable = nullptr;
  uint32_t found = QELMasterPiVariableFind(master, name, &variable);
  if (found == ECAT_S_NOERROR) found = QELMasterPiVariableGetInfoEx(variable, info);
  if (found == ECAT_S_NOERROR) return ECAT_S_NOERROR;
  // The master's own code appears only in the message. Callers get kPiFailed for each kind of
  // lookup failure, and PIClient_Listen_PI relies on that to avoid printing a second message.
  PrintNamed("Master Process Image doesn't contain '%s' variable: 0x%04X (%s)\r\n", name, found);
  return kPiFailed;
}

// Appends a slave's name to name (length so far). The master is told only
// the room left, so a long name cannot run past the buffer.
uint32_t AppendSlaveName(PIClient* p, uint32_t id, uint32_t which, char* name) {
  const size_t used = std::strlen(name);
  // With 10 characters already in the name the master is offered 245 bytes, which are bytes 10 to
  // 254. Byte 255 is kept back for the terminator.
  uint32_t room = kNameRoom - 1 - static_cast<uint32_t>(used);
  const uint32_t got =
      id == kNameSlaveAddress
          ? QELMasterGetSlaveName(p->master, static_cast<uint16_t>(which), name + used, &room)
          : QELGetSlaveNameByConfigurationIndex(p->master, static_cast<uint16_t>(which), name + used, &room);
  // Ends the string even if the master filled all the room it was given; the strlen calls on the
  // next part depend on it.
  name[kNameRoom - 1] = '\0';
  if (got == ECAT_S_NOERROR) return ECAT_S_NOERROR;
  // Cuts off whatever the failed call may have written, leaving the name as it was before this
  // part.
  name[used] = '\0';
  // A name that is too long gets the same code as a text part that does not fit, so both count as
  // a configuration mistake.
  if (got == ECAT_E_BUFFERSIZE) {
    PrintCode("Slave name doesn't fit the variable name: 0x%04X (%s)\r\n", kPiFailed);
    return kPiFailed;
  }
  std::printf(id == kNameSlaveAddress ? "Fail to get slave name at physical addr %d : 0x%04X (%s)\r\n"
                                      : "Fail to get slave name in configuration at position %d : 0x%04X (%s)\r\n",
              static_cast<int>(which), got, QELAUXGetErrorDescription(got));
  return got;
}

// Builds a composed name: 0, the master's code of a failed slave name, or
// 0x802B when the parts do not fit the buffer (the name would be cut).
uint32_t ComposeName(PIClient* p, const QelCfgWord* composed, char* name, uint32_t* localOffset, bool* hasOffset) {
  // The zeros make the first strlen give 0 and also terminate the name after each text part,
  // because the memcpy below copies no terminator.
  std::memset(name, 0, kNameRoom);
  // The parts are joined in item order. A text "Axis." followed by a slave item whose name is
  // "Drive" gives "Axis.Drive".
  for (QelCfgWord* const* item = Items(composed); *item != nullptr; ++item) {
    const auto* value = reinterpret_cast<const QelCfgValueItem*>(*item);
    const uint32_t id = static_cast<uint32_t>(**item & QEL_CFG_ID_MASK);
    // The offset travels among the name parts but adds nothing to the name. If it is given more
    // than once, the last one counts.
    if (id == kLocalOffset) {
      *localOffset = static_cast<uint32_t>(value->value);
      *hasOffset = true;
      continue;
    }
    if (id != kNameText && id != kNameSlaveAddress && id != kNameSlavePosition) continue;
    const size_t used = std::strlen(name);
    if (id == kNameText) {
      const char* text = reinterpret_cast<const char*>(value->value);
      const size_t length = text != nullptr ? std::strlen(text) : 0;
      // After 250 characters a text of 5 still fits (255), while one of 6 is refused. Refusing is
      // better than cutting, since a cut name could match a different variable.
      if (used + length > kNameRoom - 1) {
        std::printf("Variable name doesn't fit in %u characters: '%.32s...': 0x%04X (%s)\r\n", kNameRoom - 1, name,
                    kPiFailed, QELAUXGetErrorDescription(kPiFailed));
        return kPiFailed;
      }
      std::memcpy(name + used, text, length);
      continue;
    }
    // The failure has already been printed by AppendSlaveName, so its code is only passed on.
    const uint32_t appended = AppendSlaveName(p, id, static_cast<uint32_t>(value->value), name);
    if (appended != ECAT_S_NOERROR) return appended;
  }
  return ECAT_S_NOERROR;
}

// Direction 0 means outputs; each other value is taken as inputs.
uint32_t AreaOf(const EcatV2PiVariableRecord& info) {
  return info.direction == 0 ? ECAT_V2_AREA_OUTPUTS : ECAT_V2_AREA_INPUTS;
}

// Loads the next region into the record: 0, 0x803B none left, 0x802B, or a
// slave-name failure of the master.
uint32_t __PIClient_GetMappingInformation(PIClient* p) {
  QelCfgWord* found = nullptr;
  for (;;) {
    // The counter lives in the record, so each call goes on where the last one stopped, even when
    // the loop ran other steps in between. It counts matching items, not pool positions: with a
    // direction item, a region and a callback in the pool, k = 0 finds the region.
    const uint32_t k = p->regionCounter++;
    uint32_t seen = 0;
    found = nullptr;
    for (QelCfgWord** item = Items(p->pool); *item != nullptr; ++item) {
      const uint32_t id = static_cast<uint32_t>(**item & QEL_CFG_ID_MASK);
      // A transfer item takes part in the count only for a request. For a client it is skipped
      // like any foreign item.
      if (id != kRegionExplicit && id != kRegionByName && id != kRegionComposed && !(p->request && id == kTransfer)) {
        continue;
      }
      // The walk restarts at the head of the pool each time and stops at the match number k,
      // counted from 0.
      if (seen++ == k) {
        found = *item;
        break;
      }
    }
    if (found == nullptr) return kNoMoreRegions;
    // A transfer item is not a region: its words are stored and the outer loop goes on to the next
    // match. PIRequestProcessorStart calls this function once and then needs transfer[0], so in a
    // request's pool the transfer item has to come before the region item.
    if ((*found & QEL_CFG_ID_MASK) != kTransfer) break;
    // Copies the three words behind the tag.
    std::memcpy(p->transfer, found + 1, sizeof p->transfer);
  }
  Region& r = p->region;
  const uint32_t id = static_cast<uint32_t>(*found & QEL_CFG_ID_MASK);
  if (id == kRegionExplicit) {
    const auto* e = reinterpret_cast<const ExplicitRegionItem*>(found);
    r = Region{static_cast<uint32_t>(e->area),        nullptr,
               static_cast<uint32_t>(e->imageOffset), static_cast<uint32_t>(e->imageSize),
               static_cast<uint32_t>(e->localOffset), static_cast<uint32_t>(e->localSize)};
  } else if (id == kRegionByName) {
    const auto* n = reinterpret_cast<const NameRegionItem*>(found);
    const char* name = reinterpret_cast<const char*>(n->name);
    EcatV2PiVariableRecord info{};
    if (FindVariable(p->master, name, &info) != ECAT_S_NOERROR) return kPiFailed;
    // The name is borrowed from the pool and stays valid as long as the pool does. The local size
    // comes from the item, so the check below compares what the owner expects with what the master
    // reports.
    r = Region{AreaOf(info),
               name,
               info.bitOffset,
               info.bitSize,
               static_cast<uint32_t>(n->localOffset),
               static_cast<uint32_t>(n->bitSize)};
  } else {
    // The composed name is in this stack buffer and ends with the function. The region therefore
    // keeps a null name, and later messages print "noname".
    char name[kNameRoom];
    uint32_t localOffset = 0;
    bool hasOffset = false;
    const uint32_t composed = ComposeName(p, found, name, &localOffset, &hasOffset);
    if (composed != ECAT_S_NOERROR) return composed;
    EcatV2PiVariableRecord info{};
    if (FindVariable(p->master, name, &info) != ECAT_S_NOERROR) return kPiFailed;
    // A client must say where the variable goes in its delivery buffer, since a silent 0 could
    // overlap another region. A request has a single region and derives the offset below.
    if (!hasOffset && !p->request) {
      PrintNamed("Local buffer offset is not specified for variable '%s' variable: 0x%04X (%s)\r\n", name, kPiFailed);
      return kPiFailed;
    }
    // The local size is set to the image size, so a composed region passes the size check below.
    r = Region{AreaOf(info), nullptr, info.bitOffset, info.bitSize, localOffset, info.bitSize};
    // Keeps the bit position within the byte, which PIRequestProcessorStart then checks. A
    // variable at bit 800 gives 0 and is accepted; one at bit 804 gives 4 and is refused, because
    // requests address whole bytes.
    if (p->request) r.localOffset = info.bitOffset & 7u;
  }
  // A client needs equal sizes, while a request may have local room to spare. A 16-bit variable
  // with 32 local bits passes for a request and fails for a client; 8 local bits fail for both.
  if (p->request ? r.imageSize > r.localSize : r.imageSize != r.localSize) {
    std::printf(
        "Local buffer bit size doesn't match bit size that is specified for mapping region %ld {0x%08lX, 0x%08lX} "
        "'%s'.\r\n",
        static_cast<long>(p->regionCounter), static_cast<unsigned long>(r.imageOffset),
        static_cast<unsigned long>(r.imageSize), NameOf(r));
    return kPiFailed;
  }
  return ECAT_S_NOERROR;
}

// The format has to take the region number, image offset, image size, name, code and description,
// in that order and with these widths. The code comes from p->result, so that must be set before
// the call.
void PrintRegionError(const char* format, const PIClient* p) {
  std::printf(format, static_cast<long>(p->regionCounter), static_cast<unsigned long>(p->region.imageOffset),
              static_cast<unsigned long>(p->region.imageSize), NameOf(p->region), p->result,
              QELAUXGetErrorDescription(p->result));
}

// Maps the regions one after another. It is first called directly by PIClientProcessorStart and
// comes back as a step whenever the master finishes a mapping later.
void* PIClient_Map(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<PIClient*>(context);
  ReadStatus(p, &p->result);
  // The previous mapping is still being worked on. No further region is started until it has
  // ended.
  if ((p->status & ECAT_V2_PICLIENT_MAPPING) != 0) return Step(PIClient_Map);
  if (Failed(p->result) || (p->status & ECAT_V2_PICLIENT_MAPPING_FAILED) != 0) {
    PrintRegionError("An error occurred while mapping PI Client to region %ld {0x%08lX, 0x%08lX} '%s': 0x%04X (%s)\r\n",
                     p);
    return AttachComplete(loop, key, p);
  }
  // Mappings that complete at once are followed by the next region without a return to the loop.
  for (;;) {
    const uint32_t walk = __PIClient_GetMappingInformation(p);
    if (walk != ECAT_S_NOERROR) {
      p->result = walk;
      break;
    }
    const Region& r = p->region;
    p->result = QELPIClientMapCustom(p->client, r.area, r.imageOffset, r.imageSize, r.localOffset);
    if (Failed(p->result)) {
      PrintRegionError("An error occurred while mapping region %ld {0x%08lX, 0x%08lX} '%s': 0x%04X (%s).\r\n", p);
      return AttachComplete(loop, key, p);
    }
    // regionCounter already points past this region, so the next entry checks the outcome of this
    // mapping and then goes on with the following one.
    if (p->result == kUnderWay) return Step(PIClient_Map);
  }
  if (p->result == kPiFailed) {
    std::printf("An error occured while mapping for PI Client.\r");
    return AttachComplete(loop, key, p);
  }
  // The status read above predates mappings done at once: read it again.
  uint32_t ignored = 0;
  // Reads into a throwaway result, because p->result still holds the code that ended the walk and
  // is reported if nothing was mapped.
  ReadStatus(p, &ignored);
  if ((p->status & ECAT_V2_PICLIENT_MAPPED) != 0) {
    // Only a read client registers its 0x706 items with the master client. For a write client the
    // same items become filters of its event processor.
    return IsRead(p) ? PIClient_Listen_Event(loop, key, p) : PIClient_Attach(loop, key, p);
  }
  // Reached for example when the pool has no region item at all: the walk ends at once with
  // kNoMoreRegions, and that code is what the owner is told.
  std::printf("There is no active mappings for PI Client.\r");
  return AttachComplete(loop, key, p);
}

void* PIClient_Listen_Event(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<PIClient*>(context);
  for (;;) {
    // The index is kept in the record, so an item is registered once only.
    auto* item = reinterpret_cast<const QelCfgPairItem*>(CfgFind(p->pool, kListenEvent, p->eventIndex++));
    if (item == nullptr) return PIClient_Attach(loop, key, p);
    p->result = QELPIClientAddListenEvent(p->client, static_cast<uint32_t>(item->first),
                                          static_cast<uint32_t>(item->second));
    if (Failed(p->result)) {
      std::printf("An error occurred while adding listening %lu to event id 0x%08lX mask 0x%08lX: 0x%04X (%s).\r\n",
                  static_cast<unsigned long>(p->eventIndex), static_cast<unsigned long>(item->first),
                  static_cast<unsigned long>(item->second), p->result, QELAUXGetErrorDescription(p->result));
      return AttachComplete(loop, key, p);
    }
  }
}

// Runs up to twice around an attach that takes time: the first pass starts it, and the pass after
// its end finds the attached bit, skips the start and goes on to the buffer.
void* PIClient_Attach(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<PIClient*>(context);
  ReadStatus(p, &p->result);
  if ((p->status & ECAT_V2_PICLIENT_ATTACHING) != 0) return Step(PIClient_Attach);
  if (Failed(p->result)) {
    PrintCode("An error occurred while attaching PI Client: 0x%04X (%s)\r\n", p->result);
    return AttachComplete(loop, key, p);
  }
  // Without this test the second pass would attach a client that is already attached.
  if ((p->status & ECAT_V2_PICLIENT_ATTACHED) == 0) {
    p->result = QELPIClientAttach(p->client);
    if (Failed(p->result)) {
      PrintCode("An error occurred while starting PI Client attach operations: 0x%04X (%s).\r\n", p->result);
      return AttachComplete(loop, key, p);
    }
    if (p->result == kUnderWay) return Step(PIClient_Attach);
  }
  // The delivery size follows from the mapped regions, so it is asked for after mapping and
  // attaching and before a buffer is chosen.
  p->result = QELPIClientGetDeliveryBufferSize(p->client, &p->size);
  if (Failed(p->result)) {
    PrintCode("An error occurred while getting size of mapped PI data from client: 0x%04X (%s)\r\n", p->result);
    return AttachComplete(loop, key, p);
  }
  if (p->callerBuffer != nullptr) {
    // The caller's buffer has the size it was given with: a larger delivery
    // would run past it.
    if (p->size > p->callerSize) {
      p->result = kPiFailed;
      std::printf("Caller's buffer of %lu bytes is smaller than the mapped PI data of %lu bytes: 0x%04X (%s)\r\n",
                  static_cast<unsigned long>(p->callerSize), static_cast<unsigned long>(p->size), p->result,
                  QELAUXGetErrorDescription(p->result));
      return AttachComplete(loop, key, p);
    }
    p->buffer = p->callerBuffer;
  } else {
    // A size of 0 still allocates one byte, so that a null pointer here can only mean out of
    // memory.
    p->buffer = QelOsalMemAlloc(p->size != 0 ? p->size : 1);
    if (p->buffer == nullptr) {
      p->result = ECAT_E_NOMEMORY;
      PrintCode("An error occurred while assigning buffer with PIClient: 0x%04X (%s)\r\n", p->result);
      return AttachComplete(loop, key, p);
    }
    // The owner can get this buffer through PIClientProcessorBuffer before the first delivery, and
    // then finds zeros in it.
    std::memset(p->buffer, 0, p->size != 0 ? p->size : 1);
  }
  return PIClient_Listen_PI(loop, key, p);
}

// Both kinds of client pass through here on the way to attachComplete, with or without listen
// items; for a write client, PIWriteClient_AttachComplete then prints that they have no effect.
void* PIClient_Listen_PI(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<PIClient*>(context);
  p->piListening = 1;
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<const QelCfgPairItem*>(CfgFind(p->pool, kListenBits, k));
    if (item == nullptr) break;
    // The pair holds the area and then the bit offset, the same two values that a variable lookup
    // supplies below.
    p->result = QELPIClientListenPI(p->client, static_cast<uint32_t>(item->first), static_cast<uint32_t>(item->second));
    if (Failed(p->result)) {
      std::printf("An error occurred while adding listening %lu to offset %lu: 0x%04X (%s).\r\n",
                  static_cast<unsigned long>(p->piListening), static_cast<unsigned long>(item->second), p->result,
                  QELAUXGetErrorDescription(p->result));
      return AttachComplete(loop, key, p);
    }
    ++p->piListening;
  }
  // Variables are numbered from 1 again, apart from the explicit offsets. The count is used only
  // in the messages.
  p->piListening = 1;
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<const QelCfgValueItem*>(CfgFind(p->pool, kListenVariable, k));
    if (item == nullptr) break;
    const char* name = reinterpret_cast<const char*>(item->value);
    EcatV2PiVariableRecord info{};
    p->result = FindVariable(p->master, name, &info);
    if (p->result == ECAT_S_NOERROR) p->result = QELPIClientListenPI(p->client, AreaOf(info), info.bitOffset);
    if (Failed(p->result)) {
      // FindVariable has printed its own message for kPiFailed; only a refusal by the master still
      // needs one.
      if (p->result != kPiFailed) {
        std::printf("An error occurred while adding listening %lu to variable '%s': 0x%04X (%s).\r\n",
                    static_cast<unsigned long>(p->piListening), name, p->result, QELAUXGetErrorDescription(p->result));
      }
      return AttachComplete(loop, key, p);
    }
    ++p->piListening;
  }
  return AttachComplete(loop, key, p);
}

void Free(PIClient* p) {
  // A buffer supplied by the caller stays the caller's.
  if (p->buffer != p->callerBuffer) QelOsalMemFree(p->buffer);
  QELConfigurationItemDestroy(p->pool);
  QelOsalMemFree(p);
}

// An owner may stop the client from its callbacks, and the tear-down may
// end at once: the record then goes once they have returned. True when it
// has gone.
template <typename Calls>
bool GuardedCallbacks(PIClient* p, Calls calls) {
  p->inCallbacks = true;
  calls();
  p->inCallbacks = false;
  // PIClient_DestroyComplete sets this when it runs while the flag above is up. It has made the
  // OnDestroy calls by then, so only the memory is left to free.
  if (!p->freeLater) return false;
  Free(p);
  return true;
}

void* PIReadClient_AttachComplete(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<PIClient*>(context);
  // When this gives true the record no longer exists, so p->result may be looked at only
  // afterwards, on the other path.
  if (GuardedCallbacks(p, [&] { NotifyAll(p->pool, kOnInitComplete, loop, p->result); })) return nullptr;
  // After a failed start-up no step is left. The record stays until the owner calls
  // PIClientProcessorStop.
  return Failed(p->result) ? nullptr : Step(PIReadClient_Processing);
}

// The read client's standing step: each run fetches at most one delivery and returns itself until
// the client is detached.
void* PIReadClient_Processing(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<PIClient*>(context);
  // A local result, so that an error during operation does not change the outcome of start-up in
  // p->result.
  uint32_t result = 0;
  if (ReadStatus(p, &result) != ECAT_S_NOERROR) return Step(PIReadClient_Processing);
  // Both bits are masked and compared with one of them, so new data counts only while no detach is
  // in progress. With both bits set the comparison fails and nothing is fetched.
  if (!Failed(result) && (p->status & (ECAT_V2_PICLIENT_NEW_DATA | ECAT_V2_PICLIENT_DETACHING)) ==
                             ECAT_V2_PICLIENT_NEW_DATA) {
    const uint32_t got = QELPIClientGetDeliveryBuffer(p->client, p->buffer, p->size);
    if (got == ECAT_S_NOERROR) {
      // The data callbacks run in pool order on the same buffer, so a later one sees what an
      // earlier one changed. Their return values are not used here, unlike in the write client.
      const bool gone = GuardedCallbacks(p, [&] {
        for (uint32_t k = 0;; ++k) {
          auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kOnData, k));
          if (item == nullptr) break;
          if (item->function != nullptr) reinterpret_cast<Data>(item->function)(loop, p->buffer, item->context);
        }
      });
      if (gone) return nullptr;
    } else {
      // A failed fetch is only printed; the step stays in place for the next delivery.
      PrintCode("An error occurred while getting PI data from read client: 0x%04X (%s)\r\n", got);
    }
  }
  return (p->status & ECAT_V2_PICLIENT_DETACHED) != 0 ? nullptr : Step(PIReadClient_Processing);
}

// ---- The write client's event state machine ----

void PIWCEHSMOnInitCompleteNotify(QelEm2SyncLoop* loop, uint32_t result, void* context) {
  auto* p = static_cast<PIClient*>(context);
  // The first failure wins: a later success or a second error does not replace it. The owner is
  // told the merged value, not the argument.
  if (!Failed(p->result)) p->result = result;
  NotifyAll(p->pool, kOnInitComplete, loop, p->result);
}

// One write cycle, run by the event processor for a filtered event: fetch the current data, let
// the callbacks edit it, and send it back if one of them asks for that.
uint32_t PIWCEHSMOnProcessingNotify(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<PIClient*>(context);
  // Starting from the current data lets a callback change a few bytes and leave the others as they
  // were.
  const uint32_t got = QELPIClientGetDeliveryBuffer(p->client, p->buffer, p->size);
  if (got != ECAT_S_NOERROR) {
    PrintCode("An error occurred while getting PI data from write client: 0x%04X (%s)\r\n", got);
    return got;
  }
  bool changed = false;
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kOnData, k));
    if (item == nullptr) break;
    // The return value decides about writing: a callback with nothing to send returns a failure
    // code. One success among several callbacks is enough to write the whole buffer.
    if (item->function != nullptr && !Failed(reinterpret_cast<Data>(item->function)(loop, p->buffer, item->context))) {
      changed = true;
    }
  }
  // The update is requested only after the master has accepted the new buffer.
  if (changed && QELPIClientSetDeliveryBuffer(p->client, p->buffer, p->size) == ECAT_S_NOERROR) {
    QELPIClientUpdate(p->client);
  }
  return ECAT_S_NOERROR;
}

void PIWCEHSMOnDestroyNotify(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<PIClient*>(context);
  // Cleared first, so that PIWriteClient_Detach below does not stop the event processor again but
  // goes straight on to detach the client.
  p->eventProcessor = nullptr;
  if (p->inEventCall) return;  // its start or stop ended it at once: the caller goes on
  void* next = PIWriteClient_Detach(loop, p->client, p);
  // Null means the tear-down ran to its end and the record may be gone. The test has to stand
  // before p->client is read.
  if (next != nullptr &&
      QELSyncQueueLoopAttach(loop, p->client, reinterpret_cast<QELSyncLoopStep>(next), p) != ECAT_S_NOERROR) {
    // Nowhere to wait: finish the tear-down now, whatever the master says.
    PIClient_DestroyComplete(loop, p->client, p);
  }
}

// Its context is the 0x70A pool item, not the record. The null buffer lets the data callback tell
// a finished write from a request for new data.
void* PIWCEHSMOnWriteDoneHandler(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* item = static_cast<QelCfgCallbackItem*>(context);
  reinterpret_cast<Data>(item->function)(loop, nullptr, item->context);
  return Step(PIWCEHSMOnWriteDoneHandler);
}

// The event processor's pool: one filter per 0x706, capacity 1, and the
// state machine's notifications. Null when out of memory.
QelCfgWord* EventPool(PIClient* p) {
  QelCfgWord* pool = Param_EventHandler_Config_Create();
  bool ok = pool != nullptr;
  // The first failure clears ok, which in the end discards the whole pool instead of starting an
  // event processor with filters or notifications missing.
  auto add = [&](QelCfgWord* item) {
    if (!ok) return;
    if (item == nullptr || CfgAppend(&pool, item) != ECAT_S_NOERROR) {
      QelOsalMemFree(item);
      ok = false;
    }
  };
  for (uint32_t k = 0;; ++k) {
    auto* filter = reinterpret_cast<const QelCfgPairItem*>(CfgFind(p->pool, kListenEvent, k));
    if (filter == nullptr) break;
    // Copies the event id and mask into an item of the new pool, so the two pools do not share
    // items and can be destroyed separately.
    add(NewPairItem(0x602, filter->first, filter->second));
  }
  // One waiting event is enough to trigger a write; the master keeps at
  // least two.
  add(NewValueItem(0x601, 2));
  // The record is the context of all three notifications, so it has to outlive the event
  // processor. The tear-down keeps to that by stopping the event processor before it detaches the
  // client.
  add(NewCallbackItem(0x603, reinterpret_cast<void*>(&PIWCEHSMOnInitCompleteNotify), p));
  add(NewCallbackItem(0x604, reinterpret_cast<void*>(&PIWCEHSMOnProcessingNotify), p));
  add(NewCallbackItem(0x605, reinterpret_cast<void*>(&PIWCEHSMOnDestroyNotify), p));
  if (ok) return pool;
  QELConfigurationItemDestroy(pool);
  return nullptr;
}

// Ends a write client's start-up. It returns no step on any path, since the writing is driven by
// the event processor or by the owner's calls to PIClientProcessorUpdate.
void* PIWriteClient_AttachComplete(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<PIClient*>(context);
  if (Failed(p->result)) {
    PIWCEHSMOnInitCompleteNotify(loop, p->result, p);
    return nullptr;
  }
  if (CfgFind(p->pool, kListenBits) != nullptr) std::printf("PI bits listenings has no effect for write client.\r");
  if (CfgFind(p->pool, kListenVariable) != nullptr) {
    std::printf("PI variables listenings has no effect for write client.\r");
  }
  const bool events = CfgFind(p->pool, kListenEvent) != nullptr;
  if (events) {
    // The flag is up during the start because the event processor may end at once and call
    // PIWCEHSMOnDestroyNotify, which would otherwise tear the client down in the middle of this
    // function.
    QelCfgWord* pool = EventPool(p);
    // The event processor owns its pool, also when its start fails.
    p->inEventCall = true;
    p->result = pool == nullptr ? ECAT_E_NOMEMORY : EventProcessorStart(loop, p->master, pool, &p->eventProcessor);
    p->inEventCall = false;
    if (Failed(p->result)) {
      PrintCode("Unable to start Event processor for PI write client: 0x%04X (%s).\r\n", p->result);
      p->eventProcessor = nullptr;
      // Reported, and the client waits for its owner's stop, as after any
      // other failed start-up: tearing it down here would free the record
      // under the owner, who has heard nothing yet.
      PIWCEHSMOnInitCompleteNotify(loop, p->result, p);
      return nullptr;
    }
  }
  auto* doneItem = reinterpret_cast<QelCfgCallbackItem*>(CfgFind(p->pool, kOnData));
  // Write-done notices need both the 0x715 item and a data callback, and they go to the first
  // 0x70A item only.
  if (CfgFind(p->pool, kWriteDone) != nullptr && doneItem != nullptr) {
    QELSyncQueueLoopAttach(loop, p->client, PIWCEHSMOnWriteDoneHandler, doneItem);
  }
  // With events, the event processor's own start-up notification reports to the owner; reporting
  // here as well would call the owner twice.
  if (!events) PIWCEHSMOnInitCompleteNotify(loop, p->result, p);
  return nullptr;
}

// Stops the event processor first and detaches the client after it, because the processing
// notification uses the client's handle and buffer.
void* PIWriteClient_Detach(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<PIClient*>(context);
  // The write-done handler waits under the same client key and must not take the wake-ups meant
  // for the tear-down steps.
  QELSyncQueueLoopDetachRelated(loop, p->client);
  if (p->eventProcessor != nullptr) {
    p->inEventCall = true;
    const uint32_t stopped = EventProcessorStop(loop, p->eventProcessor);
    // If the stop ends at once, the destroy notification has returned early because of the flag,
    // and the tear-down goes on from here. Without the flag it would run twice.
    p->inEventCall = false;
    // Under way: its OnDestroy brings the detach back.
    if (stopped == kUnderWay) return Step(PIWriteClient_Null);
    p->eventProcessor = nullptr;
  }
  return PIClient_Detach(loop, key, p);
}

// ---- Tear-down ----

void* PIClient_Detach(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<PIClient*>(context);
  ReadStatus(p, &p->finalResult);
  if ((p->status & ECAT_V2_PICLIENT_DETACHING) != 0) return Step(PIClient_Detach);
  if (Failed(p->finalResult)) {
    PrintCode("An error occurred while detaching PI Client: 0x%04X (%s)\r\n", p->finalResult);
    return PIClient_Destroy(loop, key, p);
  }
  // Skipped when the client is already detached, as on the run after a detach that took time.
  if ((p->status & ECAT_V2_PICLIENT_DETACHED) == 0) {
    p->finalResult = QELPIClientDetach(p->client);
    if (Failed(p->finalResult)) {
      PrintCode("An error occurred while starting PI Client detach operations: 0x%04X (%s).\r\n", p->finalResult);
      return PIClient_Destroy(loop, key, p);
    }
    if (p->finalResult == kUnderWay) return Step(PIClient_Detach);
  }
  return PIClient_Destroy(loop, key, p);
}

void* PIClient_Destroy(QelEm2SyncLoop* loop, uint32_t key, void* context) {
  auto* p = static_cast<PIClient*>(context);
  // Kept apart from p->finalResult, which may hold the failed detach that is tested below.
  uint32_t result = ECAT_S_NOERROR;
  const uint32_t read = ReadStatus(p, &result);
  // A client the master no longer answers for, or whose detach failed to
  // start (its error is the final result), never becomes detached: waiting
  // would keep it for ever.
  if (read == ECAT_S_NOERROR && (p->status & ECAT_V2_PICLIENT_DETACHED) == 0 && !Failed(result) &&
      !Failed(p->finalResult)) {
    return Step(PIClient_Destroy);
  }
  p->finalResult = QELPIClientDestroy(p->client);
  if (Failed(p->finalResult)) {
    // A failed destroy is printed and still completes, so the owner gets its OnDestroy call and
    // the record is freed.
    PrintCode("An error occurred while starting PI Client destroy operations: 0x%04X (%s).\r\n", p->finalResult);
  } else if (p->finalResult == kUnderWay) {
    return Step(PIClient_DestroyComplete);
  }
  return PIClient_DestroyComplete(loop, key, p);
}

void* PIClient_DestroyComplete(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<PIClient*>(context);
  // When this runs as the awaited step, finalResult still says the destroy is under way. The owner
  // is to hear an outcome, so it becomes success.
  if (p->finalResult == kUnderWay) p->finalResult = ECAT_S_NOERROR;
  // The callbacks are stored in the pool, so they have to run before Free destroys it.
  NotifyAll(p->pool, kOnDestroy, loop, p->finalResult);
  if (p->inCallbacks) {
    p->freeLater = true;
  } else {
    Free(p);
  }
  return nullptr;
}

// Ends a record without the 0x709 callbacks that PIClient_DestroyComplete makes, and nulls the
// caller's handle so that it cannot be used afterwards.
void Release(PIClient* p, void** handle) {
  QELConfigurationItemDestroy(p->pool);
  QelOsalMemFree(p);
  *handle = nullptr;
}

// The record of a client or request, as *handle: 0, or the failure with
// the pool destroyed and *handle null.
uint32_t NewRecord(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** handle, PIClient** record) {
  // The pool belongs to this function from the moment of the call, so it is destroyed even when
  // the other arguments are refused.
  if (loop == nullptr || handle == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_INVALIDPOINTER;
  }
  // The handle is handed out here, before any step runs, so an owner called back from inside the
  // start already finds it set.
  auto* p = static_cast<PIClient*>(QelOsalMemAlloc(sizeof(PIClient)));
  *handle = p;
  if (p == nullptr) {
    QELConfigurationItemDestroy(pool);
    return ECAT_E_NOMEMORY;
  }
  *p = PIClient{};
  p->pool = pool;
  p->master = master;
  // Only the presence of the direction item is checked, not its value.
  if (pool == nullptr || CfgFind(pool, kDirection) == nullptr) {
    PrintCode("PI direction (inputs/outputs) is not specified for PI Client: 0x%04X (%s)\r\n", kPiFailed);
    Release(p, handle);
    return kPiFailed;
  }
  p->direction = static_cast<uint32_t>(CfgValue(pool, kDirection, 0));
  *record = p;
  return ECAT_S_NOERROR;
}

}  // namespace

// Gives kUnderWay while a step is waiting, and otherwise the outcome of a start-up that ended
// inside the call. kPiFailed has two meanings: with *handle null nothing was created, while with
// *handle set the start-up failed and was reported, and the owner still has to call
// PIClientProcessorStop.
uint32_t PIClientProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** handle) {
  PIClient* p = nullptr;
  const uint32_t made = NewRecord(loop, master, pool, handle, &p);
  if (made != ECAT_S_NOERROR) return made;
  // Has to be set before PIClient_Map runs, because start-up may get as far as attachComplete
  // within that first call.
  p->attachComplete = IsRead(p) ? PIReadClient_AttachComplete : PIWriteClient_AttachComplete;
  p->callerBuffer = reinterpret_cast<void*>(CfgValue(pool, kCallerBuffer, 0));
  p->callerSize = static_cast<uint32_t>(CfgValue(pool, kCallerBufferSize, 0));
  uint32_t flags = p->direction | 0x10u;
  // Direction 1 without a write-done item gives 0x51, with one it gives 0x11; direction 2 gives
  // 0x12 either way.
  if (!IsRead(p) && CfgFind(pool, kWriteDone) == nullptr) flags |= 0x40u;
  const uint32_t created = QELPIClientCreate(master, flags, QELSyncQueueLoopGetQueue(loop), &p->client);
  if (created != ECAT_S_NOERROR) {
    PrintCode("Can't create PI client: 0x%04X (%s)\r\n", created);
    Release(p, handle);
    return created;
  }
  // The first step is run directly instead of through the loop; if everything completes at once,
  // start-up ends here without waiting.
  void* next = PIClient_Map(loop, p->client, p);
  // Ended inside: OnInitComplete has reported; the owner stops it.
  if (next == nullptr) return Failed(p->result) ? kPiFailed : ECAT_S_NOERROR;
  const uint32_t attached = QELSyncQueueLoopAttach(loop, p->client, reinterpret_cast<QELSyncLoopStep>(next), p);
  if (attached != ECAT_S_NOERROR) {
    QELPIClientDestroy(p->client);
    Release(p, handle);
    return attached;
  }
  return kUnderWay;
}

uint32_t PIClientProcessorStop(QelEm2SyncLoop* loop, void* handle) {
  if (loop == nullptr || handle == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<PIClient*>(handle);
  // Copied because the tear-down below may free the record.
  const uint32_t client = p->client;
  // Clears what an earlier attempt left behind; an old failure would make PIClient_Destroy skip
  // its wait for the detach.
  p->finalResult = ECAT_S_NOERROR;
  // The step now attached (processing, a start-up wait) must not run again.
  QELSyncQueueLoopDetach(loop, client);
  void* next = IsRead(p) ? PIClient_Detach(loop, client, p) : PIWriteClient_Detach(loop, client, p);
  // Tear-down finished within the call: the owner's OnDestroy callbacks have already run and the
  // handle must not be used again.
  if (next == nullptr) return ECAT_S_NOERROR;
  if (QELSyncQueueLoopAttach(loop, client, reinterpret_cast<QELSyncLoopStep>(next), p) != ECAT_S_NOERROR) {
    PIClient_DestroyComplete(loop, client, p);
    return ECAT_S_NOERROR;
  }
  return kUnderWay;
}

namespace {

// The only step of a request. It collects the outcome, fetches the data of a read, calls the
// completion and frees the record, all in one run.
void* PIRequest_Status(QelEm2SyncLoop* loop, uint32_t, void* context) {
  auto* p = static_cast<PIClient*>(context);
  QELPIRequestGetStatus(p->client, &p->status, &p->result);
  if (IsRead(p) && !Failed(p->result)) {
    uint32_t count = 0;
    const uint32_t got = QELPIRequestGetData(p->client, reinterpret_cast<void*>(p->transfer[0]),
                                             static_cast<uint32_t>(p->transfer[1]),
                                             static_cast<uint32_t>(p->transfer[2]), &count);
    // A failed fetch becomes the request's result, so the completion does not take an unfilled
    // buffer for a success.
    if (got != ECAT_S_NOERROR) p->result = got;
  }
  auto* done = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(p->pool, kCompletion));
  using Completion = void (*)(QelEm2SyncLoop*, void*, void*);
  // The completion gets the record as its request and can pass it to PIRequestResult. That pointer
  // is valid only until the callback returns, since the record is released below.
  reinterpret_cast<Completion>(done->function)(loop, p, done->context);
  QELPIRequestDestroy(p->client);
  // Release nulls the pointer variable it is given. The owner's own variable is not known here, so
  // a local copy is passed and the owner has to drop its handle in the completion.
  void* gone = p;
  Release(p, &gone);
  return nullptr;
}

}  // namespace

uint32_t PIRequestProcessorStart(QelEm2SyncLoop* loop, uint32_t master, QelCfgWord* pool, void** handle) {
  PIClient* p = nullptr;
  const uint32_t made = NewRecord(loop, master, pool, handle, &p);
  if (made != ECAT_S_NOERROR) return made;
  // Set before the walk below; otherwise the transfer item would be skipped and a larger local
  // size refused.
  p->request = true;
  // Without its completion nobody hears the outcome: refused at once.
  auto* done = reinterpret_cast<const QelCfgCallbackItem*>(CfgFind(pool, kCompletion));
  const Region& r = p->region;
  // The order matters: the walk fills both p->region, which r refers to, and p->transfer, so the
  // alignment and buffer tests have to follow it.
  if (done == nullptr || done->function == nullptr || __PIClient_GetMappingInformation(p) != ECAT_S_NOERROR ||
      r.localOffset % 8 != 0 || p->transfer[0] == 0) {
    Release(p, handle);
    return kPiFailed;
  }
  const uint32_t flags = p->direction | r.area;
  const uint32_t queue = QELSyncQueueLoopGetQueue(loop);
  // The master takes bytes here: a region of 32 bits at bit 800 becomes 4 bytes at offset 100. A
  // write hands over its data now, while a read gives its buffer only in PIRequest_Status.
  const uint32_t created =
      IsRead(p) ? QELPIRequestReadCreate(master, flags, r.imageSize / 8, r.imageOffset / 8, queue, &p->client)
                : QELPIRequestWriteCreate(master, flags, r.imageSize / 8, r.imageOffset / 8,
                                          reinterpret_cast<const void*>(p->transfer[0]),
                                          static_cast<uint32_t>(p->transfer[1]), queue, &p->client);
  if (created != ECAT_S_NOERROR) {
    PrintCode("Can't create PI request: 0x%04X (%s)\r\n", created);
    Release(p, handle);
    return created;
  }
  // The handle is the key the step waits under, so this can only follow the create call.
  if (QELSyncQueueLoopAttach(loop, p->client, PIRequest_Status, p) != ECAT_S_NOERROR) {
    QELPIRequestDestroy(p->client);
    Release(p, handle);
    return ECAT_E_NOMEMORY;
  }
  return kUnderWay;
}

// Meant for the completion callback, which receives the record just before it is freed.
uint32_t PIRequestResult(const void* request) {
  return request != nullptr ? static_cast<const PIClient*>(request)->result : ECAT_E_INVALIDPOINTER;
}

// Test the pointer, not the size: the buffer stays null until the attach has got that far, and the
// size is filled in slightly earlier. Memory allocated by the client is freed with its record.
void* PIClientProcessorBuffer(void* handle, uint32_t* size) {
  auto* p = static_cast<PIClient*>(handle);
  if (size != nullptr) *size = p != nullptr ? p->size : 0;
  return p != nullptr ? p->buffer : nullptr;
}

uint32_t PIClientProcessorFetch(void* handle) {
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<PIClient*>(handle);
  // No buffer means the client has not finished attaching, or failed to.
  return p->buffer != nullptr ? QELPIClientGetDeliveryBuffer(p->client, p->buffer, p->size) : ECAT_E_FAIL;
}

// Sends the whole buffer. This is how a write client without event filters puts out its data: the
// owner changes the buffer it got from PIClientProcessorBuffer and then calls this.
uint32_t PIClientProcessorUpdate(QelEm2SyncLoop*, void* handle) {
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<PIClient*>(handle);
  const uint32_t set = QELPIClientSetDeliveryBuffer(p->client, p->buffer, p->size);
  return set == ECAT_S_NOERROR ? QELPIClientUpdate(p->client) : set;
}

}  // namespace qel2
