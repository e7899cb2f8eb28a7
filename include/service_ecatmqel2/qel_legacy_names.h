/* The legacy names of the plug-in for interface 2 that are not in the list
 * of interface 1.5 (no includes: the forwarding wrappers' tables are
 * generated from it beside the version-2 declarations). */
#ifndef SERVICE_ECATMQEL2_QEL_LEGACY_NAMES_H
#define SERVICE_ECATMQEL2_QEL_LEGACY_NAMES_H

/* The legacy names outside the list of interface 1.5, in no particular
 * order. X(name, parameter count): "Ecat"<name>, wrapper QEL<name>.
 * A(name, parameter count): "ApiEcat"<name>, wrapper QELApiEcat<name>.
 * N(name): "Ecat"<name>, which no master of this system exports and whose
 * parameters no caller fixes: its wrapper forwards whatever it is given
 * (0x8004 against this system's master). */
#define QEL2_LEGACY_ONLY(X, A, N)           \
  A(CheckSlaveFeatureByFixAddr, 4)          \
  A(GetSlaveMailBoxBridgeDataByFixAddr, 5)  \
  A(GetSlaveMailboxBridgeStateByFixAddr, 3) \
  A(InitSlaveMailBoxBridgeByFixAddr, 5)     \
  A(SetSlaveMailboxBridgeStateByFixAddr, 3) \
  X(GetInputs, 4)                           \
  X(GetOutputs, 4)                          \
  X(SetOutputs, 5)                          \
  X(SetOutputVariable, 4)                   \
  X(SoECommandAdd, 3)                       \
  N(SyncCreate)                             \
  N(SyncReset)                              \
  N(SyncWait)                               \
  N(SyncDestroy)

#endif
