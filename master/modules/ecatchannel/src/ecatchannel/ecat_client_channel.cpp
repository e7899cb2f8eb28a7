// Client side of the channel protocol: connect handshake, numbered data
// messages and a receive buffer that reassembles messages from the stream.
#include <string.h>

#include "modules/ecatchannel/src/ecatchannel/ecat_channel.h"

namespace {

uint64_t Now() {
  uint64_t stamp = 0;
  EcatTimerNsGetCurTimeStamp(&stamp);
  return stamp;
}

uint64_t DeadlineOf(uint64_t timeout) {
  if (timeout == ECAT_CHANNEL_TIMEOUT_INFINITE) return timeout;
  const uint64_t now = Now();
  return timeout > ECAT_CHANNEL_TIMEOUT_INFINITE - 1 - now ? ECAT_CHANNEL_TIMEOUT_INFINITE - 1 : now + timeout;
}

uint64_t RemainingOf(uint64_t deadline) {
  if (deadline == ECAT_CHANNEL_TIMEOUT_INFINITE) return deadline;
  const uint64_t now = Now();
  return deadline > now ? deadline - now : 0;
}

// The stream cannot be trusted any more: later calls fail at once, and the
// peer sees the connection end instead of reading the rest of an old message
// as the start of a new one.
uint32_t Break(EcatClientChannel* channel, uint32_t code) {
  channel->broken = 1;
  channel->readPosition = channel->fillPosition = 0;
  EcatChannelClose(channel->channel);
  channel->channel = nullptr;
  return code;
}

// Makes the next whole message available at readPosition and gives its
// total size (header included).
uint32_t NextMessage(EcatClientChannel* channel, uint64_t deadline, uint32_t* total) {
  for (;;) {
    const uint8_t* start = channel->receiveBuffer + channel->readPosition;
    const uint32_t available = channel->fillPosition - channel->readPosition;
    if (available >= ECAT_CHANNEL_CONTROL_SIZE) {
      const uint8_t type = start[0];
      uint32_t need = 0;
      if (type & ECAT_CHANNEL_MSG_DATA) {
        if (available >= ECAT_CHANNEL_HEADER_SIZE) {
          const uint32_t length = EcatChannelGetLe32(start + 4);
          // The peer's length must not drive a copy past the buffer.
          if (length > ECAT_CHANNEL_MAX_FIRST_PAYLOAD) return Break(channel, ECAT_E_BUFFERSIZE);
          need = ECAT_CHANNEL_HEADER_SIZE + length;
        }
      } else if (type & 0x03u) {
        need = type == ECAT_CHANNEL_MSG_CONNECT_REPLY ? ECAT_CHANNEL_HEADER_SIZE : ECAT_CHANNEL_CONTROL_SIZE;
      } else {
        return Break(channel, ECAT_E_INVALIDDATA);
      }
      if (need != 0 && available >= need) {
        *total = need;
        return 0;
      }
    }
    if (channel->readPosition != 0) {
      memmove(channel->receiveBuffer, start, available);
      channel->readPosition = 0;
      channel->fillPosition = available;
    }
    uint8_t state = ECAT_CHANNEL_WAIT_READ | ECAT_CHANNEL_WAIT_ERROR;
    const uint32_t wait = EcatChannelWaitStateChange(&channel->channel, 1, &state, RemainingOf(deadline));
    // Part of a message came and the rest did not in time: whatever comes
    // later cannot be framed.
    if (wait != 0 && available != 0) return Break(channel, wait);
    if (wait != 0) return wait;
    if (state & ECAT_CHANNEL_STATE_ERROR) return Break(channel, ECAT_E_ABORTED);
    uint32_t received = 0;
    const uint32_t rc = EcatChannelReceive(channel->channel, channel->receiveBuffer + channel->fillPosition,
                                           ECAT_CHANNEL_BUFFER_SIZE - channel->fillPosition, &received);
    if (rc != 0) return Break(channel, rc);
    if (received == 0) return Break(channel, ECAT_E_ABORTED);
    channel->fillPosition += received;
  }
}

}  // namespace

