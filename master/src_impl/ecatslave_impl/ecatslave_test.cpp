// Slave object: the setters from hand-written ENIs, state changes with their
// events, notifier, mailbox and clock consequences, the other run-time
// status, post-initialisation (frame sizes, PDO-entry variables, the state
// variable), names and variable handles, command answers and the frame walk,
// failed init commands, forwarders and object-dictionary caches. Built once
// and linked with each feature set's core.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave_fixture.h"
#include "tests/ecat_command_builder.h"

namespace {

using ecat_slave_test::Eni;
using ecat_slave_test::Entry;
using ecat_slave_test::Event;
using ecat_slave_test::LoadedBus;
using ecat_slave_test::LoadEni;
using ecat_slave_test::MappedSlave;
using ecat_slave_test::Regions;
using ecat_slave_test::SlaveBench;
using ecat_slave_test::SlaveXml;
using ecat_test::CommandPtr;
using ecat_test::InitCmd;

// ---- Setters ----

TEST(SlaveSetters, TakeWhatTheEniGives) {
  // Flags are compared through two masks. A bit in neither mask is not checked, so a case names
  // just the bits it is about.
  struct Case {
    const char* text;
    std::string slave;
    uint16_t fixedAddress;
    uint16_t autoIncAddress;
    uint32_t flagsSet;    // must be set
    uint32_t flagsClear;  // must be clear
    uint32_t serialNo;
    std::array<uint8_t, 4> physics;
    uint8_t referenceClock;
  };
  const std::string name = "<Name>S</Name>";
  // Without PhysAddr the fixed address takes the auto-increment address, 0xFFFF; with both given
  // they stay apart. In the physics string Y gives 1 and K gives 2, while X and missing letters
  // give 0. A region with a start but no length sets neither 0x100 nor 0x200. A reference clock of
  // 2 still sets the clock flag 0x100000 but leaves dcReferenceClock at 0, which becomes 1 just
  // for the value 1.
  const Case cases[] = {
      {"only AutoIncAddr", SlaveXml(name + "<AutoIncAddr>#xFFFF</AutoIncAddr>"), 0xFFFF, 0xFFFF, 0x7, 0, 0, {}, 0},
      {"PhysAddr and AutoIncAddr", SlaveXml(name + "<PhysAddr>1001</PhysAddr><AutoIncAddr>#xFFFE</AutoIncAddr>"),
       1001, 0xFFFE, 0x7, 0, 0, {}, 0},
      {"no SerialNo", SlaveXml(name + "<PhysAddr>1</PhysAddr><VendorId>2</VendorId>"), 1, 0, 0x13, 0x80, 0, {}, 0},
      {"SerialNo", SlaveXml(name + "<PhysAddr>1</PhysAddr><SerialNo>#xFFFFFFFF</SerialNo>"), 1, 0, 0x83, 0,
       0xFFFFFFFF, {}, 0},
      {"physics YYKK", SlaveXml(name + "<PhysAddr>1</PhysAddr>", "", " Physics=\"YYKK\""), 1, 0, 0x3, 0, 0,
       {1, 1, 2, 2}, 0},
      {"physics KX", SlaveXml(name + "<PhysAddr>1</PhysAddr>", "", " Physics=\"KX\""), 1, 0, 0x3, 0, 0, {2, 0, 0, 0},
       0},
      {"send region with BitStart only",
       SlaveXml(name + "<PhysAddr>1</PhysAddr>", "<ProcessData><Send><BitStart>8</BitStart></Send></ProcessData>"), 1,
       0, 0x3, 0x300, 0, {}, 0},
      {"both regions",
       SlaveXml(name + "<PhysAddr>1</PhysAddr>",
                "<ProcessData><Send><BitStart>8</BitStart><BitLength>16</BitLength></Send>"
                "<Recv><BitStart>0</BitStart><BitLength>32</BitLength></Recv></ProcessData>"),
       1, 0, 0xF03, 0, 0, {}, 0},
      {"DC reference clock 1", SlaveXml(name + "<PhysAddr>1</PhysAddr>", "<DC><ReferenceClock>1</ReferenceClock></DC>"),
       1, 0, 0x100003, 0, 0, {}, 1},
      {"DC reference clock 2", SlaveXml(name + "<PhysAddr>1</PhysAddr>", "<DC><ReferenceClock>2</ReferenceClock></DC>"),
       1, 0, 0x100003, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SlaveBench bench;
    // With false the slaves come back in loaded.slaves and the test destroys them itself. The
    // frame-limit test passes true and finds its slave in the master's table instead.
    ecat_slave_test::Loaded loaded = LoadEni(bench.Master(), Eni(c.slave), false);
    ASSERT_TRUE(loaded.parsed) << c.text;
    ASSERT_EQ(loaded.slaves.size(), 1u) << c.text;
    EcatSlave* slave = loaded.slaves[0];
    EXPECT_EQ(slave->fixedAddress, c.fixedAddress) << c.text;
    EXPECT_EQ(slave->autoIncAddress, c.autoIncAddress) << c.text;
    EXPECT_EQ(slave->flags & c.flagsSet, c.flagsSet) << c.text;
    EXPECT_EQ(slave->flags & c.flagsClear, 0u) << c.text;
    EXPECT_EQ(slave->serialNo, c.serialNo) << c.text;
    const std::array<uint8_t, 4> physics = {slave->portPhysics[0], slave->portPhysics[1], slave->portPhysics[2],
                                            slave->portPhysics[3]};
    EXPECT_EQ(physics, c.physics) << c.text;
    EXPECT_EQ(slave->dcReferenceClock, c.referenceClock) << c.text;
    EXPECT_STREQ(slave->name, "S") << c.text;
    EcatSlaveDestroy(slave);
  }
}

// Follows the parts of an ENI slave that own memory (sync managers, PDOs, driver strings, external
// data) from the XML into the slave, and from there into the record read by the driver module.
TEST(SlaveSetters, SyncManagersPdosAndDriverFieldsPassToTheSlave) {
  SlaveBench bench;
  const std::string body =
      "<ProcessData><Sm0><Type>Outputs</Type><Enable>1</Enable><Pdo>#x1600</Pdo></Sm0>"
      "<Sm3><Type>Inputs</Type><Enable>1</Enable><Pdo>#x1A00</Pdo><Pdo>#x1A01</Pdo></Sm3>"
      "<Sm4><Type>Inputs</Type><Pdo>#x1A02</Pdo></Sm4>"
      "<RxPdo><Index>#x1600</Index><Name>Out</Name><Entry><Index>#x7000</Index><BitLen>8</BitLen></Entry></RxPdo>"
      "<TxPdo><Index>#x1A00</Index><Name>In</Name></TxPdo><TxPdo><Index>#x1A01</Index></TxPdo></ProcessData>"
      "<ExternalDriverData>DEADbeef</ExternalDriverData>";
  ecat_slave_test::Loaded loaded = LoadEni(
      bench.Master(),
      Eni(SlaveXml("<Name>vcom</Name><PhysAddr>7</PhysAddr>", body, " Driver=\"d\" DriverConfiguratioFile=\"f.cfg\"")),
      false);
  ASSERT_EQ(loaded.slaves.size(), 1u);
  EcatSlave* slave = loaded.slaves[0];
  ASSERT_NE(slave->syncManagers, nullptr);
  // The array is indexed by the number in the element name, not by order of appearance: Sm3 is the
  // second element here but lands at index 3.
  EXPECT_EQ(slave->syncManagers[0].pdoCount, 1);
  EXPECT_EQ(slave->syncManagers[3].pdoCount, 2);
  EXPECT_EQ(slave->syncManagers[3].pdoIndices[1], 0x1A01u);
  EXPECT_EQ(slave->syncManagers[1].pdoCount, 0) << "Sm4 is ignored";
  EXPECT_EQ(slave->syncManagers[2].pdoCount, 0) << "Sm4 is ignored";
  ASSERT_EQ(slave->rxPdoCount, 1);
  ASSERT_EQ(slave->txPdoCount, 2);
  EXPECT_STREQ(slave->rxPdos[0].name, "Out");
  EXPECT_EQ(slave->rxPdos[0].entryCount, 1);
  EXPECT_EQ(slave->txPdos[1].index, 0x1A01u);
  EXPECT_STREQ(slave->driverName, "d");
  EXPECT_STREQ(slave->driverConfigFile, "f.cfg");
  // Eight hex digits in mixed case make four bytes, the first pair being the first byte.
  ASSERT_EQ(slave->externalDataLength, 4u);
  EXPECT_EQ(slave->externalData[0], 0xDE);
  // What the external-driver module reads of the slave.
  EcatExtSlave record{};
  EcatSlaveGetExtSlave(slave, &record);
  EXPECT_STREQ(record.name, "vcom");
  EXPECT_EQ(record.fixedAddress, 7);
  EXPECT_STREQ(record.driverFile, "f.cfg");
  // The record holds the slave's own pointer, not a copy, so it must not be used once the slave is
  // destroyed.
  EXPECT_EQ(record.driverData, slave->externalData);
  EXPECT_EQ(record.driverDataLength, 4u);
  EcatSlaveDestroy(slave);
}

// ---- AL state ----

struct Notified {
  // Counts the runs, which tells a change that was stored silently from one that went through the
  // notifier.
  int calls = 0;
  // Handed back to the notifier. A value with bit 0x8000 set makes EcatSlaveSetState refuse the
  // change.
  uint32_t answer = 0;
  // Static so that it fits the plain callback type; the object travels through the user pointer
  // and has to live as long as the callback is registered.
  static uint32_t Callback(void* user) {
    auto* self = static_cast<Notified*>(user);
    ++self->calls;
    return self->answer;
  }
};

// Checks the order inside EcatSlaveSetState by its results: event first, then the notifier, then
// the stored state. A refusal therefore leaves an event behind but no new state.
TEST(SlaveState, ChangesRaiseTheEventRunTheNotifierAndStore) {
  struct Case {
    const char* text;
    uint8_t before;
    uint8_t state;
    uint32_t answer;
    uint8_t result;
    uint8_t stored;
    int notified;
    std::vector<Event> events;
  };
  constexpr uint16_t kAddress = 1001;
  // The event's second argument holds the old nibble in the low byte and the new one above it, so
  // 1 to 2 gives 0x0201. An error bit that comes or goes runs the notifier without an event, as
  // the nibble stays. The refused change returns 0 and keeps 2. A stored 0x81 has nibble 1 and no
  // 0x10 bit, so an incoming 1 counts as the same value and leaves it, while 2 replaces it.
  const Case cases[] = {
      {"same value", 2, 2, 0, 2, 2, 0, {}},
      {"a new nibble", 1, 2, 0, 1, 2, 1, {{0x40070001, kAddress, 0x0201, 2}}},
      {"error bit of the same state", 2, 0x12, 0, 2, 0x12, 1, {}},
      {"error bit gone, same state", 0x12, 2, 0, 2, 2, 1, {}},
      {"error bit again", 0x12, 0x12, 0, 2, 0x12, 0, {}},
      {"refused by a callback", 2, 4, ECAT_E_NOMEMORY, 0, 2, 1, {{0x40070001, kAddress, 0x0402, 4}}},
      {"bus value 1 keeps a stored 0x81", 0x81, 1, 0, 1, 0x81, 0, {}},
      {"bus value 2 replaces a stored 0x81", 0x81, 2, 0, 1, 2, 1, {{0x40070001, kAddress, 0x0201, 2}}},
  };
  for (const Case& c : cases) {
    SlaveBench bench;
    EcatSlave* slave = bench.NewSlave(kAddress);
    // Written straight to the field, so that the starting state raises no event and runs no
    // callback.
    slave->alState = c.before;
    slave->stateMachineFlag = 1;
    Notified notified{0, c.answer};
    ASSERT_EQ(EcatSlaveStateChangeNotifierAdd(slave, &Notified::Callback, &notified, 1), 0u);
    EXPECT_EQ(EcatSlaveSetState(slave, c.state), c.result) << c.text;
    EXPECT_EQ(slave->alState, c.stored) << c.text;
    EXPECT_EQ(notified.calls, c.notified) << c.text;
    EXPECT_EQ(bench.Events(), c.events) << c.text;
    // The flag is cleared together with the event, that is, when the nibble changes, even if a
    // callback then refuses the new state.
    EXPECT_EQ(slave->stateMachineFlag, c.events.empty() ? 1 : 0) << c.text;
    // The refused case returns 0 and is left out: the status word is written after the notifier
    // has agreed, so it still lacks the new state there.
    if (c.result != 0 && c.stored != c.before) {
      EXPECT_EQ(slave->statusWord & 0xF, c.stored & 0xF) << c.text;
    }
  }
}

// Compares the exact sequence of calls that a state change makes on the slave's mailbox, because
// their order matters: the bootstrap switch comes before the mailbox state is set.
TEST(SlaveState, MailboxAndClockFollowTheState) {
  struct Case {
    const char* text;
    uint8_t before;
    uint8_t mailboxState;
    uint8_t state;
    std::vector<std::string> calls;
    uint8_t dcFlag;
  };
  // Entering Pre-Op from a mailbox that is off goes through state 1 and on to 3. A mailbox already
  // in state 1 is left alone, so its init commands can go on. Leaving Bootstrap for Init switches
  // bootstrap off, expires what is pending and turns the mailbox off. Init again sets state 0 once
  // more but expires nothing, as the AL state did not change.
  const Case cases[] = {
      {"Init to Pre-Op", 1, 0, 2, {"state 1", "state 3"}, 1},
      {"Pre-Op again with the mailbox in init commands", 2, 1, 2, {}, 1},
      {"Pre-Op to Bootstrap", 2, 3, 3, {"bootstrap 1", "state 3"}, 1},
      {"Bootstrap to Init", 3, 3, 1, {"bootstrap 0", "expire", "state 0"}, 0},
      {"Init again", 1, 0, 1, {"state 0"}, 0},
      {"Safe-Op to Op", 4, 3, 8, {"state 3"}, 1},
      {"Safe-Op to Pre-Op", 4, 3, 2, {"state 1", "state 3"}, 0},
  };
  for (const Case& c : cases) {
    SlaveBench bench;
    EcatSlave* slave = bench.NewSlave(1001, nullptr, true);
    slave->alState = c.before;
    slave->mailbox->state = c.mailboxState;
    // Starts at 1 so that a clearing shows.
    slave->dcFlag = 1;
    EcatSlaveSetState(slave, c.state);
    EXPECT_EQ(slave->mailbox->calls, c.calls) << c.text;
    // Init and Pre-Op clear the flag; Bootstrap and the states above it leave the 1 in place.
    EXPECT_EQ(slave->dcFlag, c.state >= 3 ? 1 : 0) << c.text;
  }
}

// Follows the count of polled slaves through ups and downs, and checks that the cyclic command's
// expected working counter moves with it.
TEST(SlaveState, PolledSlavesAreCountedIntoTheMailboxStateCommand) {
  SlaveBench bench;
  EcatMaster* master = bench.Master();
  CommandPtr reader(ecat_test::CyclicCmd().Cmd(ECAT_CMD_LRD).Addr(0x09000000).State(8).DataLength(1).Build());
  master->mailboxStateCommand = reader.get();
  std::vector<EcatSlave*> slaves;
  for (uint16_t i = 0; i < 2; ++i) {
    EcatSlave* slave = EcatSlaveCreate(master);
    slave->fixedAddress = static_cast<uint16_t>(1001 + i);
    slave->mailbox = master->hooks->mailbox->create();
    slave->mailbox->flags = ECAT_SLAVE_MBX_STATUS_BIT;
    // Joining the master's table is what sets these two apart from the unbound slave, and it also
    // raises slaveCount, the upper limit of the count.
    ASSERT_EQ(EcatMasterAddSlave(master, slave), 1u);
    slaves.push_back(slave);
  }
  EcatSlave* unbound = bench.NewSlave(1003, nullptr, true);
  unbound->mailbox->flags = ECAT_SLAVE_MBX_STATUS_BIT;
  struct Step {
    const char* text;
    EcatSlave* slave;
    uint8_t state;
    uint16_t count;
  };
  // The steps build on each other, so their order is part of the test. The count moves when a
  // slave leaves Init upwards or falls back to Init or below: Pre-Op to Safe-Op keeps 1, while Op
  // to state 0 takes 1 to 0. Going from 0 to 1 also counts as a fall, as the old state is not
  // Init, but a count of 0 is not lowered further.
  const Step steps[] = {
      {"first slave up", slaves[0], 2, 1},
      {"first slave on, no new count", slaves[0], 4, 1},
      {"second slave up", slaves[1], 2, 2},
      {"a slave not bound to the master", unbound, 2, 2},
      {"first slave down", slaves[0], 1, 1},
      {"first slave up again", slaves[0], 8, 2},
      {"second slave down", slaves[1], 1, 1},
      {"first slave to no state", slaves[0], 0, 0},
      {"no state to Init keeps 0", slaves[0], 1, 0},
  };
  // Only slaves whose mailbox was bound by the command ids count; the third
  // never joined the table.
  for (const Step& s : steps) {
    EcatSlaveSetState(s.slave, s.state);
    EXPECT_EQ(master->mailboxPolledSlaves, s.count) << s.text;
    // EcatMasterSetMailboxPolledSlaves writes both fields. If they drifted apart, the reading
    // command would expect a counter that the bus does not give.
    EXPECT_EQ(reader->cyclic.cnt, s.count) << s.text;
  }
  // Never above the slave count.
  master->mailboxPolledSlaves = 2;
  // The table holds two slaves and the count is already 2. This step up from Init would make it 3
  // without the limit.
  slaves[1]->alState = 1;
  EcatSlaveSetState(slaves[1], 2);
  EXPECT_EQ(master->mailboxPolledSlaves, 2);
}

// ---- Other run-time status ----

TEST(SlaveStatus, OnlineDlStatusAndCountersReportChanges) {
  constexpr uint32_t kAddress = 1001;
  struct Case {
    const char* text;
    uint16_t hotPlugGroup;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*act)(EcatSlave*);
    std::vector<Event> events;
  };
  // Online reports the active position, 3; offline reports 0xFFFFFFFF in its place, under an event
  // code chosen by the hot-plug group. Repeating a value raises nothing. The three DL status words
  // 2, 3 and 1 differ in bit 1 at the first and last step, hence two events. The port number is
  // added to the event code, so port 1 gives 0x20070009 and port 3 gives 0x2007000B.
  const Case cases[] = {
      {"online", 0, [](EcatSlave* s) { EcatSlaveUpdateOnlineState(s, 1); }, {{0x40070002, kAddress, 3, 1}}},
      {"online twice", 0, [](EcatSlave* s) { EcatSlaveUpdateOnlineState(s, 1), EcatSlaveUpdateOnlineState(s, 1); },
       {{0x40070002, kAddress, 3, 1}}},
      {"offline, hot-plug group 0", 0,
       [](EcatSlave* s) { EcatSlaveUpdateOnlineState(s, 1), EcatSlaveUpdateOnlineState(s, 0); },
       {{0x40070002, kAddress, 3, 1}, {0x10070002, kAddress, 0xFFFFFFFF, 0}}},
      {"offline, hot-plug group 5", 5,
       [](EcatSlave* s) { EcatSlaveUpdateOnlineState(s, 1), EcatSlaveUpdateOnlineState(s, 0); },
       {{0x40070002, kAddress, 3, 1}, {0x20070002, kAddress, 0xFFFFFFFF, 0}}},
      {"DL status bit 1 set, then cleared", 0,
       [](EcatSlave* s) {
         EcatSlaveSetDLStatus(s, 0x0002), EcatSlaveSetDLStatus(s, 0x0003), EcatSlaveSetDLStatus(s, 0x0001);
       },
       {{0x40070006, kAddress, 0, 0}, {0x10070006, kAddress, 0, 0}}},
      {"port counters", 0,
       [](EcatSlave* s) {
         // The four counters are packed with the first in the lowest byte: 1, 2, 3, 4 becomes
         // 0x04030201. The same call again still returns 1 but raises no event, and all zeros
         // reports the clear event.
         EXPECT_EQ(EcatSlaveSetPortDiagnostics(s, 1, 1, 2, 3, 4), 1u);
         EXPECT_EQ(EcatSlaveSetPortDiagnostics(s, 1, 1, 2, 3, 4), 1u);
         EXPECT_EQ(EcatSlaveSetPortDiagnostics(s, 1, 0, 0, 0, 0), 1u);
         EXPECT_EQ(EcatSlaveSetPortDiagnostics(s, 3, 0, 0, 0, 0xFF), 1u);
         // Ports run from 0 to 3. Port 4 is refused with 0, before anything is stored or reported.
         EXPECT_EQ(EcatSlaveSetPortDiagnostics(s, 4, 1, 1, 1, 1), 0u);
       },
       {{0x20070009, kAddress, 0x04030201, 0}, {0x40070009, kAddress, 0, 0}, {0x2007000B, kAddress, 0xFF000000, 0}}},
      {"processing-unit and PDI counters", 0,
       [](EcatSlave* s) {
         // The counter is already 0, so this raises nothing; a clear event needs an earlier value
         // other than 0, as two lines below.
         EcatSlaveSetProcessingUnitErrorCounter(s, 0);
         EcatSlaveSetProcessingUnitErrorCounter(s, 5);
         EcatSlaveSetProcessingUnitErrorCounter(s, 0);
         EcatSlaveSetPDIErrorCounter(s, 7);
         EcatSlaveSetPDIErrorCounter(s, 7);
         EcatSlaveSetPDIErrorCounter(s, 0);
       },
       {{0x2007000C, kAddress, 5, 0}, {0x4007000C, kAddress, 0, 0}, {0x2007000D, kAddress, 7, 0},
        {0x4007000D, kAddress, 0, 0}}},
  };
  for (const Case& c : cases) {
    SlaveBench bench;
    EcatSlave* slave = bench.NewSlave(kAddress);
    // Comes back as the third value of the online event.
    slave->activePosition = 3;
    slave->hotPlugGroup = c.hotPlugGroup;
    slave->alState = ECAT_STATE_OP;
    c.act(slave);
    EXPECT_EQ(bench.Events(), c.events) << c.text;
    // Going off the bus leaves no AL state that reports it running.
    const bool wentOffline = c.events.size() == 2 && (c.events[1].code & 0xFFFF) == 0x0002;
    EXPECT_EQ(slave->alState, wentOffline ? ECAT_STATE_INIT : ECAT_STATE_OP) << c.text;
  }
  // Without the master's event handler nothing is sent and nothing breaks.
  EcatSlave* alone = EcatSlaveCreate(nullptr);
  // A slave can be created without a master. EcatSlaveRaiseEvent then returns before it touches
  // the event handler, and the online flag is still stored.
  ASSERT_NE(alone, nullptr);
  EcatSlaveUpdateOnlineState(alone, 1);
  EXPECT_EQ(alone->online, 1);
  EcatSlaveDestroy(alone);
}

// A getter answers 0 until its setter has run and again after a reset, so that a caller can tell
// an unread register from one that read as zero.
TEST(SlaveStatus, DlCachesAreValidOnlyAfterASet) {
  SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1001);
  // A mark that must survive the first call: a getter without a valid cache leaves the caller's
  // variable as it was.
  uint16_t status = 0xABCD;
  EXPECT_EQ(EcatSlaveGetDLStatus(slave, &status), 0u);
  EXPECT_EQ(status, 0xABCD);
  EcatSlaveSetDLStatus(slave, 0x0531);
  EXPECT_EQ(EcatSlaveGetDLStatus(slave, &status), 1u);
  EXPECT_EQ(status, 0x0531);
  EcatSlaveResetDLStatus(slave);
  EXPECT_EQ(EcatSlaveGetDLStatus(slave, &status), 0u);
  // Cleaning leaves 0x0003 in the cached DL status, unlike the reset, which leaves 0, and it puts
  // the requested state back to Init.
  EcatSlaveClean(slave);
  EXPECT_EQ(slave->dlStatus, 0x0003);
  EXPECT_EQ(slave->requestedState, ECAT_STATE_INIT);

