/* Stand-in for the version-2 EtherCAT master library: the calls its client,
 * the fieldbus plug-in for master interface 2, makes of it, with the exact
 * parameter types the plug-in's binding forwards. The plug-in binds these
 * names by dlsym from a library named libecatmqel.so; the stand-in is a
 * test-only build of that name (README.md beside this folder).
 *
 * Handles are 32-bit words (table index and generation, never pointers);
 * stale, destroyed, zero or foreign handles give 0x8002. Results are the
 * codes of <ecatmqel/ecat_result.h>: 0 done, 7 under way (the object posts
 * its handle into the sync queue given with the call when done), 10 a key
 * was delivered, bit 15 failed. Every call may come from any thread; one
 * internal lock guards the library's tables and no call runs caller code. */
#ifndef ECATMQEL_V2_ECATMQEL_V2_H
#define ECATMQEL_V2_ECATMQEL_V2_H

#include <stdint.h>

#include <ecatmqel/ecat_result.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Widths chosen once: the context-processing time-out is 64-bit nanoseconds
 * (all ones: no deadline); the task budget is 32-bit (all ones: no limit);
 * the sync-queue and driver waits take 32-bit milliseconds (all ones, or -1,
 * wait without limit). */
typedef uint64_t EcatV2TimeoutNs;
typedef uint32_t EcatV2Budget;
typedef uint32_t EcatV2WaitMs;
#define ECAT_V2_NO_DEADLINE UINT64_MAX
#define ECAT_V2_WAIT_FOREVER UINT32_MAX

/* A master event: class bits 28-31 (1 error, 2 warning, 4 information,
 * 8 trace), source 16-27 (providers from 4095 down), number 0-15. */
typedef struct EcatV2Event {
  uint32_t code;
  uint32_t parameters[3];
} EcatV2Event;

/* Delivered instead of an event when a handler's records are used up. */
#define ECAT_V2_EVENTS_LOST 0x10060001u

/* Master status word bits. */
#define ECAT_V2_MASTER_CREATING 0x1u
#define ECAT_V2_MASTER_CREATED 0x2u
#define ECAT_V2_MASTER_ATTACHING 0x8u
#define ECAT_V2_MASTER_ATTACHED 0x10u
#define ECAT_V2_MASTER_DETACHING 0x20u
#define ECAT_V2_MASTER_DETACHED 0x40u
#define ECAT_V2_MASTER_CONFIGURING 0x80u
#define ECAT_V2_MASTER_CONFIGURED 0x100u
#define ECAT_V2_MASTER_STARTING 0x200u
#define ECAT_V2_MASTER_STARTED 0x400u
#define ECAT_V2_MASTER_STOPPING 0x800u
#define ECAT_V2_MASTER_STOPPED 0x1000u

/* Event handler status flags. */
#define ECAT_V2_HANDLER_ATTACHED 0x2u
#define ECAT_V2_HANDLER_DETACHING 0x4u
#define ECAT_V2_HANDLER_DETACHED 0x8u
#define ECAT_V2_HANDLER_EVENT 0x10u

/* Init-parameter types: 2 a 32-bit signed integer, 3 a one-byte flag. */
#define ECAT_V2_PARAM_INT32 2u
#define ECAT_V2_PARAM_BOOL 3u

/* Start flag bit 0: the process image is exchanged only on
 * EcatUpdateProcessImage calls (the plug-in's timer model). */
#define ECAT_V2_START_UPDATE_ON_REQUEST 0x1u

/* --- Texts and identity ------------------------------------------------- */

/* EcatGetErrorMessage (declared in ecat_result.h): the text of a code of
 * ECAT_RESULT_CODES into text (size bytes; NUL-terminated when it fits) and
 * its length without the NUL. 0x8015 null text or length, 0x8027 text longer
 * than size (needed length written), 0x8002 a code without a text. */

/* version: major << 16 | minor; build: revision << 16 | build. */
ECAT_API uint32_t EcatGetMasterVersion(uint32_t* version, uint32_t* build);
/* The configuration CRC as text, copied without a terminator; *length in:
 * buffer size, out: the text's length. 0x8027 (needed length written) when
 * it does not fit; nothing written then. */
ECAT_API uint32_t EcatMasterGetCRC(uint32_t master, char* buffer, uint32_t* length);

/* --- Init parameters, context, sync queue ------------------------------- */

