// The frame data logger and the task start against the real master over the
// simulated segment. The logger's file, trigger and rotation rows are fed by
// the test's slot writer (frames taken from a capture of the segment), which
// fills the logger's buffer the way the master does; the trigger reads the
// master's live image. The rows against the master's own feed and the task
// start run through the Python client over TCP; the log converted to pcap
// is decoded by tshark and compared with the segment's capture.
//
// The master's folder holds "%n%s": a '%' there is copied, never formatted.
// DataLoggerSlow.* (the 10 s exit wait) runs as its own slow test.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ecatmrpc/ecatmrpc.h"
#include "handlers/rpc_handler_frame.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "qel_test_support/ecat_tshark.h"
#include "rpc_alloc_switch.h"
#include "rpc_client.h"
#include "logger_slot_writer.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"
#include "qel_test_support/test_paths.h"

// Its own namespace: the program's files compile as one unit.
namespace ecatmrpc_logger_test {
namespace {

const bool kLoggerNoMemoryLock = setenv("ECATMRPC_TEST_NO_MLOCKALL", "1", 1) == 0;

using ecat_e2e::ChecksumOf;
using ecat_e2e::kInOutInputs;
using ecat_e2e::kInOutOutputs;
using ecat_e2e::Load32;

// ---- files

struct LoggedFrame {
  uint64_t stamp = 0;
  std::vector<uint8_t> bytes;  // the record behind the length (frame and trailing bytes)
};

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0;
}

uint64_t Load64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The records of an .emlog file; false when its header or a record is not
// whole and well-formed.
bool ReadEmlog(const std::string& path, std::vector<LoggedFrame>* frames, uint64_t* headerStamp = nullptr) {
  const std::vector<uint8_t> bytes = FileBytes(path);
  frames->clear();
  if (bytes.size() < kDataLoggerHeaderSize ||
      memcmp(bytes.data() + 8, kDataLoggerHeaderTail, sizeof kDataLoggerHeaderTail) != 0)
    return false;
  if (headerStamp != nullptr) *headerStamp = Load64(bytes.data());
  for (std::size_t at = kDataLoggerHeaderSize; at < bytes.size();) {
    if (at + kDataLoggerRecordAt > bytes.size()) return false;
    const uint32_t length = bytes[at + 8] | bytes[at + 9] << 8;
    if (at + kDataLoggerRecordAt + length > bytes.size()) return false;
    LoggedFrame frame;
    frame.stamp = Load64(&bytes[at]);
    frame.bytes.assign(&bytes[at + kDataLoggerRecordAt], &bytes[at + kDataLoggerRecordAt + length]);
    frames->push_back(std::move(frame));
    at += kDataLoggerRecordAt + length;
  }
  return true;
}

// The frames of a pcap file with nanosecond stamps, in order.
std::vector<std::vector<uint8_t>> ReadPcap(const std::string& path) {
  const std::vector<uint8_t> bytes = FileBytes(path);
  std::vector<std::vector<uint8_t>> frames;
  for (std::size_t at = 24; at + 16 <= bytes.size();) {
    const uint32_t length = Load32(&bytes[at + 8]);
    if (at + 16 + length > bytes.size()) break;
    frames.emplace_back(&bytes[at + 16], &bytes[at + 16 + length]);
    at += 16 + length;
  }
  return frames;
}

// ---- the server object with the test's feed and fault knobs

EcatSyncEvent* NoEvent() { return nullptr; }
uint32_t RefusedReset(uint32_t) { return ECAT_E_INVALIDARG; }

class LoggerServer : public CEcatSimpleMasterServer {
 public:
  LoggerServer(uint32_t master, bool testFeed, uint16_t port = 0)
      : CEcatSimpleMasterServer(port, 0, master, nullptr), testFeed_(testFeed) {}
  // The logger thread ends while this object's overrides are still there.
  ~LoggerServer() override {
    neverExit.store(false);
    StopServer();
  }

