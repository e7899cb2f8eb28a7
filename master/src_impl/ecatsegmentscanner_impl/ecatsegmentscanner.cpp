/* Register access of the master: the batch primitive, register blocks,
 * status reads, the slave count per side and the port reset. The EEPROM half
 * is in ecatsegmentscanner_sii.cpp. */
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"

#include <string.h>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner_internal.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace ecat_scanner {
namespace {

// Turns register requests into datagrams, sends them and translates the working counters into
// result codes. The exported block calls fill a Block, RegisterBlock makes one request per slave
// from it, and Batch builds the commands, sends them and judges the outcome while holding the
// scanner. The slave count and the port reset go through Broadcast instead, where the working
// counter is the answer itself. The count command stays in the master between calls until
// EcatSegmentScannerRelease destroys it.
constexpr const char* kBatchComment = "Slave register read/write";
constexpr const char* kCountComment = "Read slave count";
constexpr const char* kPortResetComment = "Reset all ports to auto";
constexpr uint32_t kListStep = 20;
constexpr uint32_t kCountAttempts = 4;
// The port reset repeats until two passes agree; a bus whose counters never
// settle still ends.
constexpr uint32_t kPortResetPasses = 16;
// Batch passes the number of datagrams to EcatMasterSendFrame as uint16_t; a longer list would be
// cut off silently, so Build refuses it.
constexpr uint32_t kMaxSend = 0xFFFFu;
// One past the last 16-bit register address, so a range may end exactly there: reg 0xFFFE with
// length 2 passes, length 3 does not.
constexpr uint32_t kRegisterSpace = 0x10000u;

// The commands of one batch and the request each belongs to.
class CommandList {
 public:
  CommandList() = default;
  // The list owns the commands added to it, which lets Batch leave its scope after a failed build
  // without cleaning up by hand.
  ~CommandList() {
    for (uint32_t i = 0; i < count_; ++i) EcatCommandDestroy(commands_[i]);
    EcatFree(commands_);
    EcatFree(owners_);
  }
  // A copy would destroy the same commands a second time.
  CommandList(const CommandList&) = delete;
  CommandList& operator=(const CommandList&) = delete;

  // Takes over command only when it returns ECAT_S_NOERROR; after a failure the caller still has
  // to destroy it.
  uint32_t Add(EcatCommand* command, uint32_t owner) {
    if (count_ == capacity_) {
      const uint32_t capacity = capacity_ + kListStep;
      auto* commands = static_cast<EcatCommand**>(EcatRealloc(commands_, sizeof(EcatCommand*) * capacity));
      if (commands == nullptr) return ECAT_E_NOMEMORY;
      // Stored before owners_ is grown, because the old pointer may no longer be valid. If the
      // second allocation fails, capacity_ keeps its old value and the entries held so far stay
      // usable.
      commands_ = commands;
      auto* owners = static_cast<uint32_t*>(EcatRealloc(owners_, sizeof(uint32_t) * capacity));
      if (owners == nullptr) return ECAT_E_NOMEMORY;
      owners_ = owners;
      capacity_ = capacity;
    }
    commands_[count_] = command;
    owners_[count_] = owner;
    ++count_;
    return ECAT_S_NOERROR;
  }
  uint32_t Count() const { return count_; }
  EcatCommand* const* Commands() const { return commands_; }
  EcatCommand* At(uint32_t i) const { return commands_[i]; }
  uint32_t Owner(uint32_t i) const { return owners_[i]; }

