// Describing a segment: the line format read from text, a C++ builder, and
// the checks both pass through. A description with any problem yields an
// error with its place and no segment at all.
#ifndef ECAT_SEGMENT_SIM_DESCRIPTION_H
#define ECAT_SEGMENT_SIM_DESCRIPTION_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ecat_segment_sim/segment.h"

namespace ecatsim {

// The whole segment: topology and the slaves in wire order.
struct Description {
  bool ring = false;  // the last slave's port 1 is cabled back to channel 1
  uint32_t ringCableDelayNs = 0;
  std::vector<SlaveDescription> slaves{};
};

// Where and why a description was refused. Line and column count from 1;
// both are 0 for problems of a built description (slave names the slave).
struct DescriptionError {
  uint32_t line = 0;
  uint32_t column = 0;
  std::size_t slave = 0;
  std::string message{};
};

// The part of a slave description a problem concerns.
enum class DescriptionItem : uint8_t {
  Slave, Counts, Ram, Mailbox, Bootstrap, ProcessDataSm, Pdo, Eeprom,
  Object, File, Idn, MailboxSetup,  // the mailbox servers' parts
};

struct DescriptionProblem {
  const char* message = nullptr;  // null: no problem
  DescriptionItem item = DescriptionItem::Slave;
  std::size_t index = 0;  // which process-data SM or PDO
};

// Checks one slave description against the controller's limits: counts,
// RAM, sync managers inside RAM and apart from each other, mailboxes long
// enough for a header, PDOs on known sync managers, an image that fits.
DescriptionProblem CheckSlaveDescription(const SlaveDescription& d);

// Checks how the slaves are cabled: each but the first on port 1, 2 or 3
// of an earlier slave, no port used twice, and the list in processing
// order. Null when fine; else the problem, and *slave names the slave.
const char* CheckTopology(std::span<const SlaveDescription> slaves, std::size_t* slave);

// AL status code the slave refuses the transition with; 0: not refused.
uint16_t RefusalCode(const SlaveDescription& d, uint8_t from, uint8_t to);

// Reads the line format (see README). On success *out is replaced; on any
// error *out is untouched and *error says where.
SimStatus ReadDescription(std::string_view text, Description* out, DescriptionError* error);

// Applies text in the same format to an existing description (an overlay):
// "slave @N" selects slave N (from 0) for the lines that follow, "slave NAME"
// appends a slave. All or nothing, as ReadDescription.
SimStatus ApplyDescription(std::string_view text, Description* inOut, DescriptionError* error);

// Checks every slave; the error names the slave.
SimStatus CheckDescription(const Description& d, DescriptionError* error);

// A segment for a checked description; null (and *error) when refused.
std::unique_ptr<Segment> CreateSegment(const Description& d, DescriptionError* error = nullptr);

// Builds a description in code. Every call after Slave() applies to that
// slave; Rx/TxPdo() start a PDO that Entry() adds to. Build() runs the same
// checks as the text reader.
class DescriptionBuilder {
 public:
  DescriptionBuilder& Ring(bool ring = true, uint32_t cableDelayNs = 0);
  DescriptionBuilder& Slave(std::string name);
  DescriptionBuilder& Identity(uint32_t vendor, uint32_t product, uint32_t revision = 0, uint32_t serial = 0);
  DescriptionBuilder& Alias(uint16_t alias);
  DescriptionBuilder& Counts(uint8_t fmmus, uint8_t sms);
  DescriptionBuilder& Ram(uint16_t kib);
  DescriptionBuilder& Dc(uint8_t width);
  DescriptionBuilder& Mailbox(SmArea out, SmArea in, uint16_t protocols);
  DescriptionBuilder& Bootstrap(SmArea out, SmArea in);
  DescriptionBuilder& ProcessData(uint8_t sm, uint16_t start, uint16_t length, bool outputs);
  DescriptionBuilder& RxPdo(uint16_t index, uint8_t sm, std::string name = {});
  DescriptionBuilder& TxPdo(uint16_t index, uint8_t sm, std::string name = {});
  DescriptionBuilder& Entry(uint16_t index, uint8_t subIndex, uint8_t bits, uint8_t dataType = 0, std::string name = {});
  DescriptionBuilder& Identification(uint16_t value, uint16_t address = kRegAlStatusCode);
  DescriptionBuilder& TransitionDelay(uint64_t ns);
  DescriptionBuilder& Refuse(uint8_t from, uint8_t to, uint16_t code);
  DescriptionBuilder& InitialState(uint8_t state);
  DescriptionBuilder& Clock(double driftPpm, uint64_t startNs);
  // The forwarding delay applies to ports 1, 2 and 3; ForwardDelays sets them apart.
  DescriptionBuilder& Delays(uint32_t cableNs, uint32_t processingNs, uint32_t forwardNs);
  DescriptionBuilder& ForwardDelays(uint32_t port1Ns, uint32_t port2Ns, uint32_t port3Ns);
  // Cables this slave's port 0 to port 1, 2 or 3 of slave `slave` (from 0).
  DescriptionBuilder& Upstream(uint16_t slave, uint8_t port);
  DescriptionBuilder& Strict(bool on = true);
  DescriptionBuilder& Application(ProcessDataApplication application, uint8_t driveLag = 0);
  DescriptionBuilder& SiiImage(std::vector<uint16_t> words);
  // Mailbox servers: an object of the dictionary, whose entries follow; a
  // file; an IDN; the EoE host's addresses; the AoE NetId; the outgoing
  // queue's depth; the SDO-information fragment size.
  DescriptionBuilder& Object(uint16_t index, uint8_t objectCode, std::string name = {}, uint16_t dataType = 0);
  DescriptionBuilder& ObjectEntry(uint8_t subIndex, uint16_t dataType, uint16_t bits, uint16_t access,
                                  std::vector<uint8_t> value = {}, std::string name = {});
  // Value info of the entry above (entry descriptions give it when asked):
  // unit type, default, minimum, maximum; nullopt or empty for none.
  DescriptionBuilder& ObjectEntryValueInfo(std::optional<uint32_t> unitType, std::vector<uint8_t> defaultValue = {},
                                           std::vector<uint8_t> minimum = {}, std::vector<uint8_t> maximum = {});
  DescriptionBuilder& File(std::string name, uint32_t password, std::vector<uint8_t> contents,
                           bool bootstrapOnly = false);
  DescriptionBuilder& Idn(SoeIdn idn);
  DescriptionBuilder& EoeHost(std::array<uint8_t, 4> ip, std::array<uint8_t, 4> mask,
                              std::array<uint8_t, 4> gateway = {}, std::array<uint8_t, 6> mac = {});
  DescriptionBuilder& AmsNetId(std::array<uint8_t, 6> netId);
  DescriptionBuilder& MailboxQueue(uint16_t depth);
  DescriptionBuilder& SdoInfoFragment(uint16_t bytes);
  // Anything else: the slave's fields directly.
  SlaveDescription& Current();

  SimStatus Build(Description* out, DescriptionError* error) const;

 private:
  Description d_{};
  const char* misuse_ = nullptr;  // a call made without a slave or PDO
};

}  // namespace ecatsim

#endif
