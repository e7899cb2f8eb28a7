// Stand-in for the simulation drive profile: a fixed set of drive models
// behind one drive-profile object (see README.md).
#include "drive_simulation/drive_sim.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "host_os/qel_osal.h"

// Simulates a set of drives behind one profile object, which shares a single memory block with its
// drives and their kept output records. Attach hands out a free drive with default settings, and
// read and write find that drive again by its context pointer. A write moves the raw position and
// adds a sample to a ring; a read answers from the sample lagCycles writes back. Model, faults and
// item scripts are set per drive and shape the exchanges that follow. Nothing here takes a lock,
// so the caller has to order calls on one object.
struct QelDriveSimDrive {
  // The context record, 56 bytes: the part the kernel knows, then our own.
  AxoDriveProfileContext context;
  std::uint32_t tag;
  std::uint32_t index;
  std::uint8_t reserved[24];

  QelDriveSim* sim;
  bool attached;
  std::uint32_t data;
  QelDriveSimModel model;
  QelDriveSimFaults faults;
  // Motion: the raw counter, the integration's fraction of an increment,
  // and the samples of the last writes for the lag.
  std::uint32_t position;
  double fraction;
  struct Sample {
    std::uint32_t position;
    std::int32_t velocity;
  } line[QEL_DRIVE_SIM_MAX_LAG + 1];
  // Index of the newest sample in line; sim_write advances it before it stores.
  std::uint32_t head;
  std::int32_t power;
  std::uint64_t writes;
  // This drive's share of the block, record_count records long. With record_count 0 it must not be
  // read through.
  AxoDriveOutputRecord* kept;
  // Scripted items: the scripts, the exchanges in a row each item has been
  // requested, the targets the drive took, and the log of transfers.
  bool scripted;
  QelDriveSimItemScript inputScript[AXO_DRIVE_INPUT_ITEMS];
  QelDriveSimItemScript outputScript[AXO_DRIVE_OUTPUT_ITEMS];
  std::uint32_t inputAsked[AXO_DRIVE_INPUT_ITEMS];
  std::uint32_t outputAsked[AXO_DRIVE_OUTPUT_ITEMS];
  // Last mode target the scripted drive confirmed; reads give it back as the actual mode.
  std::int32_t modeTaken;
  std::int32_t methodTaken;
  std::uint64_t reads;
  std::uint64_t transfers;
  QelDriveSimTransfer log[QEL_DRIVE_SIM_TRANSFERS];
};

struct QelDriveSim {
  AxoDriveProfile profile;
  std::uint32_t drive_count;
  std::uint32_t record_count;
  // A result other than 0 is returned by the next attach, which then clears it.
  std::uint32_t refuse_attach;
  std::uint32_t attaches;
  std::uint32_t releases;
  QelDriveSimDrive* drives;
};

