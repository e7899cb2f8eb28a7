// Synchronised memories: creation and attachment results, patch build and
// pacing as bytes on the wire, the receiver fed by a raw peer (in step,
// hostile streams, short and long frames), close and reconnect, detach under
// a streaming peer, and the paths that must not allocate. Threaded; also run
// under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_sm_memory.h"

namespace {

// ---- log capture ----

std::mutex g_log_lock;
// Gathers each captured line until TakeLog empties it. The receiver logs from its own thread, so
// every access goes through g_log_lock.
std::string g_log;

// Formats outside the lock and appends under it. A line of 256 bytes or more is stored cut to 255,
// while the returned count is still that of the full line.
int CaptureLog(const char* format, va_list arguments) {
  char line[256];
  const int n = vsnprintf(line, sizeof line, format, arguments);
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_log += line;
  return n;
}

// Swapping under the lock hands over the text and empties the log in one step, so no line is lost
// between the two and later checks see only newer lines.
std::string TakeLog() {
  std::lock_guard<std::mutex> hold(g_log_lock);
  std::string text;
  text.swap(g_log);
  return text;
}

// Waits (bounded only against a hang) until the log holds text.
bool LogShows(const std::string& text) {
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> hold(g_log_lock);
      // The text is searched for but not removed, so a test can still take the log afterwards. The
      // inner block drops the lock before the sleep, which lets the logging thread append.
      if (g_log.find(text) != std::string::npos) return true;
    }
    QelOsalSleep(1000);
  }
  return false;
}

// ---- wire helpers ----

using Bytes = std::vector<uint8_t>;

