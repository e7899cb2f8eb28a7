#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A dynamic engine with one string, one number and neighbours around a
// 16-bit storage.
struct Vars {
  char text[16];
  int32_t number;
  // Packing puts value at offset 1, directly between its neighbours and unaligned, so writing 4
  // bytes instead of 2 would change after.
  struct {
    uint8_t before;
    int16_t value;
    uint8_t after;
  } __attribute__((packed)) narrow;
  uint8_t flag;
  uint8_t byte;
};

class IniEngine : public testing::Test {
 protected:
  void SetUp() override { Renew(); }
  void TearDown() override { EXPECT_EQ(EcatIniParserExDestroy(engine_), 0u); }

  // A fresh engine with the fixture's variables, reset.
  void Renew() {
    EcatIniParserExDestroy(engine_);
    engine_ = EcatIniParserExCreate();
    ASSERT_NE(engine_, nullptr);
    Reset();
    Attach("Sec", "Str", ECAT_INI_KIND_STRING, v_.text, sizeof v_.text);
    Attach("Sec", "Num", ECAT_INI_KIND_INT, &v_.number, 4);
    Attach("Sec", "Narrow", ECAT_INI_KIND_INT, &v_.narrow.value, 2);
    Attach("Sec", "Flag", ECAT_INI_KIND_BOOL, &v_.flag, 1);
    Attach("Sec", "Byte", ECAT_INI_KIND_BYTE, &v_.byte, 1);
    // Masters shares its storage with Str; the input "masters=x" has to leave it unchanged because
    // names are compared with case.
    Attach("Sec", "Masters", ECAT_INI_KIND_STRING, v_.text, sizeof v_.text);
    Attach("", "Top", ECAT_INI_KIND_INT, &v_.number, 4);
  }

  void Attach(const char* section, const char* key, uint32_t kind, void* storage, uint32_t size) {
    ASSERT_EQ(EcatIniParserExAttachLookUpVariable(engine_, section, key, kind, storage, size), 0u) << key;
  }
  void Reset() {
    std::memset(&v_, 0x5A, sizeof v_);
    // These presets mark a value nobody stored: "unset" and -1 differ from the empty string and
    // the 0 that a blank value gives.
    std::strcpy(v_.text, "unset");
    v_.number = -1;
  }
  void Parse(const std::string& text) {
    ASSERT_EQ(EcatIniParserExParse(engine_, text.data(), static_cast<uint32_t>(text.size())), 0u);
  }

  EcatIniParserEx* engine_ = nullptr;
  Vars v_;
};

TEST_F(IniEngine, TextToStoredValue) {
  struct Case {
    const char* input;
    const char* text;  // expected string, null: not checked
    int32_t number;    // expected number
  };
  // A blank value and empty quotes differ: "Num=  " stores 0, while Num="" drops the line and
  // leaves -1. In "[Sec tion]" the blank ends the name, so "Sec" becomes the section; in "[
  // Other]" the blank comes first, the line is dropped and the earlier section stays.
  const Case cases[] = {
      {"[Sec]\nStr=Value ;c\n", "Value", -1},
      {"[Sec]\nStr=   \t\nNum=  \n", "", 0},
      {"[Sec]\nStr=\"a ;b\" tail\n", "a ;b", -1},
      {"[Sec]\nStr=\"\"\nNum=\"\"\n", "unset", -1},
      {"[Sec]\nNum=0x10\n", "unset", 0},
      {"[Sec]\nNum=12abc\n", "unset", 12},
      {"[Sec]\nNum=-42\r\n", "unset", -42},
      {"[Sec]\nNum = 5\n", "unset", 5},
      {"[Sec]\nmasters=x\n", "unset", -1},
      {"[Sec]\nStr=abcdefghijklmnopqrstuvwxyz\n", "abcdefghijklmno", -1},
      {"[Sec]\n  ; comment=1\nNum=3\n", "unset", 3},
      {"[Sec]\nNum=1\nNum=2\n", "unset", 2},                     // the last one wins
      {"Top=9\n[Sec]\nNum=4\n", "unset", 4},                     // section "" first
      {"Top=9\n", "unset", 9},
      {"[Sec]\n[ Other]\nNum=6\n", "unset", 6},                  // ignored: Sec stays
      {"[Sec]\n[Other]\nNum=6\n", "unset", -1},
      {"[Sec tion]\nNum=6\n", "unset", 6},                       // section "Sec"
      {"[Sec]\n=x\nNum=8\n", "unset", 8},
      {"[Sec]\nStr\nNum=8\n", "unset", 8},                       // a key alone drops only its line
      {"[Sec]\nStr=\"open\nNum=1\n", "unset", -1},               // quotes run on across lines
      {"[Sec]\nStr=\"a\\\"b\"\n", "a\\", -1},                    // a backslash escapes nothing
      {"[Sec]\r\nNum=77\r\n", "unset", 77},
      {"[Sec]\nNum=8", "unset", -1},                             // not complete without an end
  };
  for (const Case& c : cases) {
    // A new engine for each case: some inputs end inside quotes or in an unfinished value, and
    // that state would swallow the start of the next case.
    Renew();
    Parse(c.input);
    if (c.text != nullptr) {
      EXPECT_STREQ(v_.text, c.text) << c.input;
    }
    EXPECT_EQ(v_.number, c.number) << c.input;
  }
}

