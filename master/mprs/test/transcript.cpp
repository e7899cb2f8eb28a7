/*
 * Turns the parser's callbacks into a text transcript with one line per event, so a parse can be
 * checked by comparing strings. Transcript::Attach registers the handlers and passes the
 * Transcript as user data; each handler formats its descriptor, mostly through Line, and appends
 * the result with Add. Character data takes a separate path: it is buffered and written as one
 * line before the next event or when the text is read. ParseDocument drives all this, feeding the
 * document in chosen chunks and collecting the return values, error codes and transcript.
 */
#include "transcript.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ecatmprs_test {

// Works by length, so embedded NUL bytes are kept. Bytes outside printable ASCII become \xNN, a
// newline for example \x0A, which keeps every quoted value on one transcript line.
std::string Quote(const char* text, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    // Without the unsigned conversion, a byte above 0x7F could turn negative and be sign-extended
    // in the %02X output.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Binary mode keeps line endings as they are in the file. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Wrap(const std::string& config) {
  return "<EtherCATConfig><Config>" + config + "</Config></EtherCATConfig>";
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty piece matches at every position, giving text.size() + 1.
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A null pointer prints as a bare null, which stays distinct from an empty string ("") and from
// the text "null", both of which carry quotes.
std::string Quote(const char* text) { return text ? Quote(text, std::strlen(text)) : "null"; }

namespace {

// Builds one transcript line: "<what> field=value ...".
class Line {
 public:
  // The field methods return the Line itself, so the order of the chained calls is the order of
  // fields in the transcript. Reordering a chain changes the expected text.
  explicit Line(const char* what) : s_(what) {}
  Line& U(const char* name, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    return Put(name, buf);
  }
  // Keeps the sign, so a field of signed type with a negative value prints with a minus instead of
  // as a huge unsigned number.
  Line& I(const char* name, int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, v);
    return Put(name, buf);
  }
  Line& X(const char* name, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
    return Put(name, buf);
  }
  Line& S(const char* name, const char* v) { return Put(name, Quote(v)); }
  Line& B(const char* name, const uint8_t* data, size_t length) {
    // Keeps three cases apart: a null pointer with length 4 prints null(4), a null pointer with
    // length 0 prints null, and a valid pointer with length 0 prints [].
    if (!data) return Put(name, length ? "null(" + std::to_string(length) + ")" : "null");
    std::string hex = "[";
    for (size_t i = 0; i < length; ++i) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02X", data[i]);
      hex += buf;
    }
    return Put(name, hex + "]");
  }
  Line& Transitions(const DescTransition* t, unsigned count) {
    std::string v = "[";
    // Walks the whole fixed-size array, not just the first count slots, so a non-zero slot beyond
    // count becomes visible. Slots below count are printed even when zero. With count 1, slot 0 =
    // {0x12, 0} and slot 2 = {0x4, 1}, the result is [0x12/0 0x4/1].
    for (unsigned i = 0; i < ECAT_DESC_MAX_TRANSITIONS; ++i) {
      if (i >= count && t[i].transition == 0 && t[i].result == 0) continue;
      char buf[32];
      // The separator depends on what has been written so far, not on i, because slots may have
      // been skipped.
      std::snprintf(buf, sizeof buf, "%s0x%X/%u", v.size() > 1 ? " " : "", t[i].transition,
                    t[i].result);
      v += buf;
    }
    Put("transitions", v + "]");
    return U("transitionCount", count);
  }
  // Writes the logical and the physical form for every command, without looking at the command
  // type to choose one.
  Line& Address(const DescAddress& a) {
    return X("addr", a.logical).U("adp", a.physical.adp).U("ado", a.physical.ado);
  }
  std::string Done() { return s_; }

 private:
  // Puts a space before every field, so a Line started with an empty string yields text that can
  // be appended directly to another piece; CmdEnd relies on this. The value goes in unescaped,
  // which is why S quotes it first.
  Line& Put(const char* name, const std::string& v) {
    s_ += ' ';
    s_ += name;
    s_ += '=';
    s_ += v;
    return *this;
  }
  std::string s_;
};

