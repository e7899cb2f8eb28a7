/*
 * Tests how a slave description becomes an SII image and how raw images are read from disk. The
 * expected words and bytes are spelled out by hand, and small decoders here split an image into
 * categories, strings and 16-bit values, so the generator is checked against its layout rather
 * than against itself. One sample slave feeds the layout tests, and also the test that a segment
 * serves the same image from its EEPROM. The remaining tests cover sync manager gaps, the EEPROM
 * size limit and file loading.
 */
#include "ecat_segment_sim/sii_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ecat_segment_sim/description.h"

namespace ecatsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Categories of an image by type, each body as bytes, in image order.
std::multimap<uint16_t, Bytes> Categories(const std::vector<uint16_t>& image, bool* ended) {
  // A multimap keeps repeated types, such as several PDO categories, in the order they were
  // inserted.
  std::multimap<uint16_t, Bytes> out;
  *ended = false;
  std::size_t at = kSiiCategories;
  while (at < image.size()) {
    const uint16_t type = image[at];
    // The end marker counts as a proper end only as the very last word; words after it leave
    // *ended false.
    if (type == kSiiEnd) {
      *ended = at + 1 == image.size();
      break;
    }
    if (at + 1 >= image.size()) break;
    const std::size_t words = image[at + 1];
    Bytes body;
    // A length that runs past the image yields a shortened body; the step below then moves beyond
    // the end, so the loop stops with *ended false.
    for (std::size_t i = 0; i < words && at + 2 + i < image.size(); ++i) {
      body.push_back(static_cast<uint8_t>(image[at + 2 + i]));
      body.push_back(static_cast<uint8_t>(image[at + 2 + i] >> 8));
    }
    out.emplace(type, body);
    // The length word counts neither itself nor the type word, hence the extra 2.
    at += 2 + words;
  }
  return out;
}

// Expects a count byte, then each text as a length byte and its characters. The body must not be
// empty, and each length must fit in it. With "Drive X1" first, the text after it starts at 1 + 1
// + 8 = 10.
std::vector<std::string> StringsOf(const Bytes& body) {
  std::vector<std::string> out;
  std::size_t at = 1;
  // Stopping at the count keeps a padding byte after the last text from being read as another
  // string.
  for (std::size_t i = 0; i < body[0] && at < body.size(); ++i) {
    const std::size_t n = body[at];
    out.emplace_back(body.begin() + static_cast<long>(at + 1), body.begin() + static_cast<long>(at + 1 + n));
    at += 1 + n;
  }
  return out;
}

// Low byte first: the bytes 0x00, 0x16 give 0x1600. Both at and at + 1 must lie inside the body.
uint16_t U16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// A drive-like slave: mailbox with CoE and FoE, bootstrap, one output and
// one input sync manager with a PDO each.
SlaveDescription Drive() {
  // The entries fill their sync managers exactly: 16 + 16 bits are the 4 output bytes, 16 + 32
  // bits the 6 input bytes. "Value" names an entry in both PDOs so that the sharing of strings can
  // be tested.
  DescriptionBuilder b;
  b.Slave("Drive X1")
      .Identity(0x00000ABC, 0x00012345, 0x00020001, 99)
      .Alias(0x0042)
      .Mailbox({0x1000, 128}, {0x1080, 128}, kMailboxCoE | kMailboxFoE)
      .Bootstrap({0x1000, 512}, {0x1200, 512})
      .ProcessData(2, 0x1400, 4, true)
      .ProcessData(3, 0x1600, 6, false)
      .RxPdo(0x1600, 2, "Outputs")
      .Entry(0x7000, 1, 16, 0x06, "Control")
      .Entry(0x7000, 2, 16, 0x06, "Value")
      .TxPdo(0x1A00, 3, "Inputs")
      .Entry(0x6000, 1, 16, 0x06, "Status")
      .Entry(0x6000, 2, 32, 0x07, "Value");
  return b.Current();
}

