/* Explicit device identification and the active slaves (see the header). */
#include "src_impl/ecatexplicit/ecatexplicit.h"

#include <string.h>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterworker.h"
#include "src_impl/ecatsegmentscanner_impl/ecatscan.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace {

// Identification commands run at Init, as the loader's "IdentifyCmd" do.
constexpr uint32_t kIdentifyTransition = 0x0101u;
constexpr uint32_t kInitToPreOp = 0x0102u;
// Value of requiresWhat that makes RunCommand wait for a cycle start before each attempt;
// AddCommand sets it for specs with a nonzero cycle.
constexpr uint8_t kRequiresCycle = 2u;
constexpr uint8_t kAlIdentifyRequest = 0x21u; // Init with the identification bit 0x20
constexpr uint8_t kEepromAliasWord = 4u;      // the SII's configured station alias
// Both flags have to be set before a scanned station address is compared, so PositionMatches tests
// against the whole mask and not just for nonzero.
constexpr uint8_t kScanAddressUsable = ECAT_SCAN_ADDRESS_USABLE | ECAT_SCAN_AL_STATUS;

constexpr const char* kRequestComment = "request device identification";
constexpr const char* kReadyComment = "read device identity ready bit";
constexpr const char* kIdentityComment = "read device identity";
constexpr const char* kEepromRequestComment = "request device identification using EEPROM";
constexpr const char* kEepromIdentityComment = "read device identity using EEPROM";
constexpr const char* kStationAddressComment = "check station address";

// The master's own parameters win over the global ones. The result is still treated as possibly
// null by BuildEeprom.
const EcatIniParams* ParamsOf(const EcatMaster* master) {
  return master->params != nullptr ? master->params : EcatGetINIParams();
}

// Deadlines follow the scheduler's clock when it has one, and the system time otherwise.
// RunCommand takes both the deadline and the later readings from here, so they share one time
// base.
uint64_t NowNs(const EcatMaster* master) {
  const EcatSendScheduler* s = master->scheduler;
  return s != nullptr && s->clock != nullptr ? s->clock(s->clockUser) : EcatGetSystemTimeNs();
}

// Saturates instead of truncating, because retries end up in a 16-bit field: 70000 becomes 65535,
// where a plain cast would give 4464.
uint16_t Clamp16(uint32_t value) { return value > 0xFFFFu ? uint16_t{0xFFFF} : static_cast<uint16_t>(value); }

// One command (see EcatExplicitCommandSpec).
uint32_t AddCommand(EcatCommandContainer* commands, const EcatExplicitCommandSpec& spec) {
  // Zeroed first, so an option left out below has neither its flag nor a stray value.
  DescInitCmd desc{};
  desc.transitions[0].transition = kIdentifyTransition;
  desc.transitionCount = 1;
  desc.comment = const_cast<char*>(spec.comment); // null: the command gets none
  desc.cmd = spec.cmd;
  // Only a placeholder: RunCommand writes the real position into the address before it sends the
  // command.
  desc.address.physical.adp = 0;
  desc.address.physical.ado = spec.reg;
  // Stands in for the data of reads, which pass null. It bounds the length of such a spec to 8
  // bytes, which the EEPROM read uses in full.
  uint8_t zeros[8] = {};
  desc.data = const_cast<uint8_t*>(spec.data != nullptr ? spec.data : zeros);
  desc.dataLength = spec.length;
  desc.flags = DESC_INITCMD_TRANSITION | DESC_INITCMD_COMMENT | DESC_INITCMD_CMD | DESC_INITCMD_ADP |
               DESC_INITCMD_ADO | DESC_INITCMD_DATA;
  // The mask shares validateLength, so a spec that validates has to supply a mask of at least that
  // many bytes.
  if (spec.validate != nullptr) {
    desc.validateData = const_cast<uint8_t*>(spec.validate);
    desc.validateDataLength = spec.validateLength;
    desc.validateMask = const_cast<uint8_t*>(spec.mask);
    desc.validateMaskLength = spec.validateLength;
    desc.flags |= DESC_INITCMD_VALIDATE_DATA | DESC_INITCMD_VALIDATE_MASK;
  }
  // Without a timeout RunCommand counts every wrong answer as a failure at once, instead of
  // polling until a deadline.
  if (spec.validateTimeout != 0) {
    desc.validateTimeout = spec.validateTimeout;
    desc.flags |= DESC_INITCMD_VALIDATE_TIMEOUT;
  }
  // A negative cnt means that none is set; zero would be a real value. Retries follow the same
  // convention.
  if (spec.cnt >= 0) {
    desc.cnt = static_cast<uint16_t>(spec.cnt);
    desc.flags |= DESC_INITCMD_CNT;
  }
  // When the flag stays unset, RunCommand takes zero retries, which is a single attempt.
  if (spec.retries >= 0) {
    desc.retries = static_cast<uint16_t>(spec.retries);
    desc.flags |= DESC_INITCMD_RETRIES;
  }
  if (spec.cycle != 0) {
    desc.requiresWhat = kRequiresCycle;
    desc.flags |= DESC_INITCMD_REQUIRES;
  }
  EcatCommand* command = nullptr;
  if (EcatCommandInitCreate(ECAT_CMD_KIND_INIT, &desc, &command) != ECAT_S_NOERROR) return ECAT_E_NOMEMORY;
  if (EcatCommandContainerAddCmd(commands, command) == ECAT_S_NOERROR) return ECAT_S_NOERROR;
  // The container takes the command over only when the add succeeds, so after a failure it has to
  // be destroyed here.
  EcatCommandDestroy(command);
  return ECAT_E_NOMEMORY;
}