  EcatDLInfo info{};
  EXPECT_EQ(EcatSlaveGetDLInfo(slave, &info), 0u);
  // Distinct, nonzero values in most fields, so that a field lost in the copy shows up in the
  // memcmp below.
  const EcatDLInfo given{0x11, 2, 0x0300, 8, 8, 8, 0x0F, 0x01CC};
  EcatSlaveSetDLInfo(slave, &given);
  EXPECT_EQ(EcatSlaveGetDLInfo(slave, &info), 1u);
  EXPECT_EQ(memcmp(&info, &given, sizeof info), 0);
  EcatSlaveResetDLInfo(slave);
  EXPECT_EQ(EcatSlaveGetDLInfo(slave, &info), 0u);
  // The reset wipes the cached values too, not just the valid mark.
  EXPECT_EQ(slave->dlInfo.features, 0);
}

// The order of choice is the slave's own request, then that of a configured master, then Init. A
// request of 0 counts as none on both levels, so the result is a real state here in every case.
TEST(SlaveStatus, RequestedStateFallsBackToTheMaster) {
  struct Case {
    const char* text;
    uint8_t own;
    bool configured;
    uint8_t masterRequested;
    uint8_t expected;
  };
  const Case cases[] = {
      {"own request", 4, true, 8, 4},
      {"the configured master's", 0, true, 8, 8},
      {"a configured master's 0", 0, true, 0, 1},
      {"an unconfigured master", 0, false, 8, 1},
  };
  for (const Case& c : cases) {
    SlaveBench bench;
    EcatSlave* slave = bench.NewSlave(1);
    slave->requestedState = c.own;
    // Whether the master counts as configured is driven by its configFlags: any case with false
    // ignores the master's request of 8 and gives Init.
    bench.Master()->configFlags = c.configured ? ECAT_MASTER_CFG_NAME : 0u;
    bench.Master()->requestedState = c.masterRequested;
    EXPECT_EQ(EcatSlaveGetReqStateEx(slave), c.expected) << c.text;
  }
  EcatSlave* alone = EcatSlaveCreate(nullptr);
  EXPECT_EQ(EcatSlaveGetReqStateEx(alone), 1);
  // Starts from a value that is no expected answer, so that the write by EcatSlaveGetTransition is
  // visible.
  uint32_t transition = 0xFFFF;
  EXPECT_EQ(EcatSlaveGetTransition(alone, &transition), 0u);
  EXPECT_EQ(transition, 0x0101u) << "Init towards Init: the same-state step first";
  EcatSlaveDestroy(alone);
}