TEST_F(IniEngine, NumberKindsAndWidths) {
  Parse("[Sec]\nFlag=5\nByte=300\nNarrow=40000\n");
  // A flag is reduced to 0 or 1, so 5 gives 1. 300 keeps its low 8 bits, 300 - 256 = 44, and 40000
  // fits 16 bits only when read as unsigned.
  EXPECT_EQ(v_.flag, 1);
  EXPECT_EQ(v_.byte, 44);
  EXPECT_EQ(static_cast<uint16_t>(v_.narrow.value), 40000u);
  EXPECT_EQ(v_.narrow.before, 0x5A);
  EXPECT_EQ(v_.narrow.after, 0x5A);
  // The section is still Sec from the previous parse. "x" has no digits and counts as 0, -1
  // becomes 255 in one byte, and 99999999999 - 23 * 4294967296 leaves 1215752191.
  Parse("Flag=x\nByte=-1\nNum=99999999999\n");  // digits wrap, never overflow
  EXPECT_EQ(v_.flag, 0);
  EXPECT_EQ(v_.byte, 255);
  EXPECT_EQ(v_.number, static_cast<int32_t>(99999999999ull & 0xFFFFFFFFu));
}

TEST_F(IniEngine, ChunksContinueTheLine) {
  Parse("[Se");
  Parse("c]\nKe");
  int32_t key = 0;
  // Attached in the middle of its own key name, the variable still receives 7, since the table is
  // searched only when the value ends.
  Attach("Sec", "Key", ECAT_INI_KIND_INT, &key, 4);
  Parse("y=7\n");
  EXPECT_EQ(key, 7);
  // Every split of a text gives the same result as the whole.
  const std::string text = "[Sec]\nStr=\"q;x\"\nNum = 31 ; n\nByte=9\n";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Reset();
    Parse("\n");
    Parse(text.substr(0, cut));
    Parse(text.substr(cut));
    EXPECT_STREQ(v_.text, "q;x") << cut;
    EXPECT_EQ(v_.number, 31) << cut;
  }
}

TEST_F(IniEngine, LongTokensAndNames) {
  int32_t value = 0;
  const std::string section255(255, 's');
  const std::string key255(255, 'k');
  // 255 characters are the longest names that fit the 256-byte buffers with their zero. The engine
  // keeps the pointers, so both strings must outlive the parsing.
  Attach(section255.c_str(), key255.c_str(), ECAT_INI_KIND_INT, &value, 4);
  Parse("[" + section255 + "]\n" + key255 + "=12\n");
  EXPECT_EQ(value, 12);

  // A longer section matches nothing (not even its cut name), and neither do
  // the keys under it; a longer key drops its line.
  Parse("[" + section255 + "x]\n" + key255 + "=13\n");
  EXPECT_EQ(value, 12);
  Parse("[" + section255 + "]\n" + key255 + "k=14\n" + key255 + "=15\n");
  EXPECT_EQ(value, 15);

  // Larger than the token buffer, so the limit of 4095 characters comes from the engine and not
  // from this storage.
  char big[4200];
  Attach(section255.c_str(), "Big", ECAT_INI_KIND_STRING, big, sizeof big);
  const std::string kept(4095, 'v');
  Parse("Big=" + kept + "\n");
  EXPECT_EQ(std::strlen(big), 4095u);
  big[0] = '\0';
  Parse("Big=" + kept + "w\n" + key255 + "=16\n");  // 4096: the line goes, the next stays
  EXPECT_EQ(big[0], '\0');
  EXPECT_EQ(value, 16);
  // The line is dropped inside the quotes; the closing quote is then skipped with the rest, and
  // the next line must start unquoted.
  Parse("Big=\"" + kept + "w\"\n" + key255 + "=17\n");
  EXPECT_EQ(big[0], '\0');
  EXPECT_EQ(value, 17);
}

