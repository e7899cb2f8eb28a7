/* Exported interface of the EtherCAT master library, the families that reach
 * one slave's mailbox or the master's services behind it: stored CoE
 * emergencies, CoE requests and the slaves' object-dictionary caches with
 * complete access, object dictionaries through the driver slots, mailbox
 * request handles, FoE, VoE, AoE and SoE, the mailbox bridge and distributed
 * clocks. Every function takes the master handle first and returns a master
 * result code (ecat_result.h); 0x8002 a null or unknown handle, 0x9008 the
 * library not started. Pointer arguments are checked before the handle.
 *
 * Every name is exported in every build of the library; a build without a
 * protocol answers its "not supported" code (0x8150 VoE, 0x8303 AoE, 0x8310
 * SoE, 0x8004 distributed clocks and the bridge).
 *
 * Lengths handed back through a pointer are 16-bit. Calls that wait for the
 * bus: EcatMasterODPrepareObjectForCA, EcatMasterODObjectCAUploadRequest,
 * EcatMasterODObjectCADownloadRequest, EcatMailboxWait and the FoE calls of a
 * transfer opened without ECAT_FOE_FLAG_NOWAIT. */
#ifndef ECATMQEL_ECAT_MAILBOX_H
#define ECATMQEL_ECAT_MAILBOX_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records passed by pointer. The layouts a client fills are published in
 * ecat_coeobject.h (EcatCoEObject), ecat_slaveod.h (the caches and the
 * SDO-information request) and ecat_aoesoecommand.h (the AoE and SoE
 * commands); the others the library owns. */
typedef struct EcatCoEObject EcatCoEObject;
typedef struct EcatSlaveOD EcatSlaveOD;
typedef struct EcatCoEInfoObject EcatCoEInfoObject;
typedef struct EcatMailboxRequest EcatMailboxRequest;
typedef struct EcatUnifiedODHandle EcatUnifiedODHandle;
struct EcatAoECommand;
struct EcatSoECommand;
struct EcatVoEMessage;
struct EcatSyncEvent;

/* ---- Emergencies ---- */

/* Number of stored CoE emergencies of the slave at a configuration index.
 * 0x8015 null count, 0x8002 an index beyond the slaves. */
ECAT_API uint32_t EcatGetSlaveEmgMessagesCount(uint32_t master, uint16_t slave, uint16_t* count);
/* The oldest stored emergency: its error code, the 5 bytes that follow the
 * code, the master time it arrived as two 32-bit words (low first); pop
 * removes it. 2 when none is stored; 0x8015 null code or data; 0x8002 null
 * time stamp or an index beyond the slaves. */
ECAT_API uint32_t EcatGetSlaveNextEmgMessage(uint32_t master, uint16_t slave, uint8_t pop, uint16_t* code,
                                             uint8_t* data, uint32_t* timeStamp);

/* ---- CoE requests, object-dictionary caches, complete access ---- */

/* Queues an SDO request on the slave of request->slaveIndex (7 queued; the
 * record lives until its event fires). 0x8015 null; 0x8017 not started;
 * 0x800A bad slave index; 0x8032 no mailbox; 0x8033 no CoE; 0x801B the
 * mailbox not ready. */
ECAT_API uint32_t EcatAddCoEObject(uint32_t master, EcatCoEObject* request);
/* Creates, or shares, the slave's cache of a list type. 0x8015 null output. */
ECAT_API uint32_t EcatSlaveODCreateObject(uint32_t master, uint16_t slave, uint16_t listType, EcatSlaveOD** od);
/* Releases a cache; during a configuration change it waits for the change
 * to end (a cache of a configuration the change cleared went with it).
 * 0x8015 null, and also when no configuration is loaded; 0x8002 a cache the
 * master did not hand out. */
ECAT_API uint32_t EcatSlaveODDestroyObject(uint32_t master, EcatSlaveOD* od);
/* SDO information (type 16, 32, 64 requests, see ecat_slaveod.h): 0 when the
 * cache holds the answer, 7 queued. 0x8015 null arguments or not configured
 * (the first two). */