// ---- Post-initialisation ----

TEST(SlavePostInit, TheStateVariableIsFoundZeroedAndFollowsTheStatusWord) {
  // Each case changes one property of the variable or the image, and a variable that fails on
  // name, type, size or place must be treated as absent.
  struct Case {
    const char* text;
    std::string variable;
    uint32_t imageBytes;  // the input image after loading
    bool present;
  };
  auto variable = [](const char* name, const char* type, int bits, int offset) {
    return std::string("<Variable><Name>") + name + "</Name><DataType>" + type + "</DataType><BitSize>" +
           std::to_string(bits) + "</BitSize><BitOffs>" + std::to_string(offset) + "</BitOffs></Variable>";
  };
  // A match needs the slave's whole name before the dot, the type UINT and 16 bits. The last bit
  // must lie in the image: offset 48 ends at bit 64, just what 8 bytes hold, while 49 ends at 65.
  // With 7 bytes, or 56 bits, even offset 48 is too far.
  const Case cases[] = {
      {"UINT of 16 bits", variable("Drive.InfoData.State", "UINT", 16, 16), 8, true},
      {"INT of 16 bits", variable("Drive.InfoData.State", "INT", 16, 16), 8, false},
      {"UINT of 8 bits", variable("Drive.InfoData.State", "UINT", 8, 16), 8, false},
      {"another slave's", variable("Drive2.InfoData.State", "UINT", 16, 16), 8, false},
      {"ending in the last byte", variable("Drive.InfoData.State", "UINT", 16, 48), 8, true},
      {"one bit past the image", variable("Drive.InfoData.State", "UINT", 16, 49), 8, false},
      {"past an image left smaller", variable("Drive.InfoData.State", "UINT", 16, 48), 7, false},
      {"no input image", variable("Drive.InfoData.State", "UINT", 16, 0), 0, false},
  };
  for (const Case& c : cases) {
    LoadedBus bus(SlaveXml("<Name>Drive</Name><PhysAddr>1001</PhysAddr>"),
                  "<Inputs><ByteSize>8</ByteSize>" + c.variable + "</Inputs><Outputs><ByteSize>8</ByteSize></Outputs>");
    ASSERT_TRUE(bus.loaded.parsed) << c.text;
    ASSERT_EQ(bus.bench.Master()->slaveCount, 1) << c.text;
    EcatSlave* slave = bus.Slave(0);
    EcatProcessImage* image = bus.bench.Master()->processImage;
    // The load sized the image to cover the variable; a smaller one stands
    // for an image that is not there yet.
    ASSERT_EQ(EcatProcessImageCreateProcessImage(image, c.imageBytes, 8), 1u) << c.text;
    // Filled with 0xAA so that a write to any byte shows, including the zeroing of the state
    // variable by the post-initialisation.
    if (image->inputSize > 0) memset(image->receiveInputs, 0xAA, image->inputSize);
    // Must be gone after post-initialisation, whether or not a state variable was found.
    slave->statusWord = 0x1234;
    ASSERT_EQ(EcatSlavePostInit(slave), 0u) << c.text;
    EXPECT_EQ(slave->stateVariablePresent, c.present ? 1 : 0) << c.text;
    EXPECT_EQ(slave->statusWord, 0) << c.text;
    EXPECT_EQ(slave->online, 1) << c.text;
    if (!c.present) {
      for (uint32_t i = 0; i < image->inputSize; ++i) EXPECT_EQ(image->receiveInputs[i], 0xAA) << c.text;
      // Changes the status word after loading. Without a state variable the image must still be
      // untouched by it.
      EcatSlaveSetStatusFlags(slave, 0x40);
      for (uint32_t i = 0; i < image->inputSize; ++i) EXPECT_EQ(image->receiveInputs[i], 0xAA) << c.text;
      continue;
    }
    // The offset is kept in bits. Both cases that get here start on a byte boundary: 16 gives byte
    // 2 and 48 gives byte 6.
    const uint32_t byte = slave->stateVariableOffset / 8;
    EXPECT_EQ(bus.InputWord(byte), 0) << c.text;
    EcatSlaveSetStatusFlags(slave, 0x0140 | 0x000F);  // the nibble is not a flag
    EXPECT_EQ(bus.InputWord(byte), 0x0140) << c.text;
    // The state replaces the low nibble and keeps the flags: 0x0140 with state 4 is 0x0144.
    EcatSlaveSetStatusState(slave, 4);
    EXPECT_EQ(bus.InputWord(byte), 0x0144) << c.text;
    // Written only when the word changes: a mark in the image survives.
    bus.bench.Master()->processImage->receiveInputs[byte] = 0x55;
    // Both calls ask for what 0x0144 already holds, so StoreStatusWord returns before it writes to
    // the image.
    EcatSlaveSetStatusFlags(slave, 0x0040);
    EcatSlaveSetStatusState(slave, 4);
    EXPECT_EQ(bus.bench.Master()->processImage->receiveInputs[byte], 0x55) << c.text;
    // Now the word does change, from 0x0144 to 0x0044, and the whole word is written, which also
    // covers the mark.
    EcatSlaveUnsetStatusFlags(slave, 0x0100);
    EXPECT_EQ(bus.InputWord(byte), 0x0044) << c.text;
  }
}

