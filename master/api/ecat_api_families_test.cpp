// The per-master families of the exported interface, one table per family:
// every row before the library starts (0x9008), with a null, freed or
// foreign handle (0x8002), with a null output (0x8015 or the row's 0x8002),
// unconfigured (0x8007), unconnected (0x8008) and not started (0x803A) in the
// row's order, and the master lock the row holds (recorded from the OS
// layer).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/ecat_api_fixture.h"
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecat_coeobject.h"
#include "ecatmqel/ecat_slaveod.h"
#include "ecatmqel/ecatmqel.h"
#include "tests/ecat_lock_recorder.h"

namespace {

using ecat_api_test::kAdapter;
using ecat_api_test::Task;

using ecat_osal::LockEvent;
using Call = std::function<uint32_t(uint32_t)>;

// The recorder reports locks by name, and RunRows keeps a record only when its name equals this
// string or the next one. A spelling that differed from the name the master gives its lock would
// leave the list of entered locks empty and fail every row that names the lock.
const char kMasterLock[] = "ECAT_MASTER_LOCK";
// A separate lock from the one above, not a mode of it. A row names the one it must enter first,
// so swapping the two in a table fails the row even though both pass the name filter in RunRows.
const char kMasterLockEx[] = "ECAT_MASTER_LOCK_EX";

// One row of a family: the call with harmless arguments, the state checks it
// names, its null-output form and code, and the master lock it holds.
struct Row {
  // Goes into every failure message. All rows run through the same few lines of RunRows and
  // ExpectFirstCheck, so this text is what tells which entry failed; where an entry has two rows,
  // the text also tells which refused argument was meant.
  const char* text;
  // Takes nothing but the handle, so that the same call can be repeated with a bad, a freed and a
  // live one. The other arguments are fixed in the lambda or captured by reference from the test
  // body, which is sound because RunRows finishes before those locals go out of scope.
  Call call;
  // A mask of ECAT_API_* bits. A row is called in a phase of ExpectFirstCheck only if one of its
  // bits fails there, so a bit that is left out means no call in that phase, not a call that is
  // expected to succeed.
  uint32_t checks;
  // Some rows put another refused argument here instead of a null pointer: a count of 0 in
  // "GetDLStatus of no slave", a length of 0 in "WriteEEPROMByFixAddress of no bytes", a range
  // past the end in "ReadMemoryByPosIndex past the registers".
  Call nullCall;            // empty: the row has no output pointer
  // The exact code expected from nullCall. It differs from row to row, because some entries answer
  // a null argument with kPointer and others with kArgument. Rows with an empty nullCall carry a 0
  // that is not read.
  uint32_t nullCode;
  // Also selects the handle that nullCall gets. With true it is the freed one, and nullCode has to
  // come back in spite of it; with false it is the live one, connected and marked started, so that
  // no state check can answer first.
  bool nullBeforeHandle;    // the pointer is tested before the handle
  // Compared with the first master lock that the call enters. With null, RunRows skips the
  // recording and does not make the call in the started phase at all, so a kNone row without a
  // lock has its plain call made with unusable handles only.
  const char* lock;         // null: none of the master locks
};

// Each test builds one table and hands it to RunRows as its last step. RunRows can run once per
// test: it begins by expecting ECAT_E_NOTINITIALIZED from every row and then starts the library
// itself, so a second table in the same test would fail at its first row.
class ApiFamilies : public ecat_api_test::ApiMasterTest {
 protected:
  // The first of the failing checks that a row names decides its code.
  void ExpectFirstCheck(const std::vector<Row>& rows, uint32_t failing, const char* phase) {
    struct Check {
      uint32_t bit;
      uint32_t code;
    };
    // The sequence is the rule under test: configured before connected before started. A kStates
    // row on a freshly created master fails two of its checks, and ECAT_E_NOTCONFIGURED must come
    // back, not ECAT_E_NOTSTARTED. Reordering this array changes the expected codes.
    const Check order[] = {{ECAT_API_CONFIGURED, ECAT_E_NOTCONFIGURED},
                           {ECAT_API_CONNECTED, ECAT_E_NOTCONNECTED},
                           {ECAT_API_STARTED, ECAT_E_NOTSTARTED}};
    for (const Row& r : rows) {
      for (const Check& check : order) {
        // A check counts only if the row names it and the phase fails it. FoEOpen names configured
        // and connected; in the phase "configured" the failing bits are connected and started, so
        // the first entry gives 0 and is skipped, and the second one matches and expects
        // ECAT_E_NOTCONNECTED.
        if ((r.checks & failing & check.bit) == 0) continue;
        EXPECT_EQ(r.call(handle_), check.code) << r.text << " (" << phase << ")";
        // One call per row and phase, because only the first failing check can be the answer.
        // Without the break a row with two failing checks would be called again and held to the
        // code of the later check, which it cannot give.
        break;
      }
    }
  }