 private:
  EcatCommand** commands_ = nullptr;
  uint32_t* owners_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// results is input as well as output: a slave that already carries a failure code is left out.
// Callers can chain batches over one array this way, but must fill it with valid codes before the
// first.
bool Skipped(const EcatSlaveMemoryRequest& request, const uint32_t* results, uint32_t i) {
  return request.skip != 0 || (results != nullptr && ECAT_FAILED(results[i]));
}

// With data the command works directly on the caller's buffer, which must outlive it, and a
// working counter of 1 is flagged as expected. Without data the command gets its own length bytes
// and no expected counter, as a broadcast can't know how many slaves will answer.
uint32_t NewCommand(uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint32_t length, const char* comment,
                    EcatCommand** command) {
  DescInitCmd desc;
  memset(&desc, 0, sizeof desc);
  desc.cmd = cmd;
  desc.address.physical.adp = adp;
  desc.address.physical.ado = ado;
  desc.data = data;
  desc.dataLength = length;
  desc.cnt = 1;
  desc.comment = const_cast<char*>(comment);
  desc.flags = DESC_INITCMD_CMD | DESC_INITCMD_ADP | DESC_INITCMD_ADO | DESC_INITCMD_COMMENT |
               (data != nullptr ? DESC_INITCMD_CALLER_BUFFER | DESC_INITCMD_CNT : DESC_INITCMD_DATA_LENGTH);
  return EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc, command);
}

// Every request's chunks into list.
uint32_t Build(const EcatMaster* master, uint32_t count, const EcatSlaveMemoryRequest* requests,
               const uint32_t* results, const char* comment, CommandList* list) {
  // A request longer than one datagram may carry is split; a master without a configured maximum
  // uses the default chunk.
  const uint32_t chunk = master->maxDatagramData != 0 ? master->maxDatagramData : ECAT_REGISTER_DEFAULT_CHUNK;
  for (uint32_t i = 0; i < count; ++i) {
    const EcatSlaveMemoryRequest& r = requests[i];
    // Requests left out here get no datagram, so Outcome doesn't touch their results either.
    if (Skipped(r, results, i) || r.length == 0) continue;
    // A range past the register space would wrap onto the low registers.
    if (r.data == nullptr || uint32_t{r.reg} + r.length > kRegisterSpace) return ECAT_E_INVALIDARG;
    // With length 10 and chunk 4 this yields datagrams of 4, 4 and 2 bytes at reg, reg + 4 and reg
    // + 8, all owned by request i.
    for (uint32_t offset = 0; offset < r.length; offset += chunk) {
      const uint32_t length = r.length - offset < chunk ? r.length - offset : chunk;
      if (list->Count() >= kMaxSend) return ECAT_E_INVALIDARG;
      EcatCommand* command = nullptr;
      uint32_t code = NewCommand(r.command, r.address, static_cast<uint16_t>(r.reg + offset), r.data + offset, length,
                                 comment, &command);
      if (code != ECAT_S_NOERROR) return code;
      code = list->Add(command, i);
      if (code != ECAT_S_NOERROR) {
        // Add did not take the command over, so the list's destructor will not reach it.
        EcatCommandDestroy(command);
        return code;
      }
    }
  }
  // A batch with nothing left to send is an error, for instance when each slave was skipped or had
  // failed before.
  return list->Count() == 0 ? ECAT_E_INVALIDARG : ECAT_S_NOERROR;
}

// One addressed slave adds exactly 1 for a plain read or a plain write. 0 means nobody took the
// datagram, and a higher counter is not accepted either.
bool Answered(const EcatCommand* command) { return command->init.receivedWkc == 1; }

// Steps 4 and 5 of the batch: per-slave results and the call's outcome.
uint32_t Outcome(const CommandList& list, uint32_t sent, uint32_t mode, uint32_t* results) {
  // With a results array the mode plays no part: the call succeeds as soon as one slave has all
  // its chunks answered, and the array tells which ones did not.
  if (results != nullptr) {
    // A wrong working counter can be pinned on single slaves; another send error concerns the
    // whole batch and is given to each owner.
    const bool otherError = ECAT_FAILED(sent) && sent != ECAT_E_INVALIDWKC;
    // Clearing comes first in a pass of its own, so that the next pass only marks failures and a
    // good chunk can't hide a bad one. Counters 1 and 0 for slave 0 and 1 for slave 1 give
    // ECAT_E_INVALIDWKC for slave 0, no error for slave 1, and a successful call.
    for (uint32_t k = 0; k < list.Count(); ++k) results[list.Owner(k)] = ECAT_S_NOERROR;
    for (uint32_t k = 0; k < list.Count(); ++k) {
      if (otherError) {
        results[list.Owner(k)] = sent;
      } else if (!Answered(list.At(k))) {
        results[list.Owner(k)] = ECAT_E_INVALIDWKC;
      }
    }
    for (uint32_t k = 0; k < list.Count(); ++k) {
      if (!ECAT_FAILED(results[list.Owner(k)])) return ECAT_S_NOERROR;
    }
    return sent;
  }
  // Mode 1 counts a batch as done when any datagram reached its slave.
  if (mode == ECAT_BATCH_MODE_ANY && sent == ECAT_E_INVALIDWKC) {
    for (uint32_t k = 0; k < list.Count(); ++k) {
      if (Answered(list.At(k))) return ECAT_S_NOERROR;
    }
  }
  return sent;
}

// Read atomically, as the flag may be set while a scan is running. It ends the port reset early
// and keeps Batch from reporting errors during shutdown.
bool Stopping(const EcatMaster* master) { return __atomic_load_n(&master->exitFlag, __ATOMIC_ACQUIRE) != 0; }

// The frame size a request of length bytes must fit: the smaller non-zero
// of the background size limit and the configured frame size; 0: none.
uint32_t FrameSizeLimit(const EcatMaster* master) {
  const EcatIniParams* params = Params(master);
  const uint32_t background = params != nullptr ? params->busloadBgSizeLimit : 0u;
  const uint32_t frame = master->maxFrameSize;
  if (background == 0) return frame;
  if (frame == 0) return background;
  return background < frame ? background : frame;
}

// Judges the length wanted from one slave, not the sum over all slaves, and does so before Build
// splits it into chunks. A limit of 0 lets any length through.
uint32_t CheckFrameSize(EcatMaster* master, uint16_t reg, uint32_t length) {
  const uint32_t limit = FrameSizeLimit(master);
  // Added in 64 bits, since a length near UINT32_MAX would otherwise wrap to a small number and
  // pass.
  const uint64_t needed = uint64_t{length} + ECAT_REGISTER_FRAME_OVERHEAD;
  if (limit == 0 || needed <= limit) return ECAT_S_NOERROR;
  EcatMasterSetError(master, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER,
                     "Request for reading memory register from slave (StartAddr 0x%x) contains %u bytes of data and "
                     "requires EtherCAT frame size %u bytes. Actual frame size limit is %u bytes. Please increase "
                     "frame size limits.",
                     static_cast<unsigned>(reg), static_cast<unsigned>(length), static_cast<unsigned>(needed),
                     static_cast<unsigned>(limit));
  return ECAT_E_FRAMESIZELIMIT;
}

// Describes one access of the same register range on count slaves. buffer holds count times length
// bytes, with the part of slave i starting at i * length.
struct Block {
  uint16_t count;
  const uint16_t* addresses;  // positions (may be null) or fixed addresses
  // Selects between station addresses and bus positions, and with them the FPRD/FPWR or the
  // APRD/APWR commands.
  bool fixed;
  bool write;
  uint16_t reg;
  uint32_t length;
  uint8_t* buffer;
  uint32_t mode;
  // May be null. Otherwise it has count entries, read before sending and written afterwards.
  uint32_t* results;
  const char* comment;
};

// Expands the block into one request per slave, each pointing into the caller's buffer, and hands
// them to Batch. The frame limit is tested first, so an oversized length reports
// ECAT_E_FRAMESIZELIMIT even if other arguments are wrong too.
uint32_t RegisterBlock(EcatMaster* master, const Block& b) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t code = CheckFrameSize(master, b.reg, b.length);
  if (code != ECAT_S_NOERROR) return code;
  // The length has to fit the 16-bit length field of a request.
  if (b.count == 0 || b.buffer == nullptr || b.length > 0xFFFFu) return ECAT_E_INVALIDARG;
  // Positions can default to 0, 1, 2 and so on, but station addresses have no such default.
  if (b.fixed && (b.addresses == nullptr || b.length == 0)) return ECAT_E_INVALIDARG;
  const uint64_t total = uint64_t{b.count} * b.length;
  if (total > UINT32_MAX || total > SIZE_MAX) return ECAT_E_INVALIDARG;
  // A skipped slave then leaves zeros in its part instead of old contents. For a write the buffer
  // is the data to send and must stay as it is.
  if (!b.write) memset(b.buffer, 0, static_cast<size_t>(total));
  auto* requests = static_cast<EcatSlaveMemoryRequest*>(EcatMalloc(sizeof(EcatSlaveMemoryRequest) * b.count));
  if (requests == nullptr) return ECAT_E_NOMEMORY;
  uint8_t command = b.fixed ? (b.write ? ECAT_CMD_FPWR : ECAT_CMD_FPRD) : (b.write ? ECAT_CMD_APWR : ECAT_CMD_APRD);
  for (uint16_t i = 0; i < b.count; ++i) {
    EcatSlaveMemoryRequest& r = requests[i];
    const uint16_t given = b.addresses != nullptr ? b.addresses[i] : i;
    // Position 0xFFFF marks an entry without a slave. It keeps its place in buffer and results, so
    // the indexes of the others don't shift. As a fixed address the same value is sent like any
    // other.
    r.skip = !b.fixed && given == 0xFFFFu ? 1 : 0;
    r.command = command;
    // In position addressing each slave increments the address as the frame passes, and the one
    // that sees zero responds, so the plain position can't be sent.
    r.address = b.fixed ? given : PositionAddress(given);
    r.reg = b.reg;
    r.length = static_cast<uint16_t>(b.length);
    r.data = b.buffer + size_t{i} * b.length;
  }
  code = Batch(master, b.count, requests, b.mode, b.results, b.comment);
  // Batch has destroyed its commands by now, and the data sits in the caller's buffer, so nothing
  // refers to the requests any more.
  EcatFree(requests);
  return code;
}

