// The INI reader stand-in: typed keys into records, split pieces, the
// proxy's schema sizes, and bad text that fails without writing past a
// record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ini_reader/qel_ini_reader.h"
#include "ini_reader_test_schema.h"

namespace {

using namespace ini_test;

// Parses text in pieces of `piece` bytes: the parse result, the root in *root.
uint32_t Parse(const std::string& text, tagQelIniSection** root, std::size_t piece = 512,
               const QelIniModule* modules = kModules, uint32_t count = 2) {
  tagQelIniParser* parser = nullptr;
  EXPECT_EQ(QelIniParserCreate(modules, count, &parser), QEL_INI_OK);
  uint32_t code = QEL_INI_OK;
  for (std::size_t at = 0; at < text.size() && code == QEL_INI_OK; at += piece) {
    const std::string chunk = text.substr(at, piece);
    code = QelIniParserParse(parser, chunk.data(), static_cast<uint32_t>(chunk.size()));
  }
  // Called even after a failed piece, because it is what frees the parser and sets *root to null.
  const uint32_t released = QelIniParserRelease(parser, root);
  // The first failure is reported; the release result counts only when all pieces were accepted,
  // as for an error in a last line without "\n".
  return code != QEL_INI_OK ? code : released;
}

// Mixes the accepted forms: a "\r\n" ending, '=' without spaces, an unlisted key, a key set twice,
// a hexadecimal number and the limits of the integer types. The last line has no "\n", so Small is
// stored only when the parser is released.
const std::string kText =
    "; two modules\n"
    "[Axis:Axis1]\n"
    "Position = -12.5\n"
    "Enabled=yes\r\n"
    "Name = ax one\n"
    "Unlisted = anything\n"
    "\n"
    "[Drive:D1]\n"
    "# comment\n"
    "Name =\n"
    "Name = Drive one\n"
    "Count = 0xFFFFFFFF\n"
    "Offset = -2147483648\n"
    "Small = 255";

TEST(IniReader, TwoModulesFillTheirRecordsExactlyWhateverThePieces) {
  // Pieces of 1 and 7 bytes cut through lines, names and the "\r\n"; 512 is longer than the whole
  // text, so it goes in at once. The records must be the same each time.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{512}}) {
    tagQelIniSection* root = nullptr;
    ASSERT_EQ(Parse(kText, &root, piece), QEL_INI_OK) << "pieces of " << piece;
    ASSERT_NE(root, nullptr);
    const tagQelIniSection* axis = QelIniSectionFindByFullName(root, "Axis1");
    ASSERT_NE(axis, nullptr);
    ASSERT_EQ(axis->size, sizeof(AxisRecord));
    AxisRecord a;
    std::memcpy(&a, axis->data, sizeof a);
    EXPECT_EQ(a.position, -12.5);
    EXPECT_EQ(a.enabled, 1);
    EXPECT_STREQ(a.name, "ax one");
    tagQelIniSection* drive = QelIniSectionFindByFullName(root, "D1");
    ASSERT_NE(drive, nullptr);
    ASSERT_EQ(drive->size, sizeof(DriveRecord));
    DriveRecord d;
    std::memcpy(&d, drive->data, sizeof d);
    EXPECT_STREQ(d.name, "Drive one");
    EXPECT_EQ(d.count, 0xFFFFFFFFu);
    // The lowest int32 value is in range; the next one down is among the refused texts of the next
    // test.
    EXPECT_EQ(d.offset, INT32_MIN);
    EXPECT_EQ(d.small, 255);
    EXPECT_STREQ(drive->fullName, "D1");
    EXPECT_EQ(QelIniSectionFindByFullName(root, "Axis2"), nullptr) << "an unknown section";
    // Each section points to its tree, so the search may start from D1 and must return the very
    // same section, not a copy.
    EXPECT_EQ(QelIniSectionFindByFullName(drive, "Axis1"), axis) << "found from any section of the tree";
    EXPECT_EQ(QelIniSectionRelease(root), QEL_INI_OK);
  }
  // An empty text value is an empty text.
  tagQelIniSection* root = nullptr;
  // The second Name writes only a terminator over the 'x', which shows that an empty value
  // replaces an earlier one instead of being ignored.
  ASSERT_EQ(Parse("[Axis:A]\nName = x\nName =\n", &root), QEL_INI_OK);
  EXPECT_STREQ(static_cast<const AxisRecord*>(QelIniSectionFindByFullName(root, "A")->data)->name, "");
  EXPECT_EQ(QelIniSectionRelease(root), QEL_INI_OK);
}

