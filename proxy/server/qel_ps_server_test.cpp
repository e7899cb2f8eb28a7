// The server object without a client: Create's refusals and its undoing of
// every failed step, state configuration, and the control calls on a
// connection that is not open.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_proxy_server.h"
#include "object_registry/qel_ref_registry.h"
#include "server/qel_ps_internal.h"

namespace {

// Filled by Record and emptied before each test and each row of the failure table, so that Saw
// finds only lines of the attempt being checked.
std::vector<std::string> g_lines;

// Stands in for vprintf as the log callback. The text is cut at 511 characters, while the return
// value is vsnprintf's full length.
int Record(const char* format, va_list arguments) {
  char text[512];
  const int n = vsnprintf(text, sizeof text, format, arguments);
  g_lines.emplace_back(text);
  return n;
}

class ProxyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    QelProxySetLogCallback(Record);
  }
  // Runs after a failed ASSERT too, so an armed failure or the recording callback does not leak
  // into the next test.
  void TearDown() override {
    QelOsalTestFailNextAllocations(0);
    QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, QEL_OSAL_TEST_DISARM);
    QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, QEL_OSAL_TEST_DISARM);
    QelRefRegistryTestFailNextCreates(0);
    QelProxySetLogCallback(vprintf);
  }
  // Compares whole formatted lines: the expected text needs the final newline and the values
  // already filled in.
  bool Saw(const std::string& line) const {
    for (const std::string& l : g_lines) {
      if (l == line) return true;
    }
    return false;
  }
};

// The five adapter functions do nothing. No test here has a client that announces a block list, so
// only the adapters' addresses and types matter.
uint32_t Create(QelRefRegistryEntity*, void**) { return 0; }
void Release(void*) {}
uint32_t Copy(void*, const void*) { return 0; }
uint32_t Fill(void*, void*) { return 0; }
void Run(void*) {}
// kFirst and kSecond are equal in every field, so only their addresses tell which one a state
// took.
constexpr QelPsFbAdapter kFirst{7, Create, Release, Copy, Fill, Run};
constexpr QelPsFbAdapter kSecond{7, Create, Release, Copy, Fill, Run};
// The first type number outside a state's adapter table, whose last index is QEL_PS_FB_TYPES - 1.
constexpr QelPsFbAdapter kTooHigh{QEL_PS_FB_TYPES, Create, Release, Copy, Fill, Run};

QelPsStateConfig HostState() {
  // Static because the configuration carries only the pointer, which must still be good after
  // HostState returns. The count of 4 includes the null entry.
  static const QelPsFbAdapter* const adapters[] = {&kFirst, &kSecond, &kTooHigh, nullptr};
  QelPsStateConfig c{};
  std::strcpy(c.name, "Host");
  c.adapters = adapters;
  c.adapterCount = 4;
  return c;
}

TEST_F(ProxyServer, CreateRefusesBadArguments) {
  QelProxyServer* server = nullptr;
  const QelPsStateConfig state = HostState();
  EXPECT_EQ(QelProxyServerCreate(nullptr, &state, 1, nullptr), QEL_PS_E_ARGUMENT);
  EXPECT_EQ(QelProxyServerCreate(&server, nullptr, 1, nullptr), QEL_PS_E_ARGUMENT);
  EXPECT_EQ(server, nullptr);
  // adapterCount is still 4, so this passes Create's own argument check and is refused only in
  // QelPsStateConfigure, after the server was allocated. Create must then undo its work and leave
  // the caller's pointer unwritten.
  QelPsStateConfig noList = state;
  noList.adapters = nullptr;
  EXPECT_EQ(QelProxyServerCreate(&server, &noList, 1, nullptr), QEL_PS_E_ARGUMENT);
  EXPECT_TRUE(Saw("QelPsStateConfigure is failed for state \"Host\" with error 1.\n"));
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(QelProxyServerStart(nullptr, "tcp://a:1", 0), QEL_PS_E_ARGUMENT);
  EXPECT_EQ(QelProxyServerStop(nullptr), QEL_PS_E_ARGUMENT);
  QelProxyServerRelease(nullptr);
}

