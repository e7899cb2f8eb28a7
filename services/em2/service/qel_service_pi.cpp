// The service's process-image set-up: which variables it exchanges (all
// inputs; the outputs the axis sections of its INI section name, or all),
// its PDO list and input buffers, and the PI processor that brings the bus
// cycle to it (see qel_service_em2.h).
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "qel_host_new.h"
#include "runtime/qel_cfg_pool_ops.h"
#include "runtime/qel_processor.h"
#include "runtime/qel_transaction.h"
#include "service/qel_service_em2.h"
#include "service_ecatmqel2/qel_binding.h"

namespace Qel {

namespace {

// Builds the configuration pool for the PI processor: callbacks bound to the service, then one
// region item per exchanged variable. The same pass over the master's variables fills pdoList and
// finds how large the input and output buffers must be, so the pool, the list and the sizes
// describe the same selection. The pool belongs to the start routine until the processor has
// started, and its failure exits destroy it. Completion comes back through callbacks, which share
// piInitResult_, piInit_ and the stop and release counters with the waiting and stopping methods.
// Result codes with bit 0x8000 set are failures.
constexpr uint32_t kNoMemory = 0x8001;
// Also the "no answer yet" value of piInitResult_: the start stores it and WaitPiInitComplete
// waits only while it is still there.
constexpr uint32_t kTimedOut = 0x8018;
// The PI processor's start-up within a few bus cycles; far more only when
// it will not come.
constexpr uint32_t kPiInitWaitUs = 20000000;

// The 23 variable names of an axis record lie in these bytes.
constexpr uint32_t kNamesBegin = 4;
// Exclusive end: 23 names of 128 bytes from byte 4 give 4 + 23 * 128 = 2948, where the first ObjId
// field begins.
constexpr uint32_t kNamesEnd = 2948;

// Each row holds a key, a type, the byte position in the axis record and the field size. Rows need
// not follow position order, and the null key ends the table, so loops run until they meet it.
constexpr QelIniKeyRow kMapIst[] = {
    {"ControlWord", 0, 4, 128},
    {"ControlWordObjId", 0, 2948, 128},
    {"StatusWord", 0, 132, 128},
    {"StatusWordObjId", 0, 3080, 128},
    {"SetPosition", 0, 260, 128},
    {"SetPositionObjId", 0, 3212, 128},
    {"GetPosition", 0, 388, 128},
    {"GetPositionObjId", 0, 3344, 128},
    {"SetVelocity", 0, 516, 128},
    {"SetVelocityObjId", 0, 3476, 128},
    {"GetVelocity", 0, 644, 128},
    {"GetVelocityObjId", 0, 3608, 128},
    {"SetMaxTorque", 0, 772, 128},
    {"SetMaxTorqueObjId", 0, 3740, 128},
    {"GetMaxTorque", 0, 900, 128},
    {"GetMaxTorqueObjId", 0, 3872, 128},
    {"GetTorque", 0, 1156, 128},
    {"GetTorqueObjId", 0, 4136, 128},
    {"SetTorque", 0, 1028, 128},
    {"SetTorqueObjId", 0, 4004, 128},
    {"FeedforwardVelocity", 0, 1284, 128},
    {"FeedforwardVelocityObjId", 0, 4268, 128},
    {"FeedforwardTorqueObjId", 0, 4400, 128},
    {"FeedforwardTorque", 0, 1412, 128},
    {"ModesOfOperation", 0, 1540, 128},
    {"ModesOfOperationObjId", 0, 4532, 128},
    {"ModesOfOperationObjSize", 5, 4660, 4},
    {"ModesOfOperationDisplay", 0, 1668, 128},
    {"ModesOfOperationDisplayObjId", 0, 4664, 128},
    {"SetHomingMethod", 0, 1796, 128},
    {"SetHomingMethodObjId", 0, 4796, 128},
    {"SetHomingMethodObjSize", 5, 4924, 4},
    {"GetHomingMethod", 0, 1924, 128},
    {"GetHomingMethodObjId", 0, 4928, 128},
    {"TouchProbeSource", 0, 2052, 128},
    {"TouchProbeSourceObjId", 0, 5060, 128},
    {"TouchProbeSourceObjSize", 5, 5188, 4},
    {"TouchProbeFunction", 0, 2180, 128},
    {"TouchProbeFunctionObjId", 0, 5192, 128},
    {"TouchProbeFunctionObjSize", 5, 5320, 4},
    {"TouchProbeStatus", 0, 2308, 128},
    {"TouchProbeStatusObjId", 0, 5324, 128},
    {"TouchProbePosition1PositiveValue", 0, 2436, 128},
    {"TouchProbePosition1PositiveValueObjId", 0, 5456, 128},
    {"TouchProbePosition1NegativeValue", 0, 2564, 128},
    {"TouchProbePosition1NegativeValueObjId", 0, 5588, 128},
    {"TouchProbePosition2PositiveValue", 0, 2692, 128},
    {"TouchProbePosition2PositiveValueObjId", 0, 5720, 128},
    {"TouchProbePosition2NegativeValue", 0, 2820, 128},
    {"TouchProbePosition2NegativeValueObjId", 0, 5852, 128},
    {nullptr, 0, 0, 0},
};
// 23 names, their 23 ObjId fields, 4 ObjSize fields and the null row make 51.
static_assert(sizeof kMapIst / sizeof kMapIst[0] == 51);

// The output names the axis sections list; empty without any.
std::set<std::string> AxisVariables(tagQelIniSection* ini) {
  // A set, so a variable named by several axes counts once. The caller reads an empty result as
  // "no filter" and then takes outputs of any name.
  std::set<std::string> names;
  if (ini == nullptr) return names;
  tagQelIniSection* list = QelIniSectionFindByFullName(ini, "Axises_List");
  if (list == nullptr || list->data == nullptr) {
    std::printf("Can't get list axes names: can't find section named: %s.\n", "Axises_List");
    return names;
  }
  // The list is a text of its record: never read past the record.
  const auto* text = static_cast<const char*>(list->data);
  const std::string axes(text, strnlen(text, list->size));
  // Splits at commas without trimming blanks: "X,Y" looks up CiA402X, then CiA402Y. The last name
  // is handled before the break, since it has no comma behind it.
  for (size_t begin = 0;;) {
    const size_t comma = axes.find(',', begin);
    const std::string name = axes.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    tagQelIniSection* axis = QelIniSectionFindByFullName(ini, ("CiA402" + name).c_str());
    // The row positions are only valid for a record of exactly this size, so a section of another
    // size is skipped before any field is read.
    if (axis != nullptr && axis->data != nullptr && axis->size == kCiA402RecordSize) {
      const auto* record = static_cast<const char*>(axis->data);
      for (const QelIniKeyRow* row = kMapIst; row->key != nullptr; ++row) {
        // Keeps the name fields and drops the others: ControlWord at 4 passes, ControlWordObjId at
        // 2948 does not.
        if (row->position < kNamesBegin || row->position >= kNamesEnd) continue;
        const char* field = record + row->position;
        // The length is bounded by the field, so a name that fills all 128 bytes without a
        // terminator does not run into the next field.
        if (field[0] != '\0') names.emplace(field, strnlen(field, row->size));
      }
    }
    if (comma == std::string::npos) break;
    // After a trailing comma begin equals the length of the text; substr accepts that and yields
    // an empty name, and the loop ends.
    begin = comma + 1;
  }
  return names;
}

// A region item {tag, name pointer, bit offset, bit size, name text}.
QelCfgWord* NewRegionItem(uint32_t id, const char* name, uint32_t bitOffset, uint32_t bitSize) {
  // The name is copied behind the four words in the same allocation. The item thus does not depend
  // on the caller's buffer, and one free releases both.
  const size_t length = std::strlen(name) + 1;
  auto* item = static_cast<QelCfgWord*>(QelOsalMemAlloc(4 * sizeof(QelCfgWord) + length));
  if (item == nullptr) return nullptr;
  char* text = reinterpret_cast<char*>(item + 4);
  std::memcpy(text, name, length);
  item[0] = id | QEL_CFG_HEAP_FLAG;
  item[1] = reinterpret_cast<QelCfgWord>(text);
  item[2] = bitOffset;
  item[3] = bitSize;
  return item;
}

uint32_t Fail(const char* line, uint32_t code) {
  qel2::PrintCode(line, code);
  return code;
}

// Appends item (0x8001 when it is null or cannot be appended; it is freed).
uint32_t Put(QelCfgWord** pool, QelCfgWord* item) {
  // On success the item belongs to the pool and the caller must not free it. The pool goes in by
  // address, so callers carry on with their own pool variable after each append.
  if (item != nullptr && qel2::CfgAppend(pool, item) == 0) return 0;
  QelOsalMemFree(item);
  return kNoMemory;
}

// A call of the service handed to the loop's thread; on the heap, since a
// call that outlives the caller's wait still reads it.
struct LoopCall {
  ServiceEM2* service;
  uint32_t (*call)(ServiceEM2*);
};

// Keeps a failure code and turns any other result into 0: 0x8001 stays 0x8001, 0x0001 becomes 0.
uint32_t LoopCallStep(QelEm2SyncLoop*, QelEm2Transaction* transaction, void* argument) {
  auto* call = static_cast<LoopCall*>(argument);
  const uint32_t result = call->call(call->service);
  transaction->step = nullptr;
  return (result & 0x8000u) != 0 ? result : 0;
}

}  // namespace

const QelIniKeyRow* CiA402AxisVariables() { return kMapIst; }

// Runs the call on the loop's thread and blocks until it ends, or runs it directly when no thread
// processor exists. On the direct path the call's own value comes back, without the mapping of
// LoopCallStep.
uint32_t ServiceEM2::RunInLoop(uint32_t (*call)(ServiceEM2*)) {
  auto* work = static_cast<LoopCall*>(QelOsalMemAlloc(sizeof(LoopCall)));
  if (work == nullptr) return kNoMemory;
  *work = {this, call};
  uint32_t handle = 0;
  const uint32_t queued = qel2::ThreadProcessorExecuteInLoop(loop, LoopCallStep, work, &handle);
  if (queued == 0x8003) {
    // No thread processor runs the loop: the caller runs it, or it does
    // not run yet.
    QelOsalMemFree(work);
    return call(this);
  }
  if (queued != 0) {
    QelOsalMemFree(work);
    qel2::PrintCode("Can't run in the Synchronization Loop's thread: 0x%04X (%s)\n", queued);
    return queued;
  }
  const uint32_t waited = qel2::TransactionWait(handle, kPiInitWaitUs);
  // The work record is deliberately not freed on this path, as LoopCallStep may still read it.
  // With keep_ set, PIProcessorOnDestroy does not delete the service either.
  if (waited != 0) {
    // It may still run: neither the call nor the service may go.
    keep_.store(1);
    qel2::PrintCode("Can't run in the Synchronization Loop's thread: 0x%04X (%s)\n", waited);
    return kTimedOut;
  }
  // The step has ended, so nothing reads the record any more. The result must be fetched before
  // the handle is forgotten.
  QelOsalMemFree(work);
  const uint32_t result = qel2::TransactionGetResult(handle);
  qel2::ThreadProcessorForgetInLoop(loop, handle);
  return result;
}

// Returns 0 once the processor is started, which does not yet mean initialized: WaitPiInitComplete
// gives that answer.
uint32_t ServiceEM2::MasterStartProcessImageProcessor() {
  QelCfgWord* pool = Param_PI_Config_Create();
  if (pool == nullptr) return Fail("Can't create auxiliary buffer for working with Process Image: 0x%04X (%s)\n", kNoMemory);
  const std::set<std::string> axisNames = AxisVariables(ini);
  // The 32-bit sizes: an image above 65535 bytes keeps its upper variables.
  uint32_t inputBytes = 0, outputBytes = 0;
  uint32_t code = QELGetProcessImageSizeEx(master, &inputBytes, &outputBytes);
  if ((code & 0x8000u) != 0) {
    QELConfigurationItemDestroy(pool);
    return Fail("Can't get process image size: 0x%04X (%s)\r\n", code);
  }
  code = Put(&pool, qel2::NewPairItem(0x807, 0xF0160003u, 0xF7FF00FFu));
  // The chain stops at the first failure, and one check below handles them all. The callbacks get
  // this service as their context, so it has to outlive the processor.
  if (code == 0) code = Put(&pool, qel2::NewCallbackItem(0x809, reinterpret_cast<void*>(&PIProcessorOnInitComplete), this));
  if (code == 0) code = Put(&pool, qel2::NewCallbackItem(0x80B, reinterpret_cast<void*>(&PIProcessorOnUpdate), this));
  if (code == 0) code = Put(&pool, qel2::NewCallbackItem(0x80A, reinterpret_cast<void*>(&PIProcessorOnDestroy), this));
  if (code != 0) {
    QELConfigurationItemDestroy(pool);
    return Fail("Can't create auxiliary buffer for working with Process Image: 0x%04X (%s)\n", code);
  }
  uint32_t count = 0;
  // A first call without an array asks for the count alone; the second fills the handles.
  code = QELMasterPiVariableList(master, nullptr, &count, 0);
  if ((code & 0x8000u) != 0) {
    QELConfigurationItemDestroy(pool);
    return Fail("Can't get number of Process Image variables: 0x%04X (%s)\n", code);
  }
  // At least one element is requested, so that a count of 0 does not turn into a zero-byte
  // allocation whose null result would look like lack of memory.
  auto* handles = static_cast<EcatV2PiVariableHandle*>(QelOsalMemAlloc((count != 0 ? count : 1) * sizeof(EcatV2PiVariableHandle)));
  if (handles == nullptr) {
    QELConfigurationItemDestroy(pool);
    return Fail("Can't allocate memory for Process Image variables' handles: 0x%04X (%s)\n", kNoMemory);
  }
  // An image without variables has nothing to list.
  if (count != 0) code = QELMasterPiVariableList(master, handles, &count, 0);
  if ((code & 0x8000u) != 0) {
    QelOsalMemFree(handles);
    QELConfigurationItemDestroy(pool);
    return Fail("Can't get Process Image variables list: 0x%04X (%s)\n", code);
  }
  pdoList.clear();
  pdoList.reserve(count);
  uint64_t inputEnd = 0, outputEnd = 0;
  for (uint32_t i = 0; i < count && (code & 0x8000u) == 0; ++i) {
    char name[1000] = {};
    // Passed by address to the name call, so it is set to the full buffer size again for each
    // variable.
    uint32_t length = sizeof name;
    uint16_t owner = 0;
    EcatV2PiVariableRecord info{};
    code = QELMasterPiVariableGetName(handles[i], name, &length);
    if ((code & 0x8000u) != 0) {
      Fail("Can't get name of the variable: 0x%04X (%s)\r\n", code);
      break;
    }
    // The name is used as a C string from here on, in the set lookup and in NewRegionItem, so a
    // terminator is forced.
    name[sizeof name - 1] = '\0';
    code = QELMasterPiVariableGetOwner(handles[i], &owner);
    if ((code & 0x8000u) != 0) {
      Fail("Can't get owner of the variable: 0x%04X (%s)\r\n", code);
      break;
    }
    code = QELMasterPiVariableGetInfoEx(handles[i], &info);
    if ((code & 0x8000u) != 0) {
      Fail("Can't get information of the variable: 0x%04X (%s)\r\n", code);
      break;
    }
    // 64-bit: a lying offset near 2^32 cannot wrap into the image.
    const uint64_t bitEnd = uint64_t{info.bitOffset} + info.bitSize;
    // Inputs need only an owner and a place inside the image; outputs must also pass the name
    // filter. With inputBytes 4, a variable at bit 24 of 8 bits ends at 32 and is taken, while one
    // at bit 25 ends at 33 and is left out.
    const bool input = info.direction != 0;
    const bool taken = owner != 0 && (input ? bitEnd <= uint64_t{inputBytes} * 8
                                            : bitEnd <= uint64_t{outputBytes} * 8 &&
                                                  (axisNames.empty() || axisNames.contains(name)));
    if (!taken) continue;
    code = Put(&pool, NewRegionItem(input ? 0x801 : 0x802, name, info.bitOffset, info.bitSize));
    if (code != 0) {
      Fail("Can't create auxiliary buffer for working with Process Image: 0x%04X (%s)\n", code);
      break;
    }
    uint16_t pdoIndex = 0;
    uint8_t subIndex = 0;
    // Both numbers start at 0, so an entry the call leaves unfilled is listed as 0 and 0.
    QELMasterPiVariableGetEntryInfo(handles[i], &pdoIndex, &subIndex);
    pdoList.push_back({owner, pdoIndex, static_cast<uint8_t>(input ? 1 : 0), info.dataType, info.bitSize, info.bitOffset});
    // Tracks the highest end bit per direction, since the order of the variables is not relied on.
    uint64_t& end = input ? inputEnd : outputEnd;
    if (bitEnd > end) end = bitEnd;
  }
  QelOsalMemFree(handles);
  if ((code & 0x8000u) != 0) {
    pdoList.clear();
    QELConfigurationItemDestroy(pool);
    return code;
  }
  // Rounds up to whole bytes: an end at bit 17 needs 3 bytes, one at 16 needs 2. The sizes reach
  // to the last variable taken, which may be less than the master's image.
  inputSize = static_cast<uint32_t>((inputEnd + 7) / 8);
  outputSize = static_cast<uint32_t>((outputEnd + 7) / 8);
  writer.SetOutputSize(outputSize);
  if (reader.SetNewBufferSize(inputSize) != QEL_FIELDBUS_OK) {
    pdoList.clear();
    QELConfigurationItemDestroy(pool);
    return Fail("Can't create auxiliary buffer for working with Process Image: 0x%04X (%s)\n", kNoMemory);
  }
  // Its OnInitComplete may come inside the start.
  piInitResult_.store(kTimedOut);
  // Clears a signal left by an earlier start, which would end the wait too soon. It has to come
  // before the start, or a completion arriving inside the start would be wiped out.
  if (piInit_ != 0) QelOsalEventReset(piInit_);
  // On failure the pool is still the caller's and is destroyed here, unlike with
  // MailboxProcessorStart, which takes its pool whatever it answers.
  code = qel2::PIProcessorStart(loop, master, pool, &piProcessor);
  if ((code & 0x8000u) != 0) {
    piProcessor = nullptr;
    pdoList.clear();
    QELConfigurationItemDestroy(pool);
    return Fail("Can't start Process Image Processor: 0x%04X (%s)\n", code);
  }
  if (piProcessor == nullptr) {
    // Nothing to exchange: no PI processor paces the cycle.
    QELConfigurationItemDestroy(pool);
    pdoList.clear();
    // Replaces the pending value, so WaitPiInitComplete answers at once instead of waiting the
    // full 20 seconds for a callback.
    piInitResult_.store(QEL_FIELDBUS_E_INTERFACE);
    return Fail("Can't start Process Image Processor: 0x%04X (%s)\n", 0x8002);
  }
  return 0;
}

void ServiceEM2::MasterStopProcessImageProcessor() {
  if (piProcessor == nullptr) return;
  // Set before the stop, because PIProcessorOnDestroy reads it to tell whether a stop is under
  // way.
  piStopping_.store(1);
  const uint32_t stopped = qel2::PIProcessorStop(loop, piProcessor);
  if ((stopped & 0x8000u) != 0) {
    // The PI processor stays with the service's callbacks: the service is
    // never freed under it.
    piStopping_.store(2);
    // piProcessor stays set here, so a later call tries the stop again.
    qel2::PrintCode("Can't stop Process Image Processor 0x%04X (%s)\n", stopped);
    return;
  }
  std::printf("Process Image Processor the stop is completed.");
  piProcessor = nullptr;
}

uint32_t ServiceEM2::WaitPiInitComplete() {
  if (piInit_ == 0) return kTimedOut;
  // Skips the wait if the callback has already stored its result. When the wait runs out, the
  // value is still 0x8018 and is returned as the time-out.
  if (piInitResult_.load() == kTimedOut) QelOsalEventWait(piInit_, kPiInitWaitUs);
  return piInitResult_.load();
}

void PIProcessorOnInitComplete(QelEm2SyncLoop*, uint32_t result, void* context) {
  auto* service = static_cast<ServiceEM2*>(context);
  if ((result & 0x8000u) != 0) {
    qel2::PrintCode("Process Image Processor initialization failed: 0x%04X (%s)\n", result);
  } else {
    std::printf("\n Ready to read/write Process Image data.");
  }
  if (service == nullptr) return;
  // The result is stored before the event is set, so a woken waiter reads the final value and not
  // the pending one.
  service->piInitResult_.store(result);
  if (service->piInit_ != 0) QelOsalEventSet(service->piInit_);
}

// Two sides must finish before the service is deleted: this callback and the release. Each is to
// add 1 to releaseHandoff_; whoever finds 1 there came second and deletes. If this callback finds
// 0, it leaves the service to the other side.
void PIProcessorOnDestroy(QelEm2SyncLoop*, uint32_t result, void* context) {
  if ((result & 0x8000u) != 0) {
    qel2::PrintCode("An error occurred while finalizing Process Image Processor: 0x%04X (%s)\n", result);
  }
  auto* service = static_cast<ServiceEM2*>(context);
  if (service == nullptr) return;
  service->pdoList.clear();
  // The end of a stop: once the service is released too, it goes.
  if (service->keep_.load() == 0 && service->piStopping_.load() != 0 && service->releaseHandoff_.fetch_add(1) == 1) {
    // Nothing may touch the service after this point, so the deletion is the last step of the
    // callback.
    HostDelete(service);
  }
}

}  // namespace Qel
