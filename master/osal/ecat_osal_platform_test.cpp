/*
 * Tests the about record, product name, CPU load and crash handler through their exported
 * functions, plus two internal helpers of the load calculation. The about record is parsed with
 * expat into a map from element path to text, so the checks look at content and not at raw markup.
 * The crash test runs in a forked child whose standard error is read through a pipe. The expected
 * names are those of the build with hot connect.
 */
#include "ecat_osal_platform.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "ecat_osal_internal.h"

namespace {

// 'D' in the pattern stands for any digit, everything else for itself.
bool Matches(const std::string& text, const std::string& pattern) {
  // Equal lengths are required first, which also keeps the index into the pattern within range.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = pattern[i] == 'D' ? text[i] >= '0' && text[i] <= '9' : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// Element paths of an XML text with their character data ("root/about/ID").
struct Xml {
  // Collected text by element path. An element that occurs twice under the same path would have
  // its texts joined.
  std::map<std::string, std::string> text;
  // Path of the element currently open: extended at each start tag, shortened at each end tag.
  std::string path;
  bool ok = false;

  explicit Xml(const std::string& doc) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    // The callbacks are lambdas without captures, as C function pointers require, so they reach
    // this object through the user pointer.
    XML_SetUserData(parser, this);
    XML_SetElementHandler(
        parser,
        [](void* user, const XML_Char* name, const XML_Char**) {
          auto* x = static_cast<Xml*>(user);
          x->path += (x->path.empty() ? "" : "/") + std::string(name);
          // The lookup alone creates an empty entry. Without it an element with no text, such as
          // the build type, would be missing from the map and at() would throw.
          x->text[x->path];
        },
        [](void* user, const XML_Char*) {
          auto* x = static_cast<Xml*>(user);
          const size_t slash = x->path.rfind('/');
          // Drops the last path part: "root/about/ID" becomes "root/about". The root element has
          // no slash, so its path is erased completely.
          x->path.erase(slash == std::string::npos ? 0 : slash);
        });
    XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char* s, int len) {
      auto* x = static_cast<Xml*>(user);
      // Appended, because the parser may deliver one text in several pieces, for instance around
      // an entity such as &lt;. The text is not terminated, so the length must be used.
      x->text[x->path].append(s, static_cast<size_t>(len));
    });
    // The final 1 marks the document as complete, so an element left open counts as an error.
    ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
  }
};

TEST(About, RecordIsOneLineOfXml) {
  char buffer[1024];
  uint32_t size = 0;
  EXPECT_EQ(EcatOSALMasterAbout(nullptr, buffer, &size), 0u);
  EXPECT_EQ(size, 1024u);
  EXPECT_EQ(EcatOSALMasterAbout(nullptr, buffer, nullptr), 0x8015u);
  size = 1024;
  EXPECT_EQ(EcatOSALMasterAbout(nullptr, nullptr, &size), 0x8015u);
  size = 50;
  EXPECT_EQ(EcatOSALMasterAbout(nullptr, buffer, &size), 0x8027u);
  // A failed call must not alter the size; only the query with 0 and a successful call do.
  EXPECT_EQ(size, 50u);

  size = sizeof buffer;
  ASSERT_EQ(EcatOSALMasterAbout(nullptr, buffer, &size), 0u);
  const std::string record(buffer);
  EXPECT_EQ(size, record.size());
  EXPECT_EQ(record.find('\n'), std::string::npos);
  // Catches a stray blank between two elements.
  EXPECT_EQ(record.find("> <"), std::string::npos);
  const Xml xml(record);
  ASSERT_TRUE(xml.ok) << record;
  const std::map<std::string, std::string> expected = {
      {"root/about/product", "QEL EtherCAT Master"},
      {"root/about/product/platform", "Linux (user space)"},
      {"root/about/copyright/owner", "QEL Motion Systems"},
      {"root/about/version", "1.6.56506.0"},
      {"root/about/version/class", "Full"},
      {"root/about/ID", "QELMaster"},
      {"root/about/build/type", ""},
      {"root/about/build/number", "0"},
  };
  for (const auto& [path, text] : expected) EXPECT_EQ(xml.text.at(path), text) << path;
  const std::string date = xml.text.at("root/about/build/date");  // "Jan 18 2024"
  ASSERT_EQ(date.size(), 11u);
  EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(date.substr(0, 3)), std::string::npos);
  // The compiler pads a one-digit day with a blank, as in "Jan  8 2024", so both forms are
  // accepted.
  EXPECT_TRUE(Matches(date.substr(3), " DD DDDD") || Matches(date.substr(3), "  D DDDD")) << date;
  EXPECT_TRUE(Matches(xml.text.at("root/about/build/time"), "DD:DD:DD"));

  // A master's name is text, whatever characters it holds.
  size = sizeof buffer;
  ASSERT_EQ(EcatOSALMasterAbout("Line<1>&\"2\"", buffer, &size), 0u);
  const Xml named(buffer);
  ASSERT_TRUE(named.ok) << buffer;
  // The parser undoes the escaping, so getting the original name back shows that it was escaped
  // correctly and exactly once.
  EXPECT_EQ(named.text.at("root/about/ID"), "Line<1>&\"2\"");
  // 2000 characters exceed the 1024-byte buffer for the escaped name, so this call fails before
  // the record is formatted.
  const std::string huge(2000, 'n');
  size = sizeof buffer;
  EXPECT_EQ(EcatOSALMasterAbout(huge.c_str(), buffer, &size), 0x8027u);
}

