// Control records, sizes and block lists from a hostile client, through the
// receiver of a real connection on a socket pair, into
// QelProxyServerHandleRequest and state entry and exit
// (QelPsStateInitialize, QelPsStateFinalize; the run itself is a stand-in
// that ends at once): every input must end without a
// crash, an access out of bounds, a hang or a block or allocation left over.
//
// Input: a sequence of steps; the first byte of each picks it:
//   %4 == 0  a control record (8 bytes) is sent and handled; a switch request
//            is then carried out as the state thread does
//   %4 == 1  a sizes record (12 bytes) is sent
//   %4 == 2  the block list the client will send once the server makes its
//            memory: a count byte, then 12 bytes per entry (a length that is
//            no whole number of entries when the count byte is odd)
//   %4 == 3  the next (byte % 4) block creates refuse
// The blocks come from stand-in adapters of types 1 and 2 (record sizes
// known: 8/4 and 4/12) and 3 (a host's own adapter, sizes unknown).
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/qel_fb_adapter_info.h"
#include "host_os/qel_osal.h"
#include "motion_gateway/qel_proxy_server.h"
#include "server/qel_ps_internal.h"

namespace {

std::atomic<int> g_live{0};
std::atomic<uint32_t> g_refuse{0};

uint32_t Create(QelRefRegistryEntity*, void** handle) {
  if (g_refuse.load() != 0) {
    g_refuse.fetch_sub(1);
    return QEL_PS_E_FB_CREATE;
  }
  *handle = std::malloc(16);
  g_live.fetch_add(1);
  return QEL_PS_OK;
}
void Release(void* handle) {
  std::free(handle);
  g_live.fetch_sub(1);
}
uint32_t Copy(void*, const void*) { return 0; }
uint32_t Fill(void*, void*) { return 0; }
void Run(void*) {}

const QelPsFbAdapterInfo kOne{{1, Create, Release, Copy, Fill, Run}, 8, 4};
const QelPsFbAdapterInfo kTwo{{2, Create, Release, Copy, Fill, Run}, 4, 12};
const QelPsFbAdapter kForeign{3, Create, Release, Copy, Fill, Run};

int Quiet(const char*, va_list) { return 0; }

// The client's side: reads the server's frames and answers {1, 0} with the
// pending list (possibly empty), as a client does.
struct Peer {
  int fd;
  std::mutex lock;
  std::vector<uint8_t> list;