TEST(IniEngineArgs, AttachAndParseArguments) {
  EcatIniParserEx* engine = nullptr;
  ASSERT_EQ(EcatMasterIniParserCreate(&engine), 0u);
  ASSERT_NE(engine, nullptr);
  int32_t n = 0;
  int16_t h = 0;
  char s[4];
  struct Case {
    const char* section;
    const char* key;
    uint32_t kind;
    void* storage;
    uint32_t size;
    uint32_t result;
  };
  const Case cases[] = {
      {nullptr, "k", 2, &n, 4, 0x8002}, {"s", nullptr, 2, &n, 4, 0x8002}, {"s", "k", 2, nullptr, 4, 0x8002},
      {"s", "k", 2, &n, 0, 0x8002},     {"s", "k", 0, &n, 4, 0x8002},     {"s", "k", 5, &n, 4, 0x8002},
      {"s", "k", 2, &h, 1, 0x8002},     {"s", "k", 2, &n, 3, 0x8002},     {"s", "k", 2, &n, 8, 0x8002},
      {"s", "k", 2, &h, 2, 0},          {"s", "k", 2, &n, 4, 0},          {"s", "k", 1, s, 4, 0},
      {"s", "k", 3, s, 1, 0},           {"s", "k", 4, s, 1, 0},
  };
  // Each accepted case is attached twice, once through each function, so the engine holds two
  // entries for it and both calls must agree on the result.
  for (const Case& c : cases) {
    EXPECT_EQ(EcatIniParserExAttachLookUpVariable(engine, c.section, c.key, c.kind, c.storage, c.size), c.result);
    EXPECT_EQ(EcatMasterIniParserAttachLookUpVariable(engine, c.section, c.key, c.kind, c.storage, c.size),
              c.result);
  }
  EXPECT_EQ(EcatIniParserExAttachLookUpVariable(nullptr, "s", "k", 2, &n, 4), 0x8015u);
  EXPECT_EQ(EcatMasterIniParserAttachLookUpVariable(nullptr, "s", "k", 2, &n, 4), 0x8015u);
  EXPECT_EQ(EcatIniParserExParse(nullptr, "x", 1), 0x8015u);
  EXPECT_EQ(EcatMasterIniParserParse(nullptr, "x", 1), 0x8015u);
  EXPECT_EQ(EcatIniParserExParse(engine, nullptr, 1), 0x8002u);
  EXPECT_EQ(EcatMasterIniParserParse(engine, nullptr, 1), 0x8002u);
  EXPECT_EQ(EcatMasterIniParserParse(engine, "[s]\nk=3\n", 8), 0u);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(h, 3);
  // The entries for s write the same first byte in table order: the character '3', then 1 from the
  // bool kind, then 3 from the byte kind.
  EXPECT_EQ(s[0], 3);  // the byte variable was attached last
  EXPECT_EQ(EcatMasterIniParserDestroy(engine), 0u);
  EXPECT_EQ(EcatMasterIniParserDestroy(nullptr), 0x8015u);
  EXPECT_EQ(EcatIniParserExDestroy(nullptr), 0u);
  EXPECT_EQ(EcatMasterIniParserCreate(nullptr), 0x8015u);
}

