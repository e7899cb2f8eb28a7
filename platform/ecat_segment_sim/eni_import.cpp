/*
 * Turns an EtherCAT network information document into a segment description and the lists of
 * commands a master would send. Expat drives one pass over the XML; the reader keeps the path of
 * open elements and a stack of contexts, so a closing element is matched by its path relative to
 * the slave, sync manager, PDO or command it belongs to. Records are opened at start tags, filled
 * as their child elements close and completed at their own end tags. The first failure stops the
 * parser and is the one reported. ImportEni then applies the overlay text, checks the combined
 * result and only after that writes to the caller's output.
 */
#include "ecat_segment_sim/eni_import.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

#include "description_source.h"

namespace ecatsim {
namespace {

// Limits on what one document can make the reader hold: the number of elements open at once and
// the bytes of text gathered for a single element.
constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxValue = 1u << 20;
// An Ethernet payload of 1500 bytes less 2 for the EtherCAT header, 10 for the datagram header and
// 2 for the working counter leaves 1486.
constexpr std::size_t kMaxDatagramData = 1486;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the given text, so the result lives only as long as that text. Text of
// nothing but spaces becomes empty.
std::string_view Trim(std::string_view t) {
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  return t;
}

// ENI numbers: decimal with an optional minus, or hexadecimal after "#x".
bool ParseNumber(std::string_view t, int64_t min, int64_t max, int64_t& out) {
  bool negative = false;
  unsigned base = 10;
  // The size test requires at least one digit after the prefix. A minus is looked for only when
  // there is no prefix, so hexadecimal values are read as unsigned.
  if (t.size() > 2 && t[0] == '#' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (!t.empty() && t[0] == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  uint64_t v = 0;
  // The digits are limited to the largest int64_t, so neither the cast nor the negation below can
  // overflow. out is written only when the value is also within min and max.
  if (!ParseDigits(t, base, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), v)) return false;
  const int64_t value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  if (value < min || value > max) return false;
  out = value;
  return true;
}

bool ParseHex(std::string_view t, std::vector<uint8_t>& out) {
  // The length is tested first so that oversized text is turned down before it is decoded. Two
  // digits make a byte, so 2972 digits are the most for 1486 bytes.
  return t.size() / 2 <= kMaxDatagramData && ParseHexPairs(t, out);
}

bool ParseFlag(std::string_view t, bool& out) {
  if (t == "true" || t == "1") {
    out = true;
  } else if (t == "false" || t == "0") {
    out = false;
  } else {
    return false;
  }
  return true;
}

// Data type codes of the SII for the usual ENI type names; others give 0.
uint8_t DataTypeCode(std::string_view t) {
  static constexpr std::pair<std::string_view, uint8_t> kTypes[] = {
      {"BOOL", 0x01}, {"SINT", 0x02}, {"INT", 0x03}, {"DINT", 0x04}, {"USINT", 0x05}, {"UINT", 0x06},
      {"UDINT", 0x07}, {"REAL", 0x08}, {"LREAL", 0x11}, {"LINT", 0x15}, {"ULINT", 0x1B}, {"BYTE", 0x1E},
      {"WORD", 0x1F}, {"DWORD", 0x20}};
  for (const auto& [name, code] : kTypes) {
    if (t == name) return code;
  }
  if (t.size() == 4 && t.substr(0, 3) == "BIT" && t[3] >= '1' && t[3] <= '8') {
    // The bit types have consecutive codes: BIT1 gives 0x30 and BIT8 gives 0x37.
    return static_cast<uint8_t>(0x30 + (t[3] - '1'));
  }
  return 0;
}

// The kinds of element that own a record under construction. Elements that are not listed here
// only lengthen the path.
enum class Context : uint8_t { Slave, Sm, Pdo, Entry, Mailbox, InitCmd, Frame, CyclicCmd };

// A sync manager while its element is open; its size may come from the
// PDOs assigned to it, so slaves are completed at their end tag.
struct SmDraft {
  ProcessDataSm sm{};
  // These flags tell a value that was given from one that was left out, which matters for sizes: a
  // DefaultSize of 0 is a statement, while a missing one asks for the size to be worked out.
  bool hasType = false, hasStart = false, enabled = true;
  bool hasDefault = false, hasMin = false, hasMax = false;
  uint16_t defaultSize = 0, minSize = 0, maxSize = 0;
  // Position of the start tag, kept so that later checks can point at this element.
  Where where{};
};

// Use one reader for one document: the failure flag, the stacks and the results are not reset by
// Run(). The results may be taken only if Run() returned Ok, since a failure leaves them partly
// filled.
class EniReader {
 public:
  explicit EniReader(DescriptionError* error) : error_(error) {}

  SimStatus Run(std::string_view xml) {
    // XML_Parse takes the length as an int, so a larger document cannot be handed over in one
    // call.
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return Fail({}, "document too large");
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return Fail({}, "out of memory");
    // Handlers reach the parser through this member, both to ask for positions and to stop it, so
    // it must be set before parsing begins.
    parser_ = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &EniReader::OnStart, &EniReader::OnEnd);
    XML_SetCharacterDataHandler(parser, &EniReader::OnText);
    const XML_Status parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    // Stopping the parser from a handler also makes XML_Parse return an error. The flag tells this
    // apart from malformed XML, so the handler's own message is kept.
    if (parsed != XML_STATUS_OK && !failed_) {
      Fail({static_cast<uint32_t>(XML_GetCurrentLineNumber(parser)),
            static_cast<uint32_t>(XML_GetCurrentColumnNumber(parser) + 1)},
           std::string("XML: ") + XML_ErrorString(XML_GetErrorCode(parser)));
    }
    XML_ParserFree(parser);
    // Fail() stops the parser if there is one. Clearing the pointer keeps the call below from
    // using the parser that was just freed.
    parser_ = nullptr;
    if (failed_) return SimStatus::BadDescription;
    if (!sawRoot_) return Fail({}, "not an ENI document: no EtherCATConfig");
    return SimStatus::Ok;
  }

  // description.slaves, sources and commands.slaves grow together, one element for each Slave, so
  // the same index means the same slave in all three.
  Description description;
  std::vector<SlaveSource> sources;
  EniCommands commands;

 private:
  // One entry for each open element. Text is collected here because Expat may deliver the content
  // of one element in several pieces.
  struct Open {
    std::size_t pathLength;  // path_ before this element
    std::string text;
    Where where;
  };
  // pathLength serves two purposes: it marks where relative paths begin, and it identifies the
  // context's own end tag.
  struct OpenContext {
    Context kind;
    std::size_t pathLength;  // path_ including the context's element
  };

  // Records the first failure only; later calls change nothing. The slave index is that of the
  // last slave opened, or 0 before there is one, in which case the line and column have to tell
  // the place.
  SimStatus Fail(Where where, std::string message) {
    if (!failed_) {
      failed_ = true;
      if (error_ != nullptr) {
        error_->line = where.line;
        error_->column = where.column;
        error_->slave = description.slaves.empty() ? 0 : description.slaves.size() - 1;
        error_->message = std::move(message);
      }
      // XML_FALSE makes the stop final. Expat may still deliver some callbacks after it, which is
      // why the handlers test failed_ first.
      if (parser_ != nullptr) XML_StopParser(parser_, XML_FALSE);
    }
    return SimStatus::BadDescription;
  }

  static void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** attributes) {
    static_cast<EniReader*>(user)->Start(name, attributes);
  }
  static void XMLCALL OnEnd(void* user, const XML_Char* /*name*/) { static_cast<EniReader*>(user)->End(); }
  static void XMLCALL OnText(void* user, const XML_Char* text, int length) {
    auto* self = static_cast<EniReader*>(user);
    if (self->failed_ || self->open_.empty() || length <= 0) return;
    // Text goes to the innermost open element, so the text of a child never mixes with that of its
    // parent.
    std::string& t = self->open_.back().text;
    if (t.size() + static_cast<std::size_t>(length) > kMaxValue) {
      self->Fail(self->open_.back().where, "value too long");
      return;
    }
    t.append(text, static_cast<std::size_t>(length));
  }

