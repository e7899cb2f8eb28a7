// The stand-in's ENI reading (v2sim_eni.h).
#include "v2sim_eni.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "ecat_segment_sim/eni_import.h"
#include "ecatmprs/ecatxml.h"
#include <ecatmqel/ecat_result.h>

namespace v2sim {
namespace {

// Far above any bus (a frame carries 1,486 bytes); keeps bit offsets in 32 bits.
constexpr uint32_t kMaxImageBytes = 1u << 24;

// The ProcessImage section: one pass, element path and text of the leaf
// being read. The first problem stops the pass.
class ImageReader {
 public:
  uint32_t Read(std::string_view xml, EniConfig* config) {
    if (xml.size() > static_cast<size_t>(INT_MAX)) return ECAT_E_INVALIDARG;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return ECAT_E_NOMEMORY;
    config_ = config;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ImageReader::OnStart, &ImageReader::OnEnd);
    XML_SetCharacterDataHandler(parser, &ImageReader::OnText);
    const bool parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed || failed_ || !sawImage_ || !sawInputs_ || !sawOutputs_) return ECAT_E_INVALIDARG;
    return ECAT_S_NOERROR;
  }

  // Where each slave's outputs (Send) and inputs (Recv) start in the image,
  // in document order; -1 where the slave has no such region.
  std::vector<int64_t> sendStarts, recvStarts;

 private:
  static void OnStart(void* user, const XML_Char* name, const XML_Char**) {
    auto* self = static_cast<ImageReader*>(user);
    self->path_.append("/").append(name);
    self->text_.clear();
    const std::string& p = self->path_;
    if (p == kSlave) {
      self->sendStarts.push_back(-1);
      self->recvStarts.push_back(-1);
    } else if (p == "/EtherCATConfig/Config/ProcessImage") {
      self->sawImage_ = true;
    } else if (p == kInputs || p == kOutputs) {
      bool& seen = p == kInputs ? self->sawInputs_ : self->sawOutputs_;
      if (seen) self->failed_ = true;  // one section per direction
      seen = true;
    } else if (p.ends_with("/Variable") && (p.starts_with(kInputs) || p.starts_with(kOutputs))) {
      self->variable_ = EniVariable{};
      self->variable_.direction = p.starts_with(kInputs) ? kDirectionIn : kDirectionOut;
      self->fields_ = 0;
    }
  }

  static void OnText(void* user, const XML_Char* text, int length) {
    auto* self = static_cast<ImageReader*>(user);
    // Only leaves of the section and the regions' starts matter; a long text
    // elsewhere is not kept.
    if ((self->path_.starts_with("/EtherCATConfig/Config/ProcessImage/") || self->path_.ends_with("/BitStart")) &&
        self->text_.size() < 4096)
      self->text_.append(text, static_cast<size_t>(length));
  }

  static void OnEnd(void* user, const XML_Char*) {
    auto* self = static_cast<ImageReader*>(user);
    self->Leaf();
    self->path_.resize(self->path_.rfind('/'));
    self->text_.clear();
  }

