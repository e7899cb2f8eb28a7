// Synchronised memories, the connection that multiplexes them over one
// socket, the paced send and the receiver thread.
#include <atomic>
#include <cstring>
#include <new>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_sm_memory.h"
#include "sm/qel_sm_bounds.h"
#include "sm/qel_sm_wire.h"

using qel_sm::LoadWord;
using qel_sm::StoreWord;

// Keeps blocks of bytes in step with a peer over one socket, where a frame is an id, a body length
// and the body. A send goes from Set to the connection, which copies the block whole or builds a
// patch against the shadow. Incoming frames are read by one receiver thread, applied to the shadow
// of the memory with that id and announced through its event; Get then copies shadow to data.
// Where locks nest, frame_guard comes first, then the slot guard or a memory's guard. Memories are
// created and released separately from the connection and attached to it in between.
constexpr uint32_t kSlots = 256;

// For a patched sender, shadow is the base of the next patch. For a receiving memory it takes the
// incoming frames, and data changes only when Get copies it across.
struct QelSmMemory {
  // Bytes asked for, not rounded: size 10 has W = 3, so data and shadow take 12 bytes each and
  // frame takes 8 + 12 + 4 = 24.
  uint32_t size;
  uint32_t kind;
  uint8_t* data;    // 4W bytes, then the shadow in the same block
  uint8_t* shadow;  // 4W bytes
  QelOsalHandle event;  // receiving kinds: new data (manual reset)
  // 1 to 255 while attached, 0 otherwise.
  uint8_t id;
  QelSmConnection* connection;
  QelSmPatch patch;
  uint8_t* frame;  // header and the largest body: 8 + 4W + 4 bytes
  uint32_t frame_size;
  QelOsalHandle guard;  // around the shadow
};

struct QelSmConnection {
  // Indexed by id; slot 0 stays empty because attach refuses id 0.
  QelSmMemory* memories[kSlots] = {};
  QelOsalHandle guard = 0;  // around the slots
  QelOsalHandle socket = 0;
  // Kept so that a reconnect can start its receiver with the same value.
  int32_t priority = 0;
  // µs of the last patched send, 0 at open; shared by the memories' senders.
  std::atomic<double> last_send{0.0};
  std::atomic<uint32_t> lower_bound{QEL_SM_LOWER_BOUND_US};
  std::atomic<uint32_t> upper_bound{QEL_SM_UPPER_BOUND_US};
  uint32_t user = 0;
  QelOsalHandle thread = 0;  // 0 while no receiver was started
  // Held by the receiver from the look-up of a frame's memory until the
  // frame is applied, so a detach can wait for it.
  QelOsalHandle frame_guard = 0;
  std::atomic<QelSmMemory*> active{nullptr};  // the memory of that frame
};

namespace {

bool Receiving(uint32_t kind) { return kind == QEL_SM_RECEIVE_WHOLE || kind == QEL_SM_RECEIVE_PATCH; }

// Buffers of a block of size bytes; all or nothing.
struct Buffers {
  uint8_t* words = nullptr;  // data and shadow
  QelSmPatch patch{};
  uint8_t* frame = nullptr;
  uint32_t frame_size = 0;

