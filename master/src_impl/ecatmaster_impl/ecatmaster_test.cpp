// The master record: creation and destruction, the nine locks and their
// order, clearing, the ENI master section, the slave, command, frame and user
// tables, adapters, queries and the in-order identification against a
// simulated segment. Built once and linked with each feature set's core.
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ecatmprs/ecatxml.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_adapter_probe.h"
#include "tests/ecat_command_builder.h"
#include "tests/ecat_lock_recorder.h"
#include "tests/ecat_sim_exchange.h"
#include "tests/ecat_trace_reader.h"
#include "tests/ecat_master_ptr.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::DriverProbe;
using ecat_test::InitCmd;
using ecat_test::LockEvent;
using ecat_test::LockRecorder;
using ecat_test::ResourceService;
using ecat_test::TraceLine;
using Names = std::vector<std::string>;

// In creation order, not just a set of names: the lock order test compares the recorded creations
// with this list element by element, so moving an entry here changes what the master is required
// to do.
const Names kNineLocks = {"ECAT_MASTER_LOCK",        "ECAT_MASTER_LOCK_EX",  "ECAT_SLAVES_LOCK",
                          "ECAT_EOE_LOCK",           "ECAT_FOE_LOCK",        "ECAT_MAILBOX_PROCESSING",
                          "ECAT_SEGMENT_SCANNER",    "ECAT_DIAGNOSTICS",     "ECAT_MB_REQUESTS"};

// The list comes in by value, so the appended names land in a copy and kNineLocks stays as it is.
// The two queue locks go at the end because they are expected to be created after the nine.
Names WithQueues(Names names) {
  names.push_back("ECAT_CYCLIC_QUEUE");
  names.push_back("ECAT_ACYCLIC_QUEUE");
  return names;
}

using ecat_test::MasterPtr;
using ecat_test::NewMaster;

// Keeps the text alone and drops the severity. A test that checks severities reads the trace lines
// itself, as the one for the DC clearing broadcast does.
std::vector<std::string> Messages(EcatMaster* master) {
  std::vector<std::string> messages;
  for (const TraceLine& line : ecat_test::TakeTrace(&master->trace)) messages.push_back(line.message);
  return messages;
}

// The EtherType bytes of a frame the master builds.
std::vector<uint8_t> WireEtherType(EcatMaster* master) {
  // The command is mere filling, since a frame needs a datagram to carry. Reading the EtherType
  // off a built frame instead of out of the record checks the byte order that reaches the wire.
  CommandPtr command = InitCmd().Cmd(ECAT_CMD_BRD).Adp(0).Ado(0x0130).DataLength(2).Build(ECAT_CMD_KIND_ACYCLIC);
  EcatCommand* list[] = {command.get()};
  uint8_t frame[ECAT_MAX_FRAME_SIZE];
  uint32_t length = 0;
  uint32_t packed = 0;
  // A failed build gives an empty vector, which equals none of the two-byte expectations, so the
  // failure shows up in the caller's comparison.
  if (EcatFrameBuildEthernetFrame(master, list, 1, 0x80, frame, sizeof frame, &length, &packed) != 0) return {};
  // An Ethernet header starts with two addresses of 6 bytes, destination and source, so the
  // EtherType sits at bytes 12 and 13.
  return {frame[12], frame[13]};
}

// Applies the ENI master section given as the inside of <Master>.
void LoadMasterSection(EcatMaster* master, const std::string& inside) {
  const std::string xml =
      "<EtherCATConfig Version=\"1.3\"><Config><Master>" + inside + "</Master></Config></EtherCATConfig>";
  EcatXmlParser* parser = EcatXmlParserCreate(nullptr);
  ASSERT_NE(parser, nullptr);
  // The handler below is a lambda without captures, passed as a plain function pointer. The user
  // pointer is therefore its one way to the master.
  EcatXmlSetUserData(parser, master);
  EcatXmlSetMasterHandlers(parser, nullptr, [](void* user, DescMaster* desc) {
    EXPECT_EQ(EcatMasterSetParams(static_cast<EcatMaster*>(user), desc), 0u);
  });
  // EXPECT and not ASSERT: an ASSERT would return from this helper at once and skip the free of
  // the parser below.
  EXPECT_EQ(EcatXmlParse(parser, xml.data(), static_cast<int>(xml.size()), 1), 1);
  EcatXmlParserFree(parser);
}

// A slave of master with a fixed address and one init command.
EcatSlave* NewSlave(EcatMaster* master, uint16_t fixedAddress) {
  // The new slave belongs to the caller until a table accepts it. When creation fails the result
  // is null, and a test that hands it straight on to EcatMasterAddSlave gets 0 back, so its own
  // check reports the failure.
  EcatSlave* slave = EcatSlaveCreate(master);
  if (slave == nullptr) return nullptr;
  slave->fixedAddress = fixedAddress;
  // A station-addressed write: its address is the slave's fixed address and must not move with the
  // slave's place in the table. The identification test relies on this command being the first one
  // in the container.
  CommandPtr command = InitCmd().Cmd(ECAT_CMD_FPWR).Adp(fixedAddress).Ado(0x0120).Data({2, 0}).Transition(0x0102).Build();
  // release() ends the ownership of the smart pointer. Passing get() instead would destroy the
  // command at the end of this function while the container still refers to it.
  EcatCommandContainerAddCmd(slave->initCmds, command.release());
  return slave;
}

// The addresses come out in table order and are not sorted here, so comparing the result with a
// list checks the order as well as the content.
std::vector<uint16_t> FixedAddresses(const EcatMaster* master) {
  std::vector<uint16_t> addresses;
  for (uint16_t i = 0; i < master->slaveCount; ++i) addresses.push_back(master->slaves[i]->fixedAddress);
  return addresses;
}

// Every slave's index is its place, and its init commands name it.
void ExpectNumbered(const EcatMaster* master) {
  // Matters most when an insertion shifts slaves that are already there. Added in the order 1003,
  // 1001, 1002, slave 1003 starts at index 0 and ends at 2, and its init command has to have
  // followed it there.
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    const EcatSlave* slave = master->slaves[i];
    EXPECT_EQ(slave->slaveIndex, i);
    for (uint16_t k = 0; k < slave->initCmds->count; ++k) EXPECT_EQ(slave->initCmds->commands[k]->slaveIndex, i);
  }
}

// A terminated UTF-16 adapter name.
using WideName = std::vector<EcatDrvChar>;
// Widens char by char, which is right for ASCII names. Names with units above 0x7F are written out
// as lists in the tests that need them. The terminator is part of the vector, so the result has
// one element more than the text and is not empty even for an empty text.
WideName Wide(const std::string& text) {
  WideName name(text.begin(), text.end());
  name.push_back(0);
  return name;
}

// ---- Creation, destruction, locks ----

TEST(MasterRecord, CreateSetsTheInitialValues) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  // The mark that decides who frees the record: 1 here, 0 for a record supplied by the caller, as
  // the next test shows.
  EXPECT_EQ(master->allocatedHere, 1);
  // Six bytes of 0xFF are the Ethernet broadcast address, so frames have a usable destination
  // before a configuration names one.
  EXPECT_EQ(std::vector<uint8_t>(master->destination, master->destination + 6), std::vector<uint8_t>(6, 0xFF));
  EXPECT_EQ(std::vector<uint8_t>(master->source, master->source + 6), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(WireEtherType(master.get()), (std::vector<uint8_t>{0x88, 0xA4}));
  EXPECT_EQ(master->state, ECAT_STATE_INIT);
  EXPECT_EQ(master->requestedState, ECAT_STATE_INIT);
  EXPECT_EQ(master->externalCycleTimeNs, 0xFFFFu);
  EXPECT_STREQ(master->configName, "QELMaster");
  EXPECT_EQ(master->configFlags, 0u);
  EXPECT_EQ(master->driver, nullptr);
  EXPECT_NE(master->scheduler, nullptr);
  // A new master points at the hook table of the build. Tests that need another behaviour copy
  // that table, change one entry and point their own master at the copy, which leaves other
  // masters alone.
  EXPECT_EQ(master->hooks, EcatMasterHooksOfBuild());
  EXPECT_FALSE(EcatMasterIsConnected(master.get()));
  EXPECT_FALSE(EcatMasterIsConfigured(master.get()));
  EXPECT_FALSE(EcatMasterIsStarted(master.get()));
  // Destroying null has to be harmless; the check is that the test gets past this call.
  EcatMasterDestroy(nullptr);
}