  void* BoundFunction(EcatRpcBound id) override {
    if (id == missing) return nullptr;
    if (id == kBound_EcatSyncCreateEvent && eventless) return reinterpret_cast<void*>(&NoEvent);
    if (id == kBound_EcatResetExtCtrlTaskHandler && refusedReset) return reinterpret_cast<void*>(&RefusedReset);
    return CEcatSimpleMasterServer::BoundFunction(id);
  }
  uint32_t EcatStartDataLogging(uint32_t master, uint8_t* buffer, uint32_t size, uint8_t mode) override {
    if (!testFeed_) return CEcatSimpleMasterServer::EcatStartDataLogging(master, buffer, size, mode);
    writer.Attach(buffer, size);
    return ECAT_S_NOERROR;
  }
  uint32_t EcatStopDataLogging(uint32_t master) override {
    if (!testFeed_) return CEcatSimpleMasterServer::EcatStopDataLogging(master);
    writer.Detach();
    return ECAT_S_NOERROR;
  }
  uint32_t EcatIsDataLoggingStarted(uint32_t master, uint8_t* started) override {
    if (!testFeed_) return CEcatSimpleMasterServer::EcatIsDataLoggingStarted(master, started);
    *started = writer.Attached() ? 1 : 0;
    return ECAT_S_NOERROR;
  }
  // With lateThread set, the logger thread waits for threadGo before it
  // does anything (a thread the machine ran late).
  uint32_t DataLoggerStartThread(void* (*function)(void*), void* argument) override {
    if (!lateThread) return CEcatSimpleMasterServer::DataLoggerStartThread(function, argument);
    lateFunction_ = function;
    lateArgument_ = argument;
    return CEcatSimpleMasterServer::DataLoggerStartThread(&LateThread, this);
  }
  uint8_t DataLoggerCheckExitEvent() override {
    return neverExit.load() ? 0 : CEcatSimpleMasterServer::DataLoggerCheckExitEvent();
  }
  uint32_t DataLoggerWaitThreadExit() override {
    return noWait ? ECAT_S_NOERROR : CEcatSimpleMasterServer::DataLoggerWaitThreadExit();
  }
  // With slowWrite set, the file's next write takes 20 ms (a disk that
  // stalled).
  // Every write counts in writes (the file itself is buffered).
  uint32_t EcatGenericFileWrite(void* file, const void* data, uint32_t length) override {
    writes.fetch_add(1);
    if (slowWrite.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return CEcatSimpleMasterServer::EcatGenericFileWrite(file, data, length);
  }
  uint32_t EcatGetMasterFolderName(uint32_t master, char* buffer, uint16_t* length) override {
    if (folder == nullptr) return CEcatSimpleMasterServer::EcatGetMasterFolderName(master, buffer, length);
    snprintf(buffer, *length, "%s", folder);
    return ECAT_S_NOERROR;
  }

  // The slots' own entry with every option.
  uint32_t Start(uint32_t decimation, uint32_t durationMs, uint32_t sizeLimit, uint32_t preTrigger, uint8_t type,
                 uint8_t options, uint16_t bitOffset, uint8_t selector, const uint8_t* reference,
                 const char* fileName = nullptr) {
    return StartLogginEx(Master(), 0, decimation, durationMs, sizeLimit, preTrigger, type, options, bitOffset,
                         selector, reference, fileName);
  }

  rpc_test::SlotWriter writer;
  EcatRpcBound missing = kBoundCount;
  bool eventless = false;
  bool refusedReset = false;
  bool noWait = false;
  const char* folder = nullptr;
  std::atomic<bool> neverExit{false};
  bool lateThread = false;
  std::atomic<bool> threadGo{false};
  std::atomic<bool> slowWrite{false};
  std::atomic<uint32_t> writes{0};

 private:
  static void* LateThread(void* self) {
    auto* server = static_cast<LoggerServer*>(self);
    while (!server->threadGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server->lateFunction_(server->lateArgument_);
  }

  bool testFeed_;
  void* (*lateFunction_)(void*) = nullptr;
  void* lateArgument_ = nullptr;
};

// ---- requests

struct Arg {
  uint32_t type;
  uint32_t dir;
  uint32_t value;
  std::vector<uint8_t> bytes;
};
Arg Num(uint32_t value, uint32_t dir = kRpcDirIn) { return {kRpcTypeUInt32, dir, value, {}}; }
Arg Bytes(std::vector<uint8_t> bytes, uint32_t dir = kRpcDirIn) { return {kRpcTypeBytes, dir, 0, std::move(bytes)}; }
Arg Text(const std::string& text) {
  return {kRpcTypeText, kRpcDirIn, 0, std::vector<uint8_t>(text.begin(), text.end() + 1)};
}

// The request of code with the master index, as the job thread runs it.
std::unique_ptr<CRPCCommand> Command(CRPCExecutor& server, uint32_t code, uint32_t index, const std::vector<Arg>& args) {
  rpc_test::RpcClientRequest request("Command");
  request.AddNumber(kRpcIdCustom + 0, kRpcTypeUInt32, kRpcDirIn, code);
  request.AddNumber(kRpcIdCustom + 1, kRpcTypeUInt32, kRpcDirOut, 0x5555);
  request.AddNumber(kRpcIdCustom + 2, kRpcTypeObject, code == 0 ? kRpcDirOut : kRpcDirIn, index);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const uint32_t id = kRpcIdCustom + 3 + static_cast<uint32_t>(i);
    const Arg& a = args[i];
    if (a.type == kRpcTypeUInt32)
      request.AddNumber(id, a.type, a.dir, a.value);
    else if (a.type == kRpcTypeText)
      request.AddText(id, a.type, a.dir, a.bytes.data());
    else
      request.AddArray(id, a.type, a.dir, a.bytes.data(), static_cast<uint32_t>(a.bytes.size()));
  }
  auto command = rpc_test::ReceivedCommand(request.Frame());
  std::lock_guard<std::recursive_mutex> guard(server.Lock());
  EXPECT_EQ(server.ProcessCommand(*command), 0u) << code;
  return command;
}

template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- the fixture: the master Operational (no control task of the
// fixture's own), its folder holding "%n%s"

class LoggerEndToEnd : public ecat_e2e::ApiEndToEnd {
 protected:
  LoggerEndToEnd() { exchanging_ = false; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    parent_ = dir_;
    dir_ += "/log%n%s";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    loggers_.clear();
    if (api_.destroy != nullptr && master_ != 0) {
      api_.stop(master_);
      api_.disconnect(master_);
      api_.free(master_);
      master_ = 0;
    }
    if (api_.destroy != nullptr) api_.destroy();
    down_ = true;
    // Every log file of the folder goes with it.
    if (DIR* folder = opendir(dir_.c_str())) {
      while (dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.') unlink((dir_ + "/" + entry->d_name).c_str());
      closedir(folder);
    }
    ApiEndToEnd::TearDown();
    rmdir(parent_.c_str());
    ReleaseSegment();
  }

  // Operational with extra INI text (the library started afresh).
  void BringUp(const std::string& extraIni = "") {
    eni_ = Eni();
    ASSERT_EQ(api_.init((Ini() + extraIni).c_str()), 0u);
    ASSERT_EQ(api_.create(&master_), 0u);
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(LoadInChunks(master_, eni_), 0u);
    ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
    ASSERT_EQ(api_.requestState(master_, ecat_e2e::kOperational), 0u);
    ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound));
  }

  LoggerServer& Serve(bool testFeed = true, uint16_t port = 0) {
    loggers_.push_back(std::make_unique<LoggerServer>(master_, testFeed, port));
    LoggerServer& server = *loggers_.back();
    EXPECT_EQ(server.StartServer(), 0u);
    auto created = Command(server, 0, 0, {});
    index_ = created->GetRcvCustomParam(2)->value;
    return server;
  }
  uint32_t Result(LoggerServer& server, uint32_t code, const std::vector<Arg>& args) {
    return Command(server, code, index_, args)->GetRcvCustomParam(1)->value;
  }
  uint32_t Started(LoggerServer& server) {
    auto answer = Command(server, 101, index_, {Num(0, kRpcDirOut)});
    EXPECT_EQ(answer->GetRcvCustomParam(1)->value, 0u);
    return answer->GetRcvCustomParam(3)->value;
  }

  template <typename F>
  F Export(const char* name) {
    return reinterpret_cast<F>(dlsym(library_, name));
  }
  // Frames of the running segment: a short capture of its exchange.
  std::vector<std::vector<uint8_t>> CapturedFrames(std::size_t wanted) {
    const std::string path = dir_ + "/capture.pcap";
    std::vector<std::vector<uint8_t>> frames;
    // Longer each time a starved machine gave the cycle too few turns.
    for (int attempt = 1; attempt <= 10 && frames.size() < wanted; ++attempt) {
      EXPECT_TRUE(driver_->Capture(path.c_str()));
      std::this_thread::sleep_for(std::chrono::milliseconds(60 * attempt));
      EXPECT_TRUE(driver_->StopCapture());
      frames = ReadPcap(path);
    }
    unlink(path.c_str());
    EXPECT_GE(frames.size(), wanted);
    frames.resize(std::min(frames.size(), wanted));
    return frames;
  }
  // The 4-byte output of the in-out slave; the inputs show its checksum
  // once the segment applied it.
  void SetOutputsAndWait(uint32_t pattern) {
    uint8_t bytes[4], mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ecat_e2e::Store32(bytes, pattern);
    ASSERT_EQ(Export<decltype(&EcatSetOutputs)>("EcatSetOutputs")(master_, kInOutOutputs, bytes, mask, 4), 0u);
    ASSERT_TRUE(Eventually([&] {
      uint8_t inputs[4] = {};
      return Export<decltype(&EcatGetInputs)>("EcatGetInputs")(master_, kInOutInputs + 4, inputs, 4) == 0 &&
             Load32(inputs) == ChecksumOf(pattern);
    }));
  }
  std::string Log(const char* name = "logmqel.emlog") const { return dir_ + "/" + name; }

  std::string parent_;
  std::vector<std::unique_ptr<LoggerServer>> loggers_;
  uint32_t index_ = 0;
};

// ---- files through the slot writer

// Golden bytes of a run without options, then decimation, the size limit
// and the duration: each a run of its own over the same captured frames.
TEST_F(LoggerEndToEnd, FileRowsThroughTheSlotWriter) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& server = Serve();
  const auto frames = CapturedFrames(12);
  ASSERT_EQ(frames.size(), 12u);
  constexpr uint64_t kFirstStamp = 5000000000ull;

