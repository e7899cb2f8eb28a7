// Test support of the loader (see the header).
#include "src_impl/ecatloader_impl/ecatloader_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ecat_segment_sim/eni_import.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatuser.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "tests/ecat_trace_reader.h"
#include "qel_test_support/test_paths.h"

namespace ecat_loader_test {
namespace {

// Builds the surroundings for loader tests: a master with a scratch folder, recording engines and
// optionally a simulated segment, ENI text to feed it, and a text dump of what a load built.
// LoadBench gives its master pointers to the bench's own hook table, services and parameters, so
// the master has to be destroyed before those members go. Load sends a document through the loader
// in chunks; Trace, EventsOf and Describe then read the outcome. The recording mailbox table turns
// an added init command into a line of the mailbox's call list, which Describe prints.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The type number decides which descriptor the untyped pointer is cast to, so the two must belong
// together; a number other than 1, 2 or 3 is read as an SoE descriptor. A CoE command for index
// 0x6060, subindex 0 with one data byte becomes "CoE 0x6060:0 1B".
std::string InitCmdText(uint32_t type, const void* desc) {
  switch (type) {
    case 3: {
      const auto* d = static_cast<const DescCanInitCmd*>(desc);
      return "CoE " + Hex(d->index) + ":" + std::to_string(d->subIndex) + " " + std::to_string(d->dataLength) + "B";
    }
    case 2:
      return "EoE type " + std::to_string(static_cast<const DescEoEInitCmd*>(desc)->type);
    case 1:
      return "AoE " + std::to_string(static_cast<const DescAoEInitCmd*>(desc)->dataLength) + "B";
    default:
      return "SoE idn " + std::to_string(static_cast<const DescSoEInitCmd*>(desc)->idn);
  }
}

// Starts from the slave tests' recording table and replaces the four init command entries only, so
// the remaining mailbox calls are handled as in the slave tests.
EcatMailboxHooks LoaderMailbox() {
  EcatMailboxHooks hooks = ecat_slave_test::kRecordingMailbox;
  // The type is stored at creation because the parameters arrive later as an untyped pointer that
  // can't be read without it.
  hooks.initCmdCreate = [](uint32_t type, EcatMailboxInitCmd** command) -> uint32_t {
    *command = new EcatMailboxInitCmd{type, ""};
    return 0;
  };
  hooks.initCmdSetParams = [](EcatMailboxInitCmd* command, const void* desc) -> uint32_t {
    command->text = InitCmdText(command->type, desc);
    return 0;
  };
  // Success takes the command over: its text is recorded and the object deleted, so the caller
  // must not touch or destroy it after a return of 0.
  hooks.initCmdAdd = [](EcatMailBox* mailbox, EcatMailboxInitCmd* command) -> uint32_t {
    mailbox->calls.push_back("add " + command->text);
    delete command;
    return 0;
  };
  // Reached for commands that were never added, such as a disabled CoE command.
  hooks.initCmdDestroy = [](EcatMailboxInitCmd* command) { delete command; };
  return hooks;
}

}  // namespace

const EcatMailboxHooks kLoaderMailbox = LoaderMailbox();

const EcatHotConnectHooks kLoaderHotConnect = {
    .groupCreate = [](EcatSlaveHotConnectGroup** group) -> uint32_t {
      *group = new EcatSlaveHotConnectGroup;
      return 0;
    },
    .groupDestroy = [](EcatSlaveHotConnectGroup* group) { delete group; },
    .groupSetMembersCnt = [](EcatSlaveHotConnectGroup* group, uint16_t count) -> uint32_t {
      group->members = count;
      return 0;
    },
    .groupGetMembersCnt = [](const EcatSlaveHotConnectGroup* group) -> uint16_t { return group->members; },
    .groupAddIdentifyCmd = [](EcatSlaveHotConnectGroup* group, EcatCommand* command) -> uint32_t {
      // The transition codes are copied out first because the command is destroyed below;
      // returning 0 means the group took it over. For commands from the loader the last code is
      // the 0x0101 it appends itself.
      std::vector<uint32_t> transitions;
      for (uint8_t i = 0; i < command->init.transitionCount; ++i)
        transitions.push_back(command->init.transitions[i].transition);
      group->identifyTransitions.push_back(transitions);
      EcatCommandDestroy(command);
      return 0;
    },
    .initialize = [](EcatMaster*) -> uint32_t { return 0; },
    .runIdentification = [](EcatMaster*, uint16_t* found) -> uint32_t {
      *found = 0;
      return 1;
    },
};

// ---- Folder ----

// Every file the tests make in a folder.
constexpr const char* kFolderFiles[] = {ECAT_LOADER_CONFIG_FILE, ECAT_LOADER_PROJECT_FILE, ECAT_LOADER_LOG_FILE,
                                        "eni.xml", "cut.xml"};

// TMPDIR counts only when set and not empty. mkdtemp writes the final name into the pattern, which
// is why it gets the string's own buffer. On failure path_ stays empty, and both LoadBench and the
// destructor test for that.
Folder::Folder() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ecatloaderXXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
}

