// Server states: the built-in Idle state, entering a host state (the sizes,
// the block list, the images and the blocks), leaving it, and the state
// thread that switches between them.
#include <cstring>

#include "adapters/qel_fb_adapter_info.h"
#include "server/qel_ps_internal.h"
#include "sm/qel_sm_wire.h"

namespace {

// A block-list entry: u8 type, 3 bytes of no meaning, u32 input record
// size, u32 output record size.
struct ListEntry {
  std::uint32_t type;
  std::uint32_t input;
  std::uint32_t output;
};

// Entries are three words long, so entry 2 is read from words 6, 7 and 8. The mask drops the three
// meaningless bytes beside the type. The index is not checked here: callers stay below blockCount,
// which comes from the list's size.
ListEntry EntryAt(const void* list, std::uint32_t index) {
  return ListEntry{qel_sm::LoadWord(list, 3 * index) & 0xFFu, qel_sm::LoadWord(list, 3 * index + 1),
                   qel_sm::LoadWord(list, 3 * index + 2)};
}

// Null stands both for a type beyond the table and for one without an adapter. Callers treat the
// two alike and pass over the block.
const QelPsFbAdapter* AdapterOf(const QelPsState* s, std::uint32_t type) {
  return type < QEL_PS_FB_TYPES ? s->adapters[type] : nullptr;
}

// The largest input and output records any adapter of the state may take.
void LargestRecords(const QelPsState* s, std::uint32_t* input, std::uint32_t* output) {
  *input = *output = 0;
  for (const QelPsFbAdapter* a : s->adapters) {
    if (a == nullptr) continue;
    // Preset to the upper limit, so an adapter whose sizes the call does not fill in counts with
    // that limit.
    std::uint32_t in = QEL_PS_FOREIGN_RECORD_MAX, out = QEL_PS_FOREIGN_RECORD_MAX;
    QelPsFbAdapterRecordSizes(a, &in, &out);
    if (in > *input) *input = in;
    if (out > *output) *output = out;
  }
}

// Refuses, before anything is allocated, a list that is no whole number of
// entries or too long, and images larger than the announced list can need
// (they come from the client's word alone).
std::uint32_t CheckAnnounced(const QelPsState* s, std::uint32_t listSize, std::uint32_t inputSize,
                             std::uint32_t outputSize) {
  // With 12-byte entries a list of 30 bytes leaves a remainder of 6 and is refused; the log names
  // 24, the next lower whole number of entries, as expected.
  if (listSize % QEL_PS_FB_LIST_ENTRY != 0) {
    QelProxyLogMessage("fb_meta has invalid size. Expected: %u, actual: %u",
                       listSize / QEL_PS_FB_LIST_ENTRY * QEL_PS_FB_LIST_ENTRY, listSize);
    return QEL_PS_E_FB_SIZES;
  }
  const std::uint32_t count = listSize / QEL_PS_FB_LIST_ENTRY;
  if (count > QEL_PS_MAX_BLOCKS) {
    QelProxyLogMessage("fb_meta has invalid size. Expected: %u, actual: %u",
                       QEL_PS_MAX_BLOCKS * QEL_PS_FB_LIST_ENTRY, listSize);
    return QEL_PS_E_FB_SIZES;
  }
  std::uint32_t largestIn = 0, largestOut = 0;
  LargestRecords(s, &largestIn, &largestOut);
  // Worked out in 64 bits so the product cannot wrap. The 4 is the word in front of the input
  // records: two blocks with a largest input record of 7 give a bound of 18. These are upper
  // bounds only; CheckList later demands the exact sums.
  const std::uint64_t inputBound = std::uint64_t{count} * largestIn + 4;
  const std::uint64_t outputBound = std::uint64_t{count} * largestOut;
  if (inputSize < 4 || inputSize > inputBound) {
    QelProxyLogMessage("fb_input has invalid size. Expected: %u, actual: %u",
                       static_cast<unsigned>(inputSize < 4 ? 4 : inputBound), inputSize);
    return QEL_PS_E_FB_SIZES;
  }
  if (outputSize > outputBound) {
    QelProxyLogMessage("fb_output has invalid size. Expected: %u, actual: %u", static_cast<unsigned>(outputBound),
                       outputSize);
    return QEL_PS_E_FB_SIZES;
  }
  return QEL_PS_OK;
}

// Checks the received list against the adapters and the images before any
// block is created: a record smaller than its adapter's would have the
// adapter copy past an image; the records must fill the images exactly.
std::uint32_t CheckList(QelPsState* s, const void* list) {
  // The sums start where CreateBlocks starts its offsets. Two entries of 7 input and 8 output
  // bytes give 4 + 14 = 18 and 16, which must equal the announced image sizes. They are 64 bits
  // wide so that large record sizes cannot wrap round to a matching value.
  std::uint64_t input = 4, output = 0;
  for (std::uint32_t i = 0; i < s->blockCount; ++i) {
    const ListEntry e = EntryAt(list, i);
    const QelPsFbAdapter* a = AdapterOf(s, e.type);
    if (a == nullptr) {
      QelProxyLogMessage("Fb with type %d is ignored by state %s\n", static_cast<int>(e.type), s->name);
      // An ignored block has no room in the images. CreateBlocks skips the same entries; if the
      // two differed, its offsets would no longer fit the sizes checked here.
      continue;
    }
    std::uint32_t needIn = 0, needOut = 0;
    // The sizes are minimums: an entry may announce a larger record than its adapter needs, and
    // the excess still counts in the sums.
    if (QelPsFbAdapterRecordSizes(a, &needIn, &needOut) == 0) {
      if (e.input < needIn) {
        QelProxyLogMessage("fb_input has invalid size. Expected: %u, actual: %u", needIn, e.input);
        return QEL_PS_E_FB_SIZES;
      }
      if (e.output < needOut) {
        QelProxyLogMessage("fb_output has invalid size. Expected: %u, actual: %u", needOut, e.output);
        return QEL_PS_E_FB_SIZES;
      }
    }
    input += e.input;
    output += e.output;
  }
  if (input != s->inputSize) {
    QelProxyLogMessage("fb_input has invalid size. Expected: %u, actual: %u", s->inputSize,
                       static_cast<unsigned>(input > 0xFFFFFFFFu ? 0xFFFFFFFFu : input));
    return QEL_PS_E_FB_SIZES;
  }
  if (output != s->outputSize) {
    QelProxyLogMessage("fb_output has invalid size. Expected: %u, actual: %u", s->outputSize,
                       static_cast<unsigned>(output > 0xFFFFFFFFu ? 0xFFFFFFFFu : output));
    return QEL_PS_E_FB_SIZES;
  }
  return QEL_PS_OK;
}

std::uint32_t CreateMemory(QelPsConnection* c, std::uint32_t kind, std::uint32_t size, std::uint32_t id,
                           QelSmMemory** memory) {
  if (QelSmMemoryCreate(kind, size, memory) != QEL_PS_OK) {
    *memory = nullptr;
    return QEL_PS_E_MEMORY;
  }
  // When attaching fails, the memory stays in the caller's pointer, so that QelPsStateFinalize
  // releases it.
  return QelSmConnectionAttachMemory(c->sm, *memory, id) == QEL_PS_OK ? QEL_PS_OK : QEL_PS_E_MEMORY;
}

std::uint8_t* AllocateImage(std::uint32_t size) {
  auto* image = static_cast<std::uint8_t*>(QelOsalMemAlloc(size));
  if (image != nullptr) std::memset(image, 0, size);
  return image;
}

// Steps 3 and 4 of entering: memories, images and the list.
std::uint32_t TakeList(QelPsState* s, QelPsConnection* c, std::uint32_t listSize, const void** list) {
  // The list's memory is attached before the answer goes out, because the answer tells the client
  // that it may send the list. An early return here or below leaves what was made so far in the
  // state, for QelPsStateFinalize to free.
  std::uint32_t code = CreateMemory(c, QEL_SM_RECEIVE_WHOLE, listSize, QEL_PS_MEM_FB_LIST, &s->listMemory);
  if (code != QEL_PS_OK) return code;
  QelProxyControlSend(c, QEL_PS_OP_ANSWER, 0);
  code = CreateMemory(c, QEL_SM_RECEIVE_PATCH, s->inputSize, QEL_PS_MEM_FB_INPUT, &s->inputMemory);
  if (code != QEL_PS_OK) return code;
  s->inputImage = AllocateImage(s->inputSize);
  if (s->inputImage == nullptr) return QEL_PS_E_NO_MEMORY;
  code = CreateMemory(c, QEL_SM_SEND_PATCH, s->outputSize, QEL_PS_MEM_FB_OUTPUT, &s->outputMemory);
  if (code != QEL_PS_OK) return code;
  s->outputImage = AllocateImage(s->outputSize);
  if (s->outputImage == nullptr) return QEL_PS_E_NO_MEMORY;
  s->outputData = QelSmMemoryData(s->outputMemory);
  void* data = nullptr;
  // Waits for the client's list, limited by the connection's watchdog value. By now both images
  // and their memories exist, so only the blocks remain to be made.
  if (QelPsWaitMemory(c, s->listMemory, c->watchdog.load(), &data) != QEL_PS_OK) return QEL_PS_E_MEMORY;
  *list = data;
  return QEL_PS_OK;
}

// Relies on CheckList having passed: the sums then equal the 32-bit image sizes, so the offsets
// cannot wrap. Two entries of 7 input and 8 output bytes get input offsets 4 and 11 and output
// offsets 0 and 8.
std::uint32_t CreateBlocks(QelPsState* s, QelPsConnection* c, const void* list) {
  std::uint32_t input = 4, output = 0;
  for (std::uint32_t i = 0; i < s->blockCount; ++i) {
    const ListEntry e = EntryAt(list, i);
    QelPsBlock& b = s->blocks[i];
    b.type = e.type;
    const QelPsFbAdapter* a = AdapterOf(s, e.type);
    if (a == nullptr) continue;
    const std::uint32_t code = a->Create(c->registry, &b.handle);
    if (code != QEL_PS_OK) {
      QelProxyLogMessage("Error create fb with adapter, code: %d\n", static_cast<int>(code));
      return QEL_PS_E_FB_CREATE;
    }
    // Set only after the adapter succeeded. If a later block fails, QelPsStateFinalize releases
    // exactly the blocks marked here.
    b.created = true;
    s->inputOffsets[i] = input;
    s->outputOffsets[i] = output;
    input += e.input;
    output += e.output;
  }
  return QEL_PS_OK;
}

// Room for at least one element is requested, so null means a failed allocation and not an empty
// array. The zeroing matters for the blocks: if CheckList refuses the list, Finalize walks them
// before CreateBlocks has touched them and must find created false.
template <typename T>
T* AllocateArray(std::uint32_t count) {
  const std::size_t bytes = (count != 0 ? count : 1) * sizeof(T);
  auto* p = static_cast<T*>(QelOsalMemAlloc(bytes));
  if (p != nullptr) std::memset(static_cast<void*>(p), 0, bytes);
  return p;
}

void ReleaseMemory(QelSmMemory*& memory) {
  QelSmMemoryRelease(memory);
  memory = nullptr;
}

}  // namespace