  void Leaf() {
    if (path_ == kSendStart || path_ == kRecvStart) {
      uint32_t start = 0;
      if (EcatXmlStrToDword(text_.c_str(), &start) == 0) failed_ = true;
      (path_ == kSendStart ? sendStarts : recvStarts).back() = start;
      return;
    }
    const bool input = path_.starts_with(kInputs);
    if (!input && !path_.starts_with(kOutputs)) return;
    const std::string_view leaf = std::string_view(path_).substr(path_.rfind('/') + 1);
    const std::string_view parent = std::string_view(path_).substr(0, path_.rfind('/'));
    const std::string_view section = input ? kInputs : kOutputs;
    const bool inVariable = parent.size() == section.size() + 9 && parent.starts_with(section) &&
                            parent.ends_with("/Variable");
    if (parent == section && leaf == "ByteSize") {
      if (EcatXmlStrToDword(text_.c_str(), input ? &config_->inputBytes : &config_->outputBytes) == 0) failed_ = true;
    } else if (parent == section && leaf == "Variable") {
      constexpr uint32_t kAll = 0xF;
      if (fields_ != kAll) {
        failed_ = true;
      } else {
        config_->variables.push_back(variable_);
      }
    } else if (inVariable && leaf == "Name") {
      variable_.name = text_;
      if (text_.empty() || text_.size() > kMaxVariableName) failed_ = true;
      fields_ |= 1;
    } else if (inVariable && leaf == "DataType") {
      // A type the master does not know keeps 0; the bit size still holds.
      if (EcatXmlStrToDataType(text_.c_str(), &variable_.dataType) == 0) variable_.dataType = 0;
      fields_ |= 2;
    } else if (inVariable && leaf == "BitSize") {
      if (EcatXmlStrToDword(text_.c_str(), &variable_.bitSize) == 0 || variable_.bitSize == 0) failed_ = true;
      fields_ |= 4;
    } else if (inVariable && leaf == "BitOffs") {
      if (EcatXmlStrToDword(text_.c_str(), &variable_.bitOffset) == 0) failed_ = true;
      fields_ |= 8;
    }
  }

  static constexpr const char* kSlave = "/EtherCATConfig/Config/Slave";
  static constexpr const char* kSendStart = "/EtherCATConfig/Config/Slave/ProcessData/Send/BitStart";
  static constexpr const char* kRecvStart = "/EtherCATConfig/Config/Slave/ProcessData/Recv/BitStart";
  static constexpr const char* kInputs = "/EtherCATConfig/Config/ProcessImage/Inputs";
  static constexpr const char* kOutputs = "/EtherCATConfig/Config/ProcessImage/Outputs";

  EniConfig* config_ = nullptr;
  std::string path_;
  std::string text_;
  EniVariable variable_;
  uint32_t fields_ = 0;
  bool sawImage_ = false, sawInputs_ = false, sawOutputs_ = false;
  bool failed_ = false;
};

// Each variable inside its image, none overlapping another of its direction.
bool Placed(const EniConfig& config) {
  if (config.inputBytes > kMaxImageBytes || config.outputBytes > kMaxImageBytes) return false;
  std::vector<const EniVariable*> sorted;
  sorted.reserve(config.variables.size());
  for (const EniVariable& v : config.variables) {
    const uint64_t bits = uint64_t{v.direction == kDirectionIn ? config.inputBytes : config.outputBytes} * 8;
    if (uint64_t{v.bitOffset} + v.bitSize > bits) return false;
    sorted.push_back(&v);
  }
  std::sort(sorted.begin(), sorted.end(), [](const EniVariable* a, const EniVariable* b) {
    return a->direction != b->direction ? a->direction < b->direction : a->bitOffset < b->bitOffset;
  });
  for (size_t i = 1; i < sorted.size(); ++i) {
    const EniVariable& a = *sorted[i - 1];
    const EniVariable& b = *sorted[i];
    if (a.direction == b.direction && uint64_t{a.bitOffset} + a.bitSize > b.bitOffset) return false;
  }
  return true;
}

// The PDO entry named by rest ("<PDO>.<entry>") among the slave's PDOs of
// the variable's direction.
void FindEntry(const ecatsim::SlaveDescription& slave, std::string_view rest, EniVariable* v) {
  for (const ecatsim::Pdo& pdo : slave.pdos) {
    if (pdo.output != (v->direction == kDirectionOut) || rest.size() <= pdo.name.size() + 1 ||
        !rest.starts_with(pdo.name) || rest[pdo.name.size()] != '.')
      continue;
    for (const ecatsim::PdoEntry& entry : pdo.entries) {
      if (entry.name != rest.substr(pdo.name.size() + 1)) continue;
      v->pdoIndex = pdo.index;
      v->entryIndex = entry.index;
      v->entrySubIndex = entry.subIndex;
      return;
    }
  }
}

