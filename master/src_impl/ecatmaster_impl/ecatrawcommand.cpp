/* Raw datagrams: records, their parts, and the synchronous send of a list. */
#include "src_impl/ecatmaster_impl/ecatrawcommand.h"

#include <string.h>

#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace {

// Builds and frees datagram records, copies single parts of them in and out, and sends lists of
// them through a master. Set and Get both resolve their selector through Select, so they refuse
// the same selections and differ just in how they treat lengths. A send cuts the list into groups,
// and SendGroup wraps each group in temporary acyclic commands whose results go back into the
// records. The Adopt and Release functions keep a growing pointer array in the master, and that
// array owns the records it lists.
constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kWkcSize = 2;
constexpr uint32_t kIndexAt = 1;
constexpr uint32_t kAddressAt = 2;
constexpr uint32_t kLengthAt = 6;
constexpr uint16_t kLastBit = 0x8000u;

// The length word from the record: its data length, and the frame-end bit
// of its creation flags.
void PutLengthWord(EcatMasterCommand* c, uint8_t* header) {
  // A data length of 4 with the frame-end flag gives 0x8004, stored as the bytes 04 80; bits 11 to
  // 14 stay zero.
  const uint16_t word = static_cast<uint16_t>((c->dataLength & ECAT_RAW_MAX_DATA) |
                                              ((c->flags & ECAT_RAW_ENDS_FRAME) != 0 ? kLastBit : 0u));
  header[kLengthAt] = static_cast<uint8_t>(word);
  header[kLengthAt + 1] = static_cast<uint8_t>(word >> 8);
}

// The part a selector names, or the code that refuses it.
struct Part {
  // May be null with a good code: the data part of a record of data length 0 has no buffer, so
  // size must be tested before bytes is used.
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t code = ECAT_S_NOERROR;
  bool requestHeader = false;
  bool wkc = false;
};

// When several bits are set, request wins over answer, then header over data over working counter:
// 0x2|0x1|0x4|0x8 selects the request header.
Part Select(EcatMasterCommand* c, uint32_t which) {
  Part p;
  const bool request = (which & ECAT_RAW_REQUEST) != 0;
  if (!request && (which & ECAT_RAW_ANSWER) == 0) {
    p.code = ECAT_E_INVALIDARG;
  } else if ((which & ECAT_RAW_HEADER) != 0) {
    p.bytes = request ? c->requestHeader : c->answerHeader;
    p.size = kHeaderSize;
    p.requestHeader = request;
  } else if ((which & ECAT_RAW_DATA) != 0) {
    // Without ECAT_RAW_KEEP_ANSWER there is no answer buffer to touch.
    if (!request && (c->flags & ECAT_RAW_KEEP_ANSWER) == 0) p.code = ECAT_E_INVALIDARG;
    p.bytes = request ? c->requestData : c->answerData;
    p.size = c->dataLength;
  } else if ((which & ECAT_RAW_WKC) != 0) {
    // The counter is exposed as the two bytes of a host-order uint16_t, while the header fields
    // are stored low byte first on any host.
    p.bytes = reinterpret_cast<uint8_t*>(request ? &c->requestWkc : &c->answerWkc);
    p.size = kWkcSize;
    p.wkc = true;
  } else {
    p.code = ECAT_E_INVALIDARG;
  }
  return p;
}

