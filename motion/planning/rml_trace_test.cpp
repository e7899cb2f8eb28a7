// The trace writer of generator samples.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "motion_engine/planning/rml_reachability.h"

namespace {

// Whether text matches a pattern in which '#' stands for one digit.
bool Matches(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = pattern[i] == '#' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// A file that cannot be opened gives an empty vector, so a caller has to check the count before it
// indexes a line.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Gives each test a temporary folder of its own. A test that creates a trace stores its path in
// written_; otherwise TearDown leaves the file, and rmdir fails on a folder that is not empty.
class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/rml_trace_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = std::string(pattern) + "/";
  }
  void TearDown() override {
    if (!written_.empty()) std::remove(written_.c_str());
    rmdir(folder_.c_str());
  }
  std::string folder_, written_;
};

TEST_F(TraceFile, HeaderAndRowsAsSpreadsheetsReadThem) {
  RMLPositionOutputParameters out(2);
  {
    // The inner scope ends the writer's life before the file is read back below.
    ReflexxesOutputToFile trace(2, 0.002);
    ASSERT_TRUE(trace.Open(folder_.c_str()));
    written_ = trace.GetFileName();
    const std::string name = written_.substr(folder_.size());
    EXPECT_TRUE(Matches(name, "RML-######-######.xls")) << name;
    out.new_position[0] = 1.5;
    out.new_velocity[0] = -0.25;
    out.new_acceleration[0] = 12345.678901;
    out.new_position[1] = 99.0;  // only DOF 0 is written
    trace.Write(out);
    out.new_position[0] = 2.0;
    trace.Write(out);
  }
  const std::vector<std::string> lines = Lines(written_);
  // Five header lines, the fourth of them blank, and one row for each Write.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Reflexxes Type IV Online Trajectory Generation output file: " + written_);
  EXPECT_EQ(lines[1], "This file contains all important output values and is importable to MS Excel and Matlab.");
  EXPECT_EQ(lines[2].rfind("Time: ", 0), 0u);
  EXPECT_GT(std::strtoul(lines[2].c_str() + 6, nullptr, 10), 1600000000ul) << lines[2];
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "Counter\tTime(ms)\tX_0\tV_0\tA_0\tX_1\tV_1\tA_1\t");
  // Values are padded to ten characters with five decimals; 12345.67890 needs eleven and is
  // written in full, not cut.
  EXPECT_EQ(lines[5], "0\t0.000000\t   1.50000\t  -0.25000\t12345.67890\t");
  EXPECT_EQ(lines[6], "1\t0.002000\t   2.00000\t  -0.25000\t12345.67890\t");
}

TEST_F(TraceFile, UnwritableFolderReportsTheFile) {
  ReflexxesOutputToFile trace(1, 0.001);
  // This subfolder is not created, so opening a file in it has to fail, yet GetFileName still
  // gives the attempted path.
  const std::string folder = folder_ + "missing/";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(trace.Open(folder.c_str()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR: Error while opening output file \"" + trace.GetFileName() + "\".\n");
  EXPECT_EQ(trace.GetFileName().rfind(folder + "RML-", 0), 0u);
  RMLPositionOutputParameters out(1);
  trace.Write(out);  // nothing open: nothing happens
}

}  // namespace