// The retries of the request: those of the slave's own AL-control write at
// Init to Pre-Operational, else the default.
int32_t RequestRetries(const EcatSlave* slave) {
  const EcatCommand* own =
      EcatSlaveExplicit_FindSlaveTransitionCommand(slave, ECAT_CMD_FPWR, ECAT_EXPLICIT_REG_AL_CONTROL, kInitToPreOp);
  // A command of the slave that carries no retries is treated like a missing one, since its field
  // would hold no configured value.
  if (own != nullptr && (own->init.flags & DESC_INITCMD_RETRIES) != 0) return own->init.retries;
  return ECAT_EXPLICIT_DEFAULT_RETRIES;
}

// Builds three steps that depend on their order: write the request, poll the AL status until the
// slave shows it, then read the value. The last read starts at the AL status and takes 6 bytes, so
// the status and the value come from one answer. The value sits in bytes 4 and 5, low byte first:
// 0x1234 is expected as 0x34, 0x12.
uint32_t BuildAlStatusCode(EcatSlaveExplicit* b, const EcatSlave* slave) {
  const uint8_t low = static_cast<uint8_t>(slave->identificationValue);
  const uint8_t high = static_cast<uint8_t>(slave->identificationValue >> 8);
  const uint8_t request[2] = {kAlIdentifyRequest, 0x00};
  const uint8_t expected[6] = {kAlIdentifyRequest, 0x00, 0, 0, low, high};
  // The first byte is compared in its low six bits: the state, the error bit 0x10 and the
  // identification bit 0x20. A slave answering 0x31 therefore fails against 0x21. Bytes 1 to 3 are
  // ignored.
  const uint8_t mask[6] = {0x3F, 0x00, 0, 0, 0xFF, 0xFF};
  // The specs point into the block, not at these locals, so the bytes live as long as the block
  // that holds the commands.
  memcpy(b->request, request, sizeof request);
  memcpy(b->expected, expected, sizeof expected);
  memcpy(b->mask, mask, sizeof mask);
  // Only the middle step has a timeout, because only there is an old value normal while the slave
  // prepares its answer. It validates just the two status bytes; once they match, the last read
  // can expect the value without waiting for a cycle.
  const EcatExplicitCommandSpec specs[] = {
      {ECAT_CMD_APWR, ECAT_EXPLICIT_REG_AL_CONTROL, b->request, 2, nullptr, nullptr, 0, 0, 1, RequestRetries(slave),
       1, kRequestComment},
      {ECAT_CMD_APRD, ECAT_EXPLICIT_REG_AL_STATUS, nullptr, 2, b->expected, b->mask, 2,
       ECAT_EXPLICIT_READY_TIMEOUT_MS, -1, ECAT_EXPLICIT_DEFAULT_RETRIES, 1, kReadyComment},
      {ECAT_CMD_APRD, ECAT_EXPLICIT_REG_AL_STATUS, nullptr, 6, b->expected, b->mask, 6, 0, -1,
       ECAT_EXPLICIT_DEFAULT_RETRIES, 0, kIdentityComment},
  };
  return EcatExplicitAddCommands(b->commands, specs, sizeof specs / sizeof specs[0]);
}

