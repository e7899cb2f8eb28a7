/*
 * Checks the text lookup of the result codes and the call that copies a text into a caller's
 * buffer. The lookup is compared with a separately written table of documented rows, and the code
 * lists themselves are expanded into arrays and passed to ListFaults, which reports each broken
 * rule as one line of text. ListFaults is tested in turn on a small list with deliberate mistakes.
 * The remaining tests cover codes without a row, the edges of the internal error range, and
 * truncation, zero fill and bad arguments of the copying call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/ecat_error.h"

namespace {

// The documented table, one "code text" row per line, kept apart from the
// library's own table on purpose.
constexpr const char* kDocumentedRows = R"rows(0x0000 No error
0x0001 Buffer size limit for current call. Require more calls
0x0002 No more items (for get next functions)
0x0003 Process Image double buffer is already synchronized
0x0004 No more items, but wait for new events(mailbox)
0x0005 Timeout
0x0006 Thread exit code
0x0007 Call need synchronization (internal)
0x0008 Indicate network redundancy state
0x0009 Try again
0x000A Object has changed its state.
0x0210 PI access is to late, some bus data can be lost
0x0220 PI access is to fast, no bus data change since last access
0x8001 Memory limit(usually can not allocate new memory)
0x8002 Function calls with invalid arguments
0x8003 General error
0x8004 Function not implemented
0x8005 Can't open xml file
0x8006 Xml configuration file contains errors
0x8007 Master not configured. You must configure master before call
0x8008 Master not connected. You must connect master before call
0x8009 Master already connected
0x800A Invalid slave index
0x800B Invalid transition. Can't transit master to request state
0x800C Can't load driver
0x800D Can't initialize driver
0x800E Driver not supported
0x800F Driver not loaded
0x8010 Can't send frame
0x8011 Can't receive frame
0x8012 Trace buffer overflow
0x8013 Incorrect transition for current master state
0x8014 Transition error
0x8015 Invalid pointer
0x8016 Invalid command type
0x8017 Transition forbidden (can't send frames to the network)
0x8018 Call timeout
0x8019 Mailbox CanOpen transition aborted
0x801A Invalid working counter received
0x801B Invalid slave state
0x801C Data lose at snapshot call
0x8025 Acyclic cmd data is not set
0x8026 Can't add reserved cmd to command container
0x8027 Buffer size limit
0x8028 Can't build ecat telegram
0x8029 Can't build ecat frame
0x802A Can't load configuration at current master state
0x802B Can't load configuration because verification errors
0x802C Can't read slave states from network
0x802D Can't transit slave to request state
0x802E Can't send master init commands
0x802F Master already started
0x8030 Can't initialize thread
0x8031 Error occurred while reading EEPROM
0x8032 Mailbox not supported
0x8033 Mailbox CoE not supported
0x8034 Process Image already unlocked
0x8035 Process frame error: invalid frame size
0x8036 Process frame error: unsupported EtherCAT frame type
0x8037 Process frame error: invalid command length
0x8038 Process frame error: invalid internal data
0x8039 Error occurred while writing EEPROM
0x803A Master not started. You must start master before call
0x803B Array bounds error exceeded
0x803D Frame receive time-out
0x803E Access to EEPROM temporarily denied
0x803F Busy
0x8040 Invalid time
0x8041 Call has been aborted
0x8042 Slave PI region doesn't exist
0x8043 EtherCAT DC synchronization error
0x8044 Bad context
0x8045 Operation is not permitted
0x8046 Bad Master INI file content
0x8047 Bad object
0x8048 Can't send/receive data between Master subsystems
0x8050 Can't open file
0x8051 Can't write to file
0x8052 Can't read from file
0x8054 Can't encode data
0x8055 Can't decode data
0x8060 Ethernet adapter cannot be found.
0x8070 Queue has no resource to complete operation.
0x8071 Queue has no items to return.
0x8082 Empty bus in the confuguration.
0x8100 CoE: Unsupported CANOpen data type
0x8101 CoE: Access to read only object
0x8102 CoE: Access to write only object
0x8103 CoE: Incomplete object entry description
0x8104 CoE: SDO information error response
0x8150 Mailbox VoE not supported
0x8200 Master is already locked
0x8201 No rights to complete this operation
0x8202 User not found in the configuration
0x8203 Master name cannot be found
0x8204 ENI cyclic task cannot be found
0x8205 Can't open requested port
0x8300 Error code in AoE header is received
0x8301 Result in AoE command response not 0
0x8302 Failed to build/parse AoE header
0x8303 Mailbox AoE not supported
0x8304 AoE route not found
0x8310 Mailbox SoE not supported
0x8311 Error bit in SoE response is true. See error code for more information
0x8312 Failed to build/parse SoE header
0x8313 SoE Fragment is left
0x8400 No object in OD
0x8401 Object is already in OD
0x8402 OD entry description already exists
0x8403 Failed to create OD entry description
0x8404 OD object type is invalid
0x8405 OD access type is invalid
0x8406 Invalid OD data type
0x8407 Access to OD denied
0x8408 OD has not been created
0x8409 Mailbox error: not supported CoE service in CoE header
0x840A Mailbox error: invalid CoE SDO header
0x840B Mailbox error: CoE SDO service with Len < 10
0x840C Mailbox error: invalid size
0x840D Sub-object not found in object
0x840E Entry value is more than maximum
0x840F Entry value is less than minimum
0x8509 Master library already initialized
0x850A The specified region is out of process image
0x850B The specified region of process image is already mapped
0x850C Master library or driver not initialized
0x8601 Process frame error: general error
0x8602 Process frame error: queued is full
0x8603 Process frame error: can't transfer frame to scheduler
0x8604 Process frame error: error preparing to send
0x8605 Process frame error: waiting timeout is expired
0x8606 Process frame error: sending timeout is expired
0x8607 Process frame error: scheduler is destroyed
0x8608 Process frame error: canceled
0x8609 Process frame error: frame is too long
0x8620 Mailbox request is waiting for outcoming data
0x8621 Mailbox request answered with error data
0x8622 Answer to mailbox request doesn't contain error data
0x8623 Mailbox request is already finished
0x8630 Mailbox general error
0x8631 Syntax of Mailbox Header is wrong
0x8633 Wrong channel number is used for Mailbox
0x8634 The service in the mailbox protocol is not supported
0x8635 The header of the mailbox protocol is wrong
0x8636 Length of received mailbox data is too short
0x8637 Mailbox protocol cannot be processed because of limited resources
0x8638 The length of data is inconsistent
0x8700 Master module initialization failed
0x8801 Connection to remote side is not initialized or broken
0x8802 Could not parse respond
0x8803 Could not initialize RPC channel
0x8804 Could not initialize library
0x8805 Entry content is empty. No additional items could be retrieved
0x8806 System call failedy
)rows";

// Splits each documented row into code and text and asks the lookup for that code, so a wrong,
// missing or reworded text in the library shows up with the row that disagrees.
TEST(ErrorText, EveryDocumentedRow) {
  std::istringstream in(kDocumentedRows);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    // Only the first space separates code and text; later ones belong to the text. A line without
    // a space, such as an empty one, stops the test here.
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    // With base 16, stoul accepts the 0x prefix, so the row needs no further trimming.
    const uint32_t code = static_cast<uint32_t>(std::stoul(line.substr(0, space), nullptr, 16));
    EXPECT_STREQ(EcatErrorGetErrorMessage(code), line.substr(space + 1).c_str()) << line;
    ++rows;
  }
  // Guards against rows lost from the table above, which the loop alone would not notice. The
  // library asserts the same number for its own table at compile time.
  EXPECT_EQ(rows, 154);
}

// A named result code; text is null for a name without a text row.
struct NamedCode {
  // The identifier as text; an empty string stands for a missing name and is reported by
  // ListFaults.
  const char* name;
  uint32_t code;
  const char* text;
};

// Turns one list entry into a NamedCode. #name yields the spelling, while the plain name yields
// the constant's actual value, so the array holds what callers really get; the value column is not
// used.
#define TEXT_ROW(name, value, text) {#name, name, text},
#define NO_TEXT_ROW(name, value) {#name, name, nullptr},
const NamedCode kTextRows[] = {ECAT_RESULT_CODES(TEXT_ROW)};
// These names have no text column, so their text is null and the lookup must answer with one of
// its two general texts.
const NamedCode kNoTextRows[] = {ECAT_RESULT_CODES_NO_TEXT(NO_TEXT_ROW)};
#undef NO_TEXT_ROW
#undef TEXT_ROW

// Formats a code for the fault lines, with at least four digits: 5 becomes 0x0005, and a larger
// value simply grows. The longest 32-bit result takes 11 bytes with its terminator, which fits the
// buffer.
std::string Hex(uint32_t code) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "0x%04X", code);
  return buffer;
}

// The faults of a code list, one line each, in list order: every row needs a
// name, a text that the lookup returns, and a value above the row before;
// every name needs the prefix its error bit calls for and a value of its own;
// a name without a row reads "Internal Error" in 0x9000..0x9FFF, else "Unknown".
std::vector<std::string> ListFaults(std::span<const NamedCode> rows, std::span<const NamedCode> noText,
                                    const char* (*lookup)(uint32_t)) {
  // Rows come first and names without a text after them. The loop relies on this order: an index
  // below rows.size() is a row and is also valid as an index into rows.
  std::vector<const NamedCode*> all;
  for (const NamedCode& c : rows) all.push_back(&c);
  for (const NamedCode& c : noText) all.push_back(&c);
  std::vector<std::string> faults;
  for (size_t i = 0; i < all.size(); ++i) {
    const NamedCode& c = *all[i];
    const bool isRow = i < rows.size();
    // Start of each fault line, for example "0x8003 ECAT_E_FAIL", or just "0x8002" when the name
    // is empty.
    const std::string where = Hex(c.code) + (c.name[0] != '\0' ? std::string(" ") + c.name : "");
    if (c.name[0] == '\0') faults.push_back(where + ": no name");
    const std::string name = c.name;
    const bool errorName = name.starts_with("ECAT_E_");
    const bool otherName = name.starts_with("ECAT_S_") || name.starts_with("ECAT_W_");
    // Bit 0x8000 marks an error and calls for ECAT_E_; without it the name needs ECAT_S_ or
    // ECAT_W_. An empty name is skipped, since it was reported above and would otherwise give a
    // second fault.
    if (!name.empty() && ((c.code & 0x8000u) != 0 ? !errorName : !otherName))
      faults.push_back(where + ": prefix does not match the error bit");
    if (isRow && (c.text == nullptr || c.text[0] == '\0')) faults.push_back(where + ": no text");
    // Compares with the row directly before only, so one misplaced row need not spoil the rest:
    // after 0x803F, 0x8004 is reported, but the following 0x8015 is above 0x8004 and passes. Equal
    // values are a fault too.
    if (isRow && i > 0 && rows[i - 1].code >= c.code) faults.push_back(where + ": not above " + Hex(rows[i - 1].code));
    // Searches both lists up to this entry, so a name without a text can't share its value with a
    // row either. An entry is reported once for each earlier entry of the same value.
    for (size_t j = 0; j < i; ++j)
      if (all[j]->code == c.code) faults.push_back(where + ": named twice (" + all[j]->name + ")");
    // A row must read as its own text. The other names follow the fallback of the lookup, so one
    // whose value has a row in the library is caught here, because it reads that row's text.
    const char* expected = isRow ? c.text : (c.code >= 0x9000u && c.code <= 0x9FFFu ? "Internal Error" : "Unknown");
    // A row with a null or empty text has been reported already and gives nothing to compare; the
    // null test also keeps strcmp from being called on it.
    if (expected != nullptr && expected[0] != '\0' && std::strcmp(lookup(c.code), expected) != 0)
      faults.push_back(where + ": reads \"" + lookup(c.code) + "\", not \"" + expected + "\"");
  }
  return faults;
}

TEST(ResultList, EveryNameHasItsTextAndItsOwnValue) {
  // A list that lost entries could still be free of faults, so the size is checked on its own.
  EXPECT_EQ(std::size(kTextRows), 154u);
  EXPECT_EQ(ListFaults(kTextRows, kNoTextRows, EcatErrorGetErrorMessage), std::vector<std::string>{});
}

// The check itself: each wrong line of a small list must be reported.
TEST(ResultList, CheckReportsEveryWrongLine) {
  // One entry of the trial list, together with the exact fault line it must produce.
  struct Line {
    NamedCode code;
    const char* fault;  // null for a good line
  };
  // Each wrong row breaks one rule and keeps to the others, so it gives one fault. The texts are
  // compared with the real lookup, which is why the good rows use real texts; 0x9001 passes
  // through the "Internal Error" range.
  const Line rows[] = {
      {{"ECAT_S_NOERROR", 0x0000, "No error"}, nullptr},
      {{"", 0x8002, "Function calls with invalid arguments"}, "0x8002: no name"},
      {{"ECAT_E_FAIL", 0x8003, ""}, "0x8003 ECAT_E_FAIL: no text"},
      {{"ECAT_E_BUSY", 0x803F, "Busy"}, nullptr},
      {{"ECAT_E_NOTIMPL", 0x8004, "Function not implemented"}, "0x8004 ECAT_E_NOTIMPL: not above 0x803F"},
      {{"ECAT_E_INVALIDPOINTER", 0x8015, "Invalid pointr"},
       "0x8015 ECAT_E_INVALIDPOINTER: reads \"Invalid pointer\", not \"Invalid pointr\""},
      {{"ECAT_S_FILEOPEN", 0x8050, "Can't open file"}, "0x8050 ECAT_S_FILEOPEN: prefix does not match the error bit"},
      {{"ECAT_E_INTERNAL", 0x9001, "Internal Error"}, nullptr},
  };
  // Covers a value repeated within this list, a value already used by a row, and a name that
  // claims to have no text although the library has one for 0x8005.
  const Line noText[] = {
      {{"ECAT_E_NOTINITIALIZED", 0x9008, nullptr}, nullptr},
      {{"ECAT_E_SAME", 0x9008, nullptr}, "0x9008 ECAT_E_SAME: named twice (ECAT_E_NOTINITIALIZED)"},
      {{"ECAT_E_ROWTOO", 0x9001, nullptr}, "0x9001 ECAT_E_ROWTOO: named twice (ECAT_E_INTERNAL)"},
      {{"ECAT_E_HASROW", 0x8005, nullptr}, "0x8005 ECAT_E_HASROW: reads \"Can't open xml file\", not \"Unknown\""},
  };
  std::vector<NamedCode> rowCodes;
  std::vector<NamedCode> noTextCodes;
  // Collected from the rows first and then from the names without a text, the same order in which
  // ListFaults reports them.
  std::vector<std::string> expected;
  for (const Line& l : rows) {
    rowCodes.push_back(l.code);
    if (l.fault != nullptr) expected.push_back(l.fault);
  }
  for (const Line& l : noText) {
    noTextCodes.push_back(l.code);
    if (l.fault != nullptr) expected.push_back(l.fault);
  }
  // Comparing the whole vector shows both that no fault is missed and that the good lines cause
  // none.
  EXPECT_EQ(ListFaults(rowCodes, noTextCodes, EcatErrorGetErrorMessage), expected);
}

TEST(ErrorText, CodesWithoutRow) {
  // Covers both ends of 0x9000..0x9FFF and 0xA000 just past it, then gaps such as 0x8049, between
  // the rows 0x8048 and 0x8050. 0x18001 and 0x10000 match the rows 0x8001 and 0x0000 in their low
  // 16 bits, so they show that the lookup compares the full 32 bits.
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0x9ABC, "Internal Error"}, {0x9000, "Internal Error"}, {0x9FFF, "Internal Error"},
      {0x8049, "Unknown"},        {0x850D, "Unknown"},        {0xA000, "Unknown"},
      {0x18001, "Unknown"},       {0x10000, "Unknown"},       {0xFFFFFFFF, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(EcatErrorGetErrorMessage(c.code), c.text) << std::hex << c.code;
}

TEST(GetErrorMessage, CopiesLikeStrncpyAndReportsFullLength) {
  // Eight bytes hold "Timeout" and its terminator exactly, and leave four bytes to watch when a
  // size of 4 is passed.
  char text[8];
  uint32_t length = 0;

  // The x pattern makes each byte written by the call visible, including terminators and zero
  // fill.
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(EcatGetErrorMessage(0x8015, text, 4, &length), 0u);
  EXPECT_EQ(std::string(text, 4), "Inva");
  EXPECT_EQ(text[4], 'x');  // no terminator beyond the given size
  // The length is that of the full text, "Invalid pointer", and not the 4 characters copied. A
  // caller can tell from a length of at least size that the buffer holds no terminator.
  EXPECT_EQ(length, 15u);

  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(EcatGetErrorMessage(0x0005, text, sizeof text, &length), 0u);  // "Timeout"
  EXPECT_STREQ(text, "Timeout");
  EXPECT_EQ(text[7], '\0');
  EXPECT_EQ(length, 7u);

  char wide[32];
  std::memset(wide, 'x', sizeof wide);
  ASSERT_EQ(EcatGetErrorMessage(0x9ABC, wide, sizeof wide, &length), 0u);
  EXPECT_STREQ(wide, "Internal Error");
  // "Internal Error" has 14 characters, so index 14 is the terminator and the bytes up to 31 are
  // the zero fill.
  for (size_t i = 14; i < sizeof wide; ++i) EXPECT_EQ(wide[i], '\0') << i;
}

TEST(GetErrorMessage, BadArguments) {
  // Known contents in both outputs, to show that a refused call with size 0 writes to neither of
  // them.
  char text[4] = {'a', 'b', 'c', 'd'};
  uint32_t length = 99;
  EXPECT_EQ(EcatGetErrorMessage(0x8015, text, 0, &length), 0x8002u);
  EXPECT_EQ(std::string(text, 4), "abcd");
  EXPECT_EQ(length, 99u);
  EXPECT_EQ(EcatGetErrorMessage(0x8015, nullptr, 4, &length), 0x8015u);
  EXPECT_EQ(EcatGetErrorMessage(0x8015, text, 4, nullptr), 0x8015u);
}

}  // namespace