// Only the names in kFolderFiles are removed. rmdir fails on a folder that isn't empty, so a test
// that creates another file must add its name there or the folder stays behind.
Folder::~Folder() {
  if (path_.empty()) return;
  // By name: a 32-bit process under emulation may fail to list the folder.
  for (const char* name : kFolderFiles) {
    const std::string file = path_ + name;
    // unlink fails on a directory, so a name a test made as an empty directory is removed by the
    // rmdir. For a name that doesn't exist both calls fail, which is ignored.
    if (unlink(file.c_str()) != 0) rmdir(file.c_str());
  }
  rmdir(path_.c_str());
}

// A file that can't be opened reads as an empty string, so the result doesn't tell a missing file
// from an empty one.
std::string Folder::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces earlier contents. The stream is flushed and closed when the function returns, so a
// loader call after it sees the whole text.
void Folder::Write(const std::string& name, const std::string& text) const {
  std::ofstream out(File(name), std::ios::binary);
  out << text;
}

// ---- Bench ----

LoadBench::LoadBench(const BenchOptions& options) {
  // Each early return below leaves ready_ false, which is how a test learns through Ready() that
  // the bench can't be used.
  master_ = EcatMasterCreate(nullptr);
  if (master_ == nullptr || folder_.Path().empty()) return;
  ecat_test::TraceEverything(&master_->trace);
  // The bench works on its own copy of the hook table, so entries changed through Hooks() affect
  // this master alone.
  hooks_ = *master_->hooks;
  // The engines are swapped before anything is loaded, because a mailbox, command or group has to
  // be destroyed through the table that created it.
  if (options.recordingTables) {
    hooks_.mailbox = &kLoaderMailbox;
    hooks_.hotConnect = &kLoaderHotConnect;
  }
  master_->hooks = &hooks_;
  master_->object = services_.Object();
  master_->params = &params_;
  std::snprintf(master_->defaultFolder, sizeof master_->defaultFolder, "%s", folder_.Path().c_str());
  // An ENI for the segment takes precedence over connected and segmentSlaves; segmentSlaves has an
  // effect only when connected is set.
  if (!options.segmentEni.empty()) {
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    if (ecatsim::ImportEni(options.segmentEni, "", &description, nullptr, &error) != ecatsim::SimStatus::Ok) return;
    segment_ = ecatsim::CreateSegment(description, &error);
  } else if (options.connected) {
    std::vector<ecatsim::SlaveDescription> slaves(options.segmentSlaves);
    segment_ = ecatsim::Segment::Create(slaves);
  }
  if (options.connected || !options.segmentEni.empty()) {
    if (segment_ == nullptr) return;
    // The driver is given the segment by reference. segment_ is declared before driver_, so it is
    // destroyed after it.
    driver_ = std::make_unique<ecatsim::SimDriver>(*segment_, ecatsim::Delivery::Immediate);
    tagEcatDriver& table = driver_->Table();
    // Spelled out element by element with its terminating zero, since a string literal would fit
    // only if EcatDrvChar were plain char.
    const EcatDrvChar name[] = {'s', 'i', 'm', 0};
    if (table.Open(table.UserData, name, 0) != ECAT_S_NOERROR) return;
    // Published only after Open succeeded. The release order lets a thread that reads the pointer
    // with acquire order see the opened table.
    __atomic_store_n(&master_->driver, &table, __ATOMIC_RELEASE);
  }
  ready_ = true;
}

LoadBench::~LoadBench() {
  if (master_ == nullptr) return;
  // Not connected through the broker: the table is only forgotten.
  if (driver_ != nullptr) {
    // Read back from the master rather than taken from driver_: if the pointer has become null in
    // the meantime, Close isn't called.
    tagEcatDriver* table = master_->driver;
    if (table != nullptr) table->Close(table->UserData);
    __atomic_store_n(&master_->driver, static_cast<tagEcatDriver*>(nullptr), __ATOMIC_RELEASE);
  }
  // Done in the destructor's body, while the hook table, services and parameters the master points
  // to still exist.
  EcatMasterDestroy(master_);
}