extern "C" {

// With no adapters, QelPsStateInitialize returns straight after the hook, so Idle never looks at
// sizes or creates blocks.
const QelPsStateConfig QelPsStateIdleCfg = {
    "Idle", nullptr, 0, nullptr, QelPsStateIdleOnInitialize, QelPsStateIdleOnFinalize, nullptr, nullptr};

uint32_t QelPsStateIdleOnInitialize(void*) { return QEL_PS_OK; }

// Idle serves the client here, while it is being left: each pass of the state thread through Idle
// handles a request within a limited wait, then gets back to checking the stop event.
void QelPsStateIdleOnFinalize(void*, QelPsConnection* connection) {
  QelProxyServerHandleRequest(connection, QEL_PS_IDLE_TIMEOUT_US);
}

uint32_t QelPsStateConfigure(QelPsState* state, const QelPsStateConfig* configuration) {
  if (state == nullptr || configuration == nullptr ||
      (configuration->adapterCount != 0 && configuration->adapters == nullptr)) {
    return QEL_PS_E_ARGUMENT;
  }
  // Rebuilt in place, so a second configuration keeps no adapter or name of the first.
  state->~QelPsState();
  new (state) QelPsState{};
  // Copies the pointers, not what they point to: the adapters and the user object must outlive the
  // state.
  state->config = *configuration;
  std::memcpy(state->name, configuration->name, QEL_PS_STATE_NAME);
  for (uint32_t i = 0; i < configuration->adapterCount; ++i) {
    const QelPsFbAdapter* a = configuration->adapters[i];
    // The first adapter of a type wins; later duplicates, null entries and types beyond the table
    // are passed over without an error.
    if (a != nullptr && a->type < QEL_PS_FB_TYPES && state->adapters[a->type] == nullptr) {
      state->adapters[a->type] = a;
    }
  }
  return QEL_PS_OK;
}

// Success means either a state without blocks, when no list was announced, or a running
// communication thread. On failure nothing is undone here: the caller must call QelPsStateFinalize
// whatever the result, as QelPsStatesProcessor does.
uint32_t QelPsStateInitialize(QelPsState* s, QelPsConnection* c) {
  if (s == nullptr || c == nullptr) return QEL_PS_E_ARGUMENT;
  if (s->config.OnInitialize != nullptr) s->config.OnInitialize(s->config.user);
  if (s->config.adapterCount == 0) return QEL_PS_OK;
  void* sizes = nullptr;
  if (QelSmMemoryGet(c->memories[kPsSizes], 0, &sizes) != QEL_PS_OK) return QEL_PS_OK;
  // The three words are the byte sizes of list, input image and output image, such as 24, 18 and
  // 16 for two blocks with records of 7 and 8 bytes.
  const uint32_t listSize = qel_sm::LoadWord(sizes, 0);
  if (listSize == 0) return QEL_PS_OK;
  s->inputSize = qel_sm::LoadWord(sizes, 1);
  s->outputSize = qel_sm::LoadWord(sizes, 2);
  uint32_t code = CheckAnnounced(s, listSize, s->inputSize, s->outputSize);
  const void* list = nullptr;
  if (code == QEL_PS_OK) code = TakeList(s, c, listSize, &list);
  if (code != QEL_PS_OK) return code;
  QelProxyLogMessage("Start create Fb...\n");
  // Set before the arrays exist, which is why Finalize tests blocks for null before using the
  // count.
  s->blockCount = listSize / QEL_PS_FB_LIST_ENTRY;
  QelProxyLogMessage("Fb count = %d \n", static_cast<int>(s->blockCount));
  s->blocks = AllocateArray<QelPsBlock>(s->blockCount);
  s->inputOffsets = AllocateArray<uint32_t>(s->blockCount);
  s->outputOffsets = AllocateArray<uint32_t>(s->blockCount);
  if (s->blocks == nullptr || s->inputOffsets == nullptr || s->outputOffsets == nullptr) return QEL_PS_E_NO_MEMORY;
  code = CheckList(s, list);
  if (code == QEL_PS_OK) code = CreateBlocks(s, c, list);
  if (code != QEL_PS_OK) return code;
  QelProxyLogMessage("Finish create Fb...\n");
  QelSmMemorySet(s->outputMemory);
  // Manual reset: the state thread polls it without taking the signal.
  if (QelOsalEventInitialize(&s->sendReceiveEvent, "send_recieve_event", QEL_OSAL_EVENT_MANUAL_RESET) !=
      QEL_OSAL_OK) {
    s->sendReceiveEvent = 0;
    QelProxyLogMessage("Error create send_recieve_event\n");
    return QEL_PS_E_STOP_EVENT;
  }
  // The new thread gets the state as its argument, so everything it may read is in place before it
  // is created.
  s->connection = c;
  s->messagesUsed = 0;
  s->running.store(true);
  if (QelOsalThreadCreate(QelPsCommunicationProcessor, s, "Communication processor", &s->communicationThread) !=
      QEL_OSAL_OK) {
    // A zero handle keeps Finalize from joining a thread that never started.
    s->communicationThread = 0;
    s->running.store(false);
    QelProxyLogMessage("Error create communication thread\n");
    return QEL_PS_E_START;
  }
  return QEL_PS_OK;
}

void QelPsStateFinalize(QelPsState* s, QelPsConnection* c) {
  if (s == nullptr) return;
  // The order matters: the flag is cleared and the event set so that the thread can end, and it is
  // joined before the blocks, images and memories it works on are released.
  s->running.store(false);
  if (s->sendReceiveEvent != 0) {
    QelOsalEventSet(s->sendReceiveEvent);
    if (s->communicationThread != 0) QelOsalThreadJoin(s->communicationThread);
    s->communicationThread = 0;
    QelOsalEventDestroy(s->sendReceiveEvent);
    s->sendReceiveEvent = 0;
  }
  for (uint32_t i = 0; s->blocks != nullptr && i < s->blockCount; ++i) {
    QelPsBlock& b = s->blocks[i];
    // created implies that an adapter was found for this type, so the table entry is not null.
    if (b.created) s->adapters[b.type]->Release(b.handle);
  }
  QelOsalMemFree(s->blocks);
  QelOsalMemFree(s->inputOffsets);
  QelOsalMemFree(s->outputOffsets);
  s->blocks = nullptr;
  s->inputOffsets = s->outputOffsets = nullptr;
  s->blockCount = 0;
  ReleaseMemory(s->listMemory);
  ReleaseMemory(s->inputMemory);
  ReleaseMemory(s->outputMemory);
  QelOsalMemFree(s->inputImage);
  QelOsalMemFree(s->outputImage);
  s->inputImage = s->outputImage = nullptr;
  s->inputSize = s->outputSize = 0;
  s->inputData = s->outputData = nullptr;
  s->communicationResult = 0;
  // Called last, when the state's own resources are gone. The configuration and adapter table
  // stay, so the state can be entered again.
  if (s->config.OnFinalize != nullptr) s->config.OnFinalize(s->config.user, c);
}

}  // extern "C"

