// The bus-access families end to end through the library opened by name,
// against the three slaves of the fixture's segment in Operational: SII
// EEPROM, registers and data link compared with what the simulated slaves
// hold; diagnostics and the trace ring while a slave is switched off and
// back; the frame and data loggers compared with the segment's own capture;
// the log file's read-back; raw datagrams; a slave-to-slave copy checked on
// the segment's side. Every call binds by the name the library exports, with
// the type the published header declares.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "ecatmqel/ecat_bus.h"

namespace ecat_e2e {
namespace {

using Bytes = std::vector<uint8_t>;

// The ENI's slaves by position: fixed address, vendor and product.
struct Configured {
  uint16_t address;
  uint32_t vendor, product;
};
constexpr Configured kSlaves[] = {{1001, 0xE51, 0x101}, {1002, 0xE51, 0x102}, {1003, 0xE51, 0x103}};
constexpr uint16_t kPositions[] = {0, 1, 2};
constexpr uint16_t kAddresses[] = {1001, 1002, 1003};
constexpr uint8_t kBrd = 7;
constexpr uint32_t kBusMismatch = 0x10;
constexpr uint16_t kAlStatus = 0x0130, kWatchdogDivider = 0x0400, kDlStatus = 0x0110;
// A reserved SII word (inside the generated image, outside every area the
// master or the simulator reads).
constexpr uint32_t kScratchWord = 0x28;
// InputsOnly's cycle counter in the input image, OutputsOnly's outputs in the
// output image (bits).
constexpr uint32_t kCounterBits = 8 * kInputsOnlyInputs, kOutputsOnlyBits = 8 * kOutputsOnlyOutputs;

uint16_t Le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

// The exported calls of the bus-access families (and the process-image
// reads they are checked with).
struct Bus {
  decltype(&EcatCreateMasterEx) createNamed;
  decltype(&EcatLoadConfigFromString) load;
  decltype(&EcatGetInputs) inputs;
  decltype(&EcatGetOutputs) outputs;
  decltype(&EcatReadEEPROMByPosIndex) eepromRead;
  decltype(&EcatReadEEPROMByFixAddress) eepromReadFixed;
  decltype(&EcatWriteEEPROMByPosIndex) eepromWrite;
  decltype(&EcatWriteEEPROMByFixAddress) eepromWriteFixed;
  decltype(&EcatUpdateEEPROMChecksumByPosIndex) checksum;
  decltype(&EcatSSGetSIIContentEnumByPosIndex) siiContent;
  decltype(&EcatReadMemoryByPosIndex) memoryRead;
  decltype(&EcatWriteMemoryByPosIndex) memoryWrite;
  decltype(&EcatGetDLStatus) dlStatus;
  decltype(&EcatGetDLStatusByFixAddress) dlStatusFixed;
  decltype(&EcatGetDLInfo) dlInfo;
  decltype(&EcatGetDLInfoByFixAddress) dlInfoFixed;
  decltype(&EcatGetSlaveDiagnosticStates) diagnosticStates;
  decltype(&EcatGetDiagnostics) diagnostics;
  decltype(&EcatEnableFrameLogger) frameLogger;
  decltype(&EcatFrameLoggerIsEnabled) frameLoggerEnabled;
  decltype(&EcatGetLastFrames) lastFrames;
  decltype(&EcatStartDataLogging) dataStart;
  decltype(&EcatStopDataLogging) dataStop;
  decltype(&EcatIsDataLoggingStarted) dataStarted;
  decltype(&EcatDownloadLogFileAsByteArray) logFile;
  decltype(&EcatGetLastError) lastError;
  decltype(&EcatSetTraceMode) setTraceMode;
  decltype(&EcatGetTraceMode) traceMode;
  decltype(&EcatSetMaxTraceCount) setTraceCount;
  decltype(&EcatGetMaxTraceCount) traceCount;
  decltype(&EcatSetTraceCategories) setCategories;
  decltype(&EcatGetTraceCategories) categories;
  decltype(&EcatAddTraceMessage) addTrace;
  decltype(&EcatMasterCommandCreate) rawCreate;
  decltype(&EcatMasterCommandDestroy) rawDestroy;
  decltype(&EcatMasterCommandGetData) rawGet;
  decltype(&EcatMasterCommandSetData) rawSet;
  decltype(&EcatMasterCommandsSend) rawSend;
  decltype(&EcatSetConnection) connect;
  decltype(&EcatDeleteConnection) disconnect;
  decltype(&EcatGetS2SConnectedInputs) connectedInputs;
  decltype(&EcatGetS2SConnectedOutputs) connectedOutputs;
  decltype(&EcatGetS2SConnections) connections;