/* Reads a library init parameter: "threads.count" (type 2, 4 bytes),
 * "master.timedsend.enable" and "master.timedsend.emulation.enable" (type 3,
 * 1 byte). reserved and section are ignored. 0x8002 unknown name or another
 * type, 0x8027 size below the type's width, 0x8015 null value. */
ECAT_API uint32_t EcatMasterGetInitParameter(const void* reserved, const char* section, const char* name,
                                             uint32_t type, void* value, uint32_t size);

/* Model 0 (the master has threads of its own) or 3 (single-threaded: the
 * client gives it time through EcatMasterContextProcessTasks). */
ECAT_API uint32_t EcatMasterContextCreate(uint32_t model, uint32_t* context);
ECAT_API uint32_t EcatMasterContextInitialize(uint32_t context);
/* One pass over the context's tasks; taskMask is passed through. Delivers at
 * most one key of queue without blocking: 10 with *key (and *processed 1), 0
 * when nothing waits or the budget is 0. Needs an initialised context. */
ECAT_API uint32_t EcatMasterContextProcessTasks(uint32_t context, uint32_t taskMask, EcatV2Budget budget,
                                                EcatV2TimeoutNs timeout, uint32_t* processed, uint32_t queue,
                                                uint32_t* key);
ECAT_API uint32_t EcatMasterContextDestroy(uint32_t context);

/* A queue of 32-bit keys, first in first out, of capacity 1..1048576. A
 * post into a full queue fails (0x8070) and the poster keeps the key. */
ECAT_API uint32_t EcatSyncQueueCreate(uint32_t capacity, uint32_t* queue);
/* 10 with the oldest key; 5 when the time-out passed first (0: at once). A
 * key of an event handler hands the handler its next event on the way out. */
ECAT_API uint32_t EcatSyncQueueWait(uint32_t queue, EcatV2WaitMs timeout, uint32_t* key);
/* Wakes waiters (they get 0x8002) and drops the keys still queued. */
ECAT_API uint32_t EcatSyncQueueDestroy(uint32_t queue);

/* Waits until the master has received frames since the last
 * EcatMasterProcessIncomingFrames (each bus cycle while an adapter is
 * attached): 0, or 5 on time-out. */
ECAT_API uint32_t EcatDriverWait(uint32_t master, uint32_t reserved, EcatV2WaitMs timeout, uint32_t flags);
ECAT_API uint32_t EcatMasterProcessIncomingFrames(uint32_t master);

/* --- Master object ------------------------------------------------------ */

/* The asynchronous calls below answer 0 (done), 7 (under way: the status
 * word shows it and the master's handle is posted into queue when it ends;
 * queue 0 posts nothing) or a failure. 0x803F while another operation of the
 * master is under way. */
ECAT_API uint32_t EcatMasterCreateMaster(uint32_t context, const char* configurationName, uint32_t queue,
                                         uint32_t* master);
ECAT_API uint32_t EcatAttachMaster(uint32_t master, const char* adapter, uint32_t queue);
ECAT_API uint32_t EcatDetachMaster(uint32_t master, const char* adapter, uint32_t queue);
ECAT_API uint32_t EcatStartCyclicOperationAsync(uint32_t master, uint32_t cycleUs, uint32_t flags, uint32_t queue);
ECAT_API uint32_t EcatStopCyclicOperationAsync(uint32_t master, uint32_t queue);
ECAT_API uint32_t EcatMasterDestroyMaster(uint32_t master, uint32_t queue);
/* Status word and the result of the last completed operation. A null master
 * gives status 0, result 0 and 0. */
ECAT_API uint32_t EcatMasterGetStatus(uint32_t master, uint32_t* status, uint32_t* result);
/* Asks for one process-image exchange at the next bus cycle of cyclic
 * operation started with ECAT_V2_START_UPDATE_ON_REQUEST (a request made
 * before the start waits for it). 0x8008 when no adapter is attached. */
ECAT_API uint32_t EcatUpdateProcessImage(uint32_t master);

/* The names of the adapters, in a static list valid for the process. */
ECAT_API uint32_t EcatGetAdapterList(const void* driver, const char* const** names, uint16_t* count);
/* The adapter names as consecutive NUL-terminated strings; *size in: buffer
 * size, out: bytes used (0x8027 with the bytes needed, nothing written). */