namespace {

// The kind value doubles as the record's size, so the fields ahead of sim must fill exactly that
// many bytes.
static_assert(offsetof(QelDriveSimDrive, sim) == AXO_DRIVE_CONTEXT_KIND, "the context record is 56 bytes");
// sim_attach casts the profile pointer straight to QelDriveSim, which holds only at offset 0.
static_assert(offsetof(QelDriveSim, profile) == 0);

constexpr std::uint32_t kDriveTag = 0x51445356;  // "VSDQ"
constexpr std::uint32_t kMaxDrives = 4096;
constexpr std::uint64_t kMaxBytes = 256u << 20;

constexpr QelDriveSimModel kDefaultModel = {0, 0, 0.001, 1};

// Rounds up to a multiple of to: 13 with 8 gives 20 / 8 * 8 = 16, and 16 stays 16.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Fills the whole ring with the start position at rest, so a lagged read before enough writes have
// come gives the start position and not an old sample.
void restart(QelDriveSimDrive& d) {
  d.position = static_cast<std::uint32_t>(d.model.startPositionRaw);
  d.fraction = 0.0;
  for (auto& s : d.line) s = {d.position, 0};
  d.head = 0;
}

QelDriveSimDrive* drive_of(QelDriveSim* sim, void* context) {
  if (sim == nullptr || context == nullptr) return nullptr;
  // Only addresses of the object's own drives are looked at.
  const auto at = reinterpret_cast<std::uintptr_t>(context);
  const auto first = reinterpret_cast<std::uintptr_t>(sim->drives);
  if (at < first) return nullptr;
  const std::uintptr_t offset = at - first;
  // The context is a drive's first member, so a valid address lies a whole number of drives from
  // the start. An address inside a drive leaves a remainder and gives null.
  if (offset % sizeof(QelDriveSimDrive) != 0 || offset / sizeof(QelDriveSimDrive) >= sim->drive_count) return nullptr;
  QelDriveSimDrive* d = &sim->drives[offset / sizeof(QelDriveSimDrive)];
  return d->attached ? d : nullptr;
}

std::int32_t clamp_to_int32(double v) {
  // The negated comparison also catches NaN, which becomes the minimum; lround below then sees
  // only values that fit.
  if (!(v > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::lround(v));
}

// Old log entries stay in memory, but with transfers at 0 QelDriveSimTransferAt no longer gives
// them out. The write count is kept.
void forget_script_state(QelDriveSimDrive& d) {
  for (auto& n : d.inputAsked) n = 0;
  for (auto& n : d.outputAsked) n = 0;
  d.modeTaken = d.methodTaken = 0;
  d.reads = 0;
  d.transfers = 0;
}

// The status a scripted drive gives a requested item in this exchange: 0
// while its count runs, then its answer.
std::uint8_t scripted_status(const QelDriveSimItemScript& script, std::uint32_t& asked) {
  ++asked;
  // With confirmAfter 2 the first two requests in a row stay idle and the third gets the answer;
  // with 0 the first one does.
  if (asked <= script.confirmAfter) return AXO_DRIVE_ITEM_IDLE;
  return script.fail != 0 ? AXO_DRIVE_ITEM_FAILED : AXO_DRIVE_ITEM_VALID;
}

void log_transfer(QelDriveSimDrive& d, bool output, std::uint32_t item, const AxoDriveItem& it) {
  if (it.request2 != 0) return;  // an item transferred every cycle
  // The last field is the count of finished writes. For an output entry that is the index of the
  // write under way, as sim_write counts up only later, so it fits QelDriveSimWrittenRecord.
  d.log[d.transfers % QEL_DRIVE_SIM_TRANSFERS] = {static_cast<std::uint8_t>(output ? 1 : 0),
                                                 static_cast<std::uint8_t>(item), it.value, d.writes};
  ++d.transfers;
}

// Input items of a scripted drive; value is the model's.
void read_scripted(QelDriveSimDrive& d, std::uint32_t i, AxoDriveItem& item, std::int32_t value) {
  if (item.request != 1) {
    // A single exchange without the request starts the count again.
    d.inputAsked[i] = 0;
    item.status = AXO_DRIVE_ITEM_IDLE;
    return;
  }
  const QelDriveSimItemScript& script = d.inputScript[i];
  std::uint8_t status = scripted_status(script, d.inputAsked[i]);
  // A forced status wins over the script, but the script's count has already moved on.
  if (d.faults.forcedStatus[i] != 0) status = d.faults.forcedStatus[i];
  item.status = status;
  // Without a valid status the item keeps the value it had before, and nothing is logged.
  if (status != AXO_DRIVE_ITEM_VALID) return;
  if (i == 1) value = d.modeTaken;    // applicationModeActual
  if (i == 8) value = d.methodTaken;  // homingMethodActual
  // The script's value overrides even the taken mode and method. reads counts finished reads, so
  // with valueAfter 3 the first three reads give the model's value and the fourth the script's.
  if (script.hasValue != 0 && d.reads >= script.valueAfter) value = script.value;
  item.value = value;
  log_transfer(d, false, i, item);
}

void write_scripted(QelDriveSimDrive& d, AxoDriveOutputRecord& record) {
  for (std::uint32_t i = 0; i < AXO_DRIVE_OUTPUT_ITEMS; ++i) {
    AxoDriveItem& item = AxoDriveOutputItem(record, i);
    if (item.request != 1) {
      d.outputAsked[i] = 0;
      item.status = AXO_DRIVE_ITEM_IDLE;
      continue;
    }
    item.status = scripted_status(d.outputScript[i], d.outputAsked[i]);
    // A target that is still idle or has failed is not taken, so the mode and method read back
    // stay at the last confirmed ones.
    if (item.status != AXO_DRIVE_ITEM_VALID) continue;
    if (&item == &record.applicationModeTarget) d.modeTaken = item.value;
    if (&item == &record.homingMethodTarget) d.methodTaken = item.value;
    log_transfer(d, true, i, item);
  }
}

std::uint32_t sim_attach(AxoDriveProfile* profile, void** context, std::uint32_t data) {
  if (profile == nullptr || context == nullptr) return QEL_DRIVE_SIM_E_ARGUMENT;
  auto* sim = reinterpret_cast<QelDriveSim*>(profile);
  // The refusal comes before the search, so it uses up no drive and leaves *context as it was.
  if (sim->refuse_attach != 0) {
    const std::uint32_t result = sim->refuse_attach;
    sim->refuse_attach = 0;
    return result;
  }
  for (std::uint32_t i = 0; i < sim->drive_count; ++i) {
    QelDriveSimDrive& d = sim->drives[i];
    if (d.attached) continue;
    d.context = {AXO_DRIVE_CONTEXT_KIND, 0, 0, {}, 0, 0.0};
    d.tag = kDriveTag;
    d.attached = true;
    d.data = data;
    d.model = kDefaultModel;
    d.faults = {};
    d.power = 0;
    d.writes = 0;
    d.scripted = false;
    for (auto& script : d.inputScript) script = {};
    for (auto& script : d.outputScript) script = {};
    forget_script_state(d);
    // Must follow the model assignment, because the start position comes from the model.
    restart(d);
    ++sim->attaches;
    *context = &d.context;
    return QEL_DRIVE_SIM_OK;
  }
  return QEL_DRIVE_SIM_E_NO_DRIVE;
}

std::uint32_t sim_release(void** context) {
  if (context == nullptr || *context == nullptr) return QEL_DRIVE_SIM_E_ARGUMENT;
  auto* d = static_cast<QelDriveSimDrive*>(*context);
  // No profile is passed here, so the drive is recognised by its own fields. The tag outlives a
  // release; attached is what turns down a second release through a copied pointer.
  if (d->context.kind != AXO_DRIVE_CONTEXT_KIND || d->tag != kDriveTag || !d->attached) {
    return QEL_DRIVE_SIM_E_CONTEXT;
  }
  d->attached = false;
  ++d->sim->releases;
  *context = nullptr;
  return QEL_DRIVE_SIM_OK;
}

std::uint32_t sim_read(std::uintptr_t argument, void* context, AxoDriveInputRecord* record) {
  auto* sim = reinterpret_cast<QelDriveSim*>(argument);
  if (record == nullptr) return QEL_DRIVE_SIM_E_ARGUMENT;
  QelDriveSimDrive* d = drive_of(sim, context);
  if (d == nullptr) return QEL_DRIVE_SIM_E_CONTEXT;
  // A scripted failure returns before any item is touched and does not count as a read.
  if (d->faults.readResult != 0) return d->faults.readResult;
  // Adding the ring size first keeps the unsigned index from going below zero: head 0 with lag 1
  // gives size - 1, the last slot. This relies on the lag limit in QelDriveSimSetModel.
  const auto& sample = d->line[(d->head + QEL_DRIVE_SIM_MAX_LAG + 1 - d->model.lagCycles) % (QEL_DRIVE_SIM_MAX_LAG + 1)];
  for (std::uint32_t i = 0; i < AXO_DRIVE_INPUT_ITEMS; ++i) {
    AxoDriveItem& item = AxoDriveInputItem(*record, i);
    // A scripted drive has to see unrequested items too, to reset their counts.
    if (item.request != 1 && !d->scripted) continue;
    std::int32_t value = 0;
    if (&item == &record->faultState) value = d->faults.faultState;
    if (&item == &record->errorState) value = d->faults.errorState;
    if (&item == &record->powerInhibit) value = d->faults.powerInhibit;
    if (&item == &record->actualPower) value = d->power;
    if (&item == &record->actualPositionRaw) value = static_cast<std::int32_t>(sample.position);
    if (&item == &record->actualVelocityRaw) value = sample.velocity;
    if (d->scripted) {
      read_scripted(*d, i, item, value);
      continue;
    }
    item.value = value;
    // Unlike a scripted drive, this one writes the value even when the forced status is not valid.
    item.status = d->faults.forcedStatus[i] != 0 ? d->faults.forcedStatus[i] : AXO_DRIVE_ITEM_VALID;
  }
  ++d->reads;
  return QEL_DRIVE_SIM_OK;
}

std::uint32_t sim_write(std::uintptr_t argument, void* context, AxoDriveOutputRecord* record) {
  auto* sim = reinterpret_cast<QelDriveSim*>(argument);
  if (record == nullptr) return QEL_DRIVE_SIM_E_ARGUMENT;
  QelDriveSimDrive* d = drive_of(sim, context);
  if (d == nullptr) return QEL_DRIVE_SIM_E_CONTEXT;
  // On a write fault the drive does not move, and no sample, kept record or count is added.
  if (d->faults.writeResult != 0) return d->faults.writeResult;
  if (d->scripted) write_scripted(*d, *record);
  // Copied after write_scripted, so the kept record carries the statuses the drive gave.
  if (sim->record_count != 0) d->kept[d->writes % sim->record_count] = *record;
  ++d->writes;

  if (d->model.powerEcho != 0 && record->targetPower.request == 1) d->power = record->targetPower.value;
  const double t = d->model.cycleTimeS;
  std::int32_t velocity = 0;
  if (record->targetPositionRaw.request == 1) {
    // From 4294967290 to 4 the signed difference is 10, which at t = 0.001 is a velocity of 10000.
    // A position target wins when both targets are requested.
    const auto target = static_cast<std::uint32_t>(record->targetPositionRaw.value);
    // The counter wraps: the step is the signed 32-bit difference.
    velocity = clamp_to_int32(static_cast<std::int32_t>(target - d->position) / t);
    d->position = target;
    d->fraction = 0.0;
  } else if (record->targetVelocityRaw.request == 1) {
    velocity = record->targetVelocityRaw.value;
    const double travel = d->fraction + velocity * t;
    // Velocity 1500 at t = 0.001 travels 1.5: one increment now and 0.5 carried, then two in the
    // next cycle. Floor keeps the fraction from going negative: a travel of -0.5 gives -1 and
    // carries 0.5.
    const double whole = std::floor(travel);
    d->fraction = travel - whole;
    // Going through int64 makes a negative step wrap modulo 2^32, so -1 moves the counter back by
    // one; a direct conversion of a negative double to unsigned is undefined.
    d->position += static_cast<std::uint32_t>(static_cast<std::int64_t>(whole));
  }
  // Runs even when no target is requested, adding a sample with velocity 0, so the lag stays a
  // number of writes.
  d->head = (d->head + 1) % (QEL_DRIVE_SIM_MAX_LAG + 1);
  d->line[d->head] = {d->position, velocity};
  return QEL_DRIVE_SIM_OK;
}

}  // namespace

extern "C" {

std::uint32_t QelDriveSimCreate(std::uint32_t drives, std::uint32_t records, QelDriveSim** out) {
  if (out == nullptr || drives == 0 || drives > kMaxDrives) return QEL_DRIVE_SIM_E_ARGUMENT;
  const std::size_t drives_at = round_up(sizeof(QelDriveSim), alignof(QelDriveSimDrive));
  const std::size_t records_at = round_up(drives_at + std::size_t{drives} * sizeof(QelDriveSimDrive), 8);
  // The product is formed in 64 bits, so a large record count meets the limit below instead of
  // wrapping a 32-bit size.
  const std::uint64_t total = records_at + std::uint64_t{drives} * records * sizeof(AxoDriveOutputRecord);
  if (total > kMaxBytes) return QEL_DRIVE_SIM_E_ARGUMENT;
  auto* block = static_cast<unsigned char*>(QelOsalMemAlloc(static_cast<std::size_t>(total)));
  if (block == nullptr) return QEL_DRIVE_SIM_E_NO_MEMORY;
  std::memset(block, 0, static_cast<std::size_t>(total));

  auto* sim = new (block) QelDriveSim{};
  sim->profile = {AXO_DRIVE_PROFILE_KIND, reinterpret_cast<std::uintptr_t>(sim), sim_attach, sim_release, sim_read, sim_write};
  sim->drive_count = drives;
  sim->record_count = records;
  sim->drives = reinterpret_cast<QelDriveSimDrive*>(block + drives_at);
  auto* kept = reinterpret_cast<AxoDriveOutputRecord*>(block + records_at);
  for (std::uint32_t i = 0; i < drives; ++i) {
    // Value initialisation leaves the drive unattached. index, sim and kept are set only here and
    // last through every attach and release.
    QelDriveSimDrive* d = new (&sim->drives[i]) QelDriveSimDrive{};
    d->index = i;
    d->sim = sim;
    d->kept = kept + std::size_t{i} * records;
  }
  *out = sim;
  return QEL_DRIVE_SIM_OK;
}

// Frees the drives, their contexts and the kept records with the object, so no pointer to them may
// be used afterwards. No destructor runs.
void QelDriveSimRelease(QelDriveSim* sim) { QelOsalMemFree(sim); }

AxoDriveProfile* QelDriveSimProfile(QelDriveSim* sim) { return sim != nullptr ? &sim->profile : nullptr; }

QelDriveSimDrive* QelDriveSimFind(QelDriveSim* sim, std::uint32_t data) {
  if (sim == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < sim->drive_count; ++i) {
    // If attached drives share a data word, the one with the lowest index is found.
    if (sim->drives[i].attached && sim->drives[i].data == data) return &sim->drives[i];
  }
  return nullptr;
}

QelDriveSimDrive* QelDriveSimDriveOf(QelDriveSim* sim, void* context) { return drive_of(sim, context); }

std::uint32_t QelDriveSimSetModel(QelDriveSimDrive* drive, const QelDriveSimModel* model) {
  // The lag limit keeps the ring index in sim_read valid, and sim_write divides by the cycle time.
  // The negated range test also rejects NaN.
  if (drive == nullptr || model == nullptr || model->lagCycles > QEL_DRIVE_SIM_MAX_LAG ||
      !(model->cycleTimeS > 0.0 && model->cycleTimeS <= 1.0)) {
    return QEL_DRIVE_SIM_E_ARGUMENT;
  }
  drive->model = *model;
  restart(*drive);
  return QEL_DRIVE_SIM_OK;
}

std::uint32_t QelDriveSimSetFaults(QelDriveSimDrive* drive, const QelDriveSimFaults* faults) {
  if (drive == nullptr || faults == nullptr) return QEL_DRIVE_SIM_E_ARGUMENT;
  drive->faults = *faults;
  // Takes effect at once, until a write with powerEcho set and power requested replaces it.
  drive->power = faults->actualPower;
  return QEL_DRIVE_SIM_OK;
}

std::uint32_t QelDriveSimSetScripted(QelDriveSimDrive* drive, std::uint8_t scripted) {
  if (drive == nullptr) return QEL_DRIVE_SIM_E_ARGUMENT;
  drive->scripted = scripted != 0;
  // The scripts themselves stay; only counts, taken targets and the log start again.
  forget_script_state(*drive);
  return QEL_DRIVE_SIM_OK;
}

std::uint32_t QelDriveSimScriptInput(QelDriveSimDrive* drive, std::uint32_t item, const QelDriveSimItemScript* script) {
  if (drive == nullptr || script == nullptr || item >= AXO_DRIVE_INPUT_ITEMS) return QEL_DRIVE_SIM_E_ARGUMENT;
  drive->inputScript[item] = *script;
  // Changing one item's script restarts the counts of all items of the drive.
  forget_script_state(*drive);
  return QEL_DRIVE_SIM_OK;
}

std::uint32_t QelDriveSimScriptOutput(QelDriveSimDrive* drive, std::uint32_t item,
                                      const QelDriveSimItemScript* script) {
  if (drive == nullptr || script == nullptr || item >= AXO_DRIVE_OUTPUT_ITEMS) return QEL_DRIVE_SIM_E_ARGUMENT;
  drive->outputScript[item] = *script;
  forget_script_state(*drive);
  return QEL_DRIVE_SIM_OK;
}

std::uint64_t QelDriveSimTransferCount(const QelDriveSimDrive* drive) {
  return drive != nullptr ? drive->transfers : 0;
}

const QelDriveSimTransfer* QelDriveSimTransferAt(const QelDriveSimDrive* drive, std::uint64_t index) {
  // Only the newest QEL_DRIVE_SIM_TRANSFERS entries remain: after three more than that, index 2 is
  // gone and index 3 is the oldest left. The index check comes first so that the subtraction
  // cannot wrap.
  if (drive == nullptr || index >= drive->transfers || drive->transfers - index > QEL_DRIVE_SIM_TRANSFERS) {
    return nullptr;
  }
  return &drive->log[index % QEL_DRIVE_SIM_TRANSFERS];
}

void QelDriveSimRefuseNextAttach(QelDriveSim* sim, std::uint32_t result) {
  // A result of 0 withdraws a pending refusal.
  if (sim != nullptr) sim->refuse_attach = result;
}

std::uint32_t QelDriveSimAttachCount(const QelDriveSim* sim) { return sim != nullptr ? sim->attaches : 0; }
std::uint32_t QelDriveSimReleaseCount(const QelDriveSim* sim) { return sim != nullptr ? sim->releases : 0; }

std::uint64_t QelDriveSimWriteCount(const QelDriveSimDrive* drive) { return drive != nullptr ? drive->writes : 0; }

const AxoDriveOutputRecord* QelDriveSimWrittenRecord(const QelDriveSimDrive* drive, std::uint64_t index) {
  if (drive == nullptr || index >= drive->writes) return nullptr;
  const std::uint32_t kept = drive->sim->record_count;
  // Testing for 0 also protects the modulo below. The record returned is overwritten once kept
  // further writes have followed it.
  if (kept == 0 || drive->writes - index > kept) return nullptr;
  return &drive->kept[index % kept];
}

}  // extern "C"
