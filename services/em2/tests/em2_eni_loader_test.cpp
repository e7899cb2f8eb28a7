// The ENI loader against the stand-in's configurator: the three sources,
// chunking and waits on 7, the outcomes and their lines, a stop from
// outside and a path whose reads fail.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>

#include "em2_processor_fixture.h"
#include "qel_test_support/test_paths.h"

namespace em2_proc {
namespace {

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

// A data source handing out document in the pieces asked for, then 0x8805;
// its call failAt (from 1) answers 0x803F instead.
struct Script {
  std::string document;
  uint32_t failAt = 0;
  size_t offset = 0;
  uint32_t calls = 0;
};
uint32_t ScriptSource(QelEm2SyncLoop*, void* buffer, uint32_t* size, void* context) {
  auto* script = static_cast<Script*>(context);
  EXPECT_EQ(*size, 1024u);
  if (++script->calls == script->failAt) return ECAT_E_BUSY;
  *size = static_cast<uint32_t>(std::min<size_t>(*size, script->document.size() - script->offset));
  if (*size == 0) return ECAT_E_ENTRYEMPTY;
  std::memcpy(buffer, script->document.data() + script->offset, *size);
  script->offset += *size;
  return ECAT_S_NOERROR;
}

struct Em2ProcessorEniLoader : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    char pattern[] = "/tmp/em2_eni_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    done = NewTap("done");
  }
  void TearDown() override {
    for (const std::string& file : files) std::remove(file.c_str());
    rmdir(folder.c_str());
    Em2ProcessorBed::TearDown();
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_CONFIGURATOR), 0u) << "configurators left";
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    files.push_back(folder + "/" + name);
    FILE* file = std::fopen(files.back().c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return files.back();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return files.back();
  }
  // The two-axis document padded with white space to size bytes.
  static std::string Padded(size_t size) {
    std::string document = ReadFile(EM2_TWO_AXES_ENI);
    document.append(size - document.size(), ' ');
    return document;
  }
  QelCfgWord* Pool(std::initializer_list<QelCfgWord*> items) {
    QelCfgWord* pool = MakePool(0x4, items);
    EXPECT_EQ(qel2::CfgAppend(&pool, Callback(0x402, TapNotify, done)), ECAT_S_NOERROR);
    return pool;
  }
  // Starts the loader and ticks until it reports (at most ticks cycles):
  // the start's result; printed is what it all printed.
  uint32_t Load(QelCfgWord* pool, uint32_t ticks = 10) {
    testing::internal::CaptureStdout();
    const uint32_t started = qel2::ENILoaderProcessorStart(loop, master, pool);
    for (uint32_t k = 0; k < ticks && log.empty(); ++k) Tick();
    printed = testing::internal::GetCapturedStdout();
    return started;
  }
  uint64_t Hash() {
    uint64_t hash = 0;
    EXPECT_EQ(V2P(v2sim_document_hash)(master, &hash), ECAT_S_NOERROR);
    return hash;
  }

  std::string folder;
  std::vector<std::string> files;
  Tap* done = nullptr;
  std::string printed;
};

TEST_F(Em2ProcessorEniLoader, LargeFileIsReadInTwoChunksEachFedWholeWithAWaitOn7) {
  const std::string document = Padded(100000);
  const std::string path = WriteFile("large.xml", document);
  V2P(v2sim_set_underway)("EcatMasterConfiguratorLoadENI", 2);
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::ENILoaderProcessorStart(loop, master, Pool({qel2::NewValueItem(0x401, Text(path.c_str()))})), 0u);
  // The first 65,536 bytes are taken and the loader waits for the master.
  EXPECT_TRUE(log.empty());
  Tick();
  EXPECT_TRUE(log.empty()) << "the second chunk of 34,464 bytes is under way";
  Tick();
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, (Log{"done:0"}));
  EXPECT_EQ(Hash(), Fnv1a(document));
  EXPECT_NE(printed.find("\r\n Loading ENI '" + path + "' ...\r\n"), std::string::npos) << printed;
  EXPECT_TRUE(printed.ends_with("Configurator finished successfuly\r")) << printed;
}

