/* Loading a configuration into a master: from a file, from a string in
 * chunks identified by a cookie, the read-back of the cached configuration,
 * the project file of a configuration tool, and the post-initialisation that
 * turns a loaded configuration into a master ready to start. The parsing is
 * the loader's (ecatloader.h).
 *
 * Users: the exported interface. Each load runs on the caller's thread; the
 * master is cleared (which needs ECAT_MASTER_LOCK and _EX free) and the
 * loader and post-initialisation then run under ECAT_MASTER_LOCK_EX. */
#ifndef ECAT_SRC_IMPL_ECATMASTERLOAD_H
#define ECAT_SRC_IMPL_ECATMASTERLOAD_H

#include <stdint.h>

#include "mprs/include/ecatmprs/ecatdesc.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the master and loads the file. 0x8015 null master or path; 0x802A
 * while the RT thread runs; 0x8008 not connected; the loader's code on a
 * failed load (the master keeps what was loaded); 0x802B when the document
 * configured no master ("Master/Info"): cleared again; 0x8082 without
 * slaves; else the post-initialisation's code. A failed or unconfigured
 * load traces "Unable to load configuration.". */
uint32_t EcatMasterInitFromFileA(EcatMaster* master, const char* path);
/* One chunk of a load from a string. The first chunk opens the load under
 * a new random cookie, written to *cookie; later chunks must bring that
 * cookie. A first chunk without a cookie pointer is taken only when it is
 * also final (0x8015 otherwise). The chunks are held and checked as XML
 * apart from the master, which shows nothing of the load until the final
 * chunk: then the master is cleared and the whole document loaded and
 * post-initialised, as a file is. A load that gets no chunk for the
 * time-out (30 s, counted from the end of its last chunk taken) is dropped
 * at the next load call; one whose chunks pass
 * 64 MiB in all is dropped at that chunk (0x802B, "Unable to load
 * configuration.", the master as it was). A chunk under the cookie of a
 * dropped load (timed out, too large, or cleared by another load; the last
 * eight are remembered) opens no load: 0x802B. A non-final chunk
 * returns 0. Codes: 0x8015 null master, or null text with a length;
 * 0x802F while the RT thread runs; 0x8008 not connected; 0x802B a missing
 * or wrong cookie while a load is open (the load stays open); 0x8006 a
 * chunk that is no XML, a root element other than "EtherCATConfig", a
 * final chunk that leaves the document incomplete, 0x8001 out of memory
 * (the load ends, the master stays as it was, "Unable to load
 * configuration."); after the final chunk the loader's code, 0x802B when
 * unconfigured ("Unable to load configuration."), 0x8082 without slaves or
 * the post-initialisation's code (all cleared, "Unable to load
 * configuration. Initialization error." for the last two). */
uint32_t EcatMasterLoadFromString(EcatMaster* master, const char* text, uint32_t length, uint8_t final,
                                  uint32_t* cookie);
/* Drops an open chunked load (its held text wiped, its cookie refused
 * from then on); the master is not touched. Clearing the master does this
 * too. */
void EcatMasterDropChunkLoad(EcatMaster* master);
/* The time-out of a chunked load without chunks, process-wide; 0 restores
 * the default of 30 s. For tests. */
void EcatMasterSetChunkLoadTimeoutMs(uint32_t ms);
/* The cached configuration text from offset (see EcatLoaderGetConfigAsString).
 * 0x803F while a chunked load is open; 0x8015 null master or length. */
uint32_t EcatMasterDownloadConfigAsString(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                          uint8_t* end);
/* One chunk of a project file. A first chunk opens the project load (0x8017
 * while one is open), a final one closes it; a failing chunk closes it with
 * "Unable to load project.". 0x8015 null master; 0x802F while the RT thread
 * runs; else the loader's code. */
uint32_t EcatMasterLoadProjectAsString(EcatMaster* master, const char* text, uint32_t length, uint8_t first,
                                       uint8_t final);
/* The stored project from offset. 0x8015 null master or length. */
uint32_t EcatMasterDownloadProjectAsString(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                           uint8_t* end);

/* After a complete load: diagnostic bits cleared; 0x8006 for a user entry
 * without a name, 0x9069 when already done; the process-image layout, the
 * slave-to-slave copy, the mailbox states (flag 0x40 when a cyclic command
 * reads them), the DC hook, the master acyclic frame and active-slave array,
 * the frame sizes (0 or above 1514: 1514; below 60: 60; the mailbox frame
 * size lowered to "scheduler.busload.bgsizelimit"), 0x8610 for a master
 * init command that does not fit, identification and hot connect, a rescan
 * period of 1 ms when unset, the send scheduler initialised and the cyclic
 * frames prepared (for the state 0 marks as unprepared), the external
 * drivers' slave records, every slave's post-initialisation. Returns the
 * first error. Under ECAT_MASTER_LOCK_EX of the caller. */
uint32_t EcatMasterPostInitSteps(EcatMaster* master);


#ifdef __cplusplus
}
#endif

#endif
