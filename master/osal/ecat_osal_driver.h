/* Built-in frame driver of the OS layer: the driver items behind the
 * network-adapter driver table, the device layer they reach the kernel frame
 * driver through, and the TAP device of the EoE tunnel. */
#ifndef ECAT_OSAL_DRIVER_H
#define ECAT_OSAL_DRIVER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ecat_osal.h"
#include "ecatmqel/ecat_driver.h"
#include "ecatmqel/ecat_ini.h"

#define ECAT_DRV_DEVICE_FOLDER "/dev/"
#define ECAT_DRV_ADAPTER_PREFIX "qel_"
#define ECAT_DRV_ATTACH_IOCTL 0x4004E565ul
#define ECAT_DRV_PATH_SIZE 16u       /* "/dev/" and a name of up to 10 characters */
#define ECAT_DRV_NAME_MAX 10u        /* longest adapter name that open accepts */
#define ECAT_DRV_LIST_MAX 9u         /* names one listing hands out */
#define ECAT_DRV_LIST_NAME_MAX 15u   /* longest listed name, in UTF-16 units */
#define ECAT_DRV_RX_BUFFER 2048u     /* receive thread's frame buffer */
#define ECAT_DRV_MIN_RECV_BUFFER 1514u /* a whole Ethernet frame without checksum */
#define ECAT_DRV_DEFAULT_PRIORITY 93
#define ECAT_MASTER_INI_DEFAULT "/etc/LinuxEcatQELMaster.ini"

#ifdef __cplusplus
extern "C" {
#endif

/* What a frame write hands the kernel frame driver: {0, length, address}. The
 * address is pointer-sized, so the record is 12 bytes only on 32-bit builds. */
typedef struct EcatDrvFrameDescriptor {
  uint32_t zero;
  uint32_t length;
  const void* frame;
} EcatDrvFrameDescriptor;
#if UINTPTR_MAX == 0xFFFFFFFF
#ifdef __cplusplus
static_assert(sizeof(EcatDrvFrameDescriptor) == 12, "frame descriptor is 12 bytes");
#else
_Static_assert(sizeof(EcatDrvFrameDescriptor) == 12, "frame descriptor is 12 bytes");
#endif
#endif

/* The system calls of the built-in driver. The default layer makes exactly
 * these calls on "/dev/"; tests and the stand-in layer replace it. */
typedef struct EcatDrvDeviceLayer {
  /* Calls each(name) for every entry of the device folder; 0, or -1 with errno
   * when the folder cannot be read. */
  int (*list)(void (*each)(const char* name, void* context), void* context);
  int (*open)(const char* path, int flags);
  int (*ioctl)(int fd, unsigned long request, unsigned long argument);
  ssize_t (*write)(int fd, const void* descriptor, size_t count);
  /* mode 0 returns at once, mode 1 waits for a frame (a layer of its own may
   * wait a bounded time). size is the buffer's room; the kernel frame driver
   * is given only the mode and needs room for a whole frame. Returns the
   * frame's length, 0 for none, negative on an error. */
  ssize_t (*read)(int fd, void* buffer, size_t size, int mode);
  int (*close)(int fd);
} EcatDrvDeviceLayer;

/* Installs layer (null: the default one) and returns the previous one. Only
 * while no item is open. */
const EcatDrvDeviceLayer* EcatDrvSetDeviceLayer(const EcatDrvDeviceLayer* layer);
const EcatDrvDeviceLayer* EcatDrvDefaultDeviceLayer(void);

/* 1 when name (UTF-16, null-terminated) is an adapter name that may reach
 * open(): "qel_" and at least one more character, at most 10 characters of
 * letters, digits, '_', '-' and '.', without "..". */
int EcatDrvAdapterNameIsValid(const EcatDrvChar* name);

/* The table of the built-in item with that key, made on first use. 0, or
 * 0x8001 and a null table without memory; 0x8015 for a null output. */
ECAT_OSAL_API uint32_t EcatDrvLookup(uint32_t key, tagEcatDriver** table);
/* Closes the item (the user data of a looked-up table) and frees it; the
 * key-0 item is only closed. 0x8015 null, 0x8002 an item the driver did not
 * make. */
ECAT_OSAL_API uint32_t EcatDrvDelete(void* item);
/* Library stop: closes every item and frees all but the key-0 item. */
ECAT_OSAL_API void EcatDrvDeleteAll(void);

/* Feeds the master's INI file (ECAT_MASTER_INI_FILE, else the default path)
 * and then a zero byte into engine. 0, 0x8015 or 0x8050. */
uint32_t EcatOsalParseMasterIniFile(EcatIniParserEx* engine);

/* Receive-thread priority the item's thread asked for (-1 before the thread
 * has chosen it); for tests. */
int32_t EcatDrvItemRxPriority(void* item);

/* ---- TAP device of the EoE tunnel. ---- */
typedef void (*EcatEthernetSendCallBack)(void* owner, uint16_t length, uint8_t* frame);
typedef struct EcatEthernetDevice EcatEthernetDevice;

ECAT_OSAL_API EcatEthernetDevice* EcatEthernetDeviceCreate(void);
ECAT_OSAL_API void EcatEthernetDeviceDestroy(EcatEthernetDevice* device);
ECAT_OSAL_API void EcatEthernetDeviceSetOwner(EcatEthernetDevice* device, void* owner);
ECAT_OSAL_API void EcatEthernetDeviceSetSendCallBack(EcatEthernetDevice* device, EcatEthernetSendCallBack callback);
/* 0, or -1 with nothing left open. */
ECAT_OSAL_API int32_t EcatEthernetDeviceUp(EcatEthernetDevice* device);
ECAT_OSAL_API int32_t EcatEthernetDeviceDown(EcatEthernetDevice* device);
ECAT_OSAL_API int32_t EcatEthernetDeviceReceive(EcatEthernetDevice* device, const uint8_t* frame, uint16_t length);
ECAT_OSAL_API int32_t EcatEthernetDeviceGetHwAddr(EcatEthernetDevice* device, uint8_t* out, uint32_t length);
/* Name the kernel gave the interface, empty while down (tests, logs). */
const char* EcatEthernetDeviceName(const EcatEthernetDevice* device);

#ifdef __cplusplus
}
#endif

#endif
