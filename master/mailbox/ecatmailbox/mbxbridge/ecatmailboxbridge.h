/* The mailbox bridge: one slot per slave mailbox that takes whole mailbox
 * telegrams (header included) from an outside party, has the engine write
 * them, keeps the slave's answer until it is fetched, and forwards messages
 * that a slave addresses to another station. Builds with the bridge only;
 * the engine reaches it through EcatMailboxBridgeOfBuild. Every operation
 * runs under the slaves' lock (the clients' entries take it). */
#ifndef ECAT_MAILBOX_ECATMAILBOX_MBXBRIDGE_ECATMAILBOXBRIDGE_H
#define ECAT_MAILBOX_ECATMAILBOX_MBXBRIDGE_ECATMAILBOXBRIDGE_H

#include "mailbox/ecatmailbox/ecatmailbox.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slot states. */
#define ECAT_MBX_BRIDGE_IDLE 0u
#define ECAT_MBX_BRIDGE_PENDING 2u /* a telegram waits to be written */
#define ECAT_MBX_BRIDGE_ANSWER 5u  /* an answer waits to be fetched */
/* A waiting telegram the engine has not written by then is dropped (an
 * answer waits until it is fetched or released). */
#define ECAT_MBX_BRIDGE_TIMEOUT_MS 5000u

typedef struct EcatMailboxBridge {
  EcatMailBox* mailbox;
  uint8_t* buffer;     /* as long as the larger of the two mailbox SMs */
  uint16_t size;
  uint16_t length;     /* of the telegram or answer, header included */
  uint8_t state;       /* ECAT_MBX_BRIDGE_* */
  uint8_t priority;    /* 0 (highest) to 3 */
  uint64_t deadlineNs; /* on the master's send clock */
} EcatMailboxBridge;

/* A slot for mailbox, buffer sized from its sync managers; 0 or 0x8001. */
uint32_t EcatMbxBridgeInitiateObject(EcatMailBox* mailbox, EcatMailboxBridge** bridge);
void EcatMbxBridgeFreeBuffers(EcatMailboxBridge* bridge);
/* Queues a telegram (state 2, deadline now + 5 s): 0x8002 while a protocol
 * of the mailbox has work or the slot is not idle, when the header's
 * length + 6 is not length, or when that length is below its type's least
 * (EcatMailboxLeastBody); 0x8001 longer than the active SM-out. */
uint32_t EcatMbxBridgeInit(EcatMailboxBridge* bridge, const uint8_t* telegram, uint16_t length, uint8_t priority);
/* The answer, header included, into buffer (size bytes): 0x8027 when it
 * does not fit, 0x8002 without an answer. */
uint32_t EcatMbxBridgeGetData(EcatMailboxBridge* bridge, uint16_t size, uint8_t* buffer, uint16_t* length);
/* 0x8002 for a state other than 0, 2 or 5. */
uint32_t EcatMbxBridgeSetState(EcatMailboxBridge* bridge, uint8_t state);
uint8_t EcatMbxBridgeGetState(const EcatMailboxBridge* bridge);
/* A returned message with a non-zero address (or a returned write of a
 * bridged telegram): 1 when the bridge dealt with it (dropped included),
 * its result in *result. */
uint8_t EcatMbxBridgeCmdParse(EcatMailboxBridge* bridge, const uint8_t* message, uint16_t length, uint8_t flags,
                              uint32_t* result);

#ifdef __cplusplus
}
#endif

#endif