ECAT_API uint32_t EcatMasterGetAdapters(uint32_t master, char* buffer, uint32_t* size, uint32_t* count);
ECAT_API uint32_t EcatGetSlaveCount(uint32_t master, uint16_t* count);
/* A slave's name with its NUL; *length in: buffer size, out: the bytes
 * written (0x8027 with the bytes needed, nothing written). 0x800A no slave. */
ECAT_API uint32_t EcatMasterGetSlaveName(uint32_t master, uint16_t fixedAddress, char* buffer, uint32_t* length);
ECAT_API uint32_t EcatGetSlaveNameByConfigurationIndex(uint32_t master, uint32_t index, char* buffer,
                                                       uint32_t* length);

/* --- Events ------------------------------------------------------------- */

/* A handler belongs to a master and posts its own handle into queue once per
 * event it takes; the event becomes its last event when the key leaves the
 * queue (a wait or a task pass). An event matches a filter when its lower 28
 * bits equal the filter code in every mask bit and the class bits share a
 * bit. Capacity (default 10, at least 2) bounds the events in flight: the
 * last record carries ECAT_V2_EVENTS_LOST, further events are dropped until
 * the client takes some. Filters and capacity change only while detached
 * (else 0x803F). */
ECAT_API uint32_t EcatMasterEventHandlerCreate(uint32_t master, uint32_t queue, uint32_t* handler);
ECAT_API uint32_t EcatMasterEventHandlerAddFilter(uint32_t handler, uint32_t code, uint32_t mask);
ECAT_API uint32_t EcatMasterEventHandlerSetCapacity(uint32_t handler, uint32_t capacity);
ECAT_API uint32_t EcatMasterEventHandlerAttach(uint32_t handler);
/* Flags (ECAT_V2_HANDLER_*) and the status word; clears the event flag. */
ECAT_API uint32_t EcatMasterEventHandlerGetStatus(uint32_t handler, uint32_t* flags, uint32_t* status);
ECAT_API uint32_t EcatMasterEventHandlerGetLastEvent(uint32_t handler, EcatV2Event* event);
/* 0 detached; 7 while its keys are still queued (detached once they left). */
ECAT_API uint32_t EcatMasterEventHandlerDetach(uint32_t handler);
ECAT_API uint32_t EcatMasterEventHandlerDestroy(uint32_t handler);
ECAT_API uint32_t EcatMasterEventProviderCreate(uint32_t master, uint32_t* provider, uint32_t* providerId);
/* Bits 16-26 of code must equal the provider's identifier's low 11 bits
 * (0x8002). 0x8070 when a matching handler's queue was full. */
ECAT_API uint32_t EcatMasterEventProviderGenerateEvent(uint32_t provider, uint32_t code, uint32_t parameter1,
                                                       uint32_t parameter2, uint32_t parameter3);
ECAT_API uint32_t EcatMasterEventProviderDestroy(uint32_t provider);
/* A one-line description with its NUL; 0x8027 with the length needed. */
ECAT_API uint32_t EcatMasterEventGetEventDescription(uint32_t master, const EcatV2Event* event, char* text,
                                                     uint32_t size, uint32_t* length);

/* --- Configuration ------------------------------------------------------ */

/* Configurator status bits. */
#define ECAT_V2_CONFIGURATOR_ATTACHING 0x1u
#define ECAT_V2_CONFIGURATOR_ATTACHED 0x2u
#define ECAT_V2_CONFIGURATOR_LOADING 0x4u
#define ECAT_V2_CONFIGURATOR_DETACHING 0x10u
#define ECAT_V2_CONFIGURATOR_DETACHED 0x20u

/* A configurator of master takes an ENI document in chunks between attach
 * and detach and posts its handle into queue when a busy load is ready for
 * more. */
ECAT_API uint32_t EcatMasterConfiguratorCreate(uint32_t master, uint32_t queue, uint32_t* configurator);
ECAT_API uint32_t EcatMasterConfiguratorAttach(uint32_t configurator);
/* 0 the chunk was taken; 7 taken, busy until the handle is posted (a chunk
 * while busy gives 0x803F); 0x803F when not attached. */
ECAT_API uint32_t EcatMasterConfiguratorLoadENI(uint32_t configurator, const void* data, uint32_t length);
/* Reads the whole document and configures the master from it: 0, or the
 * failure (0x8002 malformed, 0x8001 out of memory), which leaves the master
 * unconfigured and is also the status result. */