// Reads with ECAT_BATCH_MODE_ANY: without results, one answering slave is enough to turn a working
// counter error into success.
uint32_t ReadRegisters(EcatMaster* master, uint16_t count, const uint16_t* addresses, bool fixed, uint16_t reg,
                       uint32_t length, void* out, uint32_t* results, const char* comment) {
  return RegisterBlock(master, Block{count, addresses, fixed, false, reg, length, static_cast<uint8_t*>(out),
                                     ECAT_BATCH_MODE_ANY, results, comment});
}

// One broadcast of command through adapter at priority 128; its working
// counter in *wkc on success.
uint32_t Broadcast(EcatMaster* master, EcatCommand* command, int16_t adapter, uint16_t* wkc, uint16_t* answerAdapter) {
  // The same command is sent repeatedly, so the counter of the previous round must not be taken
  // for a new answer.
  command->init.receivedWkc = 0;
  const uint32_t code = EcatMasterSendFrame(master, &command, 1, ECAT_PRIORITY_WORKER, 1, adapter, answerAdapter);
  // Left untouched on failure; callers preset it to 0.
  if (!ECAT_FAILED(code)) *wkc = command->init.receivedWkc;
  return code;
}

// The defaults describe a side that was not asked: no slaves, nothing read, no error.
struct SideCount {
  uint16_t count = 0;
  uint16_t adapter = 0;
  // Tells a frame that came back with a count of 0 from one that never came back.
  bool read = false;
  uint32_t code = ECAT_S_NOERROR;
};

