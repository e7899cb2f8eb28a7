/* Control interface of the version-2 master stand-in, for tests only. Tests
 * reach it in the library they loaded by name, with
 * dlopen("libecatmqel.so", RTLD_NOW | RTLD_NOLOAD) and dlsym, so that the
 * client under test and the test share one instance. Every function takes the
 * stand-in's lock; none may be called from a caller's own lock that a
 * stand-in call could wait behind. */
#ifndef ECATMQEL_V2_V2SIM_CONTROL_H
#define ECATMQEL_V2_V2SIM_CONTROL_H

#include <stdint.h>

#include <ecatmqel_v2/ecatmqel_v2.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Object families for v2sim_live. */
#define V2SIM_CONTEXT 1u
#define V2SIM_QUEUE 2u
#define V2SIM_MASTER 3u
#define V2SIM_HANDLER 4u
#define V2SIM_PROVIDER 5u
#define V2SIM_CONFIGURATOR 6u
#define V2SIM_PI_CLIENT 7u
#define V2SIM_PI_REQUEST 8u
#define V2SIM_MAILBOX 9u
#define V2SIM_AUTOCONFIGURATOR 10u

/* Lies, switched on and off with v2sim_lie. */
#define V2SIM_LIE_POST_TWICE 1u     /* completions post the handle twice */
#define V2SIM_LIE_POST_STALE 2u     /* completions post a stale handle instead */
#define V2SIM_LIE_NEVER_COMPLETE 3u /* operations under way stay under way */
#define V2SIM_LIE_POST_UNDERWAY 4u  /* a master operation under way posts its handle every cycle */

/* The named call's nth invocation from now (1: the next) returns result
 * without effect. 0x8002 for a name that is not an implemented call or
 * nth 0. */
ECAT_API uint32_t v2sim_inject(const char* call, uint32_t nth, uint32_t result);
/* For the six asynchronous master calls (create, attach, detach, start, stop,
 * destroy): each later call answers 7 and its operation ends at the count-th
 * bus cycle (0: done at once, the default). For any other implemented call:
 * its next count invocations answer 7 without effect. */
ECAT_API uint32_t v2sim_set_underway(const char* call, uint32_t count);
/* Invocations of the named call since the last reset (0x8002 for a name
 * that is not an implemented call). */
ECAT_API uint32_t v2sim_calls(const char* call, uint32_t* count);
/* Back to the defaults: no injections, no lies, under-way counts 0, init
 * parameters, CRC text and slave list as at load. Objects stay. */
ECAT_API void v2sim_reset(void);

/* Init parameters ("threads.count" default 2; the timed-send flags 0). */
ECAT_API uint32_t v2sim_set_init_parameter(const char* name, int32_t value);
/* CRC text, at most 63 characters (0x8027). */
ECAT_API uint32_t v2sim_set_crc(const char* text);
/* The modelled bus's slaves: fixed addresses and names (at most 63
 * characters each; at most 256 slaves), in configuration order. */
ECAT_API uint32_t v2sim_set_slaves(uint32_t count, const uint16_t* fixedAddresses, const char* const* names);

/* Runs count bus cycles now, in the calling thread. */
ECAT_API uint32_t v2sim_tick(uint32_t count);
/* A thread that runs one bus cycle every periodUs (0: the cycle time of the
 * last start of cyclic operation, else 1000). 0x803F when already running. */
ECAT_API uint32_t v2sim_cycle_start(uint32_t periodUs);
ECAT_API uint32_t v2sim_cycle_stop(void);

/* Segment mode: the master is backed by this system's master, opened from
 * the library at that path (RTLD_LOCAL), started from the INI text and
 * connected to the driver table given (a tagEcatDriver*, a simulated
 * segment in the caller's process). From then on its loads go to that
 * master too, its start and stop start and stop the master's cyclic
 * operation, whose external control task runs the stand-in's bus cycle:
 * the document's image bytes go both ways, the requested states go to the
 * master and its states come back in the state variables, and CoE
 * transfers run on the segment. One master at a time (0x803F); call
 * v2sim_cycle_start and v2sim_tick not at all meanwhile. Not under a lock
 * a stand-in call could wait behind. */
ECAT_API uint32_t v2sim_segment_open(uint32_t master, const char* library, const char* ini, void* driverTable);
/* Stops the master's cyclic operation, disconnects and frees it and stops
 * its library (which stays open); 0x8008 when no segment is open. */
ECAT_API uint32_t v2sim_segment_close(void);
/* Segment mode for a master the client creates itself: the first master
 * attached to an adapter while no segment is open gets the segment of
 * v2sim_segment_open with these arguments (a failed open fails the attach
 * with its code), and its destruction closes it. Null arguments disarm.
 * In segment mode, from the start of cyclic operation until the master's
 * task first runs, and while the master is below Safe-Operational (no
 * process data flows), the stand-in runs the master's cycle itself. */