TEST(SiiImage, FixedAreaHoldsMailboxesAndProtocols) {
  const std::vector<uint16_t> w = GenerateSiiImage(Drive());
  ASSERT_GT(w.size(), kSiiCategories);
  EXPECT_EQ(w[kSiiAlias], 0x0042);
  Bytes config;
  // The checksum covers the first seven words, taken as 14 bytes with the low byte first.
  for (int i = 0; i < 7; ++i) {
    config.push_back(static_cast<uint8_t>(w[i]));
    config.push_back(static_cast<uint8_t>(w[i] >> 8));
  }
  EXPECT_EQ(w[kSiiChecksum], SiiCrc8(config));
  // Each 32-bit identity value takes two words, low word first: 0x00012345 becomes 0x2345, 0x0001.
  EXPECT_EQ((std::vector<uint16_t>(w.begin() + 8, w.begin() + 16)),
            (std::vector<uint16_t>{0x0ABC, 0, 0x2345, 0x0001, 0x0001, 0x0002, 99, 0}));
  // Bootstrap out/in, then the standard mailbox out/in, then the protocols.
  EXPECT_EQ((std::vector<uint16_t>(w.begin() + kSiiBootstrapMailbox, w.begin() + kSiiMailboxProtocols + 1)),
            (std::vector<uint16_t>{0x1000, 512, 0x1200, 512, 0x1000, 128, 0x1080, 128, 0x000C}));
  EXPECT_EQ(w[kSiiVersion], 1);
  EXPECT_EQ(w.back(), kSiiEnd);
  // The size word holds the size in Kbit minus one, and one Kbit is 64 words.
  EXPECT_LE(w.size(), (w[kSiiSize] + 1u) * 64u);
}

TEST(SiiImage, CategoriesDescribeTheSlave) {
  const std::vector<uint16_t> w = GenerateSiiImage(Drive());
  bool ended = false;
  const auto cats = Categories(w, &ended);
  EXPECT_TRUE(ended);
  // Strings come first; every text once.
  ASSERT_EQ(w[kSiiCategories], kSiiStrings);
  // The assertion on the first category ensures that find has a strings body to return.
  const std::vector<std::string> strings = StringsOf(cats.find(kSiiStrings)->second);
  // Other categories refer to these texts by position, counted from 1: "Drive X1" is 1, "Outputs"
  // 2, "Control" 3 and "Value" 4.
  EXPECT_EQ(strings, (std::vector<std::string>{"Drive X1", "Outputs", "Control", "Value", "Inputs", "Status"}));

  const Bytes& general = cats.find(kSiiGeneral)->second;
  ASSERT_EQ(general.size(), 32u);
  EXPECT_EQ(general[3], 1);      // name: the first string
  EXPECT_EQ(general[5], 0x01);   // CoE
  EXPECT_EQ(general[6], 0x01);   // FoE
  EXPECT_EQ(general[7], 0x00);   // no EoE

  // Category lengths are in words, so the three FMMU bytes are filled up to four with a zero.
  EXPECT_EQ(cats.find(kSiiFmmu)->second, (Bytes{0x01, 0x02, 0x03, 0x00}));

  const Bytes& sms = cats.find(kSiiSyncManager)->second;
  ASSERT_EQ(sms.size(), 4u * 8u);
  struct Sm { uint16_t start, length; uint8_t control, enable, type; };
  // The 0x04 bit of the control byte is set for the two areas the master writes, at 0x1000 and
  // 0x1400, and clear for the two it reads.
  const Sm expected[4] = {{0x1000, 128, 0x26, 1, 1}, {0x1080, 128, 0x22, 1, 2},
                          {0x1400, 4, 0x64, 1, 3}, {0x1600, 6, 0x20, 1, 4}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(U16(sms, 8 * i), expected[i].start);
    EXPECT_EQ(U16(sms, 8 * i + 2), expected[i].length);
    EXPECT_EQ(sms[8 * i + 4], expected[i].control);
    EXPECT_EQ(sms[8 * i + 6], expected[i].enable);
    EXPECT_EQ(sms[8 * i + 7], expected[i].type);
  }

  const Bytes& rx = cats.find(kSiiRxPdo)->second;
  // A PDO body is an 8-byte head followed by 8 bytes for each entry, so the first entry starts at
  // byte 8 and the second at 16.
  ASSERT_EQ(rx.size(), 8u + 2 * 8u);
  EXPECT_EQ(U16(rx, 0), 0x1600);
  EXPECT_EQ(rx[2], 2);  // entries
  EXPECT_EQ(rx[3], 2);  // sync manager
  EXPECT_EQ(rx[5], 2);  // name "Outputs"
  EXPECT_EQ(U16(rx, 8), 0x7000);
  EXPECT_EQ(rx[10], 1);
  EXPECT_EQ(rx[11], 3);   // "Control"
  EXPECT_EQ(rx[12], 0x06);
  EXPECT_EQ(rx[13], 16);
  const Bytes& tx = cats.find(kSiiTxPdo)->second;
  EXPECT_EQ(U16(tx, 0), 0x1A00);
  EXPECT_EQ(tx[3], 3);
  EXPECT_EQ(tx[8 + 8 + 3], 4);  // the second entry shares the name "Value"
  EXPECT_EQ(tx[8 + 8 + 5], 32);
}