TEST(ProductName, TwentyBytesAreEnough) {
  char buffer[32];
  struct Case {
    uint32_t size;
    uint32_t result;
    uint32_t sizeAfter;
  };
  // Values on both sides of the limit of 20. Too small a size is raised to 20, while a larger one
  // such as 21 stays as it is.
  const Case cases[] = {{0, 0x8027, 20}, {19, 0x8027, 20}, {20, 0, 20}, {21, 0, 21}};
  for (const Case& c : cases) {
    // Filling the buffer first means the string comparison passes only if the call wrote the
    // terminator itself.
    std::memset(buffer, 'X', sizeof buffer);
    uint32_t size = c.size;
    EXPECT_EQ(EcatMasterGetProductName(buffer, &size), c.result) << c.size;
    EXPECT_EQ(size, c.sizeAfter);
    if (c.result == 0) {
      EXPECT_STREQ(buffer, "ECAT Master Runtime");
    }
  }
  uint32_t size = 20;
  EXPECT_EQ(EcatMasterGetProductName(nullptr, &size), 0u);
  EXPECT_EQ(EcatMasterGetProductName(buffer, nullptr), 0x8015u);
}

TEST(CpuLoad, PerMilleOfTheProcessors) {
  struct Case {
    uint64_t system, user, ticks;
    uint32_t processors, load;
  };
  // The rows cover plain division, system and user time added together, rounding down (3000 / 100
  // / 4 = 7 and 3000 / 1000 / 8 = 0), and zero ticks or zero processors, which must give 0.
  const Case cases[] = {
      {0, 100, 100, 2, 500}, {50, 50, 100, 1, 1000}, {1, 2, 100, 4, 7}, {0, 3, 1000, 8, 0},
      {10, 0, 0, 2, 0},      {10, 0, 10, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ecat_osal::CpuLoadPerMille(c.system, c.user, c.ticks, c.processors), c.load)
        << c.system << "+" << c.user << "/" << c.ticks << "/" << c.processors;

  char path[] = "/tmp/ecat_cpuinfo_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The long middle line does not fit the 256-byte chunk of the reader and arrives in pieces. The
  // "processor" at its end must not count, which leaves 2.
  const std::string info = "processor\t: 0\nflags\t: " + std::string(600, 'f') + " processor\nprocessor\t: 1\n\n";
  ASSERT_EQ(write(fd, info.data(), info.size()), static_cast<ssize_t>(info.size()));
  close(fd);
  EXPECT_EQ(ecat_osal::CountProcessors(path), 2u);
  unlink(path);
  EXPECT_EQ(ecat_osal::CountProcessors("/nonexistent/cpuinfo"), 1u);
}

TEST(CpuLoad, BusyThreadReadsItsShareOfTheMachine) {
  // The load state belongs to the process, so this holds only if nothing in the same process has
  // asked for the load before.
  EXPECT_EQ(EcatOSALMasterGetCpuLoad(), 0u);  // the first call
  const uint32_t processors = ecat_osal::CountProcessors("/proc/cpuinfo");
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // Volatile keeps the compiler from removing the additions, so the thread really uses CPU time.
    volatile uint64_t spin = 0;
    while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  busy.join();
  const uint32_t load = EcatOSALMasterGetCpuLoad();
  // A full CPU is 1000 / processors; a shared machine may give less.
  EXPECT_GT(load, 0u);
  // Allows half a CPU and 10 per mille above one full CPU, for coarse ticks and other threads.
  // With 4 processors the bound is 250 + 125 + 10 = 385.
  EXPECT_LE(load, 1000u / processors + 1000u / processors / 2 + 10);
}

TEST(CrashHandler, PrintsTheStackAndExitsWith255) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The handler ends its process, so the fault has to happen in a child. Its exit status tells the
  // outcomes apart: 3 if the handler was not installed, 4 if the write did not fault, 255 if the
  // handler ran.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipefd[1], STDERR_FILENO);
    close(pipefd[0]);
    if (setup_sigsegv() != 1) _exit(3);
    volatile uintptr_t unmapped = 16;  // hidden from the compiler's bounds checks
    *reinterpret_cast<volatile int*>(unmapped) = 1;
    _exit(4);
  }
  // The parent must give up its own writing end, or the read loop below would never see the end of
  // the output. Reading everything before waitpid also keeps the child from blocking on a full
  // pipe.
  close(pipefd[1]);
  std::string output;
  char chunk[512];
  ssize_t n;
  while ((n = read(pipefd[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 255) << output;
  // Signal 11 is SIGSEGV on Linux, and code 1 reports an address that is not mapped, as expected
  // for address 16.
  const std::string head =
      "Segmentation Fault!\n"
      "info.si_signo = 11\n"
      "info.si_errno = 0\n"
      "info.si_code  = 1 (SEGV_MAPERR)\n"
      "Stack trace (non-dedicated):\n";
  const std::string tail = "End of stack trace\n";
  // Must be strictly greater: this keeps the subtraction for the frame text from wrapping and
  // guarantees that the text is not empty when its last character is read.
  ASSERT_GT(output.size(), head.size() + tail.size()) << output;
  EXPECT_EQ(output.substr(0, head.size()), head);
  EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
  const std::string frames = output.substr(head.size(), output.size() - head.size() - tail.size());
  EXPECT_EQ(frames.back(), '\n');  // at least one frame line between
  EXPECT_NE(frames.find_first_not_of('\n'), std::string::npos);
}

}  // namespace
