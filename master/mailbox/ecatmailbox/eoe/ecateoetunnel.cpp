// The EoE tunnel over the OS layer's TAP device and the master's hooks that
// create it with the master.
#include "mailbox/ecatmailbox/eoe/ecateoetunnel.h"

#include <string.h>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"

namespace {

// Joins the host's TAP device to the EoE blocks and keeps it up as long as it has users.
// EcatEoETunnelInit creates the device without raising it; the first EcatEoETunnelDevUp brings it
// up and sets the ready flag last, and each way down clears that flag before the device goes down.
// Host frames come in through the send callback and go on to EcatMasterEoESend, while frames for
// the host pass EcatEoETunnelReceive, which refuses them unless the flag is set. The master
// reaches this through the hook table, and device calls go through the layer captured at init.
const EcatEoETunnelDeviceLayer kOsLayer = {.create = EcatEthernetDeviceCreate,
                                           .destroy = EcatEthernetDeviceDestroy,
                                           .setOwner = EcatEthernetDeviceSetOwner,
                                           .setSendCallBack = EcatEthernetDeviceSetSendCallBack,
                                           .up = EcatEthernetDeviceUp,
                                           .down = EcatEthernetDeviceDown,
                                           .receive = EcatEthernetDeviceReceive,
                                           .getHwAddr = EcatEthernetDeviceGetHwAddr};
const EcatEoETunnelDeviceLayer* gLayer = &kOsLayer;

// The release store pairs with the acquire load in EcatEoETunnelIsReady: a thread that reads 1
// also sees the MAC written before it.
void SetReady(EcatEoETunnel* tunnel, uint8_t ready) { __atomic_store_n(&tunnel->ready, ready, __ATOMIC_RELEASE); }

// ---- The master's hooks: one tunnel per master ----

uint32_t HookInit(EcatMaster* master, EcatEoETunnel** tunnel) {
  *tunnel = nullptr;
  auto* created = static_cast<EcatEoETunnel*>(EcatMallocEx(sizeof(EcatEoETunnel)));
  if (created == nullptr) return ECAT_E_NOMEMORY;
  memset(created, 0, sizeof *created);
  const uint32_t code = EcatEoETunnelInit(created, master);
  if (code != ECAT_S_NOERROR) {
    // The caller's pointer is still null here, so a failed init leaves it nothing to release.
    EcatFreeEx(created);
    return code;
  }
  *tunnel = created;
  return ECAT_S_NOERROR;
}

void HookUninit(EcatEoETunnel* tunnel) {
  if (tunnel == nullptr) return;
  EcatEoETunnelUnInit(tunnel);
  EcatFreeEx(tunnel);
}

void HookDown(EcatEoETunnel* tunnel) { EcatEoETunnelDevDownAll(tunnel); }

const EcatEoeHooks kEoeHooks = {.init = HookInit, .uninit = HookUninit, .down = HookDown};

}  // namespace