TEST(SiiImage, SyncManagerGapsAndSizeWord) {
  // Process data on SM3 alone: SM0-2 are listed as unused.
  SlaveDescription d;
  d.processDataSms.push_back({3, 0x1800, 2, false});
  bool ended = false;
  const auto cats = Categories(GenerateSiiImage(d), &ended);
  const Bytes& sms = cats.find(kSiiSyncManager)->second;
  ASSERT_EQ(sms.size(), 32u);
  EXPECT_EQ(Bytes(sms.begin(), sms.begin() + 24), Bytes(24, 0));
  // Byte 31 is 3 * 8 + 7, the type byte of SM3; its position in the list is what gives a sync
  // manager its number.
  EXPECT_EQ(sms[31], 4);
  EXPECT_EQ(cats.count(kSiiStrings), 0u);  // no name, no strings

  // The size word grows with the image unless the EEPROM size is given.
  SlaveDescription big;
  big.processDataSms.push_back({2, 0x1000, 64, true});
  big.pdos.push_back({true, 0x1600, 2, "Many", {}});
  // Twenty entries make this one category 86 words long: 2 header words plus (8 + 20 * 8) / 2.
  // That pushes the image past 128 words, more than 2 Kbit can hold.
  big.pdos.back().entries.assign(20, PdoEntry{0x7000, 1, 8, 5, {}});
  const std::vector<uint16_t> grown = GenerateSiiImage(big);
  EXPECT_GT(grown.size(), 128u);
  EXPECT_EQ(grown[kSiiSize], 3);  // 4 Kbit
  // A size given in the description wins over the derived one, and 0 stands for deriving it.
  big.eepromKbit = 32;
  EXPECT_EQ(GenerateSiiImage(big)[kSiiSize], 31);
  EXPECT_EQ(GenerateSiiImage(SlaveDescription{})[kSiiSize], 1);

  // More PDOs than 64 KiB of EEPROM hold are refused, not cut.
  big.eepromKbit = 0;
  big.pdos.assign(400, big.pdos.front());
  // 400 PDOs of 86 words are 34400 words, above the limit of 0x8000 = 32768. The generator still
  // returns the whole image; refusing it is up to the check and to Segment::Create.
  EXPECT_GT(GenerateSiiImage(big).size(), 0x8000u);
  const DescriptionProblem p = CheckSlaveDescription(big);
  ASSERT_NE(p.message, nullptr);
  EXPECT_EQ(p.item, DescriptionItem::Eeprom);
  EXPECT_EQ(Segment::Create(std::span(&big, 1)), nullptr);
}

TEST(SiiImage, GeneratedImageIsWhatTheEepromServes) {
  const SlaveDescription d = Drive();
  auto segment = Segment::Create(std::span(&d, 1));
  ASSERT_NE(segment, nullptr);
  std::vector<uint16_t> served;
  ASSERT_EQ(segment->Sii(0, &served), SimStatus::Ok);
  EXPECT_EQ(served, GenerateSiiImage(d));
  // The checksum holds, so the alias is loaded.
  uint8_t alias[2] = {};
  ASSERT_EQ(segment->Read(0, kRegStationAlias, alias), SimStatus::Ok);
  EXPECT_EQ(alias[0], 0x42);
}

TEST(SiiFile, RawImagesLoadOrAreRefused) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* name;
    Bytes content;     // written unless missing
    bool missing;
    bool ok;
  };
  // Sizes sit on both sides of each limit: 0x10000 bytes are the 0x8000 words that still load, and
  // 0x10002 is even, so only its size can get it refused. Three bytes do not make whole words.
  const std::vector<Case> cases = {
      {"good", {0x34, 0x12, 0xFF, 0xFF}, false, true},
      {"empty", {}, false, false},
      {"odd", {1, 2, 3}, false, false},
      {"too_large", Bytes(0x10002, 0xFF), false, false},
      {"largest", Bytes(0x10000, 0xFF), false, true},
      {"missing", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/sii_" + c.name + ".bin";
    // A file left over from an earlier run would make the "missing" case load.
    std::remove(path.c_str());
    if (!c.missing) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      // data() of an empty vector may be null, so fwrite is not called for the empty file.
      const std::size_t written = c.content.empty() ? 0 : std::fwrite(c.content.data(), 1, c.content.size(), f);
      EXPECT_EQ(written, c.content.size());
      std::fclose(f);
    }
    // The 7 is a marker: a failed load must leave it alone, and a successful one must replace it
    // rather than append to it.
    std::vector<uint16_t> words = {7};
    std::string why;
    EXPECT_EQ(LoadSiiFile(path, &words, &why) == SimStatus::Ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(words.size(), c.content.size() / 2);
      EXPECT_EQ(words[0], static_cast<uint16_t>(c.content[0] | (c.content[1] << 8)));
    } else {
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(words, std::vector<uint16_t>{7});  // untouched
    }
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace ecatsim