// Destroy frees only what Create allocated: a supplied record stays the
// caller's (ASan reports a free of it), an allocated one is freed (ASan
// reports the leak otherwise).
TEST(MasterRecord, SuppliedRecordStaysTheCallers) {
  auto supplied = std::make_unique<EcatMaster>();
  // The pattern makes the check for zero below meaningful. Without it, memory that happened to be
  // zero would hide a Create that does not clear the record.
  memset(supplied.get(), 0xA5, sizeof(EcatMaster));
  ASSERT_EQ(EcatMasterCreate(supplied.get()), supplied.get());
  EXPECT_EQ(supplied->allocatedHere, 0);
  EXPECT_EQ(supplied->slaveCount, 0);  // zeroed
  EcatMasterDestroy(supplied.get());

  EcatMaster onStack;
  ASSERT_EQ(EcatMasterCreate(&onStack), &onStack);
  EcatMasterDestroy(&onStack);

  EcatMasterDestroy(EcatMasterCreate(nullptr));
}

TEST(MasterRecord, LocksAreCreatedAndDeletedInTheirOrder) {
  // Has to exist before the master does, or it would miss the creation of the locks.
  LockRecorder recorder;
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(recorder.Names(LockEvent::Created, WithQueues(kNineLocks)), WithQueues(kNineLocks));
  EcatMasterDestroy(master);
  // The same names are asked for as above, but the expected order is not simply the reverse: the
  // queue locks go first, then FoE, EoE and slaves backwards, then mailbox processing to requests
  // in creation order, and the two master locks last, the outer one of them before the inner.
  const Names deleted = recorder.Names(LockEvent::Deleted, WithQueues(kNineLocks));
  EXPECT_EQ(deleted, (Names{"ECAT_CYCLIC_QUEUE", "ECAT_ACYCLIC_QUEUE", "ECAT_FOE_LOCK", "ECAT_EOE_LOCK",
                            "ECAT_SLAVES_LOCK", "ECAT_MAILBOX_PROCESSING", "ECAT_SEGMENT_SCANNER", "ECAT_DIAGNOSTICS",
                            "ECAT_MB_REQUESTS", "ECAT_MASTER_LOCK_EX", "ECAT_MASTER_LOCK"}));
}

#ifndef NDEBUG
// At namespace scope because the order handler is a plain function pointer and has no place for a
// test's own state. Each pair holds the rank being taken first and the rank already held second.
std::vector<std::pair<EcatLockRank, EcatLockRank>> g_violations;
void NoteViolation(EcatLockRank taken, EcatLockRank held) { g_violations.emplace_back(taken, held); }
#endif