// Appends the low byte first whatever the host's order: 0x12345678 becomes 78 56 34 12.
void Put(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The top byte is cast before its shift because p[3] promotes to a signed int, which cannot hold a
// byte of 0x80 or more shifted by 24.
uint32_t Word(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A frame is the id word, the length word and the body. The length is passed apart from the body
// so that a row can claim more than it carries, such as 12 with a body of 8 bytes.
Bytes Frame(uint32_t id, const Bytes& body, uint32_t length) {
  Bytes f;
  Put(f, id);
  Put(f, length);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
Bytes Frame(uint32_t id, const Bytes& body) { return Frame(id, body, static_cast<uint32_t>(body.size())); }

// Builds patch bodies: the op word first, then for op 1 the bitmap and the changed words, for op 2
// all words of the block.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) Put(b, w);
  return b;
}

// Loops because a write may take only part of the bytes. A failed ASSERT_GT returns from this
// helper alone; the calling test runs on with the failure recorded.
void WriteAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = write(fd, b.data() + done, b.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Reads one frame the connection sent to the raw peer.
Bytes ReadFrame(int fd) {
  // Blocks until the whole frame is in, so it fits only where a frame is expected; Pending covers
  // the other case. An end or error of the stream gives an empty vector, which equals no frame.
  uint8_t header[8];
  size_t got = 0;
  while (got < 8) {
    const ssize_t n = read(fd, header + got, 8 - got);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  Bytes f(header, header + 8);
  const uint32_t length = Word(header + 4);
  // Header and body stay together in the result, so it compares directly with what Frame builds.
  f.resize(8 + length);
  got = 0;
  while (got < length) {
    const ssize_t n = read(fd, f.data() + 8 + got, length - got);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return f;
}

// Bytes waiting on the raw peer's end, without blocking.
size_t Pending(int fd) {
  // Peeking leaves the bytes for a later ReadFrame. The count stops at 64 and is also 0 on an
  // error or a closed peer, so it only tells whether something waits.
  uint8_t b[64];
  const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Holds one connection, the raw end of its socket pair and the memories attached through Attach,
// and frees them in TearDown. A test that closes or gives away one of these itself must reset the
// field to null, -1 or empty, or it would be released twice.
class Sm : public ::testing::Test {
 protected:
  void SetUp() override {
    QelProxySetLogCallback(CaptureLog);
    TakeLog();
    // The baseline for the leak checks, taken before the test creates anything.
    live_ = QelOsalTestLiveAllocations();
  }
  void TearDown() override {
    // The connection closes first, which detaches the memories but leaves them to their owner, so
    // they are still released one by one. It is null in tests that never open it or have closed it
    // already.
    QelSmConnectionClose(connection_);
    for (QelSmMemory* m : memories_) QelSmMemoryRelease(m);
    if (peer_ >= 0) close(peer_);
    // Clock and log callback are global, so they are put back for the tests that follow.
    QelOsalTestSetClock(nullptr, 0);
    QelProxySetLogCallback(vprintf);
    EXPECT_EQ(QelOsalTestLiveAllocations(), live_) << "everything created was freed";
  }

  // A connection on one end of a socket pair; the raw peer holds the other.
  void Open(bool start = true) {
    // The connection adopts ends[0] and the test keeps ends[1]. Without start no receiver runs,
    // which is enough for tests that only send or check result codes.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    QelOsalHandle socket = 0;
    ASSERT_EQ(QelOsalTestSocketAdopt(ends[0], &socket), 0u);
    peer_ = ends[1];
    ASSERT_EQ(QelSmConnectionOpen(&connection_, socket, 7), 0u);
    if (start) {
      ASSERT_EQ(QelSmConnectionStart(connection_, 0), 0u);
    }
  }

  // Uses EXPECT because ASSERT needs a function returning void. The fixture keeps the memory for
  // TearDown, so a test must not release it without also taking it out of memories_.
  QelSmMemory* Attach(uint32_t kind, uint32_t size, uint32_t id) {
    QelSmMemory* m = nullptr;
    EXPECT_EQ(QelSmMemoryCreate(kind, size, &m), 0u);
    EXPECT_EQ(QelSmConnectionAttachMemory(connection_, m, id), 0u);
    memories_.push_back(m);
    return m;
  }

  // Waits for new data on a receiving memory and returns its words.
  Bytes Got(QelSmMemory* m, uint32_t timeout = 5000000) {
    void* data = nullptr;
    // A timeout gives an empty vector, so a missing delivery shows up as a failed comparison. The
    // bytes are copied out, and a later frame cannot change what the test compares.
    if (QelSmMemoryGet(m, timeout, &data) != 0) return {};
    const auto* p = static_cast<const uint8_t*>(data);
    return Bytes(p, p + QelSmMemorySize(m));
  }

  QelSmConnection* connection_ = nullptr;
  std::vector<QelSmMemory*> memories_;
  int peer_ = -1;
  int64_t live_ = 0;
};

// ---- creation and attachment ----

TEST_F(Sm, CreateResultsAndNothingLeftBehind) {
  struct Case {
    const char* text;
    uint32_t kind, size;
    // A function rather than a prepared state: the fault is armed just before its own row's
    // creation, not while the table is built.
    void (*arm)();
    uint32_t code;
  };
  const Case cases[] = {
      {"size 0", 0, 0, [] {}, QEL_PS_E_SIZE},
      {"kind 4", 4, 8, [] {}, QEL_PS_E_ARGUMENT},
      {"the record", 3, 8, [] { QelOsalTestFailAllocationAfter(0); }, QEL_PS_E_NO_MEMORY},
      {"data and shadow", 3, 8, [] { QelOsalTestFailAllocationAfter(1); }, QEL_PS_E_NO_MEMORY},
      {"frame buffer", 3, 8, [] { QelOsalTestFailAllocationAfter(2); }, QEL_PS_E_NO_MEMORY},
      {"patch area", 3, 8, [] { QelOsalTestFailAllocationAfter(3); }, QEL_PS_E_NO_MEMORY},
      {"guard", 1, 8, [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, 0); }, QEL_PS_E_GUARD},
      {"event", 1, 8, [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, 0); }, QEL_PS_E_EVENT},
      {"sending kind needs no event", 2, 8, [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, 0); }, 0},
  };
  for (const Case& c : cases) {
    c.arm();
    QelSmMemory* m = nullptr;
    EXPECT_EQ(QelSmMemoryCreate(c.kind, c.size, &m), c.code) << c.text;
    // Disarms whatever the row left over. The last row arms an event failure that its creation
    // never uses, and without this it would hit a later creation.
    QelOsalTestFailNextAllocations(0);
    QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, QEL_OSAL_TEST_DISARM);
    QelOsalTestFailCreationAfter(QEL_OSAL_TEST_EVENT, QEL_OSAL_TEST_DISARM);
    if (c.code == 0) {
      ASSERT_NE(m, nullptr) << c.text;
      EXPECT_EQ(QelSmMemorySize(m), c.size);
      EXPECT_EQ(QelSmMemoryIsAttached(m), 0u);
      QelSmMemoryRelease(m);
    } else {
      EXPECT_EQ(m, nullptr) << c.text;
    }
    // Checked for every row, so a leak on a failure path is reported with the step that caused it.
    EXPECT_EQ(QelOsalTestLiveAllocations(), live_) << c.text;
  }
  EXPECT_EQ(QelSmMemoryCreate(0, 4, nullptr), QEL_PS_E_ARGUMENT);
  QelSmConnection* c = nullptr;
  // Each armed failure is used up by the Open that follows it, so the second call gets past its
  // allocation and fails at the guard instead.
  QelOsalTestFailAllocationAfter(0);
  EXPECT_EQ(QelSmConnectionOpen(&c, 0, 0), QEL_PS_E_NO_MEMORY);
  QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, 0);
  EXPECT_EQ(QelSmConnectionOpen(&c, 0, 0), QEL_PS_E_GUARD);
  EXPECT_EQ(c, nullptr);
}

TEST_F(Sm, AttachDetachAndDirectionResults) {
  Open(false);
  // Never started; it serves only as the wrong owner and, later, as the new one.
  QelSmConnection* other = nullptr;
  ASSERT_EQ(QelSmConnectionOpen(&other, 0, 0), 0u);
  QelSmMemory* in = Attach(QEL_SM_RECEIVE_PATCH, 8, 1);
  QelSmMemory* out = Attach(QEL_SM_SEND_PATCH, 8, 255);
  QelSmMemory* loose = nullptr;
  ASSERT_EQ(QelSmMemoryCreate(QEL_SM_SEND_WHOLE, 8, &loose), 0u);
  memories_.push_back(loose);
  void* data = nullptr;
  struct Case {
    const char* text;
    uint32_t got, code;
  };
  // The calls run while the table is initialised, in the order of the rows, and the loop below
  // only compares. The rows depend on each other: loose stays unattached for the later ones
  // because every attempt to attach it fails.
  const Case cases[] = {
      {"id 0", QelSmConnectionAttachMemory(connection_, loose, 0), QEL_PS_E_ID},
      {"id 256", QelSmConnectionAttachMemory(connection_, loose, 256), QEL_PS_E_ID},
      {"occupied slot", QelSmConnectionAttachMemory(connection_, loose, 1), QEL_PS_E_ATTACHED},
      {"attached elsewhere", QelSmConnectionAttachMemory(other, in, 5), QEL_PS_E_ATTACHED},
      {"detach unattached", QelSmConnectionDetachMemory(connection_, loose), QEL_PS_E_NOT_ATTACHED},
      {"detach from the wrong connection", QelSmConnectionDetachMemory(other, in), QEL_PS_E_NOT_ATTACHED},
      {"set on a receiving kind", QelSmMemorySet(in), QEL_PS_E_DIRECTION},
      {"get on a sending kind", QelSmMemoryGet(out, 0, &data), QEL_PS_E_DIRECTION},
      {"set unattached", QelSmMemorySet(loose), QEL_PS_E_NOT_ATTACHED},
      {"null", QelSmConnectionAttachMemory(nullptr, loose, 3), QEL_PS_E_ARGUMENT},
      {"get nothing new", QelSmMemoryGet(in, 0, &data), QEL_PS_E_TIMEOUT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.code) << c.text;
  // Slot 255 on one connection does not block 255 on another; what matters is that the memory
  // itself is detached first.
  EXPECT_EQ(QelSmConnectionDetachMemory(connection_, out), 0u);
  EXPECT_EQ(QelSmMemoryIsAttached(out), 0u);
  EXPECT_EQ(QelSmConnectionAttachMemory(other, out, 255), 0u) << "free again";
  QelSmConnectionClose(other);
  EXPECT_EQ(QelSmMemoryIsAttached(out), 0u) << "close detaches";

  // A failed start leaves the connection open for its owner's close.
  QelOsalTestFailCreationAfter(QEL_OSAL_TEST_THREAD, 0);
  EXPECT_EQ(QelSmConnectionStart(connection_, 0), QEL_PS_E_THREAD);
  EXPECT_EQ(QelSmConnectionStart(connection_, 98), QEL_PS_E_SCHEDULING) << "priority 100 is refused";
  EXPECT_EQ(QelSmConnectionStart(nullptr, 0), QEL_PS_E_ARGUMENT);
}

// ---- patches and pacing ----

// The full patch takes over exactly when K words changed.
TEST(SmPatch, SwitchesToAFullPatchAtKChangedWords) {
  // The sizes lie around the bitmap's steps: 32 words need 4 bitmap bytes, 33 need 8.
  for (uint32_t words : {1u, 2u, 3u, 8u, 31u, 32u, 33u, 64u, 100u, 300u}) {
    QelSmPatch p{};
    ASSERT_EQ(QelSmPatchCreate(&p, 4 * words), 0u);
    const uint32_t b = ((words + 7) / 8 + 3) / 4 * 4;
    // At K changes an op 1 patch is as long as a full one. For 3 words B is 4 and K is (12 - 4) /
    // 4 = 2, and both forms take 16 bytes: 4 + 4 + 8 against 4 + 12. One word gives K 0, so any
    // change sends it whole.
    const uint32_t k = 4 * words > b ? (4 * words - b) / 4 : 0;
    EXPECT_EQ(p.bitmap_bytes, b) << words;
    EXPECT_EQ(p.chunk_capacity, k) << words;
    std::vector<uint32_t> before(words, 0), after(words, 0);
    for (uint32_t changed = 0; changed <= words; ++changed) {
      // Each pass changes one more word on top of the earlier ones, and the values are never 0, so
      // exactly changed words differ from before.
      if (changed > 0) after[changed - 1] = 0x1000 + changed;
      ASSERT_EQ(QelSmPatchGet(&p, before.data(), after.data()), 0u);
      const uint32_t op = Word(p.buffer);
      // Zero changes must be tested first: with K 0 the comparison with k would otherwise expect a
      // full patch for an unchanged block.
      const uint32_t want = changed == 0 ? 0 : changed >= k ? 2 : 1;
      EXPECT_EQ(op, want) << words << " words, " << changed << " changed";
      const uint32_t length = op == 0 ? 4 : op == 2 ? 4 + 4 * words : 4 + b + 4 * changed;
      EXPECT_EQ(p.length, length) << words << " words, " << changed << " changed";
      // The patch rebuilds the new words from the old ones.
      std::vector<uint32_t> copy = before;
      // Parsed into a separate patch, so the rebuilt words can come only from the buffer's bytes
      // and length, not from state left in p.
      QelSmPatch r{};
      ASSERT_EQ(QelSmPatchCreate(&r, 4 * words), 0u);
      ASSERT_EQ(QelSmPatchParse(&r, p.buffer, p.length), 0u);
      ASSERT_EQ(QelSmPatchApply(&r, copy.data()), 0u);
      EXPECT_EQ(copy, after) << words << " words, " << changed << " changed";
      QelSmPatchRelease(&r);
    }
    QelSmPatchRelease(&p);
  }
  QelSmPatch p{};
  // A patch covers whole words, so 0 and 6 are refused.
  EXPECT_EQ(QelSmPatchCreate(&p, 0), QEL_PS_E_PATCH);
  EXPECT_EQ(QelSmPatchCreate(&p, 6), QEL_PS_E_PATCH);
  EXPECT_EQ(QelSmPatchCreate(nullptr, 8), QEL_PS_E_ARGUMENT);
}

// The 12-byte memory of three words: B 4, K 2. Each row sets the data, sets
// the clock and calls Set; the peer sees the frame given, or nothing.
TEST_F(Sm, PatchedSendsAndPacingOnTheWire) {
  Open(false);
  QelSmMemory* m = Attach(QEL_SM_SEND_PATCH, 12, 3);
  auto* data = static_cast<uint32_t*>(QelSmMemoryData(m));
  struct Row {
    const char* text;
    // In microseconds: 1e6 + 2500 is half a millisecond after the send at 1e6 + 2000.
    double now;
    uint32_t w0, w1, w2;
    Bytes frame;  // empty: nothing sent
  };
  // Changes are measured against the last sent data, not the last set. The 9 held back at 2500
  // still goes out as a change at 3001. The keep-alive counts from that send: 103000 is 99999
  // microseconds later and sends nothing, 103002 is 100001 later and does.
  const Row rows[] = {
      {"one changed word: op 1 of length 12", 1e6, 5, 0, 0, Frame(3, Words({1, 0x1, 5}))},
      {"two changed words: a full patch of 16", 1e6 + 2000, 5, 6, 7, Frame(3, Words({2, 5, 6, 7}))},
      {"a second set within 1 ms sends nothing", 1e6 + 2500, 9, 6, 7, {}},
      {"after 1 ms the change goes", 1e6 + 3001, 9, 6, 7, Frame(3, Words({1, 0x1, 9}))},
      {"no change before 100 ms: nothing", 1e6 + 103000, 9, 6, 7, {}},
      {"no change after 100 ms: a keep-alive", 1e6 + 103002, 9, 6, 7, Frame(3, Words({0}))},
      {"and not again at once", 1e6 + 104500, 9, 6, 7, {}},
      {"the third word alone", 1e6 + 106000, 9, 6, 1, Frame(3, Words({1, 0x4, 1}))},
  };
  for (const Row& r : rows) {
    data[0] = r.w0;
    data[1] = r.w1;
    data[2] = r.w2;
    QelOsalTestSetClock(&r.now, 1);
    EXPECT_EQ(QelSmMemorySet(m), 0u) << r.text;
    if (r.frame.empty()) {
      EXPECT_EQ(Pending(peer_), 0u) << r.text;
    } else {
      EXPECT_EQ(ReadFrame(peer_), r.frame) << r.text;
    }
  }
  QelSmMemory* whole = Attach(QEL_SM_SEND_WHOLE, 6, 4);
  std::memcpy(QelSmMemoryData(whole), "abcdef", 6);
  EXPECT_EQ(QelSmMemorySet(whole), 0u);
  EXPECT_EQ(ReadFrame(peer_), Frame(4, Bytes{'a', 'b', 'c', 'd', 'e', 'f'})) << "whole blocks go at every set";
  close(peer_);
  // Keeps TearDown from closing the descriptor a second time.
  peer_ = -1;
  EXPECT_EQ(QelSmMemorySet(whole), QEL_PS_E_SEND) << "a send to a closed peer is short";
}

// ---- receiver ----

// A receiver with a whole memory of 10 bytes (id 1) and patched memories of
// 12 (id 2) and 13 bytes (id 3). Every row is a stream from the raw peer.
TEST_F(Sm, ReceiverKeepsInStepAndTakesOnlyWhatFramesCarry) {
  Open();
  QelSmMemory* whole = Attach(QEL_SM_RECEIVE_WHOLE, 10, 1);
  QelSmMemory* patched = Attach(QEL_SM_RECEIVE_PATCH, 12, 2);
  QelSmMemory* odd = Attach(QEL_SM_RECEIVE_PATCH, 13, 3);
  QelSmMemory* sending = Attach(QEL_SM_SEND_PATCH, 8, 4);

  // An unattached id and a sending memory's id are read and dropped.
  Bytes stream = Frame(9, Bytes(20, 0xEE));
  Bytes more = Frame(4, Words({2, 1, 2}));
  stream.insert(stream.end(), more.begin(), more.end());
  more = Frame(2, Words({1, 0x5, 0x11, 0x33}));
  stream.insert(stream.end(), more.begin(), more.end());
  WriteAll(peer_, stream);
  EXPECT_EQ(Got(patched), Words({0x11, 0, 0x33}));
  // Can be read without waiting: the frame for id 4 came before the one just delivered, so it has
  // already been dealt with.
  EXPECT_EQ(Word(static_cast<uint8_t*>(QelSmMemoryData(sending))), 0u);

  // A full patch on a size that is not a multiple of 4 carries 4W bytes.
  WriteAll(peer_, Frame(3, Words({2, 1, 2, 3, 0x44})));
  Bytes want = Words({1, 2, 3, 0x44});
  // 13 bytes make 4 words, so the patch carries 16 bytes, but the memory holds only the lowest
  // byte of the fourth word, 0x44.
  want.resize(13);
  EXPECT_EQ(Got(odd), want);

  // A keep-alive wakes the receiver and changes nothing.
  WriteAll(peer_, Frame(2, Words({0})));
  EXPECT_EQ(Got(patched), Words({0x11, 0, 0x33}));

  // Longer than the frame buffer: the surplus is drained without allocation.
  QelOsalTestMarkAllocations();
  Bytes body(10 + 1000, 0xAB);
  // The first ten bytes differ from the 0xAB filler, so a surplus byte landing in the memory would
  // show.
  for (int i = 0; i < 10; ++i) body[i] = static_cast<uint8_t>(i);
  WriteAll(peer_, Frame(1, body));
  EXPECT_EQ(Got(whole), Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  WriteAll(peer_, Frame(2, Words({1, 0x2, 0x22})));
  EXPECT_EQ(Got(patched), Words({0x11, 0x22, 0x33})) << "in step behind the long frame";
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);

  // A short whole block replaces only the bytes it carries.
  WriteAll(peer_, Frame(1, Bytes({9, 9, 9})));
  EXPECT_EQ(Got(whole), Bytes({9, 9, 9, 3, 4, 5, 6, 7, 8, 9}));
  // Relies on the receiver logging before it wakes Get: once Got has returned, the line must
  // already be there.
  EXPECT_NE(TakeLog().find("Received block size [3] is below the block size [10].\n"), std::string::npos);

  void* data = nullptr;
  EXPECT_EQ(QelSmMemoryGet(whole, 0, &data), QEL_PS_E_TIMEOUT) << "nothing new";
}

// Each hostile stream ends the receiver with its result and log line; the
// memory keeps its last good content and the connection closes cleanly.
TEST_F(Sm, HostileStreamsEndTheReceiverWithTheirLogLine) {
  struct Row {
    const char* text;
    Bytes stream;
    // Set for the streams that stop before their header or claimed length is complete. The
    // receiver would wait for the rest, so the peer ends its sending side.
    bool close_after;
    const char* line;
  };
  // For the 12 byte block a full patch is 16 bytes, so op 2 with 12 is refused, and so is any body
  // of 20. Bitmap 0x7 calls for three values where one is carried. Two rows send the same stream
  // because it logs two lines, and each row checks one.
  const Row rows[] = {
      {"op 3", Frame(2, Words({3, 0, 0, 0})), false, "Patch parse error: 0x0018\n"},
      {"op 2 of the wrong length", Frame(2, Words({2, 1, 2})), false, "Received patch size [12] mismatch.\n"},
      {"op 2 of the wrong length, result", Frame(2, Words({2, 1, 2})), false, "Patch parse error: 0x0017\n"},
      {"body shorter than 4", Frame(2, Bytes({1, 0})), false, "Patch parse error: 0x0017\n"},
      {"op 1 without its values", Frame(2, Words({1, 0x7, 0x55})), false, "Patch parse error: 0x0017\n"},
      {"op 1 without its bitmap", Frame(2, Bytes({1, 0, 0, 0, 1})), false, "Patch parse error: 0x0017\n"},
      {"a patch longer than C + 4", Frame(2, Words({0, 0, 0, 0, 0})), false, "Patch parse error: 0x0017\n"},
      {"L = 2^32 - 1 on a patched id", Frame(2, Words({1}), 0xFFFFFFFFu), true, "Patch parse error: 0x0017\n"},
      {"L = 2^32 - 1 on a whole id", Frame(1, Bytes(300, 1), 0xFFFFFFFFu), true, "Recieve rest error: 0\n"},
      {"L = 2^32 - 1 on no id", Frame(77, Bytes(300, 1), 0xFFFFFFFFu), true, "Recieve rest error: 0\n"},
      {"dropped mid-header", Bytes({2, 0, 0}), true, "Recieve header error: 0\n"},
      {"dropped mid-body", Frame(2, Words({1, 1}), 12), true, "Recieve body error: 0\n"},
  };
  for (const Row& r : rows) {
    Open();
    QelSmMemory* whole = Attach(QEL_SM_RECEIVE_WHOLE, 8, 1);
    QelSmMemory* patched = Attach(QEL_SM_RECEIVE_PATCH, 12, 2);
    // A good patch first gives the memory known content. Got also uses up its signal, so the
    // timeout expected below proves that the refused frame raised none.
    WriteAll(peer_, Frame(2, Words({1, 0x1, 0x77})));
    EXPECT_EQ(Got(patched), Words({0x77, 0, 0})) << r.text;
    // Placed after the setup, so that only the handling of the refused stream is counted.
    QelOsalTestMarkAllocations();
    WriteAll(peer_, r.stream);
    if (r.close_after) shutdown(peer_, SHUT_WR);
    EXPECT_TRUE(LogShows(r.line)) << r.text << ": " << TakeLog();
    EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u) << r.text;
    void* data = nullptr;
    EXPECT_EQ(QelSmMemoryGet(patched, 0, &data), QEL_PS_E_TIMEOUT) << r.text;
    // Get may leave data null on a timeout, in which case the memory's own block is read. Either
    // way the first word must still be the 0x77 of the good patch.
    EXPECT_EQ(Word(static_cast<uint8_t*>(data == nullptr ? QelSmMemoryData(patched) : data)), 0x77u) << r.text;
    // Several rows expect the same text, so an old line left in the log would satisfy the next
    // row.
    TakeLog();
    QelSmConnectionClose(connection_);
    // The next row opens a new connection into the same fields, and after the last row TearDown
    // must find nothing left to free.
    connection_ = nullptr;
    for (QelSmMemory* m : {whole, patched}) QelSmMemoryRelease(m);
    memories_.clear();
    close(peer_);
    peer_ = -1;
  }
}

TEST_F(Sm, CloseOnASilentPeerReturnsAndReconnectReadsOnlyTheNewSocket) {
  Open();
  QelSmMemory* m = Attach(QEL_SM_RECEIVE_PATCH, 8, 1);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  QelOsalHandle fresh = 0;
  ASSERT_EQ(QelOsalTestSocketAdopt(ends[0], &fresh), 0u);
  ASSERT_EQ(QelSmConnectionReconnect(connection_, fresh), 0u) << "the blocked receiver was woken and joined";
  // The old peer's bytes reach no one; the new socket's do.
  Bytes stale = Frame(1, Words({1, 0x1, 0xBAD}));
  // MSG_NOSIGNAL turns the broken pipe into an error result; otherwise the signal would end the
  // test process.
  EXPECT_LT(send(peer_, stale.data(), stale.size(), MSG_NOSIGNAL), 0) << "the old socket is released";
  WriteAll(ends[1], Frame(1, Words({1, 0x2, 0x600D})));
  // The memory stayed attached across the reconnect. Word 0 is still 0, so the 0xBAD of the old
  // peer was not applied.
  EXPECT_EQ(Got(m), Words({0, 0x600D}));
  close(peer_);
  peer_ = ends[1];
  // The peer stays silent; close must not wait for it.
  QelSmConnectionClose(connection_);
  connection_ = nullptr;
  EXPECT_EQ(QelSmMemoryIsAttached(m), 0u);
}

// A sender streams patches while the receiving side detaches and releases a
// memory again and again; the receiver must never touch a released one.
TEST_F(Sm, DetachAndReleaseWhileAPeerStreams) {
  Open();
  int ends[2] = {peer_, -1};
  QelOsalHandle send_socket = 0;
  ASSERT_EQ(QelOsalTestSocketAdopt(ends[0], &send_socket), 0u);
  // The sender now owns this end and closes it, so TearDown must not.
  peer_ = -1;
  QelSmConnection* sender = nullptr;
  ASSERT_EQ(QelSmConnectionOpen(&sender, send_socket, 0), 0u);
  // With the usual pause between sends, most of these rapid sets would send nothing.
  QelSmConnectionSetCommunicationLowerBound(sender, 0);
  QelSmMemory* out = nullptr;
  ASSERT_EQ(QelSmMemoryCreate(QEL_SM_SEND_PATCH, 256, &out), 0u);
  ASSERT_EQ(QelSmConnectionAttachMemory(sender, out, 5), 0u);
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    auto* w = static_cast<uint32_t*>(QelSmMemoryData(out));
    for (uint32_t i = 1; !stop.load(); ++i) {
      w[i % 64] = i;
      if (QelSmMemorySet(out) != 0) break;
    }
  });
  // Each round attaches a new memory under the same id, so frames for id 5 arrive both with and
  // without a memory there. The stream's earlier patches are missed, so neither the content nor
  // the result of Get is checked.
  for (int round = 0; round < 200; ++round) {
    QelSmMemory* in = nullptr;
    ASSERT_EQ(QelSmMemoryCreate(QEL_SM_RECEIVE_PATCH, 256, &in), 0u);
    ASSERT_EQ(QelSmConnectionAttachMemory(connection_, in, 5), 0u);
    void* data = nullptr;
    QelSmMemoryGet(in, 2000, &data);
    QelSmMemoryRelease(in);  // detaches, waiting for a frame in progress
  }
  // The sending thread ends before its connection closes: a close while a
  // Set runs on a memory of that connection is the caller's race.
  stop = true;
  stream.join();
  QelSmConnectionClose(sender);
  QelSmMemoryRelease(out);
}

