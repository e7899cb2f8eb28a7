// Rows of the exported bus-access families worth naming: requests out of
// bounds refused before anything goes on the wire, an EEPROM its slave's own
// side holds, raw datagrams that do not fit a frame or are not the master's,
// and read-backs of the log file from any offset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "api/ecat_api_fixture.h"
#include "ecatmqel/ecatmqel.h"

namespace {

using ApiBusRows = ecat_api_test::ApiMasterTest;

TEST_F(ApiBusRows, RequestsOutOfBoundsSendNothing) {
  Ready();
  const uint16_t four[4] = {0, 1, 2, 3};
  std::vector<uint8_t> buffer(4 * 1024);
  auto* words = reinterpret_cast<uint16_t*>(buffer.data());
  auto* sii = reinterpret_cast<ECAT_SII_CONTENT*>(buffer.data());
  auto* info = reinterpret_cast<EcatDLInfo*>(buffer.data());
  struct Refused {
    const char* text;
    std::function<uint32_t()> call;
  };
  const Refused rows[] = {
      {"EEPROM read of more slaves than configured",
       [&] { return EcatReadEEPROMByPosIndex(handle_, 4, four, 0, 8, buffer.data()); }},
      {"EEPROM read by address of more slaves",
       [&] { return EcatReadEEPROMByFixAddress(handle_, 4, four, 0, 8, buffer.data()); }},
      {"EEPROM write of more slaves", [&] { return EcatWriteEEPROMByPosIndex(handle_, 4, four, 0, 2, buffer.data()); }},
      {"SII content of more slaves", [&] { return EcatSSGetSIIContentEnumByPosIndex(handle_, 4, four, sii); }},
      {"checksum of more slaves", [&] { return EcatUpdateEEPROMChecksumByPosIndex(handle_, 4, four); }},
      {"EEPROM read past 512 KiB", [&] { return EcatReadEEPROMByPosIndex(handle_, 1, four, 0x7FFFC, 8, buffer.data()); }},
      {"EEPROM write past 512 KiB",
       [&] { return EcatWriteEEPROMByFixAddress(handle_, 1, four, 0x7FFFE, 4, buffer.data()); }},
      {"EEPROM read of no bytes", [&] { return EcatReadEEPROMByPosIndex(handle_, 1, four, 0, 0, buffer.data()); }},
      {"register read past the ESC", [&] { return EcatReadMemoryByPosIndex(handle_, 1, four, 0xFFFF, 2, buffer.data()); }},
      {"register write past the ESC",
       [&] { return EcatWriteMemoryByPosIndex(handle_, 1, four, 0xF000, 0x1001, buffer.data()); }},
      {"register read of no bytes", [&] { return EcatReadMemoryByPosIndex(handle_, 1, four, 0x130, 0, buffer.data()); }},
      {"register read of more slaves", [&] { return EcatReadMemoryByPosIndex(handle_, 4, four, 0x130, 1, buffer.data()); }},
      {"DL status of more slaves", [&] { return EcatGetDLStatus(handle_, 4, four, words); }},
      {"DL information of more slaves", [&] { return EcatGetDLInfoByFixAddress(handle_, 4, four, info); }},
  };
  for (const Refused& r : rows) {
    const uint32_t sent = driver_->FramesSent();
    EXPECT_EQ(r.call(), ECAT_E_INVALIDARG) << r.text;
    EXPECT_EQ(driver_->FramesSent(), sent) << r.text << ": sent";
  }
  // Within bounds the same calls reach the slaves.
  ASSERT_EQ(EcatReadEEPROMByPosIndex(handle_, 3, four, 16, 4, buffer.data()), 0u);
  std::vector<uint16_t> words2;
  ASSERT_EQ(segment_->Sii(2, &words2), ecatsim::SimStatus::Ok);
  EXPECT_EQ(buffer[8] | buffer[9] << 8, words2[8]) << "the third slave's vendor";
}

// While the slave's own side holds its EEPROM a write is refused at once
// with its code, and the EEPROM keeps what it had.
TEST_F(ApiBusRows, EepromHeldByTheSlaveRefusesTheWrite) {
  Ready();
  std::vector<uint16_t> before;
  ASSERT_EQ(segment_->Sii(1, &before), ecatsim::SimStatus::Ok);
  ASSERT_EQ(segment_->SetSlaveFault(1, ecatsim::SlaveFault::EepromHeld, true), ecatsim::SimStatus::Ok);
  const uint16_t position[1] = {1};
  const uint8_t word[2] = {0x12, 0x34};
  const uint32_t sent = driver_->FramesSent();
  EXPECT_EQ(EcatWriteEEPROMByPosIndex(handle_, 1, position, 0x50, 2, word), ECAT_E_EEPROMDENIED);
  EXPECT_LE(driver_->FramesSent() - sent, 2u) << "retried instead of refused";
  uint8_t read[2] = {};
  EXPECT_EQ(EcatReadEEPROMByPosIndex(handle_, 1, position, 0x50, 2, read), ECAT_E_EEPROMDENIED);
  std::vector<uint16_t> after;
  ASSERT_EQ(segment_->Sii(1, &after), ecatsim::SimStatus::Ok);
  EXPECT_EQ(after, before);
  ASSERT_EQ(segment_->SetSlaveFault(1, ecatsim::SlaveFault::EepromHeld, false), ecatsim::SimStatus::Ok);
  EXPECT_EQ(EcatWriteEEPROMByPosIndex(handle_, 1, position, 0x50, 2, word), 0u);
}

// A datagram is the master's from its create to its destroy: too long for a
// frame it is never made, and a destroyed one, another master's or one never
// made is refused without being touched (ASan sees any touch of the freed one).
TEST_F(ApiBusRows, RawDatagramsFitAFrameAndBelongToTheirMaster) {
  Ready();
  MarkStarted(true);
  EcatMasterCommand* made = nullptr;
  EXPECT_EQ(EcatMasterCommandCreate(handle_, 0, 7, 1487, 0, &made), ECAT_E_INVALIDARG);
  EXPECT_EQ(made, nullptr);
  ASSERT_EQ(EcatMasterCommandCreate(handle_, 0, 7, 1486, ECAT_RAW_KEEP_ANSWER, &made), 0u);
  uint32_t other = 0;
  ASSERT_EQ(EcatCreateMasterEx("other", &other), 0u);
  EcatMasterCommand* theirs = nullptr;
  ASSERT_EQ(EcatMasterCommandCreate(other, 0, 7, 2, 0, &theirs), 0u);
  EcatMasterCommand* gone = nullptr;
  ASSERT_EQ(EcatMasterCommandCreate(handle_, 0, 7, 2, 0, &gone), 0u);
  ASSERT_EQ(EcatMasterCommandDestroy(handle_, gone), 0u);

  uint8_t bytes[16] = {};
  for (EcatMasterCommand* stranger : {theirs, gone}) {
    const uint32_t sent = driver_->FramesSent();
    EcatMasterCommand* list[2] = {made, stranger};
    EXPECT_EQ(EcatMasterCommandsSend(handle_, list, 2), ECAT_E_INVALIDARG);
    EXPECT_EQ(driver_->FramesSent(), sent) << "part of the list went out";
    uint32_t length = sizeof bytes;
    EXPECT_EQ(EcatMasterCommandGetData(handle_, stranger, bytes, &length, ECAT_RAW_REQUEST | ECAT_RAW_HEADER),
              ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatMasterCommandSetData(handle_, stranger, bytes, 2, ECAT_RAW_REQUEST | ECAT_RAW_WKC),
              ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatMasterCommandDestroy(handle_, stranger), ECAT_E_INVALIDARG);
  }
  // A list cut by a null entry is the master's up to there (no thread runs
  // here to send it).
  EcatMasterCommand* cut[2] = {made, nullptr};
  EXPECT_NE(EcatMasterCommandsSend(handle_, cut, 2), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCommandDestroy(other, theirs), 0u);
  EXPECT_EQ(EcatFreeMaster(other), 0u);
  // The rest goes with the master (the leak check sees it).
}

TEST_F(ApiBusRows, LogFileFromAnyOffset) {
  Ready();
  {
    std::ofstream out(dir_ + "/logmqel.emlog", std::ios::binary);
    out << "0123456789";
  }
  struct Read {
    uint32_t offset, room;
    const char* text;
    uint8_t end;
  };
  const Read reads[] = {{0, 4, "0123", 0},       {8, 4, "89", 0},        {10, 4, "", 1},
                        {11, 4, "", 1},          {0x7FFFFFFF, 4, "", 1}, {0x80000000u, 4, "", 1},
                        {0xFFFFFFFFu, 4, "", 1}, {3, 0, "", 1}};
  for (const Read& r : reads) {
    char buffer[8] = {};
    uint32_t length = r.room;
    uint8_t end = 7;
    EXPECT_EQ(EcatDownloadLogFileAsByteArray(handle_, buffer, &length, r.offset, &end), 0u) << r.offset;
    EXPECT_EQ(std::string(buffer, length), r.text) << r.offset;
    EXPECT_EQ(end, r.end) << r.offset;
  }
  unlink((dir_ + "/logmqel.emlog").c_str());
  uint32_t length = 4;
  uint8_t end = 0;
  char buffer[4];
  EXPECT_EQ(EcatDownloadLogFileAsByteArray(handle_, buffer, &length, 0, &end), ECAT_E_XMLOPEN) << "no file";
}

}  // namespace