// Owner: the slave whose name, followed by a dot, begins the variable's
// name (the longest such name); entry: that slave's PDO entry named by the
// rest ("<slave>.<PDO>.<entry>").
void Attribute(const ecatsim::Description& description, EniConfig* config) {
  for (EniVariable& v : config->variables) {
    size_t best = SIZE_MAX;
    for (size_t s = 0; s < config->slaves.size(); ++s) {
      const std::string& name = config->slaves[s].name;
      if (v.name.size() > name.size() && v.name.starts_with(name) && v.name[name.size()] == '.' &&
          (best == SIZE_MAX || name.size() > config->slaves[best].name.size()))
        best = s;
    }
    if (best == SIZE_MAX) continue;
    v.owner = config->slaves[best].fixedAddress;
    FindEntry(description.slaves[best], std::string_view(v.name).substr(config->slaves[best].name.size() + 1), &v);
  }
}

// A variable for every PDO entry the document's image does not name: the
// entries of each slave's assigned PDOs, sync manager by sync manager, laid
// one after the other from the start of the slave's region of their
// direction, named "<slave>.<PDO>.<entry>". A master builds the same
// variables, and the plug-ins find a slave's objects through them. Entries
// outside the image or of a slave without a region of their direction are
// left out.
void AddEntryVariables(const ecatsim::Description& description, const ImageReader& reader, EniConfig* config) {
  const size_t named = config->variables.size();
  for (size_t s = 0; s < description.slaves.size() && s < reader.sendStarts.size(); ++s) {
    const ecatsim::SlaveDescription& slave = description.slaves[s];
    int64_t offsets[2] = {reader.sendStarts[s], reader.recvStarts[s]};  // outputs, inputs
    uint8_t lastSm = 0;
    for (const ecatsim::Pdo& pdo : slave.pdos) lastSm = pdo.sm == 0xFF ? lastSm : std::max(lastSm, pdo.sm);
    for (uint32_t sm = 0; sm <= lastSm; ++sm) {
      for (const ecatsim::Pdo& pdo : slave.pdos) {
        int64_t& offset = offsets[pdo.output ? 0 : 1];
        if (pdo.sm != sm || offset < 0) continue;
        const uint8_t direction = pdo.output ? kDirectionOut : kDirectionIn;
        const uint64_t imageBits = uint64_t{pdo.output ? config->outputBytes : config->inputBytes} * 8;
        for (const ecatsim::PdoEntry& entry : pdo.entries) {
          const auto at = static_cast<uint64_t>(offset);
          offset += entry.bitLength;
          if (entry.bitLength == 0 || at + entry.bitLength > imageBits) continue;
          const auto same = [&](const EniVariable& v) {
            return v.direction == direction && v.bitOffset == at && v.bitSize == entry.bitLength;
          };
          if (std::any_of(config->variables.begin(), config->variables.begin() + static_cast<ptrdiff_t>(named), same))
            continue;
          std::string name = slave.name + "." + pdo.name + "." + entry.name;
          if (name.size() > kMaxVariableName) continue;
          config->variables.push_back(EniVariable{std::move(name), direction, entry.dataType, entry.bitLength,
                                                  static_cast<uint32_t>(at), config->slaves[s].fixedAddress,
                                                  pdo.index, entry.index, entry.subIndex});
        }
      }
    }
  }
}

}  // namespace