  struct Row {
    const char* name;
    uint32_t decimation, durationMs, sizeLimit;
    std::vector<std::size_t> written;  // indexes of the frames the file holds
    std::size_t fileSize;              // checked when not 0
    bool endsItself;                   // the run ends without a stop
  };
  const std::vector<Row> rows = {
      {"every frame", 0, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0, false},
      {"decimation 1", 1, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0, false},
      {"decimation 3: frames 1, 4, 7, ...", 3, 0, 0, {0, 3, 6, 9}, 0, false},
      {"size limit 20: the first 20 header bytes", 0, 0, 20, {}, 20, true},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(server.Start(row.decimation, row.durationMs, row.sizeLimit, 0, 0, 0, 0, 0, nullptr), 0u) << row.name;
    EXPECT_EQ(Started(server), 1u) << row.name;
    for (std::size_t i = 0; i < frames.size() && server.writer.Attached(); ++i)
      server.writer.Put(frames[i], kFirstStamp + i * 1000);
    if (row.endsItself) {
      EXPECT_TRUE(Eventually([&] { return server.IsLoggingActive() == 0; })) << row.name;
    } else {
      EXPECT_TRUE(Eventually([&] { return server.writer.Drained(); })) << row.name;
      EXPECT_EQ(Result(server, 100, {}), 0u) << row.name;
    }
    EXPECT_EQ(Started(server), 0u) << row.name;
    EXPECT_FALSE(server.writer.Attached()) << row.name << ": the feed stopped with the run";

    const std::vector<uint8_t> bytes = FileBytes(Log());
    if (row.fileSize != 0) {
      ASSERT_EQ(bytes.size(), row.fileSize) << row.name;
      const uint64_t stamp = kFirstStamp - 1000;
      for (std::size_t i = 0; i < std::min<std::size_t>(8, bytes.size()); ++i)
        EXPECT_EQ(bytes[i], static_cast<uint8_t>(stamp >> (8 * i))) << row.name;
      EXPECT_EQ(memcmp(bytes.data() + 8, kDataLoggerHeaderTail, bytes.size() - 8), 0) << row.name;
      continue;
    }
    std::vector<LoggedFrame> logged;
    uint64_t headerStamp = 0;
    ASSERT_TRUE(ReadEmlog(Log(), &logged, &headerStamp)) << row.name;
    EXPECT_EQ(headerStamp, kFirstStamp - 1000) << row.name;
    ASSERT_EQ(logged.size(), row.written.size()) << row.name;
    std::size_t expectedSize = kDataLoggerHeaderSize;
    for (std::size_t k = 0; k < logged.size(); ++k) {
      const std::size_t i = row.written[k];
      EXPECT_EQ(logged[k].stamp, kFirstStamp + i * 1000) << row.name << " record " << k;
      std::vector<uint8_t> record = frames[i];
      record.insert(record.end(), 4, 0);
      EXPECT_EQ(logged[k].bytes, record) << row.name << " record " << k;
      expectedSize += kDataLoggerRecordAt + record.size();
    }
    EXPECT_EQ(bytes.size(), expectedSize) << row.name;
  }

  // A duration ends the file by itself; a slot whose length reads 2000 sends
  // the reader back to slot 0.
  ASSERT_EQ(server.Start(0, 400, 0, 0, 0, 0, 0, 0, nullptr), 0u);
  EXPECT_TRUE(server.writer.Put(frames[0], kFirstStamp));
  ASSERT_EQ(server.writer.Write(frames[1], kFirstStamp + 1, 2000), rpc_test::SlotWriter::kWritten);
  server.writer.Rewind();
  EXPECT_TRUE(server.writer.Put(frames[2], kFirstStamp + 2));
  EXPECT_TRUE(Eventually([&] { return server.IsLoggingActive() == 0; })) << "the duration ended the run";
  std::vector<LoggedFrame> logged;
  ASSERT_TRUE(ReadEmlog(Log(), &logged));
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].stamp, kFirstStamp);
  EXPECT_EQ(logged[1].stamp, kFirstStamp + 2) << "the slot of length 2000 is never written";

  // A logger thread that first runs after the duration ended still writes
  // the frames the master handed over within it.
  server.lateThread = true;
  server.threadGo.store(false);
  ASSERT_EQ(server.Start(0, 1, 0, 0, 0, 0, 0, 0, nullptr), 0u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(server.writer.Put(frames[i], kFirstStamp + i));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the 1 ms
  server.threadGo.store(true);
  EXPECT_TRUE(Eventually([&] { return server.IsLoggingActive() == 0; })) << "the late thread ended the run";
  server.lateThread = false;
  logged.clear();
  ASSERT_TRUE(ReadEmlog(Log(), &logged)) << "the late thread's file";
  ASSERT_EQ(logged.size(), 3u) << "the late thread's file";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(logged[i].stamp, kFirstStamp + i);

  // A full disk ends the run, nothing loops.
  ASSERT_EQ(server.Start(0, 0, 0, 0, 0, 0, 0, 0, nullptr, "/dev/full"), 0u);
  for (std::size_t i = 0; i < 200 && server.writer.Attached(); ++i) server.writer.Put(frames[i % frames.size()], i + 1);
  EXPECT_TRUE(Eventually([&] { return server.IsLoggingActive() == 0; }));
  EXPECT_EQ(Started(server), 0u);
}

