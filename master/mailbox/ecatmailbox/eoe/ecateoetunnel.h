/* The master's EoE tunnel: the host's TAP device (the OS layer's
 * EcatEthernetDevice) through which the host takes part in the Ethernet
 * traffic of the EoE slaves. Every EoE slave's mailbox init counts one user;
 * the first brings the device up, the last takes it down. Frames the host
 * sends arrive on the device's reader thread and are distributed by
 * EcatMasterEoESend; frames switched to the host are written to the device.
 *
 * Users: created with the master through its EoE hooks (this folder's
 * EcatMasterEoeHooksOfBuild), used by the EoE blocks.
 *
 * Locking: users come and go at mailbox init and destroy (configuration
 * thread); the ready flag is read by the mailbox and reader threads
 * atomically. A device that cannot come up leaves the tunnel off: the EoE
 * slaves still switch among themselves and frames for the host are
 * dropped. */
#ifndef ECAT_MAILBOX_EOE_ECATEOETUNNEL_H
#define ECAT_MAILBOX_EOE_ECATEOETUNNEL_H

#include <stdint.h>

#include "ecat_osal_driver.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The device calls of the tunnel: the OS layer's TAP device unless a test
 * installs its own. */
typedef struct EcatEoETunnelDeviceLayer {
  EcatEthernetDevice* (*create)(void);
  void (*destroy)(EcatEthernetDevice* device);
  void (*setOwner)(EcatEthernetDevice* device, void* owner);
  void (*setSendCallBack)(EcatEthernetDevice* device, EcatEthernetSendCallBack callback);
  int32_t (*up)(EcatEthernetDevice* device);
  int32_t (*down)(EcatEthernetDevice* device);
  int32_t (*receive)(EcatEthernetDevice* device, const uint8_t* frame, uint16_t length);
  int32_t (*getHwAddr)(EcatEthernetDevice* device, uint8_t* out, uint32_t length);
} EcatEoETunnelDeviceLayer;

/* Installs layer (null: the OS layer's) and returns the previous one. Only
 * while no tunnel exists. */
const EcatEoETunnelDeviceLayer* EcatEoETunnelSetDeviceLayer(const EcatEoETunnelDeviceLayer* layer);

typedef struct EcatEoETunnel {
  const EcatEoETunnelDeviceLayer* layer; /* the one installed at init */
  EcatEthernetDevice* device;
  uint8_t mac[6];       /* read from the device when it came up */
  uint16_t users;       /* EoE slaves that brought it up */
  EcatMaster* master;
  uint8_t ready;        /* atomic: up with its MAC known */
} EcatEoETunnel;

/* The tunnel's device object (0x8001 without memory); the tunnel is not up.
 * 0x8015 null tunnel. */
uint32_t EcatEoETunnelInit(EcatEoETunnel* tunnel, EcatMaster* master);
/* One more user. The first brings the device up (0x900A), reads its MAC
 * (0x900B, the device down again), owns it and takes its frames. The mode
 * is not used. 0x8015 null tunnel or no device. */
uint32_t EcatEoETunnelDevUp(EcatEoETunnel* tunnel, uint32_t mode);
/* One user less: 0x900C without users; the last one takes the device down
 * (0x900D when that fails). */
uint32_t EcatEoETunnelDevDown(EcatEoETunnel* tunnel);
/* Every user at once (the master clears its slaves): the device goes down
 * and its reader thread ends before the EoE slaves are destroyed; their own
 * downs then find no users. 0, 0x900D when the device fails to go down,
 * 0x8015. Never under the slaves' lock: the reader may be waiting for it. */
uint32_t EcatEoETunnelDevDownAll(EcatEoETunnel* tunnel);
/* With users left the device goes down and "EcatEoETunnelUnInit: UsersCount
 * > 0." is written (warning); the device object is destroyed. */
void EcatEoETunnelUnInit(EcatEoETunnel* tunnel);
/* The device's send callback: a host frame to EcatMasterEoESend. */
void EcatEoETunnelSend(void* tunnel, uint16_t length, uint8_t* frame);
/* A frame for the host written to the device: 0, 0x9009 on failure, 0x801B
 * while the tunnel is not up, 0x8015. */
uint32_t EcatEoETunnelReceive(EcatEoETunnel* tunnel, uint16_t length, const uint8_t* frame);
/* 1 while up with its MAC known. */
uint8_t EcatEoETunnelIsReady(const EcatEoETunnel* tunnel);

#ifdef __cplusplus
}
#endif

#endif
