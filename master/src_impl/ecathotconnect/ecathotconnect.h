/* Hot connect: parts of the configured network may be absent, or plugged in
 * at another place of the line. The configured slaves are divided into
 * groups, from the ENI ("HotConnect" sections: a member count and the
 * group's identification commands) or, without those, from the slaves'
 * "Segment", "SegmentSubIndex" and "HotPlug" attributes; during validation
 * each group is searched for as a whole among the scanned positions before
 * the other slaves are matched (ecatexplicit.h), and accepted where its
 * members match and its first slave identifies itself.
 *
 * This build's hot-connect hook table (EcatMasterHotConnectHooksOfBuild), in
 * the full feature set only: the others have no groups. Groups are built by
 * the loader and after it (EcatHotConnectInitialize), and searched in the
 * worker's scan under its locks; no lock of their own. */
#ifndef ECAT_SRC_IMPL_ECATHOTCONNECT_H
#define ECAT_SRC_IMPL_ECATHOTCONNECT_H

#include <stdint.h>

#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One group, owned by its first slave (slave->hotConnectGroup). */
typedef struct EcatSlaveHotConnectGroup {
  uint8_t done;             /* chosen in the identification run at hand */
  uint16_t memberCount;
  EcatSlave** members;      /* memberCount entries, the owner first */
  uint8_t request[8];       /* alias identification of segment groups */
  uint8_t expected[8];
  uint8_t mask[8];
  EcatCommandContainer* commands; /* identification commands (init kind) */
} EcatSlaveHotConnectGroup;

extern const EcatHotConnectHooks kEcatHotConnectGroupHooks;

/* A zeroed group with an empty command container. 0, 0x8015, 0x8001. */
uint32_t EcatSlaveHotConnectGroupCreate(EcatSlaveHotConnectGroup** group);
/* Member array of count entries, new ones null; 0 frees it. 0, 0x8015,
 * 0x8001 (the array as it was). */
uint32_t EcatSlaveHotConnectGroupSetMembersCnt(EcatSlaveHotConnectGroup* group, uint16_t count);
uint16_t EcatSlaveHotConnectGroupGetMembersCnt(const EcatSlaveHotConnectGroup* group);
/* Appends a command (its reference passes to the group). 0, 0x8015, 0x8001. */
uint32_t EcatSlaveHotConnectGroupAddIdentifyCmd(EcatSlaveHotConnectGroup* group, EcatCommand* command);
/* Clears the owner's pointer, destroys the commands and the group. Null is
 * ignored. */
void EcatSlaveHotConnectGroupDestroy(EcatSlaveHotConnectGroup* group);

/* After a load: the members of the ENI groups, or the groups of the
 * segments. 0 done, 2 nothing to do (no slaves, or neither ENI groups nor a
 * non-zero "HotPlug"), 0x802B invalid configuration (traced), 0x8015 null,
 * 0x8001 (the group being built released). A segment numbering that starts
 * at 1 is accepted: segment 0 simply has no slaves. */
uint32_t EcatHotConnectInitialize(EcatMaster* master);
/* During validation: places the groups found on the bus (their first slave
 * not placed yet), the group with identification commands or more members
 * first; each is searched by sliding over the positions one at a time.
 * *found = slaves placed; always 1. */
uint32_t EcatHotConnectRunIdentification(EcatMaster* master, uint16_t* found);

#ifdef __cplusplus
}
#endif

#endif
