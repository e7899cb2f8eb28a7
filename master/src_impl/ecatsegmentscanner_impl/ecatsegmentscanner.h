/* Register and EEPROM access of a master: acyclic reads and writes of the
 * registers and the SII EEPROM of many slaves at once, by auto-increment
 * position or by fixed address, the slave count per side and the reset of
 * every port's loop control to automatic.
 *
 * Everything rests on one batch primitive: a list of per-slave requests
 * becomes one acyclic datagram per slave and chunk, all sent in one
 * synchronous send (priority 127), each expected back with working counter
 * 1. A batch over n slaves therefore costs one exchange, not n; the EEPROM
 * access costs one exchange per phase and poll.
 *
 * Users: the exported interface, the worker's bus scan and diagnostics,
 * distributed clocks and identification.
 *
 * Locks. Every operation holds "ECAT_SEGMENT_SCANNER" (recursive) for its
 * whole duration, so batches of different callers never interleave, and
 * blocks on synchronous sends: none may be called from the RT thread or the
 * driver's receive callback (0x8002 there). Callers may hold
 * "ECAT_MASTER_LOCK_EX" or "ECAT_MAILBOX_PROCESSING", never a lock ranked
 * after the scanner.
 *
 * Results. Per-slave result arrays are optional where named: a slave whose
 * entry already carries bit 0x8000 is left out, and the operation writes each
 * other slave's outcome there. Positions are bus positions 0, 1, ...; a null
 * position list means 0..count-1 and a position of 0xFFFF leaves that slave
 * out. Buffers hold count places back to back, one per slave, the slave at
 * index i in place i whether or not it is left out. Multi-byte register
 * values are copied as the wire has them (little-endian, as both targets). */
#ifndef ECAT_SRC_IMPL_ECATSEGMENTSCANNER_H
#define ECAT_SRC_IMPL_ECATSEGMENTSCANNER_H

#include <stddef.h>
#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

/* Registers. */
#define ECAT_REG_DL_INFO 0x0000u
#define ECAT_REG_LOOP_CONTROL 0x0101u
#define ECAT_REG_DL_STATUS 0x0110u
#define ECAT_REG_AL_STATUS 0x0130u
#define ECAT_REG_EEPROM_OWNERSHIP 0x0500u
#define ECAT_REG_EEPROM_CONTROL 0x0502u
/* Frame bytes a datagram of n data bytes needs beside them: Ethernet and
 * EtherCAT headers, datagram header and working counter. */
#define ECAT_REGISTER_FRAME_OVERHEAD 28u
/* Chunk size when the configuration names no frame size. */
#define ECAT_REGISTER_DEFAULT_CHUNK 1486u
/* Batch modes: 1 lets a batch whose working counters came back 1 for at
 * least one datagram count as done (see the primitive). */
#define ECAT_BATCH_MODE_PLAIN 0u
#define ECAT_BATCH_MODE_ANY 1u
/* Address modes of the EEPROM take and give-back. */
#define ECAT_ADDRESS_MODE_POSITION 0u
#define ECAT_ADDRESS_MODE_FIXED 1u