  bool ReadAll(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size != 0) {
      const ssize_t n = recv(fd, p, size, 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void Send(uint32_t id, const void* body, uint32_t length) {
    uint32_t header[2] = {id, length};
    send(fd, header, sizeof header, MSG_NOSIGNAL);
    if (length != 0) send(fd, body, length, MSG_NOSIGNAL);
  }
  void Loop() {
    for (;;) {
      uint32_t header[2];
      if (!ReadAll(header, sizeof header)) return;
      std::vector<uint8_t> body(header[1]);
      if (!ReadAll(body.data(), body.size())) return;
      if (header[0] == QEL_PS_MEM_CONTROL_SERVER_TO_CLIENT && body.size() == 8 && body[0] == QEL_PS_OP_ANSWER) {
        std::lock_guard<std::mutex> hold(lock);
        Send(QEL_PS_MEM_FB_LIST, list.data(), static_cast<uint32_t>(list.size()));
      }
    }
  }
};

// What the state thread does with a switch request.
void Switch(QelPsConnection* c) {
  QelPsState* entered = c->requested;
  const uint32_t code = QelPsStateInitialize(entered, c);
  c->current = entered;
  c->requested = &c->states[0];
  QelProxyControlSend(c, code == QEL_PS_OK ? QEL_PS_OP_ENTER_STATE : 0, code);
  if (code == QEL_PS_OK) QelPsStateRun(entered, c);
  QelPsStateFinalize(entered, c);
}

}  // namespace

// The cyclic run is not this target's (it needs the motion engine and the
// plug-in): an entered state ends at once, and its communication thread
// only waits to be ended.
extern "C" void QelPsStateRun(QelPsState*, QelPsConnection*) {}

void QelPsCommunicationProcessor(void* state) {
  auto* s = static_cast<QelPsState*>(state);
  while (s->running.load()) QelOsalEventWait(s->sendReceiveEvent, QEL_OSAL_WAIT_FOREVER);
}

// The adapters' sizes as the gateway library gives them, for the stand-ins.
uint32_t QelPsFbAdapterRecordSizes(const QelPsFbAdapter* adapter, uint32_t* inputSize, uint32_t* outputSize) {
  for (const QelPsFbAdapterInfo* info : {&kOne, &kTwo}) {
    if (adapter == &info->adapter) {
      *inputSize = info->inputSize;
      *outputSize = info->outputSize;
      return 0;
    }
  }
  return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QelProxySetLogCallback(Quiet);
  g_refuse = 0;
  const QelPsFbAdapter* const adapters[] = {&kOne.adapter, &kTwo.adapter, &kForeign};
  QelPsStateConfig state{};
  std::strcpy(state.name, "Fuzz");
  state.adapters = adapters;
  state.adapterCount = 3;
  QelProxyServer* server = nullptr;
  if (QelProxyServerCreate(&server, &state, 1, nullptr) != 0) __builtin_trap();
  const int64_t live = QelOsalTestLiveAllocations();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) __builtin_trap();
  QelPsConnection* c = &server->connections[0];
  QelOsalHandle socket = 0;
  if (QelOsalTestSocketAdopt(ends[0], &socket) != 0 || QelSmConnectionOpen(&c->sm, socket, 0) != 0) {
    __builtin_trap();
  }
  const uint32_t ids[kPsMemoryCount] = {16, 15, 19, 17, 18, 9};
  for (uint32_t i = 0; i < kPsMemoryCount; ++i) {
    if (QelSmConnectionAttachMemory(c->sm, c->memories[i], ids[i]) != 0) __builtin_trap();
  }
  if (QelSmConnectionStart(c->sm, 0) != 0) __builtin_trap();
  c->socket = socket;
  Peer peer;
  peer.fd = ends[1];
  std::thread reader([&peer] { peer.Loop(); });

  size_t at = 0;
  auto take = [&](void* out, size_t n) {
    if (n == 0) return;
    std::memset(out, 0, n);
    const size_t k = size - at < n ? size - at : n;
    std::memcpy(out, data + at, k);
    at += k;
  };
  while (at < size) {
    const uint8_t step = data[at++];
    switch (step % 4) {
      case 0: {
        uint8_t record[8];
        take(record, sizeof record);
        {
          std::lock_guard<std::mutex> hold(peer.lock);
          peer.Send(QEL_PS_MEM_CONTROL_CLIENT_TO_SERVER, record, sizeof record);
        }
        QelProxyServerHandleRequest(c, 5000000);
        // A watchdog from the input bounds only the wait for a list the
        // peer always sends; keep a lost frame from stalling the run.
        if (c->watchdog.load() > 1000000) c->watchdog.store(1000000);
        if (c->current == nullptr) Switch(c);
        break;
      }
      case 1: {
        uint8_t record[12];
        take(record, sizeof record);
        std::lock_guard<std::mutex> hold(peer.lock);
        peer.Send(QEL_PS_MEM_FB_SIZES, record, sizeof record);
        break;
      }
      case 2: {
        uint8_t count = 0;
        take(&count, 1);
        const size_t bytes = count * 12u + (count & 1u ? 5u : 0u);
        std::vector<uint8_t> list(bytes);
        take(list.data(), bytes);
        std::lock_guard<std::mutex> hold(peer.lock);
        peer.list = std::move(list);
        break;
      }
      default: {
        uint8_t n = 0;
        take(&n, 1);
        g_refuse = n % 4u;
        break;
      }
    }
  }
  QelOsalSocketRelease(socket);
  for (QelSmMemory* m : c->memories) {
    if (QelSmMemoryIsAttached(m)) QelSmConnectionDetachMemory(c->sm, m);
  }
  QelSmConnectionClose(c->sm);
  c->sm = nullptr;
  c->socket = 0;
  reader.join();
  close(ends[1]);
  if (g_live.load() != 0) __builtin_trap();  // a block left over
  if (QelOsalTestLiveAllocations() != live) __builtin_trap();
  QelProxyServerRelease(server);
  return 0;
}
