// Property: any sequence of slave messages (SDO-information answers of any
// opcode, fragment bit, "fragments left" and length up to 2,000 bytes, SDO
// aborts), each preceded by the master's own request where the input asks,
// against an SDO-information head of type 16, 32 or 64 over a cache that
// may hold a described object already, never reads past a message, never
// collects more than 65,535 bytes, leaves a list whose count matches its
// arrays and every name terminated, confirms the record exactly once, and
// leaks nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"

namespace {

constexpr uint8_t kTypes[] = {ECAT_COE_TYPE_INFO_LIST, ECAT_COE_TYPE_INFO_OBJECT, ECAT_COE_TYPE_INFO_ENTRY};

uint16_t Take16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void CheckText(const char* text) {
  if (text != nullptr && std::strlen(text) > ECAT_COE_INFO_MAX_COLLECT) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  EcatMailboxCoE* block = EcatMailboxCoECreate();
  EcatSlaveOD* od = nullptr;
  EcatSlaveODEntryDesc* entry = nullptr;
  if (block == nullptr || EcatSlaveODCreate(0, 1, &od) != 0 || EcatSlaveOEntryDescCreate(&entry) != 0)
    __builtin_trap();
  auto* desc = static_cast<EcatSlaveODObjectDesc*>(EcatMallocEx(sizeof(EcatSlaveODObjectDesc)));
  if (desc == nullptr) __builtin_trap();
  std::memset(desc, 0, sizeof(*desc));
  if ((data[0] & 4u) != 0) {
    // A cache that knows 0x1000 and has its description already.
    const uint8_t list[] = {1, 0, 0x00, 0x10, 0x18, 0x10};
    if (EcatCoEMasterODListParse(od, list, sizeof list) != 0) __builtin_trap();
    const uint8_t object[] = {0x00, 0x10, 7, 0, 0, 7, 'D'};
    od->descriptions[0] = static_cast<EcatSlaveODObjectDesc*>(EcatMallocEx(sizeof(EcatSlaveODObjectDesc)));
    std::memset(od->descriptions[0], 0, sizeof(EcatSlaveODObjectDesc));
    if (EcatCoEMasterODescriptionParse(od->descriptions[0], object, sizeof object) != 0) __builtin_trap();
  }
  EcatCoEInfoObject record{};
  record.type = kTypes[data[0] % 3u];
  record.index = 0x1000;
  record.subIndex = data[1];
  record.valueInfo = data[1];
  record.od = od;
  if (record.type == ECAT_COE_TYPE_INFO_OBJECT) record.description = &desc;
  if (record.type == ECAT_COE_TYPE_INFO_ENTRY) record.description = &entry;
  uint32_t queued = 0;
  switch (record.type) {
    case ECAT_COE_TYPE_INFO_LIST: queued = EcatMailBoxCoEAddSdoODLoadObject(block, &record); break;
    case ECAT_COE_TYPE_INFO_OBJECT: queued = EcatMailBoxCoEAddSdoODescriptionObject(block, &record); break;
    default: queued = EcatMailBoxCoEAddSdoOEntryDescriptionObject(block, &record); break;
  }
  if (queued != ECAT_S_QUEUED) __builtin_trap();

  std::size_t at = 2;
  while (at + 3 <= size) {
    const uint8_t flags = data[at];
    const std::size_t n = Take16(data + at + 1) % 2001u;
    at += 3;
    if ((flags & 1u) != 0) {
      block->activeRing = ECAT_COE_RING_CLIENT;
      uint8_t body[122];
      uint16_t out = 0;
      uint8_t next = 0;
      if (EcatMailboxCoEGetNextCommand(block, body, sizeof body, &out, &next) == ECAT_S_NOERROR &&
          (next & ECAT_MBX_NEXT_WRITE) != 0) {
        if (out > sizeof body) __builtin_trap();
        std::vector<uint8_t> own(ECAT_MBX_HEADER_SIZE, 0);
        own.insert(own.end(), body, body + out);
        EcatMailBoxCoEParseTelegram(block, own.data(), static_cast<uint16_t>(own.size()), ECAT_MBX_PARSE_WRITE);
      }
    }
    // Header and CoE header made here, the rest from the input: service 8
    // unless the input asks for an SDO request (aborts).
    const std::size_t take = n < size - at ? n : size - at;
    std::vector<uint8_t> message(ECAT_MBX_HEADER_SIZE, 0);
    message[5] = ECAT_MBX_TYPE_COE;
    message.push_back(0);
    message.push_back((flags & 2u) != 0 ? 0x20 : 0x80);
    message.insert(message.end(), data + at, data + at + take);
    at += take;
    block->activeRing = ECAT_COE_RING_CLIENT;
    EcatMailBoxCoEParseTelegram(block, message.data(), static_cast<uint16_t>(message.size()), ECAT_MBX_PARSE_READ);
    if (block->clientHead != block->clientTail &&
        block->client[block->clientHead].collect.length > ECAT_COE_INFO_MAX_COLLECT)
      __builtin_trap();
    if (record.state == ECAT_COE_OBJECT_DONE) break;
  }
  if (record.state == ECAT_COE_OBJECT_DONE && block->clientHead != block->clientTail) __builtin_trap();
  EcatMailboxCoEDestroy(block);
  if (record.state != ECAT_COE_OBJECT_DONE) __builtin_trap();
  // Whatever the answers left is whole: every index and description readable.
  if (od->count > 0 && (od->indexes == nullptr || od->descriptions == nullptr)) __builtin_trap();
  for (uint16_t i = 0; i < od->count; ++i) {
    volatile uint16_t index = od->indexes[i];
    (void)index;
    if (od->descriptions[i] != nullptr) CheckText(od->descriptions[i]->name);
  }
  CheckText(desc->name);
  CheckText(entry->name);
  EcatSlaveODescDestroy(desc);
  EcatSlaveOEntryDescDestroy(entry);
  EcatSlaveODDestroy(od, 1);
  return 0;
}
