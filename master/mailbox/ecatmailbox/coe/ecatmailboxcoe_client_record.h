// Test support: a client's CoE record with its length word, its data (the
// download's bytes or the caller's upload buffer, allocated exactly that
// long so that ASan sees any overrun) and optionally its event. Whatever
// the master allocated for an upload belongs to the record's owner and is
// freed with it.
#ifndef ECAT_MAILBOX_ECATMAILBOXCOE_CLIENT_RECORD_H
#define ECAT_MAILBOX_ECATMAILBOXCOE_CLIENT_RECORD_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "ecatmqel/ecat_coeobject.h"
#include "osal/ecat_osal.h"

namespace ecat_coe_test {

struct Client {
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
  EcatCoEObject rec{};

  Client(uint8_t type, uint16_t index, uint8_t sub, const std::vector<uint8_t>& data = {}, uint32_t bufferSize = 0,
         bool withEvent = false) {
    rec.index = index;
    rec.subIndex = sub;
    rec.type = type;
    rec.length = &length;
    const uint32_t n = data.empty() ? bufferSize : static_cast<uint32_t>(data.size());
    if (n > 0) {
      buffer = static_cast<uint8_t*>(EcatMallocEx(n));
      if (!data.empty()) std::memcpy(buffer, data.data(), n);
      rec.data = buffer;
      rec.bufferSize = bufferSize;
    }
    length = static_cast<uint32_t>(data.size());
    if (withEvent) rec.event = EcatSyncCreateEvent();
  }
  ~Client() {
    if (rec.data != buffer) EcatFreeEx(rec.data);
    EcatFreeEx(buffer);
    if (rec.event != nullptr) EcatSyncDestroyEvent(rec.event);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::vector<uint8_t> Data() const {
    uint8_t* data = rec.data;
    return data != nullptr ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
  }
  // Packed fields, read as values.
  uint32_t Result() const { return rec.result; }
  uint8_t* DataPointer() const { return rec.data; }
};

}  // namespace ecat_coe_test

#endif
