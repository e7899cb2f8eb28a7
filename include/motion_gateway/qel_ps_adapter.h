/* Function-block adapters of the motion proxy server: each lets a server
 * state run one kind of block for a remote client without knowing the block.
 * The host builds its server states from the descriptors the getters below
 * return; the block type of a descriptor is the number the client puts in its
 * block list.
 *
 * A descriptor is constant (24 bytes on the 32-bit target). Create makes the
 * block in the registry and hands out its handle; SetInputParam copies the
 * client's input record into the block, Run runs it once, GetOutputParam
 * copies the block's outputs into the client's output record (bytes the
 * record does not name stay as they are); Release frees the block.
 *
 * Wire records are little-endian in the 32-bit layout of the target's public
 * records (64-bit values on 4-byte boundaries). Input record i of a block
 * takes the first bytes of the block's public record; on 64-bit builds the
 * adapters copy field by field, so pointer-sized fields never travel.
 *
 * Results: SetInputParam and GetOutputParam give QEL_PS_E_ARGUMENT (1) for a
 * null argument, else QEL_PS_OK; Create gives 1 for null arguments,
 * QEL_PS_E_NO_MEMORY (2) when an adapter's own block cannot be allocated and
 * QEL_PS_E_FB_CREATE (18) when the wrapped block's create function refuses.
 *
 * Threads: one block's Create, SetInputParam, Run, GetOutputParam and Release
 * run on one thread at a time (the server state's thread). The wrapped
 * adapters' per-cycle calls allocate nothing and take no lock. */
#ifndef QEL_MOTION_GATEWAY_QEL_PS_ADAPTER_H
#define QEL_MOTION_GATEWAY_QEL_PS_ADAPTER_H

#include <stdint.h>

#include "motion_gateway/qel_sm_memory.h"

/* Block types are below this. */
#define QEL_PS_FB_TYPES 95u

/* ErrorIDs of the adapters' own blocks. */
#define QEL_PS_FB_E_AXIS_INI 6u       /* axis create: file, parse or section */
#define QEL_PS_FB_E_NO_ENVIRONMENT 9u /* environment reconfigure without one */
#define QEL_PS_FB_E_CAM_READ 308u     /* cam create: a short read */
#define QEL_PS_FB_E_CAM_FILE 310u     /* cam create: no such file, or empty */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

typedef struct QelPsFbAdapter {
  uint32_t type; /* block type, below QEL_PS_FB_TYPES */
  uint32_t (*Create)(QelRefRegistryEntity* registry, void** handle);
  void (*Release)(void* handle);
  uint32_t (*SetInputParam)(void* handle, const void* input);
  uint32_t (*GetOutputParam)(void* handle, void* output);
  void (*Run)(void* handle);
} QelPsFbAdapter;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(QelPsFbAdapter) == 24, "adapter descriptor on the target");
#endif

/* Wrapped motion blocks (type in parentheses). */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbResetAdapter(void);                       /* 1 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbPowerAdapter(void);                       /* 2 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbHomeAdapter(void);                        /* 3 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbMoveAbsoluteAdapter(void);                /* 4 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbReadActualPositionAdapter(void);          /* 5 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbReadActualVelocityAdapter(void);          /* 6 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbReadAxisErrorAdapter(void);               /* 7 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbAddAxisToGroupAdapter(void);              /* 13 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbGroupEnableAdapter(void);                 /* 14 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbMoveVelocityAdapter(void);                /* 48 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbMoveRelativeAdapter(void);                /* 49 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbStopAdapter(void);                        /* 50 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbHaltAdapter(void);                        /* 51 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbReadStatusAdapter(void);                  /* 52 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbCombineAxesAdapter(void);                 /* 57 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbMoveContinuousAbsoluteAdapter(void);      /* 58 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbMoveContinuousRelativeAdapter(void);      /* 59 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbSetPositionAdapter(void);                 /* 60 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbGearInAdapter(void);                      /* 61 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbGearInPosAdapter(void);                   /* 62 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbGearOutAdapter(void);                     /* 63 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbAttachAdapter(void);                      /* 64 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbDetachAdapter(void);                      /* 65 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbCamInAdapter(void);                       /* 66 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbCamOutAdapter(void);                      /* 67 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbCamTableSelectAdapter(void);              /* 68 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbGroupDisableAdapter(void);                /* 70 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbUngroupAllAxesAdapter(void);              /* 71 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbGroupReadActualPositionAdapter(void);     /* 72 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbGroupReadActualVelocityAdapter(void);     /* 73 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbGroupReadActualAccelerationAdapter(void); /* 74 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbMoveLinearAbsoluteAdapter(void);          /* 75 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbMoveLinearRelativeAdapter(void);          /* 76 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbReadParameterAdapter(void);               /* 91 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbWriteParameterAdapter(void);              /* 92 */