// Set, Get and the receiver's steady path allocate nothing; the receiver's
// shadow equals the sender's last sent data after each delivery.
TEST_F(Sm, RoundTripsBetweenTwoConnectionsAllocateNothing) {
  Open();
  const int raw = peer_;
  peer_ = -1;
  QelOsalHandle other_socket = 0;
  ASSERT_EQ(QelOsalTestSocketAdopt(raw, &other_socket), 0u);
  QelSmConnection* sender = nullptr;
  ASSERT_EQ(QelSmConnectionOpen(&sender, other_socket, 0), 0u);
  QelSmConnectionSetCommunicationLowerBound(sender, 0);
  QelSmMemory* out = nullptr;
  // 400 bytes are 100 words, matching the index range below.
  ASSERT_EQ(QelSmMemoryCreate(QEL_SM_SEND_PATCH, 400, &out), 0u);
  ASSERT_EQ(QelSmConnectionAttachMemory(sender, out, 9), 0u);
  QelSmMemory* in = Attach(QEL_SM_RECEIVE_PATCH, 400, 9);
  auto* w = static_cast<uint32_t*>(QelSmMemoryData(out));
  uint32_t seed = 1;
  QelOsalTestMarkAllocations();
  for (int round = 0; round < 300; ++round) {
    // An upper bound, since the same word may be picked twice. No seed value returns within the
    // run, so each round changes at least one word and its Set has a patch to send.
    const int changes = round % 7 == 0 ? 100 : 1 + round % 5;
    for (int i = 0; i < changes; ++i) {
      seed = seed * 1103515245u + 12345u;
      w[(seed >> 8) % 100] = seed;
    }
    ASSERT_EQ(QelSmMemorySet(out), 0u);
    void* data = nullptr;
    // Waiting for each delivery before the next change keeps the two sides in lockstep, so w still
    // holds exactly what was sent when it is compared.
    ASSERT_EQ(QelSmMemoryGet(in, 5000000, &data), 0u) << round;
    ASSERT_EQ(std::memcmp(data, w, 400), 0) << round;
  }
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  QelSmConnectionClose(sender);
  QelSmMemoryRelease(out);
}