TEST(IniEngineStatic, HoldsOneHundredTwentyEightVariables) {
  EcatIniParserEx* engine = EcatIniParserExCreateStatic();
  int32_t values[129] = {};
  std::string keys[129];
  for (int i = 0; i < 129; ++i) keys[i] = "k" + std::to_string(i);
  for (int i = 0; i < 128; ++i)
    ASSERT_EQ(EcatIniParserExAttachLookUpVariable(engine, "s", keys[i].c_str(), 2, &values[i], 4), 0u);
  // 128 entries fill the fixed table; the 129th is refused, and values[128] therefore stays 0 in
  // the parse below.
  EXPECT_EQ(EcatIniParserExAttachLookUpVariable(engine, "s", keys[128].c_str(), 2, &values[128], 4), 0x8001u);
  ASSERT_EQ(EcatIniParserParseString("[s]\nk127=5\nk128=6\n", 0, engine), 0u);
  EXPECT_EQ(values[127], 5);
  EXPECT_EQ(values[128], 0);
  // Destroying the static engine resets it for the next start.
  EXPECT_EQ(EcatIniParserExDestroy(engine), 0u);
  // Reading the engine after destroying it works only for the static one, whose memory is reset
  // and not freed.
  EXPECT_EQ(engine->count, 0u);
  EXPECT_EQ(EcatIniParserExAttachLookUpVariable(engine, "s", keys[128].c_str(), 2, &values[128], 4), 0u);
  ASSERT_EQ(EcatIniParserParseString("[s]\nk128=6\n", 0, engine), 0u);
  EXPECT_EQ(values[128], 6);
  EcatIniParserExDestroy(engine);
}

class IniSource : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = EcatIniParserExCreate();
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(EcatIniParserExAttachLookUpVariable(engine_, "S", "K", 2, &value_, 4), 0u);
    char dir[] = "/tmp/ecat_ini_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/master.ini";
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("[S]\nK=41", f);  // no line end: the zero byte after the file ends the value
    std::fclose(f);
  }
  void TearDown() override {
    EcatIniParserExDestroy(engine_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  EcatIniParserEx* engine_ = nullptr;
  int32_t value_ = 0;
  std::string dir_, path_;
};

TEST_F(IniSource, FilesEmbeddedTextAndBadSources) {
  struct Case {
    std::string source;
    uint32_t result;
    int32_t value;
  };
  // Host names are skipped, an empty one included. The 256 x characters are one more than the
  // longest accepted scheme.
  const Case cases[] = {
      {"embedded://host/[S]\nK=7", 0, 7},
      {"embedded:///[S]\nK=8\n", 0, 8},
      {"embedded://host", 0x905F, 0},
      {std::string(256, 'x') + "://h/p", 0x905F, 0},
      {path_, 0, 41},
      {"file://" + path_, 0, 41},          // the path keeps its leading "/"
      {"file://anyhost" + path_, 0, 41},
      {"x:://" + path_, 0x8050, 0},        // "://" is matched without going back: a plain path
      {dir_ + "/missing.ini", 0x8050, 0},
      {"file://" + dir_ + "/missing.ini", 0x8050, 0},
  };
  for (const Case& c : cases) {
    // The engine is shared by the cases, so value_ is cleared to show that a failing source stores
    // nothing.
    value_ = 0;
    EXPECT_EQ(EcatIniParserParse(c.source.c_str(), engine_), c.result) << c.source;
    EXPECT_EQ(value_, c.value) << c.source;
  }
  EXPECT_EQ(EcatIniParserParse(nullptr, engine_), 0x8015u);
  EXPECT_EQ(EcatIniParserParse(path_.c_str(), nullptr), 0x8015u);
  EXPECT_EQ(EcatIniParserParseFile(nullptr, 0, engine_), 0x8015u);
  EXPECT_EQ(EcatIniParserParseString(nullptr, 0, engine_), 0x8015u);

  // Each source ends its last line: the next one starts on a fresh line.
  value_ = 0;
  ASSERT_EQ(EcatIniParserParseString("[S]\nK=1", 0, engine_), 0u);
  // No section line here: K=2 is found because S is still the current section from the text
  // before.
  ASSERT_EQ(EcatIniParserParseString("K=2\n", 0, engine_), 0u);
  EXPECT_EQ(value_, 2);
}

}  // namespace
