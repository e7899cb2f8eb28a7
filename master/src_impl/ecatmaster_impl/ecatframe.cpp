/* EtherCAT frames: packing commands into frames, accepting answers and
 * walking their datagrams. Every read of a received frame is bounded by both
 * the EtherCAT length and the received length. */
#include "src_impl/ecatmaster_impl/ecatframe.h"

#include <stdarg.h>
#include <string.h>

#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Largest EtherCAT part the 11-bit length can describe.
constexpr uint32_t kMaxEthercatPart = ECAT_ETHERCAT_HEADER_SIZE + ECAT_FRAME_LENGTH_MASK;

// Built from single bytes, so neither the host's byte order nor the alignment of the pointer
// matters.
uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// The attribute lets the compiler check the arguments against the format string, which is
// parameter 2.
void TraceMaster(EcatMaster* master, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceMaster(EcatMaster* master, const char* format, ...) {
  va_list args;
  va_start(args, format);
  EcatErrorSetErrorV(&master->trace, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, ECAT_TRACE_NO_CLASS, format, args);
  va_end(args);
}

uint32_t InvalidSize(EcatMaster* master) {
  TraceMaster(master, "Process frame error: invalid frame size.");
  return ECAT_E_INVALIDFRAMESIZE;
}

uint32_t UnknownCommand(EcatMaster* master, uint32_t number) {
  TraceMaster(master, "Process frame error: unknown command #%d.", static_cast<int>(number));
  return ECAT_E_FRAMEUNKNOWNCMD;
}

// Packs the datagrams behind the EtherCAT header at part (space bytes from
// the header on) and writes the header. *length = 2 + L.
uint32_t Pack(EcatMaster* master, EcatCommand* const* commands, uint32_t count, uint8_t index, uint8_t* part,
              uint32_t space, uint32_t* length, uint32_t* packed) {
  // Keeps the datagram total within the length field, so the split into part[0] and part[1] below
  // loses no bits.
  if (space > kMaxEthercatPart) space = kMaxEthercatPart;
  uint32_t at = ECAT_ETHERCAT_HEADER_SIZE;
  // Start of the last datagram written. Its more-follows flag, bit 7 of byte 7, has to be cleared
  // if the next command turns out not to fit.
  uint8_t* previous = nullptr;
  uint32_t done = 0;
  uint32_t result = 0;
  for (; done < count; ++done) {
    uint32_t built = 0;
    // A return of 0 means no datagram was built. The last argument marks the final command of the
    // list, the one that no other datagram follows.
    if (EcatCommandBuildEthercatTelegram(commands[done], master, index, part + at, space - at, &built,
                                         done + 1 == count ? 1u : 0u) == 0) {
      if (previous == nullptr) {
        EcatErrorSetError(&master->trace, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, ECAT_TRACE_NO_CLASS,
                          "Cant't build frame. Large command size.");
        return ECAT_E_BUILDTELEGRAM;
      }
      // The frame ends with the previous datagram.
      previous[7] = static_cast<uint8_t>(previous[7] & 0x7Fu);
      // 1 instead of 0 tells the caller that the frame is complete but commands from index *packed
      // on still need another one.
      result = 1;
      break;
    }
    previous = part + at;
    at += built;
  }
  // The length excludes the EtherCAT header itself. A total of 300 (0x12C) gives 0x2C in part[0]
  // and 0x01 in the low three bits of part[1], with the frame type in the high nibble.
  const uint32_t datagrams = at - ECAT_ETHERCAT_HEADER_SIZE;
  part[0] = static_cast<uint8_t>(datagrams);
  part[1] = static_cast<uint8_t>(((datagrams >> 8) & 0x07u) | (ECAT_FRAME_TYPE_ETHERCAT << 4));
  *length = at;
  *packed = done;
  return result;
}

// Runs before anything is written to the buffer. A null entry fails the whole call, even one
// behind the commands that would have fitted.
uint32_t CheckList(EcatMaster* master, EcatCommand* const* commands, uint32_t count, uint8_t* buffer) {
  if (master == nullptr || commands == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0) return ECAT_E_INVALIDARG;
  for (uint32_t i = 0; i < count; ++i) {
    if (commands[i] == nullptr) return ECAT_E_INVALIDPOINTER;
  }
  return ECAT_S_NOERROR;
}

// Routes an answer by the command's slaveIndex: the master's own commands go to
// EcatMasterParseTelegram, the others to the hook if one is set, else to the linked slave parser.
uint32_t ParseDatagram(EcatMaster* master, EcatCommand* command, const uint8_t* datagram, uint16_t length,
                       uint16_t workingCounter) {
  const uint8_t* data = datagram + ECAT_DATAGRAM_HEADER_SIZE;
  if (command->slaveIndex == ECAT_CMD_SLAVE_MASTER) {
    return EcatMasterParseTelegram(master, command, datagram, data, length, workingCounter);
  }
  // An answer for an index without a slave is dropped as a success, so it does not change the
  // result of the frame.
  if (command->slaveIndex >= master->slaveCount) return ECAT_S_NOERROR;
  const EcatFrameHooks* hooks = master->frameHooks;
  if (hooks != nullptr && hooks->parseSlave != nullptr) {
    return hooks->parseSlave(master, command->slaveIndex, command, datagram, data, length, workingCounter);
  }
  return EcatSlaveParseMasterTelegram(master, command->slaveIndex, command, datagram, data, length, workingCounter);
}

}  // namespace

