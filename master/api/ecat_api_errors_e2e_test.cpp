// What a user bringing up a master meets when something is wrong, through the
// library opened by name: each failure answers its code, and the line the
// user sees (stderr, or the trace read with the documented calls) names what
// is at fault: the broker's location, the INI file tried, the adapter and
// what an adapter must be, the ENI file with the place the parser stopped,
// the slave found at a position in place of the configured one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qel_test_support/ecat_e2e_bringup.h"
#include "qel_test_support/free_port.h"
#include "qel_test_support/test_paths.h"

namespace ecat_e2e {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

std::vector<EcatDrvChar> Wide(const std::string& text) {
  std::vector<EcatDrvChar> wide(text.begin(), text.end());
  wide.push_back(0);
  return wide;
}

// What `text` lacks of `parts`, for the failure message; empty when it has all.
std::string Missing(const std::string& text, const std::vector<std::string>& parts) {
  std::string missing;
  for (const std::string& part : parts)
    if (text.find(part) == std::string::npos) missing += " [" + part + "]";
  return missing;
}

class UserFacingErrors : public testing::Test {
 protected:
  void SetUp() override {
    library_ = OpenLibrary();
    ASSERT_NE(library_, nullptr) << dlerror();
    ASSERT_EQ(api_.Bind(library_), "");
    traceMode_ = reinterpret_cast<decltype(traceMode_)>(dlsym(library_, "EcatSetTraceMode"));
    traceCategories_ = reinterpret_cast<decltype(traceCategories_)>(dlsym(library_, "EcatSetTraceCategories"));
    lastError_ = reinterpret_cast<decltype(lastError_)>(dlsym(library_, "EcatGetLastError"));
    ASSERT_TRUE(traceMode_ != nullptr && traceCategories_ != nullptr && lastError_ != nullptr);
    char pattern[] = "/tmp/ecat_errors_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (api_.destroy != nullptr) {
      if (master_ != 0) {
        api_.stop(master_);
        api_.disconnect(master_);
        api_.free(master_);
      }
      api_.destroy();
    }
    line_.Release();
    broker_.Stop();
    RemoveFolder(dir_);
  }

  // The library started against the stand-in broker, a master created and,
  // with `line`, connected to a segment of the three slaves (with `overlay`).
  void StartMaster(bool line, const char* overlay = "") {
    ASSERT_TRUE(broker_.Start());
    ASSERT_EQ(StartLibrary(api_, IniText(broker_, dir_), &master_), "");
    if (!line) return;
    ASSERT_EQ(line_.Build(ReadFile(ECAT_E2E_ENI), overlay), "");
    tagEcatDriver* table = &line_.driver->Table();
    ASSERT_EQ(api_.connect(master_, 0, kAdapter, nullptr, &table), 0u);
  }

  // The trace switched on as the README says: every severity and location.
  void TraceOn() {
    ASSERT_EQ(traceMode_(master_, ECAT_TRACE_MODE_ON, 1), 0u);
    ASSERT_EQ(traceCategories_(master_, 0xFFFF, 0xFFFF), 0u);
  }
  // The trace's lines so far, without their "[thread][severity][time]" prefix.
  std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    char text[512];
    uint32_t length = 0;
    while (lastError_(master_, nullptr, nullptr, text, sizeof text, &length) == 0) {
      const std::string line(text, length < sizeof text ? length : sizeof text);
      const std::size_t colon = line.find(": ");
      lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return lines;
  }