std::vector<std::string> LoadBench::Trace() {
  std::vector<std::string> lines;
  for (const ecat_test::TraceLine& line : ecat_test::TakeTrace(&master_->trace)) lines.push_back(line.message);
  return lines;
}

std::vector<Event> LoadBench::EventsOf(uint32_t code) const {
  std::vector<Event> found;
  for (const Event& event : services_.events)
    if (event.code == code) found.push_back(event);
  return found;
}

// Stops at the first failing chunk without sending a final one. An empty text still makes one
// final call, of length 0.
uint32_t LoadBench::Load(const std::string& text, const std::vector<std::size_t>& sizes) {
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    // Stopping also when a size reaches the exact end keeps the final chunk from being empty. Ten
    // bytes with sizes {4, 4, 4} go as 4, 4 and a final 2; with {5, 5} they go as 5 and a final 5.
    if (at + size >= text.size()) break;
    const uint32_t code = EcatLoaderLoadFromString(master_, text.data() + at, static_cast<int32_t>(size), 0);
    if (code != ECAT_S_NOERROR) return code;
    at += size;
  }
  return EcatLoaderLoadFromString(master_, text.data() + at, static_cast<int32_t>(text.size() - at), 1);
}

// ---- Summary ----

namespace {

// Two upper-case digits per byte without separators: 0x01, 0xA0 gives "01A0". A length of 0 gives
// an empty string without reading the pointer.
std::string Bytes(const uint8_t* bytes, uint32_t length) {
  std::string text;
  char pair[4];
  for (uint32_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

// Continues a line whose beginning the caller wrote, and ends it. The command number is cast to
// int because a uint8_t would be printed as a character.
void DescribeInitCmd(std::ostream& out, const EcatCommand* c) {
  const EcatCommandInitPart& p = c->init;
  out << " cmd " << int(p.cmd) << " addr " << Bytes(p.address, 4) << " data " << Bytes(p.data, p.dataLength)
      << " cnt " << p.cnt << " transitions";
  for (uint8_t i = 0; i < p.transitionCount; ++i) out << " " << Hex(p.transitions[i].transition);
  out << " comment '" << (p.comment != nullptr ? p.comment : "") << "'\n";
}

void DescribePdos(std::ostream& out, const char* kind, const DescRxTxPdo* pdos, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    out << "  " << kind << " " << Hex(pdos[i].index) << " '" << (pdos[i].name != nullptr ? pdos[i].name : "")
        << "' sm " << pdos[i].sm;
    for (uint16_t e = 0; e < pdos[i].entryCount; ++e) {
      const DescPdoEntry& entry = pdos[i].entries[e];
      out << " [" << Hex(entry.index) << ":" << entry.subIndex << " " << entry.bitLen << " '"
          << (entry.name != nullptr ? entry.name : "") << "' type " << entry.dataType << "]";
    }
    out << "\n";
  }
}

}  // namespace

// Pointers appear only as "yes" or "no" and never as addresses, so the texts of two loads can be
// compared directly. Missing names are printed as empty quotes.
std::string Describe(EcatMaster* m) {
  std::ostringstream out;
  out << "master '" << (m->masterName != nullptr ? m->masterName : "") << "' flags " << Hex(m->configFlags)
      << " dst " << Bytes(m->destination, 6) << " src " << Bytes(m->source, 6) << " type " << Hex(m->etherType)
      << " frame " << m->maxFrameSize << " cycle " << m->configCycleTimeUs << " mbx " << Hex(m->mailboxStateStart)
      << "/" << m->mailboxStateCount << "\n";
  for (uint16_t i = 0; i < m->initCmdCount; ++i) {
    out << "init";
    DescribeInitCmd(out, m->initCmds[i]);
  }
  for (uint16_t i = 0; i < m->slaveCount; ++i) {
    const EcatSlave* s = m->slaves[i];
    out << "slave " << i << " '" << (s->name != nullptr ? s->name : "") << "' fixed " << s->fixedAddress << " auto "
        << s->autoIncAddress << " id " << Hex(s->vendorId) << "/" << Hex(s->productCode) << "/" << Hex(s->revisionNo)
        << " flags " << Hex(s->flags) << " out " << s->outputBitStart << "+" << s->outputBitLength << " in "
        << s->inputBitStart << "+" << s->inputBitLength << " mailbox " << (s->mailbox != nullptr ? "yes" : "no")
        << " group " << (s->hotConnectGroup != nullptr ? "yes" : "no") << "\n";
    if (s->mailbox != nullptr)
      for (const std::string& call : s->mailbox->calls) out << "  mailbox " << call << "\n";
    for (uint16_t k = 0; k < s->initCmds->count; ++k) {
      out << "  init";
      DescribeInitCmd(out, s->initCmds->commands[k]);
    }
    DescribePdos(out, "rx", s->rxPdos, s->rxPdoCount);
    DescribePdos(out, "tx", s->txPdos, s->txPdoCount);
    // Without a sync manager array no line is printed; with one, every slot is listed, including
    // those the configuration left unused.
    for (uint32_t k = 0; s->syncManagers != nullptr && k < ECAT_SLAVE_SYNC_MANAGERS; ++k) {
      const DescSyncMgrSettings& sm = s->syncManagers[k];
      out << "  sm" << k << " dir " << int(sm.direction) << " start " << Hex(sm.startAddress) << " enable "
          << int(sm.enable) << " pdos";
      for (uint16_t p = 0; p < sm.pdoCount; ++p) out << " " << Hex(sm.pdoIndices[p]);
      out << "\n";
    }
  }
  for (uint16_t f = 0; f < m->frameCount; ++f) {
    const EcatFrame* frame = m->frames[f];
    const EcatCommandContainer* c = frame->container;
    out << "frame " << frame->frameIndex << " section " << frame->cyclicSection << " flags " << Hex(frame->flags)
        << " reads " << c->readCount << " writes " << c->writeCount << "\n";
    // The frame number at the end of each line is the command's own copy, so a mismatch with the
    // frame it is listed under would show.
    for (uint16_t k = 0; k < c->count; ++k) {
      const EcatCommandCyclicPart& p = c->commands[k]->cyclic;
      out << "  cmd " << int(p.cmd) << " addr " << Bytes(p.address, 4) << " len " << p.dataLength << " cnt " << p.cnt
          << " in " << p.inputOffs << " out " << p.outputOffs << " states " << Hex(p.stateMask) << " frame "
          << c->commands[k]->frameIndex << "\n";
    }
  }
  // Read without a null check, so the master must hold a process image when Describe is called.
  const EcatProcessImage* image = m->processImage;
  out << "image in " << image->inputSize << " out " << image->outputSize << "\n";
  uint32_t count = 0;
  EcatPiGetVariablesCount(m->pi, &count);
  std::vector<std::string> variables;
  for (uint32_t n = 0; n < count; ++n) {
    EcatPiVariableInfo info{};
    // The buffer starts zeroed and one byte less than its size is passed on, so the name stays
    // terminated even if it fills the space offered.
    char name[256] = {};
    EcatPiGetVariableById(m->pi, n, &info, name, sizeof name - 1);
    variables.push_back(std::string("variable '") + name + "' dir " + std::to_string(info.direction) + " type " +
                        std::to_string(info.dataType) + " " + std::to_string(info.bitOffset) + "+" +
                        std::to_string(info.bitSize));
  }
  for (const std::string& v : variables) out << v << "\n";
  out << "users " << m->userCount << " crc '" << (m->configCrc != nullptr ? m->configCrc : "") << "'\n";
  return out.str();
}

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included:
// three open files give 6. Compare two readings rather than using one as an absolute number; 0
// means the directory couldn't be opened.
int OpenFiles() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

std::string DataPath(const char* name) { return std::string(ECAT_LOADER_TEST_DATA) + "/" + name; }

// A missing file gives an empty string, so tests should check that the result isn't empty before
// loading it.
std::string DataFile(const char* name) {
  std::ifstream in(DataPath(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inside is inserted as it stands, without escaping, which also allows a test to pass
// malformed XML on purpose.
std::string Config(const std::string& inside) {
  return "<?xml version=\"1.0\"?>\n<EtherCATConfig><Config>" + inside + "</Config></EtherCATConfig>\n";
}

std::string NamedMaster(const std::string& extra) {
  return "<Master><Info><Name>Bus</Name></Info>" + extra + "</Master>";
}

// Name and address are both set, so the loader doesn't drop the slave as unaddressed. The body
// follows the Info element and can carry sections such as Mailbox or InitCmds.
std::string Slave(const std::string& name, int address, const std::string& body) {
  return "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\"><Info><Name>" + name + "</Name><PhysAddr>" + std::to_string(address) + "</PhysAddr></Info>" + body +
         "</Slave>";
}

}  // namespace ecat_loader_test
