// The mailbox services end to end through the library opened by name: a
// gateway slave (CoE, FoE, EoE; 1 KiB mailbox), a drive (CoE, SoE, AoE, VoE;
// 256-byte mailbox, so long transfers go in segments) and two I/O slaves,
// Operational against a threaded segment whose mailbox servers answer; then
// SDO transfers, a file, emergencies and complete access through the
// exported calls only, each checked against what the simulated slave holds.
// As root in a private network namespace, the host pings the gateway's IP
// host through the master's own tunnel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "ecatmqel/ecat_coeobject.h"
#include "ecatmqel/ecat_mailbox.h"
#include "qel_test_support/ecat_netns.h"
#include "qel_test_support/test_paths.h"

namespace ecat_e2e {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kGateway = 0, kDrive = 1;
constexpr uint16_t kDriveAddress = 1002;
constexpr uint16_t kBlock = 0x2000;     // a 1,000-byte octet string on both mailbox slaves
constexpr uint16_t kSettings = 0x3000;  // the drive's record: count, UINT, UDINT
constexpr uint32_t kBlockBytes = 1000;
constexpr uint32_t kFileBytes = 100 * 1024;
constexpr uint8_t kCoEDownload = 1, kCoEUpload = 2;
constexpr uint16_t kAllObjects = 1;  // SDO-information list type
// A transfer's time-out: a starved machine's round trip takes seconds. A
// wait only a hang exceeds, on a loaded machine and under the emulator.
constexpr uint32_t kTransferMs = 20000;
constexpr uint32_t kHangMs = 30000;
constexpr auto kHang = std::chrono::milliseconds(kHangMs);
constexpr uint64_t kHangNs = uint64_t{kHangMs} * 1000 * 1000;

constexpr char kServicesOverlay[] =
    "slave @0\n"
    "object 0x2000 var Block\n"
    "entry 0 OCTETS 8000 rw\n"
    "slave @1\n"
    "object 0x2000 var Block\n"
    "entry 0 OCTETS 8000 rw\n"
    "object 0x3000 record Settings\n"
    "entry 0 USINT 8 ro 2\n"
    "entry 1 UINT 16 rw 0 Speed\n"
    "entry 2 UDINT 32 rw 0 Position\n";

// Bytes that differ from their neighbours, so a piece out of place or
// twice shows.
Bytes PatternOf(std::size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// The exported service calls as the published header declares them, and
// the OS layer's event a client hands in with a CoE record (declared here:
// the OS layer has no client header).
struct Services {
  decltype(&EcatGetSlaveEmgMessagesCount) emergencyCount;
  decltype(&EcatGetSlaveNextEmgMessage) nextEmergency;
  decltype(&EcatAddCoEObject) addCoEObject;
  decltype(&EcatMailboxCoERequestCreate) requestCreate;
  decltype(&EcatMailboxSetTimeout) requestSetTimeout;
  decltype(&EcatMailboxWrite) requestWrite;
  decltype(&EcatMailboxWait) requestWait;
  decltype(&EcatMailboxRead) requestRead;
  decltype(&EcatMailboxDestroy) requestDestroy;
  decltype(&EcatFoEOpen) foeOpen;
  decltype(&EcatFoEWrite) foeWrite;
  decltype(&EcatFoERead) foeRead;
  decltype(&EcatFoEClose) foeClose;
  decltype(&EcatSlaveODCreateObject) odCreate;
  decltype(&EcatSlaveODDestroyObject) odDestroy;
  decltype(&EcatMasterODPrepareObjectForCA) caPrepare;
  decltype(&EcatMasterODObjectCASetValue) caSetValue;
  decltype(&EcatMasterODObjectCADownloadRequest) caDownload;
  decltype(&EcatMasterODObjectCAUploadRequest) caUpload;
  decltype(&EcatMasterODObjectCAGetValue) caGetValue;
  EcatSyncEvent* (*eventCreate)();
  uint32_t (*eventDestroy)(EcatSyncEvent* event);
  uint32_t (*eventWait)(EcatSyncEvent* event, uint64_t timeoutNs);

  bool Bind(void* library) {
    bool ok = true;
    BindName(library, emergencyCount, "EcatGetSlaveEmgMessagesCount", ok);
    BindName(library, nextEmergency, "EcatGetSlaveNextEmgMessage", ok);
    BindName(library, addCoEObject, "EcatAddCoEObject", ok);
    BindName(library, requestCreate, "EcatMailboxCoERequestCreate", ok);
    BindName(library, requestSetTimeout, "EcatMailboxSetTimeout", ok);
    BindName(library, requestWrite, "EcatMailboxWrite", ok);
    BindName(library, requestWait, "EcatMailboxWait", ok);
    BindName(library, requestRead, "EcatMailboxRead", ok);
    BindName(library, requestDestroy, "EcatMailboxDestroy", ok);
    BindName(library, foeOpen, "EcatFoEOpen", ok);
    BindName(library, foeWrite, "EcatFoEWrite", ok);
    BindName(library, foeRead, "EcatFoERead", ok);
    BindName(library, foeClose, "EcatFoEClose", ok);
    BindName(library, odCreate, "EcatSlaveODCreateObject", ok);
    BindName(library, odDestroy, "EcatSlaveODDestroyObject", ok);
    BindName(library, caPrepare, "EcatMasterODPrepareObjectForCA", ok);
    BindName(library, caSetValue, "EcatMasterODObjectCASetValue", ok);
    BindName(library, caDownload, "EcatMasterODObjectCADownloadRequest", ok);
    BindName(library, caUpload, "EcatMasterODObjectCAUploadRequest", ok);
    BindName(library, caGetValue, "EcatMasterODObjectCAGetValue", ok);
    BindName(library, eventCreate, "EcatSyncCreateEvent", ok);
    BindName(library, eventDestroy, "EcatSyncDestroyEvent", ok);
    BindName(library, eventWait, "EcatSyncWaitEvent", ok);
    return ok;
  }
};

class MailboxServices : public ApiEndToEnd {
 protected:
  void SetUp() override {
    eniPath_ = ECAT_E2E_MAILBOX_ENI;
    overlay_ = kServicesOverlay;
    slaves_ = 4;
    exchanging_ = false;
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    ASSERT_TRUE(services_.Bind(library_));
  }

  // f(server) on the segment's thread, for the slave's mailbox server.
  template <typename F>
  void OnServer(uint16_t slave, F f) {
    driver_->WithSegment([&](ecatsim::Segment&) { f(*servers_->Slave(slave)); });
  }
  Bytes Held(uint16_t slave, uint16_t index, uint8_t subIndex) {
    Bytes value;
    OnServer(slave, [&](ecatsim::MailboxServer& s) { EXPECT_TRUE(s.Dictionary().Value(index, subIndex, &value)); });
    return value;
  }
  void Hold(uint16_t slave, uint16_t index, uint8_t subIndex, const Bytes& value) {
    OnServer(slave, [&](ecatsim::MailboxServer& s) { EXPECT_TRUE(s.Dictionary().SetValue(index, subIndex, value)); });
  }

  static EcatCoEObject Record(uint16_t slave, uint8_t type, uint32_t* length, uint8_t* data, uint32_t size) {
    EcatCoEObject record{};
    record.slaveIndex = slave;
    record.index = kBlock;
    record.type = type;
    record.length = length;
    record.data = data;
    record.bufferSize = size;
    return record;
  }

  // A CoE request on the drive with the transfer's time-out.
  EcatMailboxRequest* CreateRequest(uint16_t index, uint8_t type) {
    EcatMailboxRequest* request = nullptr;
    EXPECT_EQ(services_.requestCreate(master_, kDriveAddress, index, 0, type, 0, &request), 0u);
    if (request == nullptr) return nullptr;
    EXPECT_EQ(services_.requestSetTimeout(master_, request, kTransferMs), 0u);
    return request;
  }

  // The record queued, its event waited for: the transfer's result (~0
  // when it was not queued or never completed).
  uint32_t Transfer(EcatCoEObject& record) {
    EcatSyncEvent* event = services_.eventCreate();
    EXPECT_NE(event, nullptr);
    if (event == nullptr) return ~0u;
    record.event = event;
    record.timeoutMs = kTransferMs;
    uint32_t result = ~0u;
    const uint32_t queued = services_.addCoEObject(master_, &record);
    EXPECT_EQ(queued, ECAT_S_QUEUED);
    if (queued == ECAT_S_QUEUED) {
      EXPECT_EQ(services_.eventWait(event, kHangNs), 0u) << "the transfer never completed";
      EXPECT_EQ(record.state, ECAT_COE_OBJECT_DONE);
      result = record.result;
    }
    services_.eventDestroy(event);
    return result;
  }

  // 1,000 bytes up from and down to the gateway's dictionary through a
  // client record.
  void SdoThroughRecord() {
    const Bytes held = PatternOf(kBlockBytes, 0x11);
    Hold(kGateway, kBlock, 0, held);
    Bytes buffer(kBlockBytes);
    uint32_t length = 0;
    EcatCoEObject up = Record(kGateway, kCoEUpload, &length, buffer.data(), kBlockBytes);
    EXPECT_EQ(Transfer(up), 0u);
    EXPECT_EQ(length, kBlockBytes);
    EXPECT_EQ(buffer, held) << "uploaded bytes";

    Bytes sent = PatternOf(kBlockBytes, 0x5A);
    length = kBlockBytes;
    EcatCoEObject down = Record(kGateway, kCoEDownload, &length, sent.data(), 0);
    EXPECT_EQ(Transfer(down), 0u);
    EXPECT_EQ(Held(kGateway, kBlock, 0), sent) << "downloaded bytes in the dictionary";
  }

  // The same through request handles on the drive, whose mailbox cuts the
  // transfers into segments; the upload read back in 4-byte pieces (9
  // until the last), the download found by waiting for any request.
  void SdoThroughRequest() {
    const Bytes held = PatternOf(kBlockBytes, 0x23);
    Hold(kDrive, kBlock, 0, held);
    EcatMailboxRequest* request = CreateRequest(kBlock, kCoEUpload);
    ASSERT_NE(request, nullptr);
    uint16_t written = 1;
    EXPECT_EQ(services_.requestWrite(master_, request, nullptr, 0, &written), ECAT_S_QUEUED);
    EXPECT_EQ(written, 0u);
    EcatMailboxRequest* finished = request;
    uint32_t result = ~0u;
    EXPECT_EQ(services_.requestWait(master_, &finished, kHangMs, &result), 0u);
    EXPECT_EQ(result, 0u);
    Bytes read;
    std::vector<uint32_t> codes;
    for (uint32_t pieces = 0; pieces <= kBlockBytes / 4; ++pieces) {
      uint8_t piece[4] = {};
      uint16_t n = 0;
      codes.push_back(services_.requestRead(master_, request, piece, sizeof piece, &n));
      EXPECT_EQ(n, 4u) << "piece " << pieces;
      read.insert(read.end(), piece, piece + std::min<uint16_t>(n, 4));
      if (codes.back() != ECAT_S_TRYAGAIN) break;
    }
    std::vector<uint32_t> expected(kBlockBytes / 4, ECAT_S_TRYAGAIN);
    expected.back() = 0;
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(read, held) << "uploaded bytes";
    EXPECT_EQ(services_.requestDestroy(master_, request), 0u);

    const Bytes sent = PatternOf(kBlockBytes, 0x77);
    request = CreateRequest(kBlock, kCoEDownload);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(services_.requestWrite(master_, request, sent.data(), kBlockBytes, &written), ECAT_S_QUEUED);
    EXPECT_EQ(written, kBlockBytes);
    EcatMailboxRequest* any = nullptr;
    result = ~0u;
    EXPECT_EQ(services_.requestWait(master_, &any, kHangMs, &result), 0u);
    EXPECT_EQ(any, request) << "the finished request";
    EXPECT_EQ(result, 0u);
    uint8_t piece[4] = {};
    uint16_t n = 1;
    EXPECT_EQ(services_.requestRead(master_, request, piece, sizeof piece, &n), 0u) << "a download reads nothing";
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(services_.requestDestroy(master_, request), 0u);
    EXPECT_EQ(Held(kDrive, kBlock, 0), sent) << "downloaded bytes in the dictionary";
  }

  // What the slave's mailbox looks like, for a transfer that stalls: the
  // simulator's counts and SM0/SM1's status, activation and PDI control.
  std::string MailboxState(uint16_t slave) {
    ecatsim::MailboxStats stats{};
    std::array<uint8_t, 16> sms{};
    driver_->WithSegment([&](ecatsim::Segment& s) {
      s.MailboxCounters(slave, &stats);
      s.Read(slave, 0x0800, sms);
    });
    char text[200];
    std::snprintf(text, sizeof text,
                  "slave %u mailbox: taken %u, repeats %u, posted %u, overflow %u, too long %u; "
                  "SM0 status %02X; SM1 status %02X activate %02X PDI %02X",
                  slave, stats.taken, stats.repeats, stats.posted, stats.overflow, stats.tooLong, sms[5], sms[13],
                  sms[14], sms[15]);
    return text;
  }

  // `call` again while it answers 9 (a no-wait transfer not that far yet),
  // until the hang limit; its last answer. A transfer that stalls fails
  // here instead of blocking the program.
  template <typename F>
  static uint32_t UntilDone(F call) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    uint32_t code = ECAT_S_TRYAGAIN;
    while ((code = call()) == ECAT_S_TRYAGAIN && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return code;
  }

  // 100 KB written to the gateway, kept by it whole, and read back, both
  // in no-wait mode.
  void FileThroughFoE() {
    const Bytes file = PatternOf(kFileBytes, 0x42);
    constexpr char kName[] = "firmware.bin";
    constexpr uint32_t kPassword = 0x1234;
    constexpr uint16_t kChunk = 4096;  // what a client hands over per call
    ASSERT_EQ(services_.foeOpen(master_, kGateway, kName, kPassword, ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT), 0u);
    std::size_t done = 0;
    // A hang is no progress for kHang: a starved machine moves the file in
    // minutes rather than seconds, a chunk at a time.
    auto deadline = std::chrono::steady_clock::now() + kHang;
    while (done < file.size() && std::chrono::steady_clock::now() < deadline) {
      uint16_t n = 0;
      ASSERT_EQ(UntilDone([&] {
                  n = static_cast<uint16_t>(std::min<std::size_t>(file.size() - done, kChunk));
                  return services_.foeWrite(master_, kGateway, file.data() + done, &n);
                }),
                0u)
          << "at byte " << done << "; " << MailboxState(kGateway);
      done += n;
      if (n > 0) deadline = std::chrono::steady_clock::now() + kHang;
    }
    EXPECT_EQ(done, file.size());
    EXPECT_EQ(UntilDone([&] { return services_.foeClose(master_, kGateway); }), 0u);
    OnServer(kGateway, [&](ecatsim::MailboxServer& s) {
      const ecatsim::FoeFile* kept = s.Foe()->File(kName);
      ASSERT_NE(kept, nullptr) << "the slave kept no file";
      EXPECT_EQ(kept->contents, file) << "the file the slave kept";
    });

    ASSERT_EQ(services_.foeOpen(master_, kGateway, kName, kPassword, ECAT_FOE_FLAG_READ | ECAT_FOE_FLAG_NOWAIT), 0u);
    Bytes back;
    Bytes chunk(kChunk);
    uint32_t code = 0;
    deadline = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < deadline) {
      uint16_t n = 0;
      code = UntilDone([&] {
        n = kChunk;
        return services_.foeRead(master_, kGateway, chunk.data(), &n);
      });
      if (code != 0 || n == 0) break;  // length 0: the end of the file
      back.insert(back.end(), chunk.begin(), chunk.begin() + n);
      deadline = std::chrono::steady_clock::now() + kHang;
    }
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(UntilDone([&] { return services_.foeClose(master_, kGateway); }), 0u);
    EXPECT_EQ(back.size(), file.size());
    EXPECT_EQ(back, file) << "the file read back";
  }

  uint16_t Emergencies(uint16_t slave) {
    uint16_t count = 0xFFFF;
    EXPECT_EQ(services_.emergencyCount(master_, slave, &count), 0u);
    return count;
  }

  // Three emergencies the gateway posts, the second 20 ms after the first
  // was stored: read in order with their codes, data and time stamps, the
  // oldest again until popped, then none.
  void EmergenciesInOrder() {
    struct Posted {
      uint16_t code;
      uint8_t reg;
      std::array<uint8_t, 5> data;
    };
    const Posted posted[] = {{0x8110, 0x11, {1, 2, 3, 4, 5}},
                             {0x0000, 0x00, {6, 7, 8, 9, 10}},
                             {0xFF01, 0x81, {0xA0, 0xB0, 0xC0, 0xD0, 0xE0}}};
    uint16_t code = 0;
    uint8_t data[5] = {};
    uint32_t stamp[2] = {};
    EXPECT_EQ(Emergencies(kGateway), 0u);
    EXPECT_EQ(services_.nextEmergency(master_, kGateway, 1, &code, data, stamp), ECAT_S_NOMOREITEMS);

    const auto post = [&](const Posted& p) {
      OnServer(kGateway,
               [&](ecatsim::MailboxServer& s) { EXPECT_TRUE(s.Coe()->PostEmergency(p.code, p.reg, p.data)); });
    };
    // How many the store holds, beside the slave's counts.
    const auto held = [&] { return std::to_string(Emergencies(kGateway)) + " held; " + MailboxState(kGateway); };
    post(posted[0]);
    ASSERT_TRUE(WaitFor([&] { return Emergencies(kGateway) == 1; }, std::chrono::seconds(30)))
        << "not stored: " << held();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    post(posted[1]);
    post(posted[2]);
    ASSERT_TRUE(WaitFor([&] { return Emergencies(kGateway) == 3; }, std::chrono::seconds(30)))
        << "not stored: " << held();

    // Without pop the oldest stays.
    uint64_t first = 0;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(services_.nextEmergency(master_, kGateway, 0, &code, data, stamp), 0u);
      EXPECT_EQ(code, posted[0].code);
      first = static_cast<uint64_t>(stamp[1]) << 32 | stamp[0];
    }
    EXPECT_EQ(Emergencies(kGateway), 3u);

    uint64_t previous = 0;
    for (std::size_t i = 0; i < std::size(posted); ++i) {
      ASSERT_EQ(services_.nextEmergency(master_, kGateway, 1, &code, data, stamp), 0u) << i;
      const uint64_t at = static_cast<uint64_t>(stamp[1]) << 32 | stamp[0];
      EXPECT_EQ(code, posted[i].code) << i;
      EXPECT_EQ(Bytes(data, data + 5), Bytes(posted[i].data.begin(), posted[i].data.end())) << i;
      if (i == 0) {
        EXPECT_EQ(at, first) << "the same message, another time stamp";
      }
      EXPECT_NE(at, 0u) << i;
      EXPECT_GE(at, previous) << "time stamps out of order at " << i;
      // Stored after the first plus 20 ms: the stamps are in ns.
      if (i == 1) {
        EXPECT_GE(at - previous, 20000000u) << "time stamps not in ns, or not of receipt";
      }
      previous = at;
    }
    EXPECT_EQ(services_.nextEmergency(master_, kGateway, 1, &code, data, stamp), ECAT_S_NOMOREITEMS);
    EXPECT_EQ(Emergencies(kGateway), 0u);
  }