// Multi-file mode with a size limit of one record: the full limit ends the
// run (no next file that would wrap and overwrite the first), the first
// file stays whole.
TEST_F(LoggerEndToEnd, MultiFileSizeLimitEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& server = Serve();
  const auto frames = CapturedFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  const uint32_t oneRecord = kDataLoggerHeaderSize + kDataLoggerRecordAt + static_cast<uint32_t>(frames[0].size()) + 4;
  ASSERT_EQ(server.Start(0, 0, oneRecord, 0, 0, kDataLoggerMultiFile, 0, 0, nullptr), 0u);
  EXPECT_TRUE(Exists(Log("logmqel000.emlog"))) << "the first file opens with the run";
  for (uint64_t i = 0; i < 3 && server.writer.Attached(); ++i) server.writer.Put(frames[0], 1000000 + i);
  EXPECT_TRUE(Eventually([&] { return server.IsLoggingActive() == 0; })) << "the full limit ended the run";
  EXPECT_EQ(Started(server), 0u);
  std::vector<LoggedFrame> logged;
  ASSERT_TRUE(ReadEmlog(Log("logmqel000.emlog"), &logged));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].stamp, 1000000u);
  EXPECT_EQ(FileBytes(Log("logmqel000.emlog")).size(), oneRecord);
  EXPECT_FALSE(Exists(Log("logmqel001.emlog"))) << "no next file";
  EXPECT_FALSE(Exists(Log("logmqel.emlog")));
}

// ---- the trigger on the master's live image

// INTEGER16 "<" -3000 on the low half of the in-out slave's input checksum:
// the frames before it stay out of the file, the N last of them come first
// when it fires, then N more, then the file is done. The safe outputs'
// checksum stays above the reference, so a slave whose process-data watchdog
// fired while armed (a stalled segment, or a starved machine) fires nothing.
TEST_F(LoggerEndToEnd, TriggerWritesTheFramesBeforeItThenTheFrameLimit) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& server = Serve();
  const auto frames = CapturedFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  constexpr int16_t kReference = -3000;
  ASSERT_GE(static_cast<int16_t>(ChecksumOf(0)), kReference) << "the safe outputs would fire the trigger";
  // Outputs whose checksum's low half is not below the reference, and ones where it is.
  uint32_t high = 1, low = 1;
  while (static_cast<int16_t>(ChecksumOf(high)) < kReference) ++high;
  while (static_cast<int16_t>(ChecksumOf(low)) >= kReference) ++low;
  constexpr uint32_t kN = 5;
  uint8_t reference[8] = {};
  memcpy(reference, &kReference, sizeof kReference);
  const uint16_t checksumBits = (kInOutInputs + 4) * 8;

  struct Row {
    const char* name;
    bool stallWhileArmed;  // the segment stops answering for 200 ms: the slave's watchdog fires
  };
  const Row rows[] = {{"armed, then fired", false}, {"a watchdog fired while armed", true}};
  uint64_t stamp = 100;
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(SetOutputsAndWait(high));
    server.writes.store(0);
    ASSERT_EQ(server.Start(0, 0, 0, kN, kTriggerInteger16, kTriggerLess, checksumBits, 1, reference), 0u) << row.name;
    const uint64_t first = stamp;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(server.writer.Put(frames[0], stamp++)) << row.name;
    EXPECT_TRUE(Eventually([&] { return server.writer.Drained(); })) << row.name;
    if (row.stallWhileArmed) {
      const uint32_t firings = WatchdogFirings();
      driver_->WithSegment([](ecatsim::Segment&) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
      ASSERT_TRUE(WaitFor([&] { return WatchdogFirings() != firings; }, std::chrono::seconds(20))) << row.name;
      ASSERT_TRUE(WaitFor([&] { return AllOperational(); }, kOperationalBound)) << row.name;
      ASSERT_NO_FATAL_FAILURE(SetOutputsAndWait(high));
    }
    EXPECT_EQ(server.writes.load(), 0u) << row.name << ": armed, nothing written";

    ASSERT_NO_FATAL_FAILURE(SetOutputsAndWait(low));
    // Fired: the frames before it are being written; the next ones follow them.
    ASSERT_TRUE(Eventually([&] { return server.writes.load() > 0; })) << row.name;
    for (int i = 0; i < 20000 && server.writer.Attached(); ++i) {
      server.writer.Put(frames[0], stamp++);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(Eventually([&] { return server.IsLoggingActive() == 0; })) << row.name << ": the frame limit ends it";
    std::vector<LoggedFrame> logged;
    ASSERT_TRUE(ReadEmlog(Log(), &logged)) << row.name;
    ASSERT_EQ(logged.size(), 2 * kN) << row.name;
    for (uint64_t k = 0; k < logged.size(); ++k) EXPECT_EQ(logged[k].stamp, first + kN + k) << row.name << " " << k;
  }

  // With a duration too: the trigger fires at once, the first write stalls
  // past the duration, and the frames already handed over are written up to
  // the frame limit, no further. The condition is on the outputs, which
  // this test holds: a slave's watchdog firing meanwhile changes nothing.
  ASSERT_NO_FATAL_FAILURE(SetOutputsAndWait(low));
  uint8_t lowOutputs[8] = {};
  memcpy(lowOutputs, &low, sizeof low);
  server.lateThread = true;
  server.threadGo.store(false);
  ASSERT_EQ(server.Start(0, 1, 0, kN, kTriggerUnsigned32, kTriggerEqual, kInOutOutputs * 8, 0, lowOutputs), 0u);
  for (uint64_t i = 0; i < 2 * kN; ++i) ASSERT_TRUE(server.writer.Put(frames[0], 200 + i));
  server.slowWrite.store(true);
  server.threadGo.store(true);
  EXPECT_TRUE(Eventually([&] { return server.IsLoggingActive() == 0; })) << "the duration ends the file";
  server.lateThread = false;
  std::vector<LoggedFrame> logged;
  ASSERT_TRUE(ReadEmlog(Log(), &logged));
  ASSERT_EQ(logged.size(), kN) << "frames past the limit written";
  for (uint64_t k = 0; k < logged.size(); ++k) EXPECT_EQ(logged[k].stamp, 200 + k) << k;
}