/* Adapters with blocks of their own.
 *
 * Axis create (45). Input: Execute (8-bit) at 0, INI file reference at 4,
 * axis section name (128 characters, a terminator not needed) at 8. Output:
 * axis reference at 0, Done 4, Busy 5 (0), Error 6, ErrorID at 8. Execute
 * high parses the file (one Run) and creates the axis from the named
 * section (the next Run); ErrorID 6 for a file reference of 0, a file that
 * cannot be read or parsed, a section that is missing or no axis section,
 * else the kernel's answer. The service data records linked into an axis are
 * copied into one allocation kept for that axis until axis release (46)
 * releases it; the parsed file is released when Execute falls. An error
 * stays until Execute falls (the file is not parsed again in every cycle).
 *
 * Axis release (46). Input: Execute at 0, axis reference at 4. Output:
 * Done 0, Busy 1 (0), Error 2, ErrorID at 4. Done stays set once reached.
 *
 * Environment reconfigure (47). Input: Execute at 0, command slots (signed
 * 16-bit) at 2, forward cycles (signed 16-bit) at 4, cycle time in seconds
 * (64-bit) at 8. Output as for 46; ErrorID 9 without a motion environment,
 * else the environment's code. Done stays set once reached.
 *
 * Cam create (69). Input: cam file reference at 0, format at 4 (1 CSV text,
 * anything else the binary cam image), Execute at 8. Output: Done 0, Error 1,
 * ErrorID at 4, cam reference at 8. ErrorID 310 for an unresolved reference
 * or an empty file, 308 a short read, 258 no memory for the file, else the cam
 * table's code. The file's bytes stay with the block. An error stays until
 * Execute falls.
 *
 * Cam release (93). Input: cam reference at 0, Execute at 4. Output: Done 0,
 * Error 1, ErrorID at 4.
 *
 * Accumulating parameter read (94). Input: axis at 0, Enable at 4, parameter
 * number at 8. Output (376 bytes): Valid 0, Busy 1, Error 2, ErrorID at 4,
 * batch counter (low 16 bits) at 8, 0 at 12, 45 samples of 8 bytes at 16.
 * Every 45 valid readings without an error make one batch; a changed axis or
 * parameter number, or Enable low, restarts the batch. A reading that comes
 * while the batch holds 45 samples it could not hand over (the inner block
 * reported an error with it) is dropped: the batch keeps its first 45. */
QEL_PROXY_API const QelPsFbAdapter* QelFbAxisCreateAdapter(void);                 /* 45 */
QEL_PROXY_API const QelPsFbAdapter* QelFbAxisReleaseAdapter(void);                /* 46 */
QEL_PROXY_API const QelPsFbAdapter* QelFbEnvCreateAdapter(void);                  /* 47 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbCamRefCreateAdapter(void);              /* 69 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbCamRefReleaseAdapter(void);             /* 93 */
QEL_PROXY_API const QelPsFbAdapter* AXO_FbReadParameterAccumulativeAdapter(void); /* 94 */

#ifdef __cplusplus
}
#endif

#endif