// A single read is enough here, because the value stands in a register of the slave and needs no
// request first. 0x1234 is expected as the bytes 0x34, 0x12, with all bits compared.
uint32_t BuildRegister(EcatSlaveExplicit* b, const EcatSlave* slave) {
  b->request[0] = static_cast<uint8_t>(slave->identificationValue);
  b->request[1] = static_cast<uint8_t>(slave->identificationValue >> 8);
  memcpy(b->expected, b->request, 2);
  b->mask[0] = b->mask[1] = 0xFF;
  const EcatExplicitCommandSpec spec{ECAT_CMD_APRD, slave->identificationAdo, nullptr, 2, b->expected, b->mask, 2,
                                     0, 1, RequestRetries(slave), 0, kIdentityComment};
  return EcatExplicitAddCommands(b->commands, &spec, 1);
}

// Writes the EEPROM read request, then reads the interface back and compares the alias in it. Only
// the second step waits for a cycle, so that the request has gone out before the answer is looked
// at. With null parameters each command gets one attempt and no timeout.
uint32_t BuildEeprom(EcatSlaveExplicit* b, const EcatSlave* slave, const EcatIniParams* params) {
  EcatExplicitEepromAliasData(slave->alias, b->request, b->expected, b->mask);
  const int32_t writeRetries = params != nullptr ? static_cast<int32_t>(Clamp16(params->eepromWriteRetries)) : 0;
  const int32_t readRetries = params != nullptr ? static_cast<int32_t>(Clamp16(params->eepromReadRetries)) : 0;
  const uint32_t timeout = params != nullptr ? params->eepromValidateTimeout : 0;
  // The write sends 6 of the 8 request bytes and so stops before the data bytes; the read covers
  // all 8, with the alias in the last two.
  const EcatExplicitCommandSpec specs[] = {
      {ECAT_CMD_APWR, ECAT_EXPLICIT_REG_EEPROM_CONTROL, b->request, 6, nullptr, nullptr, 0, 0, 1, writeRetries, 0,
       kEepromRequestComment},
      {ECAT_CMD_APRD, ECAT_EXPLICIT_REG_EEPROM_CONTROL, nullptr, 8, b->expected, b->mask, 8, timeout, 1, readRetries,
       1, kEepromIdentityComment},
  };
  return EcatExplicitAddCommands(b->commands, specs, sizeof specs / sizeof specs[0]);
}

enum class Method { None, AlStatusCode, Register, Eeprom };

// Configured identification takes precedence over the alias. An alias of zero counts as no alias,
// and a slave with a hotPlugGroup gets no alias check from here.
Method MethodOf(const EcatSlave* slave) {
  if ((slave->flags & DESC_SLAVE_IDENTIFICATION) != 0) {
    // The AL status code register holds the value only after a request, hence the three-step
    // method; any other register is read directly.
    return slave->identificationAdo == ECAT_EXPLICIT_REG_AL_STATUS_CODE ? Method::AlStatusCode : Method::Register;
  }
  if (slave->hotPlugGroup == 0 && slave->alias != 0) return Method::Eeprom;
  return Method::None;
}

// The block of one slave, or null (none needed, or *code set on failure).
EcatSlaveExplicit* BuildBlock(EcatMaster* master, const EcatSlave* slave, uint32_t* code) {
  *code = ECAT_S_NOERROR;
  const Method method = MethodOf(slave);
  if (method == Method::None) return nullptr;
  auto* block = static_cast<EcatSlaveExplicit*>(EcatMallocEx(sizeof(EcatSlaveExplicit)));
  if (block == nullptr) {
    *code = ECAT_E_NOMEMORY;
    return nullptr;
  }
  memset(block, 0, sizeof *block);
  if (EcatCommandContainerCreate(ECAT_CONTAINER_OWNS, &block->commands) != ECAT_S_NOERROR) {
    // There is no container yet, so only the block's own memory is released.
    EcatFreeEx(block);
    *code = ECAT_E_NOMEMORY;
    return nullptr;
  }
  switch (method) {
    case Method::AlStatusCode: *code = BuildAlStatusCode(block, slave); break;
    case Method::Register: *code = BuildRegister(block, slave); break;
    default: *code = BuildEeprom(block, slave, ParamsOf(master)); break;
  }
  if (*code != ECAT_S_NOERROR) {
    // A builder can fail after adding some of its commands; destroying the block releases those
    // too.
    EcatSlaveExplicitDestroy(block);
    return nullptr;
  }
  return block;
}