  // The drive's record prepared for complete access, two entries set and
  // downloaded (the dictionary holds them), new values uploaded and read
  // back entry by entry.
  void CompleteAccess() {
    EcatSlaveOD* cache = nullptr;
    ASSERT_EQ(services_.odCreate(master_, kDrive, kAllObjects, &cache), 0u);
    ASSERT_NE(cache, nullptr);
    uint8_t count = 0;
    EXPECT_EQ(services_.caPrepare(master_, cache, kSettings, &count), 0u);
    EXPECT_EQ(count, 2u);

    const Bytes speed = {0x34, 0x12}, position = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(services_.caSetValue(master_, cache, kSettings, 1, speed.data()), 0u);
    EXPECT_EQ(services_.caSetValue(master_, cache, kSettings, 2, position.data()), 0u);
    EXPECT_EQ(services_.caDownload(master_, cache, kSettings), 0u);
    EXPECT_EQ(Held(kDrive, kSettings, 1), speed);
    EXPECT_EQ(Held(kDrive, kSettings, 2), position);

    struct Case {
      const char* text;
      uint8_t subIndex;
      Bytes held;  // empty: the count
      Bytes read;
    };
    const Case cases[] = {
        {"speed", 1, {0xCD, 0xAB}, {0xCD, 0xAB}},
        {"position", 2, {0xEF, 0xBE, 0xAD, 0xDE}, {0xEF, 0xBE, 0xAD, 0xDE}},
        {"entry count", 0, {}, {2}},
    };
    for (const Case& c : cases) {
      if (!c.held.empty()) Hold(kDrive, kSettings, c.subIndex, c.held);
    }
    EXPECT_EQ(services_.caUpload(master_, cache, kSettings), 0u);
    for (const Case& c : cases) {
      uint8_t buffer[8] = {};
      uint16_t length = sizeof buffer;
      EXPECT_EQ(services_.caGetValue(master_, cache, kSettings, c.subIndex, buffer, &length), 0u) << c.text;
      EXPECT_EQ(Bytes(buffer, buffer + std::min<uint16_t>(length, sizeof buffer)), c.read) << c.text;
    }
    EXPECT_EQ(services_.odDestroy(master_, cache), 0u);
  }