extern "C" {

// The slave object's parser replaces this at link time; builds of the frame
// code alone drop slave answers.
__attribute__((weak)) uint32_t EcatSlaveParseMasterTelegram(EcatMaster*, uint16_t, EcatCommand*, const uint8_t*,
                                                            const uint8_t*, uint16_t, uint16_t) {
  return ECAT_S_NOERROR;
}

uint32_t EcatFrameCreate(int32_t kind, EcatFrame** frame) {
  if (frame == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* fresh = static_cast<EcatFrame*>(EcatMalloc(sizeof(EcatFrame)));
  if (fresh == nullptr) return ECAT_E_NOMEMORY;
  // Zeroing leaves errorSink null, so EcatFrameSetError reports nothing until a sink is assigned.
  memset(fresh, 0, sizeof *fresh);
  const uint32_t code = EcatCommandContainerCreate(kind, &fresh->container);
  if (code != ECAT_S_NOERROR) {
    // The frame is released here because *frame is written only on full success; the caller has
    // nothing to destroy after an error.
    EcatFree(fresh);
    return code;
  }
  *frame = fresh;
  return ECAT_S_NOERROR;
}

void EcatFrameDestroy(EcatFrame* frame) {
  if (frame == nullptr) return;
  // The container goes first, as its pointer is read from the frame.
  EcatCommandContainerDestroy(frame->container);
  EcatFree(frame);
}

// Returns 1 if the message was passed to the sink, 0 if there is no frame or no sink.
uint32_t EcatFrameSetError(EcatFrame* frame, uint32_t severity, uint32_t errorClass, const char* format, ...) {
  if (frame == nullptr || frame->errorSink == nullptr) return 0;
  va_list args;
  va_start(args, format);
  EcatErrorSetErrorV(frame->errorSink, severity, ECAT_LOCATION_FRAME, errorClass, format, args);
  va_end(args);
  return 1;
}

uint32_t EcatFrameBuildEthernetFrame(EcatMaster* master, EcatCommand* const* commands, uint32_t count, uint8_t index,
                                     uint8_t* buffer, uint32_t size, uint32_t* frameLength, uint32_t* packed) {
  if (frameLength == nullptr || packed == nullptr) return ECAT_E_INVALIDPOINTER;
  *frameLength = 0;
  *packed = 0;
  uint32_t code = CheckList(master, commands, count, buffer);
  if (code != ECAT_S_NOERROR) return code;
  // Pack subtracts the EtherCAT header from its space without a check, so room for both headers
  // must be certain here or the unsigned result would wrap.
  if (size <= ECAT_FRAME_HEADER_SIZE - 1) return ECAT_E_BUFFERSIZE;
  if (size > ECAT_MAX_FRAME_SIZE) size = ECAT_MAX_FRAME_SIZE;
  uint32_t length = 0;
  uint32_t done = 0;
  code = Pack(master, commands, count, index, buffer + ECAT_ETHERNET_HEADER_SIZE, size - ECAT_ETHERNET_HEADER_SIZE,
              &length, &done);
  // Both outputs are still 0 at this point, so a failed build never reports a length.
  if (ECAT_FAILED(code)) return code;
  memcpy(buffer, master->destination, sizeof master->destination);
  memcpy(buffer + 6, master->source, sizeof master->source);
  // The EtherType goes out high byte first, unlike the little-endian EtherCAT header behind it:
  // 0x88A4 becomes 0x88, 0xA4.
  buffer[12] = static_cast<uint8_t>(master->etherType >> 8);
  buffer[13] = static_cast<uint8_t>(master->etherType);
  *frameLength = ECAT_ETHERNET_HEADER_SIZE + length;
  *packed = done;
  return code;
}

// Same packing as EcatFrameBuildEthernetFrame, but the buffer starts directly with the EtherCAT
// header, and *frameLength counts from there.
uint32_t EcatFrameBuildEthercatFrame(EcatMaster* master, EcatCommand* const* commands, uint32_t count, uint8_t index,
                                     uint8_t* buffer, uint32_t size, uint32_t* frameLength, uint32_t* packed) {
  if (frameLength == nullptr || packed == nullptr) return ECAT_E_INVALIDPOINTER;
  *packed = 0;
  *frameLength = 0;
  uint32_t code = CheckList(master, commands, count, buffer);
  if (code != ECAT_S_NOERROR) return code;
  if (size <= 1) return ECAT_E_BUFFERSIZE;
  uint32_t length = 0;
  uint32_t done = 0;
  code = Pack(master, commands, count, index, buffer, size, &length, &done);
  if (ECAT_FAILED(code)) return code;
  *frameLength = length;
  *packed = done;
  return code;
}

// Adds up the bytes of all frames needed, filling them in list order as the builders do. With a
// 16-byte frame header, 12 bytes of datagram overhead and a limit of 100, two commands of 40 data
// bytes make 68 each; 68 + 52 exceeds 100, so the total is 136. An empty list gives 0.
uint32_t EcatFrameCalcFullEthernetFrameSize(EcatCommand* const* commands, uint32_t count, uint32_t maxFrameSize,
                                            uint32_t* total) {
  if (total == nullptr || (count > 0 && commands == nullptr)) return ECAT_E_INVALIDPOINTER;
  // 64 bits, so that the sums cannot wrap before the range check at the end.
  uint64_t sum = 0;
  uint64_t frame = 0;  // bytes of the frame being filled, 0 before the first
  for (uint32_t i = 0; i < count; ++i) {
    if (commands[i] == nullptr) return ECAT_E_INVALIDPOINTER;
    const uint64_t datagram = uint64_t{EcatCommandGetDataLength(commands[i])} + ECAT_DATAGRAM_OVERHEAD;
    // A command too large for an otherwise empty frame could never be sent, so the calculation
    // stops with *total unwritten.
    if (ECAT_FRAME_HEADER_SIZE + datagram > maxFrameSize) return ECAT_E_BUILDTELEGRAM;
    if (frame == 0 || frame + datagram > maxFrameSize) {
      sum += frame;
      frame = ECAT_FRAME_HEADER_SIZE + datagram;
    } else {
      frame += datagram;
    }
  }
  sum += frame;
  if (sum > 0xFFFFFFFFu) return ECAT_E_INVALIDARG;
  *total = static_cast<uint32_t>(sum);
  return ECAT_S_NOERROR;
}

// Returns 1 and the index byte of the first datagram, or 0 with *index untouched if the bytes are
// not a plausible EtherCAT frame. It changes nothing in the frame, so it can run before the
// matching commands are known.
uint32_t EcatFrameGetCommandIndex(const uint8_t* frame, uint32_t length, uint8_t* index) {
  if (frame == nullptr || index == nullptr) return 0;
  if (length <= 13 || frame[12] != 0x88u || frame[13] != 0xA4u) return 0;
  if (length < ECAT_FRAME_HEADER_SIZE) return 0;
  const uint16_t header = Le16(frame + ECAT_ETHERNET_HEADER_SIZE);
  if ((header >> 12) != ECAT_FRAME_TYPE_ETHERCAT) return 0;
  const uint32_t ethercatLength = header & ECAT_FRAME_LENGTH_MASK;
  // L counts the datagrams only, so they must end within what arrived.
  if (ethercatLength <= 9 || ECAT_FRAME_HEADER_SIZE + ethercatLength > length) return 0;
  const uint32_t firstData = Le16(frame + ECAT_FRAME_HEADER_SIZE + 6) & ECAT_DATAGRAM_LENGTH_MASK;
  // Header and data of the first datagram must lie within L: with 4 data bytes, L = 13 is refused
  // and L = 14 passes.
  if (firstData + 9 >= ethercatLength) return 0;
  *index = frame[ECAT_FRAME_HEADER_SIZE + 1];
  return 1;
}

// Walks the datagrams and gives number k to commands[k], so the list must have the order in which
// the frame was packed. Commands behind the last datagram are left untouched without an error.
uint32_t EcatMasterProcessFrame(EcatMaster* master, uint8_t* frame, uint32_t length, EcatCommand* const* commands,
                                uint32_t count) {
  if (master == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length < ECAT_FRAME_HEADER_SIZE) return InvalidSize(master);
  const uint32_t ethercatLength = Le16(frame + ECAT_ETHERNET_HEADER_SIZE) & ECAT_FRAME_LENGTH_MASK;
  // A frame without datagrams is a success, even with an empty command list.
  if (ethercatLength == 0) return ECAT_S_NOERROR;
  // Guarantees a full first datagram header, so the subtraction that sets remaining cannot wrap.
  if (ethercatLength <= 9 || ECAT_FRAME_HEADER_SIZE + ethercatLength > length) return InvalidSize(master);
  if (count == 0 || commands == nullptr || commands[0] == nullptr) return UnknownCommand(master, 0);
  // remaining: bytes of L after the header of the datagram at hand.
  uint32_t remaining = ethercatLength - ECAT_DATAGRAM_HEADER_SIZE;
  uint8_t* datagram = frame + ECAT_FRAME_HEADER_SIZE;
  uint32_t result = ECAT_S_NOERROR;
  for (uint32_t k = 0;; ++k) {
    uint16_t word = Le16(datagram + 6);
    // The cleaned word is written back because the parsers receive the datagram itself and must
    // see the same value as this loop.
    word = static_cast<uint16_t>(word & ~ECAT_DATAGRAM_CLEARED_BITS);
    datagram[6] = static_cast<uint8_t>(word);
    datagram[7] = static_cast<uint8_t>(word >> 8);
    const uint32_t dataLength = word & ECAT_DATAGRAM_LENGTH_MASK;
    // The first test keeps the subtraction from wrapping; the second reserves two bytes for the
    // working counter. For L = 28 and 4 data bytes, remaining is 18 and 12 bytes are left over,
    // exactly one datagram without data.
    if (dataLength > remaining || remaining - dataLength < 2) return InvalidSize(master);
    const uint16_t workingCounter = Le16(datagram + ECAT_DATAGRAM_HEADER_SIZE + dataLength);
    EcatCommand* command = commands[k];
    // Set before parsing, so that errors found in the answer reach the master's trace.
    command->errorSink = &master->trace;
    const uint32_t parsed = ParseDatagram(master, command, datagram, static_cast<uint16_t>(dataLength), workingCounter);
    // The first failure is kept and the walk goes on, so one bad answer does not cost the later
    // commands theirs. A size or unknown-command error further on replaces it.
    if (ECAT_FAILED(parsed) && !ECAT_FAILED(result)) result = parsed;
    if ((word & ECAT_DATAGRAM_MORE_FOLLOWS) == 0) return result;
    const uint32_t rest = remaining - dataLength - 2;
    // The flag announces another datagram but L is used up; this counts as a normal end.
    if (rest == 0) return result;
    if (rest < ECAT_DATAGRAM_HEADER_SIZE) return InvalidSize(master);
    // Checked before the next step uses the entry. Datagrams before this one have already been
    // delivered to their commands.
    if (k + 1 >= count || commands[k + 1] == nullptr) return UnknownCommand(master, k + 1);
    remaining = rest - ECAT_DATAGRAM_HEADER_SIZE;
    datagram += ECAT_DATAGRAM_OVERHEAD + dataLength;
  }
}

uint32_t EcatMasterParseTelegram(EcatMaster* master, EcatCommand* command, const uint8_t* datagram, const uint8_t* data,
                                 uint16_t length, uint16_t workingCounter) {
  if (master == nullptr || command == nullptr || datagram == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t code = EcatCommandValidateEthercatTelegram(command, datagram, data, length, workingCounter);
  if (code == ECAT_E_INVALIDLENGTH || code == ECAT_E_INVALIDDATA) {
    // An atomic OR keeps diagnostic bits that other threads set at the same time. Relaxed order is
    // enough for the bit itself, but it publishes no other data.
    __atomic_fetch_or(&master->diagnosticBits, ECAT_MASTER_DIAG_FRAME_DATA, __ATOMIC_RELAXED);
  }
  if (command->kind == ECAT_CMD_KIND_CYCLIC) {
    // A good answer ends a run of errors: the limits count consecutive ones.
    if (code == ECAT_S_NOERROR) {
      __atomic_store_n(&command->wkcErrorCount, static_cast<uint16_t>(0), __ATOMIC_RELAXED);
      __atomic_store_n(&command->lostCount, static_cast<uint16_t>(0), __ATOMIC_RELAXED);
    }
    const EcatFrameHooks* hooks = master->frameHooks;
    // The hook is called for failed answers as well, with the validation code as its last
    // argument, and what it returns replaces that code.
    if (hooks != nullptr && hooks->cyclicAnswer != nullptr) {
      return hooks->cyclicAnswer(master, command, data, length, workingCounter, code);
    }
    return code;
  }
  if (code != ECAT_S_NOERROR || command->kind != ECAT_CMD_KIND_ACYCLIC) return code;
  EcatCommandInitPart& part = command->init;
  // Data is stored whole or not at all, depending on the capacity; the counters and the index
  // below are set in both cases.
  if (part.data != nullptr && length <= part.dataCapacity) {
    if (data != nullptr) {
      memcpy(part.data, data, length);
    } else {
      memset(part.data, 0, length);
    }
  }
  part.cnt = workingCounter;
  part.receivedWkc = workingCounter;
  // Byte 1 of the datagram header, the same byte that EcatFrameGetCommandIndex reads from the
  // first datagram.
  part.answerIndex = datagram[1];
  return ECAT_S_NOERROR;
}

}  // extern "C"