ECAT_API uint32_t EcatSlaveODGetObjectsIndexes(uint32_t master, uint16_t slave, EcatCoEInfoObject* request);
ECAT_API uint32_t EcatSlaveODGetDescription(uint32_t master, uint16_t slave, EcatSlaveOD* od,
                                            EcatCoEInfoObject* request);
ECAT_API uint32_t EcatSlaveODGetEntryDescription(uint32_t master, uint16_t slave, EcatSlaveOD* od,
                                                 EcatCoEInfoObject* request);
/* Complete access to an object of a cache: prepare (learns the object and
 * lays out its buffers; *count the entries), upload into and download from
 * the buffers, and single entries of the buffers (subindex 0 reads the entry
 * count). 0x8015 null arguments; 0x8002 a cache the master did not hand out
 * or an object not prepared; 0x8018 a step that got no answer. */
ECAT_API uint32_t EcatMasterODPrepareObjectForCA(uint32_t master, EcatSlaveOD* od, uint16_t index, uint8_t* count);
ECAT_API uint32_t EcatMasterODObjectCAUploadRequest(uint32_t master, EcatSlaveOD* od, uint16_t index);
ECAT_API uint32_t EcatMasterODObjectCAGetValue(uint32_t master, EcatSlaveOD* od, uint16_t index, uint8_t subIndex,
                                               uint8_t* buffer, uint16_t* length);
ECAT_API uint32_t EcatMasterODObjectCADownloadRequest(uint32_t master, EcatSlaveOD* od, uint16_t index);
ECAT_API uint32_t EcatMasterODObjectCASetValue(uint32_t master, EcatSlaveOD* od, uint16_t index, uint8_t subIndex,
                                               const uint8_t* data);

/* ---- Object dictionaries through the driver slots ---- */

/* slot: 0 slave dictionaries, 1 the master's own, 2 over AoE (0x8004 an
 * empty slot, 0x8002 a slot above 2); a, b, c go to the driver's open.
 * Calls that answer later set event and store their result. */
ECAT_API uint32_t EcatODOpen(uint32_t master, uint32_t slot, uint32_t a, uint32_t b, uint32_t c,
                             EcatUnifiedODHandle** od);
ECAT_API uint32_t EcatODGetListSize(uint32_t master, EcatUnifiedODHandle* od, uint16_t listType, uint32_t* size,
                                    struct EcatSyncEvent* event, uint32_t* result);
ECAT_API uint32_t EcatODGetList(uint32_t master, EcatUnifiedODHandle* od, uint16_t listType, uint16_t* list,
                                uint32_t* count, struct EcatSyncEvent* event, uint32_t* result);
ECAT_API uint32_t EcatODGetObjectDescription(uint32_t master, EcatUnifiedODHandle* od, uint16_t index,
                                             uint16_t* dataType, uint8_t* maxSubIndex, uint8_t* objectCode,
                                             char* name, uint32_t* nameLength, struct EcatSyncEvent* event,
                                             uint32_t* result);
ECAT_API uint32_t EcatODGetEntryDescription(uint32_t master, EcatUnifiedODHandle* od, uint16_t index,
                                            uint8_t subIndex, uint8_t valueInfo, uint16_t* dataType,
                                            uint16_t* bitLength, uint16_t* access, uint8_t* data,
                                            uint32_t* dataLength, struct EcatSyncEvent* event, uint32_t* result);
/* 0x8015 null data or result (download), null data, length or result
 * (upload); the dictionary gets subindex and flags as bytes. */
ECAT_API uint32_t EcatODDownload(uint32_t master, EcatUnifiedODHandle* od, uint16_t index, uint32_t subIndex,
                                 uint32_t flags, const uint8_t* data, uint32_t* length, struct EcatSyncEvent* event,
                                 uint32_t* result);
