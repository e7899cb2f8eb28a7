// The modelled bus behind a configured stand-in master: EtherCAT states of
// the master and its slaves, driven through their state variables, and
// CiA 402 drives on their PDO entries. Built (and allocated) at the load; a
// cycle allocates nothing. Not locked: the library calls it under its lock.
#ifndef ECATMQEL_V2_V2SIM_BUS_H
#define ECATMQEL_V2_V2SIM_BUS_H

#include <cstdint>
#include <vector>

#include "ecat_segment_sim/object_dictionary.h"
#include "v2sim_eni.h"

namespace v2sim {

class BusModel {
 public:
  // Throws std::bad_alloc. The configuration must outlive the model.
  explicit BusModel(const EniConfig& config);

  // One bus cycle over the master's images: requested states are taken from
  // the outputs, states, bus status and local time written to the inputs;
  // drives in Op follow their control words and targets.
  void Cycle(uint8_t* inputs, uint8_t* outputs, uint64_t cycleNs);

  // Cycles a requested state takes to be reached (at least 1).
  void SetStateCycles(uint32_t cycles) { stateCycles_ = cycles == 0 ? 1 : cycles; }
  // Cycles the actual position of a drive lags its target (at most kMaxLag).
  static constexpr uint32_t kMaxLag = 64;
  void SetLag(uint32_t cycles) { lag_ = cycles < kMaxLag ? cycles : kMaxLag; }
  // The next request of state by the master (address 0) or the slave with
  // that fixed address is refused (state 0: none). False: no such slave.
  bool Refuse(uint16_t address, uint8_t state);
  // Makes the slave a CiA 402 drive (it needs the drive's PDO entries) or a
  // plain slave. False: no such slave, or entries missing.
  bool SetDrive(uint16_t address, bool drive);
  // The object dictionary of the slave with that fixed address (the
  // description's objects, PDO mappings and identity; a drive's CiA 402
  // set besides), or null.
  ecatsim::ObjectDictionary* Dictionary(uint16_t address);

 private:
  struct StateMachine {
    uint16_t address = 0;
    const EniVariable* requested = nullptr;
    const EniVariable* current = nullptr;
    uint8_t state = 1;        // Init
    uint8_t target = 0;       // under way, 0: none
    uint8_t lastRequest = 0;  // the request last taken from the image
    uint8_t refuse = 0;
    bool error = false;
    uint32_t ticks = 0;
  };
  struct Drive {
    size_t slave = 0;  // its state machine in slaves_
    bool on = false;
    const EniVariable* control = nullptr;
    const EniVariable* status = nullptr;
    const EniVariable* target = nullptr;
    const EniVariable* actual = nullptr;
    const EniVariable* mode = nullptr;
    const EniVariable* modeDisplay = nullptr;
    uint16_t statusWord = 0x0040;  // switch on disabled
    bool faultReset = false;
    int32_t history[kMaxLag + 1] = {};
    uint32_t head = 0;
  };

  static void Begin(StateMachine& m, uint8_t state, uint32_t cycles);
  static bool Step(StateMachine& m);
  void Drive402(Drive& d, uint8_t* inputs, const uint8_t* outputs);

  std::vector<StateMachine> slaves_;
  std::vector<Drive> drives_;
  std::vector<ecatsim::ObjectDictionary> dictionaries_;  // parallel to slaves_
  StateMachine master_;
  const EniVariable* busStatus_ = nullptr;
  const EniVariable* localTime_ = nullptr;
  uint64_t timeNs_ = 0;
  uint32_t stateCycles_ = 3;
  uint32_t lag_ = 1;
};

// A variable's value, lowest bit first, from its image (at most 64 bits).
uint64_t ReadVariable(const uint8_t* image, const EniVariable& v);
void WriteVariable(uint8_t* image, const EniVariable& v, uint64_t value);

}  // namespace v2sim

#endif