// The other conditions: fired or not, on inputs and on outputs.
TEST_F(LoggerEndToEnd, TriggerTable) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& server = Serve();
  const auto frames = CapturedFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  uint32_t nan = 1;
  while (!std::isnan([&] {
    const uint32_t bits = ChecksumOf(nan);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
  }()))
    ++nan;
  const uint32_t pattern = 0x12345678u;

  struct Row {
    const char* name;
    uint32_t outputs;  // written before the start
    uint8_t type, op;
    uint32_t reference;
    uint16_t bitOffset;
    uint8_t selector;
    bool fires;
  };
  const uint16_t checksumBits = (kInOutInputs + 4) * 8, outputBits = kInOutOutputs * 8;
  const Row rows[] = {
      {"REAL32 op 7 on a NaN", nan, kTriggerReal32, kTriggerNotANumber, 0, checksumBits, 1, true},
      {"REAL32 op 7 on a number", pattern, kTriggerReal32, kTriggerNotANumber, 0, checksumBits, 1,
       std::isnan(std::bit_cast<float>(ChecksumOf(pattern)))},
      {"UNSIGNED32 op 7", nan, kTriggerUnsigned32, kTriggerNotANumber, 0, checksumBits, 1, false},
      {"BOOLEAN op 3 never", pattern, kTriggerBoolean, kTriggerLess, 1, checksumBits, 1, false},
      {"BOOLEAN op 2", pattern, kTriggerBoolean, kTriggerNotEqual, ChecksumOf(pattern) & 1, checksumBits, 1, false},
      {"BOOLEAN op 1", pattern, kTriggerBoolean, kTriggerEqual, ChecksumOf(pattern) & 1, checksumBits, 1, true},
      {"unknown type 9 never", pattern, 9, kTriggerEqual, 0, checksumBits, 1, false},
      {"unknown operator 8 never", pattern, kTriggerUnsigned32, 8, ChecksumOf(pattern), checksumBits, 1, false},
      {"UNSIGNED32 == on the outputs", pattern, kTriggerUnsigned32, kTriggerEqual, pattern, outputBits, 0, true},
      {"UNSIGNED32 != on the outputs", pattern, kTriggerUnsigned32, kTriggerNotEqual, pattern, outputBits, 0, false},
      {"INTEGER32 >= on the inputs", pattern, kTriggerInteger32, kTriggerGreaterOrEqual,
       ChecksumOf(pattern), checksumBits, 1, true},
      {"a variable past the inputs never", pattern, kTriggerUnsigned32, kTriggerEqual, 0, 0xFFF0, 1, false},
      {"a variable past the outputs never", pattern, kTriggerUnsigned32, kTriggerEqual, 0, 0xFFF0, 0, false},
  };
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(SetOutputsAndWait(row.outputs));
    uint8_t reference[8] = {};
    memcpy(reference, &row.reference, sizeof row.reference);
    ASSERT_EQ(server.Start(0, 0, 0, 0, row.type, row.op, row.bitOffset, row.selector, reference), 0u) << row.name;
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(server.writer.Put(frames[0], 1 + i)) << row.name;
    EXPECT_TRUE(Eventually([&] { return server.writer.Drained(); })) << row.name;
    EXPECT_EQ(Started(server), 1u) << row.name << ": armed or writing until stopped";
    EXPECT_EQ(Result(server, 100, {}), 0u);
    // Fired at the first check: the frames behind it are in the closed file.
    EXPECT_EQ(!FileBytes(Log()).empty(), row.fires) << row.name;
  }
}

// ---- results of the start, the slots and the thread start

TEST_F(LoggerEndToEnd, StartResults) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& server = Serve();
  uint8_t started = 7;
  EXPECT_EQ(server.IsDataLoggingStarted(0, nullptr), 0x8015u);
  EXPECT_EQ(server.IsDataLoggingStarted(0, &started), 0u);
  EXPECT_EQ(started, 0u);

  const std::string longName(300, 'x');
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<uint32_t()> start;
    uint32_t code;
    std::string printed;  // on the standard error stream
  };
  const std::vector<Row> rows = {
      {"file not opened", nullptr, [&] { return server.Start(0, 0, 0, 0, 0, 0, 0, 0, nullptr, "/no/such/x.emlog"); },
       0x8050u, ""},
      {"name over 255", nullptr, [&] { return server.Start(0, 0, 0, 0, 0, 0, 0, 0, nullptr, longName.c_str()); },
       0x8027u, ""},
      {"empty folder", [&] { server.folder = ""; }, [&] { return server.StartLoggin(master_, 0); }, 0x8050u, ""},
      {"folder over 255", [&] { server.folder = longName.c_str(); }, [&] { return server.StartLoggin(master_, 0); },
       0x8027u, ""},
      {"buffer not allocated", [&] { rpc_test::FailAllocationAfter(0); },
       [&] { return server.StartLoggin(master_, 0); }, 0x8001u, ""},
      {"pre-trigger store not allocated", [&] { rpc_test::FailAllocationAfter(1); },
       [&] { return server.Start(0, 0, 0, 4, kTriggerUnsigned8, kTriggerEqual, 0, 1, nullptr); }, 0x8001u, ""},
      {"EcatSyncCreateEvent missing", [&] { server.missing = kBound_EcatSyncCreateEvent; },
       [&] { return server.StartLoggin(master_, 0); }, 0x8015u, ""},
      {"EcatSyncResetEvent missing", [&] { server.missing = kBound_EcatSyncResetEvent; },
       [&] { return server.StartLoggin(master_, 0); }, 0x8004u, ""},
      // A fresh server object: the first start creates the event.
      {"no confirmation event", nullptr,
       [&] {
         LoggerServer fresh(master_, true);
         EXPECT_EQ(fresh.StartServer(), 0u);
         fresh.eventless = true;
         return fresh.StartLoggin(master_, 0);
       },
       0x8001u, "DataLogger: Invalid thread creation"},
  };
  // A store whose size wraps a 32-bit size (64-bit sanitizer builds abort
  // on such a request instead of failing it).
  if (sizeof(size_t) == 4) {
    EXPECT_EQ(server.Start(0, 0, 0, 0xFFFFFFFFu, kTriggerUnsigned8, kTriggerEqual, 0, 1, nullptr), 0x8001u);
  }
  for (const Row& row : rows) {
    if (row.arrange) row.arrange();
    testing::internal::CaptureStderr();
    EXPECT_EQ(row.start(), row.code) << row.name;
    const std::string printed = testing::internal::GetCapturedStderr();
    rpc_test::StopFailingAllocations();
    server.folder = nullptr;
    server.missing = kBoundCount;
    server.eventless = false;
    EXPECT_NE(printed.find(row.printed), std::string::npos) << row.name << ": " << printed;
    EXPECT_EQ(server.IsLoggingActive(), 0u) << row.name;
    EXPECT_FALSE(server.writer.Attached()) << row.name << ": no feed left";
    // Nothing left behind: the next start runs.
    ASSERT_EQ(server.StartLoggin(master_, 0), 0u) << row.name;
    EXPECT_EQ(Result(server, 100, {}), 0u);
  }

  // A run still active after the stop (its thread does not end, the wait
  // does not wait): 0x802F; then stopped for real.
  ASSERT_EQ(server.StartLoggin(master_, 0), 0u);
  server.neverExit.store(true);
  server.noWait = true;
  EXPECT_EQ(server.StartLoggin(master_, 0), 0x802Fu);
  server.neverExit.store(false);
  server.noWait = false;
  EXPECT_EQ(server.StopLoggin(), 0u);
  EXPECT_EQ(server.IsLoggingActive(), 0u);

  // A master whose cycle does not run: 0x803A.
  ASSERT_EQ(api_.stop(master_), 0u);
  EXPECT_EQ(server.StartLoggin(master_, 0), 0x803Au);
  EXPECT_EQ(server.IsLoggingActive(), 0u);
  ASSERT_EQ(api_.start(master_, 1000, 1000), 0u);
  EXPECT_EQ(server.StartLoggin(master_, 0), 0u);
}