// Post-initialisation refuses an init command that could not be sent in one frame, and the trace
// message has to name the command, the slave and the sizes exactly.
TEST(SlavePostInit, InitCommandsMustFitTheFrameLimit) {
  struct Case {
    const char* text;
    const char* data;  // the command's data element
    uint32_t limitKey; // scheduler.busload.bgsizelimit
    uint16_t maxFrameSize;
    uint32_t result;
    const char* trace;
  };
  // A command needs 28 bytes beyond its data, for the Ethernet and EtherCAT headers and the
  // working counter: 1487 gives 1515 and is refused at 1514, while 1486 just fits. The lower of
  // the frame size and the background limit applies, whichever side it comes from, and a
  // background limit of 0 does not lower anything. 92 bytes need exactly 120.
  const Case cases[] = {
      {"1487 bytes", "<DataLength>1487</DataLength>", 0, 1514, 0x8610,
       "Init Command No 1 for Slave No 0 contains 1487 bytes of data and requires EtherCAT frame size 1515 bytes. "
       "Actual frame size limit is 1514 bytes. Please increase frame size limits."},
      {"1486 bytes", "<DataLength>1486</DataLength>", 0, 1514, 0, nullptr},
      {"background limit lowers it", "<DataLength>100</DataLength>", 120, 1514, 0x8610,
       "Init Command No 1 for Slave No 0 contains 100 bytes of data and requires EtherCAT frame size 128 bytes. "
       "Actual frame size limit is 120 bytes. Please increase frame size limits."},
      {"background limit above the frame size", "<DataLength>100</DataLength>", 1514, 120, 0x8610,
       "Init Command No 1 for Slave No 0 contains 100 bytes of data and requires EtherCAT frame size 128 bytes. "
       "Actual frame size limit is 120 bytes. Please increase frame size limits."},
      {"exactly at the limit", "<DataLength>92</DataLength>", 120, 1514, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The first command is small and passes. The case's data goes into the second, which the
    // message calls No 1 because it counts from 0.
    const std::string commands = std::string("<InitCmds><InitCmd><Transition>IP</Transition><Cmd>4</Cmd><Adp>0</Adp>") +
                                 "<Ado>0</Ado><DataLength>2</DataLength></InitCmd><InitCmd><Transition>PS</Transition>" +
                                 "<Cmd>5</Cmd><Adp>0</Adp><Ado>#x10</Ado>" + c.data + "</InitCmd></InitCmds>";
    SlaveBench bench;
    // A copy, so that the changed limit does not leak into the parameters other tests read.
    EcatIniParams params = *EcatGetINIParamsEx();
    params.busloadBgSizeLimit = c.limitKey;
    bench.Master()->params = &params;
    bench.Master()->maxFrameSize = c.maxFrameSize;
    ecat_slave_test::Loaded loaded =
        LoadEni(bench.Master(), Eni(SlaveXml("<Name>S</Name><PhysAddr>1</PhysAddr>", commands)), true);
    ASSERT_EQ(bench.Master()->slaveCount, 1) << c.text;
    // Drops what loading traced, so that the comparison below sees the lines of the
    // post-initialisation alone.
    bench.TakeTrace();
    EXPECT_EQ(EcatSlavePostInit(bench.Master()->slaves[0]), c.result) << c.text;
    const std::vector<std::string> trace = bench.TakeTrace();
    if (c.trace == nullptr) {
      EXPECT_TRUE(trace.empty()) << c.text;
    } else {
      EXPECT_EQ(trace, std::vector<std::string>{c.trace}) << c.text;
    }
    // The parameters are destroyed before the bench, which was declared first. The pointer has to
    // be cleared so that the bench does not tear down a master pointing at them.
    bench.Master()->params = nullptr;
  }
}

struct VariableSeen {
  std::string name;
  uint8_t direction;
  uint32_t dataType;
  uint32_t bitSize;
  uint32_t bitOffset;
  // Lets whole lists of variables be compared at once.
  bool operator==(const VariableSeen&) const = default;
};

// Reads back all variables the process image knows as a list sorted by name, so that a case need
// not depend on the order in which they were registered.
std::vector<VariableSeen> Variables(EcatMaster* master) {
  std::vector<VariableSeen> seen;
  uint32_t count = 0;
  EcatPiGetVariablesCount(master->pi, &count);
  for (uint32_t n = 0; n < count; ++n) {
    EcatPiVariableInfo info{};
    // The size passed leaves the last byte of the zeroed buffer alone, so the name is terminated
    // even when it fills the rest.
    char name[128] = {};
    // A number that gives no variable is left out, which then shows as a missing entry in the
    // comparison.
    if (EcatPiGetVariableById(master->pi, n, &info, name, sizeof name - 1) != 0) continue;
    seen.push_back({name, info.direction, info.dataType, info.bitSize, info.bitOffset});
  }
  std::sort(seen.begin(), seen.end(), [](const VariableSeen& a, const VariableSeen& b) { return a.name < b.name; });
  return seen;
}

TEST(SlavePostInit, PdoEntriesBecomeVariablesInsideTheirRegions) {
  // The expected list matters in failing cases too: it tells which variables were made before the
  // error ended the work.
  struct Case {
    const char* text;
    std::string slave;
    std::string image;  // inside ProcessImage
    uint32_t result;
    std::vector<VariableSeen> variables;
  };
  const std::string twoOutputs = Entry("Control", 0x7000, 16) + Entry("Mode", 0x7001, 8, "USINT");
  const std::string oneInput = Entry("Status", 0x6000, 16);
  // Entries are laid end to end from the start of their region: Control takes 16 bits at 8, so
  // Mode starts at 24 and ends at 32, where the 24-bit output region ends. Status needs 16 bits,
  // so an input region of 15 gives 0x8006 while both outputs remain. An existing variable at bit
  // 32 keeps its name Given and no second one is made. A missing region or an unknown PDO gives
  // 0x802B, but a disabled sync manager is not looked at, whatever PDO it names.
  const Case cases[] = {
      {"running offsets from the region starts", MappedSlave(Regions(8, 24, 32, 16), twoOutputs, oneInput), "", 0,
       {{"Drive.In.Status", 1, 8, 16, 32}, {"Drive.Out.Control", 0, 8, 16, 8}, {"Drive.Out.Mode", 0, 6, 8, 24}}},
      {"an existing variable at the place is reused", MappedSlave(Regions(8, 24, 32, 16), twoOutputs, oneInput),
       "<Inputs><Variable><Name>Given</Name><DataType>UINT</DataType><BitSize>16</BitSize><BitOffs>32</BitOffs>"
       "</Variable></Inputs>",
       0, {{"Drive.Out.Control", 0, 8, 16, 8}, {"Drive.Out.Mode", 0, 6, 8, 24}, {"Given", 1, 8, 16, 32}}},
      {"an entry past its region", MappedSlave(Regions(8, 24, 32, 15), twoOutputs, oneInput), "", 0x8006,
       {{"Drive.Out.Control", 0, 8, 16, 8}, {"Drive.Out.Mode", 0, 6, 8, 24}}},
      {"an entry without index", MappedSlave(Regions(8, 24, 32, 16), twoOutputs, Entry("Status", 0, 16, "UINT", false)),
       "", 0x8006, {{"Drive.Out.Control", 0, 8, 16, 8}, {"Drive.Out.Mode", 0, 6, 8, 24}}},
      {"an entry of bit length 0", MappedSlave(Regions(8, 24, 32, 16), twoOutputs, Entry("Status", 0x6000, 0)), "",
       0x8006, {{"Drive.Out.Control", 0, 8, 16, 8}, {"Drive.Out.Mode", 0, 6, 8, 24}}},
      // 0xFFFFFF00 + 0xFFFFFFFF wraps to 0xFFFFFEFF, inside a 32-bit view of
      // the region.
      {"an offset sum past 32 bits", MappedSlave(Regions(8, 24, 0xFFFFFF00, 0x80), twoOutputs,
                                                 Entry("Status", 0x6000, static_cast<int>(0x7FFFFFFF)) +
                                                     Entry("Wrap", 0x6001, static_cast<int>(0x7FFFFFFF))),
       "", 0x8006, {{"Drive.Out.Control", 0, 8, 16, 8}, {"Drive.Out.Mode", 0, 6, 8, 24}}},
      {"no input region", MappedSlave("<Send><BitStart>8</BitStart><BitLength>24</BitLength></Send>", twoOutputs,
                                      oneInput),
       "", 0x802B, {{"Drive.Out.Control", 0, 8, 16, 8}, {"Drive.Out.Mode", 0, 6, 8, 24}}},
      {"an Outputs sync manager without output region",
       MappedSlave("<Recv><BitStart>32</BitStart><BitLength>16</BitLength></Recv>", twoOutputs, oneInput), "", 0x802B,
       {}},
      {"an unknown PDO index",
       MappedSlave(Regions(8, 24, 32, 16), twoOutputs, oneInput,
                   "<Sm1><Type>Inputs</Type><Enable>1</Enable><Pdo>#x1A07</Pdo></Sm1>"),
       "", 0x802B, {}},
      {"a disabled sync manager is skipped",
       MappedSlave(Regions(8, 24, 32, 16), twoOutputs, oneInput,
                   "<Sm1><Type>Inputs</Type><Enable>0</Enable><Pdo>#x1A07</Pdo></Sm1>"),
       "", 0, {{"Drive.In.Status", 1, 8, 16, 32}, {"Drive.Out.Control", 0, 8, 16, 8}, {"Drive.Out.Mode", 0, 6, 8, 24}}},
  };
  for (const Case& c : cases) {
    LoadedBus bus(c.slave, c.image);
    ASSERT_TRUE(bus.loaded.parsed) << c.text;
    ASSERT_EQ(bus.bench.Master()->slaveCount, 1) << c.text;
    EXPECT_EQ(EcatSlavePostInit(bus.Slave(0)), c.result) << c.text;
    EXPECT_EQ(Variables(bus.bench.Master()), c.variables) << c.text;
  }
}

TEST(SlavePostInit, WithoutNameOrSyncManagers) {
  SlaveBench bench;
  EcatSlave* nameless = bench.NewSlave(1);
  // A slave without a name fails with 0x802B but is marked online all the same. One with a name
  // and no sync managers has nothing to map and succeeds.
  EXPECT_EQ(EcatSlavePostInit(nameless), 0x802Bu);
  EXPECT_EQ(nameless->online, 1);
  EcatSlave* plain = bench.NewSlave(2, "Plain");
  EXPECT_EQ(EcatSlavePostInit(plain), 0u);
  EXPECT_EQ(EcatSlavePostInit(nullptr), 0x8015u);
}

// ---- Names and handles ----

TEST(SlaveNames, GetNameReportsTheLengthWithTerminator) {
  // The length is both input and output: the buffer's size on the way in, the size needed on the
  // way out.
  struct Case {
    const char* text;
    const char* name;
    bool buffer;
    uint32_t length;
    uint32_t result;
    uint32_t reported;
  };
  // Drive needs 6 bytes with its terminator. A buffer of 5 is refused with 0x8027 and still
  // reports 6, so a caller can ask again, and a null buffer serves as a plain size query. Without
  // a name the caller's 16 stays as it was.
  const Case cases[] = {
      {"room for the terminator", "Drive", true, 6, 0, 6},
      {"exactly strlen bytes", "Drive", true, 5, 0x8027, 6},
      {"null buffer", "Drive", false, 0, 0, 6},
      {"no name", nullptr, true, 16, 0x8805, 16},
  };
  for (const Case& c : cases) {
    SlaveBench bench;
    EcatSlave* slave = bench.NewSlave(1, c.name);
    char buffer[16] = {};
    uint32_t length = c.length;
    EXPECT_EQ(EcatSlaveGetName(slave, c.buffer ? buffer : nullptr, &length), c.result) << c.text;
    EXPECT_EQ(length, c.reported) << c.text;
    // The buffer is compared just where a name was really written to it.
    if (c.result == 0 && c.buffer) {
      EXPECT_STREQ(buffer, c.name) << c.text;
    }
  }
  SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1, "Drive");
  slave->vendorId = 2;
  slave->productCode = 0x044C2C52;
  slave->revisionNo = 0x00110000;
  slave->serialNo = 7;
  EcatSlaveSIIContent content{};
  EXPECT_EQ(EcatSlaveGetSIIContent(slave, &content), 0u);
  EXPECT_EQ(content.productCode, 0x044C2C52u);
  EXPECT_EQ(content.serialNo, 7u);
  // Mind the different conventions: EcatSlaveGetSIIContent returns 0 for success, whereas this one
  // returns 1 for success and 0 for a null argument.
  EXPECT_EQ(EcatSlaveGetConfiguredSIIContent(slave, &content), 1u);
  EXPECT_EQ(EcatSlaveGetConfiguredSIIContent(slave, nullptr), 0u);
  EXPECT_EQ(EcatSlaveGetConfiguredSIIContent(nullptr, &content), 0u);
}