extern "C" {

const EcatEoeHooks* EcatMasterEoeHooksOfBuild(void) { return &kEoeHooks; }

const EcatEoETunnelDeviceLayer* EcatEoETunnelSetDeviceLayer(const EcatEoETunnelDeviceLayer* layer) {
  // Returned so that a test can put it back. A tunnel already created keeps the table it took at
  // init.
  const EcatEoETunnelDeviceLayer* previous = gLayer;
  gLayer = layer != nullptr ? layer : &kOsLayer;
  return previous;
}

uint32_t EcatEoETunnelInit(EcatEoETunnel* tunnel, EcatMaster* master) {
  if (tunnel == nullptr) return ECAT_E_INVALIDPOINTER;
  tunnel->master = master;
  tunnel->users = 0;
  SetReady(tunnel, 0);
  // Kept per tunnel, so that the device is destroyed by the same layer that created it.
  tunnel->layer = gLayer;
  tunnel->device = tunnel->layer->create();
  return tunnel->device != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
}

uint32_t EcatEoETunnelDevUp(EcatEoETunnel* tunnel, uint32_t) {
  if (tunnel == nullptr || tunnel->device == nullptr) return ECAT_E_INVALIDPOINTER;
  // Later users are just counted. A failed start leaves the count at 0, so the next slave tries
  // again.
  if (tunnel->users == 0) {
    const EcatEoETunnelDeviceLayer* layer = tunnel->layer;
    if (layer->up(tunnel->device) != 0) return ECAT_E_EOEDEVUP;
    if (layer->getHwAddr(tunnel->device, tunnel->mac, sizeof tunnel->mac) != 0) {
      // The device is already up at this point and has to go down again, as no user will be
      // counted for it.
      layer->down(tunnel->device);
      return ECAT_E_EOEDEVHWADDR;
    }
    // The owner goes in before the callback, so that the first frame delivered already finds its
    // tunnel.
    layer->setOwner(tunnel->device, tunnel);
    layer->setSendCallBack(tunnel->device, EcatEoETunnelSend);
    SetReady(tunnel, 1);
  }
  ++tunnel->users;
  return ECAT_S_NOERROR;
}

uint32_t EcatEoETunnelDevDown(EcatEoETunnel* tunnel) {
  if (tunnel == nullptr) return ECAT_E_INVALIDPOINTER;
  if (tunnel->users == 0) return ECAT_E_EOENOUSERS;
  // With three users the first two calls only count down to 1; the third takes the device down.
  if (--tunnel->users != 0) return ECAT_S_NOERROR;
  SetReady(tunnel, 0);
  return tunnel->layer->down(tunnel->device) == 0 ? ECAT_S_NOERROR : ECAT_E_EOEDEVDOWN;
}

uint32_t EcatEoETunnelDevDownAll(EcatEoETunnel* tunnel) {
  if (tunnel == nullptr) return ECAT_E_INVALIDPOINTER;
  // Unlike EcatEoETunnelDevDown, having no users is a success here.
  if (tunnel->users == 0) return ECAT_S_NOERROR;
  tunnel->users = 0;
  SetReady(tunnel, 0);
  return tunnel->layer->down(tunnel->device) == 0 ? ECAT_S_NOERROR : ECAT_E_EOEDEVDOWN;
}

void EcatEoETunnelUnInit(EcatEoETunnel* tunnel) {
  if (tunnel == nullptr) return;
  if (tunnel->users > 0) {
    SetReady(tunnel, 0);
    tunnel->layer->down(tunnel->device);
    tunnel->users = 0;
    if (tunnel->master != nullptr)
      EcatErrorSetError(&tunnel->master->trace, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER, 0,
                        "EcatEoETunnelUnInit: UsersCount > 0.");
  }
  if (tunnel->layer != nullptr) tunnel->layer->destroy(tunnel->device);
  tunnel->device = nullptr;
}

void EcatEoETunnelSend(void* tunnel, uint16_t length, uint8_t* frame) {
  auto* t = static_cast<EcatEoETunnel*>(tunnel);
  // The send's result is dropped, as the callback has no way to report it.
  if (t != nullptr) EcatMasterEoESend(t->master, length, frame);
}

uint32_t EcatEoETunnelReceive(EcatEoETunnel* tunnel, uint16_t length, const uint8_t* frame) {
  if (tunnel == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatEoETunnelIsReady(tunnel) == 0) return ECAT_E_INVALIDSLAVESTATE;
  return tunnel->layer->receive(tunnel->device, frame, length) == 0 ? ECAT_S_NOERROR : ECAT_E_EOETUNNELWRITE;
}

uint8_t EcatEoETunnelIsReady(const EcatEoETunnel* tunnel) {
  return tunnel != nullptr ? __atomic_load_n(&tunnel->ready, __ATOMIC_ACQUIRE) : 0;
}

}  // extern "C"
