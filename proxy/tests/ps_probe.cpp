// The proxy server behind a line protocol on standard input and output, for
// the Python reference client (ps_client_test.py). The server has a registry
// of its own making (capacity 32) and three host states besides Idle, with
// the adapters of this library on a recording motion engine:
//   1 "Host"   MoveAbsolute (4), Power (2), ReadActualPosition (5)
//   2 "Second" ReadStatus (52), Power (2), Power (2)
//   3 a name of 64 'L' without a terminator, Power (2)
//   4 "Run"    Echo (90): a stand-in block whose input record is a u32
//              counter and whose output record is that counter and the
//              block's own u32 run count
// The registry also stands for the motion environment; its cycle time is
// 0 (none) until set.
// Log lines come out as "LOG <text>". Commands, one per line, each answered
// by one "OK ..." line:
//   start <address>   QelProxyServerStart -> OK <result>
//   stop              QelProxyServerStop -> OK <result>
//   objects <n>       attaches n more objects to the registry -> OK <size>
//   failcreates <n>   the next n block creates of the engine refuse -> OK 0
//   bounds            the pacing bounds of connection 0 -> OK <lower> <upper> (or OK closed)
//                     (as the server last opened it or set them)
//   stats             OK <threads> <descriptors> <live host allocations> <live blocks>
//   cycle <us>        the environment's cycle time -> OK 0
//   post <code> <n> <name>  posts n bytes (i & 0xFF) to the message ring -> OK <stored>
//   service <name>    attaches an object that is no service under name -> OK <handle>
//   unservice <handle> detaches it -> OK <result>
//   skipped           messages the server skipped as too long -> OK <count>
//   quit              releases the server -> OK quit
#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "echo_adapter.h"
#include "engine_stub.h"
#include "message_ring/message_ring.h"
#include "host_os/qel_osal.h"
#include "motion_gateway/qel_proxy_server.h"
#include "object_registry/qel_ref_registry.h"
#include "probe_lines.h"
#include "server/qel_ps_internal.h"
#include "sm/qel_sm_bounds.h"

namespace {

using Qel::Proxy::Test::Answer;
using Qel::Proxy::Test::LogLine;

int Entries(const char* folder) {
  DIR* d = opendir(folder);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // the listing's own
}

// The server's connection as the probe reports it. The server opens and
// closes it and changes its pacing bounds on its own threads; these
// wrappers of the memory library's calls (the probe is linked with --wrap)
// note what it holds under the probe's lock, so that no inspection reads
// the server's records unsynchronised or a connection being freed.
std::mutex g_connection;
bool g_open = false;
uint32_t g_lower = 0, g_upper = 0;

}  // namespace

extern "C" {
uint32_t __real_QelSmConnectionOpen(QelSmConnection** connection, QelOsalHandle socket, uint32_t user);
void __real_QelSmConnectionClose(QelSmConnection* connection);
uint32_t __real_QelSmConnectionSetCommunicationLowerBound(QelSmConnection* connection, uint32_t us);
uint32_t __real_QelSmConnectionSetCommunicationUpperBound(QelSmConnection* connection, uint32_t us);

uint32_t __wrap_QelSmConnectionOpen(QelSmConnection** connection, QelOsalHandle socket, uint32_t user) {
  std::lock_guard<std::mutex> hold(g_connection);
  const uint32_t code = __real_QelSmConnectionOpen(connection, socket, user);
  if (code == 0) {
    g_open = true;
    QelSmConnectionBounds(*connection, &g_lower, &g_upper);
  }
  return code;
}
void __wrap_QelSmConnectionClose(QelSmConnection* connection) {
  if (connection != nullptr) {
    std::lock_guard<std::mutex> hold(g_connection);
    g_open = false;
  }
  __real_QelSmConnectionClose(connection);
}
uint32_t __wrap_QelSmConnectionSetCommunicationLowerBound(QelSmConnection* connection, uint32_t us) {
  std::lock_guard<std::mutex> hold(g_connection);
  const uint32_t code = __real_QelSmConnectionSetCommunicationLowerBound(connection, us);
  if (connection != nullptr) QelSmConnectionBounds(connection, &g_lower, &g_upper);
  return code;
}
uint32_t __wrap_QelSmConnectionSetCommunicationUpperBound(QelSmConnection* connection, uint32_t us) {
  std::lock_guard<std::mutex> hold(g_connection);
  const uint32_t code = __real_QelSmConnectionSetCommunicationUpperBound(connection, us);
  if (connection != nullptr) QelSmConnectionBounds(connection, &g_lower, &g_upper);
  return code;
}
}  // extern "C"

namespace {

QelPsStateConfig State(const char* name, const QelPsFbAdapter* const* adapters, uint32_t count) {
  QelPsStateConfig c{};
  std::strncpy(c.name, name, sizeof c.name);
  c.adapters = adapters;
  c.adapterCount = count;
  return c;
}

}  // namespace

