/* Hot connect (see the header). */
#include "src_impl/ecathotconnect/ecathotconnect.h"

#include <string.h>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"
#include "src_impl/ecatexplicit/ecatexplicit.h"

namespace {

// Hot connect lets groups of configured slaves sit anywhere on the bus or be missing.
// EcatHotConnectInitialize prepares the groups once after a load: it fills the member arrays of
// groups the slaves already own, or else checks the segment numbering and builds one group per
// hot-pluggable segment. EcatHotConnectRunIdentification later picks the groups one after another
// and slides each over the scan records until all its members match. A group hangs on its first
// slave's hotConnectGroup, and its done flag is the only state kept between rounds of a run.
const EcatIniParams* ParamsOf(const EcatMaster* master) {
  return master->params != nullptr ? master->params : EcatGetINIParams();
}

// Gives the %s in the error texts a valid string for a slave without a name.
const char* NameOf(const EcatSlave* slave) { return slave->name != nullptr ? slave->name : ""; }

// Traces the text with the slave's name and hands back the code, so a check can refuse the
// configuration in one return statement.
uint32_t Invalid(EcatMaster* master, const char* format, const EcatSlave* slave) {
  EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, format, NameOf(slave));
  return ECAT_E_LOADCONFIGVERIFY;
}

bool HasGroup(const EcatSlave* slave) { return slave->hotConnectGroup != nullptr; }

// Step 3: the members of every ENI group are its owner and the slaves that
// follow it in the table.
uint32_t FillEniGroups(EcatMaster* master) {
  constexpr const char* kWrongCount =
      "Invalid configuration. HotConnect group contains invalid number of slaves starting with slave '%s'";
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlave* owner = master->slaves[i];
    EcatSlaveHotConnectGroup* group = owner->hotConnectGroup;
    if (group == nullptr) continue;
    const uint16_t count = group->memberCount;
    // The owner counts as a member, so at index 2 of 4 slaves at most 2 fit and a count of 3 is
    // refused. This bound also keeps slaves[i + k] below inside the table.
    if (count == 0 || group->members == nullptr || count > master->slaveCount - i)
      return Invalid(master, kWrongCount, owner);
    group->members[0] = owner;
    for (uint16_t k = 1; k < count; ++k) {
      EcatSlave* member = master->slaves[i + k];
      // A slave with a group of its own would end up in two groups, so overlapping ranges are
      // refused, and the error names the owner of the outer group.
      if (HasGroup(member)) return Invalid(master, kWrongCount, owner);
      group->members[k] = member;
    }
  }
  return ECAT_S_NOERROR;
}

// Step 4a: segments count up from 0 or 1, sub-indexes from 0 within each,
// and a segment keeps the "HotPlug" of its first slave.
uint32_t CheckSegments(EcatMaster* master) {
  const EcatSlave* first = master->slaves[0];
  if (first->segment > 1)
    return Invalid(master, "Invalid configuration. Wrong 'Segment' value is used for the slave '%s'", first);
  if (first->segmentSubIndex != 0)
    return Invalid(master, "Invalid configuration. Wrong 'SegmentSubIndex' value is used for the slave '%s'", first);
  // Head is the first slave of the current segment; it moves on only when the segment number goes
  // up by one.
  const EcatSlave* head = first;
  for (uint16_t i = 1; i < master->slaveCount; ++i) {
    const EcatSlave* previous = master->slaves[i - 1];
    const EcatSlave* slave = master->slaves[i];
    if (slave->segment == previous->segment) {
      if (slave->segmentSubIndex != previous->segmentSubIndex + 1)
        return Invalid(master, "Invalid configuration. Wrong 'SegmentSubIndex' value is used for the slave '%s'",
                       slave);
      if (slave->hotPlugGroup != head->hotPlugGroup)
        return Invalid(master, "Invalid configuration. Wrong 'HotPlug' value is used for the slave '%s'", slave);
    } else if (slave->segment == previous->segment + 1) {
      if (slave->segmentSubIndex != 0)
        return Invalid(master, "Invalid configuration. Wrong 'SegmentSubIndex' value is used for the slave '%s'",
                       slave);
      head = slave;
    } else {
      return Invalid(master, "Invalid configuration. Wrong 'Segment' value is used for the slave '%s'", slave);
    }
  }
  return ECAT_S_NOERROR;
}