// Code 99, 100, 101 and 111 over the rows: arguments checked, state reported.
TEST_F(LoggerEndToEnd, Rows) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& server = Serve();
  EXPECT_EQ(Started(server), 0u);
  EXPECT_EQ(Result(server, 99, {Num(0)}), 0u);
  EXPECT_EQ(Started(server), 1u);
  EXPECT_EQ(Result(server, 99, {Num(0)}), 0u) << "a second start replaces the run";
  EXPECT_EQ(Result(server, 100, {}), 0u);
  EXPECT_EQ(Started(server), 0u);
  EXPECT_EQ(Result(server, 100, {}), 0u) << "a stop without a run";

  const auto ex = [](uint32_t bitOffset, std::vector<uint8_t> reference) {
    return std::vector<Arg>{Num(0), Num(3), Num(0), Num(0), Num(2),  Num(kTriggerUnsigned8),
                            Num(kTriggerEqual), Num(bitOffset), Num(1), Bytes(std::move(reference))};
  };
  EXPECT_EQ(Result(server, 111, ex(0x10000, {0})), 0x8002u) << "bit offset above 16 bits";
  EXPECT_EQ(Result(server, 99, {Num(0x100)}), 0x8002u) << "mode above 8 bits";
  EXPECT_EQ(Result(server, 99, {}), 0x8002u);
  EXPECT_EQ(Started(server), 0u);
  EXPECT_EQ(Result(server, 111, ex(16, {})), 0u) << "no reference bytes";
  EXPECT_EQ(Started(server), 1u);
  EXPECT_EQ(Result(server, 111, ex(16, std::vector<uint8_t>(20, 1))), 0u) << "more than 8 reference bytes";
  EXPECT_EQ(Result(server, 100, {}), 0u);
  EXPECT_EQ(Started(server), 0u);
}

// A writer at full rate while the job thread starts and stops runs.
TEST_F(LoggerEndToEnd, StartAndStopUnderAWriterAtFullRate) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& server = Serve();
  const auto frames = CapturedFrames(4);
  ASSERT_FALSE(frames.empty());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    for (uint64_t i = 1; !stop.load(); ++i) {
      if (server.writer.Write(frames[i % frames.size()], i) == rpc_test::SlotWriter::kWritten) written.fetch_add(1);
    }
  });
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(server.StartLogginEx(master_, 0, round % 3, 0, round == 5 ? 4000 : 0, 0, 0,
                                   round % 2 != 0 ? kDataLoggerMultiFile : 0, 0, 0, nullptr, nullptr),
              0u)
        << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(server.StopLoggin(), 0u);
    EXPECT_EQ(server.IsLoggingActive(), 0u);
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(written.load(), 0u);
}

// A logger that lags behind a master writing at full rate: the master writes
// over slots it has not taken, some while it copies them; every record in
// the file is still one whole frame.
TEST_F(LoggerEndToEnd, ALaggingLoggerWritesNoTornRecord) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& server = Serve();
  // Frame k: its length and every byte follow from k (its stamp).
  const auto frameOf = [](uint64_t k) {
    return std::vector<uint8_t>(60 + k * 7 % 1400, static_cast<uint8_t>(k));
  };
  ASSERT_EQ(server.Start(0, 0, 0, 0, 0, 0, 0, 0, nullptr), 0u);
  uint64_t k = 1;
  for (; k <= 5000 && server.writer.Overwrite(frameOf(k), k); ++k) {
  }
  EXPECT_EQ(Result(server, 100, {}), 0u);
  ASSERT_GT(k, 5000u) << "the feed stopped early";
  std::vector<LoggedFrame> logged;
  ASSERT_TRUE(ReadEmlog(Log(), &logged));
  EXPECT_FALSE(logged.empty());
  std::size_t torn = 0;
  for (const LoggedFrame& frame : logged) {
    std::vector<uint8_t> whole = frameOf(frame.stamp);
    whole.insert(whole.end(), 4, 0);
    if (frame.bytes != whole && torn++ == 0)
      ADD_FAILURE() << "record of frame " << frame.stamp << ": " << frame.bytes.size() << " bytes, not its frame";
  }
  EXPECT_EQ(torn, 0u) << "of " << logged.size() << " records";
}

// A logger thread that never confirms: after 10 s the timeout line, the
// thread cancelled, and its run finished by the stop, so that logging
// starts again.
class DataLoggerSlow : public LoggerEndToEnd {};

TEST_F(DataLoggerSlow, CancelledLoggerLeavesLoggingUsable) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& server = Serve();
  ASSERT_EQ(server.StartLoggin(master_, 0), 0u);
  server.neverExit.store(true);
  testing::internal::CaptureStdout();
  // Measured on the clock of the wait's deadline, the wall clock, which may
  // be adjusted against the steady one while the wait lasts.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(Result(server, 100, {}), 0u);
  const auto waited = std::chrono::system_clock::now() - before;
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_NE(printed.find("DataLoggerWaitThreadExit: WaitEvent: timeout, 0x"), std::string::npos) << printed;
  EXPECT_EQ(Started(server), 0u);
  EXPECT_FALSE(server.writer.Attached()) << "the feed stopped";
  server.neverExit.store(false);
  EXPECT_EQ(Result(server, 99, {Num(0)}), 0u);
  EXPECT_EQ(Started(server), 1u);
  EXPECT_EQ(Result(server, 100, {}), 0u);
}

// ---- the master's own feed and the task start through the Python client

std::string TaskListValue() {
  return std::string(ECATMRPC_TEST_TASK) + ";" + ECATMRPC_TEST_TASK_NONE + ";" + ECATMRPC_TEST_TASK_NO_ENTRY +
         "; /no/such/libtask.so";
}
std::string TaskList() { return "[QELMasterRPC]\nProcessTaskList=\"" + TaskListValue() + "\"\n"; }