// Widening each byte before the shift keeps b[3] << 24 out of signed int; the bytes 00 00 30 01
// give 0x01300000.
uint32_t Le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// One group as acyclic commands, sent and waited for; the answers filled.
uint32_t SendGroup(EcatMaster* master, EcatMasterCommand* const* group, uint32_t count, EcatCommand** commands) {
  // Counts the commands that exist, so when a creation fails halfway the cleanup at the end
  // destroys just those.
  uint32_t built = 0;
  uint32_t code = ECAT_S_NOERROR;
  for (; built < count; ++built) {
    EcatMasterCommand* c = group[built];
    DescInitCmd desc{};
    desc.cmd = c->requestHeader[0];
    desc.address.logical = Le32(c->requestHeader + kAddressAt);
    // The request data travels in place and holds the answer afterwards.
    desc.data = c->requestData;
    desc.dataLength = c->dataLength;
    desc.flags = DESC_INITCMD_CMD | DESC_INITCMD_ADDR | DESC_INITCMD_CALLER_BUFFER;
    // The flag decides, not the value, so a request counter explicitly written as 0 is still
    // checked.
    if (c->expectedWkc != 0) {
      desc.cnt = c->requestWkc;
      desc.flags |= DESC_INITCMD_CNT;
    }
    code = EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc, &commands[built]);
    if (ECAT_FAILED(code)) break;
  }
  if (!ECAT_FAILED(code)) {
    // The cast keeps the count intact because EcatMasterCommandSendCommands refuses groups above
    // UINT16_MAX.
    code = EcatMasterSendFrame(master, commands, static_cast<uint16_t>(count), ECAT_PRIORITY_INIT, 1,
                               ECAT_ADAPTER_DEFAULT, nullptr);
  }
  // After a failed send the records keep their previous answers.
  if (!ECAT_FAILED(code)) {
    for (uint32_t i = 0; i < count; ++i) {
      EcatMasterCommand* c = group[i];
      if ((c->flags & ECAT_RAW_KEEP_ANSWER) == 0) continue;
      const EcatCommandInitPart& part = commands[i]->init;
      c->answerWkc = part.receivedWkc;
      if (c->dataLength > 0) {
        // The request buffer was overwritten by the answer, so a record that is sent again needs
        // its request data set again if the original bytes matter.
        memcpy(c->answerData, c->requestData, c->dataLength);
      }
      // Command, address and the last two bytes are the request's own; just the index and the
      // length word are replaced below.
      memcpy(c->answerHeader, c->requestHeader, kHeaderSize);
      c->answerHeader[kIndexAt] = part.answerIndex;
      PutLengthWord(c, c->answerHeader);
    }
  }
  // Must follow the copy loop, which still reads the received counter and index from these
  // commands.
  for (uint32_t i = 0; i < built; ++i) EcatCommandDestroy(commands[i]);
  return code;
}

}  // namespace

