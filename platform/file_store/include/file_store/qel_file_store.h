/* Stand-in for the host's file manager (libfile_store): files known by a
 * 32-bit reference in a host registry, read in pieces at an offset, with
 * their size and CRC-32. Used by the fieldbus plug-ins (ENI files) and the
 * proxy server (INI and cam files). Here the files are byte strings a test
 * registers under a reference; the host's own store takes its place on the
 * target.
 *
 * Threads: every function may be called from any thread. A handle stays
 * valid until its file is unregistered. */
#ifndef FILE_STORE_QEL_FILE_STORE_H
#define FILE_STORE_QEL_FILE_STORE_H

#include <stdint.h>

#define QEL_FILE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QelRefRegistryEntity QelRefRegistryEntity;
typedef struct QelFile QelFile;

#define QEL_FILE_OK 0u
#define QEL_FILE_E_NULL 1u      /* a null registry or data with a size */
#define QEL_FILE_E_EXISTS 2u    /* the reference names a file already */
#define QEL_FILE_E_NO_MEMORY 3u

/* The file under reference in registry's store; null when there is none
 * (reference 0 never names a file). */
QEL_FILE_API QelFile* QelFileResolveRef(QelRefRegistryEntity* registry, uint32_t reference);
/* Copies up to n bytes from offset into buffer: the bytes copied, 0 at or
 * beyond the end and for a null file or buffer. */
QEL_FILE_API uint32_t QelFileRead(QelFile* file, void* buffer, uint32_t n, uint32_t offset);
/* The file's size in bytes; 0 for null. */
QEL_FILE_API uint32_t QelFileSize(QelFile* file);
/* CRC-32 of the whole file (IEEE 802.3: reflected polynomial 0x04C11DB7,
 * start and final xor 0xFFFFFFFF; "123456789" gives 0xCBF43926); 0 for
 * null. */
QEL_FILE_API uint32_t QelFileCrc32(QelFile* file);

/* Test side: a copy of size bytes under reference (not 0) in registry's
 * store; QEL_FILE_E_*. Unregistering frees the file (its handles become
 * invalid); an unknown reference does nothing. */
QEL_FILE_API uint32_t QelFileTestRegister(QelRefRegistryEntity* registry, uint32_t reference, const void* data,
                                          uint32_t size);
QEL_FILE_API void QelFileTestUnregister(QelRefRegistryEntity* registry, uint32_t reference);

#ifdef __cplusplus
}
#endif

#endif