  std::string WriteFile(const char* name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  Api api_{};
  void* library_ = nullptr;
  decltype(&EcatSetTraceMode) traceMode_ = nullptr;
  decltype(&EcatSetTraceCategories) traceCategories_ = nullptr;
  decltype(&EcatGetLastError) lastError_ = nullptr;
  qel_test::BrokerProcess broker_;
  SimulatedLine line_;
  std::string dir_;
  uint32_t master_ = 0;
};

// The library start's failures come before any master (and its trace):
// stderr names the broker's location and the INI file tried, and where the
// file's name came from.
TEST_F(UserFacingErrors, LibraryStartNamesTheBrokerAndTheIniFileTried) {
  const int port = qel_test::FreePort();  // nobody listens on it
  ASSERT_NE(port, 0);
  const std::string location = "127.0.0.1:" + std::to_string(port);
  const std::string missing = dir_ + "/nosuch.ini";
  struct Row {
    const char* text;
    std::string ini;          // the argument of EcatMqelInit; empty: a creating call with the variable set
    uint32_t code;
    std::vector<std::string> said;
  };
  const Row rows[] = {
      {"unreachable broker", "embedded://host/[QELMaster]\nResourceManager.Location=" + location + "\n", 0x8001u,
       {"Resource broker at " + location + " (ResourceManager.Location) cannot be reached"}},
      {"missing INI file", missing, 0x8050u,
       {"Master INI file " + missing + " (from the argument of EcatMqelInit) cannot be opened: No such file"}},
      {"missing INI file named by the variable", "", 0x8050u,
       {"Master INI file " + missing + " (from ECAT_MASTER_INI_FILE) cannot be opened"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    uint32_t code = 0;
    CaptureStdout();
    CaptureStderr();
    if (!row.ini.empty()) {
      code = api_.init(row.ini.c_str());
    } else {
      setenv("ECAT_MASTER_INI_FILE", missing.c_str(), 1);
      uint32_t handle = 7;
      code = api_.create(&handle);
      unsetenv("ECAT_MASTER_INI_FILE");
      EXPECT_EQ(handle, 0u);
    }
    const std::string said = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(code, row.code) << said;
    EXPECT_EQ(Missing(said, row.said), "") << said;
    EXPECT_EQ(api_.destroy(), 0x850Cu);  // nothing started
  }
}

// The built-in frame driver refuses a name that is no adapter of it, and an
// adapter without its device: stderr (never stdout) names the adapter and
// what an adapter must be; the trace names the adapter too.
TEST_F(UserFacingErrors, WrongAdapterNamesTheAdapterAndWhatItMustBe) {
  ASSERT_NO_FATAL_FAILURE(StartMaster(false));
  ASSERT_NO_FATAL_FAILURE(TraceOn());
  struct Row {
    const char* adapter;
    uint32_t code;
    const char* said;
  };
  const Row rows[] = {
      {"eth0", 0x8002u, "Adapter 'eth0' is no adapter name: "},
      {"lo", 0x8002u, "Adapter 'lo' is no adapter name: "},
      {"nosuch0", 0x8002u, "Adapter 'nosuch0' is no adapter name: "},
      {"qel_nosuch", 0x8806u, "open /dev/qel_nosuch fail, -1\nAdapter 'qel_nosuch' does not exist: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.adapter);
    const std::vector<EcatDrvChar> name = Wide(row.adapter);
    tagEcatDriver* builtIn = nullptr;
    CaptureStdout();
    CaptureStderr();
    const uint32_t code = api_.connect(master_, 0, name.data(), nullptr, &builtIn);
    const std::string said = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(code, row.code) << said;
    EXPECT_EQ(Missing(said, {row.said, "qel_"}), "") << said;
    char traced[64];
    std::snprintf(traced, sizeof traced, "Adapter '%s' cannot be opened: 0x%X.", row.adapter, row.code);
    const std::vector<std::string> lines = TraceLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), traced);
  }
}

// ENI files that do not load: the code, and on stderr (files only) and in
// the trace (after the fixed line) the file, the parser's reason and, where it knows
// them, the line and the elements open there. The master stays connected
// and unconfigured.
TEST_F(UserFacingErrors, EniThatDoesNotLoadNamesTheFileAndThePlace) {
  ASSERT_NO_FATAL_FAILURE(StartMaster(true));
  ASSERT_NO_FATAL_FAILURE(TraceOn());
  const std::string eni = ReadFile(ECAT_E2E_ENI);
  // Cut inside the first slave's element, past its Info.
  const std::size_t slave = eni.find("<Slave>");
  ASSERT_NE(slave, std::string::npos);
  const std::size_t cut = eni.find("</Info>", slave);
  ASSERT_NE(cut, std::string::npos);
  const std::string binary("\x7F" "ELF\x01\x01\x01\x00\xFF\xFE\x00\x13", 12);
  struct Row {
    const char* text;
    const char* file;  // null: handed over as text, in chunks
    std::string content;
    uint32_t code;
    std::vector<std::string> said;  // besides the file and the fixed line
  };
  const Row rows[] = {
      {"empty file", "empty.xml", "", 0x8006u, {"the document is empty"}},
      {"cut file", "cut.xml", eni.substr(0, cut), 0x8006u,
       {"no element found at line ", "inside EtherCATConfig/Config/Slave/Info"}},
      {"binary file", "binary.xml", binary, 0x8006u, {"not well-formed (invalid token) at line 1, column "}},
      {"not an ENI", "page.xml", "<html>\n<body/>\n</html>\n", 0x8006u,
       {"not an ENI, the root element is 'html', not 'EtherCATConfig' at line 1"}},
      {"missing file", "nosuch.xml", "", 0x8005u, {"it cannot be opened: No such file"}},
      {"cut text", nullptr, eni.substr(0, cut), 0x8006u,
       {"ENI text: no element found at line ", "inside EtherCATConfig/Config/Slave/Info"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string path;
    if (row.file != nullptr) {
      path = dir_ + "/" + row.file;
      if (row.code != 0x8005u) path = WriteFile(row.file, row.content);
    }
    CaptureStdout();
    CaptureStderr();
    const uint32_t code =
        row.file != nullptr ? api_.loadFile(master_, path.c_str()) : LoadInChunks(api_, master_, row.content);
    const std::string said = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(code, row.code) << said;
    if (row.file != nullptr) {
      std::vector<std::string> parts = row.said;
      parts.push_back("Unable to load configuration. ");
      parts.push_back("ENI file '" + path + "': ");
      EXPECT_EQ(Missing(said, parts), "") << said;
    } else {
      EXPECT_EQ(said, "");  // text handed over: its client reads the trace
    }
    // The trace: the fixed line, then the same reason.
    const std::vector<std::string> lines = TraceLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Unable to load configuration.");
    EXPECT_EQ(Missing(lines.back(), row.said), "") << lines.back();
    uint16_t count = 7;
    EXPECT_EQ(api_.slaveCount(master_, &count), 0x8007u);  // nothing half loaded
  }
}

// A segment whose first slave is another product: the request answers 0 and
// the master stays in Init; the reason is read from the trace, switched on
// after the fact with the calls the README names (the check runs again at
// every scan).
TEST_F(UserFacingErrors, WrongSlaveAtPositionZeroIsReadFromTheTrace) {
  ASSERT_NO_FATAL_FAILURE(StartMaster(true, "slave @0\nproduct 4660\n"));
  ASSERT_EQ(ecat_e2e::LoadInChunks(api_, master_, ReadFile(ECAT_E2E_ENI)), 0u);
  ASSERT_EQ(StartCycle(api_, master_), "");
  ASSERT_NO_FATAL_FAILURE(TraceOn());
  std::string found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : TraceLines())
      if (line.rfind("Wrong slave at position #0. Expected (V:", 0) == 0) found = line;
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Configured: the ENI's product; found there: the other one.
  EXPECT_EQ(Missing(found, {"Expected (V:3665; P:257; R:1). Received (V:", "; P:4660; R:"}), "") << found;
  uint8_t state = 0;
  ASSERT_EQ(api_.masterState(master_, &state), 0u);
  EXPECT_EQ(state, 1u);
}

}  // namespace
}  // namespace ecat_e2e