  // What the slaves refuse reaches the client as the call's or the
  // transfer's result: an absent object uploaded
  // through a record and through a request (aborted by the slave), a file
  // the gateway does not have.
  void RefusalsReachTheClient() {
    constexpr uint16_t kAbsent = 0x2FFF;
    Bytes buffer(16);
    uint32_t length = 0;
    EcatCoEObject up = Record(kGateway, kCoEUpload, &length, buffer.data(), static_cast<uint32_t>(buffer.size()));
    up.index = kAbsent;
    EXPECT_EQ(Transfer(up), ECAT_E_COEABORTED) << "record";

    EcatMailboxRequest* request = CreateRequest(kAbsent, kCoEUpload);
    ASSERT_NE(request, nullptr);
    uint16_t written = 0;
    EXPECT_EQ(services_.requestWrite(master_, request, nullptr, 0, &written), ECAT_S_QUEUED);
    EcatMailboxRequest* finished = request;
    uint32_t result = 0;
    EXPECT_EQ(services_.requestWait(master_, &finished, kHangMs, &result), 0u);
    EXPECT_EQ(result, ECAT_E_COEABORTED) << "request";
    uint8_t piece[4] = {};
    uint16_t n = 0;
    EXPECT_EQ(services_.requestRead(master_, request, piece, sizeof piece, &n), ECAT_E_COEABORTED) << "read";
    EXPECT_EQ(services_.requestDestroy(master_, request), 0u);

    // The gateway's error answer fails the transfer: reading stops with an
    // error, and closing says it failed.
    ASSERT_EQ(services_.foeOpen(master_, kGateway, "missing.bin", 0, ECAT_FOE_FLAG_READ | ECAT_FOE_FLAG_NOWAIT), 0u);
    const uint32_t read = UntilDone([&] {
      n = sizeof piece;
      return services_.foeRead(master_, kGateway, piece, &n);
    });
    EXPECT_TRUE(ECAT_FAILED(read)) << read;
    EXPECT_EQ(UntilDone([&] { return services_.foeClose(master_, kGateway); }), ECAT_E_ABORTED);
  }