  Where Here() const {
    // Expat counts lines from 1 but columns from 0, hence the 1 added to the column.
    return {static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_)),
            static_cast<uint32_t>(XML_GetCurrentColumnNumber(parser_) + 1)};
  }

  // The path below the innermost context, for example "/StartAddress" inside a sync manager, or
  // the full path outside all contexts. The view points into path_ and must not be used after
  // path_ changes.
  std::string_view Rel() const {
    return contexts_.empty() ? std::string_view(path_)
                             : std::string_view(path_).substr(contexts_.back().pathLength);
  }
  bool In(Context c) const { return !contexts_.empty() && contexts_.back().kind == c; }

  static const char* Attribute(const XML_Char** attributes, const char* name) {
    // Expat passes names and values alternately in one array that ends with a null pointer, so the
    // loop moves in steps of two.
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
      if (std::strcmp(attributes[i], name) == 0) return attributes[i + 1];
    }
    return nullptr;
  }

  // The upper limit comes from the type of the target, so a value too large for a 16-bit field is
  // refused instead of cut. That limit is converted to int64_t, so T must not be a 64-bit unsigned
  // type. On failure out keeps its value and reading stops.
  template <typename T>
  bool Number(std::string_view text, Where where, const char* what, T& out, int64_t min = 0) {
    int64_t v = 0;
    if (!ParseNumber(Trim(text), min, static_cast<int64_t>(std::numeric_limits<T>::max()), v)) {
      Fail(where, std::string("invalid ") + what + " '" + std::string(Trim(text)) + "'");
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  // Identity values are signed in some tools' files: -1 is 0xFFFFFFFF.
  bool Identity(std::string_view text, Where where, const char* what, uint32_t& out) {
    int64_t v = 0;
    // Accepts the signed and the unsigned 32-bit range together. The cast below maps negative
    // values to their two's complement, so both spellings of an identity compare equal.
    if (!ParseNumber(Trim(text), std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max(), v)) {
      Fail(where, std::string("invalid ") + what + " '" + std::string(Trim(text)) + "'");
      return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
  }

  // Call this after the element's name has been added to path_. The stored length then includes
  // the element itself, which End() relies on to find its end tag.
  void Push(Context kind) { contexts_.push_back({kind, path_.size()}); }

  SlaveDescription& Slave() { return description.slaves.back(); }
  SlaveSource& Source() { return sources.back(); }

  // Adds the element to the path and decides whether it opens a context. Slaves, master commands
  // and cyclic frames are found by their full path; the others only by their path inside the
  // current context, so an equally named element elsewhere is ignored.
  void Start(const XML_Char* name, const XML_Char** attributes) {
    if (failed_) return;
    if (open_.size() >= kMaxDepth) {
      Fail(Here(), "elements nested too deeply");
      return;
    }
    const Where where = Here();
    // The length is taken before the name is appended, so End() can cut the path back to the
    // parent.
    open_.push_back({path_.size(), {}, where});
    path_ += '/';
    path_ += name;
    if (open_.size() == 1) {
      if (path_ != "/EtherCATConfig") Fail(where, "not an ENI document: root is not EtherCATConfig");
      sawRoot_ = true;
      return;
    }
    if (path_ == "/EtherCATConfig/Config/Slave") {
      StartSlave(attributes, where);
    } else if (path_ == "/EtherCATConfig/Config/Master/InitCmds/InitCmd") {
      initCmd_ = {};
      Push(Context::InitCmd);
    } else if (path_ == "/EtherCATConfig/Config/Cyclic/Frame") {
      commands.frames.emplace_back();
      Push(Context::Frame);
    } else if (In(Context::Frame) && Rel() == "/Cmd") {
      // Cleared at the start tag because the previous command was moved out of this member when it
      // ended.
      cyclicCmd_ = {};
      Push(Context::CyclicCmd);
    } else if (In(Context::Slave)) {
      StartInSlave(attributes, where);
    } else if (In(Context::Pdo) && Rel() == "/Entry") {
      Slave().pdos.back().entries.emplace_back();
      Push(Context::Entry);
    }
  }

  void StartSlave(const XML_Char** attributes, Where where) {
    // All three lists get their new element before anything is read, since the helpers and leaf
    // functions work on the last element of each.
    description.slaves.emplace_back();
    sources.emplace_back();
    commands.slaves.emplace_back();
    Source().slave = where;
    Push(Context::Slave);
    if (const char* alias = Attribute(attributes, "Alias")) Number(alias, where, "Alias", Slave().alias);
  }

  // Runs only while the slave itself is the innermost context. Inside a Sm, PDO or mailbox the
  // relative paths start from there, so these names are not matched again.
  void StartInSlave(const XML_Char** attributes, Where where) {
    const std::string_view rel = Rel();
    // The fixed part is 15 characters long and the last one is the digit, so Sm0 to Sm3 match
    // while longer names and other digits do not.
    if (rel.size() == 16 && rel.substr(0, 15) == "/ProcessData/Sm" && rel[15] >= '0' && rel[15] <= '3') {
      sm_ = {};
      sm_.sm.index = static_cast<uint8_t>(rel[15] - '0');
      sm_.where = where;
      Push(Context::Sm);
    } else if (rel == "/ProcessData/RxPdo" || rel == "/ProcessData/TxPdo") {
      Pdo pdo;
      pdo.output = rel == "/ProcessData/RxPdo";
      if (const char* sm = Attribute(attributes, "Sm")) Number(sm, where, "Sm", pdo.sm);
      Slave().pdos.push_back(std::move(pdo));
      // Positions are stored in step with the PDOs, so index n in one list belongs to index n in
      // the other.
      Source().pdos.push_back(where);
      Push(Context::Pdo);
    } else if (rel == "/Mailbox") {
      Source().mailbox = where;
      Push(Context::Mailbox);
    } else if (rel == "/InitCmds/InitCmd") {
      initCmd_ = {};
      Push(Context::InitCmd);
    } else if (rel == "/DC") {
      // The configuration uses the slave's clock: it has a 64-bit one
      // unless the overlay says otherwise.
      Slave().dc64 = true;
    } else if (rel == "/Info/Identification") {
      const char* value = Attribute(attributes, "Value");
      if (value == nullptr) {
        Fail(where, "Identification without a Value attribute");
      } else if (Number(value, where, "identification Value", Slave().identification)) {
        // The default place of the value is the AL status code register. A child Ado element
        // closes later than this start tag and so replaces it.
        Slave().identificationAddress = kRegAlStatusCode;
      }
    }
  }

  // Closes one element: it either completes the context that the element opened or passes its text
  // on as a leaf of the surrounding context. An element without text is skipped, so an empty Name
  // or Index leaves the field at its default.
  void End() {
    if (failed_ || open_.empty()) return;
    // The entry is moved out before the pop because value is a view into its text.
    Open element = std::move(open_.back());
    open_.pop_back();
    const std::string_view value = Trim(element.text);
    // Elements below the context have a longer path, so equal length means that the context's own
    // element is closing. FinishContext() looks at the stack and must run before the pop.
    if (!contexts_.empty() && contexts_.back().pathLength == path_.size()) {
      FinishContext(element.where);
      contexts_.pop_back();
    } else if (!value.empty() && !contexts_.empty()) {
      Leaf(contexts_.back().kind, Rel(), value, element.where);
    }
    // This comes last because the relative path used above is a view into path_.
    path_.resize(element.pathLength);
  }

  void Leaf(Context kind, std::string_view rel, std::string_view value, Where where) {
    switch (kind) {
      case Context::Slave: SlaveLeaf(rel, value, where); break;
      case Context::Sm: SmLeaf(rel, value, where); break;
      case Context::Pdo: PdoLeaf(rel, value, where); break;
      case Context::Entry: EntryLeaf(rel, value, where); break;
      case Context::Mailbox: MailboxLeaf(rel, value, where); break;
      case Context::InitCmd: InitCmdLeaf(rel, value, where); break;
      case Context::CyclicCmd: CyclicLeaf(rel, value, where); break;
      case Context::Frame: break;
    }
  }

  void SlaveLeaf(std::string_view rel, std::string_view value, Where where) {
    SlaveDescription& s = Slave();
    if (rel == "/Info/Name") {
      s.name = std::string(value);
    } else if (rel == "/Info/VendorId") {
      Identity(value, where, "VendorId", s.vendorId);
    } else if (rel == "/Info/ProductCode") {
      Identity(value, where, "ProductCode", s.productCode);
    } else if (rel == "/Info/RevisionNo") {
      Identity(value, where, "RevisionNo", s.revision);
    } else if (rel == "/Info/SerialNo") {
      Identity(value, where, "SerialNo", s.serial);
    } else if (rel == "/Info/PhysAddr") {
      Number(value, where, "PhysAddr", commands.slaves.back().physAddr);
    } else if (rel == "/Info/Identification/Ado") {
      Number(value, where, "identification Ado", s.identificationAddress);
    }
  }

  void SmLeaf(std::string_view rel, std::string_view value, Where where) {
    if (rel == "/Type") {
      if (value != "Inputs" && value != "Outputs") {
        Fail(where, "Sm Type is Inputs or Outputs");
        return;
      }
      sm_.sm.outputs = value == "Outputs";
      sm_.hasType = true;
    } else if (rel == "/StartAddress") {
      // A failed Number() has already reported the error and stopped reading, so a false flag left
      // here is not looked at again.
      sm_.hasStart = Number(value, where, "StartAddress", sm_.sm.start);
    } else if (rel == "/DefaultSize") {
      sm_.hasDefault = Number(value, where, "DefaultSize", sm_.defaultSize);
    } else if (rel == "/MinSize") {
      sm_.hasMin = Number(value, where, "MinSize", sm_.minSize);
    } else if (rel == "/MaxSize") {
      sm_.hasMax = Number(value, where, "MaxSize", sm_.maxSize);
    } else if (rel == "/Enable") {
      if (!ParseFlag(value, sm_.enabled)) Fail(where, "Enable is true or false");
    }
  }

  void PdoLeaf(std::string_view rel, std::string_view value, Where where) {
    Pdo& pdo = Slave().pdos.back();
    if (rel == "/Index") {
      Number(value, where, "PDO Index", pdo.index);
    } else if (rel == "/Name") {
      pdo.name = std::string(value);
    }
  }

  void EntryLeaf(std::string_view rel, std::string_view value, Where where) {
    PdoEntry& e = Slave().pdos.back().entries.back();
    if (rel == "/Index") {
      Number(value, where, "Entry Index", e.index);
    } else if (rel == "/SubIndex") {
      Number(value, where, "SubIndex", e.subIndex);
    } else if (rel == "/BitLen") {
      Number(value, where, "BitLen", e.bitLength);
    } else if (rel == "/Name") {
      e.name = std::string(value);
    } else if (rel == "/DataType") {
      // An unknown type name is stored as 0 and is not an error.
      e.dataType = DataTypeCode(value);
    }
  }

  void MailboxLeaf(std::string_view rel, std::string_view value, Where where) {
    SlaveDescription& s = Slave();
    struct Field {
      std::string_view path;
      uint16_t* target;
    };
    // Send and Recv are named from the master's side, so Send fills the mailbox the master writes
    // to. The pointers refer to the current slave and are used only within this call.
    const Field fields[] = {
        {"/Send/Start", &s.mailboxOut.start}, {"/Send/Length", &s.mailboxOut.size},
        {"/Recv/Start", &s.mailboxIn.start}, {"/Recv/Length", &s.mailboxIn.size},
        {"/Bootstrap/Send/Start", &s.bootstrapOut.start}, {"/Bootstrap/Send/Length", &s.bootstrapOut.size},
        {"/Bootstrap/Recv/Start", &s.bootstrapIn.start}, {"/Bootstrap/Recv/Length", &s.bootstrapIn.size}};
    for (const Field& f : fields) {
      if (rel == f.path) {
        Number(value, where, "mailbox address or length", *f.target);
        // The position of the bootstrap field read last is kept, as there is no context for the
        // Bootstrap element itself.
        if (rel.starts_with("/Bootstrap")) Source().bootstrap = where;
        return;
      }
    }
    if (rel == "/Protocol") {
      uint16_t bit = 0;
      if (!ParseProtocol(value, bit)) {
        Fail(where, "unknown mailbox protocol '" + std::string(value) + "'");
        return;
      }
      // Protocol may occur several times; each occurrence adds its bit to the set.
      s.mailboxProtocols |= bit;
    }
  }

  // Adp is a position (negative auto-increment positions are allowed) or a
  // station address.
  void Address(std::string_view rel, std::string_view value, Where where, uint32_t& address) {
    // Addr sets all 32 bits at once. Adp and Ado each replace one half and keep the other, so they
    // may come in either order: Adp -1 and Ado 304 give 0x0130FFFF.
    if (rel == "/Addr") {
      Number(value, where, "Addr", address);
    } else if (rel == "/Adp") {
      uint16_t adp = 0;
      int64_t v = 0;
      // The range covers both spellings of a 16-bit position, so -1 and 65535 are both stored as
      // 0xFFFF.
      if (!ParseNumber(value, -32768, 0xFFFF, v)) {
        Fail(where, "invalid Adp '" + std::string(value) + "'");
        return;
      }
      adp = static_cast<uint16_t>(v);
      address = (address & 0xFFFF0000u) | adp;
    } else if (rel == "/Ado") {
      uint16_t ado = 0;
      if (Number(value, where, "Ado", ado)) address = (address & 0xFFFFu) | (static_cast<uint32_t>(ado) << 16);
    }
  }

  void InitCmdLeaf(std::string_view rel, std::string_view value, Where where) {
    EniInitCmd& c = initCmd_;
    if (rel == "/Transition") {
      uint8_t from = 0, to = 0;
      if (!ParseTransition(value, from, to)) {
        Fail(where, "unknown Transition '" + std::string(value) + "'");
        return;
      }
      if (c.transitions.size() >= 16) {
        Fail(where, "more than 16 transitions");
        return;
      }
      // The old state goes into the high byte and the new one into the low byte, so PS, from 2 to
      // 4, becomes 0x0204. A command may list several transitions.
      c.transitions.push_back(static_cast<uint16_t>(from << 8 | to));
    } else if (rel == "/BeforeSlave" || rel == "/BeforeSlaves") {
      if (!ParseFlag(value, c.beforeSlave)) Fail(where, "BeforeSlave is true or false");
    } else if (rel == "/Comment") {
      c.comment = std::string(value);
    } else if (rel == "/Cmd") {
      Number(value, where, "Cmd", c.command);
    } else if (rel == "/Addr" || rel == "/Adp" || rel == "/Ado") {
      Address(rel, value, where, c.address);
    } else if (rel == "/Data") {
      if (!ParseHex(value, c.data)) Fail(where, "Data is an even number of hex digits, at most 1486 bytes");
    } else if (rel == "/DataLength") {
      // Kept apart from the command because Data may come before or after it; the two are brought
      // together when the command ends.
      Number(value, where, "DataLength", initDataLength_);
      if (initDataLength_ > kMaxDatagramData) Fail(where, "DataLength above 1486");
    } else if (rel == "/Cnt") {
      // hasCount separates an expected working counter of 0 from a command that states none.
      c.hasCount = Number(value, where, "Cnt", c.count);
    } else if (rel == "/Retries") {
      Number(value, where, "Retries", c.retries);
    } else if (rel == "/Validate/Data") {
      if (!ParseHex(value, c.validateData)) Fail(where, "Validate/Data is an even number of hex digits");
    } else if (rel == "/Validate/DataMask") {
      if (!ParseHex(value, c.validateMask)) Fail(where, "Validate/DataMask is an even number of hex digits");
    } else if (rel == "/Validate/Timeout") {
      Number(value, where, "Validate/Timeout", c.validateTimeoutMs);
    }
  }

  void CyclicLeaf(std::string_view rel, std::string_view value, Where where) {
    EniCyclicCmd& c = cyclicCmd_;
    if (rel == "/State") {
      const std::pair<std::string_view, uint8_t> states[] = {{"PREOP", kAlPreOp}, {"SAFEOP", kAlSafeOp}, {"OP", kAlOp}};
      const auto it = std::find_if(std::begin(states), std::end(states),
                                   [value](const auto& s) { return s.first == value; });
      if (it == std::end(states)) {
        Fail(where, "State is PREOP, SAFEOP or OP");
        return;
      }
      // State may be repeated for a command that is sent in more than one state.
      c.states.push_back(it->second);
    } else if (rel == "/Cmd") {
      Number(value, where, "Cmd", c.command);
    } else if (rel == "/Addr" || rel == "/Adp" || rel == "/Ado") {
      Address(rel, value, where, c.address);
    } else if (rel == "/DataLength") {
      Number(value, where, "DataLength", c.dataLength);
      if (c.dataLength > kMaxDatagramData) Fail(where, "DataLength above 1486");
    } else if (rel == "/Cnt") {
      c.hasCount = Number(value, where, "Cnt", c.count);
    } else if (rel == "/InputOffs") {
      Number(value, where, "InputOffs", c.inputOffset);
    } else if (rel == "/OutputOffs") {
      Number(value, where, "OutputOffs", c.outputOffset);
    }
  }

  // Completes the record of the context on top of the stack. PDOs, entries, mailboxes and frames
  // were written in place while they were read, so nothing is left to do for them.
  void FinishContext(Where where) {
    switch (contexts_.back().kind) {
      case Context::Slave: FinishSlave(); break;
      case Context::Sm: FinishSm(where); break;
      case Context::InitCmd: {
        EniInitCmd c = std::move(initCmd_);
        // Data shorter than DataLength is filled up with zeros: "0102" with a length of 4 becomes
        // 01 02 00 00. A command with a length and no data gets a buffer of zeros, and data longer
        // than the length is kept whole.
        if (c.data.size() < initDataLength_) c.data.resize(initDataLength_, 0);
        // The start tag clears initCmd_ but not this length, so without the reset the next command
        // would be padded to the length of this one.
        initDataLength_ = 0;
        // An InitCmd of a slave sits two contexts up (Slave, InitCmd).
        const bool ofSlave = contexts_.size() >= 2 && contexts_[contexts_.size() - 2].kind == Context::Slave;
        (ofSlave ? commands.slaves.back().initCmds : commands.master).push_back(std::move(c));
        break;
      }
      case Context::CyclicCmd: commands.frames.back().push_back(std::move(cyclicCmd_)); break;
      case Context::Pdo: case Context::Entry: case Context::Mailbox: case Context::Frame: break;
    }
  }

  void FinishSm(Where where) {
    // Type and StartAddress are required before Enable is looked at, so they are needed even for a
    // disabled sync manager.
    if (!sm_.hasType) {
      Fail(where, "Sm" + std::to_string(sm_.sm.index) + " without a Type");
      return;
    }
    if (!sm_.hasStart) {
      Fail(where, "Sm" + std::to_string(sm_.sm.index) + " without a StartAddress");
      return;
    }
    // A disabled sync manager is dropped here and never reaches the description.
    if (!sm_.enabled) return;
    sm_.sm.length = sm_.hasDefault ? sm_.defaultSize : 0;
    smDrafts_.push_back(sm_);
  }

  // Sizes not given come from the PDOs assigned to the sync manager, else
  // from MaxSize or MinSize; a sync manager left without length is unused.
  void FinishSlave() {
    SlaveDescription& s = Slave();
    for (SmDraft& draft : smDrafts_) {
      if (!draft.hasDefault) {
        // The bits of the entries of all PDOs on this sync manager are added up and rounded up
        // once at the end: entries of 16, 8 and 1 bits make 25 bits, which need 4 bytes.
        uint32_t bits = 0;
        for (const Pdo& p : s.pdos) {
          if (p.sm != draft.sm.index) continue;
          for (const PdoEntry& e : p.entries) bits += e.bitLength;
        }
        const uint32_t bytes = (bits + 7) / 8;
        draft.sm.length = static_cast<uint16_t>(
            bytes != 0 ? std::min<uint32_t>(bytes, 0xFFFF) : (draft.hasMax ? draft.maxSize : draft.minSize));
      }
      // This also drops a sync manager whose DefaultSize is given as 0, even if PDOs are assigned
      // to it.
      if (draft.sm.length == 0) continue;
      s.processDataSms.push_back(draft.sm);
      // Pushed together with the sync manager, so the checks can report the line of its start tag.
      Source().processDataSms.push_back(draft.where);
    }
    // The drafts belong to one slave; left in place they would be added to the next one too.
    smDrafts_.clear();
  }

  DescriptionError* error_;
  XML_Parser parser_ = nullptr;
  bool failed_ = false;
  bool sawRoot_ = false;
  std::string path_;
  std::vector<Open> open_;
  std::vector<OpenContext> contexts_;
  SmDraft sm_;
  // Enabled sync managers of the current slave, waiting for its end tag because their PDOs may
  // stand later in the document.
  std::vector<SmDraft> smDrafts_;
  EniInitCmd initCmd_;
  uint32_t initDataLength_ = 0;
  EniCyclicCmd cyclicCmd_;
};

}  // namespace

// On failure neither out nor commands is changed. commands may be null if only the description is
// wanted, and error may be null as well.
SimStatus ImportEni(std::string_view xml, std::string_view overlay, Description* out, EniCommands* commands,
                    DescriptionError* error) {
  if (out == nullptr) {
    if (error != nullptr) *error = {0, 0, 0, "no description"};
    return SimStatus::BadDescription;
  }
  EniReader reader(error);
  if (reader.Run(xml) != SimStatus::Ok) return SimStatus::BadDescription;
  // The overlay may mend what the document leaves to the defaults (a larger
  // RAM, say), so the checks run on both together.
  Description d = std::move(reader.description);
  // The overlay works on the reader's slaves and sources, so an error found by the checks can
  // point at either text. The check runs only if the overlay could be read, which keeps the first
  // error from being overwritten.
  if (ParseDescriptionLines(overlay, d, reader.sources, error, true) != SimStatus::Ok ||
      CheckDescriptionAt(d, reader.sources, error) != SimStatus::Ok) {
    return SimStatus::BadDescription;
  }
  *out = std::move(d);
  // Handed over last, so the caller gets commands only together with a description that passed the
  // checks.
  if (commands != nullptr) *commands = std::move(reader.commands);
  return SimStatus::Ok;
}

}  // namespace ecatsim