int main() {
  QelProxySetLogCallback(LogLine);
  QelRefRegistryEntity* registry = nullptr;
  if (QelRefRegistryCreate(32, &registry) != 0) return 1;
  const QelPsFbAdapter* host[] = {AXO_FbMoveAbsoluteAdapter(), AXO_FbPowerAdapter(),
                                  AXO_FbReadActualPositionAdapter()};
  const QelPsFbAdapter* second[] = {AXO_FbReadStatusAdapter(), AXO_FbPowerAdapter(), AXO_FbPowerAdapter()};
  const QelPsFbAdapter* third[] = {AXO_FbPowerAdapter()};
  const QelPsFbAdapter* run[] = {&Qel::Proxy::Stub::kEcho};
  QelPsStateConfig states[4] = {State("Host", host, 3), State("Second", second, 3), {}, State("Run", run, 1)};
  std::memset(states[2].name, 'L', sizeof states[2].name);
  states[2].adapters = third;
  states[2].adapterCount = 1;
  QelProxyServer* server = nullptr;
  if (QelProxyServerCreate(&server, states, 4, registry) != 0) return 1;
  Qel::Proxy::Stub::TheEngine().environmentRegistry = registry;
  QelMessageBufferSetup(QEL_MESSAGE_SEVERITY_MASK, QEL_MESSAGE_CATEGORY_MASK);
  static uint32_t objects[64];
  uint32_t attached = 0, services = 0;

  char line[1024];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char command[16] = {};
    char text[512] = {};
    unsigned a = 0;
    std::sscanf(line, "%15s", command);
    const std::string verb = command;
    if (verb == "start" && std::sscanf(line, "start %511s", text) == 1) {
      Answer(std::to_string(QelProxyServerStart(server, text, 0)));
    } else if (verb == "stop") {
      Answer(std::to_string(QelProxyServerStop(server)));
    } else if (verb == "objects" && std::sscanf(line, "objects %u", &a) == 1) {
      for (unsigned i = 0; i < a && attached < 64; ++i, ++attached) {
        uint32_t handle = 0;
        objects[attached] = 1000 + attached;
        QelRefRegistryAttachObject(registry, &objects[attached], ("object_" + std::to_string(attached)).c_str(),
                                   &handle);
      }
      Answer(std::to_string(QelRefRegistrySize(registry)));
    } else if (verb == "failcreates" && std::sscanf(line, "failcreates %u", &a) == 1) {
      std::atomic_ref<uint32_t>(Qel::Proxy::Stub::TheEngine().failCreates).store(a);
      Answer("0");
    } else if (verb == "bounds") {
      std::lock_guard<std::mutex> hold(g_connection);
      Answer(g_open ? std::to_string(g_lower) + " " + std::to_string(g_upper) : "closed");
    } else if (verb == "stats") {
      Answer(std::to_string(Entries("/proc/self/task")) + " " + std::to_string(Entries("/proc/self/fd")) + " " +
             std::to_string(QelOsalTestLiveAllocations()) + " " +
             std::to_string(std::atomic_ref<uint32_t>(Qel::Proxy::Stub::TheEngine().liveBlocks).load()));
    } else if (verb == "cycle" && std::sscanf(line, "cycle %u", &a) == 1) {
      std::atomic_ref<double>(Qel::Proxy::Stub::TheEngine().cycleTimeS).store(a / 1e6);
      Answer("0");
    } else if (unsigned code = 0; verb == "post" && std::sscanf(line, "post %x %u %63s", &code, &a, text) == 3) {
      static uint8_t payload[1024];
      for (unsigned i = 0; i < sizeof payload; ++i) payload[i] = static_cast<uint8_t>(i);
      Answer(std::to_string(QelMessageBufferPost(text, code, payload, a < sizeof payload ? a : sizeof payload, 0)));
    } else if (verb == "service" && std::sscanf(line, "service %63s", text) == 1 && services < 8) {
      // An object that is no fieldbus service: zeros where a service's
      // table begins with its size.
      alignas(8) static unsigned char notServices[8][64];
      uint32_t handle = 0;
      const uint32_t result = QelRefRegistryAttachObject(registry, notServices[services++], text, &handle);
      Answer(std::to_string(result == 0 ? handle : 0));
    } else if (verb == "unservice" && std::sscanf(line, "unservice %u", &a) == 1) {
      Answer(std::to_string(QelRefRegistryDetachObject(registry, a)));
    } else if (verb == "skipped") {
      Answer(std::to_string(server->connections[0].skippedMessages.load()));
    } else if (verb == "quit") {
      break;
    } else {
      Answer("?");
    }
  }
  QelProxyServerRelease(server);
  QelRefRegistryRelease(registry);
  Answer("quit");
  return 0;
}