// Fills the group's own byte arrays and adds two commands: a write that requests the alias word
// from the EEPROM, then a read whose answer is compared under the mask. For alias 7 the expected
// eight bytes end in 0x07, 0x00.
uint32_t AddAliasCommands(EcatMaster* master, EcatSlaveHotConnectGroup* group, uint16_t alias) {
  EcatExplicitEepromAliasData(alias, group->request, group->expected, group->mask);
  // No working counter, retries, cycle wait or comment: any answer with a
  // non-zero working counter is taken, and a mismatch is repeated until the
  // time-out.
  const EcatExplicitCommandSpec specs[] = {
      {ECAT_CMD_APWR, ECAT_EXPLICIT_REG_EEPROM_CONTROL, group->request, 6, nullptr, nullptr, 0, 0, -1, -1, 0, nullptr},
      {ECAT_CMD_APRD, ECAT_EXPLICIT_REG_EEPROM_CONTROL, nullptr, 8, group->expected, group->mask, 8,
       ParamsOf(master)->eepromValidateTimeout, -1, -1, 0, nullptr},
  };
  return EcatExplicitAddCommands(group->commands, specs, sizeof specs / sizeof specs[0]);
}

// Step 4b: a group for every segment whose first slave is hot-pluggable.
uint32_t BuildSegmentGroups(EcatMaster* master) {
  // Walks the table run by run. Segments 0,0,1,1,1 give a run of 2 at index 0 and a run of 3 at
  // index 2. This relies on CheckSegments having shown that each segment is one unbroken run.
  for (uint16_t i = 0; i < master->slaveCount;) {
    EcatSlave* head = master->slaves[i];
    uint16_t count = 1;
    while (i + count < master->slaveCount && master->slaves[i + count]->segment == head->segment) ++count;
    if (head->hotPlugGroup == 1) {
      EcatSlaveHotConnectGroup* group = nullptr;
      uint32_t code = EcatSlaveHotConnectGroupCreate(&group);
      if (code == ECAT_S_NOERROR) code = EcatSlaveHotConnectGroupSetMembersCnt(group, count);
      // Alias 0 adds no commands, so such a group is later accepted on its members' match alone.
      if (code == ECAT_S_NOERROR && head->alias != 0) code = AddAliasCommands(master, group, head->alias);
      if (code != ECAT_S_NOERROR) {
        // The group is not attached to its head yet, and it is still null if the creation failed.
        // Groups of earlier segments stay with their slaves.
        EcatSlaveHotConnectGroupDestroy(group);
        return code;
      }
      for (uint16_t k = 0; k < count; ++k) group->members[k] = master->slaves[i + k];
      head->hotConnectGroup = group;
    }
    i = static_cast<uint16_t>(i + count);
  }
  return ECAT_S_NOERROR;
}

bool HasCommands(const EcatSlaveHotConnectGroup* group) {
  return group->commands != nullptr && group->commands->count > 0;
}

// Step 2: the next group to search, or null when every one was.
EcatSlaveHotConnectGroup* Choose(EcatMaster* master) {
  // Each group is compared with the current candidate only, so table order matters. Two members
  // with commands followed by five without gives the five, by size; in the reverse order the two
  // win, by their commands. A tie keeps the earlier group.
  EcatSlaveHotConnectGroup* candidate = nullptr;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlaveHotConnectGroup* group = master->slaves[i]->hotConnectGroup;
    if (group == nullptr || group->done != 0) continue;
    if (candidate == nullptr || (HasCommands(group) && !HasCommands(candidate)) ||
        group->memberCount > candidate->memberCount)
      candidate = group;
  }
  // Marked before the search and whatever its outcome, so a group that is not found gets no second
  // try in this run.
  if (candidate != nullptr) candidate->done = 1;
  return candidate;
}

// Step 3: slides the group over the free positions, one at a time: a group
// of identical terminals behind another such terminal must still be found.
uint16_t Search(EcatMaster* master, EcatSlaveHotConnectGroup* group) {
  const uint16_t count = group->memberCount;
  EcatSlave* first = group->members != nullptr ? group->members[0] : nullptr;
  // A first slave that already has a position means the group is not searched again. The length
  // check skips a bus too short for the group.
  if (count == 0 || first == nullptr || first->activePosition != ECAT_SLAVE_NOT_PLACED || master->scanCount < count)
    return 0;
  for (uint16_t p = 0; p + count <= master->scanCount; ++p) {
    // All members must match in a row. For X, X, Y on a bus X, X, X, Y, position 0 matches only
    // two, and position 1 matches all three.
    if (EcatExplicitDoIndentification(master, group->members, 0, p, count, 0) != count) continue;
    // The identification commands run only where the members already match; if the first slave
    // does not identify itself, the slide goes on.
    if (HasCommands(group) && EcatExplicitDoSlaveIndentification(master, first, group->commands, p) == 0) continue;
    // Positions are assigned only after both checks, so a partial match leaves no member placed.
    for (uint16_t k = 0; k < count; ++k)
      EcatExplicitMarkTheSlave(master, group->members[k]->slaveIndex, static_cast<uint16_t>(p + k));
    return count;
  }
  return 0;
}

}  // namespace