// Tries up to four times, but only once if no slaves were known on the main side before. If no
// attempt succeeds, the count stays 0 and code holds the last error.
SideCount CountSide(EcatMaster* master, int16_t adapter) {
  SideCount side;
  const uint16_t previousMain = __atomic_load_n(&master->previousMainCount, __ATOMIC_RELAXED);
  for (uint32_t attempt = 0; attempt < kCountAttempts; ++attempt) {
    uint16_t wkc = 0;
    uint16_t answer = 0;
    side.code = Broadcast(master, master->slaveCountCommand, adapter, &wkc, &answer);
    if (!ECAT_FAILED(side.code)) {
      side.count = wkc;
      side.adapter = answer;
      side.read = true;
      return side;
    }
    // With nobody counted before, a silent bus is no reason to insist.
    if (previousMain == 0) break;
  }
  return side;
}

// Created on first use and reused by later counts, for both adapters.
uint32_t CountCommand(EcatMaster* master) {
  if (master->slaveCountCommand != nullptr) return ECAT_S_NOERROR;
  EcatCommand* command = nullptr;
  // Each slave that serves a broadcast read adds 1 to the working counter, so one byte is enough
  // to count them.
  const uint32_t code = NewCommand(ECAT_CMD_BRD, 0, ECAT_REG_DL_INFO, nullptr, 1, kCountComment, &command);
  if (code != ECAT_S_NOERROR) return code;
  master->slaveCountCommand = command;
  return ECAT_S_NOERROR;
}