  bool Bind(void* library) {
    bool ok = true;
    auto one = [&](auto& slot, const char* name) { BindName(library, slot, name, ok); };
    one(createNamed, "EcatCreateMasterEx");
    one(load, "EcatLoadConfigFromString");
    one(inputs, "EcatGetInputs");
    one(outputs, "EcatGetOutputs");
    one(eepromRead, "EcatReadEEPROMByPosIndex");
    one(eepromReadFixed, "EcatReadEEPROMByFixAddress");
    one(eepromWrite, "EcatWriteEEPROMByPosIndex");
    one(eepromWriteFixed, "EcatWriteEEPROMByFixAddress");
    one(checksum, "EcatUpdateEEPROMChecksumByPosIndex");
    one(siiContent, "EcatSSGetSIIContentEnumByPosIndex");
    one(memoryRead, "EcatReadMemoryByPosIndex");
    one(memoryWrite, "EcatWriteMemoryByPosIndex");
    one(dlStatus, "EcatGetDLStatus");
    one(dlStatusFixed, "EcatGetDLStatusByFixAddress");
    one(dlInfo, "EcatGetDLInfo");
    one(dlInfoFixed, "EcatGetDLInfoByFixAddress");
    one(diagnosticStates, "EcatGetSlaveDiagnosticStates");
    one(diagnostics, "EcatGetDiagnostics");
    one(frameLogger, "EcatEnableFrameLogger");
    one(frameLoggerEnabled, "EcatFrameLoggerIsEnabled");
    one(lastFrames, "EcatGetLastFrames");
    one(dataStart, "EcatStartDataLogging");
    one(dataStop, "EcatStopDataLogging");
    one(dataStarted, "EcatIsDataLoggingStarted");
    one(logFile, "EcatDownloadLogFileAsByteArray");
    one(lastError, "EcatGetLastError");
    one(setTraceMode, "EcatSetTraceMode");
    one(traceMode, "EcatGetTraceMode");
    one(setTraceCount, "EcatSetMaxTraceCount");
    one(traceCount, "EcatGetMaxTraceCount");
    one(setCategories, "EcatSetTraceCategories");
    one(categories, "EcatGetTraceCategories");
    one(addTrace, "EcatAddTraceMessage");
    one(rawCreate, "EcatMasterCommandCreate");
    one(rawDestroy, "EcatMasterCommandDestroy");
    one(rawGet, "EcatMasterCommandGetData");
    one(rawSet, "EcatMasterCommandSetData");
    one(rawSend, "EcatMasterCommandsSend");
    one(connect, "EcatSetConnection");
    one(disconnect, "EcatDeleteConnection");
    one(connectedInputs, "EcatGetS2SConnectedInputs");
    one(connectedOutputs, "EcatGetS2SConnectedOutputs");
    one(connections, "EcatGetS2SConnections");
    return ok;
  }
};

// A trace line as read back.
struct Line {
  uint16_t severity = 0, location = 0;
  std::string text;
};

// Frames of a classic pcap file, as sent (the answers have bit 1 of the
// first source byte set, the segment's mark).
struct Captured {
  std::vector<Bytes> sent, answered;
};
Captured ReadCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Captured frames;
  for (std::size_t at = 24; at + 16 <= file.size();) {
    const uint32_t kept = Load32(&file[at + 8]);
    if (at + 16 + kept > file.size()) break;
    Bytes frame(file.begin() + static_cast<std::ptrdiff_t>(at + 16),
                file.begin() + static_cast<std::ptrdiff_t>(at + 16 + kept));
    (frame.size() > 6 && (frame[6] & 0x02) != 0 ? frames.answered : frames.sent).push_back(std::move(frame));
    at += 16 + kept;
  }
  return frames;
}

class BusAccess : public ApiEndToEnd {
 protected:
  void SetUp() override {
    // The copies and the loggers meet the outputs-only slave's outputs: no
    // task writes the images.
    exchanging_ = false;
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    ASSERT_TRUE(bus_.Bind(library_));
  }
  void TearDown() override {
    unlink((dir_ + "/logmqel.emlog").c_str());
    unlink(capture_.c_str());
    ApiEndToEnd::TearDown();
  }

  // Frames the line refused so far (its queue full, or the link down).
  uint32_t DriverSendErrors() {
    tagEcatDriverStatistics statistics{};
    tagEcatDriver& table = driver_->Table();
    EXPECT_EQ(table.GetStatistics(table.UserData, &statistics), 0u);
    return statistics.sendErrors;
  }

  std::vector<uint16_t> SiiWords(uint16_t slave) {
    std::vector<uint16_t> words;
    driver_->WithSegment([&](ecatsim::Segment& s) { EXPECT_EQ(s.Sii(slave, &words), ecatsim::SimStatus::Ok); });
    return words;
  }
  Bytes Registers(uint16_t slave, uint16_t address, std::size_t length) {
    Bytes bytes(length);
    driver_->WithSegment([&](ecatsim::Segment& s) { s.Read(slave, address, bytes); });
    return bytes;
  }
  uint32_t InputsOnlyCounter() {
    uint8_t bytes[4] = {};
    EXPECT_EQ(bus_.inputs(master_, kInputsOnlyInputs, bytes, 4), 0u);
    return Load32(bytes);
  }
  // Every slave in Op as the segment holds their AL status (the master's
  // view follows with its next poll).
  bool SegmentOperational() {
    bool all = true;
    driver_->WithSegment([&](ecatsim::Segment& s) {
      for (std::size_t slave = 0; slave < slaves_; ++slave) {
        uint8_t status = 0;
        s.Read(slave, kAlStatus, std::span(&status, 1));
        all = all && status == kOperational;
      }
    });
    return all;
  }
  // The first four bytes of OutputsOnly's outputs in the master's own output
  // image.
  uint32_t OutputsOnlyImage() {
    uint8_t bytes[4] = {};
    EXPECT_EQ(bus_.outputs(master_, kOutputsOnlyOutputs, bytes, 4), 0u);
    return Load32(bytes);
  }
  // What OutputsOnly applies (its first four output bytes) and how often its
  // process-data watchdog fired, read together.
  struct Applied {
    uint32_t outputs = 0;
    uint8_t firings = 0;
  };
  Applied OutputsOnlyApplied() {
    Applied applied;
    driver_->WithSegment([&](ecatsim::Segment& s) {
      std::array<uint8_t, 4> bytes{};
      s.AppliedOutputs(2, 0x1100, bytes);
      applied.outputs = Load32(bytes.data());
      s.Read(2, ecatsim::kRegWatchdogCounterProcessData, std::span(&applied.firings, 1));
    });
    return applied;
  }
  // The trace ring read empty, line by line.
  std::vector<Line> TraceLines() {
    std::vector<Line> lines;
    char text[256];
    for (;;) {
      Line line;
      uint32_t length = 0;
      const uint32_t code = bus_.lastError(master_, &line.severity, &line.location, text, sizeof text, &length);
      if (code == ECAT_S_NOMOREITEMS) break;
      EXPECT_EQ(code, 0u);
      if (code != 0) break;
      line.text.assign(text, length);
      lines.push_back(line);
    }
    return lines;
  }
  // A call that waits for the bus, repeated (at most three times, counted and
  // reported) when a loaded machine starves the master's threads: its frame
  // is then given up (0x803D) or finds the segment's queue full (0x8010), or
  // the EEPROM access meets the bus rescan that
  // the previous write asked for (a slave not answering the ownership read,
  // 0x803E; staying busy, 0x8039; not getting ready, 0x8031). Any other code
  // is returned at once.
  template <typename F>
  uint32_t Settled(F call) {
    uint32_t code = call();
    for (int again = 0; again < 3 && Transient(code); ++again) {
      ++repeated_;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      code = call();
    }
    return code;
  }
  static bool Transient(uint32_t code) {
    return code == ECAT_E_FRAMERECVTIMEOUT || code == ECAT_E_CANTSENDFRAME || code == ECAT_E_EEPROMDENIED || code == ECAT_E_EEPROMWRITE ||
           code == ECAT_E_EEPROMREAD;
  }
  static std::vector<std::string> Containing(const std::vector<Line>& lines, const std::string& part) {
    std::vector<std::string> found;
    for (const Line& l : lines)
      if (l.text.find(part) != std::string::npos) found.push_back(l.text.substr(l.text.find(part)));
    return found;
  }
  // A raw datagram of the master, its answer kept.
  EcatMasterCommand* Raw(uint32_t master, uint8_t command, uint32_t address, uint16_t length, uint32_t flags) {
    EcatMasterCommand* datagram = nullptr;
    EXPECT_EQ(bus_.rawCreate(master, address, command, length, flags | ECAT_RAW_KEEP_ANSWER, &datagram), 0u);
    return datagram;
  }
  uint16_t AnswerWkc(EcatMasterCommand* datagram) {
    uint8_t wkc[2] = {};
    uint32_t length = sizeof wkc;
    EXPECT_EQ(bus_.rawGet(master_, datagram, wkc, &length, ECAT_RAW_ANSWER | ECAT_RAW_WKC), 0u);
    return Le16(wkc);
  }

