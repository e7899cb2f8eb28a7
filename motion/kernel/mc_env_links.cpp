// The environment's links between axes: a master axis is processed before
// the axes that follow it (see axo_env.h). Links change under the
// environment's cycle lock, so a cycle never sees half a change; the next
// Commit puts the axes list in order.
#include <algorithm>

#include "host_os/qel_osal.h"
#include "kernel/mc_axis.h"
#include "kernel/mc_env.h"

namespace {

class CycleSection {
 public:
  explicit CycleSection(const AxoEnvEntity* env) : handle_(env->cycleLock) { QelOsalCSEnter(handle_); }
  ~CycleSection() { QelOsalCSLeave(handle_); }
  CycleSection(const CycleSection&) = delete;
  CycleSection& operator=(const CycleSection&) = delete;

 private:
  QelOsalHandle handle_;
};

AxoAxis* AxisAt(AxoEnvListLink* link) { return *reinterpret_cast<AxoAxis**>(link + 1); }

// Moves link to just before position.
void MoveBefore(AxoEnvListLink* link, AxoEnvListLink* position) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = position;
  link->prev = position->prev;
  position->prev->next = link;
  position->prev = link;
}

}  // namespace

void ReorderAxesBuffers(AxoEnvEntity* environment) {
  if (environment == nullptr) return;
  AxoEnvList& list = environment->axes;
  AxoEnvListLink* const head = &list.head;
  // Every move puts a master before one of its followers; the links form no
  // loop, so the walk ends. The bound only guards against a damaged list.
  const std::uint64_t n = list.count;
  std::uint64_t steps = 4 * n * n * n + 16;
  AxoEnvListLink* node = head->prev;
  while (node != head && steps-- > 0) {
    const AxoAxis* axis = AxisAt(node);
    const std::uint32_t masters = std::min(axis->masterCount, AXO_AXIS_MAX_MASTERS);
    for (std::uint32_t i = 0; i < masters; ++i) {
      for (AxoEnvListLink* later = node->next; later != head; later = later->next) {
        if (AxisAt(later) == axis->masters[i]) {
          MoveBefore(later, node);
          break;
        }
      }
    }
    node = node->prev;
  }
}

extern "C" {

AxoEnvResult AXO_EnvLinkAxes(AxoEnvEntity* environment, AxoAxis* master, AxoAxis* slave) {
  if (environment == nullptr || master == nullptr || slave == nullptr) return AXO_ENV_E_LINK_REFUSED;
  CycleSection cycle(environment);
  if (!slave->AddMaster(master)) return AXO_ENV_E_LINK_REFUSED;
  environment->reorderPending = 1;
  return AXO_ENV_OK;
}

void AXO_EnvUnlinkAxis(AxoEnvEntity* environment, AxoAxis* slave) {
  if (environment == nullptr || slave == nullptr) return;
  CycleSection cycle(environment);
  slave->RemoveAllMasters();
}

AxoEnvResult AXO_EnvIsAxisLinked(AxoEnvEntity* environment, AxoAxis* axis, uint8_t* linked) {
  if (environment == nullptr || axis == nullptr || linked == nullptr) return AXO_ENV_E_SIZES;
  CycleSection cycle(environment);
  std::uint8_t found = 0;
  const AxoEnvListLink* const head = &environment->axes.head;
  for (AxoEnvListLink* link = head->next; link != head && found == 0; link = link->next) {
    if (AxisAt(link)->IsMyMaster(axis)) found = 1;
  }
  *linked = found;
  return AXO_ENV_OK;
}

}  // extern "C"