Transcript* T(void* user) { return static_cast<Transcript*>(user); }

// The section name is a template argument, so each instance is a plain callback that knows its own
// name without needing it in the user data.
template <const char* kName>
void Start(void* user) {
  T(user)->Add(std::string(kName) + ".start");
}

// The names must be arrays with static storage because a string literal cannot be a template
// argument. SECTION_NAME(Master) defines kMaster as "Master", and Start<kMaster> then writes
// "Master.start".
#define SECTION_NAME(id) constexpr char k##id[] = #id;
SECTION_NAME(Master)
SECTION_NAME(Slave)
SECTION_NAME(ProcessData)
SECTION_NAME(Sm)
SECTION_NAME(Mailbox)
SECTION_NAME(CoEInitCmd)
SECTION_NAME(EoEInitCmd)
SECTION_NAME(AoEInitCmd)
SECTION_NAME(SoEInitCmd)
SECTION_NAME(Cyclic)
SECTION_NAME(Frame)
SECTION_NAME(Cmd)
SECTION_NAME(InitCmd)
SECTION_NAME(HotConnect)
SECTION_NAME(IdentifyCmd)
SECTION_NAME(ProcessImage)
SECTION_NAME(Inputs)
SECTION_NAME(Outputs)
SECTION_NAME(Variable)
SECTION_NAME(MappingOutputs)
SECTION_NAME(CopyInfo)
SECTION_NAME(User)

void MasterEnd(void* u, DescMaster* d) {
  // destination and source are printed as exactly six bytes each, the length of an Ethernet
  // address, so both must be at least that long.
  T(u)->Add(Line("Master.end")
                .S("name", d->name)
                .B("destination", d->destination, 6)
                .B("source", d->source, 6)
                .X("etherType", d->etherType)
                .U("mbxStatesStart", d->mailboxStatesStartAddr)
                .U("mbxStatesCount", d->mailboxStatesCount)
                .U("eoeMaxPorts", d->eoeMaxPorts)
                .U("eoeMaxFrames", d->eoeMaxFrames)
                .U("eoeMaxMacs", d->eoeMaxMacs)
                .U("dcTimeout", d->dcTimeout)
                .U("dcType", d->dcType)
                .U("dcRefClock", d->dcReferenceClock)
                .U("dcMasterTimeAsRef", d->dcMasterTimeAsRef)
                .U("maxFrameSize", d->maxFrameSize)
                .U("separateIo", d->separateIoUpdate)
                .U("dcUserShift", d->dcUserShiftTime)
                .U("cycleTime", d->cycleTime)
                .X("flags", d->flags)
                .Done());
}

void SlaveEnd(void* u, DescSlave* d) {
  T(u)->Add(Line("Slave.end")
                .S("name", d->name)
                .U("physAddr", d->physAddr)
                .U("autoIncAddr", d->autoIncAddr)
                .I("vendorId", d->vendorId)
                .I("productCode", d->productCode)
                .I("revisionNo", d->revisionNo)
                .U("recvLength", d->recvLength)
                .I("serialNo", d->serialNo)
                .U("hotPlug", d->hotPlugGroup)
                .U("segment", d->segment)
                .U("segmentSubIndex", d->segmentSubIndex)
                .U("alias", d->alias)
                .U("dcRefClock", d->dcReferenceClock)
                .U("dcCycle0", d->dcCycleTime0)
                .U("dcCycle1", d->dcCycleTime1)
                .U("dcShift", d->dcShiftTime)
                .S("physics", d->physics)
                .S("driver", d->driver)
                .S("driverConfigFile", d->driverConfigFile)
                .U("extDataLength", d->externalDriverDataLength)
                .B("extData", d->externalDriverData, d->externalDriverDataLength)
                .U("identValue", d->identificationValue)
                .U("identAdo", d->identificationAdo)
                .X("flags", d->flags)
                .Done());
  // Must come last, since the line above still reads the strings and the external driver data held
  // by the descriptor.
  EcatDescSlaveFreeOwned(d);
}

