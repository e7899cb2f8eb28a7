// The mailbox processor against the stand-in's CoE SDO requests: write and
// read phases with caller buffers, error data, refused settings and missing
// callbacks, and the abort of an unfinished request.
#include "em2_processor_fixture.h"
#include "qel_test_support/test_paths.h"

namespace em2_proc {
namespace {

constexpr uint16_t kDrive = 1002;

// Buffers handed out by OnWriteStart / OnReadStart, one per call, and what
// the Done callbacks reported.
struct Buffers {
  // No initialiser here: the fixture's SetUp points it at its log, which must happen before a
  // callback runs.
  Log* log;
  std::vector<std::string> writes;  // the data of each OnWriteStart
  size_t nextWrite = 0;
  // Growing the outer vector moves the inner ones but leaves their heap storage in place, so
  // pointers already handed out stay valid.
  std::vector<std::vector<uint8_t>> reads;  // filled in turn
  uint32_t readSize = 16;
  uint32_t maxReads = 4;
  uint32_t writeFailure = 0;  // OnWriteStart's result
};

// Logs the call before deciding, so a refused or empty call shows too. With the strings used up it
// returns 0 and leaves buffer and length untouched, which stands for the end of the data: two
// strings give three "writeStart" entries.
uint32_t WriteStart(QelEm2SyncLoop*, void** buffer, uint32_t* length, void* context) {
  auto* b = static_cast<Buffers*>(context);
  b->log->push_back("writeStart");
  if (b->writeFailure != 0) return b->writeFailure;
  if (b->nextWrite == b->writes.size()) return 0;
  // Must stay a reference: a short string can keep its text inside the object, so the pointer into
  // a local copy would dangle after the return.
  std::string& data = b->writes[b->nextWrite++];
  *buffer = data.data();
  *length = static_cast<uint32_t>(data.size());
  return 0;
}

// Bytes are logged in decimal and the result in hex without a prefix, so "writeDone 4 0" is four
// bytes with result 0.
void WriteDone(QelEm2SyncLoop*, uint32_t bytes, uint32_t result, void* context) {
  static_cast<Buffers*>(context)->log->push_back("writeDone " + std::to_string(bytes) + " " + Hex(result));
}

// Hands out a new zeroed buffer per call until maxReads exist, then returns 0 without setting one.
// The zero fill lets a test tell an unfilled buffer from a filled one.
uint32_t ReadStart(QelEm2SyncLoop*, void** buffer, uint32_t* size, void* context) {
  auto* b = static_cast<Buffers*>(context);
  b->log->push_back("readStart");
  if (b->reads.size() == b->maxReads) return 0;
  b->reads.emplace_back(b->readSize, 0);
  *buffer = b->reads.back().data();
  *size = b->readSize;
  return 0;
}

void ReadDone(QelEm2SyncLoop*, uint32_t bytes, uint32_t result, void* context) {
  static_cast<Buffers*>(context)->log->push_back("readDone " + std::to_string(bytes) + " " + Hex(result));
}

struct Em2ProcessorMailbox : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    LoadEni(ReadFile(ECAT_E2E_MAILBOX_ENI));
    buffers.log = &log;
  }
  // A failed creation is recorded but does not stop the test; the caller then gets request 0.
  uint32_t Upload(uint16_t index) {
    uint32_t request = 0;
    EXPECT_EQ(QELMailboxCoESDOUploadRequestCreate(master, kDrive, index, 0, QELSyncQueueLoopGetQueue(loop), &request),
              0u);
    return request;
  }
  // The size is the whole length announced for the transfer, not that of one buffer; a test that
  // writes in parts supplies pieces adding up to it.
  uint32_t Download(uint16_t index, uint32_t size) {
    uint32_t request = 0;
    EXPECT_EQ(QELMailboxCoESDODownloadRequestCreate(master, kDrive, index, 0, size, QELSyncQueueLoopGetQueue(loop),
                                                    &request),
              0u);
    return request;
  }
  // Builds a 0x5 pool with the write pair, the read pair, both or neither, and a 0x508 tap behind
  // them. The callbacks get the fixture's buffers as context, so these must outlive the processor.
  QelCfgWord* DataPool(bool write, bool read, std::initializer_list<QelCfgWord*> extra = {}) {
    QelCfgWord* pool = MakePool(0x5, extra);
    auto add = [&](uint32_t id, auto function) {
      EXPECT_EQ(qel2::CfgAppend(&pool, qel2::NewCallbackItem(id, reinterpret_cast<void*>(function), &buffers)), 0u);
    };
    if (write) add(0x504, WriteStart), add(0x505, WriteDone);
    if (read) add(0x506, ReadStart), add(0x507, ReadDone);
    EXPECT_EQ(qel2::CfgAppend(&pool, Callback(0x508, TapNotify, NewTap("complete"))), 0u);
    return pool;
  }
  Buffers buffers;
};