// Waits for the next cycle start: 1, or 0 when none came within a second.
bool WaitCycle(EcatMaster* master) {
  EcatSyncEvent* event = master->identifyCycleEvent;
  if (event == nullptr) return false;
  // Drops a start that was signalled earlier, so the wait ends only with one that comes after this
  // call.
  EcatSyncResetEvent(event);
  return EcatSyncWaitEvent(event, ECAT_EXPLICIT_CYCLE_WAIT_NS) == ECAT_S_NOERROR;
}

// One command until it succeeds or its retries are used up.
bool RunCommand(EcatMaster* master, EcatCommand* command, uint16_t position) {
  // Position addressing counts up: each slave on the way increments the address, and the one that
  // receives zero answers. Position 0 therefore sends 0, position 1 sends 0xFFFF and position 3
  // sends 0xFFFD.
  const auto adp = static_cast<uint16_t>(0u - position);
  command->init.address[0] = static_cast<uint8_t>(adp);
  command->init.address[1] = static_cast<uint8_t>(adp >> 8);
  // The same command may run against another position later, so the cached mark is cleared
  // whenever the address is rewritten.
  command->headerCached = 0;
  const EcatCommandInitPart& part = command->init;
  const bool cycle = (part.flags & DESC_INITCMD_REQUIRES) != 0 && part.requiresWhat == kRequiresCycle;
  const bool timed = (part.flags & DESC_INITCMD_VALIDATE_TIMEOUT) != 0 && part.validateTimeout != 0;
  // Taken once, before the cycle waits, so it covers them and all attempts together. The cast
  // comes before the multiplication because 5000 ms are 5000000000 ns, which no longer fits in 32
  // bits.
  const uint64_t deadline = NowNs(master) + static_cast<uint64_t>(part.validateTimeout) * 1000000u;
  const uint32_t retries = (part.flags & DESC_INITCMD_RETRIES) != 0 ? part.retries : 0u;
  // The first attempt follows the second cycle start: a slave sees the
  // request of the cycle before only then.
  if (cycle) WaitCycle(master);
  uint32_t failures = 0;
  for (;;) {
    // Waits before every attempt, not just the first, so a repeated read sees at most one try per
    // cycle. A cycle that does not come ends the command without using up its retries.
    if (cycle && !WaitCycle(master)) {
      EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER,
                         "Next master cycle wait error while identifiying slaves.");
      return false;
    }
    EcatCommand* list[1] = {command};
    const uint32_t code = EcatMasterSendFrame(master, list, 1, ECAT_PRIORITY_INIT, 1, ECAT_ADAPTER_DEFAULT, nullptr);
    if (code == ECAT_S_NOERROR) return true;
    if (code == ECAT_E_ABORTED) return false; // the master stops
    // A slave still preparing its answer shows the old value until then.
    if (code == ECAT_E_INVALIDDATA && timed && NowNs(master) < deadline) continue;
    // Wrong data before the deadline never gets here and costs no retry; after it, each wrong
    // answer counts like any other failure. With 3 retries the fourth failure gives up.
    if (++failures > retries) return false;
  }
}

// Uses the vendor and product from the SII when the scan has them, and does not compare the
// revision. Otherwise the station address decides, but only for a slave that is past Init. With
// neither available the position does not match.
bool PositionMatches(const EcatScanRecord& record, const EcatSlave* slave) {
  if ((record.flags & ECAT_SCAN_SII_IDENTITY) != 0)
    return record.vendorId == slave->vendorId && record.productCode == slave->productCode;
  if ((record.flags & kScanAddressUsable) == kScanAddressUsable && (record.alStatus & 0x0Fu) != ECAT_STATE_INIT)
    return record.stationAddress == slave->fixedAddress;
  return false;
}