void ProcessDataEnd(void* u, DescProcessData* d) {
  T(u)->Add(Line("ProcessData.end")
                .U("sendBitStart", d->sendBitStart)
                .U("sendBitLength", d->sendBitLength)
                .U("recvBitStart", d->recvBitStart)
                .U("recvBitLength", d->recvBitLength)
                .X("flags", d->flags)
                .Done());
}

// Formats {0x1600, 0x1601} as [0x1600 0x1601] with hex set, and as [5632 5633] without. With n = 0
// the result is [] and v is not read, so it may be null then.
std::string U32List(const uint32_t* v, unsigned n, bool hex) {
  std::string s = "[";
  for (unsigned i = 0; i < n; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, hex ? "%s0x%X" : "%s%u", i ? " " : "", v[i]);
    s += buf;
  }
  return s + "]";
}

// The sync manager number arrives as a separate argument and is printed first. The PDO list has to
// be formatted before the owned parts are released.
void SmEnd(void* u, DescSyncMgrSettings* d, uint32_t sm) {
  T(u)->Add(Line("Sm.end")
                .U("sm", sm)
                .U("direction", d->direction)
                .U("minSize", d->minSize)
                .U("maxSize", d->maxSize)
                .U("defaultSize", d->defaultSize)
                .X("startAddress", d->startAddress)
                .X("controlByte", d->controlByte)
                .U("enable", d->enable)
                .U("virtual", d->isVirtual)
                .U("pdoCount", d->pdoCount)
                .Done() +
            " pdos=" + U32List(d->pdoIndices, d->pdoCount, true));
  EcatDescSyncMgrSettingsFreeOwned(d);
}

// Has its own start handler instead of a Start instance because this callback also carries the
// direction, which belongs in the transcript.
void PdoStart(void* u, int isRx) { T(u)->Add(std::string("RxTxPdo.start rx=") + (isRx ? "1" : "0")); }

void PdoEnd(void* u, int isRx, DescRxTxPdo* d) {
  std::string entries = " entries=[";
  // Each entry is a nested Line whose opening text is the brace, so one reads { index=0x7000
  // subIndex=1 ... }. Only entries after the first get a leading space as separator.
  for (unsigned i = 0; i < d->entryCount; ++i) {
    const DescPdoEntry& e = d->entries[i];
    entries += Line(i ? " {" : "{")
                   .X("index", e.index)
                   .U("subIndex", e.subIndex)
                   .U("bitLen", e.bitLen)
                   .S("name", e.name)
                   .S("comment", e.comment)
                   .S("dataTypeName", e.dataTypeName)
                   .U("dataType", e.dataType)
                   .S("dScale", e.dScale)
                   .U("varHandle", e.varHandle)
                   .X("flags", e.flags)
                   .Done() +
               " }";
  }
  T(u)->Add(Line("RxTxPdo.end")
                .U("rx", static_cast<unsigned>(isRx))
                .U("fixed", d->fixed)
                .U("mandatory", d->mandatory)
                .U("virtual", d->isVirtual)
                .X("sm", d->sm)
                .U("su", d->su)
                .U("pdoOrder", d->pdoOrder)
                .U("osFac", d->osFac)
                .U("osMin", d->osMin)
                .U("osMax", d->osMax)
                .U("osIndexInc", d->osIndexInc)
                .X("index", d->index)
                .S("name", d->name)
                .U("excludeCount", d->excludeCount)
                .U("entryCount", d->entryCount)
                .Done() +
            " excludes=" + U32List(d->excludes, d->excludeCount, true) + entries + "]");
  // The entries and excludes are already copied into the transcript text at this point; nothing
  // may read them through d afterwards.
  EcatDescRxTxPdoFreeOwned(d);
}