ECAT_API uint32_t EcatMasterConfiguratorDetach(uint32_t configurator);
ECAT_API uint32_t EcatMasterConfiguratorGetStatus(uint32_t configurator, uint32_t* status, uint32_t* result);
ECAT_API uint32_t EcatMasterConfiguratorDestroy(uint32_t configurator);

/* --- Process image ------------------------------------------------------ */

/* A variable's record: direction 1 input, 0 output; the master's type
 * number of the ENI's type name; bit size and bit offset in its image. */
typedef struct EcatV2PiVariableRecord {
  uint8_t direction;
  uint8_t reserved[3];
  uint32_t dataType;
  uint32_t bitSize;
  uint32_t bitOffset;
} EcatV2PiVariableRecord;

/* A variable's handle: compared, never read through, until the configured
 * master that lists it is found (else 0x8002). */
typedef const void* EcatV2PiVariableHandle;

/* Image sizes in bytes; the 16-bit form reports the low 16 bits. 0x8007
 * not configured. */
ECAT_API uint32_t EcatGetProcessImageSize(uint32_t master, uint16_t* inputSize, uint16_t* outputSize);
ECAT_API uint32_t EcatGetProcessImageSizeEx(uint32_t master, uint32_t* inputSize, uint32_t* outputSize);
/* Kind bit 0 inputs, bit 1 outputs (neither: both). A null array asks for
 * the count; too few places 0x8027 with the count. */
ECAT_API uint32_t EcatMasterPiVariableList(uint32_t master, EcatV2PiVariableHandle* handles, uint32_t* count,
                                           uint32_t kind);
/* 0x8400 for a name the table does not hold. */
ECAT_API uint32_t EcatMasterPiVariableFind(uint32_t master, const char* name, EcatV2PiVariableHandle* variable);
ECAT_API uint32_t EcatMasterPiGetVariableEx(uint32_t master, const char* name, EcatV2PiVariableRecord* info);
/* The name with its NUL; *length in: buffer size, out: bytes written (0x8027
 * with the bytes needed, nothing written). */
ECAT_API uint32_t EcatMasterPiVariableGetName(EcatV2PiVariableHandle variable, char* buffer, uint32_t* length);
ECAT_API uint32_t EcatMasterPiVariableGetInfoEx(EcatV2PiVariableHandle variable, EcatV2PiVariableRecord* info);
/* The owning slave's fixed address, 0 for the master's own variables. */
ECAT_API uint32_t EcatMasterPiVariableGetOwner(EcatV2PiVariableHandle variable, uint16_t* fixedAddress);
/* The PDO entry; 0x8400 for a variable that is no PDO entry. */
ECAT_API uint32_t EcatMasterPiVariableGetEntryInfo(EcatV2PiVariableHandle variable, uint16_t* index,
                                                   uint8_t* subIndex);
/* Legacy bit copies, lowest bit first: bitSize bits of source at bitOffset
 * into destination from bit 0, and of source into destination at bitOffset
 * (other bits unchanged). 0x8015 null pointer, 0x8002 bit size 0. */
