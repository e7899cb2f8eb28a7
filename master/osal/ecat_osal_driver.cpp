// Built-in frame driver: one device item per key behind the driver table,
// reaching the kernel frame driver through a replaceable device layer.
#include "ecat_osal_driver.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "ecat_atomic.h"

// The stand-in device layer, present only in builds that link it.
extern "C" const EcatDrvDeviceLayer* QelFrameDriverStandInLayer(void) __attribute__((weak));

namespace {

using ecat_atomic::Load;
using ecat_atomic::Store;
// Each counter word is added to atomically but without ordering against other data, so a reader
// may see the frame count updated before the byte count. Counts wrap at 32 bits.
void Count(uint32_t& counter, uint32_t amount) { __atomic_fetch_add(&counter, amount, __ATOMIC_RELAXED); }

// The statistics record is handled as an array of 32-bit words, so that resetting, summing and
// subtracting are plain loops. A field of another width would be split by them.
constexpr uint32_t kStatisticsWords = sizeof(tagEcatDriverStatistics) / sizeof(uint32_t);

uint32_t* Words(tagEcatDriverStatistics* statistics) { return reinterpret_cast<uint32_t*>(statistics); }

}  // namespace

struct EcatDrvChannel {
  int fd;  // -1 when closed
  char path[ECAT_DRV_PATH_SIZE];
  tagEcatDriverStatistics counters;
};

struct EcatDrvItem;

struct EcatDrvRxThread {
  EcatDrvItem* item;
  EcatDrvRecvCallback callback;
  void* callbackUser;
  // Set once pthread_create has succeeded and cleared only after the join, so CloseItem joins only
  // a thread that was started. ResetItem leaves it alone.
  uint8_t running;
  uint8_t stop;
  // Even while callback and callbackUser are consistent; the receive thread
  // never calls a new callback with the old user data.
  uint32_t sequence;
  int32_t priority;  // chosen by the thread, -1 before
};

// The table handed to callers lies inside the item and its last member points back to the item, so
// an item must never be copied or moved.
struct EcatDrvItem {
  uint32_t key;
  EcatDrvChannel channel[2];
  tagEcatDriver table;
  EcatDrvRxThread rx;
  // Successful opens since the last reset; at zero, ecat_open starts with cleared channels and
  // counters.
  uint32_t openCount;
  pthread_t thread;
  // Channel sums at the last statistics reset. Reported values are the current sums minus these:
  // 120 frames at the reset and 150 now are reported as 30.
  tagEcatDriverStatistics base;
  EcatDrvItem* next;
};

