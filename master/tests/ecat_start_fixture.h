// A temporary folder with an INI file for the library start, a stand-in
// resource broker that the INI points at, and a library that is stopped again
// after every test. Tests never read /etc.
#ifndef ECAT_TESTS_ECAT_START_FIXTURE_H
#define ECAT_TESTS_ECAT_START_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "ecatmqel/ecatmqel.h"
#include "qel_test_support/broker_fixture.h"

class LibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ecat_start_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/master.ini";
    setenv("ECAT_MASTER_INI_FILE", path_.c_str(), 1);
    ASSERT_TRUE(broker_.Start());
  }
  void TearDown() override {
    EcatMqelDestroy();
    // With whatever a test wrote beside the INI (a password file).
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    unsetenv("ECAT_MASTER_INI_FILE");
  }
  // The broker's place comes first; the text may open [QELMaster] again.
  std::string WithBroker(const std::string& text) const {
    return "[QELMaster]\nResourceManager.Location=" + broker_.Location() + "\n" + text;
  }
  void WriteIni(const std::string& text) {
    std::ofstream out(path_, std::ios::trunc);
    out << WithBroker(text);
  }
  std::string Embedded(const std::string& text) const { return "embedded://host/" + WithBroker(text); }

  qel_test::BrokerProcess broker_;
  std::string dir_;
  std::string path_;
};

#endif
