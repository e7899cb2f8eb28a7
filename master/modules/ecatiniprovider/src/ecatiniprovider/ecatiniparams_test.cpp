/*
 * Tests the parameter table from registration through parsing to the final check. A fixture
 * registers all keys on a fresh engine with a record of its own, and the tests feed it ini text
 * and compare the fields. They cover defaults, keys with two spellings, limits, cut strings and
 * the slash after the default folder. The last test works without the fixture, on the static
 * engine and the library's shared record, whose contents it changes for the whole process.
 */
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparser.h"

namespace {

// A record registered on a fresh engine and filled from text.
class Params : public testing::Test {
 protected:
  // The record is filled with 0xEE first, so a field that registration misses shows up as a wrong
  // value instead of passing as an accidental zero.
  void SetUp() override {
    engine_ = EcatIniParserExCreate();
    ASSERT_NE(engine_, nullptr);
    std::memset(&p_, 0xEE, sizeof p_);
    ASSERT_EQ(EcatIniParserInitDefaultParameters(engine_, &p_), 0u);
  }
  void TearDown() override { EcatIniParserExDestroy(engine_); }
  // Parses and checks as a client would. The engine is not reset, so values from an earlier call
  // stay unless the new text sets them. A failed ASSERT leaves only this helper, and the calling
  // test runs on.
  void Load(const std::string& text) {
    ASSERT_EQ(EcatIniParserParseString(text.c_str(), 0, engine_), 0u);
    ASSERT_EQ(EcatIniParamsPostCheck(&p_), 0u);
  }