  Bus bus_{};
  std::string capture_;
  uint32_t repeated_ = 0;
};

// SII EEPROM, registers and data link of every slave; a write refused while
// the slave's own side holds its EEPROM; the bounds and states of the rows.
TEST_F(BusAccess, EepromRegistersAndDataLinkOfEverySlave) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());

  // Vendor and product (SII bytes 16-23) by position and by fixed address.
  Bytes byPosition(3 * 8), byAddress(3 * 8);
  ASSERT_EQ(Settled([&] { return bus_.eepromRead(master_, 3, kPositions, 16, 8, byPosition.data()); }), 0u);
  ASSERT_EQ(Settled([&] { return bus_.eepromReadFixed(master_, 3, kAddresses, 16, 8, byAddress.data()); }), 0u);
  ECAT_SII_CONTENT content[3];
  ASSERT_EQ(Settled([&] { return bus_.siiContent(master_, 3, kPositions, content); }), 0u);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Load32(&byPosition[8 * i]), kSlaves[i].vendor) << i;
    EXPECT_EQ(Load32(&byPosition[8 * i + 4]), kSlaves[i].product) << i;
    EXPECT_EQ(Load32(&byAddress[8 * i]), kSlaves[i].vendor) << i;
    EXPECT_EQ(Load32(&byAddress[8 * i + 4]), kSlaves[i].product) << i;
    EXPECT_EQ(content[i].vendorId, kSlaves[i].vendor) << i;
    EXPECT_EQ(content[i].productCode, kSlaves[i].product) << i;
  }

  // A scratch word of the second slave written, read back and the checksum
  // brought up to date: the slave's image changed in that word only.
  const std::vector<uint16_t> before = SiiWords(1);
  ASSERT_GT(before.size(), kScratchWord);
  const uint16_t position[1] = {1};
  const uint8_t word[2] = {0x5A, 0xC3};
  ASSERT_EQ(Settled([&] { return bus_.eepromWrite(master_, 1, position, 2 * kScratchWord, 2, word); }), 0u);
  uint8_t back[2] = {};
  ASSERT_EQ(Settled([&] { return bus_.eepromRead(master_, 1, position, 2 * kScratchWord, 2, back); }), 0u);
  EXPECT_EQ(Le16(back), 0xC35A);
  ASSERT_EQ(Settled([&] { return bus_.checksum(master_, 1, position); }), 0u);
  std::vector<uint16_t> expected = before;
  expected[kScratchWord] = 0xC35A;
  EXPECT_EQ(SiiWords(1), expected);
  const uint16_t fixed[1] = {1002};
  const uint8_t again[2] = {0x11, 0x22};
  ASSERT_EQ(Settled([&] { return bus_.eepromWriteFixed(master_, 1, fixed, 2 * kScratchWord, 2, again); }), 0u);
  expected[kScratchWord] = 0x2211;
  EXPECT_EQ(SiiWords(1), expected);

  // Held by the slave's own side: refused with a code, the image untouched.
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(1, ecatsim::SlaveFault::EepromHeld, true); });
  uint32_t held = ECAT_E_FRAMERECVTIMEOUT;
  for (int i = 0; i < 4 && (held == ECAT_E_FRAMERECVTIMEOUT || held == ECAT_E_CANTSENDFRAME); ++i)
    held = bus_.eepromWrite(master_, 1, position, 2 * kScratchWord, 2, word);
  EXPECT_EQ(held, ECAT_E_EEPROMDENIED);
  driver_->WithSegment([](ecatsim::Segment& s) { s.SetSlaveFault(1, ecatsim::SlaveFault::EepromHeld, false); });
  EXPECT_EQ(SiiWords(1), expected);

  // Out of bounds: refused before anything goes on the wire.
  const uint16_t four[4] = {0, 1, 2, 3};
  Bytes wide(4 * 1024);
  EXPECT_EQ(bus_.eepromRead(master_, 4, four, 0, 8, wide.data()), ECAT_E_INVALIDARG) << "more slaves than the bus";
  EXPECT_EQ(bus_.eepromRead(master_, 1, position, 0x7FFFE, 4, wide.data()), ECAT_E_INVALIDARG) << "past the EEPROM";
  EXPECT_EQ(bus_.memoryRead(master_, 1, position, 0xFFF0, 32, wide.data()), ECAT_E_INVALIDARG) << "past the ESC";
  EXPECT_EQ(bus_.dlStatus(master_, 4, four, reinterpret_cast<uint16_t*>(wide.data())), ECAT_E_INVALIDARG);

  // AL status of every slave; the watchdog divider of two slaves written and
  // read back in one call each, then restored.
  uint8_t states[3] = {};
  const auto allOperational = [&] {
    return std::all_of(std::begin(states), std::end(states), [](uint8_t state) { return state == kOperational; });
  };
  ASSERT_EQ(Settled([&] { return bus_.memoryRead(master_, 3, kPositions, kAlStatus, 1, states); }), 0u);
  // A starved stretch may let a slave's process-data watchdog fire (it
  // leaves Op for its fallback and the master drives it back): awaited then.
  if (!allOperational() && WatchdogMayHaveFired()) {
    EXPECT_TRUE(WaitFor(
        [&] { return bus_.memoryRead(master_, 3, kPositions, kAlStatus, 1, states) == 0 && allOperational(); },
        std::chrono::seconds(30)));
  }
  for (uint8_t state : states) EXPECT_EQ(state, kOperational);
  const uint16_t two[2] = {0, 2};
  uint8_t dividers[4] = {};
  ASSERT_EQ(Settled([&] { return bus_.memoryRead(master_, 2, two, kWatchdogDivider, 2, dividers); }), 0u);
  const uint8_t written[4] = {0xC1, 0x09, 0xC3, 0x09};
  ASSERT_EQ(Settled([&] { return bus_.memoryWrite(master_, 2, two, kWatchdogDivider, 2, written); }), 0u);
  uint8_t readBack[4] = {};
  ASSERT_EQ(Settled([&] { return bus_.memoryRead(master_, 2, two, kWatchdogDivider, 2, readBack); }), 0u);
  EXPECT_EQ(Bytes(readBack, readBack + 4), Bytes(written, written + 4));
  EXPECT_EQ(Registers(2, kWatchdogDivider, 2), Bytes(written + 2, written + 4));
  ASSERT_EQ(Settled([&] { return bus_.memoryWrite(master_, 2, two, kWatchdogDivider, 2, dividers); }), 0u);

  // DL status and information as the segment holds them, both ways.
  uint16_t status[3] = {}, statusFixed[3] = {};
  EcatDLInfo info[3], infoFixed[3];
  ASSERT_EQ(Settled([&] { return bus_.dlStatus(master_, 3, kPositions, status); }), 0u);
  ASSERT_EQ(Settled([&] { return bus_.dlStatusFixed(master_, 3, kAddresses, statusFixed); }), 0u);
  ASSERT_EQ(Settled([&] { return bus_.dlInfo(master_, 3, kPositions, info); }), 0u);
  ASSERT_EQ(Settled([&] { return bus_.dlInfoFixed(master_, 3, kAddresses, infoFixed); }), 0u);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(status[i], Le16(Registers(i, kDlStatus, 2).data())) << i;
    EXPECT_EQ(statusFixed[i], status[i]) << i;
    const Bytes held = Registers(i, 0, sizeof(EcatDLInfo));
    EXPECT_EQ(std::memcmp(&info[i], held.data(), sizeof(EcatDLInfo)), 0) << i;
    EXPECT_EQ(std::memcmp(&infoFixed[i], held.data(), sizeof(EcatDLInfo)), 0) << i;
  }

  // A master without an adapter, and the raw send before its configuration
  // and before its start.
  {
    uint32_t spare = 0;
    ASSERT_EQ(bus_.createNamed("spare", &spare), 0u);
    Bytes eeprom(8);
    EXPECT_EQ(bus_.eepromRead(spare, 1, position, 0, 8, eeprom.data()), ECAT_E_NOTCONNECTED);
    EXPECT_EQ(bus_.eepromRead(spare, 0, position, 0, 8, eeprom.data()), ECAT_E_INVALIDARG);
    EcatMasterCommand* theirs = Raw(spare, kBrd, uint32_t{kAlStatus} << 16, 1, 0);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(bus_.rawSend(spare, &theirs, 1), ECAT_E_NOTCONFIGURED);
    // Loaded (which needs an adapter: a segment of its own) but not started.
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    ASSERT_EQ(ecatsim::ImportEni(eni_, "", &description, nullptr, &error), ecatsim::SimStatus::Ok);
    std::unique_ptr<ecatsim::Segment> segment = ecatsim::CreateSegment(description, &error);
    ASSERT_NE(segment, nullptr);
    ecatsim::ThreadedDriver line(*segment, std::chrono::microseconds(50));
    tagEcatDriver* table = &line.Table();
    constexpr EcatDrvChar kOtherAdapter[] = {'s', 'i', 'm', '2', 0};
    ASSERT_EQ(api_.connect(spare, 0, kOtherAdapter, nullptr, &table), 0u);
    uint32_t cookie = 0;
    ASSERT_EQ(bus_.load(spare, eni_.data(), static_cast<uint32_t>(eni_.size()), 1, &cookie), 0u);
    EXPECT_EQ(bus_.rawSend(spare, &theirs, 1), ECAT_E_NOTSTARTED);
    // Another master's datagram is refused, not followed.
    EXPECT_EQ(bus_.rawSend(master_, &theirs, 1), ECAT_E_INVALIDARG);
    EXPECT_EQ(bus_.rawDestroy(master_, theirs), ECAT_E_INVALIDARG);
    EXPECT_EQ(api_.disconnect(spare), 0u);
    EXPECT_EQ(api_.free(spare), 0u);  // its datagram goes with it
  }

  std::printf("bus calls repeated: %u\n", repeated_);
  ShutDown();
}