ECAT_API uint32_t v2sim_segment_arm(const char* library, const char* ini, void* driverTable);

/* Live objects of a family; allocations the stand-in has made so far. */
ECAT_API uint32_t v2sim_live(uint32_t family);
ECAT_API uint64_t v2sim_allocations(void);
/* Process-image exchanges of a master so far. */
ECAT_API uint32_t v2sim_exchanges(uint32_t master, uint64_t* count);

/* Posts any key (a stale handle, a key twice) as the master would. */
ECAT_API uint32_t v2sim_post(uint32_t queue, uint32_t key);
/* A master's own event, sent to its handlers as a provider's would be. */
ECAT_API uint32_t v2sim_master_event(uint32_t master, uint32_t code, uint32_t parameter1, uint32_t parameter2,
                                     uint32_t parameter3);
ECAT_API uint32_t v2sim_lie(uint32_t lie, uint32_t on);

/* The 64-bit FNV-1a hash of the document a configurator of the master read
 * at its last detach (whatever its outcome). */
ECAT_API uint32_t v2sim_document_hash(uint32_t master, uint64_t* hash);
/* A named variable's bits as whole bytes from its first bit (at least
 * (bit size + 7) / 8 bytes, else 0x8027): set in its image, or read from it
 * (what a client or request wrote). 0x8007 unconfigured, 0x8400 no such
 * variable. */
ECAT_API uint32_t v2sim_set_variable(uint32_t master, const char* name, const void* bytes, uint32_t size);
ECAT_API uint32_t v2sim_get_variable(uint32_t master, const char* name, void* bytes, uint32_t size);
/* size bytes of an area's image (ECAT_V2_AREA_*) from offset: written from
 * bytes when write is nonzero, else read into bytes. 0x8002 outside it. */
ECAT_API uint32_t v2sim_image(uint32_t master, uint32_t area, uint32_t offset, void* bytes, uint32_t size,
                              uint32_t write);

/* The modelled bus of a configured master (0x8007 otherwise), reset by each
 * load. A state written to "Master.Control.RequestedState" (every slave
 * follows) or "<slave>.Control.RequestedState" is reached after cycles bus
 * cycles (default 3), "Transition.BusStatus" bit 0 set meanwhile; states
 * show in "Master.InfoData.CurrentState" and "<slave>.InfoData.State". */
ECAT_API uint32_t v2sim_set_state_cycles(uint32_t master, uint32_t cycles);
/* The next request of state by the master (fixedAddress 0) or a slave is
 * refused: the state stays, 0x10 shows in its state variable and the bus
 * status bit clears. State 0 refuses nothing. 0x800A no such slave. */
ECAT_API uint32_t v2sim_refuse_state(uint32_t master, uint16_t fixedAddress, uint8_t state);
/* Makes a slave a CiA 402 drive (needs PDO entries 0x6040 and 0x6041; slaves
 * with them are drives from the load) or a plain slave; in Op a drive's
 * status word follows its control word, its actual position (0x6064) the
 * target (0x607A) lagCycles behind (0..64, default 1) while enabled, and
 * 0x6061 echoes 0x6060. */
ECAT_API uint32_t v2sim_set_drive(uint32_t master, uint16_t fixedAddress, uint32_t drive, uint32_t lagCycles);
/* A slave's object entry: set from bytes (set nonzero; the entry's size or
 * less), or read into bytes (*size in: room, out: the value's length).
 * 0x8400 no such entry, 0x8027 too long or too little room. */
ECAT_API uint32_t v2sim_sdo_entry(uint32_t master, uint16_t fixedAddress, uint16_t index, uint8_t subIndex,
                                  void* bytes, uint32_t* size, uint32_t set);
/* The object's next uploads (download 0) or downloads (download 1) abort
 * with code (0: none). */
ECAT_API uint32_t v2sim_sdo_abort(uint32_t master, uint16_t fixedAddress, uint16_t index, uint32_t download,
                                  uint32_t code);
/* Mailbox writes take at most bytes each (0: all offered). */
ECAT_API uint32_t v2sim_mailbox_partial(uint32_t bytes);
/* The bus an autoconfigurator scans, as an ENI document (copied), and the
 * runs a scan takes (at least 1). Without one (length 0) it scans the
 * master's configuration: the document of its last successful load. */
ECAT_API uint32_t v2sim_set_bus(const void* eni, uint32_t length, uint32_t runs);

#ifdef __cplusplus
}
#endif

#endif