  EcatIniParserEx* engine_ = nullptr;
  // The engine holds pointers into this record, so it must stay in place until TearDown destroys
  // the engine.
  EcatIniParams p_;
};

TEST_F(Params, DefaultsWhenNoKeyIsGiven) {
  // Neither line may have an effect: the first key is unknown, and the second is a known name in a
  // foreign section, so MemoryPoolSize must still be 2097152 and not 1.
  Load("[QELMaster]\nUnknown=1\n[Other]\nMemoryPoolSize=1\n");
  struct Case {
    const char* name;
    // 64 bits hold the signed and the unsigned fields alike, so one table can compare them all
    // without a change of value.
    int64_t actual;
    int64_t expected;
  };
  // CoECompleteAccessTimeoutMs is expected to be 0 although its own row says 7000, because the row
  // with the second spelling comes later and shares the field.
  const Case numbers[] = {
      {"BaseTaskPriority", p_.baseTaskPriority, 83},
      {"MemoryPoolSize", p_.memoryPoolSize, 2097152},
      {"NumberOfNICs", p_.numberOfNics, 0},
      {"ForcePreparedFrames", p_.forcePreparedFrames, 0},
      {"DefaultOutputsAfterBusErrors", p_.defaultOutputsAfterBusErrors, 0},
      {"CoECompleteAccessTimeoutMs", p_.coeCompleteAccessTimeoutMs, 0},
      {"MailboxAoETimeoutMs", p_.aoeTimeoutMs, 0},
      {"MailboxAoECmdQueueSize", p_.aoeCmdQueueSize, 0},
      {"MailboxSoECmdTxQueueSize", p_.soeCmdTxQueueSize, 0},
      {"MailboxSoECmdRxNotyfyQueueSize", p_.soeCmdRxNotifyQueueSize, 0},
      {"MailboxSoECmdRxEmergencyQueueSize", p_.soeCmdRxEmergencyQueueSize, 0},
      {"MailboxSoETimeoutMs", p_.soeTimeoutMs, 0},
      {"Verbose", p_.verbose, 0},
      {"NetworkType", p_.networkType, 0},
      {"WrongConfigState", p_.wrongConfigState, 0},
      {"SkipMasterSynchronization", p_.skipMasterSynchronization, 0},
      {"ss.autoscan.count", p_.autoscanCount, 0},
      {"ss.autoscan.DLInfo", p_.autoscanDlInfo, 0},
      {"ss.autoscan.sii", p_.autoscanSii, 0},
      {"ss.openports", p_.openPorts, 1},
      {"ss.eeprom.read_retries", p_.eepromReadRetries, 30},
      {"ss.eeprom.write_retries", p_.eepromWriteRetries, 30},
      {"ss.eeprom.validate_timeout", p_.eepromValidateTimeout, 10},
      {"master.startup.openports", p_.startupOpenPorts, 1},
      {"master.statemachine.initcmdvalidationtimeout", p_.initCmdValidationTimeout, 0},
      {"mailbox.coe.sdo.skipabort", p_.sdoSkipAbort, 0},
      {"mailbox.coe.sdo.expedited.enable", p_.sdoExpeditedEnable, 1},
      {"master.runtime.forcepiconsistency", p_.forcePiConsistency, 1},
      {"mailbox.maxactiverequests", p_.maxActiveRequests, 1000},
      {"scheduler.busload.bglimit", p_.busloadBgLimit, 0},
      {"scheduler.busload.bgsizelimit", p_.busloadBgSizeLimit, 0},
      {"scheduler.busload.reservation", p_.busloadReservation, 25000},
      {"scheduler.autoseparateio", p_.autoSeparateIo, 1},
      {"watchdog.resetrequired", p_.watchdogResetRequired, 0},
      {"statistics.maxresptime", p_.statisticsMaxRespTime, 0},
      {"statistics.cpuload", p_.statisticsCpuLoad, 0},
      {"DCAdjustment", p_.dcAdjustment, 150},
      {"RtPriority", p_.rtPriority, 0},
      {"NormalPriority", p_.normalPriority, 0},
      {"LowPriority", p_.lowPriority, 0},
      {"TimerPriority", p_.timerPriority, 0},
      {"VNAPriority", p_.vnaPriority, 10},
      {"RPCAutoload", p_.rpcAutoload, 0},
      {"DisablePerformanceMeasure", p_.disablePerformanceMeasure, 0},
      {"(reserved)", p_.reserved, 0},
  };
  // EXPECT goes on after a mismatch, so one run reports all wrong defaults, each with its key
  // name.
  for (const Case& c : numbers) EXPECT_EQ(c.actual, c.expected) << c.name;
  struct Text {
    const char* name;
    const char* actual;
    const char* expected;
  };
  const Text texts[] = {
      {"DefaultFolder", p_.defaultFolder, ""},
      {"ShareName", p_.shareName, ""},
      {"ProcessTaskList", p_.processTaskList, ""},
      {"master.pi.layout", p_.piLayout, "compact"},
      {"eoe.gateway.name", p_.eoeGatewayName, ""},
      {"eoe.gateway.mac", p_.eoeGatewayMac, ""},
      {"eoe.gateway.ip", p_.eoeGatewayIp, ""},
      {"eoe.gateway.mask", p_.eoeGatewayMask, ""},
      {"ResourceManager.Location", p_.resourceManagerLocation, "127.0.0.1:5100"},
  };
  // Compares the characters; a plain comparison of the two pointers would fail even for equal
  // texts.
  for (const Text& t : texts) EXPECT_STREQ(t.actual, t.expected) << t.name;
}

// Runs each text through parsing and the check. Keys with two spellings are tried under both names
// against the same field, with different numbers where a value left by the previous case could
// hide a failure.
TEST_F(Params, ValuesAliasesAndPostCheck) {
  struct Case {
    const char* text;
    // A pointer to member lets each row name the field to read; it works only for the uint32_t
    // fields.
    uint32_t EcatIniParams::*field;
    uint32_t expected;
  };
  const Case cases[] = {
      {"scheduler.busload.bgsizelimit=20", &EcatIniParams::busloadBgSizeLimit, 60},
      {"scheduler.busload.bgsizelimit=2000", &EcatIniParams::busloadBgSizeLimit, 1514},
      {"scheduler.busload.bgsizelimit=-3", &EcatIniParams::busloadBgSizeLimit, 60},
      {"scheduler.busload.bgsizelimit=0", &EcatIniParams::busloadBgSizeLimit, 0},
      {"scheduler.busload.bgsizelimit=100", &EcatIniParams::busloadBgSizeLimit, 100},
      {"CoECompleteAccessTimeoutMs=5000", &EcatIniParams::coeCompleteAccessTimeoutMs, 5000},
      {"CoECopmleteAccessTimeoutMs=5000", &EcatIniParams::coeCompleteAccessTimeoutMs, 5000},
      {"scheduller.busload.bglimit=7", &EcatIniParams::busloadBgLimit, 7},
      {"scheduler.busload.bglimit=8", &EcatIniParams::busloadBgLimit, 8},
      {"scheduller.busload.reservation=9", &EcatIniParams::busloadReservation, 9},
      {"scheduler.busload.reservation=10", &EcatIniParams::busloadReservation, 10},
  };
  // The cases share one engine and record, so their order matters: the limit becomes 0 only
  // because that case sets it after the corrected 60.
  for (const Case& c : cases) {
    Load(std::string("[QELMaster]\n") + c.text + "\n");
    EXPECT_EQ(p_.*c.field, c.expected) << c.text;
    // Load has already run the check once; this second run must leave a corrected value such as 60
    // or 1514 unchanged.
    EXPECT_EQ(EcatIniParamsPostCheck(&p_), 0u);
    EXPECT_EQ(p_.*c.field, c.expected) << c.text << " (second check)";
  }

  // Two-byte fields are set in one order and then in the other, so a store that is too wide and
  // spills into the other field would be seen whichever is written last.
  Load("[QELMaster]\nMailboxAoECmdQueueSize=40\nMailboxSoECmdTxQueueSize=16\n");
  EXPECT_EQ(p_.aoeCmdQueueSize, 40);
  EXPECT_EQ(p_.soeCmdTxQueueSize, 16);
  Load("[QELMaster]\nMailboxSoECmdTxQueueSize=17\nMailboxAoECmdQueueSize=41\n");
  EXPECT_EQ(p_.aoeCmdQueueSize, 41);
  EXPECT_EQ(p_.soeCmdTxQueueSize, 17);

  // The same key name stands in both sections, and only the value from the RPC section may reach
  // the field.
  Load("[QELMaster]\nProcessTaskList=wrong\n[QELMasterRPC]\nProcessTaskList=task1,task2\n");
  EXPECT_STREQ(p_.processTaskList, "task1,task2");
  // A value too long for its field is cut by the parser and is not an error: Load still expects 0.
  Load("[QELMaster]\nmaster.pi.layout=averyverylonglayout\n");
  EXPECT_STREQ(p_.piLayout, "averyvery");  // 9 characters and the terminator
}

// Covers both kinds of slash, the empty folder, which must not turn into a lone "/", and the two
// lengths on either side of the limit.
TEST_F(Params, DefaultFolderGetsItsSlash) {
  struct Case {
    std::string value;
    std::string expected;
    uint32_t check;
  };
  // 254 characters and the slash make 255, which just fits the 256-byte field with its terminator.
  const std::string long254(254, 'd');
  const std::string long255(255, 'd');
  const Case cases[] = {
      {"/opt/cfg", "/opt/cfg/", 0},
      {"/opt/cfg/", "/opt/cfg/", 0},
      {"C:\\cfg\\", "C:\\cfg\\", 0},
      {"", "", 0},
      {long254, long254 + "/", 0},
      // No room for the slash: the folder stays whole and the check says so.
      {long255, long255, 0x8027},
  };
  for (const Case& c : cases) {
    // Parses directly instead of using Load, because Load demands a check result of 0 and the
    // longest folder must give 0x8027.
    ASSERT_EQ(EcatIniParserParseString(("[QELMaster]\nDefaultFolder=" + c.value + "\n").c_str(), 0, engine_), 0u);
    EXPECT_EQ(EcatIniParamsPostCheck(&p_), c.check) << c.value;
    EXPECT_EQ(p_.defaultFolder, c.expected);
    // The second check must not add another slash, and for the folder that is too long it must
    // report the same error again.
    EXPECT_EQ(EcatIniParamsPostCheck(&p_), c.check) << c.value;  // again: no change
    EXPECT_EQ(p_.defaultFolder, c.expected);
  }
}

// Registers the Ex set and then the full table on static engines and tries the null arguments in
// between.
TEST(ParamsLibrary, StaticRecordAndExKeys) {
  EXPECT_EQ(EcatGetINIParams(), EcatGetINIParamsEx());
  EcatIniParserEx* engine = EcatIniParserExCreateStatic();
  EcatIniParams* record = EcatGetINIParams();
  ASSERT_EQ(EcatIniParserInitDefaultExParameters(engine), 0u);
  // Ties the number of registered keys to the 10 used in the table code; a change in the size of
  // the Ex set has to be made in both places.
  EXPECT_EQ(engine->count, 10u);
  EXPECT_EQ(record->dcAdjustment, 150);
  EXPECT_STREQ(record->resourceManagerLocation, "127.0.0.1:5100");
  // The ini text is handed over inside the location string itself, and the new value is then read
  // through the other getter to show that both reach one record.
  ASSERT_EQ(EcatIniParserParse("embedded://x/[QELMaster]\nResourceManager.Location=10.0.0.2:5100\n", engine), 0u);
  EXPECT_STREQ(EcatGetINIParamsEx()->resourceManagerLocation, "10.0.0.2:5100");
  EcatIniParserExDestroy(engine);
  // The record is valid here, so the result can only come from the missing engine.
  EXPECT_EQ(EcatIniParserInitDefaultParameters(nullptr, record), 0x8015u);
  EXPECT_EQ(EcatIniParserInitDefaultExParameters(nullptr), 0x8015u);
  EXPECT_EQ(EcatIniParamsPostCheck(nullptr), 0x8015u);
  // The whole table fits the static engine.
  engine = EcatIniParserExCreateStatic();
  EXPECT_EQ(EcatIniParserInitDefaultParameters(engine, record), 0u);
  // Counts names and not fields: three fields have two spellings each, so 57 keys fill 54 fields.
  // Adding a row to the table changes this number.
  EXPECT_EQ(engine->count, 57u);
  EcatIniParserExDestroy(engine);
}

}  // namespace
