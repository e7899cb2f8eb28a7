// What a standard dissector makes of the servers' traffic: tshark (where it
// runs) decodes every capture of the clean mailbox tests without anything
// malformed or any expert warning, and reads the mailbox fields back as the
// test sent and the servers answered them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mbx_test_support.h"

namespace ecatsim {
namespace {

using namespace mbxtest;

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/ecatsim_mbx_" + std::to_string(getpid()) + "_" + name;
}

using Rows = std::vector<std::vector<std::string>>;

// tshark on a capture: per frame the frame number, whether it is malformed,
// its expert severities, then the given fields. tshark runs natively, also
// for the ARM tests under the emulator (which starts host programs as they
// are); false, and why, when it cannot be started here.
bool Tshark(const std::string& path, const std::vector<std::string>& fields, Rows* rows, std::string* why) {
  std::string command = "tshark -n -r " + path + " -T fields -e frame.number -e _ws.malformed -e _ws.expert.severity";
  for (const std::string& f : fields) command += " -e " + f;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    *why = "no shell to start tshark from";
    return false;
  }
  std::string output;
  char chunk[512];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "tshark is not installed (or not startable from this test)"
                                                            : "tshark failed on " + path;
    return false;
  }
  std::istringstream lines(output);
  std::string line;
  rows->clear();
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) row.push_back(line.substr(at, tab - at));
    row.push_back(line.substr(at));
    row.resize(3 + fields.size());
    rows->push_back(row);
  }
  return true;
}

// Frames with anything malformed or an expert finding of warning or worse.
std::string Findings(const Rows& rows) {
  constexpr unsigned long kWarning = 0x00600000;
  std::string found;
  for (const std::vector<std::string>& r : rows) {
    bool bad = !r[1].empty();
    std::istringstream severities(r[2]);
    for (std::string s; std::getline(severities, s, ',');) bad = bad || std::stoul(s) >= kWarning;
    if (bad) found += "frame " + r[0] + " ";
  }
  return found;
}

// The shared capture of the clean tests, checked once they all ran.
class SharedCaptureCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    path_ = TempPath("all.pcap");
    if (writer_.Open(path_.c_str())) SetSharedCapture(&writer_);
  }
  void TearDown() override {
    SetSharedCapture(nullptr);
    if (!writer_.Close()) ADD_FAILURE() << "capture " << path_ << " not written";
    Rows rows;
    std::string why;
    if (!Tshark(path_, {}, &rows, &why)) {
      std::printf("The shared capture's tshark check skipped: %s\n", why.c_str());
      std::remove(path_.c_str());
      return;
    }
    const std::string findings = Findings(rows);
    EXPECT_EQ(findings, "") << "tshark on " << path_;
    if (findings.empty()) std::remove(path_.c_str());
  }

 private:
  std::string path_;
  PcapWriter writer_;
};

const auto* const kSharedCaptureCheck = ::testing::AddGlobalTestEnvironment(new SharedCaptureCheck);

Description Scripted() {
  DescriptionBuilder b;
  b.Slave("All").Identity(0xABC, 0x12345).Mailbox({0x1000, 128}, {0x1080, 128},
                                                 kMailboxCoE | kMailboxFoE | kMailboxSoE | kMailboxEoE | kMailboxAoE |
                                                     kMailboxVoE);
  b.Object(0x2000, kObjectVar).ObjectEntry(0, kDtUint32, 32, kAccessReadWrite);
  b.Object(0x2004, kObjectVar).ObjectEntry(0, kDtDomain, 8 * 200, kAccessReadWrite, Pattern(200));
  b.File("a.bin", 5, Pattern(20));
  b.Idn({0, 0x0020, 0x00020000, {1, 2, 3, 4}, "Velocity", "", {}, {}});
  b.AmsNetId({5, 1, 2, 3, 1, 1});
  Description d;
  DescriptionError e;
  EXPECT_EQ(b.Build(&d, &e), SimStatus::Ok) << e.message;
  return d;
}