TEST(SlaveHandles, CheckTellsPdoEntriesFromNamedVariables) {
  // The second entry has no subindex element, which the check must report when a caller asks for
  // the subindex.
  const std::string entries =
      Entry("Control", 0x7000, 16) + "<Entry><Index>#x7001</Index><BitLen>8</BitLen><Name>NoSub</Name></Entry>";
  // Much longer than the variable Dri, so a comparison over the full length of the slave's name
  // would run past the end of that variable's name.
  const std::string long300(300, 'L');
  auto variable = [](const std::string& name, int offset) {
    return "<Variable><Name>" + name + "</Name><DataType>UINT</DataType><BitSize>8</BitSize><BitOffs>" +
           std::to_string(offset) + "</BitOffs></Variable>";
  };
  // The first slave has mapped outputs and an input region of length 0; the second has just its
  // long name. The extra input variables sit 8 bits apart, from bit 100 on, so that they do not
  // overlap.
  LoadedBus bus(MappedSlave(Regions(8, 24, 32, 0), entries, "") +
                    SlaveXml("<Name>" + long300 + "</Name><PhysAddr>1002</PhysAddr>"),
                "<Inputs>" + variable("Drive.x", 100) + variable("Drivex", 108) + variable("Dri", 116) +
                    variable(long300 + ".y", 124) + "</Inputs>");
  ASSERT_EQ(bus.bench.Master()->slaveCount, 2);
  EcatSlave* drive = bus.Slave(0);
  EcatSlave* longName = bus.Slave(1);
  ASSERT_EQ(EcatSlavePostInit(drive), 0u);
  // Looks a variable up by name and records a test failure if it is not there, so a wrong name in
  // the table is not mistaken for a result of the check.
  auto handle = [&](const std::string& name) {
    const EcatPiVariableInfo* found = nullptr;
    EXPECT_EQ(EcatPiGetVariableHandle(bus.bench.Master()->pi, name.c_str(), &found), 0u) << name;
    return found;
  };
  struct Case {
    const char* text;
    EcatSlave* slave;
    std::string variable;
    bool askSubIndex;
    uint32_t result;
    uint32_t kind;
    uint16_t index;
  };
  // Kind 4 is a PDO entry of this slave and comes with its index; kind 8 is a variable whose name
  // starts with the slave's name and a dot. Drivex shares the letters but lacks the dot and is
  // refused. If the subindex is asked for but missing, the result is 0x840D with the index already
  // filled in and the kind still 0. An entry that belongs to another slave gives 0x8400.
  const Case cases[] = {
      {"a PDO entry", drive, "Drive.Out.Control", true, 0, 4, 0x7000},
      {"an entry without subindex, none asked", drive, "Drive.Out.NoSub", false, 0, 4, 0x7001},
      {"an entry without subindex, asked", drive, "Drive.Out.NoSub", true, 0x840D, 0, 0x7001},
      {"named after the slave", drive, "Drive.x", true, 0, 8, 0},
      {"no dot after the name", drive, "Drivex", true, 0x8400, 0, 0},
      {"shorter than the name", drive, "Dri", true, 0x8400, 0, 0},
      {"shorter than a long name", longName, "Dri", true, 0x8400, 0, 0},
      {"named after a long name", longName, long300 + ".y", true, 0, 8, 0},
      {"another slave's entry", longName, "Drive.Out.Control", true, 0x8400, 0, 0},
  };
  for (const Case& c : cases) {
    // Zeroed for every case, so that an output expected as 0 was either left alone or written as 0
    // in this call.
    uint16_t index = 0;
    uint16_t subIndex = 0;
    uint32_t kind = 0;
    EXPECT_EQ(EcatSlaveCheckPiVarHandle(c.slave, handle(c.variable), &index, c.askSubIndex ? &subIndex : nullptr,
                                        &kind),
              c.result)
        << c.text;
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(index, c.index) << c.text;
    if (c.result == 0 && c.kind == 4 && c.askSubIndex) {
      EXPECT_EQ(subIndex, 1) << c.text;
    }
  }
  EXPECT_EQ(EcatSlaveCheckPiVarHandle(drive, nullptr, nullptr, nullptr, nullptr), 0x8015u);
}

