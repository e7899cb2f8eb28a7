// Test support: a master record owned by the test, tracing everything.
#ifndef ECAT_TESTS_ECAT_MASTER_PTR_H
#define ECAT_TESTS_ECAT_MASTER_PTR_H

#include <memory>

#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_test {

struct MasterDeleter {
  void operator()(EcatMaster* master) const { EcatMasterDestroy(master); }
};
using MasterPtr = std::unique_ptr<EcatMaster, MasterDeleter>;

inline MasterPtr NewMaster() {
  MasterPtr master(EcatMasterCreate(nullptr));
  if (master != nullptr) TraceEverything(&master->trace);
  return master;
}

}  // namespace ecat_test

#endif