// Each row breaks one rule, and most sit just past a limit, such as 256 for a byte or 4294967296
// for a uint32. The header that ends the text without "\n" is accepted as a piece and fails only
// at release. The row with the NUL passes its length of 20, since a string built from the literal
// alone would stop at the NUL.
TEST(IniReader, BadTextFailsAndWritesNothingPastARecord) {
  const std::string longName(200, 'n');
  // 200 characters exceed the limit of 127 that holds for both full names and keys.
  const struct {
    const char* what;
    std::string text;
  } rows[] = {
      {"text one byte too long", "[Axis:A]\nName = 1234567\n"},
      {"byte above 255", "[Drive:D]\nSmall = 256\n"},
      {"negative byte", "[Drive:D]\nSmall = -1\n"},
      {"int32 below range", "[Drive:D]\nOffset = -2147483649\n"},
      {"uint32 above range", "[Drive:D]\nCount = 4294967296\n"},
      {"negative uint32", "[Drive:D]\nCount = -1\n"},
      {"not a number", "[Drive:D]\nCount = 12abc\n"},
      {"not a boolean", "[Axis:A]\nEnabled = maybe\n"},
      {"infinite double", "[Axis:A]\nPosition = inf\n"},
      {"header without terminator", "[Axis:A\nName = x\n"},
      {"header without terminator at the end", "[Axis:A"},
      {"unknown schema section", "[Motor:M]\n"},
      {"key outside a section", "Name = x\n"},
      {"line without '='", "[Axis:A]\nName\n"},
      {"over-long full name", "[Axis:" + longName + "]\n"},
      {"over-long key", "[Axis:A]\n" + longName + " = 1\n"},
      {"over-long line", "[Axis:A]\nName = " + std::string(2000, 'x') + "\n"},
      {"a section twice", "[Axis:A]\n[Axis:A]\n"},
      {"a NUL byte", std::string("[Axis:A]\nName = a\0b\n", 20)},
  };
  for (const auto& row : rows) {
    // Starts as a non-null pointer that is never followed, so the check below proves that a failed
    // parse sets it to null.
    tagQelIniSection* root = reinterpret_cast<tagQelIniSection*>(0x1);
    EXPECT_EQ(Parse(row.text, &root), QEL_INI_E_SYNTAX) << row.what;
    EXPECT_EQ(root, nullptr) << row.what;
  }
}