// ---- Commands ----

TEST(SlaveTelegrams, AnswersGoWhereTheirKindBelongs) {
  struct Case {
    const char* text;
    // The kind of command decides where EcatSlaveParseTelegram sends the answer; -2 passes a null
    // command instead.
    int32_t kind;  // -2: no command
    bool mailbox;
    uint8_t datagramCommand;
    uint16_t wkc;
    bool withData;
    uint32_t result;
    std::vector<uint8_t> stored;
    bool traced;
  };
  // A read answer with counter 1 copies its two bytes into the command, or zeros if no data came.
  // A write answer copies nothing, so 0xEE stays. A counter of 0 gives 0x801A and keeps the old
  // data too. A missing mailbox, a missing command and a cyclic command are errors, with 0x9059
  // for the first two and 0x8016 for the last, and each leaves a trace line.
  const Case cases[] = {
      {"acyclic FPRD, counter 1", ECAT_CMD_KIND_ACYCLIC, true, ECAT_CMD_FPRD, 1, true, 0, {0x34, 0x12}, false},
      {"acyclic FPRD without data", ECAT_CMD_KIND_ACYCLIC, true, ECAT_CMD_FPRD, 1, false, 0, {0, 0}, false},
      {"acyclic FPWR answer", ECAT_CMD_KIND_ACYCLIC, true, ECAT_CMD_FPWR, 1, true, 0, {0xEE, 0xEE}, false},
      {"acyclic, counter 0", ECAT_CMD_KIND_ACYCLIC, true, ECAT_CMD_FPRD, 0, true, 0x801A, {0xEE, 0xEE}, false},
      {"acyclic without mailbox", ECAT_CMD_KIND_ACYCLIC, false, ECAT_CMD_FPRD, 1, true, 0x9059, {0xEE, 0xEE}, true},
      {"no command", -2, true, ECAT_CMD_FPRD, 1, true, 0x9059, {}, true},
      {"cyclic", ECAT_CMD_KIND_CYCLIC, true, ECAT_CMD_LRD, 1, true, 0x8016, {}, true},
  };
  for (const Case& c : cases) {
    SlaveBench bench;
    EcatSlave* slave = bench.NewSlave(1001, "S", c.mailbox);
    // Shows up in the trace text as the slave's number.
    slave->slaveIndex = 3;
    CommandPtr command;
    if (c.kind == ECAT_CMD_KIND_CYCLIC) {
      command = ecat_test::CyclicCmd().Cmd(ECAT_CMD_LRD).Addr(0x10000).State(8).DataLength(2).Build();
    } else if (c.kind == ECAT_CMD_KIND_ACYCLIC) {
      // The buffer is preset to 0xEE, so that untouched data can be told from copied data and from
      // zeros.
      command = InitCmd().Cmd(c.datagramCommand).Adp(1001).Ado(0x130).Data({0xEE, 0xEE}).Build(ECAT_CMD_KIND_ACYCLIC);
    }
    const uint8_t datagram[ECAT_DATAGRAM_HEADER_SIZE] = {c.datagramCommand};
    const uint8_t data[2] = {0x34, 0x12};
    bench.TakeTrace();
    EXPECT_EQ(EcatSlaveParseTelegram(slave, command.get(), datagram, c.withData ? data : nullptr, 2, c.wkc), c.result)
        << c.text;
    // The command's init part is read for acyclic commands alone: a cyclic command is checked
    // through its cyclic part elsewhere, and the case without a command has nothing to read.
    if (c.kind == ECAT_CMD_KIND_ACYCLIC) {
      EXPECT_EQ(std::vector<uint8_t>(command->init.data, command->init.data + 2), c.stored) << c.text;
      if (c.mailbox) {
        // The counter is recorded even when it is 0 and the answer is refused, as long as the
        // slave has a mailbox.
        EXPECT_EQ(command->init.receivedWkc, c.wkc) << c.text;
      }
    }
    const std::vector<std::string> trace = bench.TakeTrace();
    EXPECT_EQ(trace, c.traced ? std::vector<std::string>{"Slave 3: Process command error: invalid command type."}
                              : std::vector<std::string>{})
        << c.text;
  }
  // Init commands go to the transition unit.
  SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1001);
  CommandPtr init = InitCmd().Cmd(ECAT_CMD_FPWR).Adp(1001).Ado(0x120).Data({2, 0}).Transition(0x0102).Build();
  const uint8_t datagram[ECAT_DATAGRAM_HEADER_SIZE] = {ECAT_CMD_FPWR};
  EXPECT_EQ(EcatSlaveParseTelegram(slave, init.get(), datagram, nullptr, 2, 5), 0u);
  // The counter of 5 arrives unchanged at the transition unit, which shows that the answer took
  // that way and not the mailbox's.
  EXPECT_EQ(slave->transitionUnit->parsedCounters, std::vector<uint16_t>{5});
}