  Services services_{};
};

TEST_F(MailboxServices, SdoFileEmergenciesAndCompleteAccessOnOperationalSlaves) {
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  const auto start = std::chrono::steady_clock::now();
  // Refused first: what follows shows the services go on.
  RefusalsReachTheClient();
  SdoThroughRecord();
  SdoThroughRequest();
  const auto sdo = std::chrono::steady_clock::now();
  FileThroughFoE();
  const auto foe = std::chrono::steady_clock::now();
  EmergenciesInOrder();
  CompleteAccess();
  // (A starved stretch may let an I/O slave's process-data watchdog fire:
  // the master drives it back.)
  EXPECT_TRUE(OperationalOrBack()) << "the services took a slave out of Operational";
  const auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("Operational after %lld ms; SDO round trips %lld ms, 100 KB file both ways %lld ms, the rest %lld ms\n",
              ms(start - begin), ms(sdo - start), ms(foe - sdo), ms(std::chrono::steady_clock::now() - foe));
  if (HasFailure()) {
    // Whether the bus itself broke meanwhile (a starved machine): slaves
    // gone and back, bus and process-data errors, watchdogs.
    TakeEvents();
    std::printf("events:%s; process-data watchdog expiries %u\n", Events().c_str(), WatchdogFirings());
  }
  const auto stop = std::chrono::steady_clock::now();
  ShutDown();
  std::printf("shut down in %lld ms\n", ms(std::chrono::steady_clock::now() - stop));
}