void MailboxEnd(void* u, DescMailbox* d) {
  T(u)->Add(Line("Mailbox.end")
                .U("sendStart", d->sendStart)
                .U("sendLength", d->sendLength)
                .U("recvStart", d->recvStart)
                .U("recvLength", d->recvLength)
                .U("recvPollTime", d->recvPollTime)
                .U("recvStatusBitAddr", d->recvStatusBitAddr)
                .U("protocolCount", d->protocolCount)
                .U("bootSendStart", d->bootSendStart)
                .U("bootSendLength", d->bootSendLength)
                .U("bootRecvStart", d->bootRecvStart)
                .U("bootRecvLength", d->bootRecvLength)
                .X("flags", d->flags)
                .Done() +
            " protocols=" + U32List(d->protocols, d->protocolCount, false));
}

// Writes the part shared by the four mailbox init command types. Returning the Line by value lets
// each caller chain its own fields onto it, so they all begin with transitions, transitionCount
// and comment.
Line MbxHead(const char* what, const DescMbxInitCmdHead& h) {
  Line l(what);
  l.Transitions(h.transitions, h.transitionCount).S("comment", h.comment);
  return l;
}

// Like the EoE, AoE and SoE handlers below, this one only reads the descriptor and releases
// nothing. The data length appears as a field of its own and also bounds the hex dump.
void CoEEnd(void* u, DescCanInitCmd* d) {
  T(u)->Add(MbxHead("CoEInitCmd.end", d->head)
                .U("timeout", d->timeout)
                .U("completeAccess", d->completeAccess)
                .U("ccs", d->ccs)
                .X("index", d->index)
                .U("subIndex", d->subIndex)
                .U("dataLength", d->dataLength)
                .B("data", d->data, d->dataLength)
                .U("disabled", d->disabled)
                .X("flags", d->flags)
                .Done());
}

void EoEEnd(void* u, DescEoEInitCmd* d) {
  T(u)->Add(MbxHead("EoEInitCmd.end", d->head)
                .U("type", d->type)
                .U("dataLength", d->dataLength)
                .B("data", d->data, d->dataLength)
                .X("flags", d->flags)
                .Done());
}

void AoEEnd(void* u, DescAoEInitCmd* d) {
  T(u)->Add(MbxHead("AoEInitCmd.end", d->head)
                .U("timeout", d->timeout)
                .U("dataLength", d->dataLength)
                .B("data", d->data, d->dataLength)
                .U("fixed", d->fixed)
                .X("flags", d->flags)
                .Done());
}

void SoEEnd(void* u, DescSoEInitCmd* d) {
  T(u)->Add(MbxHead("SoEInitCmd.end", d->head)
                .U("timeout", d->timeout)
                .U("dataLength", d->dataLength)
                .B("data", d->data, d->dataLength)
                .U("opCode", d->opCode)
                .U("driveNo", d->driveNo)
                .U("idn", d->idn)
                .U("elements", d->elements)
                .U("attribute", d->attribute)
                .U("fixed", d->fixed)
                .X("flags", d->flags)
                .Done());
}

void CyclicEnd(void* u, DescCyclic* d) {
  T(u)->Add(Line("Cyclic.end").U("cycleTime", d->cycleTime).X("flags", d->flags).Done());
}

void FrameEnd(void* u, DescFrame* d) {
  T(u)->Add(Line("Frame.end")
                .U("type", d->type)
                .U("cycleTimeFactor", d->cycleTimeFactor)
                .U("cycleTimeShiftFactor", d->cycleTimeShiftFactor)
                .X("flags", d->flags)
                .Done());
}

void CmdEnd(void* u, DescCyclicCmd* d) {
  std::string owners = "[";
  // Owner addresses are collected as decimal numbers before the descriptor is released at the end.
  for (unsigned i = 0; i < d->ownerCount; ++i)
    owners += (i ? " " : "") + std::to_string(d->ownerPhysAddrs[i]);
  // The line is joined from several parts because the state list sits between the heading and the
  // other fields. The second Line starts empty and contributes its own leading space, giving for
  // example "Cmd.end states=[4 8] stateCount=2".
  T(u)->Add(Line("Cmd.end")
                .Done() +
            " states=" + U32List(d->states, d->stateCount, false) +
            Line("")
                .U("stateCount", d->stateCount)
                .S("comment", d->comment)
                .U("cmd", d->cmd)
                .Address(d->address)
                .U("dataLength", d->dataLength)
                .U("cnt", d->cnt)
                .U("maxErrors", d->maxErrors)
                .U("inputOffs", d->inputOffs)
                .U("outputOffs", d->outputOffs)
                .B("inputDefault", d->inputDefaultData, d->inputDefaultDataLength)
                .B("outputDefault", d->outputDefaultData, d->outputDefaultDataLength)
                .B("inputMask", d->inputDefaultDataMask, d->inputDefaultDataMaskLength)
                .B("outputMask", d->outputDefaultDataMask, d->outputDefaultDataMaskLength)
                .U("ownerCount", d->ownerCount)
                .X("flags", d->flags)
                .Done() +
            " owners=" + owners + "]");
  EcatDescCyclicCmdFreeOwned(d);
}