  // The limit is checked before the size is rounded and doubled. Data and shadow start out equal,
  // all zero, so a new sender's first patch is triggered only by words the caller made non-zero.
  uint32_t Allocate(uint32_t size) {
    if (size > qel_sm::kMaxCapacity) return QEL_PS_E_NO_MEMORY;
    const uint32_t capacity = 4 * qel_sm::Words(size);
    words = static_cast<uint8_t*>(QelOsalMemAlloc(2 * capacity));
    frame_size = QEL_SM_FRAME_HEADER + capacity + 4;
    frame = static_cast<uint8_t*>(QelOsalMemAlloc(frame_size));
    const uint32_t patched = words != nullptr && frame != nullptr ? QelSmPatchCreate(&patch, capacity) : QEL_PS_E_NO_MEMORY;
    if (patched != QEL_PS_OK) {
      Free();
      return QEL_PS_E_NO_MEMORY;
    }
    std::memset(words, 0, 2 * capacity);
    std::memset(frame, 0, frame_size);
    return QEL_PS_OK;
  }
  void Free() {
    QelOsalMemFree(words);
    QelOsalMemFree(frame);
    QelSmPatchRelease(&patch);
    words = frame = nullptr;
  }
};

// Hands ownership of the buffers to m and overwrites its old pointers without freeing them, so a
// resize fetches those with GiveBuffers first. shadow starts capacity bytes into the block, not
// size bytes.
void TakeBuffers(QelSmMemory* m, Buffers& b) {
  m->data = b.words;
  m->shadow = b.words + b.patch.capacity;
  m->patch = b.patch;
  m->frame = b.frame;
  m->frame_size = b.frame_size;
}

// The pointers also stay in m, so the caller must replace them or free m afterwards.
Buffers GiveBuffers(QelSmMemory* m) {
  Buffers b;
  b.words = m->data;
  b.patch = m->patch;
  b.frame = m->frame;
  b.frame_size = m->frame_size;
  return b;
}

// Success is judged by the byte count alone: sent starts at 0, so a call that fails without
// setting it gives QEL_PS_E_SEND, as does a partial send.
uint32_t SendFrame(QelSmConnection* c, QelSmMemory* m, uint32_t length) {
  StoreWord(m->frame, 0, m->id);
  StoreWord(m->frame, 1, length);
  uint32_t sent = 0;
  QelOsalSocketSend(c->socket, m->frame, QEL_SM_FRAME_HEADER + length, &sent);
  return sent == QEL_SM_FRAME_HEADER + length ? QEL_PS_OK : QEL_PS_E_SEND;
}

// Reads and drops count bytes in pieces; false when the connection ended.
bool Drain(QelSmConnection* c, uint32_t count, int32_t* error) {
  uint8_t piece[QEL_SM_DRAIN_PIECE];
  while (count != 0) {
    const uint32_t n = count < sizeof piece ? count : static_cast<uint32_t>(sizeof piece);
    if (QelOsalSocketReceive(c->socket, piece, n, error) != QEL_OSAL_OK) return false;
    count -= n;
  }
  return true;
}

// Applies the body in m's frame buffer (length bytes declared, the received
// part in the buffer) to its shadow; the memory's guard held.
uint32_t ApplyFrame(QelSmMemory* m, uint32_t length, uint32_t received) {
  const uint8_t* body = m->frame + QEL_SM_FRAME_HEADER;
  if (m->kind == QEL_SM_RECEIVE_PATCH) {
    // length equals received here: TakeFrame refuses patches above capacity + 4, which is exactly
    // the room behind the header.
    const uint32_t parsed = QelSmPatchParse(&m->patch, body, length);
    if (parsed != QEL_PS_OK) {
      QelProxyLogMessage("Patch parse error: 0x%04X\n", parsed);
      return parsed;
    }
    const uint32_t applied = QelSmPatchApply(&m->patch, m->shadow);
    if (applied != QEL_PS_OK) QelProxyLogMessage("Patch apply error: 0x%04X\n", applied);
    return applied;
  }
  // A short whole block replaces only what it carries: the frame buffer
  // behind it holds nothing of this frame.
  uint32_t take = m->size;
  if (received < m->size) {
    QelProxyLogMessage("Received block size [%d] is below the block size [%d].\n", static_cast<int>(received),
                       static_cast<int>(m->size));
    take = received;
  }
  std::memcpy(m->shadow, body, take);
  return QEL_PS_OK;
}

// Reads one frame's body for m into its frame buffer and applies it; false
// (logged) ends the receiver. *rest keeps the bytes left to drop.
bool TakeFrame(QelSmConnection* c, QelSmMemory* m, uint32_t length, uint32_t* rest) {
  if (m->kind == QEL_SM_RECEIVE_PATCH && length > m->patch.capacity + 4) {
    // No valid patch is this long: refused before its bytes are awaited.
    QelProxyLogMessage("Patch parse error: 0x%04X\n", QEL_PS_E_PATCH);
    return false;
  }
  // Room is 4W + 4 bytes. For a whole block of size 10 that is 16, so a frame declaring 5000 bytes
  // has 16 read here, 10 of them used, and 4984 left in *rest for Drain.
  const uint32_t room = m->frame_size - QEL_SM_FRAME_HEADER;
  const uint32_t received = length < room ? length : room;
  int32_t error = 0;
  if (QelOsalSocketReceive(c->socket, m->frame + QEL_SM_FRAME_HEADER, received, &error) != QEL_OSAL_OK) {
    QelProxyLogMessage("Recieve body error: %d\n", error);
    return false;
  }
  *rest -= received;
  // Clears the signal of an earlier frame, so that a Get starting now waits for this one. Frames
  // are not queued: the shadow holds only the latest state.
  QelOsalEventReset(m->event);
  QelOsalCSEnter(m->guard);
  const uint32_t applied = ApplyFrame(m, length, received);
  QelOsalCSLeave(m->guard);
  // A delta carries only changed words, so once one is refused the shadow can no longer be relied
  // on to match the sender's. The event stays reset and the receiver ends.
  if (applied != QEL_PS_OK) return false;
  QelOsalEventSet(m->event);
  return true;
}

// Runs until a read fails or a frame is refused. It leaves the thread handle set, so StopReceiver
// still joins a receiver that ended by itself.
void ConnectionProcess(void* argument) {
  auto* c = static_cast<QelSmConnection*>(argument);
  for (;;) {
    uint8_t header[QEL_SM_FRAME_HEADER];
    int32_t error = 0;
    if (QelOsalSocketReceive(c->socket, header, sizeof header, &error) != QEL_OSAL_OK) {
      QelProxyLogMessage("Recieve header error: %d\n", error);
      return;
    }
    const uint32_t id = LoadWord(header, 0);
    const uint32_t length = LoadWord(header, 1);

    QelOsalCSEnter(c->frame_guard);
    QelOsalCSEnter(c->guard);
    // An id of 256 or more, an empty slot and id 0 all give null; the body is then skipped, not
    // treated as an error.
    QelSmMemory* m = id < kSlots ? c->memories[id] : nullptr;
    // Frames for a memory this side sends are dropped: its shadow is what
    // was sent last and belongs to the sending thread.
    if (m != nullptr && !Receiving(m->kind)) m = nullptr;
    c->active.store(m);
    QelOsalCSLeave(c->guard);

    uint32_t rest = length;
    const bool taken = m == nullptr || TakeFrame(c, m, length, &rest);
    c->active.store(nullptr);
    QelOsalCSLeave(c->frame_guard);
    if (!taken) return;

    // Done after frame_guard is released, so a detach or resize need not wait for unused bytes.
    // For unknown id 300 with length 5000 all 5000 are dropped, which puts the next read on a
    // header again.
    if (!Drain(c, rest, &error)) {
      QelProxyLogMessage("Recieve rest error: %d\n", error);
      return;
    }
  }
}

// Ends the receiver: the released socket fails its blocked read.
void StopReceiver(QelSmConnection* c) {
  QelOsalSocketRelease(c->socket);
  // Joining before the release could wait forever on a read that gets no data. The receiver thread
  // must not get here itself, for instance through the log callback, as it would join itself.
  if (c->thread != 0) QelOsalThreadJoin(c->thread);
  c->thread = 0;
}

}  // namespace