#ifdef __cplusplus
extern "C" {
#endif

/* One slave's part of a batch. */
typedef struct EcatSlaveMemoryRequest {
  uint8_t skip;      /* non-zero: leave this slave out */
  uint8_t command;   /* ECAT_CMD_APRD, _APWR, _FPRD or _FPWR */
  uint16_t address;  /* negative position (0, -1, ...) or fixed address */
  uint16_t reg;      /* ESC register offset */
  uint16_t length;   /* bytes to read or write */
  uint8_t* data;     /* read target or write source: the answer's bytes come
                        back into it (a write's are the same bytes) */
} EcatSlaveMemoryRequest;

#ifdef __cplusplus
static_assert(sizeof(void*) != 4 || sizeof(EcatSlaveMemoryRequest) == 12, "a request is 12 bytes on the target");
#else
_Static_assert(sizeof(void*) != 4 || sizeof(EcatSlaveMemoryRequest) == 12, "a request is 12 bytes on the target");
#endif

/* ---- Batch primitive ---- */

/* Sends every request that is not skipped (and whose result, with results,
 * has no bit 0x8000) as acyclic datagrams of at most the master's maximum
 * datagram data (1486 bytes when the configuration names none), register
 * and data advancing chunk by chunk, the caller's bytes used in place; one
 * synchronous send at priority 127 under ECAT_SEGMENT_SCANNER. With results:
 * each sent slave gets 0x801A when one of its datagrams came back with a
 * working counter other than 1, the send's own error when it failed
 * otherwise, else 0; the call returns 0 when at least one slave got a code
 * without bit 0x8000. Without results: the send's result, except that mode 1
 * turns 0x801A into 0 when at least one datagram came back with counter 1.
 * Codes: 0x8015 null master or requests; 0x8008 not connected; 0x8002 count
 * 0, nothing to send, more than 65535 datagrams, or a call from the RT thread
 * or the receive callback; 0x8001 without memory. Errors are traced
 * "Couldn't read/write slave memory: Error code 0x%04X." except while the
 * master stops. */
uint32_t EcatMasterSlaveMemoryReadWriteEx(EcatMaster* master, uint32_t count, EcatSlaveMemoryRequest* requests,
                                          uint32_t mode, uint32_t* results);
uint32_t EcatMasterSlaveMemoryReadWrite(EcatMaster* master, uint32_t count, EcatSlaveMemoryRequest* requests,
                                        uint32_t mode);

/* ---- Register blocks: one range, length bytes per slave, count x length
 * bytes in buffer. All check the frame-size limit first: the smaller
 * non-zero of "scheduler.busload.bgsizelimit" and the configuration's frame
 * size (none when both are 0); length + 28 above it is traced and gives
 * 0x8610. A length above 0xFFFF, a null buffer or count 0 give 0x8002. Reads
 * zero the buffer first. Otherwise the batch's codes. ---- */

/* APRD by position. */
uint32_t EcatReadRegisterMemoryFromSlavesEx(EcatMaster* master, uint16_t count, const uint16_t* positions,
                                            uint16_t reg, uint32_t length, uint8_t* buffer, uint32_t mode,
                                            uint32_t* results);
/* The same, mode 1 and no results. */
uint32_t EcatReadRegisterMemoryFromSlaves(EcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t reg,
                                          uint32_t length, uint8_t* buffer);
/* APWR by position, mode 1. */
uint32_t EcatWriteRegisterMemoryToSlaves(EcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t reg,
                                         uint32_t length, uint8_t* buffer, uint32_t* results);
/* FPRD and FPWR by fixed address, mode 1; a null address list or length 0
 * also gives 0x8002. */
uint32_t EcatReadRegisterMemoryFromSlavesByFixAddr(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                   uint16_t reg, uint32_t length, uint8_t* buffer, uint32_t* results);
uint32_t EcatWriteRegisterMemoryToSlavesByFixAddr(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                  uint16_t reg, uint32_t length, uint8_t* buffer, uint32_t* results);

/* ---- Status registers, output zeroed first, one entry per slave ---- */

/* DL status 0x0110 (2 bytes), DL information 0x0000-0x0009 (10 bytes), AL
 * status 0x0130 (1 byte) by position; the by-fixed-address reads are
 * commented "Read DL status" and "Read DL info" on the wire's commands.
 * Codes as the register reads. */
uint32_t EcatSSGetDLStatus(EcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t* out,
                           uint32_t* results);
uint32_t EcatSSGetDLInfo(EcatMaster* master, uint16_t count, const uint16_t* positions, EcatDLInfo* out,
                         uint32_t* results);
uint32_t EcatSSGetSlaveStateByPosAddr(EcatMaster* master, uint16_t count, const uint16_t* positions, uint8_t* out,
                                      uint32_t* results);
uint32_t EcatSSGetDLStatusByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses, uint16_t* out,
                                       uint32_t* results);
uint32_t EcatSSGetDLInfoByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses, EcatDLInfo* out,
                                     uint32_t* results);

/* ---- SII EEPROM ---- */

/* Takes the EEPROM from the slaves' PDI: reads 0x0500/0x0501 of every slave
 * into the master's ownership buffer; a slave whose 0x0500 is not 0xFF while
 * 0x0501 bit 0 is set (the PDI uses the EEPROM) is refused: without results
 * the call returns 0x803E before writing anything, with results that slave
 * gets 0x803E. The others get 0x0500 written with bit 0 cleared (0x0501 is
 * the PDI's and is not written). The read and the write are each sent again
 * while a frame of theirs is lost or not sent, one wait period apart (as the
 * reads below), up to "ss.eeprom.read_retries" passes. When nobody remains: 0x803E, but the read's 0x803D (frame lost) or
 * 0x8010 (not sent) when no slave was refused and one read failed so on
 * every pass; 0x8001 when the buffer cannot grow. addressMode 1: fixed
 * addresses (then required), else positions. */
uint32_t EcatReadEEPROMControlAndState(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                       uint32_t addressMode, uint32_t* results);
/* Gives it back: 0x0500 as read by the take, for every slave not left out,
 * sent again as the take's passes are. 0x8002 when count exceeds the slaves
 * of the last take. */
uint32_t EcatWriteEEPROMControl(EcatMaster* master, uint16_t count, const uint16_t* addresses, uint32_t addressMode,
                                uint32_t* results);

