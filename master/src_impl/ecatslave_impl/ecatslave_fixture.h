// Test support of the slave object: a master with recording mailbox and
// transition-unit tables, a master object that records events and accepts
// variable handles, and a small loader that builds slaves from ENI text
// through the configuration parser and the slave's setters.
#ifndef ECAT_SRC_IMPL_ECATSLAVE_FIXTURE_H
#define ECAT_SRC_IMPL_ECATSLAVE_FIXTURE_H

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

// The recording mailbox engine's record of one slave.
struct EcatMailBox {
  struct Failed {
    uint8_t kind;
    uint16_t row;
    uint16_t state;
    uint32_t transition;
  };
  uint8_t state = 0;
  uint32_t flags = 0;
  EcatMaster* master = nullptr;  // bound by init
  bool coe = true;
  bool voe = true;
  uint16_t statusBit = 0xFFFF;
  uint8_t readEvents = 0;
  uint8_t bridgeState = 0;
  uint32_t clearResult = 0;
  std::vector<Failed> failed;
  size_t failedCursor = 0;
  std::vector<std::string> calls;  // in order: "bootstrap 1", "state 3", "expire", ...
};

// The recording object-dictionary cache.
struct EcatSlaveOD {
  uint16_t listType = 0;
  uint8_t references = 1;
};

// The recording transition unit.
struct EcatSlaveTransitionUnit {
  uint32_t transition = 0;
  std::vector<uint16_t> parsedCounters;
};

namespace ecat_slave_test {

extern const EcatMailboxHooks kRecordingMailbox;
extern const EcatTransitionHooks kRecordingTransition;

struct Event {
  uint32_t code;
  uint32_t a1;
  uint32_t a2;
  uint32_t a3;
  bool operator==(const Event&) const = default;
};

// A master object offering the event handler's send service (recorded) and
// the object storage's add service (accepted).
class MasterServices {
 public:
  MasterServices();
  ~MasterServices();
  MasterServices(const MasterServices&) = delete;
  MasterServices& operator=(const MasterServices&) = delete;
  EcatObject* Object() { return object_; }
  std::vector<Event> events;

 private:
  EcatObject* object_ = nullptr;
};

// A configured master (frame size 1514, requested state Init) with the
// recording tables and the services above; its trace ring records all.
class SlaveBench {
 public:
  SlaveBench();
  ~SlaveBench();
  SlaveBench(const SlaveBench&) = delete;
  SlaveBench& operator=(const SlaveBench&) = delete;
  EcatMaster* Master() { return master_; }
  std::vector<Event>& Events() { return services_.events; }
  // A slave of this master with a fixed address and name, not in the table.
  EcatSlave* NewSlave(uint16_t fixedAddress, const char* name = nullptr, bool mailbox = false);
  std::vector<std::string> TakeTrace();

 private:
  MasterServices services_;
  EcatMasterHooks hooks_{};
  EcatMaster* master_ = nullptr;
  std::vector<EcatSlave*> loose_;
};

struct Loaded {
  bool parsed = false;
  std::vector<EcatSlave*> slaves;  // in ENI order; owned by the caller unless added
};

// Parses an ENI document and builds its slaves (and with addToMaster their
// table, the master section and the process image with its variables).
Loaded LoadEni(EcatMaster* master, const std::string& document, bool addToMaster);
// A document around the given slave elements and process-image body.
std::string Eni(const std::string& slaves, const std::string& processImage = "", const std::string& master = "");

// A slave element with the three hot-plug attributes the parser wants.
std::string SlaveXml(const std::string& info, const std::string& body = "", const std::string& attributes = "");
// Slave "Drive" (1001) with one Outputs sync manager (RxPdo 0x1600 "Out") and
// one Inputs sync manager (TxPdo 0x1A00 "In"), the entries given.
std::string MappedSlave(const std::string& regions, const std::string& rxEntries, const std::string& txEntries,
                        const std::string& smExtra = "");
// A PDO entry with subindex 1 (index left out on request).
std::string Entry(const char* name, int index, int bits, const char* type = "UINT", bool withIndex = true);
// Send and Recv regions of the process data.
std::string Regions(uint64_t sendStart, uint64_t sendLength, uint64_t recvStart, uint64_t recvLength);

// A bench whose master loaded the slaves and process image given.
struct LoadedBus {
  SlaveBench bench;
  Loaded loaded;
  LoadedBus(const std::string& slaves, const std::string& image) {
    loaded = LoadEni(bench.Master(), Eni(slaves, image), true);
  }
  EcatSlave* Slave(size_t i) { return bench.Master()->slaves[i]; }
  uint16_t InputWord(uint32_t byte);
};

}  // namespace ecat_slave_test

#endif