TEST(MasterRecord, DebugBuildsReportLocksTakenAgainstTheOrder) {
#ifdef NDEBUG
  GTEST_SKIP() << "the order is checked in debug builds";
#else
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  // The handler is shared by the whole process, so the old one is kept and put back at the end. It
  // is swapped after the ASSERT on the master, whose early return would otherwise leave this one
  // installed for later tests.
  const EcatLockOrderHandler previous = EcatMasterSetLockOrderHandler(&NoteViolation);
  g_violations.clear();
  // This lock belongs to the send scheduler and not to the master record, which is why it is
  // reached through the queue.
  EcatCriticalSection* cyclic = master->scheduler->cyclicQueue.lock;
  // In order, and re-entering a held lock behind a later one.
  EcatMasterLockEnter(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  EcatMasterLockEnter(master->lock, ECAT_LOCK_RANK_MASTER);
  EcatMasterLockEnter(cyclic, ECAT_LOCK_RANK_CYCLIC_QUEUE);
  // ECAT_MASTER_LOCK_EX ranks before the two locks taken since. As a first entry this would be
  // against the order, but the thread holds the lock already and so cannot have to wait for it; no
  // report is expected.
  EcatMasterLockEnter(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  // Undoes the inner entry alone. The outer one lasts until the last leave of this block, so the
  // number of leaves has to match the number of entries.
  EcatMasterLockLeave(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  EcatMasterLockLeave(master->lock, ECAT_LOCK_RANK_MASTER);  // out of order is fine
  EcatMasterLockLeave(cyclic, ECAT_LOCK_RANK_CYCLIC_QUEUE);
  EcatMasterLockLeave(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  EXPECT_TRUE(g_violations.empty());
  // The worker's locks inside the update's.
  EcatMasterLockEnter(master->lock, ECAT_LOCK_RANK_MASTER);
  // The first violation: ECAT_MASTER_LOCK is held, and the lock taken ranks before it. The handler
  // just notes the pair and returns, so the entry needs its leave like any other.
  EcatMasterLockEnter(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  EcatMasterLockLeave(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  EcatMasterLockEnter(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
  // The second violation. Two locks are held here, the master's and the diagnostics lock, but the
  // scanner's rank comes after the master's, so the pair expected below names diagnostics as the
  // held one.
  EcatMasterLockEnter(master->scannerLock, ECAT_LOCK_RANK_SEGMENT_SCANNER);
  EcatMasterLockLeave(master->scannerLock, ECAT_LOCK_RANK_SEGMENT_SCANNER);
  EcatMasterLockLeave(master->diagnosticsLock, ECAT_LOCK_RANK_DIAGNOSTICS);
  EcatMasterLockLeave(master->lock, ECAT_LOCK_RANK_MASTER);
  // The lists are compared whole, so this also shows that taking the diagnostics lock under
  // ECAT_MASTER_LOCK was not reported.
  EXPECT_EQ(g_violations, (std::vector<std::pair<EcatLockRank, EcatLockRank>>{
                              {ECAT_LOCK_RANK_MASTER_EX, ECAT_LOCK_RANK_MASTER},
                              {ECAT_LOCK_RANK_SEGMENT_SCANNER, ECAT_LOCK_RANK_DIAGNOSTICS}}));
  // Every lock left: a fresh start is clean.
  g_violations.clear();
  EcatMasterLockEnter(master->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
  EcatMasterLockLeave(master->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
  EXPECT_TRUE(g_violations.empty());
  EcatMasterSetLockOrderHandler(previous);
#endif
}

// ---- Clear ----

TEST(MasterRecord, ClearForgetsTheConfigurationUnderItsFourLocks) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  // From here to the recorder the record is filled with one of each thing that Clear has to
  // forget. On a fresh master the checks for zero and null at the end would pass without Clear
  // doing anything.
  LoadMasterSection(master.get(), "<Info><Name>Bus</Name><Source>0a0b0c0d0e0f</Source></Info>"
                                  "<MailboxStates><StartAddr>#x09000000</StartAddr><Count>2</Count></MailboxStates>");
  ASSERT_TRUE(EcatMasterIsConfigured(master.get()));
  // Once accepted, the slave is the table's. The test destroys neither it nor the command, frame
  // and user added below, so releasing them falls to the master.
  ASSERT_EQ(EcatMasterAddSlave(master.get(), NewSlave(master.get(), 1001)), 1u);
  ASSERT_EQ(EcatMasterAddCmd(master.get(), InitCmd().Cmd(ECAT_CMD_BRD).Adp(0).Ado(0x130).DataLength(2).Build().release()),
            1u);
  EcatFrame* frame = nullptr;
  ASSERT_EQ(EcatFrameCreate(1, &frame), 0u);
  ASSERT_EQ(EcatMasterAddFrame(master.get(), frame), 1u);
  DescUser user{};
  char name[] = "operator";
  char password[] = "secret";
  user.name = name;
  user.password = password;
  user.flags = DESC_USER_NAME | DESC_USER_ROLES;
  ASSERT_EQ(EcatMasterAddUser(master.get(), EcatUserCreate(&user)), 1u);
  ASSERT_EQ(EcatMasterScanResize(master.get(), 3), 0u);
  // Set by hand, since no watchdog runs in this test; Clear has to bring both fields back to 0.
  master->watchdogEnabled = 1;
  master->watchdogExpired = 1;
  EcatMasterSetError(master.get(), ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "a line");

  // Created after the setup, so that the locks taken by the additions above do not appear in front
  // of those taken by Clear.
  LockRecorder recorder;
  EcatMasterClear(master.get());
  const Names entered =
      recorder.Names(LockEvent::Entered, {"ECAT_MAILBOX_PROCESSING", "ECAT_SEGMENT_SCANNER", "ECAT_CYCLIC_QUEUE",
                                          "ECAT_ACYCLIC_QUEUE", "ECAT_MASTER_LOCK", "ECAT_MASTER_LOCK_EX"});
  // The users go first, under ECAT_MASTER_LOCK_EX, where password checks
  // read them; then the rest under the four locks.
  ASSERT_GE(entered.size(), 5u);
  // The first five entries are fixed and later ones are left open, as a lock may be entered again
  // further on. The ASSERT above keeps begin() + 5 inside the vector.
  EXPECT_EQ(Names(entered.begin(), entered.begin() + 5),
            (Names{"ECAT_MASTER_LOCK_EX", "ECAT_MAILBOX_PROCESSING", "ECAT_SEGMENT_SCANNER", "ECAT_CYCLIC_QUEUE",
                   "ECAT_ACYCLIC_QUEUE"}));
  // ECAT_MASTER_LOCK was among the names asked for above, which gives a count of 0 its meaning:
  // Clear does not enter it.
  EXPECT_EQ(std::count(entered.begin(), entered.end(), "ECAT_MASTER_LOCK"), 0);
  EXPECT_EQ(std::count(entered.begin(), entered.end(), "ECAT_MASTER_LOCK_EX"), 1);

  // The first pass checks the Clear above, the second the repeated call at the end of the first
  // pass, on a record that is already empty. The call that ends the second pass has just to
  // return.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(master->configFlags, 0u) << pass;
    EXPECT_EQ(master->state, ECAT_STATE_INIT) << pass;
    EXPECT_EQ(master->slaveCount, 0) << pass;
    // A null pointer says more than a count of 0: the table itself is gone, not merely emptied.
    EXPECT_EQ(master->slaves, nullptr) << pass;
    EXPECT_EQ(master->initCmdCount, 0) << pass;
    EXPECT_EQ(master->frameCount, 0) << pass;
    EXPECT_EQ(master->userCount, 0) << pass;
    EXPECT_EQ(master->masterName, nullptr) << pass;
    EXPECT_EQ(master->scanCount, 0) << pass;
    EXPECT_EQ(master->mailboxStateCount, 0u) << pass;
    EXPECT_EQ(master->watchdogEnabled, 0) << pass;
    EXPECT_EQ(master->watchdogExpired, 0) << pass;
    EXPECT_TRUE(Messages(master.get()).empty()) << pass;
    EcatMasterClear(master.get());  // again: harmless
  }
}

// ---- The ENI master section ----

TEST(MasterRecord, SetParamsTakesWhatTheSectionGives) {
  // The flags are compared as a whole, so a bit too many fails a row just as a missing one does.
  struct Case {
    const char* text;
    const char* inside;
    uint32_t flags;
    std::vector<uint8_t> etherType;  // on the wire
  };
  // The bits add up by element: the name gives 0x1, destination and source together 0x6, the
  // EtherType 0x8, and the two mailbox state elements 0x30. Rows without an EtherType keep the
  // default bytes 88 A4. With one, the two bytes of the text go out in reverse, so "a488" leaves
  // as 88 A4.
  const Case cases[] = {
      {"name only", "<Info><Name>Bus</Name></Info>", 0x1, {0x88, 0xA4}},
      {"ENI a488 goes out as 88 A4", "<Info><EtherType>a488</EtherType></Info>", 0x8, {0x88, 0xA4}},
      {"ENI 88a4 goes out as A4 88", "<Info><EtherType>88a4</EtherType></Info>", 0x8, {0xA4, 0x88}},
      {"addresses", "<Info><Destination>010203040506</Destination><Source>0a0b0c0d0e0f</Source></Info>", 0x6,
       {0x88, 0xA4}},
      {"mailbox states", "<MailboxStates><StartAddr>#x09000000</StartAddr><Count>2</Count></MailboxStates>", 0x30,
       {0x88, 0xA4}},
      {"EoE limits are not applied", "<EoE><MaxPorts>4</MaxPorts><MaxFrames>16</MaxFrames></EoE>", 0x0, {0x88, 0xA4}},
      {"distributed clocks",
       "<DC><TimeOut>5000</TimeOut><Type>1</Type><ReferenceClock>true</ReferenceClock>"
       "<MasterTimeAsRef>1</MasterTimeAsRef></DC><DCUserShiftTime>#x3E8</DCUserShiftTime>",
       0x1000 | 0x4000 | 0x20000 | 0x40000 | 0x80000, {0x88, 0xA4}},
      {"frames and cycle",
       "<MaxFrameSize>1000</MaxFrameSize><SeparateIOUpdate>1</SeparateIOUpdate><CycleTime>2000</CycleTime>",
       0x8000 | 0x10000 | 0x100000, {0x88, 0xA4}},
  };
  // The mask 0xF used below covers the four Info bits. For the addresses 0x6 & 0xF is 6, so that
  // master counts as configured; for the mailbox states 0x30 & 0xF is 0, so it does not, although
  // its flags are not empty.
  for (const Case& c : cases) {
    MasterPtr master = NewMaster();
    ASSERT_NE(master, nullptr);
    LoadMasterSection(master.get(), c.inside);
    EXPECT_EQ(master->configFlags, c.flags) << c.text;
    // Only "Master/Info" configures a master.
    EXPECT_EQ(EcatMasterIsConfigured(master.get()) != 0, (c.flags & 0xF) != 0) << c.text;
    EXPECT_EQ(WireEtherType(master.get()), c.etherType) << c.text;
  }

  // The rows above check flags; this section gives nearly all elements at once and checks the
  // values that arrive in the record.
  MasterPtr master = NewMaster();
  LoadMasterSection(master.get(),
                    "<Info><Name>Main bus</Name><Destination>010203040506</Destination>"
                    "<Source>0a0b0c0d0e0f</Source></Info>"
                    "<MailboxStates><StartAddr>#x09000000</StartAddr><Count>2</Count></MailboxStates>"
                    "<DC><TimeOut>5000</TimeOut><Type>1</Type><ReferenceClock>true</ReferenceClock>"
                    "<MasterTimeAsRef>1</MasterTimeAsRef></DC><MaxFrameSize>1000</MaxFrameSize>"
                    "<SeparateIOUpdate>1</SeparateIOUpdate><DCUserShiftTime>#x3E8</DCUserShiftTime>"
                    "<CycleTime>2000</CycleTime>");
  EXPECT_STREQ(master->masterName, "Main bus");
  EXPECT_EQ(std::vector<uint8_t>(master->destination, master->destination + 6),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(std::vector<uint8_t>(master->source, master->source + 6),
            (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(master->mailboxStateStart, 0x09000000u);
  EXPECT_EQ(master->mailboxStateCount, 2u);
  // Scaled by 1000: the section's 5000 is kept as 5000000 in a field that counts nanoseconds. The
  // cycle time further down is stored as given, 2000 for 2000.
  EXPECT_EQ(master->dcTimeoutNs, 5000000u);
  EXPECT_EQ(master->dcType, 1);
  EXPECT_EQ(master->dcReferenceClock, 1);
  EXPECT_EQ(master->dcMasterTimeAsRef, 1);
  EXPECT_EQ(master->maxFrameSize, 1000);
  EXPECT_EQ(master->separateIoUpdate, 1);
  // The prefix #x marks a hexadecimal number, and 0x3E8 is 1000.
  EXPECT_EQ(master->dcUserShiftTime, 1000u);
  EXPECT_EQ(master->configMasterCycleTime, 2000u);
  uint8_t mac[6] = {};
  // Succeeds because the section configured the master, and returns the configured source address.
  // Without a configuration the same call fails, as a later test checks.
  EXPECT_EQ(EcatMasterGetMacAddress(master.get(), mac), 0u);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(EcatMasterSetParams(master.get(), nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterSetParams(nullptr, nullptr), ECAT_E_INVALIDPOINTER);
}

// ---- Tables ----

TEST(MasterRecord, SlavesAreKeptInFixedAddressOrderAndRenumbered) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  // This order makes the three insertions differ: 1003 goes into an empty table, 1001 in front of
  // it, and 1002 between the two.
  for (uint16_t address : {1003, 1001, 1002}) {
    EcatSlave* slave = NewSlave(master.get(), address);
    ASSERT_EQ(EcatMasterAddSlave(master.get(), slave), 1u) << address;
    // The slave points at the master's own lock instead of having one for itself, so all slaves in
    // this table share it.
    EXPECT_EQ(slave->mailboxLock, master->slavesLock) << address;
  }
  EXPECT_EQ(FixedAddresses(master.get()), (std::vector<uint16_t>{1001, 1002, 1003}));
  ExpectNumbered(master.get());

  // Refused: no slave, fixed address 0.
  EXPECT_EQ(EcatMasterAddSlave(master.get(), nullptr), 0u);
  // A refused slave remains the caller's, hence the destroy two lines on. The count of 3 at the
  // end shows that the refusals left the table untouched.
  EcatSlave* unaddressed = NewSlave(master.get(), 0);
  EXPECT_EQ(EcatMasterAddSlave(master.get(), unaddressed), 0u);
  EcatSlaveDestroy(unaddressed);
  EXPECT_EQ(EcatMasterAddSlave(nullptr, nullptr), 0u);
  EXPECT_EQ(master->slaveCount, 3);
}

// A slave the master object dictionary refuses does not stay in the table:
// the caller destroys it.
TEST(MasterRecord, SlaveRefusedByTheMasterDictionaryLeavesTheTable) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  // Accepts a slave by returning ECAT_S_NOERROR and refuses the one at address 1002, so the
  // additions around it succeed through the same hook.
  static const EcatMasterOdHooks kRefuses1002 = {[](EcatMaster*, EcatSlave* slave) -> uint32_t {
    return slave->fixedAddress == 1002 ? ECAT_E_NOMEMORY : ECAT_S_NOERROR;
  }};
  // A copy, so that the replaced entry affects this master and the build's shared table stays
  // unchanged.
  EcatMasterHooks hooks = *master->hooks;
  hooks.masterOd = &kRefuses1002;
  master->hooks = &hooks;
  ASSERT_EQ(EcatMasterAddSlave(master.get(), NewSlave(master.get(), 1003)), 1u);
  ASSERT_EQ(EcatMasterAddSlave(master.get(), NewSlave(master.get(), 1001)), 1u);
  EcatSlave* refused = NewSlave(master.get(), 1002);
  EXPECT_EQ(EcatMasterAddSlave(master.get(), refused), 0u);
  // The 1 in the message is the slave's place and not its address: 1002 had been put between 1001
  // at 0 and 1003 at 2. It was in the table when the dictionary refused it, so the addition had to
  // be undone.
  EXPECT_EQ(Messages(master.get()), (std::vector<std::string>{"Can't add slave 1 to master OD. 0x8001."}));
  EcatSlaveDestroy(refused);
  EXPECT_EQ(FixedAddresses(master.get()), (std::vector<uint16_t>{1001, 1003}));
  // 1003 was moved from index 1 to 2 to make room and has to be back at 1, with its init commands
  // renumbered as well.
  ExpectNumbered(master.get());
  // One more insertion at the front shows that the table still sorts and numbers correctly after
  // the refusal.
  ASSERT_EQ(EcatMasterAddSlave(master.get(), NewSlave(master.get(), 1000)), 1u);
  EXPECT_EQ(FixedAddresses(master.get()), (std::vector<uint16_t>{1000, 1001, 1003}));
  ExpectNumbered(master.get());
}

TEST(MasterRecord, TheDcClearingBroadcastIsNoMasterInitCommand) {
  struct Case {
    const char* text;
    uint8_t cmd;
    uint16_t adp;
    uint16_t ado;
    uint32_t length;
    const char* comment;  // null: none
    uint32_t added;
    const char* trace;  // null: none
  };
  // Four things together make the broadcast: the command BWR, position 0, register 0x0910 and 32
  // bytes. The first two rows meet them all and are refused; each row after them changes a single
  // one and is accepted, down to a length of 31.
  const Case cases[] = {
      {"BWR of 32 bytes to 0x0910", ECAT_CMD_BWR, 0, 0x0910, 32, "clear DC", 0,
       "Clear DC command was rejected(clear DC)."},
      {"the same without comment", ECAT_CMD_BWR, 0, 0x0910, 32, nullptr, 0,
       "Clear DC command was rejected(No comment)."},
      {"31 bytes", ECAT_CMD_BWR, 0, 0x0910, 31, nullptr, 1, nullptr},
      {"another register", ECAT_CMD_BWR, 0, 0x0920, 32, nullptr, 1, nullptr},
      {"another position", ECAT_CMD_BWR, 1, 0x0910, 32, nullptr, 1, nullptr},
      {"a read", ECAT_CMD_BRD, 0, 0x0910, 32, nullptr, 1, nullptr},
  };
  for (const Case& c : cases) {
    MasterPtr master = NewMaster();
    ASSERT_NE(master, nullptr);
    InitCmd builder;
    builder.Cmd(c.cmd).Adp(c.adp).Ado(c.ado).DataLength(c.length).Transition(0x0102);
    // A row without a comment leaves the builder's method uncalled, which is the case where the
    // warning falls back to "No comment".
    if (c.comment != nullptr) builder.Comment(c.comment);
    CommandPtr command = builder.Build();
    ASSERT_NE(command, nullptr) << c.text;
    // Passes the bare pointer and keeps the ownership here until the answer is known. After a
    // refusal the smart pointer frees the command at the end of the round; after a success it has
    // to let go, or the command would be freed twice.
    const uint32_t added = EcatMasterAddCmd(master.get(), command.get());
    EXPECT_EQ(added, c.added) << c.text;
    if (added != 0) command.release();  // the table holds it now
    EXPECT_EQ(master->initCmdCount, c.added) << c.text;
    const std::vector<TraceLine> lines = ecat_test::TakeTrace(&master->trace);
    // An accepted command must leave no trace line at all. The ASSERT also protects the access to
    // lines[0] below.
    ASSERT_EQ(lines.size(), c.trace != nullptr ? 1u : 0u) << c.text;
    if (c.trace != nullptr) {
      EXPECT_EQ(lines[0].message, c.trace) << c.text;
      EXPECT_EQ(lines[0].severity, ECAT_SEVERITY_WARNING) << c.text;
    }
  }
  EXPECT_EQ(EcatMasterAddCmd(nullptr, nullptr), 0u);
  MasterPtr master = NewMaster();
  EXPECT_EQ(EcatMasterAddCmd(master.get(), nullptr), 0u);
  EXPECT_EQ(EcatMasterAddFrame(master.get(), nullptr), 0u);
  EXPECT_EQ(EcatMasterAddUser(master.get(), nullptr), 0u);
}

// ---- Adapters ----

// One connect on a fresh master, through a probe in front of a simulated
// segment, against a stand-in of the broker client.
struct Adapters {
  // The members form a chain: the segment is driven by simDriver, whose function table the probe
  // wraps, and the master is connected to the probe's table. A call of the master thus passes the
  // probe, where it is counted or made to fail, before it reaches the simulation.
  ecat_test::SimExchange sim{1};
  std::unique_ptr<ecatsim::SimDriver> simDriver;
  std::unique_ptr<DriverProbe> probe;
  ResourceService service;
  MasterPtr master = NewMaster();

  Adapters() {
    simDriver = std::make_unique<ecatsim::SimDriver>(sim.Segment(), ecatsim::Delivery::Immediate);
    probe = std::make_unique<DriverProbe>(simDriver->Table());
    // The master finds the broker's service through this object; set to null or to an object
    // without the service, Connect answers ECAT_E_NOTIMPL.
    master->object = service.Object();
  }
  ~Adapters() {
    // The body of a destructor runs before the members are destroyed. Destroying a connected
    // master disconnects it, which calls the probe and the service, so both must still be there.
    master.reset();
  }
  uint32_t Connect(uint16_t redundancy, const WideName& first, const WideName& second) {
    // An empty vector stands for "no second name" and becomes a null pointer. A name made by Wide
    // cannot be mistaken for it, as it holds at least its terminator.
    return EcatMasterConnect(master.get(), redundancy, first.data(), second.empty() ? nullptr : second.data(),
                             &probe->Table());
  }
};

TEST(MasterRecord, ConnectBindsOpensAndAttachesOrLeavesNothing) {
  const auto a = Wide("qel_a");
  const auto b = Wide("qel_b");
  struct Case {
    const char* text;
    void (*setup)(Adapters&);
    uint16_t redundancy;
    uint32_t code;
    Names bound;  // after the call
    int closes;
    bool connected;
  };
  // The closes show how far a connect got before it failed. A refused bind or a failed first open
  // leaves nothing to close, while a failure at the second adapter or at the attach closes once,
  // for the driver as a whole and not per adapter. In all failing rows the bound names are empty
  // again, so binds already made were released.
  const Case cases[] = {
      {"one adapter", [](Adapters&) {}, 0, 0, {"NIC:qel_a"}, 0, true},
      {"two adapters", [](Adapters&) {}, 1, 0, {"NIC:qel_a", "NIC:qel_b"}, 0, true},
      {"broker says busy", [](Adapters& s) { s.service.Refuse("NIC:qel_a", ECAT_E_BUSY); }, 0, ECAT_E_BUSY, {}, 0,
       false},
      {"open fails", [](Adapters& s) { s.probe->FailOpen(0, ECAT_E_ADAPTERNOTFOUND); }, 0, ECAT_E_ADAPTERNOTFOUND,
       {}, 0, false},
      {"second bind refused", [](Adapters& s) { s.service.Refuse("NIC:qel_b", ECAT_E_BUSY); }, 1, ECAT_E_BUSY, {},
       1, false},
      {"second open fails", [](Adapters& s) { s.probe->FailOpen(1, ECAT_E_ADAPTERNOTFOUND); }, 1,
       ECAT_E_ADAPTERNOTFOUND, {}, 1, false},
      {"attach fails", [](Adapters& s) { s.probe->FailCallback(ECAT_E_FAIL); }, 1, ECAT_E_FAIL, {}, 1, false},
  };
  for (const Case& c : cases) {
    Adapters s;
    ASSERT_NE(s.master, nullptr);
    c.setup(s);
    // Both names are passed even without redundancy. The row with one adapter shows that the
    // second is then ignored: qel_b is neither bound nor opened.
    EXPECT_EQ(s.Connect(c.redundancy, a, b), c.code) << c.text;
    EXPECT_EQ(s.service.Bound(), c.bound) << c.text;
    EXPECT_EQ(s.probe->Closes(), c.closes) << c.text;
    EXPECT_EQ(EcatMasterIsConnected(s.master.get()) != 0, c.connected) << c.text;
    EXPECT_EQ(s.master->driver != nullptr, c.connected) << c.text;
    EXPECT_EQ(s.probe->CallbackInstalled(), c.connected) << c.text;
    EXPECT_EQ(s.master->firstResource[0] != '\0', c.connected) << c.text;
    if (c.connected) {
      EXPECT_EQ(s.master->redundancyMode, c.redundancy) << c.text;
      EXPECT_TRUE(s.probe->Open(0)) << c.text;
      EXPECT_EQ(s.probe->Open(1), c.redundancy == 1) << c.text;
      // A second connect is refused while the first one stands, even with the same arguments.
      EXPECT_EQ(s.Connect(c.redundancy, a, b), ECAT_E_ALREADYCONNECTED) << c.text;
    } else {
      // Nothing half done: the cause removed, a retry connects.
      EXPECT_EQ(s.master->redundancyMode, 0) << c.text;
      // A code of 0 lifts a refusal or failure set earlier. All possible causes are lifted without
      // asking which one the row had set, and the retry runs on the same master, so remains of the
      // failed attempt would show.
      s.service.Refuse("NIC:qel_a", 0);
      s.service.Refuse("NIC:qel_b", 0);
      s.probe->FailOpen(0, 0);
      s.probe->FailOpen(1, 0);
      s.probe->FailCallback(0);
      EXPECT_EQ(s.Connect(c.redundancy, a, b), 0u) << c.text;
    }
  }
}

TEST(MasterRecord, ConnectRefusesBadArgumentsBeforeBindingAnything) {
  // The longest name that fits: "NIC:" takes 4 characters, the name 251 and the terminator 1,
  // together 256. One unit more makes 257, which is the refused row below.
  const WideName longest = Wide(std::string(251, 'q'));
  struct Case {
    const char* text;
    uint16_t redundancy;
    WideName first;
    bool nullFirst;
    bool nullSecond;
    uint32_t code;
  };
  // Unit 0x0165 cut down to one byte is 0x65, the letter e, so that name would turn into
  // "qel_eth0" and could open a different adapter than the one asked for. Refusing it is the point
  // of the check. 0x80 is the first unit past the limit.
  const Case cases[] = {
      {"null first name", 0, {}, true, false, ECAT_E_INVALIDPOINTER},
      {"null second name with redundancy", 1, Wide("qel_a"), false, true, ECAT_E_INVALIDPOINTER},
      {"unit above 0x7F narrows to another adapter", 0, {'q', 'e', 'l', '_', 0x0165, 't', 'h', '0', 0}, false,
       false, ECAT_E_INVALIDARG},
      {"unit 0x80", 0, {'q', 0x80, 0}, false, false, ECAT_E_INVALIDARG},
      {"252 units do not fit NIC: and 256", 0, Wide(std::string(252, 'q')), false, false, ECAT_E_INVALIDARG},
      {"redundancy 2", 2, Wide("qel_a"), false, false, ECAT_E_INVALIDARG},
  };
  for (const Case& c : cases) {
    Adapters s;
    ASSERT_NE(s.master, nullptr);
    const auto second = Wide("qel_b");
    EXPECT_EQ(EcatMasterConnect(s.master.get(), c.redundancy, c.nullFirst ? nullptr : c.first.data(),
                                c.nullSecond ? nullptr : second.data(), &s.probe->Table()),
              c.code)
        << c.text;
    // Stronger than checking that nothing is bound: a bind followed by a release would leave
    // Bound() empty but would still be recorded as a call.
    EXPECT_TRUE(s.service.Calls().empty()) << c.text;
    EXPECT_EQ(s.probe->Opens(0), 0) << c.text;
    EXPECT_EQ(s.master->driver, nullptr) << c.text;
  }
  Adapters s;
  EXPECT_EQ(s.Connect(0, longest, {}), 0u);
  EXPECT_EQ(s.service.Bound(), Names{"NIC:" + std::string(251, 'q')});
  // The master is connected at this point, yet the answer is ECAT_E_INVALIDPOINTER and not
  // ECAT_E_ALREADYCONNECTED: the arguments are checked before the state.
  EXPECT_EQ(EcatMasterConnect(s.master.get(), 0, longest.data(), nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterConnect(nullptr, 0, longest.data(), nullptr, &s.probe->Table()), ECAT_E_INVALIDPOINTER);

  // Without the broker client's service.
  Adapters without;
  // Two ways to lack the service, with the same answer expected: no object at all, and below it an
  // object created with no service on it.
  without.master->object = nullptr;
  EXPECT_EQ(without.Connect(0, Wide("qel_a"), {}), ECAT_E_NOTIMPL);
  EcatObject* bare = nullptr;
  ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &bare), 0u);
  without.master->object = bare;
  EXPECT_EQ(without.Connect(0, Wide("qel_a"), {}), ECAT_E_NOTIMPL);
  EXPECT_EQ(without.master->driver, nullptr);
  EcatObjectDestroy(bare);
  // The object has just been destroyed, so the master must not keep pointing at it when it is
  // destroyed itself.
  without.master->object = nullptr;
}

// Does nothing. The test needs an address other than null in the task field, to see Disconnect
// clear it.
uint32_t Task(void*, uint8_t*, uint8_t*) { return 0; }

TEST(MasterRecord, DisconnectClosesAndReleasesBothAdapters) {
  Adapters s;
  ASSERT_NE(s.master, nullptr);
  EXPECT_EQ(EcatMasterDisconnect(s.master.get()), ECAT_E_NOTCONNECTED);
  EXPECT_EQ(EcatMasterDisconnect(nullptr), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(s.Connect(1, Wide("qel_a"), Wide("qel_b")), 0u);
  s.master->extCtrlTask = &Task;
  s.master->extCtrlTaskUser = &s;

  // Raises the flag by hand to look like a running realtime thread; none is started. The refusal
  // has to leave the connection as it was, and the flag must be lowered again before the
  // disconnect that is meant to succeed.
  __atomic_store_n(&s.master->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);
  EXPECT_EQ(EcatMasterDisconnect(s.master.get()), ECAT_E_ALREADYSTARTED);
  EXPECT_TRUE(EcatMasterIsConnected(s.master.get()));
  __atomic_store_n(&s.master->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);

  // Set up after the refused attempts, so the first lock recorded belongs to the disconnect that
  // goes through. Only the first and last entries are compared, because the detach enters the
  // cyclic queue's lock in between as well.
  LockRecorder recorder;
  EXPECT_EQ(EcatMasterDisconnect(s.master.get()), 0u);
  // The scheduler's detach empties its queues first; the task is cleared
  // under the cyclic queue's lock last.
  const Names entered = recorder.Names(LockEvent::Entered, {"ECAT_MASTER_LOCK_EX", "ECAT_CYCLIC_QUEUE"});
  ASSERT_GE(entered.size(), 2u);
  EXPECT_EQ(entered.front(), "ECAT_MASTER_LOCK_EX");
  EXPECT_EQ(entered.back(), "ECAT_CYCLIC_QUEUE");
  EXPECT_EQ(s.master->extCtrlTask, nullptr);
  EXPECT_EQ(s.master->extCtrlTaskUser, nullptr);
  EXPECT_FALSE(EcatMasterIsConnected(s.master.get()));
  // One close covers both adapters, in line with the failing rows of the connect test.
  EXPECT_EQ(s.probe->Closes(), 1);
  EXPECT_FALSE(s.probe->CallbackInstalled());
  EXPECT_TRUE(s.service.Bound().empty());
  EXPECT_STREQ(s.master->firstResource, "");
  EXPECT_STREQ(s.master->secondResource, "");
  // Back in the state before the connect, with the same answer as at the start of the test. The
  // connect after it uses one adapter, and the list of bound names shows that nothing of the
  // second has stayed.
  EXPECT_EQ(EcatMasterDisconnect(s.master.get()), ECAT_E_NOTCONNECTED);
  // And again.
  EXPECT_EQ(s.Connect(0, Wide("qel_a"), {}), 0u);
  EXPECT_EQ(s.service.Bound(), Names{"NIC:qel_a"});
}

TEST(MasterRecord, DestroyDisconnects) {
  Adapters s;
  ASSERT_EQ(s.Connect(1, Wide("qel_a"), Wide("qel_b")), 0u);
  // Destroys the master early, while the probe and the service still exist and can be asked. The
  // reset in the destructor of Adapters then finds nothing left to do.
  s.master.reset();
  EXPECT_EQ(s.probe->Closes(), 1);
  EXPECT_TRUE(s.service.Bound().empty());
}

// ---- Queries ----

TEST(MasterRecord, FolderNamesAreCutAndTerminated) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  // Lengths in this test count the terminator: "/var/qel/" has 9 characters and needs 10 bytes,
  // the share name below has 10 and needs 11.
  strcpy(master->defaultFolder, "/var/qel/");
  strcpy(master->shareName, "//host/qel");
  using Query = uint32_t (*)(EcatMaster*, char*, uint16_t*);
  struct Case {
    const char* text;
    Query query;
    bool nullBuffer;
    uint16_t length;
    uint32_t code;
    uint16_t lengthOut;
    const char* copied;
  };
  // A null buffer asks for the length needed. A buffer too short gets length - 1 characters and a
  // terminator, and the call returns 1: with 5 bytes "/var" and the zero. When the text fits, the
  // length is set to what was used, so 64 becomes 11. A buffer with length 0 is an error, as not
  // even the terminator fits.
  const Case cases[] = {
      {"folder: length asked", EcatMasterGetFolderName, true, 0, 0, 10, nullptr},
      {"folder: fits", EcatMasterGetFolderName, false, 10, 0, 10, "/var/qel/"},
      {"folder: cut", EcatMasterGetFolderName, false, 5, 1, 5, "/var"},
      {"folder: one byte", EcatMasterGetFolderName, false, 1, 1, 1, ""},
      {"folder: zero length", EcatMasterGetFolderName, false, 0, ECAT_E_INVALIDPOINTER, 0, nullptr},
      {"share: length asked", EcatMasterGetFolderShareName, true, 0, 0, 11, nullptr},
      {"share: fits", EcatMasterGetFolderShareName, false, 64, 0, 11, "//host/qel"},
      {"share: cut", EcatMasterGetFolderShareName, false, 10, 1, 10, "//host/qe"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    // Filled with a visible character, so that a missing terminator makes the string comparison
    // fail instead of being hidden by a zero that was there before.
    memset(buffer, 'x', sizeof buffer);
    uint16_t length = c.length;
    EXPECT_EQ(c.query(master.get(), c.nullBuffer ? nullptr : buffer, &length), c.code) << c.text;
    EXPECT_EQ(length, c.lengthOut) << c.text;
    if (c.copied != nullptr) {
      EXPECT_STREQ(buffer, c.copied) << c.text;
    }
  }
  char buffer[4];
  EXPECT_EQ(EcatMasterGetFolderName(master.get(), buffer, nullptr), ECAT_E_INVALIDPOINTER);
  uint16_t length = sizeof buffer;
  EXPECT_EQ(EcatMasterGetFolderShareName(nullptr, buffer, &length), ECAT_E_INVALIDPOINTER);
}

TEST(MasterRecord, LoggedFileNameIsCopiedAsTheLengthAllows) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  struct Case {
    const char* text;
    bool nullBuffer;
    uint16_t length;
    uint16_t lengthOut;
    std::string bytes;  // what the buffer starts with afterwards
  };
  // Different rules from the folder names: a short buffer is filled to its last byte without a
  // terminator, the call still returns 0, and a length of 0 is accepted. The name has 13
  // characters, so 14 bytes hold it whole. The x after the copied bytes shows that nothing was
  // written beyond them.
  const Case cases[] = {
      {"length asked", true, 0, 14, ""},
      {"ten bytes, no terminator", false, 10, 10, "logmqel.emxxxx"},
      {"exactly", false, 14, 14, std::string("logmqel.emlog\0x", 15)},
      {"more room", false, 40, 14, std::string("logmqel.emlog\0x", 15)},
      {"none", false, 0, 0, "xxxx"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    uint16_t length = c.length;
    EXPECT_EQ(EcatMasterGetLoggedFileName(master.get(), c.nullBuffer ? nullptr : buffer, &length), 0u) << c.text;
    EXPECT_EQ(length, c.lengthOut) << c.text;
    // Compares a fixed number of bytes and not a C string, because some expectations contain the
    // terminator and a byte behind it. With a null buffer both sides are empty and the length
    // carries the check.
    EXPECT_EQ(std::string(buffer, c.bytes.size()), c.nullBuffer ? std::string() : c.bytes) << c.text;
  }
  EXPECT_EQ(EcatMasterGetLoggedFileName(master.get(), nullptr, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(MasterRecord, TimeIsTheDcTimeOrTheHosts) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  uint8_t buffer[8] = {};
  // One byte less than the 64-bit time needs. The call refuses and leaves the length as it was,
  // where a success would set it to 8.
  uint16_t length = 7;
  EXPECT_EQ(EcatMasterGetTime(master.get(), buffer, &length), ECAT_E_NOMEMORY);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(EcatMasterGetTime(master.get(), nullptr, &length), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetTime(master.get(), buffer, nullptr), ECAT_E_INVALIDPOINTER);

  length = 20;
  // The host's clock cannot be predicted, so the answer is bracketed: a reading before and one
  // after the call have to enclose it.
  const uint64_t before = EcatGetSystemTimeNs();
  ASSERT_EQ(EcatMasterGetTime(master.get(), buffer, &length), 0u);
  const uint64_t after = EcatGetSystemTimeNs();
  uint64_t time = 0;
  memcpy(&time, buffer, sizeof time);
  EXPECT_EQ(length, 8);
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);

  // Now a DC time is available: the replaced hook returns 0 for success and a fixed value, which
  // has to win over the host's time. The tables are nested, so both the DC table and the table
  // pointing to it are copied.
  EcatDcHooks dc = *master->hooks->dc;
  dc.getDcTime = [](EcatDCSync*, uint64_t* value) -> uint32_t {
    *value = 0x0102030405060708ull;
    return 0;
  };
  EcatMasterHooks hooks = *master->hooks;
  hooks.dc = &dc;
  master->hooks = &hooks;
  // The length is still 8 from the call before, which is exactly enough.
  ASSERT_EQ(EcatMasterGetTime(master.get(), buffer, &length), 0u);
  memcpy(&time, buffer, sizeof time);
  EXPECT_EQ(time, 0x0102030405060708ull);
}

TEST(MasterRecord, MacAddressNeedsAConfiguration) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  uint8_t mac[6];
  EXPECT_EQ(EcatMasterGetMacAddress(master.get(), mac), ECAT_E_NOTCONFIGURED);
  // The master is not configured here either, so this answer shows that the pointer is checked
  // first.
  EXPECT_EQ(EcatMasterGetMacAddress(master.get(), nullptr), ECAT_E_INVALIDPOINTER);
}

// ---- Identification in table order ----

constexpr uint16_t kPositions = 3;
constexpr uint32_t kVendor = 0x00000002;
// Different at each position, so that two slaves in the wrong order can be told apart by their
// product codes.
const uint32_t kProducts[kPositions] = {0x044C2C52, 0x07D43052, 0x03F03052};

// Registers and SII identity of every position, read by frames through the
// simulated segment into the master's scan records.
class SegmentScan {
 public:
  explicit SegmentScan(EcatMaster* master) : master_(master) {
    std::vector<ecatsim::SlaveDescription> line(kPositions);
    for (uint16_t p = 0; p < kPositions; ++p) {
      line[p].vendorId = kVendor;
      line[p].productCode = kProducts[p];
      // The revision carries the position in its low bits: 0x00110000 is 1114112, so 1114113 in a
      // trace is the slave at position 1.
      line[p].revision = 0x00110000u + p;
    }
    sim_ = std::make_unique<ecat_test::SimExchange>(line);
  }

  // Fills one scan record per position; false when a read failed.
  bool Scan() {
    // Sizes the table first, since the loop writes its results directly into the records.
    if (EcatMasterScanResize(master_, kPositions) != 0) return false;
    for (uint16_t p = 0; p < kPositions; ++p) {
      EcatScanRecord& record = master_->scanRecords[p];
      std::vector<uint8_t> al, station, vendor, product, revision;
      // Register 0x0130 holds the AL status and 0x0010 the station address. The identity is read
      // from the SII as three values of 32 bits, two words each: the vendor at word 8, the product
      // at 10, the revision at 12.
      if (!Read(p, 0x0130, 2, &al) || !Read(p, 0x0010, 2, &station) || !Sii(p, 8, &vendor) ||
          !Sii(p, 10, &product) || !Sii(p, 12, &revision))
        return false;
      record.alStatus = Le16(al.data());
      record.stationAddress = Le16(station.data());
      record.vendorId = Le32(vendor.data());
      record.productCode = Le32(product.data());
      record.revisionNo = Le32(revision.data());
      record.flags = ECAT_SCAN_AL_STATUS | ECAT_SCAN_SII_IDENTITY;
      // The low four bits are the state; the mask leaves out the error bit above them. A slave in
      // Init does not get its station address marked as usable.
      if ((record.alStatus & 0x0F) != ECAT_STATE_INIT) record.flags |= ECAT_SCAN_ADDRESS_USABLE;
    }
    // Set after the loop, so a scan that broke off at a failed read does not mark the records as
    // valid.
    master_->scanValid = 1;
    return true;
  }

 private:
  static uint16_t Le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
  // The upper half is widened to 32 bits before the shift. The bytes 52 2C 4C 04 give 0x2C52 and
  // 0x044C, together 0x044C2C52.
  static uint32_t Le32(const uint8_t* b) { return Le16(b) | static_cast<uint32_t>(Le16(b + 2)) << 16; }

  // One auto-increment datagram at a position; the answer's data in *out.
  bool Exchange(uint8_t cmd, uint16_t position, uint16_t ado, const std::vector<uint8_t>& data,
                std::vector<uint8_t>* out) {
    // Auto-increment addressing: each slave adds 1 to the address as the frame passes, and the one
    // that receives it as 0 answers. Position 2 is therefore sent as 0 - 2 = 0xFFFE, which is
    // 0xFFFF at slave 1 and 0 at slave 2. Cnt(1) expects that a single slave has handled the
    // datagram.
    CommandPtr command = InitCmd()
                             .Cmd(cmd)
                             .Adp(static_cast<uint16_t>(0u - position))
                             .Ado(ado)
                             .Data(data)
                             .Cnt(1)
                             .Build(ECAT_CMD_KIND_ACYCLIC);
    EcatCommand* list[] = {command.get()};
    uint8_t frame[ECAT_MAX_FRAME_SIZE];
    uint32_t length = 0;
    uint32_t packed = 0;
    if (EcatFrameBuildEthernetFrame(master_, list, 1, 0x80, frame, sizeof frame, &length, &packed) != 0) return false;
    std::vector<uint8_t> answer = sim_->Send(frame, length);
    // Processing the answer with the same command list puts the returned data into the command,
    // which is where the next lines read it. No answer or an error from the processing counts as a
    // failed exchange.
    if (answer.empty() ||
        EcatMasterProcessFrame(master_, answer.data(), static_cast<uint32_t>(answer.size()), list, 1) != 0)
      return false;
    if (out != nullptr) out->assign(command->init.data, command->init.data + command->init.dataLength);
    return true;
  }
  bool Read(uint16_t position, uint16_t ado, uint32_t length, std::vector<uint8_t>* out) {
    // The zeros sent along just reserve room in the datagram; the addressed slave overwrites them
    // with its register contents.
    return Exchange(ECAT_CMD_APRD, position, ado, std::vector<uint8_t>(length, 0), out);
  }
  // Two SII words from word on.
  bool Sii(uint16_t position, uint8_t word, std::vector<uint8_t>* out) {
    // The six bytes written from 0x0502 on are the control word 0x0100, which starts a read, and
    // the 32-bit word address, both low byte first. The result appears at 0x0508. When the write
    // fails, the read is skipped.
    return Exchange(ECAT_CMD_APWR, position, 0x0502, {0x00, 0x01, word, 0, 0, 0}, nullptr) &&
           Read(position, 0x0508, 4, out);
  }

  EcatMaster* master_;
  std::unique_ptr<ecat_test::SimExchange> sim_;
};

TEST(MasterRecord, InOrderIdentificationMatchesTheScannedBus) {
  struct Case {
    const char* text;
    uint16_t order[kPositions];  // bus position of each configured slave's identity
    uint32_t revisionDelta;      // added to the configured revisions
    uint32_t valid;
    uint16_t placed;
    const char* trace;
  };
  // Product codes have to match in order, while a revision that differs does not matter. With
  // slaves 1 and 2 swapped, index 1 expects product 0x03F03052, which is 66072658, and finds
  // 0x07D43052, which is 131346514. The check then reports that position and places no slave at
  // all, not even the first, which matched.
  const Case cases[] = {
      {"the right order", {0, 1, 2}, 0, 1, 3, nullptr},
      {"a different revision alone", {0, 1, 2}, 0x100, 1, 3, nullptr},
      {"two slaves swapped", {0, 2, 1}, 0, 0, 0,
       "Wrong slave at position #1. Expected (V:2; P:66072658; R:1114114). Received (V:2; P:131346514; R:1114113)."},
  };
  for (const Case& c : cases) {
    MasterPtr master = NewMaster();
    ASSERT_NE(master, nullptr);
    SegmentScan scan(master.get());
    ASSERT_TRUE(scan.Scan()) << c.text;
    // Fixed addresses rise with k, so the sorted table keeps the slaves in this order and index k
    // stands for the same slave throughout the test.
    for (uint16_t k = 0; k < kPositions; ++k) {
      EcatSlave* slave = NewSlave(master.get(), static_cast<uint16_t>(0x1001 + k));
      slave->vendorId = kVendor;
      slave->productCode = kProducts[c.order[k]];
      slave->revisionNo = 0x00110000u + c.order[k] + c.revisionDelta;
      // A position-addressed init command follows the slave's place.
      CommandPtr command = InitCmd().Cmd(ECAT_CMD_APRD).Adp(0).Ado(0x0130).DataLength(2).Transition(0x0102).Build();
      EcatCommandContainerAddCmd(slave->initCmds, command.release());
      ASSERT_EQ(EcatMasterAddSlave(master.get(), slave), 1u) << c.text;
    }
    const EcatIdentificationHooks* identification = master->hooks->identification;
    // A value the check would not produce, so the row with 0 proves that the count is written on a
    // mismatch too.
    uint16_t placed = 0xBEEF;
    EXPECT_EQ(identification->validateActiveSlaves(master.get(), &placed), c.valid) << c.text;
    EXPECT_EQ(placed, c.placed) << c.text;
    const std::vector<std::string> messages = Messages(master.get());
    EXPECT_EQ(messages, c.trace != nullptr ? std::vector<std::string>{c.trace} : std::vector<std::string>{})
        << c.text;
    // Storing is called after a failed check as well: with valid 0 it has to succeed and leave the
    // active list empty.
    EXPECT_EQ(identification->storeActiveSlaves(master.get(), static_cast<uint8_t>(c.valid)), 0u) << c.text;
    // An ASSERT because the loop below reads activeSlaves by index and relies on the list being
    // filled.
    ASSERT_EQ(master->activeSlaveCount, c.placed) << c.text;
    for (uint16_t k = 0; k < master->slaveCount; ++k) {
      const EcatSlave* slave = master->slaves[k];
      // In a valid bus slave k sits at position k; otherwise all slaves carry the marker for not
      // placed.
      const uint16_t position = c.valid != 0 ? k : ECAT_SLAVE_NOT_PLACED;
      EXPECT_EQ(slave->activePosition, position) << c.text << " slave " << k;
      if (c.valid != 0) {
        EXPECT_EQ(master->activeSlaves[k], slave) << c.text;
        EXPECT_EQ(master->scanRecords[k].taken, 1) << c.text;
        EXPECT_EQ(master->scanRecords[k].slaveIndex, k) << c.text;
      }
      // Command 0 was added by NewSlave, command 1 by this test, in that order.
      const EcatCommand* fpwr = slave->initCmds->commands[0];
      const EcatCommand* aprd = slave->initCmds->commands[1];
      const uint16_t adp = static_cast<uint16_t>(aprd->init.address[0] | aprd->init.address[1] << 8);
      // A placed slave k gets the auto-increment address of its position: 0 for the first, 0xFFFF
      // for the second, 0xFFFE for the third. Without a valid placement the address stays at the 0
      // it was built with. The station-addressed command keeps its address in both cases.
      EXPECT_EQ(adp, c.valid != 0 ? static_cast<uint16_t>(0u - k) : 0u) << c.text << " slave " << k;
      EXPECT_EQ(fpwr->init.address[0] | fpwr->init.address[1] << 8, 0x1001 + k) << c.text;
    }
  }
}

// Where the SII identity could not be read, the station address decides.
TEST(MasterRecord, InOrderIdentificationFallsBackToStationAddresses) {
  struct Case {
    const char* text;
    uint8_t flags;
    uint16_t alStatus;
    uint16_t station;
    uint32_t valid;
  };
  // None of the rows carries ECAT_SCAN_SII_IDENTITY. An address counts when the AL status was
  // read, the slave is beyond Init, the address is marked usable and it equals the fixed address
  // 0x1001. The first row meets all four; in the third and fourth the address itself is right and
  // is still not accepted.
  const Case cases[] = {
      {"address usable and equal", ECAT_SCAN_AL_STATUS | ECAT_SCAN_ADDRESS_USABLE, ECAT_STATE_PREOP, 0x1001, 1},
      {"address differs", ECAT_SCAN_AL_STATUS | ECAT_SCAN_ADDRESS_USABLE, ECAT_STATE_PREOP, 0x1002, 0},
      {"slave in Init", ECAT_SCAN_AL_STATUS | ECAT_SCAN_ADDRESS_USABLE, ECAT_STATE_INIT, 0x1001, 0},
      {"no AL status answer", ECAT_SCAN_ADDRESS_USABLE, ECAT_STATE_PREOP, 0x1001, 0},
      {"nothing read", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    MasterPtr master = NewMaster();
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(EcatMasterScanResize(master.get(), 1), 0u);
    EcatScanRecord& record = master->scanRecords[0];
    record.flags = c.flags;
    record.alStatus = c.alStatus;
    record.stationAddress = c.station;
    record.productCode = 0x1234;  // not read: not compared
    EcatSlave* slave = NewSlave(master.get(), 0x1001);
    slave->productCode = 0x5678;
    ASSERT_EQ(EcatMasterAddSlave(master.get(), slave), 1u);
    uint16_t placed = 0;
    EXPECT_EQ(master->hooks->identification->validateActiveSlaves(master.get(), &placed), c.valid) << c.text;
    // With one slave configured, the number placed is the same as the verdict, 0 or 1.
    EXPECT_EQ(placed, c.valid) << c.text;
  }
  // More configured slaves than positions.
  MasterPtr master = NewMaster();
  // No scan has been stored on this master, so one configured slave faces zero positions. The 7
  // below has to be overwritten with 0.
  ASSERT_EQ(EcatMasterAddSlave(master.get(), NewSlave(master.get(), 0x1001)), 1u);
  uint16_t placed = 7;
  EXPECT_EQ(master->hooks->identification->validateActiveSlaves(master.get(), &placed), 0u);
  EXPECT_EQ(placed, 0);
}

}  // namespace