TEST(Tshark, DecodesTheMailboxFieldsAsSentAndAnswered) {
  std::string why;
  const std::string path = TempPath("fields.pcap");
  PcapWriter capture;
  ASSERT_TRUE(capture.Open(path.c_str()));
  {
    Bench bench(Scripted(), &capture);
    bench.Ask(kMbxTypeCoE, CoeSdo(0x23, 0x2000, 0, {1, 2, 3, 4}));
    bench.Ask(kMbxTypeCoE, CoeSdo(0x40, 0x1018, 1));
    bench.Ask(kMbxTypeCoE, CoeSdo(0x40, 0x2004, 0));
    bench.Ask(kMbxTypeCoE, CoeSdo(0x60, 0, 0));
    bench.Ask(kMbxTypeCoE, CoeInfo(0x01, {1, 0}));
    bench.Server().Coe()->PostEmergency(0x8130, 0x11, {1, 2, 3, 4, 5});
    bench.Drain();
    bench.Ask(kMbxTypeFoE, Foe(1, 5, Text("a.bin")));
    bench.Ask(kMbxTypeFoE, Foe(4, 1));
    // An Ethernet frame of an EtherType tshark shows as plain data: its
    // first fragment is decoded as if it were the whole frame.
    const Bytes frame = Cat({0x02, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0xAA, 0x01, 0x88, 0xB5}, Pattern(186));
    for (const Bytes& f : EoeFragments(frame, 122, 5)) bench.Write(0, bench.Message(0, kMbxTypeEoE, f));
    bench.Server().Eoe()->SendFrame(frame);
    bench.Drain();
    Bytes read;
    Append32(read, 0xF302);
    Append32(read, 0x10180001);
    Append32(read, 4);
    bench.Ask(kMbxTypeAoE, Ams({5, 1, 2, 3, 1, 1}, 2, 0x00420000, read));
    bench.Ask(kMbxTypeSoE, Soe(0x01, 0x40, 0x0020));
  }
  ASSERT_TRUE(capture.Close());

  // Each message once: the written ones as answered, the read ones.
  struct Case {
    const char* text;
    std::string type, counter;
    std::string coeService = {}, coeCommand = {}, index = {}, sub = {}, infoOpcode = {}, infoLeft = {};
    std::string foeOp = {}, foePacket = {};
    std::string eoeFragment = {}, eoeOffset = {}, eoeFrame = {}, eoeLast = {};
    std::string amsCommand = {}, invoke = {}, soeOpcode = {}, idn = {};
  };
  const std::vector<Case> cases = {
      {"expedited download", "3", "1", "2", "1", "0x2000", "0x00"},
      {"its answer", "3", "1", "3", "3", "0x2000", "0x00"},
      {"upload", "3", "2", "2", "2", "0x1018", "0x01"},
      {"expedited answer", "3", "2", "3", "2", "0x1018", "0x01"},
      {"upload of 200 bytes", "3", "3", "2", "2", "0x2004", "0x00"},
      {"normal answer", "3", "3", "3", "2", "0x2004", "0x00"},
      {"upload segment", "3", "4", "2", "3"},
      {"segment answer", "3", "4", "3", "0"},
      {"object list", "3", "5", "8", "", "", "", "1", "0x0000"},
      {"its one fragment", "3", "5", "8", "", "", "", "2", "0x0000"},
      {"emergency", "3", "6", "1"},
      {"FoE read", "4", "6", "", "", "", "", "", "", "0x01"},
      {"FoE data", "4", "7", "", "", "", "", "", "", "0x03", "1"},
      {"FoE acknowledge", "4", "7", "", "", "", "", "", "", "0x04", "1"},
      {"EoE fragment 0", "2", "1", "", "", "", "", "", "", "", "", "0", "224", "5", "0"},
      {"EoE fragment 1", "2", "2", "", "", "", "", "", "", "", "", "1", "96", "5", "0"},
      {"EoE fragment 2", "2", "3", "", "", "", "", "", "", "", "", "2", "192", "5", "1"},
      {"EoE back, fragment 0", "2", "1", "", "", "", "", "", "", "", "", "0", "224", "0", "0"},
      {"EoE back, fragment 1", "2", "2", "", "", "", "", "", "", "", "", "1", "96", "0", "0"},
      {"EoE back, fragment 2", "2", "3", "", "", "", "", "", "", "", "", "2", "192", "0", "1"},
      {"ADS read", "1", "4", "", "", "", "", "", "", "", "", "", "", "", "", "2", "0x00420000"},
      {"its response", "1", "4", "", "", "", "", "", "", "", "", "", "", "", "", "2", "0x00420000"},
      {"SoE read", "5", "5", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "1", "0x0020"},
      {"SoE answer", "5", "5", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "2", "0x0020"},
  };
  const std::vector<std::string> fields = {
      "ecat.cnt", "ecat_mailbox.type", "ecat_mailbox.counter", "ecat_mailbox.coe.type", "ecat_mailbox.coe.sdoreq",
      "ecat_mailbox.coe.sdores", "ecat_mailbox.coe.sdoidx", "ecat_mailbox.coe.sdosub", "ecat_mailbox.coe.sdoinfoopcode",
      "ecat_mailbox.coe.sdoinfofrag", "ecat_mailbox.foe_opmode", "ecat_mailbox.foe_packetno", "ecat_mailbox.eoe.fragno",
      "ecat_mailbox.eoe.offset", "ecat_mailbox.eoe.frame", "ecat_mailbox.eoe.last", "ams.cmdid", "ams.invokeid",
      "ecat_mailbox.soe_opcode", "ecat_mailbox.soe_idn"};
  Rows rows;
  if (!Tshark(path, fields, &rows, &why)) GTEST_SKIP() << why;
  EXPECT_EQ(Findings(rows), "");
  // Each message once: a written one as answered (working counter 1), and
  // the read ones (tshark decodes reads only with a working counter).
  std::vector<std::string> decoded;
  for (const std::vector<std::string>& r : rows) {
    if (r[3] == "1" && !r[4].empty()) {
      std::string line = r[4];
      for (std::size_t i = 5; i < r.size(); ++i) line += "|" + r[i];
      decoded.push_back(line);
    }
  }
  ASSERT_EQ(decoded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Requests carry the command specifier in sdoreq, answers in sdores.
    const bool answer = c.coeService == "3";
    const std::string expected = c.type + "|" + c.counter + "|" + c.coeService + "|" + (answer ? "" : c.coeCommand) + "|" +
                                 (answer ? c.coeCommand : "") + "|" + c.index + "|" + c.sub + "|" + c.infoOpcode + "|" +
                                 c.infoLeft + "|" + c.foeOp + "|" + c.foePacket + "|" + c.eoeFragment + "|" +
                                 c.eoeOffset + "|" + c.eoeFrame + "|" + c.eoeLast + "|" + c.amsCommand + "|" + c.invoke +
                                 "|" + c.soeOpcode + "|" + c.idn;
    EXPECT_EQ(decoded[i], expected) << c.text;
  }
  if (!HasFailure()) std::remove(path.c_str());
}

}  // namespace
}  // namespace ecatsim
