/*
 * Runs the SDO ident parser over a table of accepted and refused texts and compares the record it
 * fills with the expected one. For refused texts it also looks at the record itself, to see that
 * the position the caller had there is still in place. A second group covers null arguments and
 * the length limit, which the parser tests before it reads any part of the ident.
 */
#include "host_services/qel_host_services.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SdoIdent, ParsesPositionsAndAddressesAndRefusesEverythingElse) {
  struct Row {
    std::string ident;
    bool ok;
    uint16_t position, address, index;
    uint8_t subIndex;
  };
  const Row rows[] = {
      {"pos:2/0x6040:00", true, 2, 0, 0x6040, 0},
      {"pos:0/0x1018:4", true, 0, 0, 0x1018, 4},
      {"addr:1001/0X20ff:Ab", true, 0, 1001, 0x20FF, 0xAB},
      {"addr:65535/0x1:ff", true, 0, 65535, 1, 0xFF},
      {"pos:65536/0x6040:00", false, 0, 0, 0, 0},   // beyond 16 bits
      {"pos:000002/0x6040:00", false, 0, 0, 0, 0},  // six digits
      {"addr:0/0x6040:00", false, 0, 0, 0, 0},      // no slave has address 0
      {"pos:/0x6040:00", false, 0, 0, 0, 0},
      {"pos:2/6040:00", false, 0, 0, 0, 0},         // no 0x
      {"pos:2/0x16040:00", false, 0, 0, 0, 0},      // five hex digits
      {"pos:2/0x6040:100", false, 0, 0, 0, 0},      // subindex beyond 8 bits
      {"pos:2/0x6040", false, 0, 0, 0, 0},
      {"pos:2/0x6040:00 ", false, 0, 0, 0, 0},      // trailing text
      {"pos:-2/0x6040:00", false, 0, 0, 0, 0},
      {"slave:2/0x6040:00", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    // No field starts at 0, so a skipped write shows: a refusal must leave 0xAAAA in place, and a
    // success must bring reserved from 0xEE down to 0.
    Qel::QelSdoConfig config{0xAAAA, 0xBBBB, 0xCCCC, 0xDD, 0xEE};
    EXPECT_EQ(Qel::EcatParseSdoIdent(row.ident.c_str(), &config) != 0, row.ok) << row.ident;
    if (!row.ok) {
      EXPECT_EQ(config.devicePosition, 0xAAAA) << "not written: " << row.ident;
      continue;
    }
    EXPECT_EQ(config.devicePosition, row.position) << row.ident;
    EXPECT_EQ(config.fixedAddress, row.address) << row.ident;
    EXPECT_EQ(config.index, row.index) << row.ident;
    EXPECT_EQ(config.subIndex, row.subIndex) << row.ident;
    EXPECT_EQ(config.reserved, 0) << row.ident;
  }
}

TEST(SdoIdent, NullsAndOverlongTextsAreRefused) {
  Qel::QelSdoConfig config{};
  EXPECT_EQ(Qel::EcatParseSdoIdent(nullptr, &config), 0);
  EXPECT_EQ(Qel::EcatParseSdoIdent("pos:1/0x1:1", nullptr), 0);
  // A text of 128 characters that starts like a valid ident.
  const std::string valid = "pos:1/0x1:1";
  // The valid text has 11 characters, so 127 + 1 - 11 = 117 zeros are added, which makes the text
  // exactly one character longer than the limit.
  const std::string longer = valid + std::string(QEL_SDO_IDENT_MAX + 1 - valid.size(), '0');
  EXPECT_EQ(Qel::EcatParseSdoIdent(longer.c_str(), &config), 0) << "128 characters";
}

}  // namespace