// Shared by InitCmd and IdentifyCmd, which use the same descriptor type; what is the only
// difference in the output. When data is null, the length passed on is 0, so it prints as null and
// not as null(n), while dataLength still shows the stored number.
void InitCmdLine(void* u, const char* what, DescInitCmd* d) {
  T(u)->Add(Line(what)
                .Transitions(d->transitions, d->transitionCount)
                .U("resultCursor", d->resultCursor)
                .U("beforeSlave", d->beforeSlave)
                .S("comment", d->comment)
                .U("requires", d->requiresWhat)
                .U("cmd", d->cmd)
                .U("idx", d->idx)
                .Address(d->address)
                .U("dataLength", d->dataLength)
                .B("data", d->data, d->data ? d->dataLength : 0)
                .B("validateData", d->validateData, d->validateDataLength)
                .B("validateMask", d->validateMask, d->validateMaskLength)
                .U("validateTimeout", d->validateTimeout)
                .U("cnt", d->cnt)
                .U("retries", d->retries)
                .X("flags", d->flags)
                .Done());
}

void InitCmdEnd(void* u, DescInitCmd* d) { InitCmdLine(u, "InitCmd.end", d); }
void IdentifyCmdEnd(void* u, DescInitCmd* d) { InitCmdLine(u, "IdentifyCmd.end", d); }

void HotConnectEnd(void* u, DescHotConnect* d) {
  T(u)->Add(Line("HotConnect.end").U("groupMemberCnt", d->groupMemberCnt).Done());
}

void ProcessImageEnd(void* u, DescProcessImage* d) {
  T(u)->Add(Line("ProcessImage.end")
                .U("inputByteSize", d->inputByteSize)
                .U("outputByteSize", d->outputByteSize)
                .X("flags", d->flags)
                .Done());
}

// The Inputs and Outputs end callbacks receive no descriptor, so their lines consist of the name
// alone.
void InputsEnd(void* u) { T(u)->Add("Inputs.end"); }
void OutputsEnd(void* u) { T(u)->Add("Outputs.end"); }

std::string Mappings(const DescVariable* d) {
  std::string s = "[";
  for (unsigned i = 0; i < d->mappingCount; ++i) {
    // A single mapping is read from the embedded mapping member, and only two or more come from
    // the mappings array. Code that reads the pairs must make the same choice. One pair of 16 bits
    // at offset 32 gives [16@32]; two pairs give a list such as [8@0 8@64].
    const DescMappingPair& m = d->mappingCount == 1 ? d->mapping : d->mappings[i];
    s += (i ? " " : "") + std::to_string(m.bitSize) + "@" + std::to_string(m.bitOffs);
  }
  return s + "]";
}

// Returns the Line unfinished so that both callers can append the mappings after the common
// fields.
Line VariableLine(const char* what, const DescVariable* d) {
  Line l(what);
  l.S("name", d->name)
      .U("dataType", d->dataType)
      .U("bitSize", d->bitSize)
      .U("bitOffs", d->bitOffs)
      .S("comment", d->comment)
      .U("mappingCount", d->mappingCount)
      .X("flags", d->flags);
  return l;
}

// The names and mappings are turned into text first, as releasing the descriptor's owned parts
// ends their use.
void VariableEnd(void* u, DescVariable* d) {
  T(u)->Add(VariableLine("Variable.end", d).Done() + " mappings=" + Mappings(d));
  EcatDescVariableFreeOwned(d);
}