// Returns scanCount when no free position is left, which the caller has to test before using the
// result as an index.
uint16_t NextFree(const EcatMaster* master, uint16_t position) {
  while (position < master->scanCount && master->scanRecords[position].taken != 0) ++position;
  return position;
}

// The configured slaves outside hot-connect groups, in table order, against
// the free positions: checked (place unset), or placed. The number walked,
// or -1 when one found no position or did not match there.
int32_t WalkSlaves(EcatMaster* master, bool place) {
  const EcatHotConnectHooks* hotConnect = master->hooks->hotConnect;
  uint16_t position = 0;
  int32_t walked = 0;
  for (uint32_t index = 0; index < master->slaveCount;) {
    EcatSlave* slave = master->slaves[index];
    if (slave->hotConnectGroup != nullptr) {
      // Placed (or not) as a whole by hot connect.
      const uint16_t members = hotConnect->groupGetMembersCnt(slave->hotConnectGroup);
      // Skips the whole group, which relies on its members being adjacent in the table. A count of
      // zero still moves on by one, or the loop would never end.
      index += members > 0 ? members : 1u;
      continue;
    }
    position = NextFree(master, position);
    if (position >= master->scanCount) return -1;
    if (place) {
      EcatExplicitMarkTheSlave(master, static_cast<uint16_t>(index), position);
    } else {
      // First the cheap comparison with the scan data, then below the slave's own commands, which
      // need frames on the bus.
      if (EcatExplicitDoIndentification(master, master->slaves, static_cast<uint16_t>(index), position, 1, 1) != 1)
        return -1;
      EcatSlaveExplicit* block = slave->explicitBlock;
      if (block != nullptr && EcatExplicitDoSlaveIndentification(master, slave, block->commands, position) == 0)
        return -1;
    }
    // The check marks nothing as taken, so NextFree alone would offer this position again to the
    // next slave.
    ++position;
    ++index;
    ++walked;
  }
  return walked;
}

}  // namespace

extern "C" {

const EcatIdentificationHooks kEcatIdentificationExplicitHooks = {
    .initialize = EcatExplicitInitialize,
    .validateActiveSlaves = EcatMasterValidateActiveSlaves,
    .storeActiveSlaves = EcatMasterStoreActiveSlaves,
    .destroyBlock = EcatSlaveExplicitDestroy};

const EcatIdentificationHooks* EcatMasterIdentificationHooksOfBuild(void) { return &kEcatIdentificationExplicitHooks; }

// Can be run again: each slave's old block is released before a new one is built. The first
// failure ends the loop, leaving that slave without a block while the slaves before it keep
// theirs.
uint32_t EcatExplicitInitialize(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlave* slave = master->slaves[i];
    EcatSlaveExplicitDestroy(slave->explicitBlock);
    slave->explicitBlock = nullptr;
    uint32_t code = ECAT_S_NOERROR;
    slave->explicitBlock = BuildBlock(master, slave, &code);
    if (code != ECAT_S_NOERROR) return code;
  }
  return ECAT_S_NOERROR;
}

// The order of the specs is the order in which the commands run later. On a failure the commands
// already added stay in the container, and the caller disposes of them with it.
uint32_t EcatExplicitAddCommands(EcatCommandContainer* commands, const EcatExplicitCommandSpec* specs, uint32_t count) {
  uint32_t code = ECAT_S_NOERROR;
  for (uint32_t i = 0; i < count && code == ECAT_S_NOERROR; ++i) code = AddCommand(commands, specs[i]);
  return code;
}