  // Every generic check of the rows, in the order a master passes through.
  void RunRows(const std::vector<Row>& rows) {
    // Has to run before EcatMqelInit. The value 1 is no handle that a call returned; it does not
    // matter, since the missing library start must be reported before any handle is looked up.
    for (const Row& r : rows) EXPECT_EQ(r.call(1), ECAT_E_NOTINITIALIZED) << r.text;
    // The ASSERT leaves RunRows at once, as the rest needs a started library. As RunRows is the
    // last statement of the tests, the test ends there too.
    ASSERT_EQ(EcatMqelInit(nullptr), 0u);
    // Taken before Create(), so that by the time the rows use it a live master exists as well. A
    // lookup that fell back on whatever master is there would then not answer ECAT_E_INVALIDARG
    // and would be noticed.
    const uint32_t freed = Freed();
    Create();
    // These three handles must be refused before any state check. The master is still unconfigured
    // and unconnected here, so a row that looked at the state first would give another code. The
    // calls may not rely on valid contents of their arguments either, as nothing has filled them
    // yet.
    for (const Row& r : rows) {
      EXPECT_EQ(r.call(0), ECAT_E_INVALIDARG) << r.text << ": null handle";
      EXPECT_EQ(r.call(freed), ECAT_E_INVALIDARG) << r.text << ": freed handle";
      // The exclusive or changes bits of the upper half only, so the result keeps the low 16 bits
      // of the live handle: 0x00010001 would become 0x5A5B0001. It must be refused all the same,
      // which a lookup by the low half alone would not do.
      EXPECT_EQ(r.call(handle_ ^ 0x5A5A0000u), ECAT_E_INVALIDARG) << r.text << ": foreign handle";
      // An empty std::function converts to false, and calling one throws std::bad_function_call,
      // so the test for nullCall must stay in front. Rows that find the refused argument only
      // after the handle wait for the live master further down.
      if (r.nullCall && r.nullBeforeHandle) {
        // The freed handle is deliberate: on its own it gives ECAT_E_INVALIDARG, so a row that
        // expects ECAT_E_INVALIDPOINTER passes only if the pointer is tested first.
        EXPECT_EQ(r.nullCall(freed), r.nullCode) << r.text << ": null output";
      }
    }
    // Created: neither configured nor connected; then configured and
    // disconnected again; then connected, not started.
    ExpectFirstCheck(rows, ECAT_API_CONFIGURED | ECAT_API_CONNECTED | ECAT_API_STARTED, "created");
    // The way to a master with a configuration but no adapter: connect, load, disconnect. Each
    // step is asserted, because a step that failed would leave the master in another state than
    // the next phase expects and make every row's code misleading.
    ASSERT_EQ(Connect(), 0u);
    ASSERT_EQ(Load(), 0u);
    // The disconnect must leave the configuration in place. FoEOpen shows it: it names configured
    // and connected, and has to answer ECAT_E_NOTCONNECTED now where it answered
    // ECAT_E_NOTCONFIGURED before.
    ASSERT_EQ(EcatDisconnectMaster(handle_), 0u);
    ExpectFirstCheck(rows, ECAT_API_CONNECTED | ECAT_API_STARTED, "configured");
    // Connected again without a second Load, since the configuration from the first one is still
    // held. After this only the started check is left to fail.
    ASSERT_EQ(Connect(), 0u);
    // Calls the rows that name ECAT_API_STARTED, such as the kStates rows, and expects
    // ECAT_E_NOTSTARTED. Rows that name only configured or connected have no failing check left
    // and are not called here.
    ExpectFirstCheck(rows, ECAT_API_STARTED, "connected");
    // Every check passes: the row's lock, entered and left around the call.
    MarkStarted(true);
    for (const Row& r : rows) {
      // The counterpart of the null test above, for rows that look at this argument after the
      // state checks. It needs the live handle with every state given; in any earlier phase a
      // state code would hide nullCode.
      if (r.nullCall && !r.nullBeforeHandle) {
        EXPECT_EQ(r.nullCall(handle_), r.nullCode) << r.text << ": null output";
      }
      // Stands after the null test on purpose: "ReadMemoryByPosIndex past the registers" names no
      // lock but still needs its refused form called with the live handle.
      if (r.lock == nullptr) continue;
      // A new recorder for each row, made right before the call, so that the records taken below
      // belong to this row and not to the nullCall above or to the row before.
      ecat_test::LockRecorder recorder;
      const uint32_t code = r.call(handle_);
      EXPECT_NE(code, ECAT_E_NOTCONFIGURED) << r.text;
      EXPECT_NE(code, ECAT_E_NOTSTARTED) << r.text;
      // Names in the order of entry. They are kept as std::string, so the comparison with r.lock
      // below compares text and not addresses.
      std::vector<std::string> entered;
      // One counter for both master locks together. An operation that enters one inside the other
      // goes 1, 2, 1, 0; an exit path that forgets a lock ends at 1.
      int depth = 0;
      for (const ecat_test::LockRecord& record : recorder.Take()) {
        // Other locks that the call takes are left out. Otherwise a lock entered earlier on the
        // way could stand at the front of the list and be mistaken for the row's own.
        if (record.name != kMasterLock && record.name != kMasterLockEx) continue;
        if (record.event == LockEvent::Entered) {
          entered.push_back(record.name);
          ++depth;
        } else if (record.event == LockEvent::Left) {
          --depth;
        }
      }
      // Must be an ASSERT: front() on an empty vector in the next check is undefined behaviour.
      ASSERT_FALSE(entered.empty()) << r.text;
      // Only the first entry is compared, so an operation may take further master locks inside its
      // own. What is fixed is the outermost one, on which the lock order of the entry depends.
      EXPECT_EQ(entered.front(), r.lock) << r.text;
      // Zero means as many exits as entries by the time the call has returned. A lock that stayed
      // held would also disturb the rows that follow, which run on the same master.
      EXPECT_EQ(depth, 0) << r.text << ": left before the return";
    }
    // Takes the mark back, so that the started state lasts only for the loop above and the master
    // leaves RunRows as the phases before had it: configured, connected and not started.
    MarkStarted(false);
  }

};

// No bit at all, so ExpectFirstCheck passes over the row in each of its phases. It does not say
// that the call works in any state, only that this table names no state code for it.
constexpr uint32_t kNone = ECAT_API_NO_CHECKS;
// Called by ExpectFirstCheck in the phase "created" only, where ECAT_E_NOTCONFIGURED is due; from
// the first Load on, the check passes.
constexpr uint32_t kConfigured = ECAT_API_CONFIGURED;
// Leaves out the connected bit. In the phase "configured", where the adapter is gone again, such a
// row therefore has to answer ECAT_E_NOTSTARTED and not ECAT_E_NOTCONNECTED.
constexpr uint32_t kStates = ECAT_API_CONFIGURED | ECAT_API_STARTED;
// The usual answer to a null output. It differs from the code for a bad handle, so with a freed
// handle it also shows which of the two was tested first.
constexpr uint32_t kPointer = ECAT_E_INVALIDPOINTER;
// The same code that the rows must give for a null, freed or foreign handle. Some entries use it
// for a missing argument too, so a nullCode has to be chosen by the entry and not by habit.
constexpr uint32_t kArgument = ECAT_E_INVALIDARG;

// With the live master only MasterGetCRC (while it is unconfigured) and the four rows that name a
// lock are called. Loading "x" or "<" therefore meets unusable handles only and cannot replace the
// configuration that RunRows loads. In the user rows the lengths count the characters without the
// terminator: 6 for "nobody", 2 for "pw".
TEST_F(ApiFamilies, LifecycleAndConfiguration) {
  char text[64];
  // Capacity on the way in and possibly a length on the way out, shared by several rows. The
  // checksum row sets it to 64 again before each call, so that what an earlier call left there
  // cannot make the buffer look too small.
  uint32_t length32 = sizeof text;
  // Shared like the 32-bit one, but with two meanings: the time row sets it to 8, the user row
  // back to the 64 bytes of the text. A new row that depends on its value should set it in its own
  // lambda too.
  uint16_t length16 = sizeof text;
  uint8_t flag = 0;
  uint32_t cookie = 0;
  RunRows({
      {"IsMasterStarted", [&](uint32_t h) { return EcatIsMasterStarted(h, &flag); }, kNone,
       [](uint32_t h) { return EcatIsMasterStarted(h, nullptr); }, kPointer, true, nullptr},
      {"LoadConfigFromFileA", [](uint32_t h) { return EcatLoadConfigFromFileA(h, "x"); },
       kNone, [](uint32_t h) { return EcatLoadConfigFromFileA(h, nullptr); }, kPointer, true, nullptr},
      {"LoadConfigFromFileW", [](uint32_t h) { return EcatLoadConfigFromFileW(h, kAdapter); }, kNone,
       [](uint32_t h) { return EcatLoadConfigFromFileW(h, nullptr); }, kPointer, true, nullptr},
      {"LoadConfigFromString", [&](uint32_t h) { return EcatLoadConfigFromString(h, "<", 1, 0, &cookie); }, kNone,
       {}, 0, false, nullptr},
      {"DownloadConfigAsString", [&](uint32_t h) { return EcatDownloadConfigAsString(h, text, &length32, 0, &flag); },
       kNone, [&](uint32_t h) { return EcatDownloadConfigAsString(h, nullptr, &length32, 0, &flag); }, kPointer,
       true, nullptr},
      {"LoadProjectAsString", [](uint32_t h) { return EcatLoadProjectAsString(h, "p", 1, 1, 1); }, kNone,
       [](uint32_t h) { return EcatLoadProjectAsString(h, nullptr, 1, 1, 1); }, kPointer, true, nullptr},
      {"DownloadProjectAsString",
       [&](uint32_t h) { return EcatDownloadProjectAsString(h, text, &length32, 0, &flag); }, kNone,
       [&](uint32_t h) { return EcatDownloadProjectAsString(h, nullptr, &length32, 0, &flag); }, kPointer, true,
       nullptr},
      {"MasterGetCRC", [&](uint32_t h) { length32 = sizeof text; return EcatMasterGetCRC(h, text, &length32); },
       kConfigured, [&](uint32_t h) { return EcatMasterGetCRC(h, text, nullptr); }, kPointer, true, nullptr},
      {"GetMasterFolderName", [&](uint32_t h) { return EcatGetMasterFolderName(h, nullptr, &length16); }, kNone, {},
       0, false, nullptr},
      {"GetMasterFolderShareName", [&](uint32_t h) { return EcatGetMasterFolderShareName(h, nullptr, &length16); },
       kNone, {}, 0, false, nullptr},
      {"GetMasterLoggedFileName", [&](uint32_t h) { return EcatGetMasterLoggedFileName(h, nullptr, &length16); },
       kNone, {}, 0, false, nullptr},
      {"GetMasterTime", [&](uint32_t h) { length16 = 8; return EcatGetMasterTime(h, text, &length16); }, kNone, {}, 0,
       false, nullptr},
      {"LockMaster", [](uint32_t h) { return EcatLockMaster(h, "nobody", 6); }, kNone,
       [](uint32_t h) { return EcatLockMaster(h, nullptr, 6); }, kPointer, true, kMasterLockEx},
      {"LockMasterEx", [](uint32_t h) { return EcatLockMasterEx(h, "nobody", 6, "pw", 2); }, kNone,
       [](uint32_t h) { return EcatLockMasterEx(h, nullptr, 6, "pw", 2); }, kPointer, true, kMasterLockEx},
      {"UnLockMaster", [](uint32_t h) { return EcatUnLockMaster(h, "nobody", 6, "pw", 2); }, kNone,
       [](uint32_t h) { return EcatUnLockMaster(h, nullptr, 6, "pw", 2); }, kPointer, true, kMasterLockEx},
      {"GetCurrentUser", [&](uint32_t h) { length16 = sizeof text; return EcatGetCurrentUser(h, text, &length16); },
       kNone, [&](uint32_t h) { return EcatGetCurrentUser(h, text, nullptr); }, kPointer, true, kMasterLockEx},
  });
}

// StartCyclicOperation is the only row here that gets the live handle, because it alone names a
// lock. That makes it harmless to list DisconnectMaster in the table: it is tried with unusable
// handles only and cannot cut off the master that RunRows connected.
TEST_F(ApiFamilies, ConnectionAndCyclicOperation) {
  // Only its address is used, as the context of the task handler. It has to be non-null, because
  // the row's refused form passes the valid Task with a null context and expects kPointer.
  int user = 0;
  uint8_t flag = 0;
  // A null driver passed by its address. The slot itself is always given; what the ConnectMaster
  // row leaves out in its refused form is the adapter name.
  tagEcatDriver* none = nullptr;
  tagEcatStatistics statistics{};
  RunRows({
      {"ConnectMaster", [&](uint32_t h) { return EcatConnectMaster(h, 5, kAdapter, nullptr, &none); }, kNone,
       [&](uint32_t h) { return EcatConnectMaster(h, 0, nullptr, nullptr, &none); }, kPointer, true, nullptr},
      {"StartCyclicOperation", [](uint32_t h) { return EcatStartCyclicOperation(h, 1, 0); }, kNone, {}, 0, false,
       kMasterLockEx},
      {"SetExternalCycleTime", [](uint32_t h) { return EcatSetExternalCycleTime(h, 1); }, kNone, {}, 0, false,
       nullptr},
      {"SetExtCtrlTaskHandler", [&](uint32_t h) { return EcatSetExtCtrlTaskHandler(h, &Task, &user); }, kNone,
       [&](uint32_t h) { return EcatSetExtCtrlTaskHandler(h, &Task, nullptr); }, kPointer, true, nullptr},
      {"ResetExtCtrlTaskHandler", [](uint32_t h) { return EcatResetExtCtrlTaskHandler(h); }, kNone, {}, 0, false,
       nullptr},
      {"EnableWatchdog", [](uint32_t h) { return EcatEnableWatchdog(h, 0, 100); }, kNone, {}, 0, false, nullptr},
      {"WatchdogIsEnabled", [&](uint32_t h) { return EcatWatchdogIsEnabled(h, &flag); }, kNone,
       [](uint32_t h) { return EcatWatchdogIsEnabled(h, nullptr); }, kPointer, true, nullptr},
      {"SetAutoRecoveryTimeout", [](uint32_t h) { return EcatSetAutoRecoveryTimeout(h, 5); }, kNone, {}, 0, false,
       nullptr},
      {"SetHotPlugTimeout", [](uint32_t h) { return EcatSetHotPlugTimeout(h, 500); }, kNone, {}, 0, false, nullptr},
      {"GetStatistics", [&](uint32_t h) { return EcatGetStatistics(h, &statistics); }, kNone,
       [](uint32_t h) { return EcatGetStatistics(h, nullptr); }, kPointer, true, nullptr},
      {"ResetStatistics", [](uint32_t h) { return EcatResetStatistics(h); }, kNone, {}, 0, false, nullptr},
      {"DisconnectMaster", [](uint32_t h) { return EcatDisconnectMaster(h); },
       kNone, {}, 0, false, nullptr},
  });
}

// The rows differ in the states they name. GetActiveSlaveCount names only started and so answers
// ECAT_E_NOTSTARTED in all three phases, even on an unconfigured master; SSGetSlaveCount names
// only connected and is left alone once the adapter is back. The rows with a lock are also called
// with the live master after that.
TEST_F(ApiFamilies, MasterAndSlaveStates) {
  uint8_t state = 0;
  // One variable for several outputs: the network state row passes it three times. That works
  // because no value is read afterwards, only the return code. Its refused form leaves out the
  // middle output, so a test of the first pointer alone would not be enough.
  uint16_t value = 0;
  char name[32];
  // Capacity of the name buffer, passed by address. The refused form of the name row leaves out
  // this pointer while the buffer stays valid.
  uint32_t length = sizeof name;
  EcatSlaveIdentity identity{};
  // One entry, matching the count of 1 in the calls. GetSlaveStateByPosIndex passes a count of 0
  // in its plain form but 1 in its refused form, so that the missing output and not an empty list
  // is the reason there.
  const uint16_t positions[1] = {0};
  // Four separate outputs of the failed init command row. The refused form leaves out only the
  // last one, which shows that the entry tests the whole list of pointers before it looks at the
  // handle.
  uint16_t found = 0, command = 0, transition = 0, result = 0;
  uint32_t bits = 0;
  RunRows({
      {"RequestMasterState", [](uint32_t h) { return EcatRequestMasterState(h, 7); }, kStates, {}, 0, false,
       kMasterLock},
      {"GetMasterState", [&](uint32_t h) { return EcatGetMasterState(h, &state); }, kStates,
       [](uint32_t h) { return EcatGetMasterState(h, nullptr); }, kPointer, true, kMasterLock},
      {"GetMasterReqState", [&](uint32_t h) { return EcatGetMasterReqState(h, &state); }, kStates,
       [](uint32_t h) { return EcatGetMasterReqState(h, nullptr); }, kPointer, true, kMasterLock},
      {"GetMasterNetworkState", [&](uint32_t h) { return EcatGetMasterNetworkState(h, &value, &value, &value); },
       kNone, [&](uint32_t h) { return EcatGetMasterNetworkState(h, &value, nullptr, &value); }, kPointer, true,
       nullptr},
      {"GetBusStatus", [&](uint32_t h) { return EcatGetBusStatus(h, &bits); }, kStates,
       [](uint32_t h) { return EcatGetBusStatus(h, nullptr); }, kPointer, true, nullptr},
      {"GetActiveSlaveCount", [&](uint32_t h) { return EcatGetActiveSlaveCount(h, &value); }, ECAT_API_STARTED,
       [](uint32_t h) { return EcatGetActiveSlaveCount(h, nullptr); }, kPointer, true, nullptr},
      {"GetSlaveActivePosIndex", [&](uint32_t h) { return EcatGetSlaveActivePosIndex(h, 1, positions, &value); },
       kNone, [&](uint32_t h) { return EcatGetSlaveActivePosIndex(h, 1, positions, nullptr); }, kPointer, true,
       kMasterLockEx},
      {"GetSlaveCount", [&](uint32_t h) { return EcatGetSlaveCount(h, &value); }, kConfigured,
       [](uint32_t h) { return EcatGetSlaveCount(h, nullptr); }, kArgument, true, nullptr},
      {"RequestSlaveState", [](uint32_t h) { return EcatRequestSlaveState(h, 99, 2); }, kNone, {}, 0, false, nullptr},
      {"GetSlaveState", [&](uint32_t h) { return EcatGetSlaveState(h, 0, &state); }, kStates,
       [](uint32_t h) { return EcatGetSlaveState(h, 0, nullptr); }, kPointer, true, kMasterLock},
      // Its null output is an argument error, found after the state checks.
      {"GetSlaveReqState", [&](uint32_t h) { return EcatGetSlaveReqState(h, 0, &state); }, kStates,
       [](uint32_t h) { return EcatGetSlaveReqState(h, 0, nullptr); }, kArgument, false, kMasterLock},
      {"ClearSlaveStateError", [](uint32_t h) { return EcatClearSlaveStateError(h, 99); }, kNone, {}, 0, false,
       nullptr},
      {"GetSlaveStateByPosIndex", [&](uint32_t h) { return EcatGetSlaveStateByPosIndex(h, 0, positions, &state); },
       kNone, [&](uint32_t h) { return EcatGetSlaveStateByPosIndex(h, 1, positions, nullptr); }, kArgument, true,
       nullptr},
      {"SSGetSlaveCount", [&](uint32_t h) { return EcatSSGetSlaveCount(h, &value); }, ECAT_API_CONNECTED,
       [](uint32_t h) { return EcatSSGetSlaveCount(h, nullptr); }, kPointer, true, kMasterLockEx},
      {"GetSlaveFixAddress", [&](uint32_t h) { return EcatGetSlaveFixAddress(h, 0, &value); }, kNone,
       [](uint32_t h) { return EcatGetSlaveFixAddress(h, 0, nullptr); }, kPointer, true, nullptr},
      {"MasterGetSlaveName", [&](uint32_t h) { return EcatMasterGetSlaveName(h, 1002, name, &length); }, kNone,
       [&](uint32_t h) { return EcatMasterGetSlaveName(h, 1002, name, nullptr); }, kPointer, true, nullptr},
      {"MasterGetSlaveSIIContent", [&](uint32_t h) { return EcatMasterGetSlaveSIIContent(h, 1002, &identity); },
       kNone, [](uint32_t h) { return EcatMasterGetSlaveSIIContent(h, 1002, nullptr); }, kPointer, true, nullptr},
      {"GetFailedSlaveInitCmd",
       [&](uint32_t h) { return EcatGetFailedSlaveInitCmd(h, 0, 0, &found, &command, &transition, &result); }, kNone,
       [&](uint32_t h) { return EcatGetFailedSlaveInitCmd(h, 0, 0, &found, &command, &transition, nullptr); },
       kPointer, true, nullptr},
  });
}

// No row here names a lock, so with the live master only the four kConfigured rows are called, and
// only while no configuration is loaded. The offsets and lengths thus do not reach a real image.
// The pairs of pointers are covered from both sides: some rows leave out the first output and
// others the second.
TEST_F(ApiFamilies, ProcessImage) {
  uint8_t bytes[8] = {};
  // All zero, and passed next to the data in SetOutputs. It is the mask that this row's refused
  // form leaves out, so the entry must test both pointers and not just the data.
  const uint8_t mask[8] = {};
  // Outputs of the 16-bit forms; the Ex forms use the 32-bit set below. The lists of variables are
  // called with null arrays and only a count, and they have no refused form: for these rows a null
  // array is an ordinary argument.
  uint16_t a16 = 0, b16 = 0, count16 = 0;
  uint32_t a32 = 0, b32 = 0, count32 = 0;
  RunRows({
      {"GetProcessImageSize", [&](uint32_t h) { return EcatGetProcessImageSize(h, &a16, &b16); }, kNone,
       [&](uint32_t h) { return EcatGetProcessImageSize(h, &a16, nullptr); }, kPointer, true, nullptr},
      {"GetProcessImageSizeEx", [&](uint32_t h) { return EcatGetProcessImageSizeEx(h, &a32, &b32); }, kNone,
       [&](uint32_t h) { return EcatGetProcessImageSizeEx(h, nullptr, &b32); }, kPointer, true, nullptr},
      {"GetInputs", [&](uint32_t h) { return EcatGetInputs(h, 0, bytes, 1); }, kNone,
       [](uint32_t h) { return EcatGetInputs(h, 0, nullptr, 1); }, kPointer, true, nullptr},
      {"GetInputVariable", [&](uint32_t h) { return EcatGetInputVariable(h, 1, 0, &a32); }, kNone,
       [](uint32_t h) { return EcatGetInputVariable(h, 1, 0, nullptr); }, kPointer, true, nullptr},
      {"SetOutputs", [&](uint32_t h) { return EcatSetOutputs(h, 0, bytes, mask, 1); }, kNone,
       [&](uint32_t h) { return EcatSetOutputs(h, 0, bytes, nullptr, 1); }, kPointer, true, nullptr},
      {"GetOutputs", [&](uint32_t h) { return EcatGetOutputs(h, 0, bytes, 1); }, kNone,
       [](uint32_t h) { return EcatGetOutputs(h, 0, nullptr, 1); }, kPointer, true, nullptr},
      {"GetOutputVariable", [&](uint32_t h) { return EcatGetOutputVariable(h, 1, 0, &a32); }, kNone,
       [](uint32_t h) { return EcatGetOutputVariable(h, 1, 0, nullptr); }, kPointer, true, nullptr},
      {"SetOutputVariable", [](uint32_t h) { return EcatSetOutputVariable(h, 1, 0, 1); }, kNone, {}, 0, false,
       nullptr},
      {"GetSlavePIInputsInfo", [&](uint32_t h) { return EcatGetSlavePIInputsInfo(h, 1, &a16, &b16); }, kConfigured,
       [&](uint32_t h) { return EcatGetSlavePIInputsInfo(h, 1, nullptr, &b16); }, kPointer, true, nullptr},
      {"GetSlavePIInputsInfoEx", [&](uint32_t h) { return EcatGetSlavePIInputsInfoEx(h, 1, &a32, &b32); },
       kConfigured, [&](uint32_t h) { return EcatGetSlavePIInputsInfoEx(h, 1, &a32, nullptr); }, kPointer, true,
       nullptr},
      {"GetSlavePIOutputsInfo", [&](uint32_t h) { return EcatGetSlavePIOutputsInfo(h, 1, &a16, &b16); },
       kConfigured, [&](uint32_t h) { return EcatGetSlavePIOutputsInfo(h, 1, nullptr, &b16); }, kPointer, true,
       nullptr},
      {"GetSlavePIOutputsInfoEx", [&](uint32_t h) { return EcatGetSlavePIOutputsInfoEx(h, 1, &a32, &b32); },
       kConfigured, [&](uint32_t h) { return EcatGetSlavePIOutputsInfoEx(h, 1, nullptr, &b32); }, kPointer, true,
       nullptr},
      {"GetInputVariables", [&](uint32_t h) { return EcatGetInputVariables(h, 0, 0, nullptr, nullptr, &count16); },
       kNone, {}, 0, false, nullptr},
      {"GetInputVariablesEx",
       [&](uint32_t h) { return EcatGetInputVariablesEx(h, 0, 0, nullptr, nullptr, &count32); }, kNone, {}, 0, false,
       nullptr},
      {"GetOutputVariables", [&](uint32_t h) { return EcatGetOutputVariables(h, 0, 0, nullptr, nullptr, &count16); },
       kNone, {}, 0, false, nullptr},
      {"GetOutputVariablesEx",
       [&](uint32_t h) { return EcatGetOutputVariablesEx(h, 0, 0, nullptr, nullptr, &count32); }, kNone, {}, 0,
       false, nullptr},
  });
}

// All rows are kNone and name no lock, so their plain calls meet unusable handles only and no
// access is really opened. A row that gains a lock here would run on the live master, and its
// Start would then need the matching Done shown in the first rows.
TEST_F(ApiFamilies, AccessWithoutCopies) {
  // Receives the address of the image. No row reads through it, so it may stay null. Some rows
  // pass null for the size beside it without calling that a refusal, for instance
  // StartWriteOutputsEx and GetInputsShadow.
  uint8_t* image = nullptr;
  uint16_t size16 = 0;
  uint32_t size32 = 0;
  // Two elements, like the 2 that stands before the buffer in the snapshot calls. The refused
  // forms use a bit size of 1 instead of 0, so that the null buffer is the only thing wrong with
  // them.
  uint32_t samples[2] = {};
  uint64_t wide[2] = {};
  RunRows({
      {"StartReadInputs",
       [&](uint32_t h) {
         // The result is kept because it is what the row reports; returning the code of the Done
         // call instead would compare the wrong entry with the expected code.
         const uint32_t code = EcatStartReadInputs(h, &image, &size16);
         // Done is called only after a Start that succeeded. A refused Start has opened nothing,
         // and an access that stayed open would outlive the row.
         if (code == 0) EcatDoneReadInputs(h);
         return code;
       },
       kNone, [&](uint32_t h) { return EcatStartReadInputs(h, nullptr, &size16); }, kPointer, true, nullptr},
      {"StartReadInputsDw",
       [&](uint32_t h) {
         const uint32_t code = EcatStartReadInputsDw(h, &image, &size32);
         // Ends the access with the same EcatDoneReadInputs as the 16-bit form. For writing it is
         // different: the Dw start is paired with a Dw form of Done.
         if (code == 0) EcatDoneReadInputs(h);
         return code;
       },
       kNone, [&](uint32_t h) { return EcatStartReadInputsDw(h, &image, nullptr); }, kPointer, true, nullptr},
      {"DoneReadInputs", [](uint32_t h) { return EcatDoneReadInputs(h); }, kNone, {}, 0, false, nullptr},
      {"StartWriteOutputs",
       [&](uint32_t h) {
         const uint32_t code = EcatStartWriteOutputs(h, &image, &size16);
         // Closes the access without handing over any change: the pointer is null and the count 0.
         // The row is after the checks of the Start call, not after the outputs.
         if (code == 0) EcatDoneWriteOutputs(h, nullptr, 0);
         return code;
       },
       kNone, [&](uint32_t h) { return EcatStartWriteOutputs(h, nullptr, &size16); }, kPointer, true, nullptr},
      {"StartWriteOutputsDw",
       [&](uint32_t h) {
         const uint32_t code = EcatStartWriteOutputsDw(h, &image, &size32);
         // The Dw form of Done belongs to the Dw form of Start, again with nothing to hand over.
         if (code == 0) EcatDoneWriteOutputsDw(h, nullptr, 0);
         return code;
       },
       kNone, [&](uint32_t h) { return EcatStartWriteOutputsDw(h, &image, nullptr); }, kPointer, true, nullptr},
      {"DoneWriteOutputs", [](uint32_t h) { return EcatDoneWriteOutputs(h, nullptr, 0); }, kNone, {}, 0, false,
       nullptr},
      {"StartReadInputsEx", [&](uint32_t h) { return EcatStartReadInputsEx(h, &image, &size16); }, kNone,
       [&](uint32_t h) { return EcatStartReadInputsEx(h, nullptr, &size16); }, kPointer, true, nullptr},
      {"StartReadInputsExDw", [&](uint32_t h) { return EcatStartReadInputsExDw(h, &image, &size32); }, kNone,
       [&](uint32_t h) { return EcatStartReadInputsExDw(h, &image, nullptr); }, kPointer, true, nullptr},
      {"DoneReadInputsEx", [](uint32_t h) { return EcatDoneReadInputsEx(h); }, kNone, {}, 0, false, nullptr},
      {"StartWriteOutputsEx", [&](uint32_t h) { return EcatStartWriteOutputsEx(h, &image, nullptr); }, kNone, {}, 0,
       false, nullptr},
      {"StartWriteOutputsExDw", [&](uint32_t h) { return EcatStartWriteOutputsExDw(h, &image, &size32); }, kNone, {},
       0, false, nullptr},
      {"DoneWriteOutputsEx", [](uint32_t h) { return EcatDoneWriteOutputsEx(h, nullptr, 0); }, kNone, {}, 0, false,
       nullptr},
      {"DoneWriteOutputsExDw", [](uint32_t h) { return EcatDoneWriteOutputsExDw(h, nullptr, 0); }, kNone, {}, 0,
       false, nullptr},
      {"GetInputsShadow", [&](uint32_t h) { return EcatGetInputsShadow(h, &image, nullptr); }, kNone, {}, 0, false,
       nullptr},
      {"GetInputsShadowDw", [&](uint32_t h) { return EcatGetInputsShadowDw(h, &image, &size32); }, kNone, {}, 0,
       false, nullptr},
      {"GetOutputsShadow", [&](uint32_t h) { return EcatGetOutputsShadow(h, &image, nullptr); }, kNone, {}, 0, false,
       nullptr},
      {"GetOutputsShadowDw", [&](uint32_t h) { return EcatGetOutputsShadowDw(h, &image, &size32); }, kNone, {}, 0,
       false, nullptr},
      // Bit size 0: refused at once once the thread runs, so nothing blocks.
      {"GetPIInputsSnapshot", [&](uint32_t h) { return EcatGetPIInputsSnapshot(h, 1, 0, 0, 0, 2, samples); }, kNone,
       [](uint32_t h) { return EcatGetPIInputsSnapshot(h, 1, 0, 1, 0, 2, nullptr); }, kPointer, true, nullptr},
      {"GetProcessImageSnapshot", [&](uint32_t h) { return EcatGetProcessImageSnapshot(h, 1, 0, 0, 0, 2, wide); },
       kNone, [](uint32_t h) { return EcatGetProcessImageSnapshot(h, 1, 0, 1, 0, 2, nullptr); }, kPointer, true,
       nullptr},
  });
}

// Every row names the configured check and no lock, so the live master is asked only while it has
// no configuration and must answer ECAT_E_NOTCONFIGURED. Nothing is forced in this test. A missing
// value is an argument error in this family, kArgument where most other tables expect kPointer.
TEST_F(ApiFamilies, Forcing) {
  const uint8_t value[8] = {0xFF};
  uint8_t mask[64] = {};
  // Both lengths start at the 64 bytes of the same mask buffer, one for the 16-bit and one for the
  // 32-bit form. They are passed by address, so a successful call could change them for the next
  // one.
  uint16_t length16 = sizeof mask;
  uint32_t length32 = sizeof mask;
  RunRows({
      {"ForceOutputVariable", [&](uint32_t h) { return EcatForceOutputVariable(h, 0, value, 1); }, kConfigured,
       [](uint32_t h) { return EcatForceOutputVariable(h, 0, nullptr, 1); }, kArgument, true, nullptr},
      {"ForceOutputVariableEx", [&](uint32_t h) { return EcatForceOutputVariableEx(h, 0, value, 1); }, kConfigured,
       [](uint32_t h) { return EcatForceOutputVariableEx(h, 0, nullptr, 1); }, kArgument, true, nullptr},
      {"UnforceOutputVariable", [](uint32_t h) { return EcatUnforceOutputVariable(h, 0, 1); }, kConfigured, {}, 0,
       false, nullptr},
      {"UnforceOutputVariableEx", [](uint32_t h) { return EcatUnforceOutputVariableEx(h, 0, 1); }, kConfigured, {},
       0, false, nullptr},
      {"GetOutputsMask", [&](uint32_t h) { return EcatGetOutputsMask(h, mask, &length16); }, kConfigured, {}, 0,
       false, nullptr},
      {"GetOutputsMaskEx", [&](uint32_t h) { return EcatGetOutputsMaskEx(h, mask, &length32); }, kConfigured, {}, 0,
       false, nullptr},
      {"ForceInputVariable", [&](uint32_t h) { return EcatForceInputVariable(h, 0, value, 1); }, kConfigured,
       [](uint32_t h) { return EcatForceInputVariable(h, 0, nullptr, 1); }, kArgument, true, nullptr},
      {"ForceInputVariableEx", [&](uint32_t h) { return EcatForceInputVariableEx(h, 0, value, 1); }, kConfigured,
       [](uint32_t h) { return EcatForceInputVariableEx(h, 0, nullptr, 1); }, kArgument, true, nullptr},
      {"UnforceInputVariable", [](uint32_t h) { return EcatUnforceInputVariable(h, 0, 1); }, kConfigured, {}, 0,
       false, nullptr},
      {"UnforceInputVariableEx", [](uint32_t h) { return EcatUnforceInputVariableEx(h, 0, 1); }, kConfigured, {}, 0,
       false, nullptr},
      {"GetInputsMask", [&](uint32_t h) { return EcatGetInputsMask(h, mask, &length16); }, kConfigured, {}, 0, false,
       nullptr},
      {"GetInputsMaskEx", [&](uint32_t h) { return EcatGetInputsMaskEx(h, mask, &length32); }, kConfigured, {}, 0,
       false, nullptr},
  });
}

// The table has two groups. The rows up to PiGetVariableByIdEx name the configured check; the rows
// that give out variable handles, from PiVariableFind on, name none and are tried with unusable
// handles only. The two ById rows leave out different outputs, the name in one and the record in
// the other.
TEST_F(ApiFamilies, NamedVariablesByMaster) {
  EcatPiVariableShortInfo info{};
  EcatPiVariableRecord record{};
  // Output of the count row and capacity for the list rows. The list rows set it to 4, the size of
  // the handles array, inside their lambdas, because any earlier call may have written another
  // number there.
  uint32_t count = 0;
  char name[64];
  EcatPiVariableHandle variable = nullptr;
  EcatPiVariableHandle handles[4] = {};
  // The lookup by this name is not reached in the table: the live master is asked for it only
  // while unconfigured, and the state check answers first. So the rows do not depend on the loaded
  // configuration having such a variable.
  const char* control = "Drive.Outputs.Control word";
  RunRows({
      {"PiGetVariable", [&](uint32_t h) { return EcatMasterPiGetVariable(h, control, &info); }, kConfigured,
       [&](uint32_t h) { return EcatMasterPiGetVariable(h, control, nullptr); }, kPointer, true, nullptr},
      {"PiGetVariableEx", [&](uint32_t h) { return EcatMasterPiGetVariableEx(h, control, &record); }, kConfigured,
       [&](uint32_t h) { return EcatMasterPiGetVariableEx(h, control, nullptr); }, kPointer, true, nullptr},
      {"PiGetVariablesCount", [&](uint32_t h) { return EcatMasterPiGetVariablesCount(h, &count); }, kConfigured,
       [](uint32_t h) { return EcatMasterPiGetVariablesCount(h, nullptr); }, kPointer, true, nullptr},
      {"PiGetVariableById", [&](uint32_t h) { return EcatMasterPiGetVariableById(h, 0, &info, name, sizeof name); },
       kConfigured, [&](uint32_t h) { return EcatMasterPiGetVariableById(h, 0, &info, nullptr, sizeof name); },
       kPointer, true, nullptr},
      {"PiGetVariableByIdEx",
       [&](uint32_t h) { return EcatMasterPiGetVariableByIdEx(h, 0, &record, name, sizeof name); }, kConfigured,
       [&](uint32_t h) { return EcatMasterPiGetVariableByIdEx(h, 0, nullptr, name, sizeof name); }, kPointer, true,
       nullptr},
      {"PiVariableFind", [&](uint32_t h) { return EcatMasterPiVariableFind(h, control, &variable); }, kNone,
       [&](uint32_t h) { return EcatMasterPiVariableFind(h, control, nullptr); }, kPointer, true, nullptr},
      {"PiVariableGet", [&](uint32_t h) { return EcatMasterPiVariableGet(h, 0, &variable); }, kNone,
       [](uint32_t h) { return EcatMasterPiVariableGet(h, 0, nullptr); }, kPointer, true, nullptr},
      {"PiVariableList", [&](uint32_t h) { count = 4; return EcatMasterPiVariableList(h, handles, &count, 0); }, kNone,
       [&](uint32_t h) { return EcatMasterPiVariableList(h, handles, nullptr, 0); }, kPointer, true, nullptr},
      {"PiVariableListFilterSlave",
       [&](uint32_t h) { count = 4; return EcatMasterPiVariableListFilterSlave(h, handles, &count, 1002, 0); }, kNone,
       [&](uint32_t h) { return EcatMasterPiVariableListFilterSlave(h, handles, nullptr, 1002, 0); }, kPointer, true,
       nullptr},
      {"PiVariableListFilterEntry",
       [&](uint32_t h) { count = 4; return EcatMasterPiVariableListFilterEntry(h, handles, &count, 0x7000, 1, 0); },
       kNone, [&](uint32_t h) { return EcatMasterPiVariableListFilterEntry(h, handles, nullptr, 0x7000, 1, 0); },
       kPointer, true, nullptr},
  });
}

// The mailbox families: a cache, a request, an OD handle and command records
// the master never handed out stand in where the rows only reach the checks
// of the entry; with a valid handle the rows that hold a lock reach their
// master operation, which refuses them.
TEST_F(ApiFamilies, EmergenciesCoEAndCaches) {
  // Used in two ways: as the output of the message count and, set to 4 in the lambda, as the room
  // offered to the value row. The 4 stays within the 8 bytes of the data buffer.
  uint16_t count16 = 0;
  uint16_t code = 0;
  uint8_t data[8] = {};
  // The time stamp of an emergency message. A null here is answered with kArgument while a null
  // data pointer of the same call gives kPointer, which is why the entry has two rows.
  uint32_t stamp[2] = {};
  uint8_t count8 = 0;
  // Zeroed apart from the slave index set below. Its row names a lock and therefore reaches the
  // live master, so the remaining fields should not hold stray values.
  EcatCoEObject record{};
  record.slaveIndex = 1;
  EcatCoEInfoObject info{};
  // An object on the stack, passed where the master expects a dictionary that it created. The
  // destroy row runs with the live master and relies on the lookup refusing this address;
  // releasing it would be an error, as it did not come from the heap.
  EcatSlaveOD unlisted{};
  EcatSlaveOD* od = nullptr;
  RunRows({
      {"GetSlaveEmgMessagesCount", [&](uint32_t h) { return EcatGetSlaveEmgMessagesCount(h, 1, &count16); }, kNone,
       [](uint32_t h) { return EcatGetSlaveEmgMessagesCount(h, 1, nullptr); }, kPointer, true, nullptr},
      {"GetSlaveNextEmgMessage", [&](uint32_t h) { return EcatGetSlaveNextEmgMessage(h, 1, 0, &code, data, stamp); },
       kNone, [&](uint32_t h) { return EcatGetSlaveNextEmgMessage(h, 1, 0, &code, nullptr, stamp); }, kPointer, true,
       nullptr},
      {"GetSlaveNextEmgMessage without time stamp",
       [&](uint32_t h) { return EcatGetSlaveNextEmgMessage(h, 1, 0, &code, data, stamp); }, kNone,
       [&](uint32_t h) { return EcatGetSlaveNextEmgMessage(h, 1, 0, &code, data, nullptr); }, kArgument, true,
       nullptr},
      {"AddCoEObject", [&](uint32_t h) { return EcatAddCoEObject(h, &record); }, kNone,
       [](uint32_t h) { return EcatAddCoEObject(h, nullptr); }, kPointer, true, kMasterLockEx},
      {"SlaveODCreateObject", [&](uint32_t h) { return EcatSlaveODCreateObject(h, 1, 0, &od); }, kNone,
       [](uint32_t h) { return EcatSlaveODCreateObject(h, 1, 0, nullptr); }, kPointer, true, kMasterLockEx},
      {"SlaveODDestroyObject", [&](uint32_t h) { return EcatSlaveODDestroyObject(h, &unlisted); }, kNone,
       [](uint32_t h) { return EcatSlaveODDestroyObject(h, nullptr); }, kPointer, true, kMasterLockEx},
      {"SlaveODGetObjectsIndexes", [&](uint32_t h) { return EcatSlaveODGetObjectsIndexes(h, 1, &info); }, kNone,
       [](uint32_t h) { return EcatSlaveODGetObjectsIndexes(h, 1, nullptr); }, kPointer, true, kMasterLockEx},
      {"SlaveODGetDescription", [&](uint32_t h) { return EcatSlaveODGetDescription(h, 1, &unlisted, &info); }, kNone,
       [&](uint32_t h) { return EcatSlaveODGetDescription(h, 1, &unlisted, nullptr); }, kPointer, true,
       kMasterLockEx},
      {"SlaveODGetEntryDescription",
       [&](uint32_t h) { return EcatSlaveODGetEntryDescription(h, 1, &unlisted, &info); }, kNone,
       [&](uint32_t h) { return EcatSlaveODGetEntryDescription(h, 1, nullptr, &info); }, kPointer, true,
       kMasterLockEx},
      {"MasterODPrepareObjectForCA",
       [&](uint32_t h) { return EcatMasterODPrepareObjectForCA(h, &unlisted, 0x1018, &count8); }, kNone,
       [&](uint32_t h) { return EcatMasterODPrepareObjectForCA(h, &unlisted, 0x1018, nullptr); }, kPointer, true,
       nullptr},
      {"MasterODObjectCAUploadRequest",
       [&](uint32_t h) { return EcatMasterODObjectCAUploadRequest(h, &unlisted, 0x1018); }, kNone,
       [](uint32_t h) { return EcatMasterODObjectCAUploadRequest(h, nullptr, 0x1018); }, kPointer, true, nullptr},
      {"MasterODObjectCAGetValue",
       [&](uint32_t h) { count16 = 4; return EcatMasterODObjectCAGetValue(h, &unlisted, 0x1018, 1, data, &count16); },
       kNone, [&](uint32_t h) { return EcatMasterODObjectCAGetValue(h, &unlisted, 0x1018, 1, data, nullptr); },
       kPointer, true, kMasterLockEx},
      {"MasterODObjectCADownloadRequest",
       [&](uint32_t h) { return EcatMasterODObjectCADownloadRequest(h, &unlisted, 0x1018); }, kNone,
       [](uint32_t h) { return EcatMasterODObjectCADownloadRequest(h, nullptr, 0x1018); }, kPointer, true, nullptr},
      {"MasterODObjectCASetValue",
       [&](uint32_t h) { return EcatMasterODObjectCASetValue(h, &unlisted, 0x1018, 1, data); }, kNone,
       [&](uint32_t h) { return EcatMasterODObjectCASetValue(h, &unlisted, 0x1018, 1, nullptr); }, kPointer, true,
       kMasterLockEx},
  });
}

// Every row names ECAT_MASTER_LOCK_EX, so with the started mark all of them run on the live
// master, in the order of the table. The order matters: ODOpen comes first and may fill the
// handle, the rows in between use it, and ODClose comes last. A new row belongs between those two.
TEST_F(ApiFamilies, DictionariesOfTheDriverSlots) {
  // Captured by reference, so each lambda passes the value it has at the time of the call and not
  // the null it starts with. Until ODOpen stores something, the later rows pass null.
  EcatUnifiedODHandle* od = nullptr;
  uint32_t size = 0;
  uint32_t result = 0;
  uint16_t list[4] = {};
  uint16_t word = 0;
  uint8_t byte = 0;
  char name[16];
  uint32_t length = sizeof name;
  uint8_t data[4] = {};
  RunRows({
      {"ODOpen", [&](uint32_t h) { return EcatODOpen(h, 0, 0, 0, 0, &od); }, kNone, {}, 0, false, kMasterLockEx},
      {"ODGetListSize", [&](uint32_t h) { return EcatODGetListSize(h, od, 1, &size, nullptr, &result); }, kNone, {},
       0, false, kMasterLockEx},
      {"ODGetList", [&](uint32_t h) { return EcatODGetList(h, od, 1, list, &size, nullptr, &result); }, kNone, {}, 0,
       false, kMasterLockEx},
      {"ODGetObjectDescription",
       [&](uint32_t h) {
         // The same byte serves two outputs, and the word is shared with other rows. This is fine
         // only because the test looks at nothing but the return code and the locks.
         return EcatODGetObjectDescription(h, od, 0x1000, &word, &byte, &byte, name, &length, nullptr, &result);
       },
       kNone, {}, 0, false, kMasterLockEx},
      {"ODGetEntryDescription",
       [&](uint32_t h) {
         // The word is given for three outputs at once, so its value afterwards says nothing about
         // any single one of them.
         return EcatODGetEntryDescription(h, od, 0x1000, 1, 0, &word, &word, &word, data, &length, nullptr, &result);
       },
       kNone, {}, 0, false, kMasterLockEx},
      {"ODDownload", [&](uint32_t h) { return EcatODDownload(h, od, 0x1000, 1, 0, data, &length, nullptr, &result); },
       kNone, [&](uint32_t h) { return EcatODDownload(h, od, 0x1000, 1, 0, data, &length, nullptr, nullptr); },
       kPointer, true, kMasterLockEx},
      {"ODUpload", [&](uint32_t h) { return EcatODUpload(h, od, 0x1000, 1, 0, data, &length, nullptr, &result); },
       kNone, [&](uint32_t h) { return EcatODUpload(h, od, 0x1000, 1, 0, data, nullptr, nullptr, &result); },
       kPointer, true, kMasterLockEx},
      {"ODClose", [&](uint32_t h) { return EcatODClose(h, od); }, kNone, {}, 0, false, kMasterLockEx},
  });
}

// The request handles take ECAT_MB_REQUESTS themselves: the rows hold none
// of the master locks.
TEST_F(ApiFamilies, MailboxRequests) {
  // 128 zeroed bytes, aligned for 64-bit values, as the memory behind a request that the master
  // did not create. Should an entry look into it before refusing the handle, it would find zeros
  // there and not stray memory.
  uint64_t storage[16] = {};
  // Not a constructed request, only an address of the right type. The rows that use it name
  // neither a state nor a lock, so it is passed together with unusable handles only.
  auto* stranger = reinterpret_cast<EcatMailboxRequest*>(storage);
  // Output of the two create rows; its address is also what the wait row passes. The refused form
  // of the wait row leaves out that address, not the request it points to.
  EcatMailboxRequest* request = nullptr;
  uint8_t byte = 0;
  uint16_t word = 0;
  uint32_t result = 0;
  // Four bytes, matching the length of 4 in the read and write calls. Each of these calls has two
  // rows because its two pointers give different codes: a null request gives kArgument, a null
  // buffer gives kPointer.
  uint8_t data[4] = {};
  RunRows({
      {"MailboxCoERequestCreate",
       [&](uint32_t h) { return EcatMailboxCoERequestCreate(h, 1002, 0x1000, 0, 2, 0, &request); }, kNone,
       [](uint32_t h) { return EcatMailboxCoERequestCreate(h, 1002, 0x1000, 0, 2, 0, nullptr); }, kPointer, true,
       nullptr},
      {"MailboxSoERequestCreate",
       [&](uint32_t h) { return EcatMailboxSoERequestCreate(h, 1002, 0, 0, 0, 1, 0, 4, 0, &request); }, kNone,
       [](uint32_t h) { return EcatMailboxSoERequestCreate(h, 1002, 0, 0, 0, 1, 0, 4, 0, nullptr); }, kArgument, true,
       nullptr},
      {"MailboxSoEGetElementFlags", [&](uint32_t h) { return EcatMailboxSoEGetElementFlags(h, stranger, &byte); },
       kNone, [&](uint32_t h) { return EcatMailboxSoEGetElementFlags(h, nullptr, &byte); }, kArgument, true, nullptr},
      {"MailboxSoEGetIDN", [&](uint32_t h) { return EcatMailboxSoEGetIDN(h, stranger, &word); }, kNone,
       [&](uint32_t h) { return EcatMailboxSoEGetIDN(h, nullptr, &word); }, kArgument, true, nullptr},
      {"MailboxSoEGetErrorCode", [&](uint32_t h) { return EcatMailboxSoEGetErrorCode(h, stranger, &word); }, kNone,
       [&](uint32_t h) { return EcatMailboxSoEGetErrorCode(h, nullptr, &word); }, kArgument, true, nullptr},
      {"MailboxSoEGetDriveNumber", [&](uint32_t h) { return EcatMailboxSoEGetDriveNumber(h, stranger, &byte); },
       kNone, [&](uint32_t h) { return EcatMailboxSoEGetDriveNumber(h, nullptr, &byte); }, kArgument, true, nullptr},
      {"MailboxSetTimeout", [&](uint32_t h) { return EcatMailboxSetTimeout(h, stranger, 10); }, kNone,
       [](uint32_t h) { return EcatMailboxSetTimeout(h, nullptr, 10); }, kArgument, true, nullptr},
      {"MailboxWrite", [&](uint32_t h) { return EcatMailboxWrite(h, stranger, data, 4, &word); }, kNone,
       [&](uint32_t h) { return EcatMailboxWrite(h, nullptr, data, 4, &word); }, kArgument, true, nullptr},
      {"MailboxWrite without data", [&](uint32_t h) { return EcatMailboxWrite(h, stranger, data, 4, &word); }, kNone,
       [&](uint32_t h) { return EcatMailboxWrite(h, stranger, nullptr, 4, &word); }, kPointer, true, nullptr},
      {"MailboxRead", [&](uint32_t h) { return EcatMailboxRead(h, stranger, data, 4, &word); }, kNone,
       [&](uint32_t h) { return EcatMailboxRead(h, nullptr, data, 4, &word); }, kArgument, true, nullptr},
      {"MailboxRead without buffer", [&](uint32_t h) { return EcatMailboxRead(h, stranger, data, 4, &word); }, kNone,
       [&](uint32_t h) { return EcatMailboxRead(h, stranger, nullptr, 4, &word); }, kPointer, true, nullptr},
      {"MailboxWait", [&](uint32_t h) { return EcatMailboxWait(h, &request, 0, &result); }, kNone,
       [&](uint32_t h) { return EcatMailboxWait(h, nullptr, 0, &result); }, kArgument, true, nullptr},
      {"MailboxDestroy", [&](uint32_t h) { return EcatMailboxDestroy(h, stranger); }, kNone,
       [](uint32_t h) { return EcatMailboxDestroy(h, nullptr); }, kArgument, true, nullptr},
  });
}

// FoEOpen shows the order of checks across the phases: ECAT_E_NOTCONFIGURED after creation, then
// ECAT_E_NOTCONNECTED, then no call. The two VoE write rows share their plain form and differ in
// what they refuse, null data (kPointer) or a length of 0 (ECAT_E_BUFFERSIZE), both before the
// handle. These two are also the rows that reach the live master.
TEST_F(ApiFamilies, FileVendorAdsAndServoServices) {
  uint8_t data[4] = {};
  uint16_t length = sizeof data;
  int user = 0;
  // 256 zeroed bytes that serve as both the AoE and the SoE command below. Sharing them is
  // harmless as long as their rows name no lock and so meet unusable handles only.
  uint64_t storage[32] = {};
  auto* aoe = reinterpret_cast<EcatAoECommand*>(storage);
  auto* soe = reinterpret_cast<EcatSoECommand*>(storage);
  // Captures nothing, which lets it convert to a plain function pointer. The refused form keeps
  // this callback and leaves out only the context, so the entry must test the context by itself.
  const EcatVoECallback callback = [](const EcatVoEMessage*, uint32_t) -> uint32_t { return 0; };
  RunRows({
      {"FoEOpen", [](uint32_t h) { return EcatFoEOpen(h, 1, "file", 0, ECAT_FOE_FLAG_READ); },
       ECAT_API_CONFIGURED | ECAT_API_CONNECTED,
       [](uint32_t h) { return EcatFoEOpen(h, 1, nullptr, 0, ECAT_FOE_FLAG_READ); }, kPointer, true, nullptr},
      {"FoEClose", [](uint32_t h) { return EcatFoEClose(h, 1); }, kNone, {}, 0, false, nullptr},
      {"FoEWrite", [&](uint32_t h) { return EcatFoEWrite(h, 1, data, &length); }, kNone,
       [&](uint32_t h) { return EcatFoEWrite(h, 1, nullptr, &length); }, kPointer, true, nullptr},
      {"FoERead", [&](uint32_t h) { return EcatFoERead(h, 1, data, &length); }, kNone,
       [&](uint32_t h) { return EcatFoERead(h, 1, data, nullptr); }, kPointer, true, nullptr},
      {"MasterVoESetCallBackHandler",
       [&](uint32_t h) { return EcatMasterVoESetCallBackHandler(h, 1002, callback, &user); }, kNone,
       [&](uint32_t h) { return EcatMasterVoESetCallBackHandler(h, 1002, callback, nullptr); }, kPointer, true,
       nullptr},
      {"MasterVoEAddWriteData", [&](uint32_t h) { return EcatMasterVoEAddWriteData(h, 1002, 1, 2, 3, 4, data, 0); },
       kNone, [](uint32_t h) { return EcatMasterVoEAddWriteData(h, 1002, 1, 2, 3, 4, nullptr, 0); }, kPointer, true,
       kMasterLockEx},
      {"MasterVoEAddWriteData of no bytes",
       [&](uint32_t h) { return EcatMasterVoEAddWriteData(h, 1002, 1, 2, 3, 4, data, 0); }, kNone,
       [&](uint32_t h) { return EcatMasterVoEAddWriteData(h, 1002, 1, 2, 3, 0, data, 0); }, ECAT_E_BUFFERSIZE, true,
       kMasterLockEx},
      {"AoECommandAdd", [&](uint32_t h) { return EcatAoECommandAdd(h, 1, aoe); }, kNone,
       [](uint32_t h) { return EcatAoECommandAdd(h, 1, nullptr); }, kPointer, true, nullptr},
      {"SoECommandAdd", [&](uint32_t h) { return EcatSoECommandAdd(h, 1, soe); }, kNone,
       [](uint32_t h) { return EcatSoECommandAdd(h, 1, nullptr); }, kPointer, true, nullptr},
  });
}

// No row names a state or a lock, so the plain calls are made with unusable handles only and no
// bridge is opened on the live master. Every refused form has to give kPointer before the handle
// is looked up.
TEST_F(ApiFamilies, MailboxBridge) {
  uint8_t byte = 0;
  uint16_t word = 0;
  // Serves as the telegram to send and as the buffer for the answer. The literal 16 in the refused
  // forms is its size, so the length stays right and the null pointer is the only reason to
  // refuse.
  uint8_t telegram[16] = {};
  RunRows({
      {"CheckSlaveFeatureByFixAddr", [&](uint32_t h) { return ApiEcatCheckSlaveFeatureByFixAddr(h, 1002, 1, &byte); },
       kNone, [](uint32_t h) { return ApiEcatCheckSlaveFeatureByFixAddr(h, 1002, 1, nullptr); }, kPointer, true,
       nullptr},
      {"SetSlaveMailboxBridgeStateByFixAddr",
       [](uint32_t h) { return ApiEcatSetSlaveMailboxBridgeStateByFixAddr(h, 1002, 0); }, kNone, {}, 0, false,
       nullptr},
      {"GetSlaveMailboxBridgeStateByFixAddr",
       [&](uint32_t h) { return ApiEcatGetSlaveMailboxBridgeStateByFixAddr(h, 1002, &word); }, kNone,
       [](uint32_t h) { return ApiEcatGetSlaveMailboxBridgeStateByFixAddr(h, 1002, nullptr); }, kPointer, true,
       nullptr},
      {"InitSlaveMailBoxBridgeByFixAddr",
       [&](uint32_t h) { return ApiEcatInitSlaveMailBoxBridgeByFixAddr(h, 1002, telegram, sizeof telegram, 0); },
       kNone, [](uint32_t h) { return ApiEcatInitSlaveMailBoxBridgeByFixAddr(h, 1002, nullptr, 16, 0); }, kPointer,
       true, nullptr},
      {"GetSlaveMailBoxBridgeDataByFixAddr",
       [&](uint32_t h) { return ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(h, 1002, sizeof telegram, telegram, &word); },
       kNone, [&](uint32_t h) { return ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(h, 1002, 16, telegram, nullptr); },
       kPointer, true, nullptr},
  });
}

// SetDCUserShiftTime is the only row that reaches the live master, as it alone names a lock.
// Reading the shift back and starting the port times are checked for their handles and, for the
// reading, for the null output.
TEST_F(ApiFamilies, DistributedClocks) {
  int64_t shift = 0;
  RunRows({
      {"SetDCUserShiftTime", [](uint32_t h) { return EcatSetDCUserShiftTime(h, 1000); }, kNone, {}, 0, false,
       kMasterLockEx},
      {"GetDCMasterShiftTime", [&](uint32_t h) { return EcatGetDCMasterShiftTime(h, &shift); }, kNone,
       [](uint32_t h) { return EcatGetDCMasterShiftTime(h, nullptr); }, kPointer, true, nullptr},
      {"InitPortsDCReceiveTime", [](uint32_t h) { return EcatInitPortsDCReceiveTime(h); }, kNone, {}, 0, false,
       nullptr},
  });
}

// The bus-access families. Counts, lengths and pointers are checked before
// the handle; the EEPROM and register rows need an adapter; nothing reaches
// the bus here (the rows that would are refused by a check first).
constexpr uint32_t kConnected = ECAT_API_CONNECTED;

// Shows where BusAccess puts its checks. Null arrays, a count of 0 and a length of 0 are refused
// before the handle, so those rows say true. The range is tested inside the frame, after the
// connection: register 0xFFFF with 2 bytes ends at 0x10001, past 0x10000, and is refused on the
// live master before the slave count is looked at. The checksum row has no refused form, since its
// entry leaves a null list to the operation.
TEST_F(ApiFamilies, EepromRegistersAndDataLink) {
  // One slave, matching the count of 1. The same array stands for positions in some rows and for
  // fixed addresses in others; the value does not matter, because no call gets as far as
  // addressing a slave.
  const uint16_t list[1] = {0};
  uint8_t bytes[ECAT_SII_CONTENT_SIZE] = {};
  // One record for the one slave. It is left uninitialised, as nothing is written to it or read
  // from it here.
  ECAT_SII_CONTENT sii[1];
  uint16_t words[1] = {};
  EcatDLInfo info[1];
  RunRows({
      {"ReadEEPROMByPosIndex", [&](uint32_t h) { return EcatReadEEPROMByPosIndex(h, 1, list, 0, 2, bytes); },
       kConnected, [&](uint32_t h) { return EcatReadEEPROMByPosIndex(h, 1, nullptr, 0, 2, bytes); }, kPointer, true,
       nullptr},
      {"ReadEEPROMByPosIndex of no slave",
       [&](uint32_t h) { return EcatReadEEPROMByPosIndex(h, 1, list, 0, 2, bytes); }, kConnected,
       [&](uint32_t h) { return EcatReadEEPROMByPosIndex(h, 0, list, 0, 2, bytes); }, kArgument, true, nullptr},
      {"ReadEEPROMByFixAddress", [&](uint32_t h) { return EcatReadEEPROMByFixAddress(h, 1, list, 0, 2, bytes); },
       kConnected, [&](uint32_t h) { return EcatReadEEPROMByFixAddress(h, 1, list, 0, 2, nullptr); }, kPointer,
       true, nullptr},
      {"WriteEEPROMByPosIndex", [&](uint32_t h) { return EcatWriteEEPROMByPosIndex(h, 1, list, 0, 2, bytes); },
       kConnected, [&](uint32_t h) { return EcatWriteEEPROMByPosIndex(h, 1, list, 0, 2, nullptr); }, kPointer, true,
       nullptr},
      {"WriteEEPROMByFixAddress", [&](uint32_t h) { return EcatWriteEEPROMByFixAddress(h, 1, list, 0, 2, bytes); },
       kConnected, [&](uint32_t h) { return EcatWriteEEPROMByFixAddress(h, 1, nullptr, 0, 2, bytes); }, kPointer,
       true, nullptr},
      {"WriteEEPROMByFixAddress of no bytes",
       [&](uint32_t h) { return EcatWriteEEPROMByFixAddress(h, 1, list, 0, 2, bytes); }, kConnected,
       [&](uint32_t h) { return EcatWriteEEPROMByFixAddress(h, 1, list, 0, 0, bytes); }, kArgument, true, nullptr},
      {"UpdateEEPROMChecksumByPosIndex", [&](uint32_t h) { return EcatUpdateEEPROMChecksumByPosIndex(h, 1, list); },
       kConnected, {}, 0, false, nullptr},
      {"SSGetSIIContentEnumByPosIndex", [&](uint32_t h) { return EcatSSGetSIIContentEnumByPosIndex(h, 1, list, sii); },
       kConnected, [&](uint32_t h) { return EcatSSGetSIIContentEnumByPosIndex(h, 1, list, nullptr); }, kPointer, true,
       nullptr},
      {"ReadMemoryByPosIndex", [&](uint32_t h) { return EcatReadMemoryByPosIndex(h, 1, list, 0x130, 1, bytes); },
       kConnected, [&](uint32_t h) { return EcatReadMemoryByPosIndex(h, 1, list, 0x130, 1, nullptr); }, kPointer,
       true, nullptr},
      {"ReadMemoryByPosIndex past the registers",
       [&](uint32_t h) { return EcatReadMemoryByPosIndex(h, 1, list, 0x130, 1, bytes); }, kConnected,
       [&](uint32_t h) { return EcatReadMemoryByPosIndex(h, 1, list, 0xFFFF, 2, bytes); }, kArgument, false,
       nullptr},
      {"WriteMemoryByPosIndex", [&](uint32_t h) { return EcatWriteMemoryByPosIndex(h, 1, list, 0x400, 2, bytes); },
       kConnected, [&](uint32_t h) { return EcatWriteMemoryByPosIndex(h, 1, nullptr, 0x400, 2, bytes); }, kPointer,
       true, nullptr},
      {"GetDLStatus", [&](uint32_t h) { return EcatGetDLStatus(h, 1, list, words); }, kNone,
       [&](uint32_t h) { return EcatGetDLStatus(h, 1, list, nullptr); }, kPointer, true, nullptr},
      {"GetDLStatus of no slave", [&](uint32_t h) { return EcatGetDLStatus(h, 1, list, words); }, kNone,
       [&](uint32_t h) { return EcatGetDLStatus(h, 0, list, words); }, kArgument, true, nullptr},
      {"GetDLStatusByFixAddress", [&](uint32_t h) { return EcatGetDLStatusByFixAddress(h, 1, list, words); }, kNone,
       [&](uint32_t h) { return EcatGetDLStatusByFixAddress(h, 1, nullptr, words); }, kPointer, true, nullptr},
      {"GetDLInfo", [&](uint32_t h) { return EcatGetDLInfo(h, 1, list, info); }, kNone,
       [&](uint32_t h) { return EcatGetDLInfo(h, 1, list, nullptr); }, kPointer, true, nullptr},
      {"GetDLInfoByFixAddress", [&](uint32_t h) { return EcatGetDLInfoByFixAddress(h, 1, list, info); }, kNone,
       [&](uint32_t h) { return EcatGetDLInfoByFixAddress(h, 1, nullptr, info); }, kPointer, true, nullptr},
  });
}

// No row names a state or a lock, so logging is not switched on or off on the live master. Refused
// forms leave out different arguments: the last output in GetSlaveDiagnosticStates, the list of
// slaves in GetDiagnostics.
TEST_F(ApiFamilies, DiagnosticsAndLogging) {
  const uint16_t slaves[1] = {0};
  // Output of two rows, the master's state word in one and the number of frames in the other. Its
  // value is not read after either call.
  uint32_t word = 0;
  uint32_t states[1] = {};
  EcatSlaveIdentity identities[1];
  ECAT_MASTER_DIAGNOSTIC_INFO master{};
  ECAT_SLAVE_DIAGNOSTIC_INFO records[1];
  uint32_t cookie = 0;
  uint8_t flag = 0;
  ECAT_FRAME_INFO frames[1];
  // Exactly one record long. The refused form passes the same size with a null buffer, so the size
  // cannot be the reason for the refusal.
  uint8_t buffer[ECAT_DATA_LOGGER_RECORD_SIZE];
  char text[16];
  uint32_t length = sizeof text;
  RunRows({
      {"GetSlaveDiagnosticStates",
       [&](uint32_t h) { return EcatGetSlaveDiagnosticStates(h, &word, 1, slaves, states, identities); }, kNone,
       [&](uint32_t h) { return EcatGetSlaveDiagnosticStates(h, &word, 1, slaves, states, nullptr); }, kPointer, true,
       nullptr},
      {"GetDiagnostics", [&](uint32_t h) { return EcatGetDiagnostics(h, &master, 1, slaves, records); }, kNone,
       [&](uint32_t h) { return EcatGetDiagnostics(h, &master, 1, nullptr, records); }, kPointer, true, nullptr},
      {"EnableFrameLogger", [&](uint32_t h) { return EcatEnableFrameLogger(h, 0, 0, 0, &cookie); }, kNone,
       [](uint32_t h) { return EcatEnableFrameLogger(h, 1, 0, 0, nullptr); }, kPointer, true, nullptr},
      {"FrameLoggerIsEnabled", [&](uint32_t h) { return EcatFrameLoggerIsEnabled(h, &flag); }, kNone,
       [](uint32_t h) { return EcatFrameLoggerIsEnabled(h, nullptr); }, kPointer, true, nullptr},
      {"GetLastFrames", [&](uint32_t h) { return EcatGetLastFrames(h, 1, &word, frames); }, kNone,
       [&](uint32_t h) { return EcatGetLastFrames(h, 1, nullptr, frames); }, kPointer, true, nullptr},
      {"StartDataLogging", [&](uint32_t h) { return EcatStartDataLogging(h, buffer, sizeof buffer, 0); }, kNone,
       [](uint32_t h) { return EcatStartDataLogging(h, nullptr, ECAT_DATA_LOGGER_RECORD_SIZE, 0); }, kPointer, true,
       nullptr},
      {"StopDataLogging", [](uint32_t h) { return EcatStopDataLogging(h); }, kNone, {}, 0, false, nullptr},
      {"IsDataLoggingStarted", [&](uint32_t h) { return EcatIsDataLoggingStarted(h, &flag); }, kNone,
       [](uint32_t h) { return EcatIsDataLoggingStarted(h, nullptr); }, kPointer, true, nullptr},
      {"DownloadLogFileAsByteArray",
       [&](uint32_t h) { return EcatDownloadLogFileAsByteArray(h, text, &length, 0, &flag); }, kNone,
       [&](uint32_t h) { return EcatDownloadLogFileAsByteArray(h, nullptr, &length, 0, &flag); }, kPointer, true,
       nullptr},
  });
}

// The refused form of SetTraceMode contains no null pointer: it passes 0 as the last number where
// the plain form passes 1, and still has to give kPointer, before the handle is looked up. As no
// row names a lock, the trace of the live master keeps its settings.
TEST_F(ApiFamilies, TraceRing) {
  uint16_t a = 0, b = 0;
  // A short buffer; its size is passed beside it in the GetLastError row. The refused form keeps
  // that size and leaves out only the buffer.
  char text[16];
  uint32_t length = 0;
  RunRows({
      {"GetLastError", [&](uint32_t h) { return EcatGetLastError(h, &a, &b, text, sizeof text, &length); }, kNone,
       [&](uint32_t h) { return EcatGetLastError(h, &a, &b, nullptr, sizeof text, &length); }, kPointer, true,
       nullptr},
      {"SetTraceMode", [](uint32_t h) { return EcatSetTraceMode(h, 1, 1); }, kNone,
       [](uint32_t h) { return EcatSetTraceMode(h, 1, 0); }, kPointer, true, nullptr},
      {"GetTraceMode", [&](uint32_t h) { return EcatGetTraceMode(h, &a); }, kNone,
       [](uint32_t h) { return EcatGetTraceMode(h, nullptr); }, kPointer, true, nullptr},
      {"SetMaxTraceCount", [](uint32_t h) { return EcatSetMaxTraceCount(h, 16); }, kNone, {}, 0, false, nullptr},
      {"GetMaxTraceCount", [&](uint32_t h) { return EcatGetMaxTraceCount(h, &a); }, kNone,
       [](uint32_t h) { return EcatGetMaxTraceCount(h, nullptr); }, kPointer, true, nullptr},
      {"SetTraceCategories", [](uint32_t h) { return EcatSetTraceCategories(h, 0xFFFF, 0xFFFF); }, kNone, {}, 0,
       false, nullptr},
      {"GetTraceCategories", [&](uint32_t h) { return EcatGetTraceCategories(h, &a, &b); }, kNone,
       [&](uint32_t h) { return EcatGetTraceCategories(h, &a, nullptr); }, kPointer, true, nullptr},
      {"AddTraceMessage", [](uint32_t h) { return EcatAddTraceMessage(h, "text"); }, kNone,
       [](uint32_t h) { return EcatAddTraceMessage(h, nullptr); }, kPointer, true, nullptr},
  });
}

// A datagram the master never created stands in: the rows under the master
// lock look it up there and refuse it.
TEST_F(ApiFamilies, RawDatagrams) {
  uint64_t storage[16] = {};
  auto* stranger = reinterpret_cast<EcatMasterCommand*>(storage);
  EcatMasterCommand* made = nullptr;
  uint8_t bytes[10] = {};
  // Capacity of the 10 bytes, passed by address to the get row. The set row passes its length by
  // value, 2, which stays within the same buffer.
  uint32_t length = sizeof bytes;
  EcatMasterCommand* list[1] = {stranger};
  RunRows({
      {"MasterCommandCreate", [&](uint32_t h) { return EcatMasterCommandCreate(h, 0, 7, 1, 0, &made); }, kNone,
       [](uint32_t h) { return EcatMasterCommandCreate(h, 0, 7, 1, 0, nullptr); }, kPointer, true, kMasterLock},
      {"MasterCommandDestroy", [&](uint32_t h) { return EcatMasterCommandDestroy(h, stranger); }, kNone,
       [](uint32_t h) { return EcatMasterCommandDestroy(h, nullptr); }, kArgument, true, kMasterLock},
      {"MasterCommandGetData",
       [&](uint32_t h) { return EcatMasterCommandGetData(h, stranger, bytes, &length, ECAT_RAW_REQUEST | ECAT_RAW_HEADER); },
       kNone,
       [&](uint32_t h) { return EcatMasterCommandGetData(h, stranger, bytes, nullptr, ECAT_RAW_REQUEST | ECAT_RAW_HEADER); },
       kPointer, true, kMasterLock},
      {"MasterCommandSetData",
       [&](uint32_t h) { return EcatMasterCommandSetData(h, stranger, bytes, 2, ECAT_RAW_REQUEST | ECAT_RAW_WKC); },
       kNone,
       [&](uint32_t h) { return EcatMasterCommandSetData(h, stranger, nullptr, 2, ECAT_RAW_REQUEST | ECAT_RAW_WKC); },
       kPointer, true, kMasterLock},
      {"MasterCommandsSend", [&](uint32_t h) { return EcatMasterCommandsSend(h, list, 1); }, kStates,
       [](uint32_t h) { return EcatMasterCommandsSend(h, nullptr, 1); }, kPointer, true, nullptr},
      {"MasterCommandsSend of none", [&](uint32_t h) { return EcatMasterCommandsSend(h, list, 1); }, kStates,
       [&](uint32_t h) { return EcatMasterCommandsSend(h, list, 0); }, kArgument, true, nullptr},
  });
}

// All rows name the master lock and thus run on the live master one after the other. SetConnection
// stands before DeleteConnection, with the same three numbers (0, 8, 1), so the deletion names the
// copy that was requested just before; swapping them would leave that request in place for the
// rows that list the copies.
TEST_F(ApiFamilies, SlaveToSlaveCopies) {
  // Passed twice in the GetS2SConnections row, for two different outputs. The second may overwrite
  // the first, which does not matter here because the contents are not compared.
  uint32_t offsets[2] = {};
  uint32_t sizes[2] = {};
  uint16_t count16 = 2;
  // Set to 2 again inside the row that uses it, the number of elements in both arrays. The call
  // may write to it, and a larger number left there would announce more room than the arrays have.
  uint32_t count32 = 2;
  RunRows({
      {"SetConnection", [](uint32_t h) { return EcatSetConnection(h, 0, 8, 1); }, kNone, {}, 0, false, kMasterLock},
      {"DeleteConnection", [](uint32_t h) { return EcatDeleteConnection(h, 0, 8, 1); }, kNone, {}, 0, false,
       kMasterLock},
      {"GetS2SConnectedInputs", [&](uint32_t h) { return EcatGetS2SConnectedInputs(h, offsets, &count16); }, kNone,
       [&](uint32_t h) { return EcatGetS2SConnectedInputs(h, offsets, nullptr); }, kPointer, true, kMasterLock},
      {"GetS2SConnectedOutputs", [&](uint32_t h) { return EcatGetS2SConnectedOutputs(h, 0, offsets, &count16); },
       kNone, [&](uint32_t h) { return EcatGetS2SConnectedOutputs(h, 0, offsets, nullptr); }, kPointer, true,
       kMasterLock},
      {"GetS2SConnections",
       [&](uint32_t h) { count32 = 2; return EcatGetS2SConnections(h, 0, offsets, offsets, sizes, &count32); }, kNone,
       [&](uint32_t h) { return EcatGetS2SConnections(h, 0, offsets, offsets, sizes, nullptr); }, kPointer, true,
       kMasterLock},
  });
}

}  // namespace