// ---- helpers and texts ----

TEST(SmHelpers, ResizeHashAndTheirTexts) {
  QelSmMemory* m = nullptr;
  ASSERT_EQ(QelSmMemoryCreate(QEL_SM_SEND_WHOLE, 8, &m), 0u);
  std::memcpy(QelSmMemoryData(m), "01234567", 8);
  // Resize returns the size now in force, so a refused request shows as the old size: 8 here, and
  // 3 after the failed allocation below.
  EXPECT_EQ(QelSmMemoryResize(m, 0), 8u);
  EXPECT_EQ(QelSmMemoryResize(m, 20), 20u);
  // The data pointer is fetched again after every resize because the block may have moved.
  EXPECT_EQ(std::memcmp(QelSmMemoryData(m), "01234567\0\0\0\0", 12), 0) << "prefix kept, rest zero";
  EXPECT_EQ(QelSmMemoryResize(m, 3), 3u);
  EXPECT_EQ(std::memcmp(QelSmMemoryData(m), "012", 3), 0);
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QelSmMemoryResize(m, 64), 3u) << "a failed allocation leaves the memory as it was";
  EXPECT_EQ(QelSmMemoryResize(nullptr, 4), 0u);
  QelSmMemoryRelease(m);

  const uint32_t words[] = {0x0F0F0000u, 0x00FF00F0u, 0x12345678u};
  EXPECT_EQ(QelSmMemoryHash(words, 12), 0x0F0F0000u ^ 0x00FF00F0u ^ 0x12345678u);
  // 11 bytes hold two whole words, and the last three bytes are left out.
  EXPECT_EQ(QelSmMemoryHash(words, 11), 0x0F0F0000u ^ 0x00FF00F0u) << "whole words only";
  EXPECT_EQ(QelSmMemoryHash(words, 3), 0u);

  QelSmPatch p{};
  ASSERT_EQ(QelSmPatchCreate(&p, 40), 0u);
  uint32_t before[10] = {}, after[10] = {};
  after[1] = 6;
  after[4] = 3;
  ASSERT_EQ(QelSmPatchGet(&p, before, after), 0u);
  char text[QEL_SM_PATCH_TEXT_SIZE];
  QelSmPatchToString(&p, text);
  // Ten words give a 4 byte bitmap, so the capacity is 4 + 40 = 44 and the chunk capacity (40 - 4)
  // / 4 = 9. Two changes take 4 + 4 + 8 = 16 bytes. The hash covers the changed values alone: 6
  // xor 3 is 5.
  EXPECT_STREQ(text, "op code: 1, data size: 16, data cap: 44, chunk size: 2, chunk cap: 9, hash: 5.\n");
  QelSmPatchRelease(&p);

  uint8_t bitmap[4] = {};
  BitmapBitSet(bitmap, 0);
  BitmapBitSet(bitmap, 11);
  BitmapBitSet(bitmap, 12);
  // Bit 12 shares a byte with bit 11, so this also checks that clearing leaves its neighbour set.
  // Bit 11 is bit 3 of byte 1, hence 0x08.
  BitmapBitClear(bitmap, 12);
  EXPECT_EQ(BitmapBitGet(bitmap, 11), 1u);
  EXPECT_EQ(bitmap[1], 0x08);
  testing::internal::CaptureStdout();
  // Twelve bits print as a full row of ten and a row of two, each ended by a newline.
  PrintBitmap(bitmap, 12);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " 0:1  1:0  2:0  3:0  4:0  5:0  6:0  7:0  8:0  9:0 \n10:0 11:1 \n");
}

}  // namespace
