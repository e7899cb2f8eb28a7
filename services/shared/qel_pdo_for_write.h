// Qel::PdoForWrite: one process-data write as both plug-ins queue it between
// the host's side and the cycle that puts it into the output image.
#ifndef SERVICES_SHARED_QEL_PDO_FOR_WRITE_H
#define SERVICES_SHARED_QEL_PDO_FOR_WRITE_H

#include <cstdint>

namespace Qel {

// bitSize bits of value (lowest first) at bitOffset of the output image.
struct PdoForWrite {
  uint32_t bitOffset;
  uint32_t bitSize;
  int32_t value;
};

}  // namespace Qel

#endif
