// The modelled bus (v2sim_bus.h).
#include "v2sim_bus.h"

namespace v2sim {
namespace {

// The first exact match wins, and nullptr means the configuration has no such variable. The result
// points into config.variables, and the model keeps such pointers, so the configuration must
// outlive the model and its variables must not be moved.
const EniVariable* ByName(const EniConfig& config, const std::string& name) {
  for (const EniVariable& v : config.variables)
    if (v.name == name) return &v;
  return nullptr;
}

// Finds the variable mapped for an object of one slave, at subindex 0 only. Variables with a
// pdoIndex of 0 are passed over, and the direction must match as well.
const EniVariable* ByEntry(const EniConfig& config, uint16_t owner, uint16_t index, uint8_t direction) {
  for (const EniVariable& v : config.variables)
    if (v.owner == owner && v.pdoIndex != 0 && v.entryIndex == index && v.entrySubIndex == 0 &&
        v.direction == direction)
      return &v;
  return nullptr;
}

// CiA 402 status words of the states the model walks.
constexpr uint16_t kSwitchOnDisabled = 0x0040;
constexpr uint16_t kReadyToSwitchOn = 0x0021;
constexpr uint16_t kSwitchedOn = 0x0023;
constexpr uint16_t kOperationEnabled = 0x0027;
constexpr uint16_t kQuickStopActive = 0x0007;
constexpr uint16_t kFault = 0x0008;
// Bits 0 to 3, 5 and 6. Bit 5 has to be included because it alone separates operation enabled
// (0x0027) from quick stop active (0x0007).
constexpr uint16_t kStateBits = 0x006F;

ecatsim::OdEntry Entry(uint16_t dataType, uint16_t bits, uint16_t access, const char* name) {
  ecatsim::OdEntry e;
  e.dataType = dataType;
  e.bitLength = bits;
  e.access = access;
  // Rounds up to whole bytes, so 1 bit takes one byte and 16 bits take two, all zero to begin
  // with.
  e.value.assign((bits + 7) / 8, 0);
  e.name = name;
  return e;
}

// The CiA 402 objects a drive answers for besides its description's.
void AddDriveObjects(ecatsim::SlaveDescription* d) {
  using namespace ecatsim;
  const struct {
    uint16_t index;
    uint16_t dataType, bits, access;
    const char* name;
  } objects[] = {{0x6040, kDtUint16, 16, kAccessReadWrite, "Controlword"},
                 {0x6041, kDtUint16, 16, kAccessRead, "Statusword"},
                 {0x6060, kDtInt8, 8, kAccessReadWrite, "Modes of operation"},
                 {0x6061, kDtInt8, 8, kAccessRead, "Modes of operation display"},
                 {0x6064, kDtInt32, 32, kAccessRead, "Position actual value"},
                 {0x607A, kDtInt32, 32, kAccessReadWrite, "Target position"},
                 {0x6502, kDtUint32, 32, kAccessRead, "Supported drive modes"}};
  for (const auto& o : objects) {
    bool described = false;
    // An object that the description already has keeps its own definition; adding it again would
    // give the index two entries.
    for (const OdObject& x : d->mailboxSetup.objects) described = described || x.index == o.index;
    if (!described)
      d->mailboxSetup.objects.push_back(OdObject{o.index, kObjectVar, 0, o.name, {Entry(o.dataType, o.bits, o.access, o.name)}});
  }
}

}  // namespace

uint64_t ReadVariable(const uint8_t* image, const EniVariable& v) {
  uint8_t bytes[8] = {};
  // Sizes over 64 bits are cut to the first 64. A shorter variable leaves the upper bytes zero, so
  // nothing is sign-extended and callers cast signed values themselves.
  CopyBits(bytes, 0, image, v.bitOffset, v.bitSize < 64 ? v.bitSize : 64);
  uint64_t value = 0;
  // Builds the value from little-endian bytes whatever the host's order: 34 12 reads as 0x1234.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

void WriteVariable(uint8_t* image, const EniVariable& v, uint64_t value) {
  uint8_t bytes[8];
  // Lays the value out low byte first, the reverse of ReadVariable. CopyBits then takes only the
  // variable's own bits, so higher bits of the value are dropped.
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(value);
    value >>= 8;
  }
  CopyBits(image, v.bitOffset, bytes, 0, v.bitSize < 64 ? v.bitSize : 64);
}

BusModel::BusModel(const EniConfig& config) {
  master_.requested = ByName(config, "Master.Control.RequestedState");
  master_.current = ByName(config, "Master.InfoData.CurrentState");
  busStatus_ = ByName(config, "Transition.BusStatus");
  localTime_ = ByName(config, "Master.InfoData.LocalTime");
  // slaves_, drives_ and dictionaries_ each get one element per configured slave in the same
  // order, so one index serves all three.
  slaves_.reserve(config.slaves.size());
  for (const EniSlave& s : config.slaves) {
    StateMachine m;
    m.address = s.fixedAddress;
    m.requested = ByName(config, s.name + ".Control.RequestedState");
    m.current = ByName(config, s.name + ".InfoData.State");
    slaves_.push_back(m);
  }
  // Every slave with the drive's entries is a drive (SetDrive switches it).
  for (size_t i = 0; i < config.slaves.size(); ++i) {
    Drive d;
    const uint16_t a = config.slaves[i].fixedAddress;
    d.slave = i;
    d.control = ByEntry(config, a, 0x6040, kDirectionOut);
    d.status = ByEntry(config, a, 0x6041, kDirectionIn);
    d.target = ByEntry(config, a, 0x607A, kDirectionOut);
    d.actual = ByEntry(config, a, 0x6064, kDirectionIn);
    d.mode = ByEntry(config, a, 0x6060, kDirectionOut);
    d.modeDisplay = ByEntry(config, a, 0x6061, kDirectionIn);
    // Control word and status word are the minimum for a drive. The target, position and mode
    // entries may be null, and Drive402 tests them before use.
    d.on = d.control != nullptr && d.status != nullptr;
    drives_.push_back(d);
    // Works on a copy, so the added drive objects reach the dictionary but not the configuration.
    // The configuration must hold a description for each slave index.
    ecatsim::SlaveDescription description = config.descriptions[i];
    if (d.on) AddDriveObjects(&description);
    dictionaries_.emplace_back(description);
  }
}

ecatsim::ObjectDictionary* BusModel::Dictionary(uint16_t address) {
  for (size_t i = 0; i < slaves_.size(); ++i)
    if (slaves_[i].address == address) return &dictionaries_[i];
  return nullptr;
}

// Address 0 means the master. The state is only stored here; Step compares it when a transition
// ends. A state of 0 lifts the refusal, and false means an unknown address.
bool BusModel::Refuse(uint16_t address, uint8_t state) {
  if (address == 0) {
    master_.refuse = state;
    return true;
  }
  for (StateMachine& m : slaves_) {
    if (m.address != address) continue;
    m.refuse = state;
    return true;
  }
  return false;
}

bool BusModel::SetDrive(uint16_t address, bool drive) {
  for (Drive& d : drives_) {
    if (slaves_[d.slave].address != address) continue;
    // Drive402 dereferences both pointers unchecked, so a slave without these entries must not be
    // switched on. Switching off needs no such check.
    if (drive && (d.control == nullptr || d.status == nullptr)) return false;
    d.on = drive;
    return true;
  }
  return false;
}

// Replaces any transition still under way and restarts its count. The count must be at least 1,
// because Step takes 0 to mean idle.
void BusModel::Begin(StateMachine& m, uint8_t state, uint32_t cycles) {
  m.target = state;
  m.ticks = cycles;
}

// One cycle of a transition under way; true while it still is.
bool BusModel::Step(StateMachine& m) {
  if (m.ticks == 0) return false;
  // With a count of 2 the first call returns true and the second settles the transition. As Cycle
  // begins and steps in the same call, a count of 1 completes in the cycle of the request.
  if (--m.ticks > 0) return true;
  if (m.refuse != 0 && m.refuse == m.target) {
    m.error = true;  // refused: the state stays, the error flag shows it
  } else {
    m.state = m.target;
    // The error flag of an earlier refusal lasts until a later transition succeeds.
    m.error = false;
  }
  m.target = 0;
  return false;
}

void BusModel::Cycle(uint8_t* inputs, uint8_t* outputs, uint64_t cycleNs) {
  timeNs_ += cycleNs;
  // New requests: the master's moves every slave, a slave's only itself.
  const auto take = [outputs](StateMachine& m) -> uint8_t {
    if (m.requested == nullptr) return 0;
    const auto request = static_cast<uint8_t>(ReadVariable(outputs, *m.requested) & 0xFF);
    // A request left standing in the image acts once. Zero is ignored without clearing
    // lastRequest, so 8, 0, 8 starts a single transition.
    if (request == 0 || request == m.lastRequest) return 0;
    m.lastRequest = request;
    return request;
  };
  if (const uint8_t request = take(master_); request != 0) {
    Begin(master_, request, stateCycles_);
    // The slaves' lastRequest stays untouched, so a slave's own unchanged request does not act
    // again after the master has moved it.
    for (StateMachine& s : slaves_) Begin(s, request, stateCycles_);
  }
  // Runs after the master's request, so a new request of a slave overrides the master's when both
  // arrive in one cycle.
  for (StateMachine& s : slaves_)
    if (const uint8_t request = take(s); request != 0) Begin(s, request, stateCycles_);
  bool underway = Step(master_);
  // Step stands on the left so that it runs for each slave; the other way round, the short circuit
  // would hold back the slaves behind the first one still moving.
  for (StateMachine& s : slaves_) underway = Step(s) || underway;

  const auto show = [inputs](const StateMachine& m) {
    // Bit 4 carries the error: state 4 after a refused change shows as 0x14.
    if (m.current != nullptr) WriteVariable(inputs, *m.current, m.state | (m.error ? 0x10u : 0u));
  };
  show(master_);
  for (const StateMachine& s : slaves_) show(s);
  if (busStatus_ != nullptr) WriteVariable(inputs, *busStatus_, underway ? 1u : 0u);
  if (localTime_ != nullptr) WriteVariable(inputs, *localTime_, timeNs_);
  // State 8 is EtherCAT's operational state. The drives run after the steps, so a slave that has
  // just reached it answers in the same cycle; in other states its drive inputs are left as they
  // are.
  for (Drive& d : drives_)
    if (d.on && slaves_[d.slave].state == 8) Drive402(d, inputs, outputs);
}

void BusModel::Drive402(Drive& d, uint8_t* inputs, const uint8_t* outputs) {
  const auto control = static_cast<uint16_t>(ReadVariable(outputs, *d.control));
  const uint16_t state = d.statusWord & kStateBits;
  // Only a rising edge of bit 7 resets a fault, so holding the bit set does not clear a later one.
  const bool resetEdge = (control & 0x80) != 0 && !d.faultReset;
  d.faultReset = (control & 0x80) != 0;
  uint16_t next = state;
  if (state == kFault) {
    if (resetEdge) next = kSwitchOnDisabled;
  } else if ((control & 0x82) == 0x00) {  // disable voltage
    next = kSwitchOnDisabled;
  } else if ((control & 0x86) == 0x02) {  // quick stop
    next = state == kOperationEnabled || state == kQuickStopActive ? kQuickStopActive : kSwitchOnDisabled;
  } else if ((control & 0x87) == 0x06) {  // shutdown
    next = state == kQuickStopActive ? state : kReadyToSwitchOn;
  } else if ((control & 0x8F) == 0x07) {  // switch on, or disable operation
    if (state == kReadyToSwitchOn || state == kOperationEnabled) next = kSwitchedOn;
  } else if ((control & 0x8F) == 0x0F) {  // enable operation
    if (state == kSwitchedOn || state == kQuickStopActive) next = kOperationEnabled;
  }
  d.statusWord = next;
  WriteVariable(inputs, *d.status, next);
  if (d.mode != nullptr && d.modeDisplay != nullptr) WriteVariable(inputs, *d.modeDisplay, ReadVariable(outputs, *d.mode));
  if (d.target == nullptr || d.actual == nullptr) return;
  // The actual position is the target of lag cycles ago while enabled; it
  // holds still otherwise.
  const int32_t actual = static_cast<int32_t>(ReadVariable(inputs, *d.actual));
  // While not enabled the history fills with the resting position, so a drive that is then enabled
  // starts from where it stands and not from old targets.
  const int32_t target = next == kOperationEnabled ? static_cast<int32_t>(ReadVariable(outputs, *d.target)) : actual;
  d.history[d.head] = target;
  // Adding the ring size first keeps the unsigned subtraction from wrapping, given a lag of at
  // most kMaxLag. In a ring of 8 slots, head 1 and lag 3 give (1 + 8 - 3) % 8 = 6, three slots
  // back. A lag of 0 picks the target just stored.
  const uint32_t lagged = (d.head + kMaxLag + 1 - lag_) % (kMaxLag + 1);
  d.head = (d.head + 1) % (kMaxLag + 1);
  if (next == kOperationEnabled) WriteVariable(inputs, *d.actual, static_cast<uint32_t>(d.history[lagged]));
}

}  // namespace v2sim