ECAT_API uint32_t EcatODUpload(uint32_t master, EcatUnifiedODHandle* od, uint16_t index, uint32_t subIndex,
                               uint32_t flags, uint8_t* data, uint32_t* length, struct EcatSyncEvent* event,
                               uint32_t* result);
ECAT_API uint32_t EcatODClose(uint32_t master, EcatUnifiedODHandle* od);

/* ---- Mailbox request handles ---- */

/* Every call returns 0x8002 for a null request. A CoE request: the low byte
 * of type says 1 download, 2 upload, 5 / 6 complete-access download and
 * upload; reserved is not used. 0x8015 null output; 0x8002 an unknown fixed
 * address or type; 0x8007 not configured. */
ECAT_API uint32_t EcatMailboxCoERequestCreate(uint32_t master, uint16_t fixedAddress, uint16_t index,
                                              uint8_t subIndex, uint32_t type, uint32_t reserved,
                                              EcatMailboxRequest** request);
/* An SoE request: operation 0 read, 1 write, 2 and 3 commands (3 sends
 * value), 4 notification, 5 emergency (0x8002 above 5); dataSize the buffer
 * of a read. */
ECAT_API uint32_t EcatMailboxSoERequestCreate(uint32_t master, uint16_t fixedAddress, uint8_t driveNumber,
                                              uint8_t operation, uint8_t elementFlags, uint16_t idn, uint16_t value,
                                              uint32_t dataSize, uint32_t reserved, EcatMailboxRequest** request);
/* The SoE fields of a request: 0x8002 a request that is not SoE, 0x8015 a
 * null output. */
ECAT_API uint32_t EcatMailboxSoEGetElementFlags(uint32_t master, EcatMailboxRequest* request, uint8_t* flags);
ECAT_API uint32_t EcatMailboxSoEGetIDN(uint32_t master, EcatMailboxRequest* request, uint16_t* idn);
ECAT_API uint32_t EcatMailboxSoEGetErrorCode(uint32_t master, EcatMailboxRequest* request, uint16_t* code);
ECAT_API uint32_t EcatMailboxSoEGetDriveNumber(uint32_t master, EcatMailboxRequest* request, uint8_t* drive);
/* Before the write only (0x803F after). */
ECAT_API uint32_t EcatMailboxSetTimeout(uint32_t master, EcatMailboxRequest* request, uint32_t timeoutMs);
/* Submits the request with the data of a download (an upload takes none).
 * 0x8015 null data with a length; 0x8002 a length above 65535; 7 queued. */
ECAT_API uint32_t EcatMailboxWrite(uint32_t master, EcatMailboxRequest* request, const uint8_t* data,
                                   uint32_t length, uint16_t* written);
/* Copies the next bytes of the answer (at most 65535 a call): 9 while more
 * remain, 0 at the end. 0x8015 null buffer or length; 0x803F not finished. */
ECAT_API uint32_t EcatMailboxRead(uint32_t master, EcatMailboxRequest* request, uint8_t* buffer, uint32_t size,
                                  uint16_t* length);
/* *request null: waits for any finished request and stores it; else for
 * that one. 0xFFFFFFFF waits without limit; 0x8018 on time-out. */
ECAT_API uint32_t EcatMailboxWait(uint32_t master, EcatMailboxRequest** request, uint32_t timeoutMs,
                                  uint32_t* result);
/* Frees the request (one still in flight once its protocol is done with
 * it). Always frees: during a configuration change of the master it waits
 * for the change to end rather than answer 0x8007 (0x803F only when the
 * change is this thread's own, from inside a callback, or lasts over 60 s).
 * 0x8002 null request; the handle's code for an unknown master. */
ECAT_API uint32_t EcatMailboxDestroy(uint32_t master, EcatMailboxRequest* request);

/* ---- FoE, VoE, AoE and SoE ---- */

#define ECAT_FOE_FLAG_READ 0x1u
#define ECAT_FOE_FLAG_WRITE 0x2u
#define ECAT_FOE_FLAG_NOWAIT 0x4u