// Whether the library under test has `feature`: the features of its set
// (ECAT_E2E_FEATURES, comma-separated); without that variable the full set.
bool SetHas(const char* feature) {
  const char* features = getenv("ECAT_E2E_FEATURES");
  if (features == nullptr) return true;
  const std::string list = "," + std::string(features) + ",";
  return list.find("," + std::string(feature) + ",") != std::string::npos;
}

// The gateway's IP host behind the master's tunnel: its address from the
// EoE init data the ENI gives the gateway, the tunnel's TAP with the address
// of the master's INI file. Only as root in a private network namespace,
// entered before the broker and the library's threads start.
class EoEThroughTheLibrary : public MailboxServices {
 protected:
  // The gateway's IP settings as an EoE init command of Pre-Op to Safe-Op:
  // the IP and mask flags, no MAC, the address and the mask least
  // significant byte first. Added here, not in the ENI file the services
  // share: the set without EoE does not get past that transition with it.
  static constexpr char kGatewayProtocol[] = "<Protocol>EoE</Protocol>";
  static constexpr char kHostSettings[] =
      "<EoE><InitCmds><InitCmd><Transition>PS</Transition><Comment>IP host 192.168.10.2/24</Comment>"
      "<Type>2</Type><Data>06000000000000000000020AA8C000FFFFFF</Data></InitCmd></InitCmds></EoE>";
  std::string Eni() const override {
    std::string eni = MailboxServices::Eni();
    const std::size_t at = eni.find(kGatewayProtocol);
    if (at != std::string::npos) eni.insert(at + std::strlen(kGatewayProtocol), kHostSettings);
    return eni;
  }