TEST_F(Em2ProcessorMailbox, OnlyOnCompleteClosesTheEmptyWriteAndReportsTheEnd) {
  ASSERT_EQ(qel2::MailboxProcessorStart(loop, master, MakePool(0x5, {Callback(0x508, TapNotify, NewTap("complete"))}),
                                        Download(0x6060, 1)),
            0u);
  EXPECT_EQ(Take(), Log{});
  Tick();
  const Log end = Take();
  // Fatal, because the next line reads end[0].
  ASSERT_EQ(end.size(), 1u) << "one OnComplete";
  EXPECT_EQ(end[0].rfind("complete:", 0), 0u);
  // An upload with only OnComplete: no data phase either.
  ASSERT_EQ(qel2::MailboxProcessorStart(loop, master, MakePool(0x5, {Callback(0x508, TapNotify, NewTap("complete"))}),
                                        Upload(0x6060)),
            0u);
  Tick();
  EXPECT_EQ(Take(), (Log{"complete:0"}));
}

TEST_F(Em2ProcessorMailbox, AWriteTheRequestTakesInPartsAsksForAFreshBufferForTheRest) {
  // The second string is the first from byte 4 on: 4 bytes accepted, then 6, make the announced
  // 10.
  buffers.writes = {"0123456789", "456789"};
  ASSERT_EQ(V2P(v2sim_mailbox_partial)(4), 0u);
  // The request takes 4 bytes, then nothing until its next message.
  ASSERT_EQ(V2P(v2sim_inject)("EcatMailboxRequestWrite", 2, 0), 0u);
  const uint32_t request = Download(0x1C12, 10);
  ASSERT_EQ(qel2::MailboxProcessorStart(loop, master, DataPool(true, false), request), 0u);
  EXPECT_EQ(Take(), (Log{"writeStart", "writeDone 4 0"}));
  // Lifts the limit of 4, so the remaining 6 bytes go in one write.
  ASSERT_EQ(V2P(v2sim_mailbox_partial)(0), 0u);
  Post(request);
  EXPECT_EQ(Take(), (Log{"writeStart", "writeDone 6 0", "writeStart"}));
  Tick();
  const Log end = Take();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].rfind("complete:", 0), 0u);
}

TEST_F(Em2ProcessorMailbox, ErrorDataGoesToTheNextBufferAndEndsIn8621) {
  // The code is stored low byte first, 0x06020000 as 00 00 02 06, so byte 3 of the error data is
  // 0x06.
  ASSERT_EQ(V2P(v2sim_sdo_abort)(master, kDrive, 0x1018, 0, 0x06020000u), 0u);
  ASSERT_EQ(qel2::MailboxProcessorStart(loop, master, DataPool(false, true), Upload(0x1018)), 0u);
  Tick();
  // In error-data mode the end of data is not reported as (0, 0).
  EXPECT_EQ(Take(), (Log{"readStart", "readDone 0 8621", "readStart", "readDone 4 0", "complete:8621"}));
  ASSERT_EQ(buffers.reads.size(), 2u);
  EXPECT_EQ(buffers.reads[1][3], 0x06u) << "the abort code, little-endian, in the buffer after the first";
  EXPECT_EQ(buffers.reads[0][0], 0u) << "the first buffer stays unfilled";
}