extern "C" {

uint32_t EcatClientChannelOpen(const char* address, EcatClientChannel** holder) {
  if (holder == nullptr || address == nullptr) return ECAT_E_INVALIDARG;
  *holder = nullptr;
  auto* channel = static_cast<EcatClientChannel*>(EcatMalloc(sizeof(EcatClientChannel)));
  if (channel == nullptr) return ECAT_E_NOMEMORY;
  memset(channel, 0, sizeof *channel);
  uint32_t rc = EcatChannelOpen(address, &channel->channel);
  if (rc == 0) {
    const uint64_t deadline = DeadlineOf(ECAT_CHANNEL_HANDSHAKE_TIMEOUT_NS);
    const uint8_t request[ECAT_CHANNEL_CONTROL_SIZE] = {ECAT_CHANNEL_MSG_CONNECT, 0, 0, 0};
    uint32_t total = 0;
    rc = EcatChannelSendFullMessage(channel->channel, request, sizeof request, RemainingOf(deadline));
    if (rc == 0) rc = NextMessage(channel, deadline, &total);
    if (rc == 0) {
      const uint8_t* reply = channel->receiveBuffer + channel->readPosition;
      if (reply[0] != ECAT_CHANNEL_MSG_CONNECT_REPLY) {
        rc = ECAT_E_FILEOPEN;
      } else {
        const uint32_t result = EcatChannelGetLe32(reply + 4);
        if (result & ECAT_ERROR_BIT) {
          rc = result;
        } else {
          channel->clientId = reply[1];
          channel->readPosition += total;
        }
      }
    } else if (rc != ECAT_E_NOMEMORY) {
      // No connect reply, or a short one: the server cannot be reached.
      rc = ECAT_E_FILEOPEN;
    }
  }
  if (rc != 0) {
    EcatChannelClose(channel->channel);
    EcatFree(channel);
    return rc;
  }
  *holder = channel;
  return 0;
}

uint32_t EcatClientChannelClose(EcatClientChannel* channel) {
  if (channel == nullptr) return 0;
  if (channel->channel != nullptr && channel->broken == 0) {
    const uint8_t bye[ECAT_CHANNEL_CONTROL_SIZE] = {ECAT_CHANNEL_MSG_DISCONNECT, channel->clientId, 0, 0};
    uint32_t sent = 0;
    EcatChannelSend(channel->channel, bye, sizeof bye, &sent);
  }
  EcatChannelClose(channel->channel);
  EcatFree(channel);
  return 0;
}

uint32_t EcatClientChannelSend(EcatClientChannel* channel, const void* data, uint32_t size, uint32_t* transaction,
                               uint64_t timeout) {
  if (channel == nullptr || transaction == nullptr || (data == nullptr && size != 0)) return ECAT_E_INVALIDARG;
  // Both receivers refuse more: such a message would be lost and the
  // connection dropped.
  if (size > ECAT_CHANNEL_MAX_FIRST_PAYLOAD) return ECAT_E_INVALIDARG;
  if (channel->broken != 0 || channel->channel == nullptr) return ECAT_E_ABORTED;
  uint8_t* header = channel->sendBuffer;
  if (*transaction == 0) {
    channel->sequence = static_cast<uint16_t>(channel->sequence == 0xFFFFu ? 1u : channel->sequence + 1u);
    header[0] = ECAT_CHANNEL_MSG_DATA;
    header[1] = channel->clientId;
    header[2] = static_cast<uint8_t>(channel->sequence);
    header[3] = static_cast<uint8_t>(channel->sequence >> 8);
  } else {
    EcatChannelPutLe32(header, *transaction);
  }
  EcatChannelPutLe32(header + 4, size);
  if (size != 0) memcpy(header + ECAT_CHANNEL_HEADER_SIZE, data, size);
  const uint32_t rc = EcatChannelSendFullMessage(channel->channel, header, ECAT_CHANNEL_HEADER_SIZE + size, timeout);
  // Part of the message went out: the peer's stream is out of step.
  if (rc == ECAT_E_BUFFERSIZE) return Break(channel, rc);
  if (rc == 0) *transaction = EcatChannelGetLe32(header);
  return rc;
}

uint32_t EcatClientChannelReceive(EcatClientChannel* channel, void* buffer, uint32_t bufferSize, uint32_t* dataSize,
                                  uint32_t* transaction, uint64_t timeout) {
  if (channel == nullptr || dataSize == nullptr || transaction == nullptr || (buffer == nullptr && bufferSize != 0)) {
    return ECAT_E_INVALIDARG;
  }
  *dataSize = 0;
  if (channel->broken != 0 || channel->channel == nullptr) return ECAT_E_ABORTED;
  uint32_t total = 0;
  const uint32_t rc = NextMessage(channel, DeadlineOf(timeout), &total);
  if (rc != 0) return rc;
  const uint8_t* message = channel->receiveBuffer + channel->readPosition;
  *transaction = EcatChannelGetLe32(message);
  if (message[0] & ECAT_CHANNEL_MSG_DATA) {
    channel->clientId = message[1];
    const uint32_t length = total - ECAT_CHANNEL_HEADER_SIZE;
    const uint32_t copied = length < bufferSize ? length : bufferSize;
    if (copied != 0) memcpy(buffer, message + ECAT_CHANNEL_HEADER_SIZE, copied);
    *dataSize = copied;
  }
  channel->readPosition += total;
  return 0;
}

}  // extern "C"