uint32_t ReadEni(std::string_view xml, EniConfig* out) try {
  ecatsim::Description description;
  ecatsim::EniCommands commands;
  ecatsim::DescriptionError error;
  if (ecatsim::ImportEni(xml, {}, &description, &commands, &error) != ecatsim::SimStatus::Ok)
    return ECAT_E_INVALIDARG;
  if (commands.slaves.size() != description.slaves.size()) return ECAT_E_INVALIDARG;
  EniConfig config;
  // A slave's state variables take its name and a suffix of 23 characters.
  constexpr size_t kMaxSlaveName = kMaxVariableName - std::char_traits<char>::length(".Control.RequestedState");
  for (size_t i = 0; i < description.slaves.size(); ++i) {
    const ecatsim::SlaveDescription& d = description.slaves[i];
    if (d.name.size() > kMaxSlaveName) return ECAT_E_INVALIDARG;
    config.slaves.push_back(EniSlave{d.name, commands.slaves[i].physAddr, d.vendorId, d.productCode, d.revision});
  }
  ImageReader reader;
  if (const uint32_t code = reader.Read(xml, &config); code != ECAT_S_NOERROR) return code;
  if (!Placed(config)) return ECAT_E_INVALIDARG;
  Attribute(description, &config);
  AddEntryVariables(description, reader, &config);
  config.descriptions = std::move(description.slaves);
  *out = std::move(config);
  return ECAT_S_NOERROR;
} catch (const std::bad_alloc&) {
  return ECAT_E_NOMEMORY;
}

void AddMasterVariables(EniConfig* config) {
  constexpr uint32_t kUint = 8, kUdint = 10, kUlint = 35;
  config->documentInputBytes = config->inputBytes;
  config->documentOutputBytes = config->outputBytes;
  const auto add = [config](std::string name, uint8_t direction, uint32_t type, uint32_t bits) {
    for (const EniVariable& v : config->variables)
      if (v.name == name) return;
    uint32_t& bytes = direction == kDirectionIn ? config->inputBytes : config->outputBytes;
    config->variables.push_back(EniVariable{std::move(name), direction, type, bits, bytes * 8});
    bytes += bits / 8;
  };
  add("Master.Control.RequestedState", kDirectionOut, kUint, 16);
  add("Master.InfoData.CurrentState", kDirectionIn, kUint, 16);
  add("Transition.BusStatus", kDirectionIn, kUdint, 32);
  add("Master.InfoData.LocalTime", kDirectionIn, kUlint, 64);
  add("Master.msAutorecoveryTimeout", kDirectionOut, kUdint, 32);
  for (const EniSlave& s : config->slaves) {
    add(s.name + ".Control.RequestedState", kDirectionOut, kUint, 16);
    add(s.name + ".InfoData.State", kDirectionIn, kUint, 16);
  }
  // The slaves' own state variables belong to them.
  for (EniVariable& v : config->variables)
    for (const EniSlave& s : config->slaves)
      if (v.owner == 0 && v.pdoIndex == 0 &&
          (v.name == s.name + ".Control.RequestedState" || v.name == s.name + ".InfoData.State"))
        v.owner = s.fixedAddress;
}

uint64_t HashBytes(uint64_t seed, const void* bytes, size_t size) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) seed = (seed ^ b[i]) * 0x100000001b3ull;
  return seed;
}

void CopyBits(uint8_t* destination, uint32_t destinationBit, const uint8_t* source, uint32_t sourceBit,
              uint32_t bits) {
  // Both on byte boundaries: whole bytes at once.
  if (destinationBit % 8 == 0 && sourceBit % 8 == 0 && bits >= 8) {
    std::memcpy(destination + destinationBit / 8, source + sourceBit / 8, bits / 8);
    const uint32_t done = bits / 8 * 8;
    destinationBit += done;
    sourceBit += done;
    bits -= done;
  }
  // Else up to a destination byte at a time; a source byte beyond the first
  // is read only when the bits taken reach into it.
  while (bits > 0) {
    const uint32_t shift = destinationBit % 8;
    const uint32_t n = std::min(bits, 8 - shift);
    const uint32_t from = sourceBit % 8;
    uint32_t value = source[sourceBit / 8] >> from;
    if (from + n > 8) value |= uint32_t{source[sourceBit / 8 + 1]} << (8 - from);
    const auto mask = static_cast<uint8_t>(((1u << n) - 1) << shift);
    uint8_t& target = destination[destinationBit / 8];
    target = static_cast<uint8_t>((target & ~mask) | ((value << shift) & mask));
    destinationBit += n;
    sourceBit += n;
    bits -= n;
  }
}

}  // namespace v2sim