/* byteCount bytes from SII byte address byteAddress of every slave into its
 * place in buffer (count x byteCount bytes, zeroed first), in groups of 4
 * bytes (word address = byteAddress / 2 + 2 per group): idle check (by
 * position only), read command, data polls every wait period (cycle time,
 * else mailbox period, else 1 ms), each up to "ss.eeprom.read_retries"
 * passes; a group that ends in a command error (0x8807) is repeated for
 * those slaves at most 3 times. A slave that never gets ready gets 0x8031.
 * Codes: 0 when at least one slave was read; 0x8002 for an odd byte address,
 * count or byteCount 0, a null buffer (or null addresses by fixed address),
 * count x byteCount past 32 bits, every slave left out, or a call from the RT
 * thread or receive callback; 0x8008 not connected; the take's 0x803E (or
 * its read's 0x803D or 0x8010);
 * 0x8031 when every slave failed. The ownership bytes are restored. */
uint32_t EcatReadEEPROMMemoryBlockFromSlaves(EcatMaster* master, uint16_t count, const uint16_t* positions,
                                            uint32_t byteAddress, uint32_t byteCount, uint8_t* buffer,
                                            uint32_t* results);
uint32_t EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                        uint32_t byteAddress, uint32_t byteCount, uint8_t* buffer,
                                                        uint32_t* results);
/* Writes byteCount bytes (even, from an even byte address) of every slave's
 * place in buffer, word by word: control 0x0201, word address and data in one
 * datagram to 0x0502, then status polls every wait period up to
 * "ss.eeprom.write_retries" passes; a slave still busy gets 0x8039, one
 * whose answers all fail 0x8031. Afterwards the master is asked for a bus
 * rescan. Codes as the read (0x8039 or 0x8031 when every slave failed). */
uint32_t EcatWriteEEPROMMemoryBlockToSlaves(EcatMaster* master, uint16_t count, const uint16_t* positions,
                                           uint32_t byteAddress, uint32_t byteCount, const uint8_t* buffer,
                                           uint32_t* results);
uint32_t EcatWriteEEPROMMemoryBlockToSlavesByFixAddress(EcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                       uint32_t byteAddress, uint32_t byteCount, const uint8_t* buffer,
                                                       uint32_t* results);
/* Reads SII bytes 0-13 of every slave (allowed while the EEPROM reports
 * itself not loaded, which a bad checksum causes) and writes word 7 with
 * their CRC-8 (polynomial 0x07, start 0xFF, MSB first) in the low byte and 0
 * in the high byte. A null position list or count 0 gives 0x8002. */
uint32_t EcatUpdateEEPROMChecksum(EcatMaster* master, uint16_t count, const uint16_t* positions, uint32_t* results);
/* SII words 0-63 of every slave into out. Count 0 gives 0x8002. */
uint32_t EcatSegmentScannerSSGetSIIContentEnumByPosAddr(EcatMaster* master, uint16_t count, const uint16_t* positions,
                                                       ECAT_SII_CONTENT* out, uint32_t* results);

/* ---- Bus ---- */

/* Slaves on each side by a broadcast read of register 0x0000 ("Read slave
 * count", kept by the master), priority 128: the first adapter, and with
 * cable redundancy the second. A failed read is repeated, up to 4 attempts,
 * while the master's previous main-side count is non-zero; a side without a
 * successful read counts 0. Ports are reset to automatic first when
 * "ss.openports" is set and the RT thread does not run, or when
 * "master.startup.openports" is set and they were not reset since the start
 * (portsResetDone). The network state goes to its own field (atomically):
 * 0 without redundancy; else 1 the redundant side counts nobody, 2 only it
 * does, 3 both do; + 0x100 when the last successful read came back on the
 * unexpected adapter. A count that differs from the previous one of its side
 * resets the DC propagation delays (DC hook, mask 4). Outputs optional.
 * Result: without redundancy the main side's error; with it 0. 0x8015 null
 * master, 0x8002 from the RT thread or the receive callback. */
uint32_t EcatSSScanSlaveCount(EcatMaster* master, uint16_t* total, uint16_t* mainCount, uint16_t* redundantCount);
/* BWR of 0 to loop control 0x0101 ("Reset all ports to auto"), priority 128,
 * on the first adapter and with redundancy also on the second, repeated until
 * a pass's summed working counters equal the pass before (at least two
 * passes, at most 16). 0x8041 when the master stops meanwhile, else the last
 * send's result. */
uint32_t EcatSSResetPortsToAuto(EcatMaster* master);

/* Frees the ownership buffers and the slave-count command (master destroy). */
void EcatSegmentScannerRelease(EcatMaster* master);

#ifdef __cplusplus
}
#endif

#endif