TEST(IniReader, SchemasThatDoNotFitTheirRecordsAreRefused) {
  // Bytes 2 to 5 are needed, but the record below has 5 bytes, 0 to 4, so the key ends one byte
  // outside.
  const QelIniKeyRow outside[] = {{"K", QEL_INI_UINT32, 2, 4}, {nullptr, 0, 0, 0}};
  // The row lies inside the record, but a double needs 8 bytes and the row gives 4.
  const QelIniKeyRow wrongWidth[] = {{"K", QEL_INI_DOUBLE, 0, 4}, {nullptr, 0, 0, 0}};
  // Type 2 is not among the key types, so no size can be right for it.
  const QelIniKeyRow unknownType[] = {{"K", 2, 0, 1}, {nullptr, 0, 0, 0}};
  // A key table is a plain function without arguments, so the lambda below cannot capture rows; it
  // reads this static, which is set anew for each schema.
  static const QelIniKeyRow* table = nullptr;
  for (const QelIniKeyRow* rows : {outside, wrongWidth, unknownType}) {
    table = rows;
    const QelIniSectionEntry entry[] = {{"S", [] { return table; }, 5}};
    const QelIniModule module[] = {{1, entry}};
    tagQelIniParser* parser = nullptr;
    EXPECT_EQ(QelIniParserCreate(module, 1, &parser), QEL_INI_E_ARGUMENT);
    // A refused schema leaves the caller's pointer as it was.
    EXPECT_EQ(parser, nullptr);
  }
  tagQelIniParser* parser = nullptr;
  // Null modules are refused because the count is 1; with a count of 0 the pointer is not needed.
  EXPECT_EQ(QelIniParserCreate(nullptr, 1, &parser), QEL_INI_E_ARGUMENT);
  EXPECT_EQ(QelIniParserCreate(kModules, 2, nullptr), QEL_INI_E_ARGUMENT);
  EXPECT_EQ(QelIniParserParse(nullptr, "x", 1), QEL_INI_E_ARGUMENT);
  EXPECT_EQ(QelIniSectionRelease(nullptr), QEL_INI_E_ARGUMENT);
}

// The proxy's axis schema: its four modules' record sizes load, a key at
// the far end of the largest record included.
TEST(IniReader, TheAxisSchemaSizesLoad) {
  // 5980 + 4 = 5984, exactly the size of the record it is used with, so the row is the last one
  // that still fits.
  static const QelIniKeyRow kLast[] = {{"Last", QEL_INI_UINT32, 5980, 4}, {nullptr, 0, 0, 0}};
  // A table of only the end row: a section may have no keys, but its table function must not be
  // null.
  static const QelIniKeyRow kNone[] = {{nullptr, 0, 0, 0}};
  const auto last = [] { return kLast; };
  const auto none = [] { return static_cast<const QelIniKeyRow*>(kNone); };
  const QelIniSectionEntry axis[] = {{"Axis", none, 680}, {"Axises_List", none, 4}};
  const QelIniSectionEntry cia[] = {{"CiA402Axis", last, 5984}};
  const QelIniSectionEntry em15[] = {{"ECATMQEL15", none, 356}};
  const QelIniSectionEntry vrep[] = {{"VREP", none, 104}, {"VREPAxis", none, 80}};
  const QelIniModule modules[] = {{2, axis}, {1, cia}, {1, em15}, {2, vrep}};
  tagQelIniSection* root = nullptr;
  // The headers without a colon use the schema name as the full name, which is why the table below
  // looks up "VREP" and "Axises_List". Schema names are compared whole, so "VREP" and "VREPAxis"
  // stay apart.
  ASSERT_EQ(Parse("[Axis:X]\n[Axises_List]\n[CiA402Axis:C]\nLast = 7\n[ECATMQEL15]\n[VREP]\n[VREPAxis:V]\n", &root,
                  512, modules, 4),
            QEL_INI_OK);
  const struct {
    const char* name;
    uint32_t size;
  } expected[] = {{"X", 680}, {"Axises_List", 4}, {"C", 5984}, {"ECATMQEL15", 356}, {"VREP", 104}, {"V", 80}};
  for (const auto& row : expected) {
    const tagQelIniSection* section = QelIniSectionFindByFullName(root, row.name);
    ASSERT_NE(section, nullptr) << row.name;
    EXPECT_EQ(section->size, row.size) << row.name;
  }
  uint32_t value = 0;
  // Reads the last 4 bytes of the largest record; they were zeroed when the section opened, so a 7
  // can come only from the Last key.
  std::memcpy(&value, static_cast<const char*>(QelIniSectionFindByFullName(root, "C")->data) + 5980, 4);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(QelIniSectionRelease(root), QEL_INI_OK);
}

}  // namespace
