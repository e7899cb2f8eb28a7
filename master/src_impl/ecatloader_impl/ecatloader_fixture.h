// Test support of the loader and the master's loads: a master whose trace
// ring records everything, with a master object that records events and
// accepts variable handles, a scratch default folder, optionally a simulated
// segment behind its driver table; a readable summary of what a load built;
// recording mailbox and hot-connect tables; documents around given parts.
#ifndef ECAT_SRC_IMPL_ECATLOADER_FIXTURE_H
#define ECAT_SRC_IMPL_ECATLOADER_FIXTURE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"
#include "src_impl/ecatloader_impl/ecatloader.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave_fixture.h"

// The recording mailbox engine's init command (what the loader handed over).
struct EcatMailboxInitCmd {
  uint32_t type = 0;
  std::string text;  // "CoE 0x6060:0" and the like
};

// The recording hot-connect group.
struct EcatSlaveHotConnectGroup {
  uint16_t members = 0;
  std::vector<std::vector<uint32_t>> identifyTransitions;  // of each command added
};

namespace ecat_loader_test {

using ecat_slave_test::Event;

// A mailbox engine that keeps its init commands as text in the mailbox's
// call list ("add CoE 0x6060:0"), and a hot-connect table with real groups.
extern const EcatMailboxHooks kLoaderMailbox;
extern const EcatHotConnectHooks kLoaderHotConnect;

// A folder of its own under the system's temporary folder, removed with
// the files the tests make there (the loader's three, "eni.xml",
// "cut.xml"). Path() ends with '/'.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }
  std::string Read(const std::string& name) const;
  void Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

struct BenchOptions {
  bool recordingTables = false;  // kLoaderMailbox and kLoaderHotConnect
  std::size_t segmentSlaves = 0; // connected to a segment of this many slaves
  bool connected = false;        // a segment (of segmentSlaves) behind the table
  std::string segmentEni;        // or the segment the ENI describes
};

class LoadBench {
 public:
  explicit LoadBench(const BenchOptions& options = {});
  ~LoadBench();
  LoadBench(const LoadBench&) = delete;
  LoadBench& operator=(const LoadBench&) = delete;

  bool Ready() const { return ready_; }
  EcatMaster* Master() { return master_; }
  EcatMasterHooks& Hooks() { return hooks_; }
  EcatIniParams& Params() { return params_; }
  Folder& Dir() { return folder_; }
  std::vector<Event>& Events() { return services_.events; }
  std::vector<std::string> Trace();
  // Events of a code, in order.
  std::vector<Event> EventsOf(uint32_t code) const;
  // A whole document through the loader in chunks of the given sizes (the
  // rest in one chunk), the last one final; the first failing code, else 0.
  uint32_t Load(const std::string& text, const std::vector<std::size_t>& sizes = {});
  ecatsim::Segment* Segment() { return segment_.get(); }

 private:
  ecat_slave_test::MasterServices services_;
  Folder folder_;
  EcatIniParams params_{};
  EcatMasterHooks hooks_{};
  EcatMaster* master_ = nullptr;
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::SimDriver> driver_;
  bool ready_ = false;
};

// One line per object the master holds, in a fixed order: master fields,
// init commands, slaves with identity, regions, PDOs, sync managers,
// mailbox calls and init commands, frames with their commands and lists,
// process-image sizes, variables, users, CRC.
std::string Describe(EcatMaster* master);

// Open file descriptors of this process.
int OpenFiles();

// The contents of a test data file.
std::string DataFile(const char* name);
std::string DataPath(const char* name);

// A document around the inside of <Config> (master section included by the
// caller), and a master section with a name.
std::string Config(const std::string& inside);
std::string NamedMaster(const std::string& extra = "");
// A slave element with name and fixed address, and body.
std::string Slave(const std::string& name, int address, const std::string& body = "");

}  // namespace ecat_loader_test

#endif