// The low bits are 1 when the redundant side counts nobody, 2 when only the redundant side does,
// and 3 when both do. Main 5 and redundant 0, with the redundant frame returning on adapter 0,
// gives 0x101. The main frame's adapter matters only if the redundant one was not read.
uint16_t NetworkState(bool redundancy, const SideCount& main, const SideCount& redundant) {
  if (!redundancy) return 0;
  uint16_t state = redundant.count == 0 ? 1u : (main.count != 0 ? 3u : 2u);
  // The answer came back on the adapter the frame was not meant for.
  if (redundant.read) {
    if (redundant.adapter == 0) state |= 0x100u;
  } else if (main.read && main.adapter == 1) {
    state |= 0x100u;
  }
  return state;
}

}  // namespace

// The master's own parameters win over the general ones. The result can still be null, which
// callers check.
const EcatIniParams* Params(const EcatMaster* master) {
  return master->params != nullptr ? master->params : EcatGetINIParams();
}

// Callers read the working counter right after EcatMasterSendFrame returns, so they must wait for
// the answer. Waiting on the real-time thread or inside the receive callback could hold up the
// very processing that delivers it.
bool BlockingRefused(const EcatMaster* master) {
  return EcatMasterThreadIsCurrentThread(&master->rtThread) != 0 || EcatSendSchedulerInReceiveCallback() != 0;
}

// The early refusals return silently; failures from building or sending are also logged. results
// may be null, and then mode alone decides how lost datagrams count.
uint32_t Batch(EcatMaster* master, uint32_t count, EcatSlaveMemoryRequest* requests, uint32_t mode,
               uint32_t* results, const char* comment) {
  if (master == nullptr || requests == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0) return ECAT_E_INVALIDARG;
  if (!EcatMasterIsConnected(master)) return ECAT_E_NOTCONNECTED;
  if (BlockingRefused(master)) return ECAT_E_INVALIDARG;
  // Held from building through evaluation, so the commands are also destroyed before another
  // scanner call can start.
  ScannerHeld held(master);
  uint32_t code;
  {
    CommandList list;
    code = Build(master, count, requests, results, comment, &list);
    if (code == ECAT_S_NOERROR) {
      const uint32_t sent = EcatMasterSendFrame(master, list.Commands(), static_cast<uint16_t>(list.Count()),
                                                ECAT_PRIORITY_INIT, 1, ECAT_ADAPTER_DEFAULT, nullptr);
      code = Outcome(list, sent, mode, results);
    }
  }
  if (ECAT_FAILED(code) && !Stopping(master)) {
    EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER,
                       "Couldn't read/write slave memory: Error code 0x%04X.", static_cast<unsigned>(code));
  }
  return code;
}

}  // namespace ecat_scanner

using ecat_scanner::Block;
using ecat_scanner::ReadRegisters;
using ecat_scanner::RegisterBlock;