namespace {

// Guards the item list and the filling of the static item. EcatDrvDelete holds it while it joins
// the receive thread, so a receive callback must not need it.
pthread_mutex_t device_item_mutex = PTHREAD_MUTEX_INITIALIZER;
EcatDrvItem device_item_static;  // key 0
bool device_item_static_filled = false;
EcatDrvItem* device_item_first = nullptr;

// Listing buffers, overwritten by every listing.
pthread_mutex_t adapter_list_mutex = PTHREAD_MUTEX_INITIALIZER;
EcatDrvChar adapter_names[ECAT_DRV_LIST_MAX][ECAT_DRV_LIST_NAME_MAX + 1];
EcatDrvChar* adapter_name_pointers[ECAT_DRV_LIST_MAX];

// ---- Device layer. ----

int DefaultList(void (*each)(const char* name, void* context), void* context) {
  DIR* folder = opendir(ECAT_DRV_DEVICE_FOLDER);
  if (folder == nullptr) return -1;
  while (const struct dirent* entry = readdir(folder)) each(entry->d_name, context);
  closedir(folder);
  return 0;
}
int DefaultOpen(const char* path, int flags) { return open(path, flags); }
int DefaultIoctl(int fd, unsigned long request, unsigned long argument) { return ioctl(fd, request, argument); }
// The bytes passed are a frame descriptor that points to the frame, not the frame itself, so the
// count is no frame length.
ssize_t DefaultWrite(int fd, const void* descriptor, size_t count) { return write(fd, descriptor, count); }
// The kernel frame driver takes the mode in place of the count.
ssize_t DefaultRead(int fd, void* buffer, size_t /*size*/, int mode) {
  // The third argument is 0 from ecat_recv_frame and 1 from drv_fun, so it does not limit how much
  // is written; the callers have to bring room for a whole frame.
  return read(fd, buffer, static_cast<size_t>(mode));
}
int DefaultClose(int fd) { return close(fd); }

const EcatDrvDeviceLayer kDefaultLayer = {DefaultList, DefaultOpen, DefaultIoctl, DefaultWrite, DefaultRead,
                                          DefaultClose};

const EcatDrvDeviceLayer* g_layer = nullptr;

// The layer is chosen at the first call and then kept until EcatDrvSetDeviceLayer replaces it;
// changing the environment variable later does not change the choice.
const EcatDrvDeviceLayer* Layer() {
  const EcatDrvDeviceLayer* layer = Load(g_layer);
  if (layer != nullptr) return layer;
  layer = &kDefaultLayer;
  // End-to-end tests that load the library by name pick the stand-in here.
  const char* choice = getenv("QEL_FRAME_DRIVER_STANDIN");
  // The entry is a weak symbol and is null when nothing defines it, so it has to be tested before
  // the call.
  if (QelFrameDriverStandInLayer != nullptr && choice != nullptr && strcmp(choice, "1") == 0)
    layer = QelFrameDriverStandInLayer();
  const EcatDrvDeviceLayer* expected = nullptr;
  // Two threads may choose at the same time, or a layer may be set meanwhile. The exchange stores
  // only over null; on failure expected holds the layer that got in first, and all use that one.
  if (!__atomic_compare_exchange_n(&g_layer, &expected, layer, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return expected;
  return layer;
}

void SleepMs(long ms) {
  // ms must stay below 1000, because nanosleep refuses a nanosecond part of a full second or more.
  // A signal may end the pause early.
  struct timespec pause = {0, ms * 1000000L};
  nanosleep(&pause, nullptr);
}

// ---- Items. ----

void ResetChannels(EcatDrvItem* item) {
  // This only marks the channels closed and closes no descriptor; an open one must be closed
  // before, or it is lost.
  for (EcatDrvChannel& channel : item->channel) {
    Store(channel.fd, -1);
    memset(channel.path, 0, sizeof channel.path);
    for (uint32_t i = 0; i < kStatisticsWords; ++i) Store(Words(&channel.counters)[i], 0u);
  }
  for (uint32_t i = 0; i < kStatisticsWords; ++i) Store(Words(&item->base)[i], 0u);
}

// Fresh state of an item: what lookup hands out.
void ResetItem(EcatDrvItem* item) {
  // Clears the stop flag too, so a running receive thread must be joined first, or it would miss
  // the request. Key, table, list link and sequence keep their values.
  ResetChannels(item);
  item->openCount = 0;
  item->rx.callback = nullptr;
  item->rx.callbackUser = nullptr;
  Store(item->rx.stop, uint8_t{0});
  Store(item->rx.priority, -1);
}

uint32_t SumWord(EcatDrvItem* item, uint32_t word) {
  return Load(Words(&item->channel[0].counters)[word]) + Load(Words(&item->channel[1].counters)[word]);
}

// Moves the base instead of clearing the counters, so an addition made by another thread at the
// same moment is not overwritten.
void ResetStatistics(EcatDrvItem* item) {
  for (uint32_t i = 0; i < kStatisticsWords; ++i) Store(Words(&item->base)[i], SumWord(item, i));
}

// Closes the channels and stops the thread; the item itself stays, so tables
// handed out for it remain valid until EcatDrvDelete.
uint32_t CloseItem(EcatDrvItem* item) {
  if (Load(item->rx.running) != 0) {
    // The receive thread cannot wait for itself.
    if (pthread_equal(pthread_self(), item->thread)) return ECAT_E_SYSCALL;
    // The thread looks at this flag only between reads, so the join below lasts until its current
    // read and callback have returned. It comes before the descriptors are closed, so that the
    // thread never reads from a closed or reused number.
    Store(item->rx.stop, uint8_t{1});
    if (pthread_join(item->thread, nullptr) != 0) return ECAT_E_SYSCALL;
    Store(item->rx.running, uint8_t{0});
  }
  const EcatDrvDeviceLayer* layer = Layer();
  for (EcatDrvChannel& channel : item->channel) {
    const int fd = Load(channel.fd);
    if (fd >= 0) layer->close(fd);
  }
  ResetItem(item);
  return ECAT_S_NOERROR;
}

// Keeps the low byte of each unit and at most size - 1 characters, and always terminates, so size
// must be at least 1. The result can differ from the name: 0x0141 becomes 'A' (0x41). That is why
// ecat_open checks the name before it builds a path.
void NarrowName(const EcatDrvChar* name, char* out, size_t size) {
  size_t i = 0;
  for (; i + 1 < size && name[i] != 0; ++i) out[i] = static_cast<char>(name[i] & 0xFF);
  out[i] = '\0';
}

// ---- Built-in operations. ----

uint32_t ecat_close(void* user) {
  if (user == nullptr) return ECAT_E_INVALIDPOINTER;
  return CloseItem(static_cast<EcatDrvItem*>(user));
}

// The name for a diagnostic line: cut, and without control characters (it
// may come from a remote client).
void PrintableName(const EcatDrvChar* name, char* out, size_t size) {
  // Narrowing comes first so that the test sees the bytes really printed: 0x010A is cut to a line
  // feed and then becomes '?'.
  NarrowName(name, out, size);
  for (char* c = out; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) > 0x7E) *c = '?';
}

// A refused adapter, and what an adapter name must be with the device layer
// in use. On stderr, with the driver's other diagnostics: the codes (0x8002,
// 0x8806) do not say that the name is at fault.
void ReportAdapter(const EcatDrvChar* name, const char* what) {
  char text[40];
  PrintableName(name, text, sizeof text);
  // (Not by calling the stand-in's entry: a build without it may not see it
  // as null.)
  const char* choice = getenv("QEL_FRAME_DRIVER_STANDIN");
  const bool standIn = Layer() != &kDefaultLayer && choice != nullptr && strcmp(choice, "1") == 0;
  fprintf(stderr, "Adapter '%s' %s: %s (at most %u characters, EcatGetAdapterList lists them).\n", text, what,
          standIn ? "with the raw-socket stand-in of the frame driver, an adapter is qel_<ifname> of a network "
                    "interface"
                  : "an adapter is a device /dev/qel_<name> of the kernel frame driver, named qel_<name>",
          static_cast<unsigned>(ECAT_DRV_NAME_MAX));
}

uint32_t ecat_open(void* user, const EcatDrvChar* name, uint16_t channel) {
  auto* item = static_cast<EcatDrvItem*>(user);
  if (item == nullptr || name == nullptr) {
    char text[32] = "(null)";
    if (name != nullptr) PrintableName(name, text, sizeof text);
    fprintf(stderr, "ecat_open error %p %s\n", user, text);
    return ECAT_E_INVALIDPOINTER;
  }
  if (channel > 1) return ECAT_E_INVALIDARG;
  // Names come from clients, remote ones too: only adapter names reach open().
  if (!EcatDrvAdapterNameIsValid(name)) {
    ReportAdapter(name, "is no adapter name");
    return ECAT_E_INVALIDARG;
  }
  EcatDrvChannel& block = item->channel[channel];
  if (Load(block.fd) >= 0) return ECAT_E_INVALIDARG;  // already open: keep its descriptor
  // Only the first open may clear the channels; for the second one this would set the descriptor
  // of the channel already open to -1 and lose it.
  if (item->openCount == 0) ResetChannels(item);

  char path[ECAT_DRV_PATH_SIZE];
  // Copied without its terminator, so the name follows directly. No slash is inserted, so the
  // folder text has to end with one.
  memcpy(path, ECAT_DRV_DEVICE_FOLDER, sizeof ECAT_DRV_DEVICE_FOLDER - 1);
  NarrowName(name, path + sizeof ECAT_DRV_DEVICE_FOLDER - 1, sizeof path - (sizeof ECAT_DRV_DEVICE_FOLDER - 1));
  memcpy(block.path, path, sizeof path);

  const EcatDrvDeviceLayer* layer = Layer();
  const int fd = layer->open(path, O_RDWR);
  if (fd < 0) {
    // Saved at once, because the output below may change errno.
    const int error = errno;
    fprintf(stderr, "open %s fail, %d\n", path, fd);
    ReportAdapter(name, error == ENOENT || error == ENODEV ? "does not exist" : "cannot be opened");
    // A failed open resets the whole item: the other channel is closed and the receive thread
    // stopped as well.
    CloseItem(item);
    return ECAT_E_SYSCALL;
  }
  if (layer->ioctl(fd, ECAT_DRV_ATTACH_IOCTL, 0) != 0) {
    fprintf(stderr, "attach network device failed\n");
    ReportAdapter(name, "was refused by the frame driver");
    // The descriptor is not yet in the channel, so CloseItem would not find it and it has to be
    // closed here.
    layer->close(fd);
    CloseItem(item);
    return ECAT_E_SYSCALL;
  }
  // Published only after the attach has succeeded, because a waiting receive thread starts to read
  // channel 0 as soon as it sees a descriptor.
  Store(block.fd, fd);
  ++item->openCount;
  // The base covers both channels, so opening the second one restarts the reported statistics of
  // the first too.
  ResetStatistics(item);
  return ECAT_S_NOERROR;
}

uint32_t ecat_is_opened(void* user, uint8_t* opened) {
  if (user == nullptr || opened == nullptr) return ECAT_E_INVALIDPOINTER;
  *opened = Load(static_cast<EcatDrvItem*>(user)->channel[0].fd) >= 0 ? 1 : 0;
  return ECAT_S_NOERROR;
}

uint32_t ecat_send_frame(void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
  auto* item = static_cast<EcatDrvItem*>(user);
  if (item == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  // The address rewrite needs a whole Ethernet header.
  if (channel > 1 || length < 14) return ECAT_E_INVALIDARG;
  EcatDrvChannel& block = item->channel[channel];
  // The caller's buffer is changed in place: the destination becomes the broadcast address and the
  // source all zeros. The bytes from offset 12, where the EtherType starts, stay as they are.
  memset(frame, 0xFF, 6);
  memset(frame + 6, 0, 6);
  const EcatDrvFrameDescriptor descriptor = {0, length, frame};
  const int fd = Load(block.fd);
  // A negative result is an error, not a frame taken.
  const ssize_t written = fd >= 0 ? Layer()->write(fd, &descriptor, 3) : 0;
  // A closed channel gives 0 above and so counts as a send error like a failed write.
  if (written <= 0) {
    Count(block.counters.sendErrors, 1);
    return ECAT_E_CANTSENDFRAME;
  }
  Count(block.counters.framesSent, 1);
  Count(block.counters.bytesSent, length);
  return ECAT_S_NOERROR;
}

// The channel is an input here, and length is written only when a frame was received.
uint32_t ecat_recv_frame(void* user, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel) {
  auto* item = static_cast<EcatDrvItem*>(user);
  if (item == nullptr || buffer == nullptr || length == nullptr || channel == nullptr) return ECAT_E_INVALIDPOINTER;
  // The kernel frame driver writes a whole frame whatever the room.
  if (*channel > 1 || size < ECAT_DRV_MIN_RECV_BUFFER) return ECAT_E_INVALIDARG;
  EcatDrvChannel& block = item->channel[*channel];
  const int fd = Load(block.fd);
  const ssize_t got = fd >= 0 ? Layer()->read(fd, buffer, size, 0) : -1;
  // Zero means no frame is waiting. The caller gets the same code as for an error, but the error
  // counter stays unchanged, so only the statistics tell the two apart.
  if (got == 0) return ECAT_E_CANTRECVFRAME;
  // A closed channel ends here as -1. A result larger than the buffer is refused before it could
  // be handed out as a length.
  if (got < 0 || got > static_cast<ssize_t>(size)) {
    Count(block.counters.receiveErrors, 1);
    return ECAT_E_CANTRECVFRAME;
  }
  *length = static_cast<uint16_t>(got);
  Count(block.counters.framesReceived, 1);
  Count(block.counters.bytesReceived, static_cast<uint32_t>(got));
  return ECAT_S_NOERROR;
}

uint32_t ecat_get_statistics(void* user, tagEcatDriverStatistics* statistics) {
  auto* item = static_cast<EcatDrvItem*>(user);
  if (item == nullptr || statistics == nullptr) return ECAT_E_INVALIDPOINTER;
  Words(statistics)[0] = 0;
  // Word 0 is left out and always reported as 0. The unsigned subtraction stays right when a
  // counter wraps: a base of 0xFFFFFFF0 and a sum of 0x10 give 32.
  for (uint32_t i = 1; i < kStatisticsWords; ++i)
    Words(statistics)[i] = SumWord(item, i) - Load(Words(&item->base)[i]);
  return ECAT_S_NOERROR;
}

uint32_t ecat_reset_statistics(void* user) {
  if (user == nullptr) return ECAT_E_INVALIDPOINTER;
  ResetStatistics(static_cast<EcatDrvItem*>(user));
  return ECAT_S_NOERROR;
}

uint32_t ecat_get_link_state(void* user, uint8_t* up) {
  if (user == nullptr || up == nullptr) return ECAT_E_INVALIDPOINTER;
  *up = 1;
  return ECAT_S_NOERROR;
}

struct ListContext {
  uint16_t count;
};

void ListEntry(const char* name, void* context) {
  auto* list = static_cast<ListContext*>(context);
  // The scan stops one past the longest allowed name, enough to tell that a name is too long. The
  // minimum of 5 is the four prefix characters and at least one more.
  const size_t length = strnlen(name, ECAT_DRV_LIST_NAME_MAX + 1);
  // Never more names or longer names than the buffers hold.
  if (list->count >= ECAT_DRV_LIST_MAX || length < 5 || length > ECAT_DRV_LIST_NAME_MAX ||
      strncmp(name, ECAT_DRV_ADAPTER_PREFIX, 4) != 0)
    return;
  EcatDrvChar* slot = adapter_names[list->count];
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into large unit
  // values.
  for (size_t i = 0; i < length; ++i) slot[i] = static_cast<unsigned char>(name[i]);
  slot[length] = 0;
  adapter_name_pointers[list->count] = slot;
  ++list->count;
}

// The names stay in static buffers that the caller must not free and that the next listing
// overwrites, also one made by another thread. If the folder cannot be listed, the count stays 0.
uint32_t ecat_get_adapterslist(tagEcatDriver* /*table*/, EcatDrvChar*** names, uint16_t* count) {
  if (names == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = 0;
  ListContext list = {0};
  pthread_mutex_lock(&adapter_list_mutex);
  const int rc = Layer()->list(ListEntry, &list);
  *names = adapter_name_pointers;
  pthread_mutex_unlock(&adapter_list_mutex);
  if (rc != 0) {
    perror(ECAT_DRV_DEVICE_FOLDER);
    return ECAT_S_NOMOREITEMS;
  }
  *count = list.count;
  return ECAT_S_NOERROR;
}

uint32_t ecat_is_available(tagEcatDriver* /*table*/, uint8_t* available) {
  if (available == nullptr) return ECAT_E_INVALIDPOINTER;
  *available = 1;
  return ECAT_S_NOERROR;
}

// The default gives way to the environment variable, and both to the ini file: with 70 in the
// environment and 80 in the file the result is 80. A variable that is not a number counts as 0, as
// atoi returns.
int32_t ReadPriority() {
  int32_t priority = ECAT_DRV_DEFAULT_PRIORITY;
  if (const char* text = getenv("ECAT_NETDRV_PRIORITY")) priority = atoi(text);
  EcatIniParserEx* engine = EcatIniParserExCreate();
  if (engine == nullptr) return priority;
  int32_t configured = INT32_MIN;  // unchanged: the key is not there
  if (EcatIniParserExAttachLookUpVariable(engine, "QELMaster", "DrvRxPriority", ECAT_INI_KIND_INT, &configured,
                                          sizeof configured) == ECAT_S_NOERROR &&
      EcatOsalParseMasterIniFile(engine) == ECAT_S_NOERROR && configured != INT32_MIN)
    priority = configured;
  // The parser was given the address of the local variable above, so it has to go before this
  // function returns.
  EcatIniParserExDestroy(engine);
  return priority;
}

void* drv_fun(void* argument) {
  auto* rx = static_cast<EcatDrvRxThread*>(argument);
  EcatDrvItem* item = rx->item;
  // Read once at the start of each thread; a changed setting takes effect only when the item is
  // closed and a new thread is started.
  const int32_t priority = ReadPriority();
  Store(rx->priority, priority);
  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = priority;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) fprintf(stderr, "Warning: frame receive thread runs without priority %d, error %d\n", priority, rc);

  // One buffer serves every frame. The callback gets a pointer to it, and the next read overwrites
  // it, so data needed later must be copied in the callback.
  uint8_t buffer[ECAT_DRV_RX_BUFFER];
  const EcatDrvDeviceLayer* layer = Layer();
  tagEcatDriverStatistics& counters = item->channel[0].counters;
  while (Load(rx->stop) == 0) {
    // Loaded again in each pass, so a callback may be set before the channel is opened. Only
    // channel 0 is served by this thread.
    const int fd = Load(item->channel[0].fd);
    if (fd < 0) {  // not open yet: wait for it without spinning
      SleepMs(1);
      continue;
    }
    const ssize_t got = layer->read(fd, buffer, sizeof buffer, 1);
    if (got < 0 || got > static_cast<ssize_t>(sizeof buffer)) {
      Count(counters.receiveErrors, 1);
      SleepMs(1);  // a failing device must not pin a real-time thread
      continue;
    }
    // There is no pause here: waiting for a frame is left to the read. A device layer that returns
    // 0 at once would make this loop spin.
    if (got == 0) continue;
    Count(counters.framesReceived, 1);
    Count(counters.bytesReceived, static_cast<uint32_t>(got));
    EcatDrvRecvCallback callback;
    void* callbackUser;
    uint32_t before;
    // Repeats until both values belong together. If the sequence was 4 and ecat_set_callback steps
    // in, it becomes 5 and then 6; the reader sees an odd or changed number and loads the pair
    // again.
    do {
      before = Load(rx->sequence);
      callback = Load(rx->callback);
      callbackUser = Load(rx->callbackUser);
    } while ((before & 1u) != 0 || Load(rx->sequence) != before);
    // With no callback set the frame is still counted and then dropped.
    if (callback != nullptr) callback(callbackUser, buffer, static_cast<uint16_t>(got), 0);
  }
  return nullptr;
}

// Sets or replaces the callback and starts the receive thread on first use. Null is refused, so a
// callback is taken away only by closing the item.
uint32_t ecat_set_callback(void* user, EcatDrvRecvCallback callback, void* callbackUser) {
  auto* item = static_cast<EcatDrvItem*>(user);
  if (item == nullptr || callback == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatDrvRxThread& rx = item->rx;
  // Makes the sequence odd while the pair changes; the second step below makes it even again. The
  // step is a load and a store, not one atomic addition, so calls for the same item must not
  // overlap.
  Store(rx.sequence, Load(rx.sequence) + 1);
  Store(rx.callback, callback);
  Store(rx.callbackUser, callbackUser);
  Store(rx.sequence, Load(rx.sequence) + 1);
  // Has to be cleared before the thread starts, which would otherwise leave its loop at once.
  Store(rx.stop, uint8_t{0});
  if (Load(rx.running) == 0) {
    rx.item = item;
    if (pthread_create(&item->thread, nullptr, drv_fun, &rx) != 0) return ECAT_E_SYSCALL;
    Store(rx.running, uint8_t{1});
  }
  return ECAT_S_NOERROR;
}

void InitItem(EcatDrvItem* item, uint32_t key) {
  memset(item, 0, sizeof *item);
  item->key = key;
  // Filled by position, so the order must match the members of tagEcatDriver. The last entry is
  // the user pointer that the operations take as their first argument.
  item->table = {ecat_open,           ecat_close,          ecat_is_opened,        ecat_send_frame,
                 ecat_recv_frame,     ecat_get_statistics, ecat_reset_statistics, ecat_get_link_state,
                 ecat_get_adapterslist, ecat_is_available, ecat_set_callback,     item};
  ResetItem(item);
}

}  // namespace

extern "C" {

const EcatDrvDeviceLayer* EcatDrvSetDeviceLayer(const EcatDrvDeviceLayer* layer) {
  // Makes the choice if none was made yet, so the result is never null and can be passed back to
  // restore the layer. Switch only while no channel is open: descriptors are closed through the
  // layer in use at that time, while a running receive thread keeps the one it started with.
  const EcatDrvDeviceLayer* previous = Layer();
  Store(g_layer, layer != nullptr ? layer : &kDefaultLayer);
  return previous;
}

const EcatDrvDeviceLayer* EcatDrvDefaultDeviceLayer(void) { return &kDefaultLayer; }

// Accepts the prefix followed by at least one letter, digit, '_', '-' or '.', in ASCII. A slash is
// not among them, so the name cannot lead out of the device folder.
int EcatDrvAdapterNameIsValid(const EcatDrvChar* name) {
  if (name == nullptr) return 0;
  static const char kPrefix[] = ECAT_DRV_ADAPTER_PREFIX;
  size_t length = 0;
  for (; name[length] != 0; ++length) {
    const EcatDrvChar unit = name[length];
    if (length >= ECAT_DRV_NAME_MAX || unit > 0x7F) return 0;
    if (length < sizeof kPrefix - 1) {
      if (unit != static_cast<unsigned char>(kPrefix[length])) return 0;
      continue;
    }
    const bool allowed = (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') ||
                         (unit >= '0' && unit <= '9') || unit == '_' || unit == '-' || unit == '.';
    // Looking back one unit is valid because the prefix has already been passed. Single dots are
    // accepted, two in a row are not: "qel_a.b" passes, "qel_a..b" does not.
    if (!allowed || (unit == '.' && name[length - 1] == '.')) return 0;
  }
  return length > sizeof kPrefix - 1 ? 1 : 0;
}

// The same key gives the same table until its item is deleted. The table is used without the lock
// afterwards, so callers must not delete an item while others still use it.
uint32_t EcatDrvLookup(uint32_t key, tagEcatDriver** table) {
  if (table == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&device_item_mutex);
  EcatDrvItem* found = nullptr;
  if (key == 0) {
    if (!device_item_static_filled) {
      InitItem(&device_item_static, 0);
      device_item_static_filled = true;
    }
    found = &device_item_static;
  } else {
    // Points to the link rather than the item, so when the key is not found it is the empty link
    // at the end, where the new item is hung in.
    EcatDrvItem** tail = &device_item_first;
    for (; *tail != nullptr; tail = &(*tail)->next)
      if ((*tail)->key == key) {
        found = *tail;
        break;
      }
    if (found == nullptr) {
      found = static_cast<EcatDrvItem*>(EcatMalloc(sizeof(EcatDrvItem)));
      if (found != nullptr) {
        InitItem(found, key);
        *tail = found;
      }
    }
  }
  pthread_mutex_unlock(&device_item_mutex);
  if (found == nullptr) {
    *table = nullptr;
    return ECAT_E_NOMEMORY;
  }
  *table = &found->table;
  return ECAT_S_NOERROR;
}

uint32_t EcatDrvDelete(void* item) {
  if (item == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&device_item_mutex);
  uint32_t rc = ECAT_E_INVALIDARG;
  if (item == &device_item_static) {
    // The static item is closed but never freed, and its table can be opened again.
    rc = CloseItem(&device_item_static);
  } else {
    // Compared by address: a foreign pointer is never dereferenced.
    for (EcatDrvItem** link = &device_item_first; *link != nullptr; link = &(*link)->next) {
      if (*link != item) continue;
      EcatDrvItem* found = *link;
      // The close can be refused, for instance when the item's own receive thread asks for it; the
      // item then stays in the list and is not freed.
      rc = CloseItem(found);
      if (rc == ECAT_S_NOERROR) {
        *link = found->next;
        EcatFree(found);
      }
      break;
    }
  }
  pthread_mutex_unlock(&device_item_mutex);
  return rc;
}

void EcatDrvDeleteAll(void) {
  pthread_mutex_lock(&device_item_mutex);
  while (EcatDrvItem* item = device_item_first) {
    CloseItem(item);
    device_item_first = item->next;
    EcatFree(item);
  }
  // An item never filled has descriptors of 0 from static initialisation, not -1, and closing it
  // would close descriptor 0 of the process.
  if (device_item_static_filled) CloseItem(&device_item_static);
  pthread_mutex_unlock(&device_item_mutex);
}

// Gives -1 for null, before the thread has read its priority, and again after the item was closed.
int32_t EcatDrvItemRxPriority(void* item) {
  return item != nullptr ? Load(static_cast<EcatDrvItem*>(item)->rx.priority) : -1;
}

uint32_t EcatOsalParseMasterIniFile(EcatIniParserEx* engine) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  const char* path = getenv("ECAT_MASTER_INI_FILE");
  // An empty variable counts as not set.
  if (path == nullptr || path[0] == '\0') path = ECAT_MASTER_INI_DEFAULT;
  void* file = EcatGenericFileOpen(path, "rb");
  if (file == nullptr) return ECAT_E_FILEOPEN;
  char chunk[512];
  for (;;) {
    const uint32_t got = EcatGenericFileRead(file, chunk, sizeof chunk);
    if (got > 0) EcatIniParserExParse(engine, chunk, got);
    // A short read ends the loop, be it the end of the file or an error. A file of 1200 bytes
    // comes as 512, 512 and 176; one of 1024 needs a third read that returns 0 and is not passed
    // on.
    if (got < sizeof chunk) break;
  }
  EcatIniParserExParse(engine, "", 1);  // ends the last line
  EcatGenericFileClose(file);
  return ECAT_S_NOERROR;
}

}  // extern "C"