TEST(SlaveTelegrams, OneFrameWalkHandsEachSlaveItsOwnAnswer) {
  SlaveBench bench;
  EcatMaster* master = bench.Master();
  std::vector<CommandPtr> commands;
  std::vector<EcatCommand*> list;
  // Out of order on purpose. Adding them to the master sorts the table, and the rest of the test
  // goes by table position.
  const uint16_t addresses[] = {1003, 1001, 1002};
  for (uint16_t address : addresses) {
    EcatSlave* slave = EcatSlaveCreate(master);
    slave->fixedAddress = address;
    slave->mailbox = master->hooks->mailbox->create();
    ASSERT_EQ(EcatMasterAddSlave(master, slave), 1u);
  }
  // The table is sorted: one FPRD of 0x0130 per slave, in bus order.
  for (uint16_t i = 0; i < 3; ++i) {
    commands.push_back(
        InitCmd().Cmd(ECAT_CMD_FPRD).Adp(master->slaves[i]->fixedAddress).Ado(0x130).LengthOnly(2).Build(
            ECAT_CMD_KIND_ACYCLIC));
    // Ties the command to its place in the master's table, which is how the frame walk finds the
    // slave the answer belongs to.
    commands.back()->slaveIndex = i;
    list.push_back(commands.back().get());
  }
  uint8_t frame[ECAT_MAX_FRAME_SIZE] = {};
  uint32_t length = 0;
  uint32_t packed = 0;
  // The answer is made by editing the frame that was built, so headers, lengths and order are
  // those the master would really send.
  ASSERT_EQ(EcatFrameBuildEthernetFrame(master, list.data(), 3, 0x80, frame, sizeof frame, &length, &packed), 0u);
  // The answer: each slave's AL status (its address's low byte) and counter 1.
  uint8_t* datagram = frame + ECAT_FRAME_HEADER_SIZE;
  for (uint16_t i = 0; i < 3; ++i) {
    // The low bytes of 1001, 1002 and 1003 are 0xE9, 0xEA and 0xEB. As they differ, an answer
    // given to the wrong slave is noticed.
    datagram[ECAT_DATAGRAM_HEADER_SIZE] = static_cast<uint8_t>(master->slaves[i]->fixedAddress);
    // The working counter follows the two data bytes. It is stored with the low byte first, and
    // the high byte is still 0.
    datagram[ECAT_DATAGRAM_HEADER_SIZE + 2] = 1;
    // The overhead covers the datagram header and the counter; adding the 2 data bytes leads to
    // the next datagram.
    datagram += ECAT_DATAGRAM_OVERHEAD + 2;
  }
  EXPECT_EQ(EcatMasterProcessFrame(master, frame, length, list.data(), 3), 0u);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]->init.data[0], static_cast<uint8_t>(master->slaves[i]->fixedAddress)) << i;
    EXPECT_EQ(list[i]->init.receivedWkc, 1) << i;
  }
}