extern "C" {

// Entries of results that hold a failure code on entry exclude their request.
uint32_t EcatMasterSlaveMemoryReadWriteEx(EcatMaster* master, uint32_t count, EcatSlaveMemoryRequest* requests,
                                          uint32_t mode, uint32_t* results) {
  return ecat_scanner::Batch(master, count, requests, mode, results, ecat_scanner::kBatchComment);
}

uint32_t EcatMasterSlaveMemoryReadWrite(EcatMaster* master, uint32_t count, EcatSlaveMemoryRequest* requests,
                                        uint32_t mode) {
  return ecat_scanner::Batch(master, count, requests, mode, nullptr, ecat_scanner::kBatchComment);
}

// A null positions array addresses the first count slaves on the bus in order.
uint32_t EcatReadRegisterMemoryFromSlavesEx(EcatMaster* master, uint16_t count, const uint16_t* positions,
                                            uint16_t reg, uint32_t length, uint8_t* buffer, uint32_t mode,
                                            uint32_t* results) {
  return RegisterBlock(master,
                       Block{count, positions, false, false, reg, length, buffer, mode, results,
                             ecat_scanner::kBatchComment});
}

uint32_t EcatReadRegisterMemoryFromSlaves(EcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t reg,
                                          uint32_t length, uint8_t* buffer) {
  return EcatReadRegisterMemoryFromSlavesEx(master, count, positions, reg, length, buffer, ECAT_BATCH_MODE_ANY,
                                            nullptr);
}

// Slaves given as 0xFFFF or already failed in results are not written.
uint32_t EcatWriteRegisterMemoryToSlaves(EcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t reg,
                                         uint32_t length, uint8_t* buffer, uint32_t* results) {
  return RegisterBlock(master, Block{count, positions, false, true, reg, length, buffer, ECAT_BATCH_MODE_ANY, results,
                                     ecat_scanner::kBatchComment});
}

uint32_t EcatReadRegisterMemoryFromSlavesByFixAddr(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                   uint16_t reg, uint32_t length, uint8_t* buffer, uint32_t* results) {
  return ReadRegisters(master, count, addresses, true, reg, length, buffer, results, ecat_scanner::kBatchComment);
}

uint32_t EcatWriteRegisterMemoryToSlavesByFixAddr(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                  uint16_t reg, uint32_t length, uint8_t* buffer, uint32_t* results) {
  return RegisterBlock(master, Block{count, addresses, true, true, reg, length, buffer, ECAT_BATCH_MODE_ANY, results,
                                     ecat_scanner::kBatchComment});
}

// Slave i lands in out[i], two bytes each; no byte order conversion is done here.
uint32_t EcatSSGetDLStatus(EcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t* out,
                           uint32_t* results) {
  return ReadRegisters(master, count, positions, false, ECAT_REG_DL_STATUS, sizeof *out, out, results,
                       ecat_scanner::kBatchComment);
}

// The size of EcatDLInfo decides how many bytes are read, so its layout has to follow the
// registers from ECAT_REG_DL_INFO on.
uint32_t EcatSSGetDLInfo(EcatMaster* master, uint16_t count, const uint16_t* positions, EcatDLInfo* out,
                         uint32_t* results) {
  return ReadRegisters(master, count, positions, false, ECAT_REG_DL_INFO, sizeof *out, out, results,
                       ecat_scanner::kBatchComment);
}

// Only one byte per slave is read, as out is an array of uint8_t.
uint32_t EcatSSGetSlaveStateByPosAddr(EcatMaster* master, uint16_t count, const uint16_t* positions, uint8_t* out,
                                      uint32_t* results) {
  return ReadRegisters(master, count, positions, false, ECAT_REG_AL_STATUS, sizeof *out, out, results,
                       ecat_scanner::kBatchComment);
}

uint32_t EcatSSGetDLStatusByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses, uint16_t* out,
                                       uint32_t* results) {
  return ReadRegisters(master, count, addresses, true, ECAT_REG_DL_STATUS, sizeof *out, out, results,
                       "Read DL status");
}

uint32_t EcatSSGetDLInfoByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses, EcatDLInfo* out,
                                     uint32_t* results) {
  return ReadRegisters(master, count, addresses, true, ECAT_REG_DL_INFO, sizeof *out, out, results, "Read DL info");
}