void QelPsStatesProcessor(void* argument) {
  auto* c = static_cast<QelPsConnection*>(argument);
  QelPsState* const idle = &c->states[0];
  while (QelOsalEventWait(c->stopEvent, 0) != QEL_OSAL_OK) {
    QelPsState* const entered = c->requested;
    const uint32_t code = QelPsStateInitialize(entered, c);
    // A null current marks a switch not yet reported to the client. Only such a pass logs and
    // sends an answer; a repeated pass through Idle stays silent.
    const bool switched = c->current == nullptr;
    c->current = entered;
    // Idle is the default successor. It is set before the state runs and is finalized, so a
    // request made during either can still replace it for the next pass.
    c->requested = idle;
    if (!switched) {
      if (code == QEL_PS_OK) QelPsStateRun(entered, c);
    } else if (code != QEL_PS_OK) {
      // Operation 0 carries the error code as its value. The state is not run, and the next pass
      // goes to Idle.
      QelProxyControlSend(c, 0, code);
    } else {
      QelProxyLogMessage("Server switched into \"%s\" state\n", entered->name);
      // Sent only after Initialize succeeded, so the client learns of the switch once the blocks
      // exist. The value is the state's index: 1 for states[1].
      QelProxyControlSend(c, QEL_PS_OP_ENTER_STATE, static_cast<uint32_t>(entered - c->states));
      QelPsStateRun(entered, c);
    }
    // Reached on failure as well, which is what frees a half-entered state.
    QelPsStateFinalize(entered, c);
  }
}