// The walk keeps its place between calls: it gives the mailbox's failed commands first and then
// those of the slave's own container, with one result for each failed transition.
TEST(SlaveInitCommands, FailedOnesAreWalkedMailboxFirst) {
  SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1001, "S", true);
  const uint32_t transitions[][2] = {{0x0102, 0x0204}, {0x0102, 0x0408}};
  for (const auto& pair : transitions) {
    CommandPtr command =
        InitCmd().Cmd(ECAT_CMD_FPWR).Adp(1001).Ado(0x120).Data({2, 0}).Transition(pair[0]).Transition(pair[1]).Build();
    // The release hands the command over to the container, so the smart pointer must not free it
    // as well.
    ASSERT_EQ(EcatCommandContainerAddCmd(slave->initCmds, command.release()), 0u);
  }
  EcatCommandInitSetError(slave->initCmds->commands[0], 0x0204, 2);
  // The second command failed on both of its transitions and must therefore be reported twice, in
  // the order in which they are listed.
  EcatCommandInitSetError(slave->initCmds->commands[1], 0x0102, 4);
  EcatCommandInitSetError(slave->initCmds->commands[1], 0x0408, 2);
  slave->mailbox->failed = {{2, 5, 1, 0x0204}};
  struct Step {
    const char* text;
    uint32_t mode;
    uint32_t result;
    uint16_t found;
    uint16_t index;
    uint16_t transition;
    uint16_t value;
  };
  // Mode 0 starts the walk, 1 goes on and 2 clears the errors. The steps share the slave's
  // position and so depend on their order. Starting again gives the mailbox's entry once more,
  // which shows that reading does not clear it; after mode 2 a new start finds nothing. Any of
  // these returns 0, and the end of the walk is told by found being 0, not by an error code.
  const Step steps[] = {
      {"first: the mailbox's", 0, 0, 1, 5, 0x0204, 1}, {"next: command 0", 1, 0, 1, 0, 0x0204, 2},
      {"next: command 1", 1, 0, 1, 1, 0x0102, 4},      {"next: command 1 again", 1, 0, 1, 1, 0x0408, 2},
      {"next: none left", 1, 0, 0, 0, 0, 0},           {"first again", 0, 0, 1, 5, 0x0204, 1},
      {"clear", 2, 0, 0, 0, 0, 0},                     {"first after clear", 0, 0, 0, 0, 0, 0},
      {"mode 3", 3, 0x8002, 0, 0, 0, 0},
  };
  for (const Step& s : steps) {
    // A found of 9 is neither of the two real answers, so the check below fails if the call does
    // not write it.
    uint16_t found = 9, index = 0, transition = 0, value = 0;
    EXPECT_EQ(EcatSlaveGetFailInitCmdState(slave, s.mode, &found, &index, &transition, &value), s.result) << s.text;
    // Clearing and the refused mode are judged by their result alone.
    if (s.mode == 2 || s.result != 0) continue;
    EXPECT_EQ(found, s.found) << s.text;
    if (s.found == 0) continue;
    EXPECT_EQ(index, s.index) << s.text;
    EXPECT_EQ(transition, s.transition) << s.text;
    EXPECT_EQ(value, s.value) << s.text;
  }
  // The mailbox's clearing fails.
  slave->mailbox->clearResult = ECAT_E_FAIL;
  uint16_t found = 0, index = 0, transition = 0, value = 0;
  // A failure to clear on the mailbox's side is reported under the slave's own code, 0x905D, not
  // as the ECAT_E_FAIL that the mailbox returned.
  EXPECT_EQ(EcatSlaveGetFailInitCmdState(slave, 2, &found, &index, &transition, &value), 0x905Du);
}

// ---- Mailbox forwarders and object-dictionary caches ----

TEST(SlaveMailbox, ForwardersNeedAMailbox) {
  SlaveBench bench;
  EcatSlave* plain = bench.NewSlave(1);
  EcatSlave* boxed = bench.NewSlave(2, nullptr, true);
  uint16_t address = 0;
  EXPECT_EQ(EcatSlaveGetMailboxStatusBitAddr(plain, &address), 0x8032u);
  // Having a mailbox is not enough: until a status bit address is set the answer is 0x905A.
  EXPECT_EQ(EcatSlaveGetMailboxStatusBitAddr(boxed, &address), 0x905Au);
  boxed->mailbox->statusBit = 0x80D;
  EXPECT_EQ(EcatSlaveGetMailboxStatusBitAddr(boxed, &address), 0u);
  EXPECT_EQ(address, 0x80D);
  EXPECT_EQ(EcatSlaveSetMailboxReadEvent(plain), 0x8032u);
  // The read event needs a mailbox polled by its status bit; without that flag the result is
  // 0x905B.
  EXPECT_EQ(EcatSlaveSetMailboxReadEvent(boxed), 0x905Bu);
  boxed->mailbox->flags = ECAT_SLAVE_MBX_STATUS_BIT;
  EXPECT_EQ(EcatSlaveSetMailboxReadEvent(boxed), 0u);
  EXPECT_EQ(boxed->mailbox->readEvents, 1);

  uint16_t count = 9;
  // The value 2 covers both a missing mailbox and a slave still below Pre-Op, where no mailbox
  // command may be fetched. After the step to Pre-Op the call reaches the mailbox.
  EXPECT_EQ(EcatSlaveGetNextMailboxCommand(plain, nullptr, 0, &count), 2u);
  EXPECT_EQ(EcatSlaveGetNextMailboxCommand(boxed, nullptr, 0, &count), 2u) << "Init is below Pre-Op";
  boxed->alState = ECAT_STATE_PREOP;
  EXPECT_EQ(EcatSlaveGetNextMailboxCommand(boxed, nullptr, 0, &count), 0u);
  EXPECT_EQ(boxed->mailbox->calls.back(), "next");
  // The cast merely supplies a pointer that is not null; the test has no real object to pass.
  EXPECT_EQ(EcatSlaveAddCoEObject(plain, reinterpret_cast<EcatCoEObject*>(&count)), 0x8032u);
  EXPECT_EQ(EcatSlaveAddCoEObject(boxed, reinterpret_cast<EcatCoEObject*>(&count)), 7u);
  EXPECT_EQ(EcatSlaveMailboxVoESetCallBackHandler(plain, nullptr), 0x8032u);
  EXPECT_EQ(EcatSlaveMailboxVoEAddWriteData(plain, 1, 2, 3, 1, reinterpret_cast<uint8_t*>(&count), 0), 0x8032u);
}

// Caches are shared through a reference count: the same two key numbers give the same object, and
// it leaves the slave's list when its last reference is given back.
TEST(SlaveMailbox, ObjectDictionaryCachesAreSharedByKey) {
  SlaveBench bench;
  EcatSlave* plain = bench.NewSlave(1);
  EcatSlave* slave = bench.NewSlave(2, nullptr, true);
  EcatSlaveOD* first = nullptr;
  EcatSlaveOD* second = nullptr;
  EcatSlaveOD* other = nullptr;
  EXPECT_EQ(EcatSlaveCreateSlaveOD(plain, 0, 1, &first), 0x8032u);
  slave->mailbox->coe = false;
  // The mailbox exists here but does not speak CoE, which has an error code of its own.
  EXPECT_EQ(EcatSlaveCreateSlaveOD(slave, 0, 1, &first), 0x8033u);
  slave->mailbox->coe = true;
  ASSERT_EQ(EcatSlaveCreateSlaveOD(slave, 0, 1, &first), 0u);
  ASSERT_EQ(EcatSlaveCreateSlaveOD(slave, 0, 1, &second), 0u);
  ASSERT_EQ(EcatSlaveCreateSlaveOD(slave, 0, 3, &other), 0u);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  // Two creates with the key 0, 1 leave one object with two references; the key 0, 3 makes the
  // second entry of the list.
  EXPECT_EQ(first->references, 2);
  EXPECT_EQ(slave->odCount, 2);
  // Not in the slave's list, so destroying it must be refused rather than change its count or free
  // it.
  EcatSlaveOD stranger{1, 1};
  EXPECT_EQ(EcatSlaveDestroySlaveOD(slave, &stranger), 0x8002u);
  EXPECT_EQ(EcatSlaveDestroySlaveOD(slave, first), 0u);
  EXPECT_EQ(slave->odCount, 2) << "one reference is left";
  EXPECT_EQ(first->references, 1);
  // This gives back the last reference, so first must not be used from here on.
  EXPECT_EQ(EcatSlaveDestroySlaveOD(slave, first), 0u);
  ASSERT_EQ(slave->odCount, 1);
  EXPECT_EQ(slave->ods[0], other) << "order kept";
  // A cache without references is ignored.
  other->references = 0;
  // With no references left to give back, the call reports success and leaves the entry in the
  // list.
  EXPECT_EQ(EcatSlaveDestroySlaveOD(slave, other), 0u);
  EXPECT_EQ(slave->odCount, 1);
  // Gives the entry its reference back before the bench is torn down, since the 0 was set just for
  // the check above.
  other->references = 1;
}

}  // namespace
