/* Message channels over TCP: the socket layer (EcatChannel, part of the OS
 * layer), the client channel and the service channel (server side). A channel
 * is used by one thread at a time; its owner serialises access.
 *
 * Wire format of a channel message, little-endian:
 *   byte 0     type: 0x11 connect request, 0x12 connect reply, 0x21 disconnect,
 *              0x40 data
 *   byte 1     client id
 *   bytes 2-3  sequence (data from a client: 1..65535, never 0)
 *   bytes 4-7  data: payload length; connect reply: result (bit 0x8000 = refused)
 *   bytes 8..  payload (data only)
 * Connect requests and disconnects are 4 bytes, connect replies 8. Bytes 0-3
 * read as one little-endian word are the transaction number that pairs a
 * reply with its request. A payload is at most 8184 bytes, so that every
 * message goes out with one send; senders refuse larger ones. */
#ifndef ECAT_MODULES_ECATCHANNEL_ECAT_CHANNEL_H
#define ECAT_MODULES_ECATCHANNEL_ECAT_CHANNEL_H

#include <stdint.h>

#include "common/ecat_containers.h"
#include "ecatmqel/ecat_result.h"
#include "osal/ecat_osal.h"

#ifdef __cplusplus
extern "C" {
#endif

struct EcatErrorTrace;

#define ECAT_CHANNEL_MSG_CONNECT 0x11u
#define ECAT_CHANNEL_MSG_CONNECT_REPLY 0x12u
#define ECAT_CHANNEL_MSG_DISCONNECT 0x21u
#define ECAT_CHANNEL_MSG_DATA 0x40u

#define ECAT_CHANNEL_HEADER_SIZE 8u
#define ECAT_CHANNEL_CONTROL_SIZE 4u
#define ECAT_CHANNEL_BUFFER_SIZE 8192u
#define ECAT_CHANNEL_MAX_FIRST_PAYLOAD (ECAT_CHANNEL_BUFFER_SIZE - ECAT_CHANNEL_HEADER_SIZE)

/* EcatChannelWaitStateChange: asked (high nibble) and found (low nibble). */
#define ECAT_CHANNEL_WAIT_READ 0x10u
#define ECAT_CHANNEL_WAIT_WRITE 0x20u
#define ECAT_CHANNEL_WAIT_ERROR 0x40u
#define ECAT_CHANNEL_STATE_READ 0x01u
#define ECAT_CHANNEL_STATE_WRITE 0x02u
#define ECAT_CHANNEL_STATE_ERROR 0x04u
#define ECAT_CHANNEL_TIMEOUT_INFINITE 0xFFFFFFFFFFFFFFFFull

/* Connect of a client channel: the explicit bound of the connect wait. */
#define ECAT_CHANNEL_CONNECT_TIMEOUT_NS 3000000000ull
/* Connect reply wait of a client channel: a bound only a hung server
 * reaches. A server that is alive answers at once, but on a busy controller
 * (cores stalled for hundreds of milliseconds, the emulator) a second is not
 * enough, and a late answer must not fail the library start. A server that
 * closes or refuses is seen at once. */
#define ECAT_CHANNEL_HANDSHAKE_TIMEOUT_NS 30000000000ull

/* ---- Socket layer (OS layer) ---- */
typedef struct EcatChannel {
  int32_t socket; /* -1 when none */
  int32_t server; /* 1 listening, 0 connected */
} EcatChannel;

typedef struct EcatServiceChannelAttributes {
  uint32_t value1;
  uint32_t value2;
} EcatServiceChannelAttributes;

/* "host:port" (at most 255 characters); an empty host is 127.0.0.1. host and
 * port need 256 bytes each. 0x8002 without a colon, with an empty port or a
 * text that is too long. */
ECAT_OSAL_API uint32_t EcatChannelParseIpPort(const char* text, char* host, char* port);
ECAT_OSAL_API uint32_t EcatChannelCreate(const char* address, const EcatServiceChannelAttributes* attributes,
                                         EcatChannel** channel);
ECAT_OSAL_API uint32_t EcatChannelOpen(const char* address, EcatChannel** channel);
ECAT_OSAL_API void EcatChannelClose(EcatChannel* channel);
ECAT_OSAL_API int32_t EcatChannelGetSysId(const EcatChannel* channel);
/* The port a channel's socket is bound to (host order), 0 when unknown. */
ECAT_OSAL_API uint16_t EcatChannelGetLocalPort(const EcatChannel* channel);
ECAT_OSAL_API uint32_t EcatChannelCheckIncomingConnections(EcatChannel* listening, EcatChannel** channel);
/* Waits (poll, so any descriptor number) until one asked condition of the
 * channels holds. 0x8002 when no channel has a socket, 0x803F on time-out or
 * a failed wait, 0x8001 without memory for more than a few channels. */
ECAT_OSAL_API uint32_t EcatChannelWaitStateChange(EcatChannel** channels, uint32_t count, uint8_t* states,
                                                  uint64_t timeout);
ECAT_OSAL_API uint32_t EcatChannelReceive(EcatChannel* channel, void* buffer, uint32_t size, uint32_t* received);
ECAT_OSAL_API uint32_t EcatChannelSend(EcatChannel* channel, const void* data, uint32_t size, uint32_t* sent);
/* One whole message into buffer (size bytes of room); 0x8027 when it would
 * not fit, and nothing is written past the room. */
ECAT_OSAL_API uint32_t EcatChannelReceiveFullMessage(EcatChannel* channel, void* buffer, uint32_t size,
                                                     uint32_t* messageSize, uint64_t timeout);
ECAT_OSAL_API uint32_t EcatChannelSendFullMessage(EcatChannel* channel, const void* data, uint32_t size,
                                                  uint64_t timeout);

/* ---- Byte order of the wire ---- */
static inline uint32_t EcatChannelGetLe32(const void* data) {
  const uint8_t* b = (const uint8_t*)data;
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static inline void EcatChannelPutLe32(void* data, uint32_t value) {
  uint8_t* b = (uint8_t*)data;
  b[0] = (uint8_t)value;
  b[1] = (uint8_t)(value >> 8);
  b[2] = (uint8_t)(value >> 16);
  b[3] = (uint8_t)(value >> 24);
}

/* ---- Client channel ---- */
typedef struct EcatClientChannel {
  EcatChannel* channel;
  uint32_t readPosition;
  uint32_t fillPosition;
  uint16_t sequence;
  uint8_t clientId;
  /* Set, and the socket closed, when the stream is out of step (part of a
   * message went out or came in and the rest did not) or the peer has gone:
   * every later call fails with 0x8041. */
  uint8_t broken;
  uint8_t sendBuffer[ECAT_CHANNEL_BUFFER_SIZE];
  uint8_t receiveBuffer[ECAT_CHANNEL_BUFFER_SIZE];
} EcatClientChannel;

uint32_t EcatClientChannelOpen(const char* address, EcatClientChannel** channel);
uint32_t EcatClientChannelClose(EcatClientChannel* channel);
/* *transaction 0: a new message; else bytes 0-3 of the header. On return it
 * holds the message's transaction number. A payload over 8184 bytes is
 * refused with 0x8002 before anything is sent. */
uint32_t EcatClientChannelSend(EcatClientChannel* channel, const void* data, uint32_t size, uint32_t* transaction,
                               uint64_t timeout);
uint32_t EcatClientChannelReceive(EcatClientChannel* channel, void* buffer, uint32_t bufferSize, uint32_t* dataSize,
                                  uint32_t* transaction, uint64_t timeout);

/* ---- Service channel ---- */
/* Each connection reassembles its own messages, so that a peer that sends
 * slowly delays nobody else; a message begun must be complete within 1 s or
 * the connection is closed. */
typedef struct EcatServiceChannelClient {
  EcatChannel* channel;
  uint32_t handle;
  uint8_t clientId; /* 0 until connected */
  uint32_t fill;    /* bytes in buffer, the first message at its start */
  uint64_t deadline; /* when the incomplete first message must be complete; 0 = none */
  uint8_t buffer[ECAT_CHANNEL_BUFFER_SIZE];
} EcatServiceChannelClient;

#define ECAT_CHANNEL_CLIENT_IDS 256u

typedef struct EcatServiceChannel {
  EcatChannel* listening;
  EcatMap* clients; /* socket descriptor -> EcatServiceChannelClient* */
  uint32_t handleCounter;
  uint32_t nextServed; /* where the next search for a whole message starts */
  uint8_t idCounter;
  uint8_t idsInUse[ECAT_CHANNEL_CLIENT_IDS / 8]; /* one bit per client id */
  /* Optional, set by the owner: where refused connections are reported. */
  struct EcatErrorTrace* trace;
  uint8_t sendBuffer[ECAT_CHANNEL_BUFFER_SIZE];
} EcatServiceChannel;

void EcatServiceChannelAttributesInitDefaults(EcatServiceChannelAttributes* attributes);
uint32_t EcatServiceChannelCreate(const EcatServiceChannelAttributes* attributes, const char* address,
                                  EcatServiceChannel** channel);
uint32_t EcatServiceChannelDestroy(EcatServiceChannel* channel);
/* 0 with a data message, 2 when none arrived in time. Data whose header names
 * another client than the connection's own is dropped. A connect when all
 * client ids are taken is refused (result 0x803F) and reported in the trace. */
uint32_t EcatServiceChannelReceive(EcatServiceChannel* channel, void* buffer, uint32_t bufferSize, uint32_t* dataSize,
                                   uint32_t* transaction, uint32_t* clientHandle, uint64_t timeout);
/* To the client whose id is byte 1 of transaction (0x8002 when none). A
 * payload over 8184 bytes is refused with 0x8002; a send taken only in part
 * closes that client. */
uint32_t EcatServiceChannelSend(EcatServiceChannel* channel, const void* data, uint32_t size, uint32_t transaction,
                                uint64_t timeout);
uint32_t EcatServiceChannelCheckClientIsAlive(EcatServiceChannel* channel, uint32_t clientHandle, uint32_t* alive);
uint32_t EcatServiceChannelGetClientId(EcatServiceChannel* channel, uint32_t transaction, uint32_t* clientHandle);
uint32_t EcatServiceChannelRemoveClientChannel(EcatServiceChannel* channel, int32_t socket);

#ifdef __cplusplus
}
#endif

#endif
