// Rows of the exported master families worth naming: slave states around
// load and start, slaves on the bus and in the configuration, time-outs and
// the external task, the connection's table, user passwords, long wide paths
// and the slaves' state-change callbacks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/ecat_api_fixture.h"
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecatmqel.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using ecat_api_test::Task;

using ApiMasterRows = ecat_api_test::ApiMasterTest;

// Walks one master through its stages, created, connected, loaded and started, and checks at each
// stage which error a state read gives. The order matters: each step removes just one reason for
// refusal, so every expected code can come from only one check.
TEST_F(ApiMasterRows, SlaveStatesFollowTheLoadAndTheStart) {
  ASSERT_EQ(EcatMqelInit(nullptr), 0u);
  Create();
  uint8_t state = 0xEE;
  // Index 0 would be valid after the load, so the refusal comes from the missing configuration and
  // not from the slave index.
  EXPECT_EQ(EcatGetSlaveState(handle_, 0, &state), ECAT_E_NOTCONFIGURED);
  ASSERT_EQ(Connect(), 0u);
  ASSERT_EQ(Load(), 0u);
  EXPECT_EQ(EcatGetSlaveState(handle_, 0, &state), ECAT_E_NOTSTARTED);
  // The odd start value 0xEE is still there, which shows that the two refused reads wrote nothing
  // to the client's variable.
  EXPECT_EQ(state, 0xEE);
  MarkStarted(true);
  EXPECT_EQ(EcatGetSlaveState(handle_, 0, nullptr), ECAT_E_INVALIDPOINTER);
  // The two reads differ on a null pointer: the current state reports an invalid pointer, the
  // requested state an invalid argument. Clients can see the difference, so it is fixed here.
  EXPECT_EQ(EcatGetSlaveReqState(handle_, 0, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatGetSlaveState(handle_, 3, &state), ECAT_E_INVALIDARG) << "beyond the slaves";
  EXPECT_EQ(EcatGetSlaveReqState(handle_, 3, &state), ECAT_E_INVALIDARG) << "beyond the slaves";

  struct Case {
    const char* text;
    uint8_t al;
    uint8_t reported;
  };
  const Case cases[] = {
      {"Pre-Operational", 0x02, 0x02},
      {"Operational", 0x08, 0x08},
      {"Safe-Operational with an error", 0x14, 0x14},
      {"bits above the error bit are not the state", 0x24, 0x04},
      {"error bit and stray bits", 0xF2, 0x12},
  };
  for (const Case& c : cases) {
    // The value is written straight into the slave's record, as no bus has to bring a slave into
    // these states. Each row can then hold bit patterns that are awkward to provoke, such as 0x24,
    // of which only the 0x04 may come back.
    __atomic_store_n(&master_->slaves[1]->alState, c.al, __ATOMIC_RELEASE);
    ASSERT_EQ(EcatGetSlaveState(handle_, 1, &state), 0u) << c.text;
    EXPECT_EQ(state, c.reported) << c.text;
  }

  ASSERT_EQ(EcatRequestSlaveState(handle_, 2, ECAT_STATE_SAFEOP), 0u);
  ASSERT_EQ(EcatGetSlaveReqState(handle_, 2, &state), 0u);
  EXPECT_EQ(state, ECAT_STATE_SAFEOP);
  EXPECT_EQ(EcatRequestSlaveState(handle_, 3, ECAT_STATE_SAFEOP), ECAT_E_INVALIDARG);

  ASSERT_EQ(EcatClearSlaveStateError(handle_, 1), 0u);
  // Nothing has consumed the request yet, so the flag itself can be observed. The call on index 3
  // that follows must fail on the index alone.
  EXPECT_EQ(master_->slaves[1]->errorAckRequest, 1u);
  EXPECT_EQ(EcatClearSlaveStateError(handle_, 3), ECAT_E_INVALIDARG);

  uint16_t count = 0;
  ASSERT_EQ(EcatGetSlaveCount(handle_, &count), 0u);
  EXPECT_EQ(count, 3u);
  uint16_t address = 0;
  ASSERT_EQ(EcatGetSlaveFixAddress(handle_, 2, &address), 0u);
  // The fixed addresses run one ahead of the index from 1001 on: index 2 has 1003 and index 1 has
  // 1002. Address 1004 is therefore the first one that no slave holds, which the identity check
  // below relies on.
  EXPECT_EQ(address, 1003u);
  EXPECT_EQ(EcatGetSlaveFixAddress(handle_, 3, &address), ECAT_E_INVALIDSLAVEINDEX);
  EcatSlaveIdentity identity{};
  EXPECT_EQ(EcatMasterGetSlaveSIIContent(handle_, 1004, &identity), ECAT_E_INVALIDSLAVEINDEX);
  ASSERT_EQ(EcatMasterGetSlaveSIIContent(handle_, 1002, &identity), 0u);
  EXPECT_EQ(identity.vendorId, master_->slaves[1]->vendorId);
}

TEST_F(ApiMasterRows, TimeoutsAndTheExternalTask) {
  Ready();
  struct Case {
    uint32_t ms;
    uint32_t code;
  };
  // Both ends of the allowed range are tested from either side: 10 and 2000 are accepted, 9 and
  // 2001 are not. Zero has its own row, because it does not mean "off" for this time-out.
  const Case cases[] = {
      {9, ECAT_E_INVALIDTIME}, {10, 0}, {2000, 0}, {2001, ECAT_E_INVALIDTIME}, {0, ECAT_E_INVALIDTIME}};
  for (const Case& c : cases) EXPECT_EQ(EcatSetAutoRecoveryTimeout(handle_, c.ms), c.code) << c.ms;

  int user = 0;
  EXPECT_EQ(EcatSetExtCtrlTaskHandler(handle_, nullptr, &user), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSetExtCtrlTaskHandler(handle_, &Task, nullptr), ECAT_E_INVALIDPOINTER);
  // Neither refused call may have stored half of the pair; a task without its user pointer, or the
  // reverse, must not reach the master.
  EXPECT_EQ(master_->extCtrlTask, nullptr);
  ASSERT_EQ(EcatSetExtCtrlTaskHandler(handle_, &Task, &user), 0u);
  EXPECT_EQ(master_->extCtrlTask, &Task);
  EXPECT_EQ(master_->extCtrlTaskUser, &user);
  ASSERT_EQ(EcatResetExtCtrlTaskHandler(handle_), 0u);
  EXPECT_EQ(master_->extCtrlTask, nullptr);

  // The start value 7 is neither of the two possible answers, so reading 0 afterwards proves that
  // the call wrote it. The started flag below uses the same trick.
  uint8_t enabled = 7;
  ASSERT_EQ(EcatWatchdogIsEnabled(handle_, &enabled), 0u);
  EXPECT_EQ(enabled, 0u);
  ASSERT_EQ(EcatEnableWatchdog(handle_, 1, 50), 0u);
  ASSERT_EQ(EcatWatchdogIsEnabled(handle_, &enabled), 0u);
  EXPECT_EQ(enabled, 1u);

  uint8_t started = 7;
  ASSERT_EQ(EcatIsMasterStarted(handle_, &started), 0u);
  EXPECT_EQ(started, 0u);
  MarkStarted(true);
  ASSERT_EQ(EcatIsMasterStarted(handle_, &started), 0u);
  EXPECT_EQ(started, 1u);
}

// The bus queries hand on the records the worker keeps: positions per
// configured index, the active count, the bus status bits, the statistics
// and their reset down to the driver, and the rescan period.
TEST_F(ApiMasterRows, BusQueriesHandOnTheWorkersRecords) {
  Ready();
  // The indexes are deliberately out of order. Answers must follow the order of the request: slave
  // 2 sits at position 1, slave 0 at position 0, and slave 1 is not placed, which gives 1, 0 and
  // the "not placed" value.
  const uint16_t slaves[3] = {2, 0, 1};
  uint16_t positions[3] = {0xEEEE, 0xEEEE, 0xEEEE};
  EXPECT_EQ(EcatGetSlaveActivePosIndex(handle_, 0, slaves, positions), ECAT_E_INVALIDARG) << "zero count";
  EXPECT_EQ(EcatGetSlaveActivePosIndex(handle_, 3, nullptr, positions), ECAT_E_INVALIDPOINTER);
  master_->slaves[0]->activePosition = 0;
  master_->slaves[1]->activePosition = ECAT_SLAVE_NOT_PLACED;
  master_->slaves[2]->activePosition = 1;
  ASSERT_EQ(EcatGetSlaveActivePosIndex(handle_, 3, slaves, positions), 0u);
  EXPECT_EQ(positions[0], 1u);
  EXPECT_EQ(positions[1], 0u);
  EXPECT_EQ(positions[2], ECAT_SLAVE_NOT_PLACED);
  // One valid index before the bad one: a single index beyond the slaves fails the whole request.
  const uint16_t beyond[2] = {1, 3};
  EXPECT_EQ(EcatGetSlaveActivePosIndex(handle_, 2, beyond, positions), ECAT_E_INVALIDARG) << "index beyond the slaves";

  // Not started: the network state is counted on the bus now.
  uint16_t network = 0xEEEE, mainCount = 0, redundantCount = 0xEEEE;
  ASSERT_EQ(EcatGetMasterNetworkState(handle_, &network, &mainCount, &redundantCount), 0u);
  EXPECT_EQ(network, 0u);
  EXPECT_EQ(mainCount, 3u);
  EXPECT_EQ(redundantCount, 0u);

  uint16_t active = 0xEEEE;
  uint32_t bits = 0xEEEEEEEE;
  EXPECT_EQ(EcatGetActiveSlaveCount(handle_, &active), ECAT_E_NOTSTARTED);
  EXPECT_EQ(EcatGetBusStatus(handle_, &bits), ECAT_E_NOTSTARTED);
  // Both variables keep their fill values, so a refused query cannot be mistaken for a count or
  // for status bits.
  EXPECT_EQ(active, 0xEEEEu);
  EXPECT_EQ(bits, 0xEEEEEEEEu);
  MarkStarted(true);
  master_->activeSlaveCount = 2;
  master_->busStatus = ECAT_BUS_STATUS_HC_MISSING | ECAT_BUS_STATUS_STATE;
  ASSERT_EQ(EcatGetActiveSlaveCount(handle_, &active), 0u);
  EXPECT_EQ(active, 2u);
  ASSERT_EQ(EcatGetBusStatus(handle_, &bits), 0u);
  EXPECT_EQ(bits, ECAT_BUS_STATUS_HC_MISSING | ECAT_BUS_STATUS_STATE);
  // Started: the last scan's counts, not a fresh count.
  master_->mainSideCount = 2;
  ASSERT_EQ(EcatGetMasterNetworkState(handle_, &network, &mainCount, &redundantCount), 0u);
  EXPECT_EQ(mainCount, 2u);
  // Takes back the active count and the started mark that were set by hand, so that the rest of
  // the test, including the disconnect, runs on a master that does not claim to be started.
  master_->activeSlaveCount = 0;
  MarkStarted(false);

  ASSERT_EQ(EcatSetHotPlugTimeout(handle_, 700), 0u);
  EXPECT_EQ(master_->rescanPeriodMs, 700u);
  // The new period also moves the next rescan: its due time is at least one whole period from zero
  // on the master's clock, so the change does not wait for the old period to run out.
  EXPECT_GE(master_->nextRescanMs, 700u);

  // The driver has counted the frames of the load and the count above.
  tagEcatDriverStatistics driver{};
  ASSERT_EQ(driver_->Table().GetStatistics(driver_->Table().UserData, &driver), 0u);
  // The driver's counter must be above zero before the reset; otherwise the zero expected after it
  // would prove nothing.
  EXPECT_GT(driver.framesSent, 0u);
  // A small value planted in the master's own copy. Reading 5 back shows that the statistics come
  // from that copy and not from the driver at the time of the call.
  master_->driverStatistics.framesSent = 5;
  master_->bytesPerSecond = 9;
  // Kept in nanoseconds and reported in microseconds: 7000 ns must come out as 7.
  master_->answerDelayNs = 7000;
  tagEcatStatistics statistics{};
  ASSERT_EQ(EcatGetStatistics(handle_, &statistics), 0u);
  EXPECT_EQ(statistics.driver.framesSent, 5u);
  EXPECT_EQ(statistics.bytesPerSecond, 9u);
  EXPECT_EQ(statistics.answerDelayUs, 7u);
  ASSERT_EQ(EcatResetStatistics(handle_), 0u);
  ASSERT_EQ(EcatGetStatistics(handle_, &statistics), 0u);
  EXPECT_EQ(statistics.driver.framesSent, 0u);
  EXPECT_EQ(statistics.bytesPerSecond, 0u);
  EXPECT_EQ(statistics.answerDelayUs, 0u);
  ASSERT_EQ(driver_->Table().GetStatistics(driver_->Table().UserData, &driver), 0u);
  EXPECT_EQ(driver.framesSent, 0u) << "the driver's counters are reset too";

  ASSERT_EQ(EcatDisconnectMaster(handle_), 0u);
  EXPECT_EQ(EcatGetStatistics(handle_, &statistics), ECAT_E_NOTCONNECTED);
  EXPECT_EQ(EcatResetStatistics(handle_), ECAT_E_NOTCONNECTED);
}

// Covers the whole way of a password: locking without one, with another user's and with the right
// one, then a full download of the configuration that must contain neither the users nor their
// passwords.
TEST_F(ApiMasterRows, PasswordsAreNeededAndNeverReadBack) {
  Ready(EniWith("</Config>", "<Users><User><Name>admin</Name><Roles>1</Roles><Password>secret-one</Password></User>"
                             "<User><Name>op</Name><Roles>2</Roles><Password>secret-two</Password></User></Users>"));
  // Names and passwords travel masked.
  auto masked = [](std::string text) {
    // XOR with a fixed value undoes itself, so the same helper masks what is sent and unmasks the
    // user name that comes back further down.
    for (char& c : text) c = static_cast<char>(c ^ ECAT_USER_MASK_DEFAULT);
    return text;
  };
  auto lockEx = [&](const std::string& name, const std::string& password) {
    const std::string n = masked(name), p = masked(password);
    return EcatLockMasterEx(handle_, n.data(), static_cast<uint32_t>(n.size()), p.data(),
                            static_cast<uint32_t>(p.size()));
  };
  // A known name without its password and a name that does not exist get the same code. The answer
  // thus gives no hint which users are configured, and a wrong password below must look no
  // different.
  for (const char* name : {"admin", "op", "nobody"}) {
    const std::string n = masked(name);
    EXPECT_EQ(EcatLockMaster(handle_, n.data(), static_cast<uint32_t>(n.size())), ECAT_E_USERNOTFOUND) << name;
  }
  EXPECT_EQ(lockEx("op", "secret-one"), ECAT_E_USERNOTFOUND) << "another user's password";
  ASSERT_EQ(lockEx("op", "secret-two"), 0u);
  char user[16] = {};
  uint16_t length = sizeof user;
  ASSERT_EQ(EcatGetCurrentUser(handle_, user, &length), 0u);
  // Only the two characters of the name are unmasked. Taking the whole buffer would also run the
  // zero bytes behind the name through the mask and turn them into stray characters.
  EXPECT_EQ(masked(std::string(user, 2)), "op");
  const std::string n = masked("op"), p = masked("secret-two");
  ASSERT_EQ(EcatUnLockMaster(handle_, n.data(), 2, p.data(), static_cast<uint32_t>(p.size())), 0u);

  std::string text;
  char chunk[100];
  uint8_t end = 0;
  // The guard bounds the loop at 1000 chunks of 100 bytes. Should end never be set, the test fails
  // on the expectation after the loop instead of hanging.
  for (int guard = 0; end == 0 && guard < 1000; ++guard) {
    uint32_t got = sizeof chunk;
    // The text collected so far gives the next offset, so a chunk that returned fewer bytes than
    // asked for leaves no gap.
    const uint32_t offset = static_cast<uint32_t>(text.size());
    // Checks for failure and not for zero, which leaves room for codes that are not zero and yet
    // no error while more text is to come.
    ASSERT_FALSE(ECAT_FAILED(EcatDownloadConfigAsString(handle_, chunk, &got, offset, &end)));
    text.append(chunk, got);
  }
  EXPECT_EQ(end, 1u);
  // Shows that real configuration text was downloaded. Without it the two searches that follow
  // would also pass on an empty text.
  EXPECT_NE(text.find("Drive.Outputs.Control word"), std::string::npos);
  EXPECT_EQ(text.find("<User>"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(ApiMasterRows, WidePathsLongerThanTheNarrowCopyAreRefused) {
  ASSERT_EQ(EcatMqelInit(nullptr), 0u);
  Create();
  ASSERT_EQ(Connect(), 0u);
  // A file whose path is exactly 255 characters: the longest the copy holds.
  std::string path = dir_ + "/";
  // Fills the name up with one letter. If the folder and the slash take 21 characters, 230 letters
  // and the 4 of the extension make 255.
  path += std::string(255 - path.size() - 4, 'e') + ".xml";
  ASSERT_EQ(path.size(), 255u);
  { std::ofstream(path) << eni_; }
  auto wide = [](const std::string& text) { return std::vector<EcatDrvChar>(text.begin(), text.end() + 1); };
  uint16_t count = 0;
  // Cut to 255 characters, a longer path would name that file.
  EXPECT_EQ(EcatLoadConfigFromFileW(handle_, wide(path + "-not-this-one").data()), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatGetSlaveCount(handle_, &count), ECAT_E_NOTCONFIGURED) << "nothing loaded";
  // The same path without the addition loads, so the refusal above was due to the length and not
  // to the file or the connection.
  ASSERT_EQ(EcatLoadConfigFromFileW(handle_, wide(path).data()), 0u);
  ASSERT_EQ(EcatGetSlaveCount(handle_, &count), 0u);
  EXPECT_EQ(count, 3u);
  unlink(path.c_str());
}

// A callback that turns down every change; any code other than success would serve.
uint32_t Refuse(void*) { return ECAT_E_NOTPERMITTED; }

TEST_F(ApiMasterRows, StateChangeCallbacksOfASlave) {
  Ready();
  int user = 0;
  EXPECT_EQ(EcatSlaveStateChangeCallbackAdd(handle_, 3, &Refuse, &user, 1), ECAT_E_INVALIDARG) << "beyond the slaves";
  // The slave index is valid here, so only the null handle can be the cause of the refusal.
  EXPECT_EQ(EcatSlaveStateChangeCallbackAdd(0, 0, &Refuse, &user, 1), ECAT_E_INVALIDARG) << "null handle";
  ASSERT_EQ(EcatSlaveStateChangeCallbackAdd(handle_, 1, &Refuse, &user, 1), 0u);
  // The refusing callback keeps the slave where it was.
  const uint8_t before = master_->slaves[1]->alState;
  // The call itself succeeds although the slave does not move: a refusal by a callback is not
  // reported as an error of the request.
  EXPECT_EQ(EcatSlaveSetState(master_->slaves[1], ECAT_STATE_PREOP), 0u);
  EXPECT_EQ(master_->slaves[1]->alState, before);
  ASSERT_EQ(EcatSlaveStateChangeCallbackRemove(handle_, 1, &Refuse, &user), 0u);
  // The same request now ends with an error instead of 0. The callback is really gone, since with
  // it in place the request would have stopped there as it did before.
  EXPECT_NE(EcatSlaveSetState(master_->slaves[1], ECAT_STATE_PREOP), 0u);
  EXPECT_EQ(EcatSlaveStateChangeCallbackRemove(handle_, 3, &Refuse, &user), ECAT_E_INVALIDARG);
}

TEST_F(ApiMasterRows, SlavesOnTheBusAndInTheConfiguration) {
  Ready();
  uint16_t count = 0;
  ASSERT_EQ(EcatSSGetSlaveCount(handle_, &count), 0u);
  EXPECT_EQ(count, 3u);
  const uint16_t positions[3] = {0, 1, 2};
  uint8_t states[3] = {};
  ASSERT_EQ(EcatGetSlaveStateByPosIndex(handle_, 3, positions, states), 0u);
  // Only the low four bits hold the state; the error bit above them is masked out so that it
  // cannot disturb the comparison.
  for (uint8_t state : states) EXPECT_EQ(state & 0x0F, ECAT_STATE_INIT);

  struct Region {
    const char* text;
    uint16_t slave;
    bool inputs;
    uint32_t code;
  };
  // One row for each kind of answer: slaves that lack one direction, a slave with both, and an
  // index past the table. A missing region and a missing slave must stay two different errors.
  const Region regions[] = {
      {"coupler without inputs", 0, true, ECAT_E_NOSLAVEPIREGION},
      {"drive inputs", 1, true, 0},
      {"drive outputs", 1, false, 0},
      {"input terminal without outputs", 2, false, ECAT_E_NOSLAVEPIREGION},
      {"beyond the slaves", 3, true, ECAT_E_INVALIDSLAVEINDEX},
  };
  for (const Region& r : regions) {
    uint16_t length = 0xEEEE, start = 0xEEEE;
    uint32_t length32 = 0xEEEE, start32 = 0xEEEE;
    // Each row asks through the 16-bit entry and through the 32-bit one, which must agree on the
    // code and, for a region that exists, on length and start.
    const uint32_t code = r.inputs ? EcatGetSlavePIInputsInfo(handle_, r.slave, &length, &start)
                                   : EcatGetSlavePIOutputsInfo(handle_, r.slave, &length, &start);
    const uint32_t code32 = r.inputs ? EcatGetSlavePIInputsInfoEx(handle_, r.slave, &length32, &start32)
                                     : EcatGetSlavePIOutputsInfoEx(handle_, r.slave, &length32, &start32);
    EXPECT_EQ(code, r.code) << r.text;
    EXPECT_EQ(code32, r.code) << r.text;
    if (r.code != 0) {
      EXPECT_EQ(length, 0xEEEEu) << r.text;
      continue;
    }
    const EcatSlave* slave = master_->slaves[r.slave];
    EXPECT_EQ(length32, r.inputs ? slave->inputBitLength : slave->outputBitLength) << r.text;
    EXPECT_EQ(start32, r.inputs ? slave->inputBitStart : slave->outputBitStart) << r.text;
    EXPECT_EQ(length, length32) << r.text;
    EXPECT_EQ(start, start32) << r.text;
    // Rules out that the comparisons above hold only because everything is zero.
    EXPECT_GT(length32, 0u) << r.text;
  }

  // Starts at 7 so that the expected 0 is known to have been written by the call.
  uint16_t found = 7, command = 0, transition = 0, result = 0;
  ASSERT_EQ(EcatGetFailedSlaveInitCmd(handle_, 1, 0, &found, &command, &transition, &result), 0u);
  EXPECT_EQ(found, 0u) << "nothing failed";
  EXPECT_EQ(EcatGetFailedSlaveInitCmd(handle_, 3, 0, &found, &command, &transition, &result), ECAT_E_INVALIDARG);
}

TEST_F(ApiMasterRows, ConnectionNeedsANameAndACompleteTable) {
  ASSERT_EQ(EcatMqelInit(nullptr), 0u);
  Create();
  // A copy of the working table with one function removed. Everything else is valid, so the
  // refusal can only come from the completeness check, and the driver's own table stays whole for
  // the later connect.
  tagEcatDriver partial = driver_->Table();
  partial.SendFrame = nullptr;
  tagEcatDriver* table = &partial;
  EXPECT_EQ(EcatConnectMaster(handle_, 0, ecat_api_test::kAdapter, nullptr, &table), ECAT_E_INVALIDARG);
  table = &driver_->Table();
  EXPECT_EQ(EcatConnectMaster(handle_, 0, nullptr, nullptr, &table), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatConnectMaster(handle_, 0, ecat_api_test::kAdapter, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  // None of the three refused calls may have left the master holding a driver; the successful
  // connect below then starts from a clean state.
  EXPECT_EQ(master_->driver, nullptr);
  ASSERT_EQ(EcatConnectMaster(handle_, 0, ecat_api_test::kAdapter, nullptr, &table), 0u);
  EXPECT_EQ(table, &driver_->Table()) << "a given table stays";
  EXPECT_EQ(EcatDisconnectMaster(handle_), 0u);
  // The second call finds nothing to disconnect, which is reported as an error and not accepted in
  // silence.
  EXPECT_EQ(EcatDisconnectMaster(handle_), ECAT_E_NOTCONNECTED);
}


// ---- No clear password left in memory ----

// The password of the test below, masked so that the test's own memory
// never holds it in clear (its image and its heap are scanned too).
constexpr uint8_t kPasswordMask = 0x5A;
// Each character is masked by the compiler, so only the masked bytes end up in the program.
// Writing the password as a plain string anywhere in this test would make the scan find the test's
// own copy.
constexpr uint8_t kMaskedPassword[] = {'J' ^ 0x5A, 'q' ^ 0x5A, '7' ^ 0x5A, '-' ^ 0x5A, 'w' ^ 0x5A, 'h' ^ 0x5A,
                                       'e' ^ 0x5A, 'l' ^ 0x5A, 'k' ^ 0x5A, '-' ^ 0x5A, '4' ^ 0x5A, '1' ^ 0x5A,
                                       'o' ^ 0x5A, 'x' ^ 0x5A, 'y' ^ 0x5A, 'B' ^ 0x5A};

// Read uninstrumented: the scan reads freed blocks and the sanitizers' own
// memory on purpose.
#define QEL_RAW_READ __attribute__((no_sanitize("address", "thread", "undefined")))

// Counts the password's copies that begin in the first span bytes of p. A match may run up to 15
// bytes past the last start, so the caller must make sure that those bytes can be read too.
QEL_RAW_READ size_t ScanPage(const uint8_t* p, size_t span) {
  const uint8_t first = kMaskedPassword[0] ^ kPasswordMask;
  size_t found = 0;
  for (size_t at = 0; at < span; ++at) {
    if (p[at] != first) continue;
    // Masks the memory byte and compares it with the masked password, instead of unmasking the
    // password. At no time does more than the first character exist in clear, so the search cannot
    // find itself.
    size_t i = 1;
    while (i < sizeof kMaskedPassword && (p[at + i] ^ kPasswordMask) == kMaskedPassword[i]) ++i;
    found += i == sizeof kMaskedPassword ? 1 : 0;
  }
  return found;
}

// Scans all writable memory of the process and returns how many clear copies it holds. It gathers
// the regions from the process's own map first and then walks them page by page, reading only
// pages that are in memory.
size_t ClearPasswordCopies() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::pair<uintptr_t, uintptr_t>> regions;
  for (std::string line; std::getline(maps, line);) {
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    // A line of the map starts with the address range and the permissions, such as rw-p; the width
    // of 4 leaves room for the terminator in perms. Lines that do not yield all three fields are
    // passed over.
    if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &from, &to, perms) != 3) continue;
    // Terabytes of rw mapping are the address sanitizer's shadow, which
    // holds no data of the program.
    const bool shadow = static_cast<uint64_t>(to - from) > (uint64_t{1} << 32);
    // Only memory that can be both read and written is of interest, as a copy made at run time
    // must have been written somewhere.
    if (perms[0] == 'r' && perms[1] == 'w' && !shadow && line.find("[vvar") == std::string::npos)
      regions.emplace_back(from, to);
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // 65536 pages are 256 MiB at a page size of 4 KiB. Working in windows keeps the residency table
  // small, however large a region is.
  constexpr size_t kWindow = size_t{1} << 16;  // pages per residency query
  size_t found = 0;
  std::vector<unsigned char> resident(kWindow + 1);
  for (const auto& [from, to] : regions) {
    const size_t pages = (to - from) / page;
    for (size_t first = 0; first < pages; first += kWindow) {
      // One page more than the window, for a copy across its last page.
      const size_t count = std::min(kWindow + 1, pages - first);
      const uintptr_t base = from + first * page;
      if (mincore(reinterpret_cast<void*>(base), count * page, resident.data()) != 0) break;
      for (size_t i = 0; i < count && i < kWindow; ++i) {
        // The lowest bit tells whether the page is in memory. Large reserved ranges are mostly
        // untouched, and reading them would make the kernel supply page after page of zeros.
        if ((resident[i] & 1) == 0) continue;
        // A copy may cross into the next page only if that page is resident as well. Otherwise the
        // starts end where a whole copy still fits: with pages of 4096 bytes and 16 characters
        // that is 4081 starts, the last at 4080, ending on byte 4095.
        const size_t span = i + 1 < count && (resident[i + 1] & 1) != 0 ? page : page - sizeof kMaskedPassword + 1;
        found += ScanPage(reinterpret_cast<const uint8_t*>(base + i * page), span);
      }
    }
  }
  return found;
}

// An ENI file with a user whose password is written from a stack buffer
// that is wiped after (no stream buffer of the test ever holds it).
void WritePasswordEni(const std::string& path, const std::string& eni) {
  const size_t at = eni.find("</Config>");
  ASSERT_NE(at, std::string::npos);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string before = eni.substr(0, at) + "<Users><User><Name>admin</Name><Roles>1</Roles><Password>";
  const std::string after = "</Password></User></Users>" + eni.substr(at);
  // Exactly as long as the password, without a terminator; the write below goes by the size.
  char password[sizeof kMaskedPassword];
  for (size_t i = 0; i < sizeof password; ++i) password[i] = static_cast<char>(kMaskedPassword[i] ^ kPasswordMask);
  // The result is kept and not asserted at once. An assertion leaves the function when it fails,
  // and would then skip the wipe and leave the password on the stack.
  const bool written = write(fd, before.data(), before.size()) == static_cast<ssize_t>(before.size()) &&
                       write(fd, password, sizeof password) == static_cast<ssize_t>(sizeof password) &&
                       write(fd, after.data(), after.size()) == static_cast<ssize_t>(after.size());
  // A plain memset of a buffer that is not read again may be removed by the compiler;
  // explicit_bzero may not.
  explicit_bzero(password, sizeof password);
  close(fd);
  ASSERT_TRUE(written);
}

// A load of a configuration with a password, from a file or in chunks,
// leaves no clear copy of it in memory, neither loaded nor once the master
// and the library are gone (what was freed is scanned too: the sanitizer
// keeps freed blocks).
TEST_F(ApiMasterRows, LoadsLeaveNoClearPasswordInMemory) {
  const std::string path = dir_ + "/password.xml";
  // A fatal failure in a helper ends only the helper. The wrapper makes it end the test too, so
  // the scans never run on a file that was not written.
  ASSERT_NO_FATAL_FAILURE(WritePasswordEni(path, eni_));
  for (const bool chunked : {false, true}) {
    const char* how = chunked ? "chunks" : "file";
    // Taken before each load as the baseline. A copy left by the test or by the previous round
    // would otherwise be blamed on the load under test.
    ASSERT_EQ(ClearPasswordCopies(), 0u) << how << ": the test itself holds the password";
    ASSERT_EQ(EcatMqelInit(nullptr), 0u);
    Create();
    ASSERT_EQ(Connect(), 0u);
    if (!chunked) {
      ASSERT_EQ(EcatLoadConfigFromFileA(handle_, path.c_str()), 0u);
    } else {
      // Read straight into a buffer that is wiped once the chunks are in.
      std::vector<char> text(64 * 1024);
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const ssize_t got = read(fd, text.data(), text.size());
      close(fd);
      ASSERT_GT(got, 0);
      const auto size = static_cast<size_t>(got);
      uint32_t cookie = 0, code = 0;
      for (size_t at = 0; at < size && code == 0; at += 100) {
        const auto length = static_cast<uint32_t>(std::min<size_t>(100, size - at));
        // Every chunk carries 100 bytes but the last, which is as long as the rest and alone is
        // marked final. For 250 bytes the chunks are 100, 100 and 50, and only the third satisfies
        // at + length == size.
        code = EcatLoadConfigFromString(handle_, text.data() + at, length, at + length == size ? 1 : 0, &cookie);
      }
      // Wiped before the code is checked and before the next scan, since this buffer holds the
      // password in clear whether or not the load succeeded.
      explicit_bzero(text.data(), text.size());
      ASSERT_EQ(code, 0u);
    }
    // The user was really read. If the load had skipped the user block, finding no copies would
    // say nothing.
    EXPECT_EQ(master_->userCount, 1u) << how;
    EXPECT_EQ(ClearPasswordCopies(), 0u) << how << ": after the load";
    ASSERT_EQ(EcatFreeMaster(handle_), 0u);
    // The object is gone with its handle; clearing the pointer keeps the fixture from using it
    // afterwards.
    master_ = nullptr;
    EcatMqelDestroy();
    EXPECT_EQ(ClearPasswordCopies(), 0u) << how << ": after the master and the library are gone";
  }
  unlink(path.c_str());
}

// What the interface shows of a master's configuration.
struct Shown {
  // The codes belong to the comparison: a query that starts to fail makes two records differ even
  // when the numbers happen to agree.
  uint32_t slavesCode, inputsCode;
  uint16_t slaves;
  uint32_t inputs, outputs;
  bool operator==(const Shown&) const = default;
};

Shown ShownBy(uint32_t handle) {
  // Zeroed first, so a query that fails and writes nothing leaves 0 behind and two such records
  // still compare in a defined way.
  Shown shown{};
  shown.slavesCode = EcatGetSlaveCount(handle, &shown.slaves);
  shown.inputsCode = EcatGetProcessImageSizeEx(handle, &shown.inputs, &shown.outputs);
  return shown;
}

// A chunked load cut short, broken or contested: until its final chunk
// succeeds the master shows (and starts) the configuration it had, and a
// later whole load succeeds.
TEST_F(ApiMasterRows, ChunkedLoadsShowNothingUntilTheirFinalChunk) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  const Shown loaded = ShownBy(handle_);
  // The reference must hold real values. Were it empty, a load that lost the configuration would
  // compare as unchanged.
  ASSERT_EQ(loaded.slaves, 3u);
  ASSERT_GT(loaded.inputs, 0u);
  const std::string eni = eni_;
  const uint32_t half = static_cast<uint32_t>(eni.size() / 2);
  // Sends the bytes from one offset up to another, the end not included. The cookie is passed by
  // pointer because the first chunk of a load fills it in.
  const auto chunk = [&](uint32_t* cookie, uint32_t from, uint32_t to, uint8_t final) {
    return EcatLoadConfigFromString(handle_, eni.data() + from, to - from, final, cookie);
  };
  const auto size = static_cast<uint32_t>(eni.size());
  struct Cut {
    const char* text;
    // Runs the cut; the expectations on what it returns are its own.
    std::function<void(const std::function<void()>& same)> run;
  };
  const Cut cuts[] = {
      {"first chunk only",
       [&](const auto& same) {
         uint32_t cookie = 0;
         EXPECT_EQ(chunk(&cookie, 0, half, 0), 0u);
         same();
       }},
      {"all but the last",
       [&](const auto& same) {
         uint32_t cookie = 0;
         // Stops before the chunk that would reach the end, so between 1 and 999 bytes are never
         // sent. With 3000 bytes, chunks go out at 0, 999 and 1998, and the last 3 bytes are
         // missing.
         for (uint32_t at = 0; at + 999 < size; at += 999) EXPECT_EQ(chunk(&cookie, at, at + 999, 0), 0u) << at;
         same();
       }},
      {"a failing final chunk",
       [&](const auto& same) {
         uint32_t cookie = 0;
         EXPECT_EQ(chunk(&cookie, 0, half, 0), 0u);
         EXPECT_EQ(EcatLoadConfigFromString(handle_, "</Broken>", 9, 1, &cookie), ECAT_E_XMLINVALID);
         same();
         EXPECT_EQ(master_->chunkLoadOpen, 0u) << "the load ended";
       }},
      {"a broken chunk before the last",
       [&](const auto& same) {
         uint32_t cookie = 0;
         EXPECT_EQ(chunk(&cookie, 0, half, 0), 0u);
         // Text that cannot be parsed is reported with the chunk that brings it, not saved up for
         // the final one, and it ends the load.
         EXPECT_EQ(EcatLoadConfigFromString(handle_, "</Broken>", 9, 0, &cookie), ECAT_E_XMLINVALID) << "at once";
         same();
         EXPECT_EQ(master_->chunkLoadOpen, 0u) << "the load ended";
       }},
      {"a wrong cookie",
       [&](const auto& same) {
         uint32_t cookie = 0;
         EXPECT_EQ(chunk(&cookie, 0, half, 0), 0u);
         // Off by one from the real cookie and otherwise a proper final chunk. The refusal must
         // not harm the open load, which its owner then completes with the same bytes.
         uint32_t guessed = cookie + 1;
         EXPECT_EQ(chunk(&guessed, half, size, 1), ECAT_E_LOADCONFIGVERIFY);
         same();
         EXPECT_EQ(chunk(&cookie, half, size, 1), 0u) << "its own client finishes it";
       }},
      {"two clients at once",
       [&](const auto& same) {
         uint32_t first = 0, second = 0;
         EXPECT_EQ(chunk(&first, 0, half, 0), 0u);
         // While one load is open, a first chunk from someone else is turned away, and its cookie
         // stays 0 so that it cannot be taken for an accepted one.
         EXPECT_EQ(chunk(&second, 0, half, 0), ECAT_E_LOADCONFIGVERIFY);
         EXPECT_EQ(second, 0u) << "no cookie for the second";
         same();
         EXPECT_EQ(chunk(&first, half, size, 1), 0u);
       }},
      {"an abandoned load",
       [&](const auto& same) {
         uint32_t cookie = 0;
         EXPECT_EQ(chunk(&cookie, 0, half, 0), 0u);
         same();
         // Shortens the time an idle load may stay open to 1 ms; the sleep of 5 ms then makes the
         // first load stale without a long wait in the test.
         EcatMasterSetChunkLoadTimeoutMs(1);
         usleep(5000);
         uint32_t other = 0;
         EXPECT_EQ(chunk(&other, 0, size, 1), 0u) << "another client's load, once the first is dropped";
         EcatMasterSetChunkLoadTimeoutMs(0);
         // The dropped load's rest is refused under its stale cookie (it
         // opens no load), the master as the other client loaded it.
         EXPECT_EQ(chunk(&cookie, half, size, 1), ECAT_E_LOADCONFIGVERIFY) << "the dropped load's rest";
         EXPECT_EQ(master_->chunkLoadOpen, 0u) << "no load opened";
         same();
       }},
  };
  std::vector<uint32_t> cookies;
  for (const Cut& cut : cuts) {
    cut.run([&] {
      EXPECT_EQ(ShownBy(handle_), loaded) << cut.text;
      EXPECT_EQ(master_->slaveCount, 3u) << cut.text;
      // Comparing numbers is not enough: the configuration must also still start while a foreign
      // load is open or has just failed. It is stopped again at once, as the cut goes on loading
      // afterwards.
      ASSERT_EQ(EcatStartCyclicOperation(handle_, 1000, 1000), 0u) << cut.text;
      EXPECT_EQ(EcatStopCyclicOperation(handle_), 0u) << cut.text;
    });
    // The master is ready for the next load either way.
    EcatMasterSetChunkLoadTimeoutMs(1);
    // Some cuts leave their load open. Waiting past the short time-out lets the next load displace
    // it, so no case depends on how the one before it ended.
    usleep(5000);
    // Kept in a variable so that the time-out is set back before the assertion can leave the test.
    const uint32_t reloaded = Load();
    EcatMasterSetChunkLoadTimeoutMs(0);
    ASSERT_EQ(reloaded, 0u) << cut.text;
    EXPECT_EQ(ShownBy(handle_), loaded) << cut.text;
    // The master's cookie after each round is collected, and the check at the end looks at the
    // whole series.
    cookies.push_back(master_->loadCookie);
  }
  // Random cookies: no run of successive numbers to guess along.
  bool successive = true;
  // The flag stays true only if every cookie is its predecessor plus one; a single step of another
  // size clears it. The test thus rejects a plain counter and makes no claim about how random the
  // values are.
  for (size_t i = 1; i < cookies.size(); ++i) successive = successive && cookies[i] == cookies[i - 1] + 1;
  EXPECT_FALSE(successive);
}

}  // namespace
