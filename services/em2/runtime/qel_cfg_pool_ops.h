/* The pool operations every processor of the runtime shares: one Find,
 * Append and Prepend for all of them. A failed allocation leaves the
 * caller's pool as it was and gives 0x8001. Built as a static library of
 * its own, linked into the plug-in (hidden there) and into its tests. */
#ifndef SERVICES_EM2_RUNTIME_QEL_CFG_POOL_OPS_H
#define SERVICES_EM2_RUNTIME_QEL_CFG_POOL_OPS_H

#include "service_ecatmqel2/qel_runtime.h"

namespace qel2 {

/* The item pointers behind a pool's tag, ending in null. */
QelCfgWord** Items(QelCfgWord* pool);
QelCfgWord* const* Items(const QelCfgWord* pool);
/* A new heap block {tag, null}; null when out of memory. */
QelCfgWord* NewPool(QelCfgWord tag);

/* The k-th item (from 0) whose identifier is id, tag flags ignored; null
 * when absent. A null pool is empty. */
QelCfgWord* CfgFind(const QelCfgWord* pool, uint32_t id, uint32_t k = 0);
/* Adds item last (Append) or first (Prepend, so that it wins over an item
 * of the same identifier). A static pool is first copied to the heap and
 * stays untouched. *pool may move: 0, 0x8001 (*pool unchanged), 0x8002 null
 * pool or item. */
uint32_t CfgAppend(QelCfgWord** pool, QelCfgWord* item);
uint32_t CfgPrepend(QelCfgWord** pool, QelCfgWord* item);
/* Takes the first item id out of *pool into *item (null when absent); the
 * caller owns it then. A static pool is first replaced by a heap copy
 * (*pool moves; the static one stays untouched). 0, 0x8001 (*pool
 * unchanged), 0x8002 null pool or slot. */
uint32_t CfgTake(QelCfgWord** pool, uint32_t id, QelCfgWord** item);
/* A heap copy into *copy: 0, 0x8001 (nothing left allocated), 0x8002. */
uint32_t CfgCopy(const QelCfgWord* pool, QelCfgWord** copy);

}  // namespace qel2

#endif