/* One transfer per slave (configuration index). Open: 0x8015 null name,
 * 0x8007 not configured, 0x8008 not connected. Write and read move at most
 * *length bytes and give the count back; 9 in no-wait mode: call again. */
ECAT_API uint32_t EcatFoEOpen(uint32_t master, uint16_t slave, const char* name, uint32_t password, uint32_t mode);
ECAT_API uint32_t EcatFoEClose(uint32_t master, uint16_t slave);
ECAT_API uint32_t EcatFoEWrite(uint32_t master, uint16_t slave, const uint8_t* data, uint16_t* length);
ECAT_API uint32_t EcatFoERead(uint32_t master, uint16_t slave, uint8_t* buffer, uint16_t* length);

/* Runs in the mailbox thread for every received message and every
 * completed write of the slave (see the VoE message record). */
typedef uint32_t (*EcatVoECallback)(const struct EcatVoEMessage* message, uint32_t result);
/* 0x8015 null user value; the slave by fixed address. */
ECAT_API uint32_t EcatMasterVoESetCallBackHandler(uint32_t master, uint16_t fixedAddress, EcatVoECallback callback,
                                                  void* user);
/* Queues length bytes (they must stay valid until completion) after the
 * VoE header. 0x8015 null data; 0x8027 zero length; 7 queued. */
ECAT_API uint32_t EcatMasterVoEAddWriteData(uint32_t master, uint16_t fixedAddress, uint32_t vendorId,
                                            uint16_t vendorType, uint32_t user, uint16_t length,
                                            const uint8_t* data, uint32_t timeoutMs);
/* Queue a command record on the slave at a configuration index. 0x8015 a
 * null record. */
ECAT_API uint32_t EcatAoECommandAdd(uint32_t master, uint16_t slave, struct EcatAoECommand* command);
ECAT_API uint32_t EcatSoECommandAdd(uint32_t master, uint16_t slave, struct EcatSoECommand* command);

/* ---- Mailbox bridge ---- */

/* Fixed address 0 asks the master's own object dictionary; another the
 * slave with that address (0x800A none). Feature 1: the slave has a mailbox
 * (*result 1 or 0), 0x8002 other features. The data call copies the
 * pending answer telegram (header included) into at most room bytes and
 * sets *length. 0x8015 null pointers. */
ECAT_API uint32_t ApiEcatCheckSlaveFeatureByFixAddr(uint32_t master, uint16_t fixedAddress, uint32_t feature,
                                                    uint8_t* result);
ECAT_API uint32_t ApiEcatSetSlaveMailboxBridgeStateByFixAddr(uint32_t master, uint16_t fixedAddress, uint16_t state);
ECAT_API uint32_t ApiEcatGetSlaveMailboxBridgeStateByFixAddr(uint32_t master, uint16_t fixedAddress,
                                                             uint16_t* state);
ECAT_API uint32_t ApiEcatInitSlaveMailBoxBridgeByFixAddr(uint32_t master, uint16_t fixedAddress,
                                                         const uint8_t* telegram, uint16_t length, uint8_t priority);
ECAT_API uint32_t ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(uint32_t master, uint16_t fixedAddress, uint16_t room,
                                                            uint8_t* buffer, uint16_t* length);

/* ---- Distributed clocks ---- */

/* The DC shift in ns that the next start uses in place of the one derived
 * from the cycle. */
ECAT_API uint32_t EcatSetDCUserShiftTime(uint32_t master, uint32_t shift);
/* The clocks' current deviation in ns. 0x8015 null; 0x8043 while not
 * synchronised. */
ECAT_API uint32_t EcatGetDCMasterShiftTime(uint32_t master, int64_t* shift);
/* Latches the receive times of every slave's ports (waits for the bus). */
ECAT_API uint32_t EcatInitPortsDCReceiveTime(uint32_t master);

#ifdef __cplusplus
}
#endif

#endif