extern "C" {

uint32_t EcatMasterCommandCreateCommand(uint32_t address, uint8_t command, uint16_t dataLength, uint32_t flags,
                                       EcatMasterCommand** out) {
  if (out == nullptr) return ECAT_E_INVALIDPOINTER;
  if (dataLength > ECAT_RAW_MAX_DATA) return ECAT_E_INVALIDARG;
  auto* c = static_cast<EcatMasterCommand*>(EcatMalloc(sizeof(EcatMasterCommand)));
  if (c == nullptr) return ECAT_E_NOMEMORY;
  // Leaves both buffer pointers null, which lets the failure path below hand a half-built record
  // to Destroy.
  memset(c, 0, sizeof *c);
  c->dataLength = dataLength;
  c->flags = flags;
  if (dataLength > 0) {
    c->requestData = static_cast<uint8_t*>(EcatMalloc(dataLength));
    if ((flags & ECAT_RAW_KEEP_ANSWER) != 0) c->answerData = static_cast<uint8_t*>(EcatMalloc(dataLength));
    if (c->requestData == nullptr || ((flags & ECAT_RAW_KEEP_ANSWER) != 0 && c->answerData == nullptr)) {
      EcatMasterCommandDestroyCommand(c);
      return ECAT_E_NOMEMORY;
    }
    memset(c->requestData, 0, dataLength);
    if (c->answerData != nullptr) memset(c->answerData, 0, dataLength);
  }
  c->requestHeader[0] = command;
  // Low byte first: address 0x01300000 becomes 00 00 30 01 in header bytes 2 to 5. The index byte
  // before it stays 0.
  for (uint32_t i = 0; i < 4; ++i) c->requestHeader[kAddressAt + i] = static_cast<uint8_t>(address >> (8 * i));
  PutLengthWord(c, c->requestHeader);
  *out = c;
  return ECAT_S_NOERROR;
}

// A record listed in a master must go through EcatMasterCommandRelease instead, or the list would
// keep a pointer to freed memory.
void EcatMasterCommandDestroyCommand(EcatMasterCommand* c) {
  if (c == nullptr) return;
  EcatFree(c->answerData);
  EcatFree(c->requestData);
  EcatFree(c);
}

uint32_t EcatMasterCommandSetCommandData(EcatMasterCommand* c, const void* source, uint32_t length, uint32_t which) {
  if (c == nullptr || source == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length == 0) return ECAT_E_INVALIDARG;
  const Part p = Select(c, which);
  if (p.code != ECAT_S_NOERROR) return p.code;
  // A shorter length is accepted and leaves the rest of the part as it was. For a record without
  // data, size 0 refuses every length here, before the null buffer is reached.
  if (length > p.size) return ECAT_E_BUFFERSIZE;
  memcpy(p.bytes, source, length);
  // The record's data length decides what is sent, whatever the word says.
  if (p.requestHeader) PutLengthWord(c, c->requestHeader);
  if (p.wkc) c->expectedWkc = 1;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterCommandGetCommandData(EcatMasterCommand* c, void* target, uint32_t* length, uint32_t which) {
  if (c == nullptr || target == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  const Part p = Select(c, which);
  if (p.code != ECAT_S_NOERROR) return p.code;
  if (p.size == 0) {
    *length = 0;
    return ECAT_S_NOERROR;
  }
  // A part is copied whole or not at all: 9 bytes offered for a header return the needed 10 and no
  // data.
  if (*length < p.size) {
    *length = p.size;
    return ECAT_E_BUFFERSIZE;
  }
  memcpy(target, p.bytes, p.size);
  *length = p.size;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterCommandSendCommands(EcatMaster* master, EcatMasterCommand* const* commands, uint32_t count) {
  if (master == nullptr || commands == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t code = ECAT_S_NOERROR;
  EcatCommand** scratch = nullptr;
  // The scratch array is reused from group to group and grows just when a larger group comes.
  uint32_t capacity = 0;
  for (uint32_t at = 0; at < count && commands[at] != nullptr;) {
    uint32_t n = 0;
    while (at + n < count && commands[at + n] != nullptr) {
      ++n;
      // Tested after the count went up, so the flagged command closes its own group: for a, b with
      // the flag, c, the groups are 2 and 1 long.
      if ((commands[at + n - 1]->flags & ECAT_RAW_ENDS_FRAME) != 0) break;
    }
    if (n > UINT16_MAX) {
      code = ECAT_E_INVALIDARG;
      break;
    }
    if (n > capacity) {
      auto* grown = static_cast<EcatCommand**>(EcatRealloc(scratch, sizeof(EcatCommand*) * n));
      // A failed realloc leaves the old array valid; it is freed at the common exit below.
      if (grown == nullptr) {
        code = ECAT_E_NOMEMORY;
        break;
      }
      scratch = grown;
      capacity = n;
    }
    code = SendGroup(master, commands + at, n, scratch);
    if (ECAT_FAILED(code)) break;
    at += n;
  }
  EcatFree(scratch);
  return code;
}

// The command must not be listed yet, since duplicates are not looked for and ReleaseAll would
// destroy it twice. On failure the list is unchanged and the caller still owns the command.
uint32_t EcatMasterCommandAdopt(EcatMaster* master, EcatMasterCommand* command) {
  if (master->rawCommandCount == master->rawCommandCapacity) {
    const uint32_t capacity = master->rawCommandCapacity == 0 ? 8u : 2u * master->rawCommandCapacity;
    auto* grown = static_cast<EcatMasterCommand**>(
        EcatRealloc(master->rawCommands, sizeof(EcatMasterCommand*) * capacity));
    if (grown == nullptr) return ECAT_E_NOMEMORY;
    master->rawCommands = grown;
    master->rawCommandCapacity = capacity;
  }
  master->rawCommands[master->rawCommandCount++] = command;
  return ECAT_S_NOERROR;
}

// Compares addresses without reading the command, so a stale pointer can be asked about.
int EcatMasterCommandIsListed(const EcatMaster* master, const EcatMasterCommand* command) {
  for (uint32_t i = 0; i < master->rawCommandCount; ++i)
    if (master->rawCommands[i] == command) return 1;
  return 0;
}

uint32_t EcatMasterCommandRelease(EcatMaster* master, EcatMasterCommand* command) {
  for (uint32_t i = 0; i < master->rawCommandCount; ++i) {
    if (master->rawCommands[i] != command) continue;
    // The last entry fills the gap, so order is not kept: releasing A from A, B, C leaves C, B.
    master->rawCommands[i] = master->rawCommands[--master->rawCommandCount];
    EcatMasterCommandDestroyCommand(command);
    return ECAT_S_NOERROR;
  }
  return ECAT_E_INVALIDARG;
}

void EcatMasterCommandReleaseAll(EcatMaster* master) {
  for (uint32_t i = 0; i < master->rawCommandCount; ++i) EcatMasterCommandDestroyCommand(master->rawCommands[i]);
  EcatFree(master->rawCommands);
  master->rawCommands = nullptr;
  master->rawCommandCount = 0;
  master->rawCommandCapacity = 0;
}

}  // extern "C"