// Takes the same descriptor type as VariableEnd but releases nothing.
void MappingOutputsEnd(void* u, DescVariable* d) {
  T(u)->Add(VariableLine("MappingOutputs.end", d).Done() + " mappings=" + Mappings(d));
}

void CopyInfoEnd(void* u, DescCopyInfo* d) {
  T(u)->Add(Line("CopyInfo.end")
                .U("srcBitOffs", d->srcBitOffs)
                .U("dstBitOffs", d->dstBitOffs)
                .U("bitSize", d->bitSize)
                .Done());
}

void UserEnd(void* u, DescUser* d) {
  T(u)->Add(Line("User.end")
                .S("name", d->name)
                .U("roles", d->roles)
                .S("password", d->password)
                .X("flags", d->flags)
                .Done());
}

void UnknownStart(void* u, const char* name, const char** atts, long line, long column) {
  std::string a = "[";
  // atts alternates names and values and ends with a null name, so the loop steps by two. A null
  // atts gives []. The separator is chosen by the length of a because the moving pointer leaves no
  // index: the result looks like [a="1" b="2"].
  for (; atts && atts[0]; atts += 2) a += (a.size() > 1 ? " " : "") + std::string(atts[0]) + "=" + Quote(atts[1]);
  T(u)->Add("unknown.start name=" + Quote(name) + " attrs=" + a + "] at=" + std::to_string(line) +
            ":" + std::to_string(column));
}

void UnknownEnd(void* u, const char* name) { T(u)->Add("unknown.end name=" + Quote(name)); }

void Crc(void* u, const char* text) { T(u)->Add("crc " + Quote(text)); }

// Name and value may be null and then print as null. The position is written as line:column, the
// same form UnknownStart uses.
void Error(void* u, const char* name, const char* value, int kind, long line, long column) {
  T(u)->Add("error kind=" + std::to_string(kind) + " name=" + Quote(name) + " value=" +
            Quote(value) + " at=" + std::to_string(line) + ":" + std::to_string(column));
}

// Bypasses Add on purpose: Add would end the current run and make the transcript depend on how the
// text was split.
void CharData(void* u, const char* text, int length) { T(u)->AddCharData(text, length); }

}  // namespace

// The parser hands this pointer back to every callback, so the Transcript must stay at the same
// address and outlive the parsing. Each Set call pairs a section's start and end handlers, and the
// name given to Start should match the one its end handler writes.
void Transcript::Attach(EcatXmlParser* p) {
  EcatXmlSetUserData(p, this);
  EcatXmlSetMasterHandlers(p, Start<kMaster>, MasterEnd);
  EcatXmlSetSlaveHandlers(p, Start<kSlave>, SlaveEnd);
  EcatXmlSetProcessDataHandlers(p, Start<kProcessData>, ProcessDataEnd);
  EcatXmlSetSyncMgrSettingsHandlers(p, Start<kSm>, SmEnd);
  EcatXmlSetRxTxPdoHandlers(p, PdoStart, PdoEnd);
  EcatXmlSetMailboxHandlers(p, Start<kMailbox>, MailboxEnd);
  EcatXmlSetCoEInitCmdHandlers(p, Start<kCoEInitCmd>, CoEEnd);
  EcatXmlSetEoEInitCmdHandlers(p, Start<kEoEInitCmd>, EoEEnd);
  EcatXmlSetAoEInitCmdHandlers(p, Start<kAoEInitCmd>, AoEEnd);
  EcatXmlSetSoEInitCmdHandlers(p, Start<kSoEInitCmd>, SoEEnd);
  EcatXmlSetCyclicHandlers(p, Start<kCyclic>, CyclicEnd);
  EcatXmlSetFrameHandlers(p, Start<kFrame>, FrameEnd);
  EcatXmlSetCyclicCmdHandlers(p, Start<kCmd>, CmdEnd);
  EcatXmlSetInitCmdHandlers(p, Start<kInitCmd>, InitCmdEnd);
  EcatXmlSetHotConnectHandlers(p, Start<kHotConnect>, HotConnectEnd);
  EcatXmlSetIdentifyCmdHandlers(p, Start<kIdentifyCmd>, IdentifyCmdEnd);
  EcatXmlSetProcessImageHandlers(p, Start<kProcessImage>, ProcessImageEnd);
  EcatXmlSetInputsHandlers(p, Start<kInputs>, InputsEnd);
  EcatXmlSetOutputsHandlers(p, Start<kOutputs>, OutputsEnd);
  EcatXmlSetVariableHandlers(p, Start<kVariable>, VariableEnd);
  EcatXmlSetMappingOutputsHandlers(p, Start<kMappingOutputs>, MappingOutputsEnd);
  EcatXmlSetCopyInfoHandlers(p, Start<kCopyInfo>, CopyInfoEnd);
  EcatXmlSetUserHandlers(p, Start<kUser>, UserEnd);
  EcatXmlSetUnknownElementHandlers(p, UnknownStart, UnknownEnd);
  EcatXmlSetCRCHandler(p, Crc);
  EcatXmlSetErrorHandler(p, Error);
  EcatXmlSetUnknownCharacterDataHandler(p, CharData);
}