// The task library's own counters, without keeping it loaded.
uint32_t TaskCalls() {
  void* library = dlopen(ECATMRPC_TEST_TASK, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return 0;
  const auto calls = reinterpret_cast<uint32_t (*)()>(dlsym(library, "QelTestTaskCalls"));
  const uint32_t n = calls != nullptr ? calls() : 0;
  dlclose(library);
  return n;
}
bool Loaded(const char* path) {
  void* library = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
}
void SetTaskPattern(uint32_t offset, uint32_t pattern) {
  void* library = dlopen(ECATMRPC_TEST_TASK, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  reinterpret_cast<void (*)(uint32_t, uint32_t)>(dlsym(library, "QelTestTaskSetPattern"))(offset, pattern);
  dlclose(library);
}

// The list as the INI holds it: an unquoted value ends at ';', a quoted one
// keeps them all; a list the master's field would cut refuses the start.
TEST_F(LoggerEndToEnd, TaskListAsWritten) {
  const std::string longList = "\"" + std::string(kRpcTaskListMax - 10, 'a') + ";/opt/tasks/libtask.so\"";
  struct Row {
    std::string value;
    uint32_t start;
    std::string listed;
  } const rows[] = {
      {"\"a;b\"", 0, "a;b"},
      {"a;b", 0, "a"},
      {"\"" + std::string(kRpcTaskListMax - 1, 'a') + "\"", 0, std::string(kRpcTaskListMax - 1, 'a')},
      {longList, ECAT_E_BUFFERSIZE, ""},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(api_.init((Ini() + "[QELMasterRPC]\nProcessTaskList=" + row.value + "\n").c_str()), 0u) << row.value;
    {
      LoggerServer server(0, false);
      EXPECT_EQ(server.StartServer(), row.start) << row.value;
      if (row.start == 0) {
        const uint32_t master = Command(server, 0, 0, {})->GetRcvCustomParam(2)->value;
        auto list = Command(server, 116, master, {Bytes(std::vector<uint8_t>(600, 0xEE), kRpcDirInOut)});
        EXPECT_EQ(list->GetRcvCustomParam(1)->value, 0u) << row.value;
        EXPECT_EQ(std::string(static_cast<const char*>(list->GetRcvCustomParam(3)->pointer)), row.listed);
      }
    }
    api_.destroy();
  }
  ASSERT_EQ(api_.init(Ini().c_str()), 0u);
}

TEST_F(LoggerEndToEnd, TaskStartTable) {
  ASSERT_NO_FATAL_FAILURE(BringUp(TaskList()));
  LoggerServer& server = Serve();

  auto list = Command(server, 116, index_, {Bytes(std::vector<uint8_t>(600, 0xEE), kRpcDirInOut)});
  EXPECT_EQ(list->GetRcvCustomParam(1)->value, 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(list->GetRcvCustomParam(3)->pointer)), TaskListValue());
  auto cut = Command(server, 116, index_, {Bytes(std::vector<uint8_t>(8, 0xEE), kRpcDirInOut)});
  EXPECT_EQ(std::string(static_cast<const char*>(cut->GetRcvCustomParam(3)->pointer)), TaskListValue().substr(0, 7));

  struct Row {
    const char* name;
    std::string file;
    uint32_t code;
  };
  const Row refused[] = {
      {"unlisted name", "libecatmrpc_test_task.so", 0x8002u},
      {"a path up the tree", "../x.so", 0x8002u},
      {"an absolute name not listed", ECATMRPC_TEST_TASK + std::string("x"), 0x8002u},
      {"the listed name with a blank", std::string(" ") + ECATMRPC_TEST_TASK, 0x8002u},
      {"listed, missing on disk", "/no/such/libtask.so", 0x8050u},
      {"listed, no GetProcessTaskPtr", ECATMRPC_TEST_TASK_NO_ENTRY, 0x8002u},
      {"listed, GetProcessTaskPtr gives none", ECATMRPC_TEST_TASK_NONE, 0x8002u},
      {"no name", "", 0x8002u},
  };
  for (const Row& row : refused) {
    EXPECT_EQ(Result(server, 45, {Num(1), Text(row.file)}), row.code) << row.name;
    for (const char* path : {ECATMRPC_TEST_TASK, ECATMRPC_TEST_TASK_NONE, ECATMRPC_TEST_TASK_NO_ENTRY})
      EXPECT_FALSE(Loaded(path)) << row.name << ": nothing stays loaded";
  }

  // The listed task runs once per bus cycle and its outputs reach the
  // segment.
  ASSERT_EQ(Result(server, 45, {Num(1), Text(ECATMRPC_TEST_TASK)}), 0u);
  ASSERT_NO_FATAL_FAILURE(SetTaskPattern(kInOutOutputs, 0x5AA5C33Cu));
  const uint32_t before = TaskCalls();
  EXPECT_TRUE(Eventually([&] { return TaskCalls() >= before + 50; }));
  EXPECT_TRUE(WaitFor(
      [&] {
        std::array<uint8_t, 4> bytes{};
        driver_->WithSegment([&](ecatsim::Segment& s) { s.AppliedOutputs(0, 0x1100, bytes); });
        return Load32(bytes.data()) == 0x5AA5C33Cu;
      },
      std::chrono::seconds(20)));
  // Another listed name keeps the first library's task.
  EXPECT_EQ(Result(server, 45, {Num(1), Text(ECATMRPC_TEST_TASK_NONE)}), 0u);
  EXPECT_FALSE(Loaded(ECATMRPC_TEST_TASK_NONE));
  const uint32_t still = TaskCalls();
  EXPECT_TRUE(Eventually([&] { return TaskCalls() >= still + 20; }));

  // Flag 0: removed and unloaded; again: the reset's answer.
  EXPECT_EQ(Result(server, 45, {Num(0), Text("")}), 0u);
  EXPECT_FALSE(Loaded(ECATMRPC_TEST_TASK));
  EXPECT_EQ(Result(server, 45, {Num(0), Text("")}), 0u);

  // A removal the master refuses keeps the library: the task may still run.
  ASSERT_EQ(Result(server, 45, {Num(1), Text(ECATMRPC_TEST_TASK)}), 0u);
  server.refusedReset = true;
  EXPECT_EQ(Result(server, 45, {Num(0), Text("")}), 0x8002u);
  server.refusedReset = false;
  EXPECT_TRUE(Loaded(ECATMRPC_TEST_TASK));
  const uint32_t kept = TaskCalls();
  EXPECT_TRUE(Eventually([&] { return TaskCalls() >= kept + 20; }));
  EXPECT_EQ(Result(server, 45, {Num(0), Text("")}), 0u);
  EXPECT_FALSE(Loaded(ECATMRPC_TEST_TASK));

  // The host's own start is trusted: any name.
  EXPECT_EQ(EcatMasterServerStartTask(nullptr, 1, ECATMRPC_TEST_TASK), 0x8002u);
  EXPECT_EQ(server.StartProcessTask(ECATMRPC_TEST_TASK), 0u);
  EXPECT_TRUE(Loaded(ECATMRPC_TEST_TASK));
  EXPECT_EQ(server.StopProcessTask(), 0u);
  EXPECT_FALSE(Loaded(ECATMRPC_TEST_TASK));
}

// Two servers on two masters share the library: one stopping its task
// leaves the other's running; the last one unloads it.
TEST_F(LoggerEndToEnd, TaskLibrarySharedByTwoMasters) {
  ASSERT_NO_FATAL_FAILURE(BringUp(TaskList() + "[second]\nDefaultFolder=" + dir_ + "\n"));
  LoggerServer& first = Serve();
  // A second master of its own (not connected: its task is installed, not
  // run).
  uint32_t idle = 0;
  ASSERT_EQ(Export<decltype(&EcatCreateMasterEx)>("EcatCreateMasterEx")("second", &idle), 0u);
  ASSERT_NE(idle, master_);
  {
    LoggerServer second(idle, true);
    ASSERT_EQ(second.StartServer(), 0u);
    ASSERT_EQ(first.StartProcessTask(ECATMRPC_TEST_TASK), 0u);
    ASSERT_EQ(second.StartProcessTask(ECATMRPC_TEST_TASK), 0u);
    EXPECT_EQ(second.StopProcessTask(), 0u);
    EXPECT_TRUE(Loaded(ECATMRPC_TEST_TASK)) << "the other master still runs the task";
    const uint32_t before = TaskCalls();
    EXPECT_TRUE(Eventually([&] { return TaskCalls() >= before + 50; }));
  }
  EXPECT_EQ(first.StopProcessTask(), 0u);
  EXPECT_FALSE(Loaded(ECATMRPC_TEST_TASK));
  EXPECT_EQ(api_.free(idle), 0u);
}

// The master feeds one logger: a second server's start gets the master's
// refusal and leaves the first one's run alone.
TEST_F(LoggerEndToEnd, MasterRefusesASecondFeed) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  LoggerServer& first = Serve(false);
  LoggerServer& second = Serve(false);
  ASSERT_EQ(first.StartLoggin(master_, 0), 0u);
  EXPECT_EQ(second.StartLoggin(master_, 0), 0x803Fu);
  EXPECT_EQ(second.IsLoggingActive(), 0u);
  uint8_t feeding = 0;
  EXPECT_EQ(Export<decltype(&EcatIsDataLoggingStarted)>("EcatIsDataLoggingStarted")(master_, &feeding), 0u);
  EXPECT_EQ(feeding, 1u) << "the first run keeps its feed";
  EXPECT_EQ(first.IsLoggingActive(), 1u);
  // The header goes out with the first frame: a run stopped before it took
  // one (a slow emulated machine) leaves an empty file.
  EXPECT_TRUE(Eventually([&] { return FileBytes(Log()).size() > kDataLoggerHeaderSize; }))
      << "the first run goes on logging";
  EXPECT_EQ(first.StopLoggin(), 0u);
  EXPECT_EQ(Export<decltype(&EcatIsDataLoggingStarted)>("EcatIsDataLoggingStarted")(master_, &feeding), 0u);
  EXPECT_EQ(feeding, 0u);
  std::vector<LoggedFrame> logged;
  EXPECT_TRUE(ReadEmlog(Log(), &logged));
}