extern "C" {

// ---- memory ----

uint32_t QelSmMemoryCreate(uint32_t kind, uint32_t size, QelSmMemory** memory) {
  // Each later step runs only while code is still QEL_PS_OK, and *memory is written only on
  // success.
  if (memory == nullptr || kind > QEL_SM_RECEIVE_PATCH) return QEL_PS_E_ARGUMENT;
  if (size == 0) return QEL_PS_E_SIZE;
  auto* m = static_cast<QelSmMemory*>(QelOsalMemAlloc(sizeof(QelSmMemory)));
  if (m == nullptr) return QEL_PS_E_NO_MEMORY;
  std::memset(m, 0, sizeof *m);
  Buffers b;
  uint32_t code = b.Allocate(size);
  if (code == QEL_PS_OK && QelOsalCSInitialize(&m->guard, "SmMemoryActive guard") != QEL_OSAL_OK) {
    code = QEL_PS_E_GUARD;
  }
  if (code == QEL_PS_OK && Receiving(kind) &&
      QelOsalEventInitialize(&m->event, "notification event about new data", QEL_OSAL_EVENT_MANUAL_RESET) !=
          QEL_OSAL_OK) {
    code = QEL_PS_E_EVENT;
  }
  if (code != QEL_PS_OK) {
    // The zero fill above makes a non-zero guard mean that it was initialised. The event needs no
    // clean-up, being the last step that can fail.
    if (m->guard != 0) QelOsalCSDestroy(m->guard);
    b.Free();
    QelOsalMemFree(m);
    return code;
  }
  m->size = size;
  m->kind = kind;
  TakeBuffers(m, b);
  *memory = m;
  return QEL_PS_OK;
}

void QelSmMemoryRelease(QelSmMemory* memory) {
  if (memory == nullptr) return;
  // Must come first: the detach waits until the receiver has finished with this memory, after
  // which its guard, event and buffers can go.
  if (memory->connection != nullptr) QelSmConnectionDetachMemory(memory->connection, memory);
  QelOsalCSDestroy(memory->guard);
  if (memory->event != 0) QelOsalEventDestroy(memory->event);
  GiveBuffers(memory).Free();
  QelOsalMemFree(memory);
}

uint32_t QelSmMemorySize(const QelSmMemory* memory) { return memory != nullptr ? memory->size : 0; }

void* QelSmMemoryData(QelSmMemory* memory) { return memory != nullptr ? memory->data : nullptr; }

uint32_t QelSmMemoryIsAttached(const QelSmMemory* memory) {
  return memory != nullptr && memory->id != 0 && memory->connection != nullptr ? 1u : 0u;
}

uint32_t QelSmMemorySet(QelSmMemory* memory) {
  if (memory == nullptr) return QEL_PS_E_ARGUMENT;
  if (Receiving(memory->kind)) return QEL_PS_E_DIRECTION;
  if (!QelSmMemoryIsAttached(memory)) return QEL_PS_E_NOT_ATTACHED;
  return QelSmConnectionSend(memory->connection, memory);
}

// Waits for a frame newer than the last Get, then returns the memory's own data block, not a copy
// for the caller to free. The next Get overwrites it, and a resize or release frees it.
uint32_t QelSmMemoryGet(QelSmMemory* memory, uint32_t timeout, void** data) {
  if (memory == nullptr || data == nullptr) return QEL_PS_E_ARGUMENT;
  if (!Receiving(memory->kind)) return QEL_PS_E_DIRECTION;
  if (!QelSmMemoryIsAttached(memory)) return QEL_PS_E_NOT_ATTACHED;
  const QelOsalResult waited = QelOsalEventWait(memory->event, timeout);
  if (waited == QEL_OSAL_E_TIMEOUT) return QEL_PS_E_TIMEOUT;
  if (waited != QEL_OSAL_OK) return QEL_PS_E_WAIT;
  QelOsalCSEnter(memory->guard);
  std::memcpy(memory->data, memory->shadow, memory->patch.capacity);
  // Reset under the guard, after the copy: a frame applied later sets the event again, so its data
  // is not missed. If the receiver has applied a frame but not yet signalled it, the next Get
  // returns at once with the same contents.
  QelOsalEventReset(memory->event);
  QelOsalCSLeave(memory->guard);
  *data = memory->data;
  return QEL_PS_OK;
}

// Returns the size in force afterwards, so a failure shows as a result other than the size asked
// for. On success the old block is freed, and pointers from QelSmMemoryData or Get end with it.
// Sending takes neither lock, so the caller must keep sends and resizes of one memory apart.
uint32_t QelSmMemoryResize(QelSmMemory* memory, uint32_t size) {
  if (memory == nullptr) return 0;
  if (size == 0 || size == memory->size) return memory->size;
  Buffers b;
  if (b.Allocate(size) != QEL_PS_OK) return memory->size;
  const uint32_t common = b.patch.capacity < memory->patch.capacity ? b.patch.capacity : memory->patch.capacity;
  // The receiver may be writing the old buffers of an attached memory.
  QelSmConnection* c = memory->connection;
  // The receiver reads a body into the frame buffer under frame_guard alone, so the memory's guard
  // would not be enough. The wait can last as long as that body takes to arrive.
  if (c != nullptr) QelOsalCSEnter(c->frame_guard);
  QelOsalCSEnter(memory->guard);
  // Data and shadow are copied separately because the shadow's offset changes with the capacity.
  // Growing from 8 to 16 bytes moves it from offset 8 to 16 and leaves bytes 8 to 15 of both zero.
  std::memcpy(b.words, memory->data, common);
  std::memcpy(b.words + b.patch.capacity, memory->shadow, common);
  Buffers old = GiveBuffers(memory);
  TakeBuffers(memory, b);
  memory->size = size;
  QelOsalCSLeave(memory->guard);
  if (c != nullptr) QelOsalCSLeave(c->frame_guard);
  old.Free();
  return memory->size;
}

// ---- connection ----

uint32_t QelSmConnectionOpen(QelSmConnection** connection, QelOsalHandle socket, uint32_t user) {
  // The connection takes over the socket only on success; on an error it is still the caller's to
  // release.
  if (connection == nullptr) return QEL_PS_E_ARGUMENT;
  void* raw = QelOsalMemAlloc(sizeof(QelSmConnection));
  if (raw == nullptr) return QEL_PS_E_NO_MEMORY;
  // Constructed in place because the raw allocation holds atomics and default values; hence the
  // explicit destructor call before each free.
  auto* c = new (raw) QelSmConnection;
  if (QelOsalCSInitialize(&c->guard, "SmConnection memories guard") != QEL_OSAL_OK ||
      QelOsalCSInitialize(&c->frame_guard, "SmConnection frame guard") != QEL_OSAL_OK) {
    if (c->guard != 0) QelOsalCSDestroy(c->guard);
    c->~QelSmConnection();
    QelOsalMemFree(raw);
    return QEL_PS_E_GUARD;
  }
  c->socket = socket;
  c->user = user;
  *connection = c;
  return QEL_PS_OK;
}

// Expects no receiver to be running, since the stored thread handle is overwritten. Frames may
// arrive before this returns, so receiving memories are best attached beforehand: frames for an
// empty slot are dropped.
uint32_t QelSmConnectionStart(QelSmConnection* connection, int32_t priority) {
  if (connection == nullptr) return QEL_PS_E_ARGUMENT;
  connection->priority = priority;
  if (QelOsalThreadCreate(ConnectionProcess, connection, "SmConnection processor", &connection->thread) !=
      QEL_OSAL_OK) {
    connection->thread = 0;
    return QEL_PS_E_THREAD;
  }
  if (QelOsalThreadSetSchedParam(connection->thread, QEL_OSAL_SCHED_FIFO, priority + 2) != QEL_OSAL_OK) {
    // The thread is already running at this point and its handle is kept, so Close or Reconnect
    // still has to end it.
    return QEL_PS_E_SCHEDULING;
  }
  return QEL_PS_OK;
}

// Releases the old socket and takes over the new one. Slots, shadows, bounds and last_send are
// kept, so the next patch is still built against what was sent before.
uint32_t QelSmConnectionReconnect(QelSmConnection* connection, QelOsalHandle socket) {
  if (connection == nullptr) return QEL_PS_E_ARGUMENT;
  StopReceiver(connection);
  connection->socket = socket;
  return QelSmConnectionStart(connection, connection->priority);
}

uint32_t QelSmConnectionAttachMemory(QelSmConnection* connection, QelSmMemory* memory, uint32_t id) {
  if (connection == nullptr || memory == nullptr) return QEL_PS_E_ARGUMENT;
  if (id == 0 || id >= kSlots) return QEL_PS_E_ID;
  QelOsalCSEnter(connection->guard);
  uint32_t code = QEL_PS_E_ATTACHED;
  // Both must be free: a slot holds one memory, and a memory belongs to one connection at a time.
  if (connection->memories[id] == nullptr && memory->connection == nullptr) {
    memory->id = static_cast<uint8_t>(id);
    memory->connection = connection;
    connection->memories[id] = memory;
    code = QEL_PS_OK;
  }
  QelOsalCSLeave(connection->guard);
  return code;
}

uint32_t QelSmConnectionDetachMemory(QelSmConnection* connection, QelSmMemory* memory) {
  if (connection == nullptr || memory == nullptr) return QEL_PS_E_ARGUMENT;
  QelOsalCSEnter(connection->guard);
  const bool attached = memory->connection == connection && connection->memories[memory->id] == memory;
  const bool in_frame = attached && connection->active.load() == memory;
  if (attached) {
    connection->memories[memory->id] = nullptr;
    memory->id = 0;
    memory->connection = nullptr;
  }
  QelOsalCSLeave(connection->guard);
  // Waited for only after the slot guard is released: the receiver takes that guard while holding
  // frame_guard, so waiting with it held could deadlock.
  if (in_frame) {
    // The receiver looked it up before the unlink; it is done once it lets go.
    QelOsalCSEnter(connection->frame_guard);
    QelOsalCSLeave(connection->frame_guard);
  }
  return attached ? QEL_PS_OK : QEL_PS_E_NOT_ATTACHED;
}

// Applies from the next patched send; 0 turns the pacing off.
uint32_t QelSmConnectionSetCommunicationLowerBound(QelSmConnection* connection, uint32_t us) {
  if (connection != nullptr) connection->lower_bound.store(us);
  return QEL_PS_OK;
}

// No timer runs behind this bound: a keep-alive goes out only when the caller calls Set after it
// has passed.
uint32_t QelSmConnectionSetCommunicationUpperBound(QelSmConnection* connection, uint32_t us) {
  if (connection != nullptr) connection->upper_bound.store(us);
  return QEL_PS_OK;
}

uint32_t QelSmConnectionSend(QelSmConnection* connection, QelSmMemory* memory) {
  if (connection == nullptr || memory == nullptr) return QEL_PS_E_ARGUMENT;
  // Whole blocks are sent on each call; they neither obey the bounds nor move last_send.
  if (memory->kind == QEL_SM_SEND_WHOLE) {
    std::memcpy(memory->frame + QEL_SM_FRAME_HEADER, memory->data, memory->size);
    return SendFrame(connection, memory, memory->size);
  }
  const double now = QelOsalTimeStampUsWA();
  const double since = now - connection->last_send.load();
  // Reports success with nothing sent. The shadow is untouched, so the change goes out with the
  // first Set after the bound. With a bound of 500, a send at 1000 by one memory also holds back
  // another's at 1300, but not at 1500.
  if (since < connection->lower_bound.load()) return QEL_PS_OK;
  QelSmPatch& patch = memory->patch;
  QelSmPatchGet(&patch, memory->shadow, memory->data);
  // Length 4 is the op word alone; a delta or full patch has at least one value behind it.
  if (patch.length == 4) {
    // Nothing changed: only a keep-alive once the upper bound has passed.
    if (since <= connection->upper_bound.load()) return QEL_PS_OK;
  } else {
    std::memcpy(memory->shadow, memory->data, patch.capacity);
  }
  std::memcpy(memory->frame + QEL_SM_FRAME_HEADER, patch.buffer, patch.length);
  connection->last_send.store(now);
  return SendFrame(connection, memory, patch.length);
}

// Attached memories are unlinked, not freed; their owner still releases them. No other thread may
// be sending or attaching, as the connection itself is freed here.
void QelSmConnectionClose(QelSmConnection* connection) {
  if (connection == nullptr) return;
  StopReceiver(connection);
  QelOsalCSEnter(connection->guard);
  for (QelSmMemory*& m : connection->memories) {
    if (m == nullptr) continue;
    m->id = 0;
    m->connection = nullptr;
    m = nullptr;
  }
  QelOsalCSLeave(connection->guard);
  QelOsalCSDestroy(connection->frame_guard);
  QelOsalCSDestroy(connection->guard);
  connection->~QelSmConnection();
  QelOsalMemFree(connection);
}

}  // extern "C"

// Both output pointers must be valid. The bounds are read one after the other, so a concurrent
// change may show in only one of them.
void QelSmConnectionBounds(const QelSmConnection* connection, uint32_t* lower, uint32_t* upper) {
  *lower = connection->lower_bound.load();
  *upper = connection->upper_bound.load();
}