TEST_F(Em2ProcessorMailbox, AnUploadReadsIntoBuffersAndEndsTheData) {
  // One byte against a 16-byte buffer: the read reports 1, the size of the entry and not of the
  // buffer.
  uint8_t mode[1] = {4};
  uint32_t size = 1;
  ASSERT_EQ(V2P(v2sim_sdo_entry)(master, kDrive, 0x1018, 0, mode, &size, 1), 0u);
  ASSERT_EQ(qel2::MailboxProcessorStart(loop, master, DataPool(false, true), Upload(0x1018)), 0u);
  Tick();
  // The chunk of 0 behind the data ends the reading; the end of data follows.
  EXPECT_EQ(Take(), (Log{"readStart", "readDone 1 0", "readDone 0 0", "complete:0"}));
  EXPECT_EQ(buffers.reads[0][0], 4u);
}

// Refusals before any data phase reach OnComplete with their code.
TEST_F(Em2ProcessorMailbox, ARefusedSettingOrMissingCallbackEndsBeforeAnyData) {
  struct Row {
    const char* text;
    const char* inject;  // a master call to refuse, or null
    bool write, read;
    std::vector<QelCfgWord*> items;
    std::string complete;
  };
  // The range-for keeps this temporary vector alive for the whole loop, so the references into it
  // stay valid.
  for (auto& row : std::vector<Row>{
           {"time-out refused", "EcatMailboxRequestSetTimeout", true, true, {qel2::NewValueItem(0x501, 100)},
            "complete:8005"},
           {"channel refused", "EcatMailboxRequestSetChannel", true, true, {qel2::NewValueItem(0x502, 0x101)},
            "complete:8005"},
           {"no OnWriteDone", nullptr, false, false,
            {qel2::NewCallbackItem(0x504, reinterpret_cast<void*>(WriteStart), &buffers)}, "complete:802B"},
           {"no OnReadStart", nullptr, false, false,
            {qel2::NewCallbackItem(0x507, reinterpret_cast<void*>(ReadDone), &buffers)}, "complete:802B"},
       }) {
    if (row.inject != nullptr) {
      // Set before the start, because the refused call is made inside it.
      ASSERT_EQ(V2P(v2sim_inject)(row.inject, 1, 0x8005), 0u);
    }
    // The last two rows ask for neither pair, so the item added below is half a pair: a start
    // without its done, or a done without its start.
    QelCfgWord* pool = DataPool(row.write, row.read);
    for (QelCfgWord* item : row.items) ASSERT_EQ(qel2::CfgPrepend(&pool, item), 0u);
    testing::internal::CaptureStdout();
    // The start itself still returns 0; the refusal is reported through OnComplete alone, already
    // there without a tick.
    ASSERT_EQ(qel2::MailboxProcessorStart(loop, master, pool, Download(0x6060, 1)), 0u) << row.text;
    const std::string printed = testing::internal::GetCapturedStdout();
    // Comparing the whole log also proves that no data callback ran.
    EXPECT_EQ(Take(), Log{row.complete}) << row.text << "\n" << printed;
    EXPECT_NE(printed.find("Mailbox Request"), std::string::npos) << row.text;
  }
}

// A failure while the request is unfinished aborts it and waits until the
// master reports it finished; OnComplete reports once, with the failure.
TEST_F(Em2ProcessorMailbox, AFailureAbortsTheUnfinishedRequestAndWaitsForItsEnd) {
  // WriteStart returns this code without giving a buffer, so "writeStart" is logged and no
  // "writeDone" follows.
  buffers.writeFailure = 0x8003;
  ASSERT_EQ(V2P(v2sim_inject)("EcatMailboxRequestAbort", 1, 0), 0u);  // the first abort does nothing
  const uint32_t request = Download(0x6060, 1);
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::MailboxProcessorStart(loop, master, DataPool(true, false), request), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mailbox Request data sending failed: 0x8003 (General error)\r\n");
  EXPECT_EQ(Take(), Log{"writeStart"});
  // The swallowed abort leaves the request unfinished, so the mailbox count is still one above the
  // baseline and no completion has been logged.
  EXPECT_EQ(V2P(v2sim_live)(V2SIM_MAILBOX), live[5] + 1) << "kept until it reports finished";
  Post(request);
  EXPECT_EQ(Take(), Log{"complete:8003"});
  // A further message for the same request must not bring a second report.
  Post(request);
  EXPECT_EQ(Take(), Log{}) << "once";
}

}  // namespace
}  // namespace em2_proc