ECAT_API uint32_t EcatGetData(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatSetData(void* destination, const void* source, uint32_t bitSize, uint32_t bitOffset);
/* The fixed address of the slave at a configuration index (0x800A none). */
ECAT_API uint32_t EcatGetSlaveFixAddress(uint32_t master, uint16_t slave, uint16_t* fixedAddress);

/* --- Process-image clients and requests --------------------------------- */

/* Areas of mappings and requests: 4 the input image, 8 the output image. */
#define ECAT_V2_AREA_INPUTS 4u
#define ECAT_V2_AREA_OUTPUTS 8u

/* PI client status bits. */
#define ECAT_V2_PICLIENT_ATTACHING 0x1u
#define ECAT_V2_PICLIENT_ATTACHED 0x2u
#define ECAT_V2_PICLIENT_DETACHING 0x4u
#define ECAT_V2_PICLIENT_DETACHED 0x8u
#define ECAT_V2_PICLIENT_MAPPING 0x10u
#define ECAT_V2_PICLIENT_MAPPED 0x20u
#define ECAT_V2_PICLIENT_MAPPING_FAILED 0x40u
#define ECAT_V2_PICLIENT_NEW_DATA 0x1000u

/* The master events of every bus cycle: the inputs are complete, and the
 * one the service's read client listens on. */
#define ECAT_V2_EVENT_INPUTS_COMPLETE 0x4003000Fu
#define ECAT_V2_EVENT_CYCLE 0x40160003u

/* A client of a configured master; flags bit 1 (2) a read client, else a
 * write client. It posts its handle into queue when an operation under way
 * ends and, a read client, each cycle it delivers new inputs. */
ECAT_API uint32_t EcatPIClientCreate(uint32_t master, uint32_t flags, uint32_t queue, uint32_t* client);
/* Maps bitSize image bits of the area from imageBitOffset to the delivery
 * buffer from localBitOffset: 0, 7 under way, or a mapping outside the image
 * sets "mapping failed" (and answers 0x8002). Only while detached. */
ECAT_API uint32_t EcatPIClientMapCustom(uint32_t client, uint32_t area, uint32_t imageBitOffset, uint32_t bitSize,
                                        uint32_t localBitOffset);
/* A read client delivers on the cycles whose master event matches one of
 * its listenings (as handler filters match); without any, every cycle. */
ECAT_API uint32_t EcatPIClientAddListenEvent(uint32_t client, uint32_t code, uint32_t mask);
ECAT_API uint32_t EcatPIClientListenPI(uint32_t client, uint32_t area, uint32_t bitOffset);
ECAT_API uint32_t EcatPIClientAttach(uint32_t client);
ECAT_API uint32_t EcatPIClientDetach(uint32_t client);
ECAT_API uint32_t EcatPIClientDestroy(uint32_t client);
/* Status bits and the result of the last operation; the new-data bit is
 * cleared by the read. */
ECAT_API uint32_t EcatPIClientGetStatus(uint32_t client, uint32_t* status, uint32_t* result);
ECAT_API uint32_t EcatPIClientGetDeliveryBufferSize(uint32_t client, uint32_t* size);
/* The client's delivery data into buffer, or buffer's into the client; a
 * size below the delivery size gives 0x8027 and copies nothing. */
ECAT_API uint32_t EcatPIClientGetDeliveryBuffer(uint32_t client, void* buffer, uint32_t size);
ECAT_API uint32_t EcatPIClientSetDeliveryBuffer(uint32_t client, const void* buffer, uint32_t size);
/* A write client's handed data reaches the image at the next cycle. */
ECAT_API uint32_t EcatPIClientUpdate(uint32_t client);

/* PI request status bit: finished. */
#define ECAT_V2_PIREQUEST_FINISHED 0x2u

/* One read or write of size bytes at offset bytes of the area in flags
 * (ECAT_V2_AREA_*; without one, reads take the inputs, writes the outputs),
 * done at the next bus cycle, when the request posts its handle. A write
 * takes its bytes at the call: bufferSize below size is refused (0x8027),
 * bufferSize 0 writes the first byte only (a state byte). 0x8002 outside the
 * image. */
ECAT_API uint32_t EcatPIRequestReadCreate(uint32_t master, uint32_t flags, uint32_t size, uint32_t offset,
                                          uint32_t queue, uint32_t* request);
ECAT_API uint32_t EcatPIRequestWriteCreate(uint32_t master, uint32_t flags, uint32_t size, uint32_t offset,
                                           const void* buffer, uint32_t bufferSize, uint32_t queue,
                                           uint32_t* request);
ECAT_API uint32_t EcatPIRequestGetStatus(uint32_t request, uint32_t* status, uint32_t* result);
/* A finished read's bytes; size below them gives 0x8027 and copies
 * nothing; *count the bytes copied. reserved is passed over. */
ECAT_API uint32_t EcatPIRequestGetData(uint32_t request, void* buffer, uint32_t size, uint32_t reserved,
                                       uint32_t* count);
ECAT_API uint32_t EcatPIRequestDestroy(uint32_t request);

/* --- Mailbox: CoE SDO requests ------------------------------------------ */

/* Mailbox request flags. */
#define ECAT_V2_MAILBOX_TAKES_DATA 0x10u
#define ECAT_V2_MAILBOX_RESPONSE 0x20u
#define ECAT_V2_MAILBOX_ERROR_DATA 0x40u
#define ECAT_V2_MAILBOX_FINISHED 0x80u

/* An upload of a slave's object entry, or a download of size bytes to it,
 * carried out at the bus cycle after the request's data is complete; the
 * request posts its handle into queue at each change of its flags. 0x800A
 * no slave with that fixed address. */
ECAT_API uint32_t EcatMailboxCoESDOUploadRequestCreate(uint32_t master, uint16_t fixedAddress, uint16_t index,
                                                       uint8_t subIndex, uint32_t queue, uint32_t* request);
ECAT_API uint32_t EcatMailboxCoESDODownloadRequestCreate(uint32_t master, uint16_t fixedAddress, uint16_t index,
                                                         uint8_t subIndex, uint32_t size, uint32_t queue,
                                                         uint32_t* request);
/* Kept and passed over: the model answers within a cycle. */
ECAT_API uint32_t EcatMailboxRequestSetTimeout(uint32_t request, uint32_t timeoutMs);
ECAT_API uint32_t EcatMailboxRequestSetChannel(uint32_t request, uint32_t channel);
ECAT_API uint32_t EcatMailboxRequestSetPriority(uint32_t request, uint32_t priority);
/* The result (0, or the failure of an aborted request) and the flags. */
ECAT_API uint32_t EcatMailboxRequestGetStatus(uint32_t request, uint32_t* result, uint32_t* flags);
/* Takes up to length bytes while the request takes data (*written may be
 * less: a partial take); last closes the data. */
ECAT_API uint32_t EcatMailboxRequestWrite(uint32_t request, const void* data, uint32_t length, uint32_t last,
                                          uint32_t* written);
/* The response, or the error data (the 4-byte SDO abort code, little-endian),
 * from where the last read ended; *read 0 at the end. */
ECAT_API uint32_t EcatMailboxRequestRead(uint32_t request, void* buffer, uint32_t size, uint32_t* read);
ECAT_API uint32_t EcatMailboxRequestReadErrorData(uint32_t request, void* buffer, uint32_t size, uint32_t* read);
/* Ends a request that has not finished: finished, result 0x8041. */
ECAT_API uint32_t EcatMailboxRequestAbort(uint32_t request);
ECAT_API uint32_t EcatMailboxRequestDestroy(uint32_t request);

/* --- Autoconfigurator --------------------------------------------------- */

/* Autoconfigurator status bits. */
#define ECAT_V2_AUTOCONFIG_RUNNING 0x1u
#define ECAT_V2_AUTOCONFIG_RUN_AGAIN 0x2u
#define ECAT_V2_AUTOCONFIG_EXPORTING 0x4u

/* Scans the modelled bus of master and exports it as an ENI document; posts
 * its handle into queue when a run ends. */
ECAT_API uint32_t EcatAutoconfiguratorCreate(uint32_t master, uint32_t queue, uint32_t* autoconfigurator);
/* The settings "cfg/ScanBusToggle" (a dword) and "cfg/slavelib" (a string,
 * at most 255 characters); node, reserved and flags are passed over. 0x8002
 * another path. */
ECAT_API uint32_t EcatAutoconfiguratorSetDword(uint32_t autoconfigurator, uint32_t node, const char* path,
                                               uint32_t reserved, uint32_t value, uint32_t flags);
ECAT_API uint32_t EcatAutoconfiguratorSetString(uint32_t autoconfigurator, uint32_t node, const char* path,
                                                uint32_t reserved, const char* value, uint32_t flags);
/* 7: the run ends at the next cycle; the status then asks for another run
 * (bit 1) until the bus's set number of runs is done, and the result word is
 * the outcome (0x8007 when there is no bus to scan). */
ECAT_API uint32_t EcatAutoconfiguratorRun(uint32_t autoconfigurator, uint32_t mode);
ECAT_API uint32_t EcatAutoconfiguratorGetStatus(uint32_t autoconfigurator, uint32_t* status, uint32_t* result);
/* After a successful run: the export starts from the document's beginning. */
ECAT_API uint32_t EcatAutoconfiguratorExportStart(uint32_t autoconfigurator, uint32_t flags);
/* At most capacity bytes of the document into buffer and *size; 0x8805 (and
 * *size 0) at its end. */
ECAT_API uint32_t EcatAutoconfiguratorExport(uint32_t autoconfigurator, void* buffer, uint32_t capacity,
                                             uint32_t* size);
ECAT_API uint32_t EcatAutoconfiguratorDestroy(uint32_t autoconfigurator);

#ifdef __cplusplus
}
#endif

#endif