TEST_F(Em2ProcessorEniLoader, OutcomesOfEachSource) {
  static const char kDocumentText[] = "<EtherCATConfig/>";
  Script source;
  struct Row {
    const char* name;
    std::function<QelCfgWord*()> pool;
    const char* inject;  // a call answering 0 without effect, once
    uint32_t result;
    const char* lastLine;
    size_t failureLines;  // the load's own message and the final one
  };
  const std::string empty = WriteFile("empty.xml", "");
  const std::string good = WriteFile("good.xml", ReadFile(EM2_TWO_AXES_ENI));
  const std::string bad = WriteFile("bad.xml", "<EtherCATConfig>");
  const std::string missing = folder + "/missing.xml";
  const std::vector<Row> rows = {
      // An empty document ends at the first pass; the master takes it here.
      {"empty file", [&] { return Pool({qel2::NewValueItem(0x401, Text(empty.c_str()))}); },
       "EcatMasterConfiguratorDetach", 0, "Configurator finished successfuly\r", 0},
      {"good file", [&] { return Pool({qel2::NewValueItem(0x401, Text(good.c_str()))}); }, nullptr, 0,
       "Configurator finished successfuly\r", 0},
      {"document the master refuses", [&] { return Pool({qel2::NewValueItem(0x401, Text(bad.c_str()))}); },
       nullptr, ECAT_E_INVALIDARG,
       "Can't load configuration: 0x8002 (Function calls with invalid arguments)\r\n", 1},
      {"missing file", [&] { return Pool({qel2::NewValueItem(0x401, Text(missing.c_str()))}); }, nullptr,
       ECAT_E_FILEOPEN, "Can't load configuration: 0x8050 (Can't open file)\r\n", 2},
      // A directory opens, and every read of it fails before its end.
      {"unreadable path", [&] { return Pool({qel2::NewValueItem(0x401, Text(folder.c_str()))}); }, nullptr,
       ECAT_E_FILEREAD, "Can't load configuration: 0x8052 (Can't read from file)\r\n", 2},
      {"memory measured with strlen", [&] { return Pool({qel2::NewPairItem(0x403, Text(kDocumentText), 0)}); },
       "EcatMasterConfiguratorDetach", 0, "Configurator finished successfuly\r", 0},
      {"memory wins over the file",
       [&] {
         return Pool({qel2::NewValueItem(0x401, Text(missing.c_str())), qel2::NewPairItem(0x403, Text(kDocumentText), 5)});
       },
       "EcatMasterConfiguratorDetach", 0, "Configurator finished successfuly\r", 0},
      {"source empty at once", [&] {
         source = Script{};
         return Pool({Callback(0x404, ScriptSource, reinterpret_cast<Tap*>(&source))});
       },
       "EcatMasterConfiguratorDetach", 0, "Configurator finished successfuly\r", 0},
      {"source fails", [&] {
         source = Script{ReadFile(EM2_TWO_AXES_ENI), 2};
         return Pool({Callback(0x404, ScriptSource, reinterpret_cast<Tap*>(&source))});
       },
       nullptr, ECAT_E_BUSY, "Can't load configuration: 0x803F", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    if (row.inject != nullptr) V2P(v2sim_inject)(row.inject, 1, 0);
    EXPECT_EQ(Load(row.pool()), 0u);
    V2P(v2sim_reset)();
    EXPECT_EQ(log, (Log{"done:" + Hex(row.result)}));
    EXPECT_NE(printed.find(row.lastLine), std::string::npos) << printed;
    size_t lines = 0;
    for (size_t at = printed.find("Can't load"); at != std::string::npos; at = printed.find("Can't load", at + 1)) ++lines;
    EXPECT_EQ(lines, row.failureLines) << printed;
  }
  EXPECT_EQ(source.calls, 2u) << "the failing source is not asked again";
}

TEST_F(Em2ProcessorEniLoader, MemoryDocumentIsFedInOneCallWithItsStrlenLength) {
  const std::string document = ReadFile(EM2_TWO_AXES_ENI);
  V2P(v2sim_set_underway)("EcatMasterConfiguratorLoadENI", 1);
  EXPECT_EQ(Load(Pool({qel2::NewPairItem(0x403, Text(document.c_str()), 0)})), 0u);
  // The load answered 7 and the detach ran at the next message: still 0.
  EXPECT_EQ(log, (Log{"done:0"}));
  EXPECT_EQ(Hash(), Fnv1a(document));
}

TEST_F(Em2ProcessorEniLoader, SourceChunksAreFedUntilItHasNoMore) {
  Script source{ReadFile(EM2_TWO_AXES_ENI)};
  V2P(v2sim_set_underway)("EcatMasterConfiguratorLoadENI", 2);
  EXPECT_EQ(Load(Pool({Callback(0x404, ScriptSource, reinterpret_cast<Tap*>(&source))})), 0u);
  EXPECT_EQ(log, (Log{"done:0"}));
  // One call per 1,024 bytes and the one that ends it; none while a chunk
  // is under way.
  EXPECT_EQ(source.calls, (source.document.size() + 1023) / 1024 + 1);
  EXPECT_EQ(Hash(), Fnv1a(source.document));
}

TEST_F(Em2ProcessorEniLoader, DefaultPathIsMasterXmlInTheCurrentFolder) {
  EXPECT_EQ(Load(Pool({})), 0u);
  EXPECT_NE(printed.find("\r\n Loading ENI 'master.xml' ...\r\n"), std::string::npos) << printed;
  struct stat info {};
  EXPECT_EQ(log, (Log{stat("master.xml", &info) == 0 ? "done:0" : "done:8050"}));
}

TEST_F(Em2ProcessorEniLoader, StopWhileFeedingEndsWithAborted) {
  const std::string path = WriteFile("large.xml", Padded(100000));
  V2P(v2sim_set_underway)("EcatMasterConfiguratorLoadENI", 2);
  void* record = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::ENILoaderProcessorStart(loop, master, Pool({qel2::NewValueItem(0x401, Text(path.c_str()))}),
                                          &record),
            0u);
  ASSERT_NE(record, nullptr);
  // The first chunk is under way; the file is not at its end.
  EXPECT_EQ(qel2::ENILoaderStop(loop, record), 0u);
  Tick();  // the configurator's message finds nobody
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, (Log{"done:8041"}));
  EXPECT_NE(printed.find("Can't load configuration: 0x8041"), std::string::npos) << printed;
}

TEST_F(Em2ProcessorEniLoader, CreateFailureIsReturnedAndNothingIsCalled) {
  V2P(v2sim_inject)("EcatMasterConfiguratorCreate", 1, ECAT_E_NOMEMORY);
  EXPECT_EQ(Load(Pool({})), ECAT_E_NOMEMORY);
  EXPECT_TRUE(log.empty());
  EXPECT_NE(printed.find("Can't create Configurator: 0x8001"), std::string::npos) << printed;
}

}  // namespace
}  // namespace em2_proc