// The master's own feed, driven by the Python client over TCP with the
// listed task running: the log converted to pcap is decoded by tshark as
// well-formed EtherCAT, and its frames are those of the segment's capture.
TEST_F(LoggerEndToEnd, MasterFeedThroughThePythonClient) {
  ASSERT_NO_FATAL_FAILURE(BringUp(TaskList() + "RpcBindAddress=127.0.0.1\n"));
  const uint16_t port = rpc_test::FreeTcpPort();
  LoggerServer& server = Serve(false, port);
  const std::string capture = dir_ + "/segment.pcap", converted = dir_ + "/log.pcap";
  ASSERT_TRUE(driver_->Capture(capture.c_str()));
  const std::string command = std::string(ECATMRPC_PYTHON) + " " + ECATMRPC_LOGGER_SCRIPT + " " +
                              std::to_string(port) + " " + ECATMRPC_TEST_TASK;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  // Frames sent before the logging stopped may still wait for the segment
  // thread (a loaded machine): the capture ends once it has taken more.
  const uint32_t stopped = Processed();
  EXPECT_TRUE(Eventually([&] { return Processed() >= stopped + 8; }));
  ASSERT_TRUE(driver_->StopCapture());

  // The listed task runs once per bus cycle.
  const uint32_t before = TaskCalls();
  EXPECT_TRUE(Eventually([&] { return TaskCalls() >= before + 50; }));
  EXPECT_EQ(server.StopProcessTask(), 0u);

  std::vector<LoggedFrame> logged;
  ASSERT_TRUE(ReadEmlog(Log(), &logged));
  ASSERT_GT(logged.size(), 50u) << "about 300 cycles logged";
  const std::vector<std::vector<uint8_t>> captured = ReadPcap(capture);
  // Every logged frame is one the wire carried. (Position in the capture is
  // no measure: cyclic frames repeat byte for byte, and the cycle's and the
  // acyclic thread's frames reach the wire in either order.)
  const std::set<std::vector<uint8_t>> wire(captured.begin(), captured.end());
  for (uint8_t direction : {0, 1}) {
    std::size_t matched = 0;
    for (const LoggedFrame& frame : logged) {
      ASSERT_GE(frame.bytes.size(), 4u);
      if (frame.bytes[frame.bytes.size() - 3] != direction) continue;
      EXPECT_TRUE(wire.count(std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.end() - 4)) != 0)
          << "direction " << int{direction} << ": frame " << matched << " not in the capture";
      ++matched;
    }
    EXPECT_GT(matched, 20u) << "direction " << int{direction};
  }

  const std::string convert = std::string(ECATMRPC_PYTHON) + " " + ECATMRPC_EMLOG2PCAP + " " + Log() + " " + converted;
  ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
  EXPECT_EQ(ReadPcap(converted).size(), logged.size());
  std::vector<ecat_test::TsharkFrame> decoded;
  std::string why;
  if (!ecat_test::Tshark(converted, {"frame.number", "ecat.cmd"}, &decoded, &why)) {
    GTEST_SKIP() << "tshark: " << why;
  }
  ASSERT_EQ(decoded.size(), logged.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_FALSE(decoded[i].malformed) << "record " << i;
    EXPECT_FALSE(decoded[i].fields[1].empty()) << "record " << i << ": no EtherCAT datagram";
  }
}

}  // namespace
}  // namespace ecatmrpc_logger_test