// Each of the three buffers has to hold 8 bytes. The alias is expected low byte first in bytes 6
// and 7: 0x1234 gives 0x34, 0x12.
void EcatExplicitEepromAliasData(uint16_t alias, uint8_t* request, uint8_t* expected, uint8_t* mask) {
  const uint8_t requestBytes[8] = {0x00, 0x01, kEepromAliasWord, 0x00, 0x00, 0x00, 0x00, 0x00};
  const uint8_t expectedBytes[8] = {0x00, 0x00, kEepromAliasWord, 0x00, 0x00, 0x00, static_cast<uint8_t>(alias),
                                    static_cast<uint8_t>(alias >> 8)};
  // Byte 0 is ignored and in byte 1 only the bits 0xA1 count, which have to be clear. The word
  // address and the data are compared in full, so an answer for another word does not pass.
  const uint8_t maskBytes[8] = {0x00, 0xA1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  memcpy(request, requestBytes, sizeof requestBytes);
  memcpy(expected, expectedBytes, sizeof expectedBytes);
  memcpy(mask, maskBytes, sizeof maskBytes);
}

// The block takes the command over only on success; after an error the caller still has to destroy
// it. Every failure to add is reported as lack of memory.
uint32_t EcatSlaveExplicitAddIdentifyCmd(EcatSlaveExplicit* block, EcatCommand* command) {
  if (block == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t code = EcatCommandContainerAddCmd(block->commands, command);
  return code == ECAT_S_NOERROR ? code : ECAT_E_NOMEMORY;
}

// Returns the first match, or null. The command still belongs to the slave's container, so the
// caller must not destroy it.
EcatCommand* EcatSlaveExplicit_FindSlaveTransitionCommand(const EcatSlave* slave, uint8_t command, uint16_t reg,
                                                          uint32_t transition) {
  if (slave == nullptr || slave->initCmds == nullptr) return nullptr;
  for (uint16_t i = 0; i < slave->initCmds->count; ++i) {
    EcatCommand* c = slave->initCmds->commands[i];
    if (c->kind != ECAT_CMD_KIND_INIT || c->init.cmd != command) continue;
    // The register offset is stored low byte first behind the two position bytes: 0x20, 0x01 reads
    // as 0x0120.
    const uint16_t ado = static_cast<uint16_t>(c->init.address[2] | c->init.address[3] << 8);
    if (ado == reg && EcatCommandInitIsAvaliableTransition(c, transition) != 0) return c;
  }
  return nullptr;
}

// Accepts null, so slaves without a block need no check by the caller. The container goes first,
// since it is reachable only through the block, and it takes the commands it owns with it.
void EcatSlaveExplicitDestroy(EcatSlaveExplicit* block) {
  if (block == nullptr) return;
  EcatCommandContainerDestroy(block->commands);
  EcatFreeEx(block);
}

// Runs the explicit commands against one position and returns 1 when the slave there is the
// expected one. Null commands mean that there is nothing further to check, which counts as
// success.
uint32_t EcatExplicitDoSlaveIndentification(EcatMaster* master, EcatSlave* slave, EcatCommandContainer* commands,
                                            uint16_t position) {
  if (master == nullptr || slave == nullptr || position >= master->scanCount) return 0;
  const EcatScanRecord& record = master->scanRecords[position];
  // The commands ask for the Init state, so a slave already past it is not sent any; its station
  // address has to match instead.
  if ((record.alStatus & 0x0Fu) != ECAT_STATE_INIT) return record.stationAddress == slave->fixedAddress ? 1u : 0u;
  if (commands == nullptr) return 1;
  for (uint16_t i = 0; i < commands->count; ++i)
    if (!RunCommand(master, commands->commands[i], position)) return 0;
  return 1;
}

// Compares a run of slaves with a run of positions using only the scan data, without sending
// frames. Returns how many match from the start: with a count of 3 and a mismatch at the second,
// the result is 1. A taken position or the end of either table also ends the run.
uint16_t EcatExplicitDoIndentification(EcatMaster* master, EcatSlave* const* slaves, uint16_t index,
                                       uint16_t position, uint16_t count, uint8_t report) {
  if (master == nullptr || slaves == nullptr) return 0;
  uint16_t matched = 0;
  while (matched < count && index + matched < master->slaveCount && position + matched < master->scanCount) {
    const EcatScanRecord& record = master->scanRecords[position + matched];
    if (record.taken != 0) break;
    const EcatSlave* slave = slaves[index + matched];
    if (!PositionMatches(record, slave)) {
      // Lets a caller probe positions without raising an error for each one that does not fit.
      if (report != 0) {
        EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER,
                           "Wrong slave at position #%d. Expected (V:%d; P:%d; R:%d). Received (V:%d; P:%d; R:%d).",
                           static_cast<int>(position), static_cast<int>(slave->vendorId),
                           static_cast<int>(slave->productCode), static_cast<int>(slave->revisionNo),
                           static_cast<int>(record.vendorId), static_cast<int>(record.productCode),
                           static_cast<int>(record.revisionNo));
      }
      break;
    }
    ++matched;
  }
  return matched;
}

// Links both sides: the scan record gets the slave's table index and the slave gets its position.
// Marking the record as taken is what makes NextFree pass over it.
void EcatExplicitMarkTheSlave(EcatMaster* master, uint16_t index, uint16_t position) {
  if (master == nullptr || index >= master->slaveCount || position >= master->scanCount) return;
  EcatScanRecord& record = master->scanRecords[position];
  record.taken = 1;
  record.slaveIndex = index;
  EcatSlave* slave = master->slaves[index];
  EcatSlaveSetActiveIndexPos(slave, position);
  EcatSlaveUnsetStatusFlags(slave, ECAT_SLAVE_STATUS_NOT_PRESENT);
  slave->diagnosticState &= ~1u;
}

uint32_t EcatMasterValidateActiveSlaves(EcatMaster* master, uint16_t* count) {
  if (master == nullptr || count == nullptr) return 0;
  EcatSyncEvent* event = EcatSyncCreateEvent();
  // Set before any identification runs, because WaitCycle reads the event from here. If creating
  // it failed, the pointer is null and commands that need a cycle fail.
  master->identifyCycleEvent = event;
  if (event != nullptr) EcatMasterCycleStartNotifierAdd(master, EcatExplicitCycleStartCall, event, 0);
  // Clears the marks of an earlier validation, which would otherwise make its positions look
  // occupied.
  for (uint16_t i = 0; i < master->scanCount; ++i) master->scanRecords[i].taken = 0;
  uint16_t found = 0;
  // Hot connect goes first, so the walks below see its positions as taken and share out only the
  // rest.
  bool valid = master->hooks->hotConnect->runIdentification(master, &found) != 0;
  // Checked in full before anybody is placed, so a mismatch places nobody
  // outside the groups.
  valid = valid && WalkSlaves(master, false) >= 0;
  if (valid) found = static_cast<uint16_t>(found + WalkSlaves(master, true));
  if (event != nullptr) {
    // The notifier is removed before the event is destroyed; otherwise a cycle start could signal
    // an event that no longer exists.
    EcatMasterCycleStartNotifierRemove(master, EcatExplicitCycleStartCall, event);
    master->identifyCycleEvent = nullptr;
    EcatSyncDestroyEvent(event);
  }
  *count = found;
  return valid ? 1u : 0u;
}

uint32_t EcatMasterStoreActiveSlaves(EcatMaster* master, uint8_t valid) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Emptied first, so every early return below leaves an empty list rather than an outdated one.
  master->activeSlaveCount = 0;
  // Without a valid list no slave is expected to answer the mailbox-state
  // read until the next store.
  EcatMasterSetMailboxPolledSlaves(master, 0);
  if (valid == 0) return ECAT_S_NOERROR;
  if (master->activeSlaveCapacity < master->slaveCount) {
    // Kept in a separate pointer, so the master does not lose its old array when the memory cannot
    // be had. The size is the full slave count, so the insertion below cannot run past the end.
    auto** grown = static_cast<EcatSlave**>(EcatReallocEx(master->activeSlaves, sizeof(EcatSlave*) * master->slaveCount));
    if (grown == nullptr) return ECAT_E_NOMEMORY;
    master->activeSlaves = grown;
    master->activeSlaveCapacity = master->slaveCount;
  }
  // The fast re-check's reads, built once here so that it allocates nothing.
  if (EcatMasterBuildSlaveCommands(master, &master->stationAddressReads, ECAT_CMD_APRD,
                                   ECAT_EXPLICIT_REG_STATION_ADDRESS, 2, kStationAddressComment) != ECAT_S_NOERROR)
    return ECAT_E_NOMEMORY;
  // Insertion by position: the table is short and mostly in order already.
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlave* slave = master->slaves[i];
    if (slave->activePosition == ECAT_SLAVE_NOT_PLACED) continue;
    uint16_t at = master->activeSlaveCount;
    // Moves later positions up by one to open the gap: with 0 and 2 stored, a slave at 1 shifts
    // the 2 and lands between them.
    while (at > 0 && master->activeSlaves[at - 1]->activePosition > slave->activePosition) {
      master->activeSlaves[at] = master->activeSlaves[at - 1];
      --at;
    }
    master->activeSlaves[at] = slave;
    ++master->activeSlaveCount;
  }
  // One answer per active slave whose mailbox is polled through the bits
  // and that is past Init (its sync managers are set up); the slaves' state
  // changes keep the count from here on.
  uint16_t polled = 0;
  for (uint16_t i = 0; i < master->activeSlaveCount; ++i) {
    const EcatSlave* slave = master->activeSlaves[i];
    if (EcatSlaveMailboxPolledByStateBits(slave) != 0 &&
        (__atomic_load_n(&slave->alState, __ATOMIC_ACQUIRE) & 0x0Fu) > ECAT_STATE_INIT)
      ++polled;
  }
  EcatMasterSetMailboxPolledSlaves(master, polled);
  return ECAT_S_NOERROR;
}