// Appends to text_ directly, since going through Add would call Flush again before the buffer is
// cleared and never finish. An empty buffer writes no line.
void Transcript::Flush() {
  if (charData_.empty()) return;
  text_ += "chardata " + Quote(charData_.data(), charData_.size()) + "\n";
  charData_.clear();
}

// Flushing first keeps the order of the document: text seen before this event is written ahead of
// it. It also separates two runs of text that have an event between them.
void Transcript::Add(std::string line) {
  Flush();
  text_ += line;
  text_ += '\n';
}

// Expat hands over character data in pieces that depend on where the chunks
// end; consecutive pieces are one run of text.
void Transcript::AddCharData(const char* text, int length) {
  // The length is needed because Expat does not terminate the text with a NUL.
  charData_.append(text, static_cast<size_t>(length));
}

// Not const, because a run of text at the very end has no later event to flush it. The reference
// is to the member itself, so later events change what it shows.
const std::string& Transcript::Text() {
  Flush();
  return text_;
}

// Unlike ParseCounting, this keeps calling the parser after a failed call, so results holds one
// value per piece, plus one if finalCall is set, and shows how the parser behaves after an error.
ParseResult ParseDocument(std::string_view doc, const std::vector<size_t>& chunks,
                          bool finalCall) {
  ParseResult r;
  EcatXmlParser* p = EcatXmlParserCreate(nullptr);
  if (!p) {
    // With -1 here, a failed creation can be told from a parse; results and the transcript stay
    // empty.
    r.errorCode = -1;
    return r;
  }
  Transcript t;
  t.Attach(p);
  size_t pos = 0;
  size_t i = 0;
  while (pos < doc.size()) {
    // The sizes are used in rotation: {1, 3} splits an 8-byte document into 1, 3, 1 and 3. An
    // empty list or a size of 0 means all the rest, which also guarantees that each pass moves
    // forward.
    size_t n = chunks.empty() ? 0 : chunks[i++ % chunks.size()];
    if (n == 0 || n > doc.size() - pos) n = doc.size() - pos;
    r.results.push_back(EcatXmlParse(p, doc.data() + pos, static_cast<int>(n), 0));
    pos += n;
  }
  // Leaving out the final call lets a caller look at the state of a document that has not been
  // ended.
  if (finalCall) r.results.push_back(EcatXmlParse(p, "", 0, 1));
  // Both error codes have to be fetched while the parser still exists, before it is freed below.
  r.errorCode = EcatXmlGetErrorCode(p);
  uint32_t code = 0;
  long line = 0, column = 0;
  EcatXmlGetErrorCodeInternal(p, &code, &line, &column);
  r.internalCode = code;
  EcatXmlParserFree(p);
  // Text() also writes out character data that no later event has flushed.
  r.transcript = t.Text();
  return r;
}

}  // namespace ecatmprs_test