extern "C" {

const EcatHotConnectHooks kEcatHotConnectGroupHooks = {.groupCreate = EcatSlaveHotConnectGroupCreate,
                                                       .groupDestroy = EcatSlaveHotConnectGroupDestroy,
                                                       .groupSetMembersCnt = EcatSlaveHotConnectGroupSetMembersCnt,
                                                       .groupGetMembersCnt = EcatSlaveHotConnectGroupGetMembersCnt,
                                                       .groupAddIdentifyCmd = EcatSlaveHotConnectGroupAddIdentifyCmd,
                                                       .initialize = EcatHotConnectInitialize,
                                                       .runIdentification = EcatHotConnectRunIdentification};

const EcatHotConnectHooks* EcatMasterHotConnectHooksOfBuild(void) { return &kEcatHotConnectGroupHooks; }

uint32_t EcatSlaveHotConnectGroupCreate(EcatSlaveHotConnectGroup** group) {
  if (group == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* created = static_cast<EcatSlaveHotConnectGroup*>(EcatMallocEx(sizeof(EcatSlaveHotConnectGroup)));
  if (created == nullptr) return ECAT_E_NOMEMORY;
  // SetMembersCnt relies on the null array and zero count when it first grows the group.
  memset(created, 0, sizeof *created);
  if (EcatCommandContainerCreate(ECAT_CONTAINER_OWNS, &created->commands) != ECAT_S_NOERROR) {
    EcatFreeEx(created);
    return ECAT_E_NOMEMORY;
  }
  *group = created;
  return ECAT_S_NOERROR;
}

uint32_t EcatSlaveHotConnectGroupSetMembersCnt(EcatSlaveHotConnectGroup* group, uint16_t count) {
  if (group == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0) {
    EcatFreeEx(group->members);
    group->members = nullptr;
    group->memberCount = 0;
    return ECAT_S_NOERROR;
  }
  // Kept in a local until it is known to be valid, so a failure leaves the group with its old
  // array and count.
  auto* members = static_cast<EcatSlave**>(EcatReallocEx(group->members, sizeof(EcatSlave*) * count));
  if (members == nullptr) return ECAT_E_NOMEMORY;
  // Growing from 2 to 5 clears entries 2 to 4; shrinking clears nothing.
  for (uint16_t k = group->memberCount; k < count; ++k) members[k] = nullptr;
  group->members = members;
  group->memberCount = count;
  return ECAT_S_NOERROR;
}

uint16_t EcatSlaveHotConnectGroupGetMembersCnt(const EcatSlaveHotConnectGroup* group) {
  return group != nullptr ? group->memberCount : uint16_t{0};
}

uint32_t EcatSlaveHotConnectGroupAddIdentifyCmd(EcatSlaveHotConnectGroup* group, EcatCommand* command) {
  if (group == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatCommandContainerAddCmd(group->commands, command) == ECAT_S_NOERROR ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
}

void EcatSlaveHotConnectGroupDestroy(EcatSlaveHotConnectGroup* group) {
  if (group == nullptr) return;
  // The owner's pointer is cleared only if it still refers to this group. The first member is read
  // here, so it must be null or a slave that still exists.
  if (group->members != nullptr && group->memberCount > 0 && group->members[0] != nullptr &&
      group->members[0]->hotConnectGroup == group)
    group->members[0]->hotConnectGroup = nullptr;
  EcatCommandContainerDestroy(group->commands);
  EcatFreeEx(group->members);
  EcatFreeEx(group);
}

uint32_t EcatHotConnectInitialize(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // CheckSegments reads slaves[0] without a check of its own and depends on this return.
  if (master->slaveCount == 0) return ECAT_S_NOMOREITEMS;
  bool eniGroups = false;
  bool hotPlug = false;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    eniGroups = eniGroups || HasGroup(master->slaves[i]);
    hotPlug = hotPlug || master->slaves[i]->hotPlugGroup != 0;
  }
  // One ENI group is enough to decide: the segment and HotPlug values are then neither checked nor
  // used.
  if (eniGroups) return FillEniGroups(master);
  if (!hotPlug) return ECAT_S_NOMOREITEMS;
  // The whole numbering is checked before anything is built, so a refused one creates no groups.
  const uint32_t code = CheckSegments(master);
  return code != ECAT_S_NOERROR ? code : BuildSegmentGroups(master);
}

uint32_t EcatHotConnectRunIdentification(EcatMaster* master, uint16_t* found) {
  if (found != nullptr) *found = 0;
  if (master == nullptr || found == nullptr) return 1;
  // Flags left from an earlier run would make Choose skip those groups, so each run starts by
  // clearing them.
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i]->hotConnectGroup != nullptr) master->slaves[i]->hotConnectGroup->done = 0;
  // Counts slaves, not groups: placing a group of 3 and one of 2 gives 5.
  uint16_t placed = 0;
  // Each round marks one group done, so this ends after the last group.
  for (EcatSlaveHotConnectGroup* group = Choose(master); group != nullptr; group = Choose(master))
    placed = static_cast<uint16_t>(placed + Search(master, group));
  *found = placed;
  return 1;
}

}  // extern "C"