  void SetUp() override {
    if (!SetHas("EOE")) GTEST_SKIP() << "this feature set has no EoE";
#if defined(ECAT_E2E_UNDER_EMULATOR)
    GTEST_SKIP() << "not under the emulator: the tunnel's TAP device is checked in the native builds";
#endif
    const std::string why = EcatTestEnterTapNamespace();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(ini_.Write("[QELMaster]\neoe.gateway.ip=192.168.10.1\neoe.gateway.mask=255.255.255.0\n"));
    MailboxServices::SetUp();
  }

  // The interfaces' IPv4 addresses as ip lists them.
  static std::string Addresses() {
    std::string output;
    EcatTestRun("ip -o -4 addr show", &output);
    return output;
  }

  EcatTestMasterIniFile ini_;
};

TEST_F(EoEThroughTheLibrary, PingReachesTheGatewaysHostThroughTheMastersTunnel) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  std::array<uint8_t, 4> hostIp{};
  OnServer(kGateway, [&](ecatsim::MailboxServer& s) { hostIp = s.Eoe()->Settings().ip; });
  EXPECT_EQ(hostIp, (std::array<uint8_t, 4>{192, 168, 10, 2})) << "the init data did not reach the gateway";
  EXPECT_NE(Addresses().find("inet 192.168.10.1/24"), std::string::npos) << "the tunnel's TAP:\n" << Addresses();
  EXPECT_EQ(EcatTestPingBothSizes("192.168.10.2"), "");
  ShutDown();
  // The tunnel goes with the master.
  EXPECT_EQ(Addresses().find("192.168.10.1"), std::string::npos) << Addresses();
}

}  // namespace
}  // namespace ecat_e2e