// Reads the station address of each active slave in one send and compares it with the configured
// one. It relies on the list and the reads made by EcatMasterStoreActiveSlaves and does not
// rebuild either.
uint32_t EcatMasterFastValidateActiveSlaves(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t count = master->activeSlaveCount;
  if (count == 0) return ECAT_E_NOACTIVESLAVES;
  if ((__atomic_load_n(&master->state, __ATOMIC_ACQUIRE) & 0x0Fu) == ECAT_STATE_INIT) return ECAT_S_NOERROR;
  // Built by the store that made the list (a failed build leaves it empty).
  EcatCommand* const* reads = master->stationAddressReads;
  if (reads == nullptr) return ECAT_E_NOMEMORY;
  if (EcatMasterIsConnected(master) == 0) return ECAT_E_NOTCONNECTED;
  // Held until the function returns, because the prepared reads are shared: their addresses and
  // data must not change between the send and the comparison.
  EcatMasterLockScope exclusive(master->lockEx, ECAT_LOCK_RANK_MASTER_EX);
  for (uint16_t i = 0; i < count; ++i) {
    // A read belongs to a place in the active list, not to a certain slave, so its address is set
    // anew each time.
    EcatMasterReaddressCommand(reads[i], master->activeSlaves[i]->activePosition);
    // Cleared so that a slave that does not answer leaves zero here and not the address from the
    // previous check.
    memset(reads[i]->init.data, 0, 2);
  }
  uint32_t code = ECAT_S_NOERROR;
  {
    // Needed only for the send and released before the results are evaluated. It is taken after
    // the master's exclusive lock, in that order.
    EcatMasterLockScope scanner(master->scannerLock, ECAT_LOCK_RANK_SEGMENT_SCANNER);
    code = EcatMasterSendFrame(master, reads, count, ECAT_PRIORITY_INIT, 1, ECAT_ADAPTER_DEFAULT, nullptr);
  }
  if (ECAT_FAILED(code)) return code;
  uint32_t result = ECAT_S_NOERROR;
  for (uint16_t i = 0; i < count; ++i) {
    EcatSlave* slave = master->activeSlaves[i];
    const uint8_t* data = reads[i]->init.data;
    if (static_cast<uint16_t>(data[0] | data[1] << 8) == slave->fixedAddress) {
      // Only mismatches in a row count; one correct answer starts the count over.
      slave->addressMismatches = 0;
      continue;
    }
    // Stops at 0xFFFF, because a wrap to zero would make a slave that is wrong for long look fine
    // again.
    if (slave->addressMismatches < 0xFFFFu) ++slave->addressMismatches;
    // The limit itself is still tolerated: with a limit of 3, the fourth mismatch in a row sets
    // the slave to Init. The loop goes on, so the remaining slaves are checked as well.
    if (slave->addressMismatches > ECAT_EXPLICIT_MAX_MISMATCHES) {
      EcatSlaveSetState(slave, ECAT_STATE_INIT);
      result = ECAT_E_SLAVEADDRMISMATCH;
    }
  }
  return result;
}

// Called at a cycle start with the event that EcatMasterValidateActiveSlaves registered; setting
// it releases WaitCycle.
uint32_t EcatExplicitCycleStartCall(void* event) {
  if (event != nullptr) EcatSyncSetEvent(static_cast<EcatSyncEvent*>(event));
  return ECAT_S_NOERROR;
}

}  // extern "C"