// Every step of Create that can fail does, in turn: the code and line it
// gives, and nothing left behind.
TEST_F(ProxyServer, EachFailedStepOfCreateIsUndone) {
  const QelPsStateConfig state = HostState();
  const int64_t baseline = QelOsalTestLiveAllocations();
  struct Row {
    const char* text;
    void (*arm)();
    uint32_t code;
    const char* line;
  };
  // The rows follow the order in which Create acquires things. The number given to an "After" call
  // is how many acquisitions succeed before one fails. Events show the pattern: the first
  // connection's stop event has index 2, and with three events per connection the third
  // connection's has 2 + 3 + 3 = 8.
  const Row rows[] = {
      {"the server's allocation", [] { QelOsalTestFailNextAllocations(1); }, QEL_PS_E_NO_MEMORY,
       "Error allocate memory for proxy server.\n"},
      {"the registry", [] { QelRefRegistryTestFailNextCreates(1); }, QEL_PS_E_REGISTRY,
       "Failed to create QelRefRegistry instance for resources.\n"},
      {"the states", [] { QelOsalTestFailAllocationAfter(1); }, QEL_PS_E_NO_MEMORY,
       "Error allocate memory for server states.\n"},
      {"the description", [] { QelOsalTestFailAllocationAfter(2); }, QEL_PS_E_NO_MEMORY,
       "Error allocate memory for server states description.\n"},
      {"the first memory", [] { QelOsalTestFailAllocationAfter(3); }, QEL_PS_E_MEMORY,
       "Error create sm_memory for PROXY_CONTROL_SERVER_TO_CLIENT.\n"},
      {"the sizes memory's event", [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, 1); }, QEL_PS_E_MEMORY,
       "Error create sm_memory for PROXY_FB_SIZES.\n"},
      {"the stop event", [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, 2); }, QEL_PS_E_STOP_EVENT,
       "Failed to create 'stop event'.\n"},
      {"the third connection's stop event", [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, 8); },
       QEL_PS_E_STOP_EVENT, "Failed to initialize connection #2.\n"},
  };
  for (const Row& row : rows) {
    g_lines.clear();
    row.arm();
    QelProxyServer* server = nullptr;
    EXPECT_EQ(QelProxyServerCreate(&server, &state, 1, nullptr), row.code) << row.text;
    EXPECT_EQ(server, nullptr) << row.text;
    EXPECT_TRUE(Saw(row.line)) << row.text << ": " << (g_lines.empty() ? "" : g_lines.front());
    EXPECT_EQ(QelOsalTestLiveAllocations(), baseline) << row.text;
    // Disarmed after each row, so a countdown that has not fired cannot hit the next one.
    QelOsalTestFailNextAllocations(0);
    QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, QEL_OSAL_TEST_DISARM);
  }
  // Every allocation in turn.
  for (uint32_t skip = 0;; ++skip) {
    // The failure moves one allocation further each time, until it lies past the last one and
    // Create succeeds, which ends the loop.
    QelOsalTestFailAllocationAfter(skip);
    QelProxyServer* server = nullptr;
    const uint32_t code = QelProxyServerCreate(&server, &state, 1, nullptr);
    // Comes before the release and the checks, so that they run without an armed failure.
    QelOsalTestFailNextAllocations(0);
    if (code == QEL_PS_OK) {
      QelProxyServerRelease(server);
      // Guards the test itself: if the armed failures had no effect, Create would succeed at skip
      // 0 and the loop would prove nothing.
      EXPECT_GT(skip, 20u);
      break;
    }
    EXPECT_TRUE(code == QEL_PS_E_NO_MEMORY || code == QEL_PS_E_MEMORY) << skip << ": " << code;
    EXPECT_EQ(QelOsalTestLiveAllocations(), baseline) << skip;
  }
  EXPECT_EQ(QelOsalTestLiveAllocations(), baseline);
}

TEST_F(ProxyServer, ConfigureTakesTheFirstAdapterOfATypeBelowTheLimit) {
  QelPsState state{};
  const QelPsStateConfig config = HostState();
  EXPECT_EQ(QelPsStateConfigure(nullptr, &config), QEL_PS_E_ARGUMENT);
  EXPECT_EQ(QelPsStateConfigure(&state, nullptr), QEL_PS_E_ARGUMENT);
  ASSERT_EQ(QelPsStateConfigure(&state, &config), QEL_PS_OK);
  EXPECT_EQ(state.adapters[7], &kFirst);
  // Counts the occupied slots of the whole table, so an adapter stored under a wrong type would
  // show as well.
  int filled = 0;
  for (const QelPsFbAdapter* a : state.adapters) filled += a != nullptr;
  EXPECT_EQ(filled, 1) << "type 95 and the null entry take no place";
  EXPECT_STREQ(state.name, "Host");
  QelPsStateConfig longName = config;
  // Overwrites the terminator too. Configure rebuilds the state before copying the name, so the
  // zero byte after the copied part ends the string.
  std::memset(longName.name, 'x', sizeof longName.name);
  ASSERT_EQ(QelPsStateConfigure(&state, &longName), QEL_PS_OK);
  EXPECT_EQ(std::strlen(state.name), 64u) << "a name without a terminator ends at 64";
  EXPECT_EQ(std::strcmp(QelPsStateIdleCfg.name, "Idle"), 0);
  EXPECT_EQ(QelPsStateIdleCfg.adapterCount, 0u);
  EXPECT_EQ(QelPsStateIdleOnInitialize(nullptr), QEL_PS_OK);
}

// A server that is not started has closed connections: control calls refuse
// and do not wait.
TEST_F(ProxyServer, ControlCallsOnAClosedConnection) {
  QelProxyServer* server = nullptr;
  const QelPsStateConfig state = HostState();
  ASSERT_EQ(QelProxyServerCreate(&server, &state, 1, nullptr), QEL_PS_OK);
  QelPsConnection* c = &server->connections[0];
  EXPECT_EQ(QelProxyControlSend(c, 3, 0), QEL_PS_E_NOT_ATTACHED);
  EXPECT_EQ(QelProxyControlSend(nullptr, 3, 0), QEL_PS_E_ARGUMENT);
  const QelProxyControl none = QelProxyControlReceive(nullptr, 0);
  EXPECT_EQ(none.op, 0u);
  EXPECT_EQ(none.value, QEL_PS_E_ARGUMENT);
  // The endless wait is part of the check: the test can only finish if a closed connection answers
  // at once.
  const QelProxyControl closed = QelProxyControlReceive(c, QEL_OSAL_WAIT_FOREVER);
  EXPECT_EQ(closed.op, 0u);
  EXPECT_EQ(closed.value, QEL_PS_E_MEMORY) << "a memory that is not attached";
  QelProxyServerHandleRequest(c, QEL_OSAL_WAIT_FOREVER);
  // states[1] is the configured host state, states[0] being Idle. It has adapters, so Initialize
  // goes as far as looking for the sizes before it returns.
  EXPECT_EQ(QelPsStateInitialize(&c->states[1], c), QEL_PS_OK) << "no sizes: ready without blocks";
  QelPsStateFinalize(&c->states[1], c);
  EXPECT_EQ(QelProxyServerStop(server), QEL_PS_OK) << "not started";
  QelProxyServerRelease(server);
}

}  // namespace
