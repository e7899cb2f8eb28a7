// Configuration pools: copies, destruction, the empty-pool constructors and
// the default event-tracer pool. Memory comes from the host's OS layer.
#include <host_os/qel_osal.h>

#include "runtime/qel_cfg_pool_ops.h"

// On the 32-bit target an item is exactly its 32-bit words.
constexpr bool kWordsOf32Bits = sizeof(QelCfgWord) == 4;
static_assert(!kWordsOf32Bits || (sizeof(QelCfgValueItem) == 8 && sizeof(QelCfgReferenceItem) == 8),
              "tag and one word");
static_assert(!kWordsOf32Bits || (sizeof(QelCfgCallbackItem) == 12 && sizeof(QelCfgPairItem) == 12),
              "tag and two words");
static_assert(!kWordsOf32Bits || sizeof(QelCfgStaticPool) == 4 * (1 + QEL_CFG_STATIC_SLOTS + 1),
              "tag, 64 slots, terminator");
// Slots are reached by casting the words behind the tag to pointers, which works only if both have
// one size.
static_assert(sizeof(QelCfgWord) == sizeof(QelCfgWord*), "a word holds a pointer");

namespace {

QelCfgValueItem DefaultET_Capacity{0x601, 100};
QelCfgPairItem DefaultET_Filter{0x602, 0xF0000000u, 0};

// Shifting the processor number by 8 gives the pool's identifier: 0x6 becomes 0x600, the same as
// in CfgDefaultEventTracer.
QelCfgWord* EmptyPool(uint32_t processor) {
  return qel2::NewPool(processor << 8 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
}

}  // namespace

extern "C" {

// The slots not listed are zero, and the first of them ends the list.
QelCfgStaticPool CfgDefaultEventTracer = {
    0x10000600, {&DefaultET_Capacity.tag, &DefaultET_Filter.tag}};
QelCfgWord* EventTracerOutputDefault = &CfgDefaultEventTracer.tag;

// Null for a null pool as well as for lack of memory; leaf items stay shared with the source.
QelCfgWord* QELConfigurationPoolCreate(const QelCfgWord* pool) {
  QelCfgWord* copy = nullptr;
  return qel2::CfgCopy(pool, &copy) == ECAT_S_NOERROR ? copy : nullptr;
}

// An item without the heap flag is left alone together with what it holds, so a heap pool may list
// static items. Inner items go before the block that points to them.
void QELConfigurationItemDestroy(QelCfgWord* item) {
  if (item == nullptr || (*item & QEL_CFG_HEAP_FLAG) == 0) return;
  if ((*item & QEL_CFG_POOL_FLAG) != 0) {
    for (QelCfgWord** inner = qel2::Items(item); *inner != nullptr; ++inner) {
      QELConfigurationItemDestroy(*inner);
    }
  }
  QelOsalMemFree(item);
}

QelCfgWord* Param_EventHandler_Config_Create(void) { return EmptyPool(0x6); }
QelCfgWord* Param_Transaction_Config_Create(void) { return EmptyPool(0xC); }
QelCfgWord* Param_ENILoader_Config_Create(void) { return EmptyPool(0x4); }
QelCfgWord* Param_MasterState_Config_Create(void) { return EmptyPool(0x9); }
QelCfgWord* Param_PI_Config_Create(void) { return EmptyPool(0x8); }
QelCfgWord* Param_AcExport_Config_Create(void) { return EmptyPool(0xF); }
QelCfgWord* Param_Autoconfigurator_Config_Create(void) { return EmptyPool(0xE); }

}  // extern "C"
