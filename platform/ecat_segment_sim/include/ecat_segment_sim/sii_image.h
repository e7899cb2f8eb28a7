// The SII image a described slave carries in its EEPROM, and raw images
// read from files.
#ifndef ECAT_SEGMENT_SIM_SII_IMAGE_H
#define ECAT_SEGMENT_SIM_SII_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ecat_segment_sim/segment.h"

namespace ecatsim {

// Word addresses of the fixed area.
inline constexpr uint16_t kSiiAlias = 0x0004;
inline constexpr uint16_t kSiiChecksum = 0x0007;
inline constexpr uint16_t kSiiIdentity = 0x0008;           // vendor, product, revision, serial
inline constexpr uint16_t kSiiBootstrapMailbox = 0x0014;   // out start/size, in start/size
inline constexpr uint16_t kSiiStandardMailbox = 0x0018;    // out start/size, in start/size
inline constexpr uint16_t kSiiMailboxProtocols = 0x001C;
inline constexpr uint16_t kSiiSize = 0x003E;               // EEPROM size in Kbit, minus one
inline constexpr uint16_t kSiiVersion = 0x003F;
inline constexpr uint16_t kSiiCategories = 0x0040;

// Category types.
inline constexpr uint16_t kSiiStrings = 10;
inline constexpr uint16_t kSiiGeneral = 30;
inline constexpr uint16_t kSiiFmmu = 40;
inline constexpr uint16_t kSiiSyncManager = 41;
inline constexpr uint16_t kSiiTxPdo = 50;
inline constexpr uint16_t kSiiRxPdo = 51;
inline constexpr uint16_t kSiiEnd = 0xFFFF;

// The image of a described slave: configuration words with the alias and
// their checksum, identity, mailbox words, size and version, then the
// categories (strings, general, FMMU, sync managers, one per PDO) ending in
// 0xFFFF. A slave described by its counts alone gets no categories.
std::vector<uint16_t> GenerateSiiImage(const SlaveDescription& d);

// Reads a raw image (little-endian words) from a file. A file that cannot be
// read, is empty, has an odd length or is larger than 64 KiB gives
// BadDescription with the reason in *why.
SimStatus LoadSiiFile(const std::string& path, std::vector<uint16_t>* words, std::string* why);

}  // namespace ecatsim

#endif