// The loggers against the segment's capture, the log file read back in
// pieces, raw datagrams and a slave-to-slave copy.
TEST_F(BusAccess, LoggersRawDatagramsAndCopies) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());

  // Frame logger and data logger within one capture of the segment.
  capture_ = dir_ + "/segment.pcap";
  const uint32_t refusedBefore = DriverSendErrors();
  ASSERT_TRUE(driver_->Capture(capture_.c_str()));
  uint8_t flag = 1;
  ASSERT_EQ(bus_.frameLoggerEnabled(master_, &flag), 0u);
  EXPECT_EQ(flag, 0);
  uint32_t cookie = 0;
  ASSERT_EQ(bus_.frameLogger(master_, 1, 0, 0, &cookie), 0u);
  ASSERT_EQ(bus_.frameLoggerEnabled(master_, &flag), 0u);
  EXPECT_EQ(flag, 1);
  uint32_t other = 0;
  EXPECT_EQ(bus_.frameLogger(master_, 1, 0, 0, &other), ECAT_E_BUSY) << "enabled twice";
  EXPECT_EQ(bus_.frameLogger(master_, 0, 0, 0, nullptr), ECAT_E_INVALIDPOINTER);
  Bytes records(400 * ECAT_DATA_LOGGER_RECORD_SIZE);
  ASSERT_EQ(bus_.dataStarted(master_, &flag), 0u);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(bus_.dataStart(master_, records.data(), static_cast<uint32_t>(records.size()), 0), 0u);
  ASSERT_EQ(bus_.dataStarted(master_, &flag), 0u);
  EXPECT_EQ(flag, 1);
  const uint32_t from = InputsOnlyCounter();
  ASSERT_TRUE(WaitFor([&] { return InputsOnlyCounter() - from >= 40; }, std::chrono::seconds(30)));
  ASSERT_EQ(bus_.dataStop(master_), 0u);
  ASSERT_EQ(bus_.dataStarted(master_, &flag), 0u);
  EXPECT_EQ(flag, 0);
  uint32_t wrong = cookie + 1;
  EXPECT_EQ(bus_.frameLogger(master_, 0, 0, 0, &wrong), ECAT_E_INVALIDARG) << "stopped with another cookie";
  // Fetched oldest first while the cycle goes on (the oldest frame may be in
  // flight: 9, or none finished yet: 2).
  std::vector<ECAT_FRAME_INFO> frames;
  std::array<ECAT_FRAME_INFO, 256> batch{};
  uint32_t lastCode = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        uint32_t count = 0;
        lastCode = bus_.lastFrames(master_, batch.size(), &count, batch.data());
        if (lastCode == 0) frames.insert(frames.end(), batch.begin(), batch.begin() + count);
        return frames.size() >= 40;
      },
      std::chrono::seconds(30)))
      << "frames " << frames.size() << ", last code " << lastCode;
  // The newest frames fetched may still be on their way to the segment: three
  // more answered cycles put them behind the line's queue before it stops.
  const uint32_t fetched = InputsOnlyCounter();
  ASSERT_TRUE(WaitFor([&] { return InputsOnlyCounter() - fetched >= 3; }, std::chrono::seconds(30)));
  ASSERT_TRUE(driver_->StopCapture());
  const uint32_t refused = DriverSendErrors() - refusedBefore;
  // Another cookie is refused, the stop bit stops whatever runs.
  EXPECT_EQ(bus_.frameLogger(master_, 0, ECAT_FRAME_LOGGER_MODE_STOP, 0, &wrong), 0u);
  ASSERT_EQ(bus_.frameLoggerEnabled(master_, &flag), 0u);
  EXPECT_EQ(flag, 0);

  const Captured captured = ReadCapture(capture_);
  ASSERT_FALSE(captured.sent.empty());
  std::map<std::size_t, int> sentLengths;
  for (const Bytes& f : captured.sent) ++sentLengths[f.size()];
  uint32_t answered = 0;
  for (const ECAT_FRAME_INFO& f : frames) {
    // (Copies: the record is packed.)
    const uint32_t sequence = f.sequence, sent = f.sendResult;
    const uint16_t length = f.length, received = f.recvLength;
    EXPECT_EQ(sent, 0u) << sequence;
    EXPECT_GT(sentLengths[length]--, 0) << "a frame of " << length << " bytes the segment never received";
    if (f.recvAdapter != ECAT_FRAME_INFO_NO_ADAPTER) {
      EXPECT_EQ(received, length) << sequence;
      ++answered;
    }
  }
  EXPECT_GT(answered, 0u);
  // Every record of the data logger is a frame the segment received or
  // answered, byte for byte. A frame is logged as it is handed to the
  // driver: one the driver refused (its queue full on a starved machine)
  // is logged and never reaches the segment.
  uint32_t logged[2] = {};
  uint32_t sentUnseen = 0;
  for (std::size_t at = 0; at + ECAT_DATA_LOGGER_RECORD_SIZE <= records.size(); at += ECAT_DATA_LOGGER_RECORD_SIZE) {
    const uint8_t* record = &records[at];
    uint64_t stamp = 0;
    std::memcpy(&stamp, record, sizeof stamp);
    if (stamp == 0) continue;
    const uint16_t n = static_cast<uint16_t>(Le16(record + 8) - 4);
    const Bytes frame(record + ECAT_DATA_LOGGER_FRAME_OFFSET, record + ECAT_DATA_LOGGER_FRAME_OFFSET + n);
    const uint8_t direction = record[ECAT_DATA_LOGGER_FRAME_OFFSET + n + 1];
    ASSERT_LE(direction, 1u);
    const std::vector<Bytes>& side = direction == ECAT_DATA_LOGGER_SENT ? captured.sent : captured.answered;
    const bool seen = std::find(side.begin(), side.end(), frame) != side.end();
    if (!seen && direction == ECAT_DATA_LOGGER_SENT) {
      ++sentUnseen;
    } else {
      EXPECT_TRUE(seen) << "record at " << at;
    }
    ++logged[direction];
  }
  EXPECT_LE(sentUnseen, refused) << "sent records the segment never received";
  // (40 cycles at least; a starved machine gives some of their frames up.)
  EXPECT_GE(logged[ECAT_DATA_LOGGER_SENT], 20u);
  EXPECT_GE(logged[ECAT_DATA_LOGGER_RECEIVED], 20u);
  std::printf("frame records %zu (%u answered), data records sent %u received %u, captured %zu + %zu\n",
              frames.size(), answered, logged[0], logged[1], captured.sent.size(), captured.answered.size());

  // The master's log file read back in pieces until the end flag.
  Bytes file(10000);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  {
    std::ofstream out(dir_ + "/logmqel.emlog", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  Bytes read;
  uint8_t end = 0;
  for (uint32_t offset = 0; end == 0;) {
    char piece[999];
    uint32_t length = sizeof piece;
    ASSERT_EQ(bus_.logFile(master_, piece, &length, offset, &end), 0u);
    read.insert(read.end(), piece, piece + length);
    offset += length;
    ASSERT_LE(read.size(), file.size());
  }
  EXPECT_EQ(read, file);
  char piece[16];
  uint32_t length = sizeof piece;
  EXPECT_EQ(bus_.logFile(master_, piece, &length, 20000, &end), 0u) << "an offset past the end";
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(end, 1);

  // A broadcast read of AL status, alone and in a list of two frames.
  EcatMasterCommand* brd = Raw(master_, kBrd, uint32_t{kAlStatus} << 16, 2, ECAT_RAW_ENDS_FRAME);
  EcatMasterCommand* first = Raw(master_, kBrd, uint32_t{kAlStatus} << 16, 1, 0);
  EcatMasterCommand* second = Raw(master_, kBrd, 0, 1, ECAT_RAW_ENDS_FRAME);
  ASSERT_TRUE(brd != nullptr && first != nullptr && second != nullptr);
  EcatMasterCommand* list[] = {brd, first, second};
  uint8_t data[2] = {};
  uint32_t size = sizeof data;
  // A starved stretch may let a slave's process-data watchdog fire: the
  // broadcast then ORs in its SafeOp until the master has driven it back,
  // and the list goes again once the segment has all in Op (at most three
  // more times), its request data zeroed again (they hold the last answer,
  // which a broadcast read would OR into).
  for (int again = 0;; ++again) {
    const uint8_t zero[2] = {};
    ASSERT_EQ(bus_.rawSet(master_, brd, zero, 2, ECAT_RAW_REQUEST | ECAT_RAW_DATA), 0u);
    ASSERT_EQ(bus_.rawSet(master_, first, zero, 1, ECAT_RAW_REQUEST | ECAT_RAW_DATA), 0u);
    ASSERT_EQ(bus_.rawSet(master_, second, zero, 1, ECAT_RAW_REQUEST | ECAT_RAW_DATA), 0u);
    ASSERT_EQ(Settled([&] { return bus_.rawSend(master_, list, 3); }), 0u);
    size = sizeof data;
    ASSERT_EQ(bus_.rawGet(master_, brd, data, &size, ECAT_RAW_ANSWER | ECAT_RAW_DATA), 0u);
    if (data[0] == kOperational || again == 3 || !WatchdogMayHaveFired()) break;
    ++repeated_;
    EXPECT_TRUE(WaitFor([&] { return SegmentOperational(); }, std::chrono::seconds(30))) << "not back in Operational";
  }
  for (EcatMasterCommand* d : list) EXPECT_EQ(AnswerWkc(d), 3u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[0], kOperational);
  uint8_t header[10] = {};
  size = 9;
  EXPECT_EQ(bus_.rawGet(master_, brd, header, &size, ECAT_RAW_ANSWER | ECAT_RAW_HEADER), ECAT_E_BUFFERSIZE);
  EXPECT_EQ(size, 10u);
  // An expected working counter the answer does not show fails the send.
  const uint8_t four[2] = {4, 0};
  ASSERT_EQ(bus_.rawSet(master_, brd, four, 2, ECAT_RAW_REQUEST | ECAT_RAW_WKC), 0u);
  EXPECT_TRUE(ECAT_FAILED(bus_.rawSend(master_, &brd, 1)));
  // Too long for one frame; destroyed.
  EcatMasterCommand* huge = nullptr;
  EXPECT_EQ(bus_.rawCreate(master_, 0, kBrd, 1487, 0, &huge), ECAT_E_INVALIDARG);
  EXPECT_EQ(huge, nullptr);
  for (EcatMasterCommand* d : list) EXPECT_EQ(bus_.rawDestroy(master_, d), 0u);
  EXPECT_EQ(bus_.rawSend(master_, &first, 1), ECAT_E_INVALIDARG) << "a destroyed datagram";
  EXPECT_EQ(bus_.rawDestroy(master_, first), ECAT_E_INVALIDARG);

  // InputsOnly's counter copied to OutputsOnly's outputs every cycle: the
  // segment applies a recent counter; the queries list the connection; after
  // the delete the outputs stay where they were.
  ASSERT_EQ(bus_.connect(master_, kCounterBits, kOutputsOnlyBits, 32), 0u);
  ASSERT_EQ(bus_.connect(master_, kCounterBits, kOutputsOnlyBits, 32), 0u);
  uint32_t lag = 0;
  Applied copying;  // the slave's side while it applied the copy
  ASSERT_TRUE(WaitFor(
      [&] {
        copying = OutputsOnlyApplied();
        uint32_t counter = 0;
        driver_->WithSegment([&](ecatsim::Segment& s) {
          std::array<uint8_t, 4> bytes{};
          s.Read(1, 0x1180, bytes);
          counter = Load32(bytes.data());
        });
        lag = counter - copying.outputs;
        return copying.outputs != 0 && lag <= 8;
      },
      std::chrono::seconds(30)))
      << "the outputs never carried the counter (lag " << lag << ")";
  uint32_t offsets[4] = {};
  uint16_t count = 4;
  ASSERT_EQ(bus_.connectedInputs(master_, offsets, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(offsets[0], kCounterBits);
  count = 4;
  ASSERT_EQ(bus_.connectedOutputs(master_, kCounterBits, offsets, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(offsets[0], kOutputsOnlyBits);
  uint32_t inputs[4] = {}, outputs[4] = {}, sizes[4] = {};
  uint32_t pairs = 4;
  ASSERT_EQ(bus_.connections(master_, 0, inputs, outputs, sizes, &pairs), 0u);
  ASSERT_EQ(pairs, 1u);
  EXPECT_EQ(inputs[0], kCounterBits);
  EXPECT_EQ(outputs[0], kOutputsOnlyBits);
  EXPECT_EQ(sizes[0], 32u);
  EXPECT_EQ(bus_.connect(master_, kCounterBits, 8 * 50, 32), ECAT_E_INVALIDARG) << "past the output image";
  ASSERT_EQ(bus_.disconnect(master_, kCounterBits, kOutputsOnlyBits, 32), 0u);
  count = 4;
  ASSERT_EQ(bus_.connectedInputs(master_, offsets, &count), 0u);
  EXPECT_EQ(count, 0u);
  // (The copy of the cycle running at the delete may still arrive.) Judged
  // in the master's output image, then on the slave, which applies the
  // same value. A stall of the machine may let the slave's process-data
  // watchdog fire: it applies its safe outputs (0) until the master has
  // driven it back to Op, so a 0 is awaited, but only while the segment
  // counts more firings than while it applied the copy.
  const uint32_t counter = InputsOnlyCounter();
  ASSERT_TRUE(WaitFor([&] { return InputsOnlyCounter() - counter >= 20; }, std::chrono::seconds(30)));
  const uint32_t later = OutputsOnlyImage();
  EXPECT_NE(later, 0u) << "no counter in the output image";
  ASSERT_TRUE(WaitFor([&] { return InputsOnlyCounter() - counter >= 40; }, std::chrono::seconds(30)));
  EXPECT_EQ(OutputsOnlyImage(), later) << "copied after the delete";
  Applied applied;
  EXPECT_TRUE(WaitFor(
      [&] {
        applied = OutputsOnlyApplied();
        return applied.outputs != 0 || applied.firings == copying.firings;
      },
      std::chrono::seconds(30)))
      << "not back in Operational after its watchdog fired";
  EXPECT_EQ(applied.outputs, later) << "applied apart from the master's image (watchdog firings since the copy "
                                    << applied.firings - copying.firings << ")";

  ShutDown();
}

// Diagnostics and the trace ring while the outputs-only slave is switched
// off and back.
TEST_F(BusAccess, DiagnosticsAndTraceWhileASlaveIsAway) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  const uint16_t all[3] = {0, 1, 2};

  // Recording is off after creation; the category masks too.
  uint16_t mode = 1, severities = 1, locations = 1, capacity = 0;
  ASSERT_EQ(bus_.traceMode(master_, &mode), 0u);
  EXPECT_EQ(mode, 0u);
  ASSERT_EQ(bus_.categories(master_, &severities, &locations), 0u);
  EXPECT_EQ(severities | locations, 0u);
  ASSERT_EQ(bus_.traceCount(master_, &capacity), 0u);
  EXPECT_EQ(capacity, 128u);
  EXPECT_EQ(bus_.setTraceMode(master_, ECAT_TRACE_MODE_ON, 0), ECAT_E_INVALIDPOINTER) << "without confirmation";
  ASSERT_EQ(bus_.setTraceMode(master_, ECAT_TRACE_MODE_ON, 1), 0u);
  // Only the client's own lines while they are checked: a loaded machine's
  // warnings of late cycles (one a cycle) would push them out of the ring.
  ASSERT_EQ(bus_.setCategories(master_, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER), 0u);
  TraceLines();

  // Oldest first; the masks filter; a smaller ring keeps the newest lines.
  for (const char* text : {"one", "two %s %n"}) ASSERT_EQ(bus_.addTrace(master_, text), 0u);
  std::vector<Line> lines = TraceLines();
  EXPECT_EQ(Containing(lines, "External Gateway: "),
            (std::vector<std::string>{"External Gateway: one", "External Gateway: two %s %n"}));
  for (const Line& l : lines) {
    if (l.text.find("External Gateway") == std::string::npos) continue;
    EXPECT_EQ(l.severity, ECAT_SEVERITY_TRACE);
    EXPECT_EQ(l.location, ECAT_LOCATION_MASTER);
    EXPECT_NE(l.text.find("][T]["), std::string::npos) << l.text;
  }
  ASSERT_EQ(bus_.setCategories(master_, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER), 0u);
  ASSERT_EQ(bus_.addTrace(master_, "filtered by severity"), 0u);
  ASSERT_EQ(bus_.setCategories(master_, 0xFFFF, ECAT_LOCATION_SLAVE), 0u);
  ASSERT_EQ(bus_.addTrace(master_, "filtered by location"), 0u);
  EXPECT_TRUE(Containing(TraceLines(), "filtered").empty());
  ASSERT_EQ(bus_.setCategories(master_, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER), 0u);
  const std::vector<std::string> six = {"External Gateway: 1", "External Gateway: 2", "External Gateway: 3",
                                        "External Gateway: 4", "External Gateway: 5", "External Gateway: 6"};
  for (const std::string& text : six) ASSERT_EQ(bus_.addTrace(master_, text.substr(18).c_str()), 0u);
  ASSERT_EQ(bus_.setTraceCount(master_, 3), 0u);
  ASSERT_EQ(bus_.traceCount(master_, &capacity), 0u);
  EXPECT_EQ(capacity, 3u);
  const std::vector<std::string> kept = Containing(TraceLines(), "External Gateway: ");
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), 3u);
  EXPECT_TRUE(std::equal(kept.rbegin(), kept.rend(), six.rbegin())) << "not the newest lines in order";
  EXPECT_EQ(bus_.setTraceCount(master_, 0), ECAT_E_INVALIDARG);
  ASSERT_EQ(bus_.setTraceCount(master_, 128), 0u);
  ASSERT_EQ(bus_.setCategories(master_, 0xFFFF, 0xFFFF), 0u);

  // Operational: every slave found with its identity, the whole line
  // counted. (A starved machine may see a slave offline for a pass now and
  // then: the bits are reported, not required clear.)
  uint32_t masterBits = 0;
  uint32_t states[3] = {};
  EcatSlaveIdentity identities[3];
  ECAT_MASTER_DIAGNOSTIC_INFO masterRecord{};
  ECAT_SLAVE_DIAGNOSTIC_INFO records[3];
  EXPECT_TRUE(WaitFor(
      [&] {
        if (bus_.diagnosticStates(master_, &masterBits, 3, all, states, identities) != 0 ||
            bus_.diagnostics(master_, &masterRecord, 3, all, records) != 0 || masterRecord.mainSideCount != 3)
          return false;
        for (uint16_t i = 0; i < 3; ++i)
          if (records[i].vendorId != kSlaves[i].vendor) return false;
        return true;
      },
      std::chrono::seconds(30)))
      << "counted " << masterRecord.mainSideCount << ", bits " << states[0] << " " << states[1] << " " << states[2];
  std::printf("in Operational: master word %X, slave bits %X %X %X\n", masterBits, states[0], states[1], states[2]);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(identities[i].vendorId, kSlaves[i].vendor) << i;
    EXPECT_EQ(identities[i].productCode, kSlaves[i].product) << i;
    EXPECT_EQ(records[i].productCode, kSlaves[i].product) << i;
  }
  const uint16_t invalid[1] = {7};
  ASSERT_EQ(bus_.diagnosticStates(master_, nullptr, 1, invalid, states, identities), 0u);
  EXPECT_EQ(states[0], 4u);

  // Switched off: its bits say offline, the master's word shows the bus
  // apart from the configuration, the trace has the line.
  PowerOff(2, true);
  uint32_t away = 0, word = 0;
  std::vector<Line> traced;
  EXPECT_TRUE(WaitFor(
      [&] {
        ECAT_MASTER_DIAGNOSTIC_INFO m{};
        ECAT_SLAVE_DIAGNOSTIC_INFO r[3];
        if (bus_.diagnostics(master_, &m, 3, all, r) != 0) return false;
        away |= r[2].diagnosticBits;
        word |= m.diagnosticBits;
        const std::vector<Line> more = TraceLines();
        traced.insert(traced.end(), more.begin(), more.end());
        return (away & 0x1u) != 0 && !Containing(traced, "Slave 1003(fix. address.) offline.").empty();
      },
      std::chrono::seconds(30)))
      << "bits " << away;
  EXPECT_NE(away & 0x1u, 0u) << "not offline";
  EXPECT_NE(word & 0x1u, 0u) << "no diagnostics pass reported";
  EXPECT_NE(word & kBusMismatch, 0u) << "the bus apart from the configuration not shown";
  for (const Line& l : traced) {
    if (l.text.find("Slave 1003(fix. address.) offline.") == std::string::npos) continue;
    EXPECT_EQ(l.severity, ECAT_SEVERITY_TRACE);
    EXPECT_EQ(l.location, ECAT_LOCATION_MASTER);
    EXPECT_NE(l.text.find("]Master: Slave 1003(fix. address.) offline."), std::string::npos) << l.text;
  }
  uint32_t bits[1] = {};
  const uint16_t last[1] = {2};
  ASSERT_EQ(bus_.diagnosticStates(master_, nullptr, 1, last, bits, identities), 0u);
  EXPECT_NE(bits[0] & 0x1u, 0u) << "offline no more while still off";
  uint8_t state = 0;
  ASSERT_EQ(api_.slaveState(master_, 2, &state), 0u);
  EXPECT_NE(state, kOperational);
  std::printf("slave bits away %X, master word %X, trace lines %zu\n", away, word, traced.size());

  // Back: Operational again, and the bits of a read clear with the next pass.
  PowerOff(2, false);
  ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound)) << Events();
  EXPECT_TRUE(WaitFor(
      [&] {
        ECAT_SLAVE_DIAGNOSTIC_INFO r[1];
        return bus_.diagnostics(master_, nullptr, 1, last, r) == 0 && (r[0].diagnosticBits & 0x1u) == 0;
      },
      std::chrono::seconds(30)));
  ShutDown();
}

}  // namespace
}  // namespace ecat_e2e
