// Test support of the exported per-master families: a started library (INI
// in a temporary folder, which also holds the loads' read-back copies), a
// master created through the interface, and a simulated segment built from
// the three-slave ENI the master loads, behind a client driver table.
#ifndef ECAT_API_ECAT_API_FIXTURE_H
#define ECAT_API_ECAT_API_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/sim_driver.h"
#include "ecatmqel/ecatmqel.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "tests/ecat_start_fixture.h"
#include "qel_test_support/test_paths.h"

namespace ecat_api_test {

inline constexpr EcatDrvChar kAdapter[] = {'s', 'i', 'm', 0};

inline std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline uint32_t Task(void*, uint8_t*, uint8_t*) { return 0; }

class ApiMasterTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The loads keep their read-back copies in the default folder.
    WriteIni("DefaultFolder=" + dir_ + "\n");
    eni_ = ReadFile(ECAT_THREE_SLAVES_ENI);
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    ASSERT_EQ(ecatsim::ImportEni(eni_, "", &description, nullptr, &error), ecatsim::SimStatus::Ok);
    segment_ = ecatsim::CreateSegment(description, &error);
    ASSERT_NE(segment_, nullptr);
    driver_ = std::make_unique<ecatsim::SimDriver>(*segment_, ecatsim::Delivery::Immediate);
  }
  void TearDown() override {
    if (master_ != nullptr) MarkStarted(false);
    EcatMqelDestroy();
    for (const char* file : {"/cfgmqel.xml", "/prjmqel.xml"}) unlink((dir_ + file).c_str());
    LibraryTest::TearDown();
  }

  void Create() {
    ASSERT_EQ(EcatCreateMaster(&handle_), 0u);
    ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, handle_, &master_), 0u);
  }
  uint32_t Connect() {
    tagEcatDriver* table = &driver_->Table();
    return EcatConnectMaster(handle_, 0, kAdapter, nullptr, &table);
  }
  uint32_t Load() {
    uint32_t cookie = 0;
    return EcatLoadConfigFromString(handle_, eni_.data(), static_cast<uint32_t>(eni_.size()), 1, &cookie);
  }
  // Created, connected to the segment and configured from the ENI.
  void Ready(const std::string& eni = "") {
    ASSERT_EQ(EcatMqelInit(nullptr), 0u);
    Create();
    ASSERT_EQ(Connect(), 0u);
    if (!eni.empty()) eni_ = eni;
    ASSERT_EQ(Load(), 0u);
  }
  // The ENI with text inserted before the first occurrence of marker.
  std::string EniWith(const std::string& marker, const std::string& text) const {
    std::string eni = eni_;
    const size_t at = eni.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    return at == std::string::npos ? eni : eni.insert(at, text);
  }
  // The started flag alone: the state checks see a running master, no
  // thread runs.
  void MarkStarted(bool on) { __atomic_store_n(&master_->rtThread.started, on ? 1 : 0, __ATOMIC_RELEASE); }
  static uint32_t Freed() {
    uint32_t gone = 0;
    EXPECT_EQ(EcatCreateMasterEx("gone", &gone), 0u);
    EXPECT_EQ(EcatFreeMaster(gone), 0u);
    return gone;
  }


  std::string eni_;
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::SimDriver> driver_;
  uint32_t handle_ = 0;
  EcatMaster* master_ = nullptr;
};

}  // namespace ecat_api_test

#endif