// Opening a port can bring further slaves into the ring, which only the next broadcast reaches.
// Sums of 3, 5 and 5 therefore end the loop after the third pass.
uint32_t EcatSSResetPortsToAuto(EcatMaster* master) {
  using namespace ecat_scanner;
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (BlockingRefused(master)) return ECAT_E_INVALIDARG;
  ScannerHeld held(master);
  // Own data of one zero byte: every port's loop control becomes automatic.
  EcatCommand* command = nullptr;
  uint32_t code = NewCommand(ECAT_CMD_BWR, 0, ECAT_REG_LOOP_CONTROL, nullptr, 1, kPortResetComment, &command);
  if (code != ECAT_S_NOERROR) return code;
  const bool redundancy = master->redundancyMode != 0;
  uint32_t previous = 0;
  for (uint32_t pass = 0; pass < kPortResetPasses; ++pass) {
    // Leaves by break rather than return, so that the command is still destroyed below.
    if (Stopping(master)) {
      code = ECAT_E_ABORTED;
      break;
    }
    uint32_t sum = 0;
    const int16_t adapters[] = {ECAT_ADAPTER_FIRST, ECAT_ADAPTER_SECOND};
    for (int16_t adapter : adapters) {
      if (adapter == ECAT_ADAPTER_SECOND && !redundancy) break;
      uint16_t wkc = 0;
      code = Broadcast(master, command, adapter, &wkc, nullptr);
      // A side that fails adds nothing to the sum; the call returns the code of the last broadcast
      // made.
      if (!ECAT_FAILED(code)) sum += wkc;
    }
    // The first pass has nothing to compare with, so at least two are made unless the master is
    // stopping.
    if (pass > 0 && sum == previous) break;
    previous = sum;
  }
  EcatCommandDestroy(command);
  return code;
}

// Opens the ports if configured, counts each side, publishes the network state and resets the
// propagation delays when the counts changed.
uint32_t EcatSSScanSlaveCount(EcatMaster* master, uint16_t* total, uint16_t* mainCount, uint16_t* redundantCount) {
  using namespace ecat_scanner;
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (BlockingRefused(master)) return ECAT_E_INVALIDARG;
  ScannerHeld held(master);
  const EcatIniParams* params = Params(master);
  // This setting opens the ports before each count while the master is not started; the startup
  // setting does it just once, until portsResetDone is set.
  const bool openPorts = params != nullptr && params->openPorts != 0 && !EcatMasterIsStarted(master);
  const bool startupPorts = params != nullptr && params->startupOpenPorts != 0 && master->portsResetDone == 0;
  if (openPorts || startupPorts) {
    // Takes ScannerHeld again on this thread, so the lock has to allow nesting. The count goes
    // ahead whatever the reset returns.
    EcatSSResetPortsToAuto(master);
    master->portsResetDone = 1;
  }
  uint32_t code = CountCommand(master);
  if (code != ECAT_S_NOERROR) return code;
  const bool redundancy = master->redundancyMode != 0;
  const SideCount main = CountSide(master, ECAT_ADAPTER_FIRST);
  SideCount redundant;
  if (redundancy) redundant = CountSide(master, ECAT_ADAPTER_SECOND);
  // With redundancy a silent side is a state to report, not a failure, so callers have to look at
  // the counts and networkState.
  code = redundancy ? ECAT_S_NOERROR : main.code;
  __atomic_store_n(&master->networkState, NetworkState(redundancy, main, redundant), __ATOMIC_RELEASE);
  // Another line-up of slaves: the propagation delays no longer hold.
  const uint16_t previousMain = __atomic_load_n(&master->previousMainCount, __ATOMIC_RELAXED);
  const uint16_t previousRedundant = __atomic_load_n(&master->previousRedundantCount, __ATOMIC_RELAXED);
  // The previous counts are only compared here, not updated; while they differ, each call resets
  // again.
  if (main.count != previousMain || redundant.count != previousRedundant) master->hooks->dc->reset(master->dc, 4);
  if (total != nullptr) *total = static_cast<uint16_t>(main.count + redundant.count);
  if (mainCount != nullptr) *mainCount = main.count;
  if (redundantCount != nullptr) *redundantCount = redundant.count;
  return code;
}

// Takes no ScannerHeld, so no scan may be running. Clearing the pointers lets a later count create
// its command anew.
void EcatSegmentScannerRelease(EcatMaster* master) {
  if (master == nullptr) return;
  EcatCommandDestroy(master->slaveCountCommand);
  master->slaveCountCommand = nullptr;
  EcatFree(master->eepromOwnership);
  master->eepromOwnership = nullptr;
  master->eepromOwnershipWritten = nullptr;
  master->eepromOwnershipCount = 0;
  master->eepromOwnershipCapacity = 0;
}

}  // extern "C"
