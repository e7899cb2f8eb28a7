// The cam blocks, GearInPos and MoveAbsoluteSync on the bench: the cam law
// against an independent evaluation of the tables on every recorded cycle,
// the start window, the arrival with the master, the end of profile, bad
// input and changed inputs, releases while running, and masters whose
// actual velocity is 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "cam_images.h"
#include "drive_simulation/drive_sim.h"
#include "fb/mc_cam_table.h"
#include "kinematic_verifier.h"
#include "motion_engine/axo_cam_table.h"
#include "motion_engine/axo_env.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_gear_in_pos.h"
#include "motion_engine/axo_fb_move_velocity.h"

namespace Qel::Axo::Test {
namespace {

// Cycle time in seconds. A velocity times kT is the distance covered in one cycle: 40 units/s make
// 0.04 units, which is the tolerance the arrival checks allow a moving master.
constexpr double kT = 0.001;
const KinematicLimits kLimits{100, 1000, 10000};  // the bench's axes

// Rest-to-rest rows: the cam stands at each (slope and curvature 0), so a
// segment is y0 + (y1 - y0)(10 s^3 - 15 s^4 + 6 s^5).
struct CamRow {
  double master, slave;
};
// Both tables rise 100 over a period of 360, so their period arithmetic is the same. This one also
// rests at 180, which gives the tests a second sync position inside the table. Its peak slope is
// 1.875 * 50 / 180, about 0.52 slave units per master unit, and kOneStep has the same peak.
const std::vector<CamRow> kTwoStep = {{0, 0}, {180, 50}, {360, 100}};
const std::vector<CamRow> kOneStep = {{0, 0}, {360, 100}};

// std::to_string writes six decimals, so a row value needing more digits would reach the block
// rounded and the 1e-9 comparison with Reference would no longer hold. The rows used here are
// whole numbers.
std::string Csv(const std::vector<CamRow>& rows) {
  std::string text = "0,2,0,0\n";
  for (const CamRow& r : rows) text += std::to_string(r.master) + "," + std::to_string(r.slave) + ",POLYNOM,0,0\n";
  return text;
}

// The same as a binary image: one quintic per segment.
std::vector<std::uint8_t> Image(const std::vector<CamRow>& rows) {
  // The coefficients are in powers of the distance d from the segment's start, not of s = d / l,
  // so each one carries the matching power of l. For the single segment of kOneStep at d = 180 the
  // terms are 125 - 93.75 + 18.75 = 50, half the rise. N rows give N masters but N - 1 segments.
  std::vector<double> masters;
  std::vector<CamSegment> segments;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    masters.push_back(rows[i].master);
    // The last row only closes the table, and no segment starts there. Its master value must still
    // be pushed, which is why the break comes after the push.
    if (i + 1 == rows.size()) break;
    const double h = rows[i + 1].slave - rows[i].slave;
    const double l = rows[i + 1].master - rows[i].master;
    segments.push_back(
        {{rows[i].slave, 0, 0, 10 * h / std::pow(l, 3), -15 * h / std::pow(l, 4), 6 * h / std::pow(l, 5)}});
  }
  return CamImage(masters, segments);
}

// The independent evaluation, with the periodic extension (the rise added
// once per period).
double Reference(const std::vector<CamRow>& rows, double u) {
  // The floor makes the extension work in both directions. On kTwoStep, u = 450 gives n = 1 and x
  // = 90, so 25 in the table plus one rise is 125. With u = -90, n = -1 and x = 270, so 75 minus
  // one rise is -25. At exactly 360 the sum is 0 + 100, the same as the end of the table, so there
  // is no step at the boundary.
  const double front = rows.front().master;
  const double period = rows.back().master - front;
  const double n = std::floor((u - front) / period);
  const double x = u - n * period;
  // Starting from the last slave value covers an x that rounding leaves just beyond the last row,
  // where no segment would match.
  double y = rows.back().slave;
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    // A master exactly on a row is evaluated in the segment that ends there. The next segment
    // would give the same value, since both meet on the row.
    if (x > rows[i + 1].master) continue;
    const double s = (x - rows[i].master) / (rows[i + 1].master - rows[i].master);
    y = rows[i].slave + (rows[i + 1].slave - rows[i].slave) * s * s * s * (10 - 15 * s + 6 * s * s);
    break;
  }
  return y + n * (rows.back().slave - rows.front().slave);
}

struct Velocity : BlockRunner<AXO_FbMoveVelocity> {
  Velocity() : BlockRunner(AXO_FbMoveVelocityCreate, AXO_FbMoveVelocityRelease) {}
};
struct Select : BlockRunner<AXO_FbCamTableSelect> {
  Select()
      : BlockRunner(AXO_FbCamTableSelectCreate, AXO_FbCamTableSelectRelease, ExecuteStates<AXO_FbCamTableSelect>) {}
};
struct CamIn : BlockRunner<AXO_FbCamIn> {
  CamIn() : BlockRunner(AXO_FbCamInCreate, AXO_FbCamInRelease) {}
};
struct GearPos : BlockRunner<AXO_FbGearInPos> {
  GearPos() : BlockRunner(AXO_FbGearInPosCreate, AXO_FbGearInPosRelease) {}
};
struct ArrivalSync : BlockRunner<Axo_FbMoveAbsoluteSync> {
  ArrivalSync() : BlockRunner(AXO_FbPrivateMoveAbsoluteSyncCreate, AXO_FbPrivateMoveAbsoluteSyncRelease) {}
};

// Blocks made on one bench are gone before the next Start.
class CamSync : public ::testing::Test {
 public:
  void SetUp() override { Start(); }
  void TearDown() override { ReleaseTables(); }
  // SetUp calls this once, and tests with a list of cases call it again for each case, so no case
  // sees positions, links or modulo settings left by the one before. The tables go first, because
  // their handles belong to the registry of the bench that is about to be replaced.
  void Start() {
    ReleaseTables();
    AxisBenchConfig config;
    // Axis 0 is the master and axis 1 the slave throughout. Axis 2 serves as a valid but different
    // axis when a test changes an input or passes a handle of the wrong kind.
    config.axes = 4;
    config.bufferLocks = 1;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    bench_.PowerAll();
    ASSERT_EQ(bench_.Step(20), 0u);
  }
  // Clearing the list makes a second call harmless. On the first Start the list is empty, so the
  // loop does not ask for a registry before the bench has been started.
  void ReleaseTables() {
    for (std::uint32_t h : tables_) AXO_CamRefRelease(bench_.Registry(), h);
    tables_.clear();
  }
  AxoAxis* A(std::uint32_t i) { return bench_.Axis(i); }
  // A fatal assertion inside a helper leaves only the helper. The failure is recorded, but the
  // calling test runs on, so a test that depends on the result needs an assertion of its own.
  void Step(std::uint32_t n = 1) { ASSERT_EQ(bench_.Step(n), 0u); }

  // Takes the table in through either the CSV or the binary route and keeps the handle in tables_
  // for release. Code that releases a table itself must also take it off the list, or it would be
  // released twice.
  std::uint32_t Table(const std::vector<CamRow>& rows, bool binary) {
    std::uint32_t h = 0;
    if (binary) {
      const std::vector<std::uint8_t> image = Image(rows);
      EXPECT_EQ(AXO_CamRefCreate(bench_.Registry(), image.data(), static_cast<std::uint32_t>(image.size()), &h),
                AXO_OK);
    } else {
      const std::string text = Csv(rows);
      EXPECT_EQ(AXO_CamRefCreateFromCsv(bench_.Registry(), text.data(), static_cast<std::uint32_t>(text.size()), &h),
                AXO_OK);
    }
    tables_.push_back(h);
    return h;
  }
  // Redefines a standing axis's position.
  void Place(std::uint32_t i, double position) {
    ASSERT_EQ(SetAxisPosition(A(i), bench_.Registry(), 0, 0, 0, position), AXO_OK);
    Step(2);
  }
  // Writes the axis fields directly, hence the lock, which is held until the function returns. The
  // tests call this before the block under test gets its Execute, so the block sees the range from
  // its first Run.
  void Modulo(std::uint32_t i, double length) {
    AxoAxisLockGuard lock(A(i));
    A(i)->moduloEnabled = 1;
    A(i)->moduloStart = 0.0;
    A(i)->moduloEnd = length;
  }
  // A MoveVelocity on axis i at v, Run once; the caller runs it on.
  void StartVelocity(Velocity& h, std::uint32_t i, double v) {
    // The sign of v is split into a magnitude and a Direction, so -40 becomes Velocity 40 with
    // Direction 1. The caller owns h and must keep it alive and running for as long as the master
    // is to move.
    ASSERT_EQ(h.Make(bench_.Registry()), AXO_OK);
    h->Axis = bench_.Handle(i);
    h->Velocity = std::fabs(v);
    h->Direction = v < 0 ? 1 : 0;
    h->Acceleration = 500.0;
    h->Jerk = 5000.0;
    h.Run(1);
  }
  // The same, run until the velocity is held.
  void Drive(Velocity& h, std::uint32_t i, double v) {
    StartVelocity(h, i, v);
    // The ramp starts at the axis's present position, so the master has already left that place
    // when Drive returns. The last call is a Run without a Step after it, so a block started next
    // sees the axis as the last cycle left it.
    for (int k = 0; k < 2000 && h->InVelocity == 0; ++k) {
      Step();
      h.Run(1);
    }
    ASSERT_EQ(h->InVelocity, 1u) << h->ErrorID;
  }
  // A selected record of the table for master 0 and slave 1.
  std::uint32_t Selected(Select& s, std::uint32_t table, bool periodic, bool masterAbsolute = true,
                         bool slaveAbsolute = true) {
    // EXPECT is used here because gtest's fatal assertions need a function that returns void.
    // After a failure the caller still gets whatever CamTableID holds.
    EXPECT_EQ(s.Make(bench_.Registry()), AXO_OK);
    s->Master = bench_.Handle(0);
    s->Slave = bench_.Handle(1);
    s->CamTable = table;
    s->Periodic = periodic ? 1 : 0;
    s->MasterAbsolute = masterAbsolute ? 1 : 0;
    s->SlaveAbsolute = slaveAbsolute ? 1 : 0;
    s.Run(1);
    // Done is expected from the Run itself, with no cycle in between. The callers depend on that,
    // since they pass the handle to the next block at once.
    EXPECT_EQ(s->Done, 1u) << s->ErrorID;
    return s->CamTableID;
  }
  void MakeCam(CamIn& c, std::uint32_t selected) {
    // Sets only the three handles. Scalings, offsets, buffer mode and value source stay as Make
    // left them, so a test case has to set just the inputs it is about.
    ASSERT_EQ(c.Make(bench_.Registry()), AXO_OK);
    c->Master = bench_.Handle(0);
    c->Slave = bench_.Handle(1);
    c->CamTableID = selected;
  }
  std::uint8_t Linked(std::uint32_t i) {
    // 2 is neither of the two answers, so a call that does not write its result fails the
    // comparison in the caller instead of passing as 0 or 1.
    std::uint8_t linked = 2;
    EXPECT_EQ(AXO_EnvIsAxisLinked(bench_.Env(), A(i), &linked), AXO_ENV_OK);
    return linked;
  }

  AxisBench bench_;
  // Handles of the tables still to be released. The selected records are not in here; they belong
  // to the select blocks.
  std::vector<std::uint32_t> tables_;
};

// ---- CamTableSelect ----

TEST_F(CamSync, SelectRegistersACopyAndAFailedEdgeLeavesNothing) {
  const std::uint32_t table = Table(kTwoStep, false);
  Select s;
  const std::uint32_t first = Selected(s, table, true, false, true);
  ASSERT_NE(first, 0u);
  const AxoCamTableSelected* record = AxoCamTableSelectedResolveRef(bench_.Registry(), first);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record->table, AxoCamTableResolveRef(bench_.Registry(), table)) << "a copy, not the table";
  EXPECT_EQ(record->Periodic, 1u);
  EXPECT_EQ(record->MasterAbsolute, 0u);
  EXPECT_EQ(record->SlaveAbsolute, 1u);
  EXPECT_EQ(s->Busy, 0u);
  // Falling Execute keeps the handle; a new edge replaces the record.
  s.Run(0);
  EXPECT_EQ(s->Done, 0u);
  EXPECT_EQ(s->CamTableID, first);
  // The inputs are the same as before, yet the handle must differ. This shows that each rising
  // edge makes a new record and does not hand out the earlier one again.
  s.Run(1);
  const std::uint32_t second = s->CamTableID;
  EXPECT_NE(second, first);
  EXPECT_EQ(AxoCamTableSelectedResolveRef(bench_.Registry(), first), nullptr) << "the previous record is withdrawn";

  struct Bad {
    const char* name;
    std::function<void(AXO_FbCamTableSelect&)> change;
    AXO_Result code;
  };
  // The axis and the selected record are live handles of the wrong kind, so a lookup that only
  // asked whether a handle exists would accept them. The last row can read r.CamTableID because it
  // runs after Execute has fallen, when the output still holds the record of the good edge.
  const Bad bad[] = {
      {"execution-mode-2", [](AXO_FbCamTableSelect& r) { r.ExecutionMode = 2; }, AXO_E_EXECUTION_MODE},
      {"execution-mode-1", [](AXO_FbCamTableSelect& r) { r.ExecutionMode = 1; }, AXO_E_NOT_SUPPORTED},
      {"same-axis", [this](AXO_FbCamTableSelect& r) { r.Slave = bench_.Handle(0); }, AXO_E_SAME_AXIS},
      {"no-master", [](AXO_FbCamTableSelect& r) { r.Master = 0; }, AXO_E_NO_AXIS},
      {"table-names-nothing", [](AXO_FbCamTableSelect& r) { r.CamTable = 0x7FFFFFF0u; }, AXO_E_CAM_TABLE_NOT_FOUND},
      {"table-is-an-axis", [this](AXO_FbCamTableSelect& r) { r.CamTable = bench_.Handle(2); },
       AXO_E_CAM_TABLE_NOT_FOUND},
      {"table-is-a-selected-record", [](AXO_FbCamTableSelect& r) { r.CamTable = r.CamTableID; },
       AXO_E_CAM_TABLE_NOT_FOUND},
  };
  for (const Bad& b : bad) {
    Select t;
    // Each row starts with a successful selection. The failing edge then has an earlier record to
    // withdraw and an earlier handle to reset to 0, which a block that had never succeeded could
    // not show.
    const std::uint32_t good = Selected(t, table, false);
    ASSERT_NE(good, 0u) << b.name;
    // Execute has to fall before the input is changed, otherwise the following Run(1) would be no
    // rising edge and the changed input would not be looked at.
    t.Run(0);
    b.change(*t);
    t.Run(1);
    EXPECT_EQ(t->Error, 1u) << b.name;
    EXPECT_EQ(t->ErrorID, b.code) << b.name;
    EXPECT_EQ(t->Done, 0u) << b.name;
    EXPECT_EQ(t->CamTableID, 0u) << b.name;
    EXPECT_EQ(AxoCamTableSelectedResolveRef(bench_.Registry(), good), nullptr) << b.name << ": nothing registered";
    t.Run(0);
    EXPECT_EQ(t->Error, 0u) << b.name;
    EXPECT_EQ(t->ErrorID, AXO_OK) << b.name;
  }
}

// ---- CamIn: the scenarios ----

struct CamCase {
  const char* name;
  bool binary, periodic, masterAbsolute, slaveAbsolute;
  double masterFrom, masterVelocity;  // velocity 0: the master stands at masterFrom until the slave is on the cam
  // The start distance is measured from the sync position. The sync position is in table units,
  // while the master offset shifts the start of the table along the master axis. In the relative
  // row the table starts 60 units beyond the master's position at the start.
  double startDistance, syncPosition, masterOffset, slaveOffset;
  bool moduloMaster;
  // 0 follows the master's set position and 1 its actual position. The recorded master values must
  // come from the same source, or the law would be compared with the wrong cycle's master.
  std::uint32_t source;
  std::uint32_t firstActiveRun;  // standing rows: the Run that first shows Active
  double arrivesAt;              // table units from the master's start offset: where the slave gets onto the cam
};

TEST_F(CamSync, CamInCouplesFollowsTheTableAndEndsItsProfile) {
  const CamCase cases[] = {
      // A master standing on the sync position with no start distance couples
      // at once; with one, on the fifth standing Run.
      {"standing-no-distance", false, false, true, true, 0, 0, 0, 0, 0, 5, false, 0, 2, 0},
      {"standing-with-distance", true, false, true, true, 0, 0, 10, 0, 0, 5, false, 0, 6, 0},
      {"standing-mid-table-periodic", false, true, true, true, 180, 0, 0, 180, 0, -5, false, 0, 2, 180},
      // Type-5 approaches: non-periodic to the end of the table, periodic to
      // the end of profile.
      {"moving-csv-absolute", false, false, true, true, -100, 40, 0, 0, 0, 5, false, 0, 0, 0},
      {"moving-binary-window", true, false, true, true, -100, 40, 30, 0, 0, 5, false, 0, 0, 0},
      {"moving-actual-values", false, false, true, true, -100, 40, 0, 0, 0, 5, false, 1, 0, 0},
      {"moving-periodic-mid", false, true, true, true, 0, 40, 0, 180, 0, 5, false, 0, 0, 180},
      {"moving-relative", true, true, false, false, 0, 40, 20, 0, 60, 5, false, 0, 0, 0},
      // A missed window is taken one period on, also on a modulo master.
      {"missed-window", false, true, true, true, 250, 40, 0, 0, 0, 5, false, 0, 0, 360},
      {"missed-window-modulo", true, true, true, true, 250, 40, 0, 0, 0, 5, true, 0, 0, 360},
      {"backwards-periodic", false, true, true, true, 300, -40, 0, 180, 0, 5, false, 0, 0, 180},
  };
  for (const CamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    const std::vector<CamRow>& rows = c.binary ? kOneStep : kTwoStep;
    const std::uint32_t table = Table(rows, c.binary);
    if (c.moduloMaster) Modulo(0, 360);
    Place(0, c.masterFrom);
    // The blocks and the recorder are declared inside the loop body, so they are destroyed at the
    // end of each case and before Start sets up the next bench.
    Velocity master;
    if (c.masterVelocity != 0) Drive(master, 0, c.masterVelocity);
    Select select;
    const std::uint32_t selected = Selected(select, table, c.periodic, c.masterAbsolute, c.slaveAbsolute);
    CamIn cam;
    MakeCam(cam, selected);
    cam->MasterStartDistance = c.startDistance;
    cam->MasterSyncPosition = c.syncPosition;
    cam->MasterOffset = c.masterOffset;
    cam->SlaveOffset = c.slaveOffset;
    cam->MasterValueSource = c.source;
    // The start offsets must be read here, after the master has been brought up to speed and
    // before the cam's first Run, with no cycle in between. A read one cycle later would be off by
    // a whole step, 0.04 units at 40 units/s.
    const double mso =
        c.masterAbsolute ? 0.0 : (c.source == 1 ? A(0)->previousActualPosition : A(0)->commandedPosition);
    const double sso = c.slaveAbsolute ? 0.0 : A(1)->commandedPosition;
    const auto x = [&] { return c.source == 1 ? A(0)->actualPosition : A(0)->setPosition; };
    // The parameter hides the Velocity block of the same name. The order is that of the offsets:
    // the master value is moved back into table units first, then the table value is shifted by
    // the slave's offset and start position. With absolute positions, a slave offset of 5 and the
    // master at 180, kTwoStep gives 55.
    const auto law = [&](double master) {
      return c.slaveOffset + Reference(rows, master - c.masterOffset - mso) + sso;
    };
    CycleRecorder recorder(bench_);
    std::vector<double> masters, slaves;
    std::vector<std::uint8_t> inSync, eop, busy;
    std::uint32_t firstActive = 0;
    std::uint8_t execute = 1;
    // Both hold Run numbers, which count from 1, and -1 means not seen yet. To index the vectors
    // of Run outputs, subtract one.
    std::int64_t endRun = -1, eopRun = -1;
    // 16000 cycles are 16 s, or 640 units at 40 units/s. The longest way is that of the missed
    // windows, from about 250 on to the boundary at 720, which takes 470 units.
    for (std::uint32_t k = 1; k <= 16000; ++k) {
      // The order within a pass matters: the blocks run first, then the cycle, then the recording.
      // What a Run shows is therefore the result of the cycle before it, and the index arithmetic
      // below is built on that.
      if (master.Record() != nullptr) master.Run(1);
      cam.Run(execute);
      ASSERT_EQ(cam->Error, 0u) << "Run " << k << ": " << cam->ErrorID;
      if (firstActive == 0 && cam->Active != 0) firstActive = k;
      inSync.push_back(cam->InSync);
      eop.push_back(cam->EndOfProfile);
      busy.push_back(cam->Busy);
      // A standing master moves once the slave is on the cam.
      if (c.masterVelocity == 0 && cam->InSync != 0 && master.Record() == nullptr) StartVelocity(master, 0, 40);
      if (eopRun < 0 && cam->EndOfProfile != 0) eopRun = k;
      if (endRun < 0 && cam->Busy == 0) endRun = k;
      // Periodic: Execute falls ten Runs after the end of profile.
      if (c.periodic && eopRun > 0 && static_cast<std::int64_t>(k) == eopRun + 10) execute = 0;
      // The tail after the end is part of the test. 200 Runs cover the fall of Execute after ten
      // and show that a periodic coupling carries on without it; 100 Runs show that the slave
      // holds its place once a single pass is over. Leaving before Step makes the Run vectors one
      // entry longer than the cycle vectors.
      if ((c.periodic && eopRun > 0 && static_cast<std::int64_t>(k) > eopRun + 200) ||
          (!c.periodic && endRun > 0 && static_cast<std::int64_t>(k) > endRun + 100)) {
        break;
      }
      Step();
      recorder.Record();
      masters.push_back(x());
      slaves.push_back(A(1)->setPosition);
    }
    if (c.firstActiveRun != 0) {
      EXPECT_EQ(firstActive, c.firstActiveRun);
    }
    // The cycles: cycle i ran after Run i + 1 (index i of the Run vectors
    // is Run i + 1). The slave follows from the cycle before the first Run
    // that shows InSync.
    std::size_t first = 0;
    while (first < inSync.size() && inSync[first] == 0) ++first;
    ASSERT_LT(first, inSync.size()) << "never in sync";
    // The indexes are unsigned and the next ones go back by two, so a smaller value would wrap
    // round to a huge index.
    ASSERT_GE(first, 2u);
    // If Run 100 is the first to show InSync, that is index 99. The first following cycle is then
    // 98, and cycle 97 is the one in which the approach ended.
    const std::size_t following = first - 1;  // cycle index
    const std::size_t arrival = following - 1;
    // The approach arrives at the cam when the master reaches the sync
    // position, within one cycle.
    const double sync = c.masterOffset + mso + c.arrivesAt;
    const double step = std::fabs(c.masterVelocity) * kT;
    if (c.masterVelocity != 0) {
      // Turned into the direction of travel, so that positive means beyond the sync position
      // whichever way the master runs. The slave may arrive up to one step late but not early.
      const double passed = (masters[arrival] - sync) * (c.masterVelocity > 0 ? 1 : -1);
      EXPECT_GE(passed, -1e-9) << "master " << masters[arrival] << ", sync " << sync;
      EXPECT_LE(passed, step + 1e-9) << "master " << masters[arrival] << ", sync " << sync;
    }
    // The slave is compared with the law at the sync position and not at the master's actual
    // place, which may be up to a step further on. For a missed window the sync position is 360,
    // so the expected slave position is 5 + 100 = 105, one rise above the first pass.
    EXPECT_NEAR(slaves[arrival], law(sync), 1e-9) << "the slave stands on the cam at the sync position";
    // The law on every following cycle until the end.
    const std::size_t last = endRun > 0 && !c.periodic ? static_cast<std::size_t>(endRun) - 2 : slaves.size() - 1;
    // For a table that ends, the cycle that ended it is left out. The master has then reached or
    // passed the last row and the slave stays there, while Reference would already continue into
    // the next period.
    for (std::size_t i = following; i < last; ++i) {
      ASSERT_NEAR(slaves[i], law(masters[i]), 1e-9) << "cycle " << i << ", master " << masters[i];
    }
    // The approach and the following each keep the limits. The following's
    // velocity and acceleration are backward differences: its position step
    // exceeds a jerk-limited piece's by a T^2 / 2, within the jump test while
    // the cam's acceleration stays below 2 J T (hence 40 units/s); at the seam
    // they take over from the approach's planned ones, which it would count.
    const std::vector<AxisSample>& samples = recorder.Samples(1);
    // With J = 10000 the bound 2 J T is 20 units/s^2. The peak acceleration of kTwoStep is 5.77 *
    // 50 / 180^2 * v^2, about 14.3 at 40 units/s but 22.3 at 50. A faster master or a steeper
    // table in the cases above would fail this test without the block having changed.
    EXPECT_EQ(VerifyAxis({samples.begin(), samples.begin() + following}, kLimits, kT, 1000.0), "");
    EXPECT_EQ(VerifyAxis({samples.begin() + following + 1, samples.begin() + last}, kLimits, kT, 1000.0), "");
    if (c.periodic) {
      // The first boundary crossed after the slave got onto the cam.
      const double period = 360.0;
      const double base = c.masterOffset + mso;
      const double dir = c.masterVelocity >= 0 ? 1 : -1;
      // The 1e-9 keeps a boundary the slave arrived on from counting as the next one. An arrival
      // at 360 gives floor(1 + 1e-9) + 1 = 2, so 720 is expected even if rounding left the master
      // a hair short. Backwards from 180 it is ceil(0.5) - 1 = 0, the start of the table.
      const double boundary = base + period * (dir > 0 ? std::floor((masters[arrival] - base) / period + 1e-9) + 1
                                                       : std::ceil((masters[arrival] - base) / period - 1e-9) - 1);
      ASSERT_GT(eopRun, 0) << "no end of profile";
      const auto e = static_cast<std::size_t>(eopRun) - 2;  // the cycle that set it
      // The two checks together fix the cycle: in it the master has reached the boundary, and in
      // the one before it had not. A flag set a cycle early or late fails one of them.
      EXPECT_GE((masters[e] - boundary) * dir, -1e-8) << masters[e];
      EXPECT_LT((masters[e - 1] - boundary) * dir, 1e-8) << masters[e - 1];
      // Execute falls in Run eopRun + 11; the cycle after it clears the flag.
      for (std::int64_t k = eopRun; k <= eopRun + 11; ++k) EXPECT_EQ(eop[k - 1], 1u) << "Run " << k;
      // Index eopRun + 11 is Run eopRun + 12, the first Run that follows a cycle with Execute low.
      // One Run earlier the flag must still stand.
      EXPECT_EQ(eop[eopRun + 11], 0u) << "cleared in the cycle after Execute fell";
      EXPECT_EQ(busy.back(), 1u) << "the coupling goes on";
      EXPECT_EQ(inSync.back(), 1u);
    } else {
      ASSERT_GT(endRun, 0) << "the table did not end";
      const auto e = static_cast<std::size_t>(endRun) - 2;
      // The end is taken at the master's position, with no slave tolerance involved: this cycle is
      // at or beyond the last row, the one before is not.
      EXPECT_GE(masters[e], c.masterOffset + mso + 360 - 1e-8);
      EXPECT_LT(masters[e - 1], c.masterOffset + mso + 360 + 1e-8);
      for (std::size_t i = static_cast<std::size_t>(endRun); i < busy.size(); ++i) {
        EXPECT_EQ(busy[i], 0u);
        EXPECT_EQ(inSync[i], 1u) << "InSync stays until Execute falls";
        EXPECT_EQ(eop[i], 1u) << "EndOfProfile stays until Execute falls";
      }
      // Compared exactly, not within a tolerance. The slave must keep the very value of the ending
      // cycle while the master runs on.
      for (std::size_t i = e; i < slaves.size(); ++i) EXPECT_EQ(slaves[i], slaves[e]) << "the slave holds";
      EXPECT_EQ(Linked(0), 0u) << "the link ends with the execution";
      // No cycle follows this Run, so with the coupling over, the block has to clear the flags in
      // the Run itself.
      cam.Run(0);
      EXPECT_EQ(cam->InSync, 0u);
      EXPECT_EQ(cam->EndOfProfile, 0u);
    }
  }
}

// ---- CamIn: bad input and changed inputs ----

TEST_F(CamSync, CamInRefusesBadInput) {
  struct Bad {
    const char* name;
    std::function<void(AXO_FbCamIn&)> change;
    AXO_Result code;
  };
  // Captured by reference in the table below, because the handle only exists once the loop has
  // started the bench for a row. The lambda reads it when it is called, after the assignment.
  std::uint32_t tableHandle = 0;
  // The sync position has to lie where the cam rests. In kTwoStep that is 0, 180 and 360; at 90
  // the slope is at its peak of about 0.52, and 400 lies beyond the last row.
  const Bad bad[] = {
      {"master-scaling-0-before-lookup",
       [](AXO_FbCamIn& r) {
         // Three inputs are wrong at once, and the scaling must be the one reported. This pins the
         // order: the scaling is checked before a handle is looked up.
         r.MasterScaling = 0;
         r.Master = 0;
         r.CamTableID = 0;
       },
       AXO_E_MASTER_SCALING},
      {"slave-scaling-tiny", [](AXO_FbCamIn& r) { r.SlaveScaling = 1e-9; }, AXO_E_SLAVE_SCALING},
      {"buffer-mode-6", [](AXO_FbCamIn& r) { r.BufferMode = static_cast<AXO_BufferMode>(6); }, AXO_E_BUFFER_MODE},
      {"value-source-2", [](AXO_FbCamIn& r) { r.MasterValueSource = 2; }, AXO_E_VALUE_SOURCE},
      {"no-slave", [](AXO_FbCamIn& r) { r.Slave = 0; }, AXO_E_NO_AXIS},
      {"same-axis", [](AXO_FbCamIn& r) { r.Slave = r.Master; }, AXO_E_SAME_AXIS},
      {"buffer-mode-1", [](AXO_FbCamIn& r) { r.BufferMode = AXO_BUFFER_MODE_BUFFERED; }, AXO_E_NOT_SUPPORTED},
      {"selected-names-nothing", [](AXO_FbCamIn& r) { r.CamTableID = 0x7FFFFFF0u; }, AXO_E_CAM_SELECTED_NOT_FOUND},
      {"a-cam-table-not-a-selected-record", [&tableHandle](AXO_FbCamIn& r) { r.CamTableID = tableHandle; },
       AXO_E_CAM_SELECTED_NOT_FOUND},
      {"sync-on-a-rising-part", [](AXO_FbCamIn& r) { r.MasterSyncPosition = 90; }, AXO_E_INVALID_VALUE},
      {"sync-outside-the-table", [](AXO_FbCamIn& r) { r.MasterSyncPosition = 400; }, AXO_E_INVALID_VALUE},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Start();
    tableHandle = Table(kTwoStep, false);
    Select select;
    const std::uint32_t selected = Selected(select, tableHandle, false);
    CamIn cam;
    MakeCam(cam, selected);
    b.change(*cam);
    // One Run and no cycle. The refusal has to come from the call itself, before anything is
    // linked or handed to the cycle.
    cam.Run(1);
    EXPECT_EQ(cam->Error, 1u);
    EXPECT_EQ(cam->ErrorID, b.code);
    EXPECT_EQ(cam->Busy, 0u);
    EXPECT_EQ(Linked(0), 0u);
    cam.Run(0);
    EXPECT_EQ(cam->Error, 0u);
  }
}

TEST_F(CamSync, CamInBeltMismatchesAndAcceleratingMaster) {
  struct Belt {
    const char* name;
    double masterBelt, slaveBelt, masterOffset;
    AXO_Result code;
  };
  // The table is 360 long and rises by 100. A master range of 300 does not hold whole tables,
  // while 720 holds two; a slave range of 150 does not hold whole rises, while 200 holds two. In
  // the second row the range fits, but the offset of 10 moves the start of the cam away from the
  // range's boundary. A length of 0 leaves the axis without modulo.
  const Belt belts[] = {
      {"master-belt-not-a-multiple", 300, 0, 0, AXO_E_PERIOD_MISMATCH},
      {"cam-start-off-the-boundary", 720, 0, 10, AXO_E_SYNC_MISMATCH},
      {"slave-belt-not-a-multiple-of-the-rise", 0, 150, 0, AXO_E_CAM_RISE},
      {"fits", 720, 200, 0, AXO_OK},
  };
  for (const Belt& b : belts) {
    SCOPED_TRACE(b.name);
    Start();
    Place(0, -50);
    if (b.masterBelt != 0) Modulo(0, b.masterBelt);
    if (b.slaveBelt != 0) Modulo(1, b.slaveBelt);
    Select select;
    const std::uint32_t selected = Selected(select, Table(kTwoStep, false), false);
    CamIn cam;
    MakeCam(cam, selected);
    cam->MasterOffset = b.masterOffset;
    cam.Run(1);
    EXPECT_EQ(cam->ErrorID, b.code);
  }
  {
    // A master still ramping up: 345 at the start.
    Start();
    Velocity master;
    StartVelocity(master, 0, 50);
    // Reaching 50 units/s with an acceleration of at most 500 takes at least 0.1 s, or 100 cycles.
    // After 20 the master is certain to be still on its ramp, which the assertion below confirms.
    for (int k = 0; k < 20; ++k) {
      Step();
      master.Run(1);
    }
    ASSERT_GT(std::fabs(A(0)->setAcceleration), 0.01);
    Select select;
    const std::uint32_t selected = Selected(select, Table(kTwoStep, false), false);
    CamIn cam;
    MakeCam(cam, selected);
    cam.Run(1);
    EXPECT_EQ(cam->ErrorID, AXO_E_MASTER_ACCELERATING);
  }
  // A link the environment refuses (the slave already leads the master).
  Start();
  // The link runs the opposite way, from axis 1 to axis 0. Coupling axis 1 to axis 0 on top of it
  // would make each of them follow the other.
  ASSERT_EQ(AXO_EnvLinkAxes(bench_.Env(), A(1), A(0)), AXO_ENV_OK);
  Select again;
  const std::uint32_t other = Selected(again, Table(kTwoStep, false), false);
  CamIn loop;
  MakeCam(loop, other);
  loop.Run(1);
  EXPECT_EQ(loop->ErrorID, AXO_E_LINK_REFUSED);
  // No block owns this link, since the test made it directly, so the test also has to take it
  // away.
  AXO_EnvUnlinkAxis(bench_.Env(), A(0));
}

TEST_F(CamSync, CamInReEdgeMustRepeatEveryInput) {
  struct Change {
    const char* name;
    std::function<void(AXO_FbCamIn&)> change;
    AXO_Result code;
  };
  // The inputs are compared with those of the first edge before they are judged on their own. The
  // buffered mode shows this: on a first edge it is answered with AXO_E_NOT_SUPPORTED, here with
  // the code for a change. For the same reason CamTableID + 1 need not name anything.
  const Change changes[] = {
      {"unchanged", [](AXO_FbCamIn&) {}, AXO_OK},
      {"master", [this](AXO_FbCamIn& r) { r.Master = bench_.Handle(2); }, AXO_E_MASTER_CHANGED},
      {"slave", [this](AXO_FbCamIn& r) { r.Slave = bench_.Handle(2); }, AXO_E_SLAVE_CHANGED},
      {"master-offset", [](AXO_FbCamIn& r) { r.MasterOffset = 1; }, AXO_E_MASTER_OFFSET_CHANGED},
      {"slave-offset", [](AXO_FbCamIn& r) { r.SlaveOffset = 1; }, AXO_E_SLAVE_OFFSET_CHANGED},
      {"master-scaling", [](AXO_FbCamIn& r) { r.MasterScaling = 2; }, AXO_E_MASTER_SCALING_CHANGED},
      {"slave-scaling", [](AXO_FbCamIn& r) { r.SlaveScaling = 2; }, AXO_E_SLAVE_SCALING_CHANGED},
      {"start-distance", [](AXO_FbCamIn& r) { r.MasterStartDistance = 1; }, AXO_E_START_DISTANCE_CHANGED},
      {"sync-position", [](AXO_FbCamIn& r) { r.MasterSyncPosition = 180; }, AXO_E_MASTER_SYNC_CHANGED},
      {"value-source", [](AXO_FbCamIn& r) { r.MasterValueSource = 1; }, AXO_E_VALUE_SOURCE_CHANGED},
      {"cam-table", [](AXO_FbCamIn& r) { r.CamTableID += 1; }, AXO_E_CAM_TABLE_CHANGED},
      {"buffer-mode", [](AXO_FbCamIn& r) { r.BufferMode = AXO_BUFFER_MODE_BUFFERED; }, AXO_E_BUFFER_MODE_CHANGED},
      // Checked in order: the first changed input names the code.
      {"offset-and-scaling",
       [](AXO_FbCamIn& r) {
         r.SlaveScaling = 2;
         r.MasterOffset = 1;
       },
       AXO_E_MASTER_OFFSET_CHANGED},
  };
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.name);
    Start();
    Place(0, -200);  // waits: the master stands far from the sync position
    Select select;
    const std::uint32_t selected = Selected(select, Table(kTwoStep, false), false);
    CamIn cam;
    MakeCam(cam, selected);
    cam.Run(1);
    Step();
    // Execute falls while the slave is still waiting. The coupling must survive that, as the
    // assertion on Busy shows, or the next edge would be a first edge and there would be nothing
    // to compare with.
    cam.Run(0);
    Step();
    ASSERT_EQ(cam->Busy, 1u) << cam->ErrorID;
    ch.change(*cam);
    cam.Run(1);
    EXPECT_EQ(cam->ErrorID, ch.code);
    // A refused edge does not leave the old coupling running. Busy falls and the link is removed,
    // so a caller who changes an input by mistake loses the coupling as well.
    EXPECT_EQ(cam->Busy, ch.code == AXO_OK ? 1u : 0u);
    EXPECT_EQ(Linked(0), ch.code == AXO_OK ? 1u : 0u);
  }
}

// ---- CamIn: releases while running and a master without actual velocity ----

TEST_F(CamSync, ReleasesDuringACouplingLeaveTheRestSound) {
  {
    // The table and the select block go while the slave follows: the block
    // runs on its own copy.
    const std::uint32_t table = Table(kTwoStep, false);
    Place(0, -100);
    Velocity master;
    // 50 units/s is more than the 40 that the jerk check of the scenario test allows. That is fine
    // here, as only positions and errors are checked.
    Drive(master, 0, 50);
    // Made on the heap so that it can be destroyed while the cam block declared after it lives on.
    auto* select = new Select;
    const std::uint32_t selected = Selected(*select, table, true);
    CamIn cam;
    MakeCam(cam, selected);
    cam.Run(1);
    ASSERT_EQ(AXO_CamRefRelease(bench_.Registry(), table), AXO_OK);
    // The table has just been released by hand. Without this, TearDown or the next Start would
    // release the same handle again.
    tables_.clear();
    delete select;
    // 5000 cycles at 50 units/s are 250 units, so the master runs from about -100 through the sync
    // position to somewhere near 150, in the middle of the first segment. There the slave is
    // moving, and a lost copy of the table would show in its position.
    for (int k = 0; k < 5000; ++k) {
      Step();
      master.Run(1);
      cam.Run(1);
      ASSERT_EQ(cam->Error, 0u) << cam->ErrorID;
    }
    ASSERT_EQ(cam->InSync, 1u);
    EXPECT_NEAR(A(1)->setPosition, Reference(kTwoStep, A(0)->setPosition), 1e-9);
    // Release of the busy block: command, link and copy go with it.
    cam.Destroy();
    EXPECT_EQ(Linked(0), 0u);
    Step(5);
  }
  // A released master ends the coupling with 261; a released slave is
  // noticed before the block reads it, and the release of the block then
  // touches nothing of it.
  for (const std::uint32_t gone : {0u, 1u}) {
    SCOPED_TRACE(gone == 0 ? "master released" : "slave released");
    Start();
    Place(0, -100);
    Select s;
    const std::uint32_t id = Selected(s, Table(kTwoStep, false), false);
    CamIn c;
    MakeCam(c, id);
    c.Run(1);
    Step();
    c.Run(1);
    ASSERT_EQ(c->Busy, 1u);
    ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(gone)), AXO_OK);
    // The test has released the axis itself, so the bench is told to let go of it before the next
    // cycle runs.
    bench_.Forget(gone);
    Step();
    c.Run(1);
    EXPECT_EQ(c->ErrorID, gone == 0 ? AXO_E_MASTER_AXIS_STATE : AXO_E_SLAVE_AXIS_STATE);
    c.Destroy();
  }
}

TEST_F(CamSync, MastersWithoutActualVelocityGetAPositioning) {
  // The drive answers 15 cycles late: the master's set velocity is up while
  // its actual velocity is still 0. An arrival timed on it would need
  // infinitely many cycles.
  QelDriveSimModel model{};
  model.lagCycles = 15;
  model.cycleTimeS = kT;
  {
    ASSERT_EQ(QelDriveSimSetModel(bench_.Drive(0), &model), QEL_DRIVE_SIM_OK);
    // Longer than the lag of 15 cycles, so that what the drive reports now dates from after the
    // model was set.
    Step(40);
    Select select;
    const std::uint32_t selected = Selected(select, Table(kTwoStep, false), false);
    Velocity master;
    StartVelocity(master, 0, 0.05);
    // Three cycles are well within the lag of 15. The set velocity has risen, but nothing of it
    // has come back from the drive, and the two assertions make sure the test really starts in
    // that state.
    Step(3);
    ASSERT_GT(std::fabs(A(0)->setVelocity), 0.0001);
    ASSERT_EQ(A(0)->actualVelocity, 0.0);
    CamIn cam;
    MakeCam(cam, selected);
    cam->MasterValueSource = 1;
    cam->MasterSyncPosition = 0;
    cam.Run(1);
    for (int k = 0; k < 5; ++k) {
      Step();
      master.Run(1);
      cam.Run(1);
      ASSERT_EQ(cam->Error, 0u) << cam->ErrorID;
    }
    EXPECT_EQ(cam->Active, 1u);
  }
  // GearInPos waits while the actual velocity is 0, then arrives.
  Start();
  ASSERT_EQ(QelDriveSimSetModel(bench_.Drive(0), &model), QEL_DRIVE_SIM_OK);
  Step(40);
  GearPos g;
  ASSERT_EQ(g.Make(bench_.Registry()), AXO_OK);
  g->Master = bench_.Handle(0);
  g->Slave = bench_.Handle(1);
  g->MasterValueSource = 1;
  // At 0.05 units/s the master needs about 2 s, or 2000 cycles, for the way to 0.1. The bound of
  // 6000 cycles below leaves room for the ramp, the lag and the wait.
  g->MasterSyncPosition = 0.1;
  g->SlaveSyncPosition = 0.3;
  g->Velocity = 100;
  g->Acceleration = 1000;
  g->Deceleration = 10000;
  g.Run(1);
  // Slow enough to hold its velocity before the drive answers: the master
  // must not accelerate once the approach began.
  Velocity m2;
  StartVelocity(m2, 0, 0.05);
  for (int k = 0; k < 6000 && g->InSync == 0; ++k) {
    Step();
    m2.Run(1);
    g.Run(1);
    ASSERT_EQ(g->Error, 0u) << "Run " << k << ": " << g->ErrorID;
  }
  EXPECT_EQ(g->InSync, 1u);
}

// ---- GearInPos ----

class GearInPosTest : public CamSync {
 public:
  void MakeGear(GearPos& g, double masterSync, double slaveSync, double startDistance = 0) {
    ASSERT_EQ(g.Make(bench_.Registry()), AXO_OK);
    g->Master = bench_.Handle(0);
    g->Slave = bench_.Handle(1);
    g->MasterSyncPosition = masterSync;
    g->SlaveSyncPosition = slaveSync;
    g->MasterStartDistance = startDistance;
    // These three numbers are the ones in kLimits, in the same order, so VerifyAxis holds the
    // slave to what the block was asked to keep. The 10000 in Deceleration stands against the jerk
    // limit there, and a 0 in this input is answered with AXO_E_JERK_LIMIT.
    g->Velocity = 100;
    g->Acceleration = 1000;
    g->Deceleration = 10000;
  }
  // Runs master and gear until InSync (or the bound); the cycles recorded.
  void RunUntilInSync(GearPos& g, Velocity* master, CycleRecorder& recorder, std::vector<double>& masters) {
    // The master may be null or not yet made; it then simply stands. A cycle still follows the Run
    // that shows InSync, so the recorder ends one cycle beyond it. Recorder and masters get one
    // entry each per cycle, so the same index means the same cycle as long as both started empty.
    for (int k = 0; k < 12000 && g->InSync == 0; ++k) {
      if (master != nullptr && master->Record() != nullptr) master->Run(1);
      g.Run(1);
      ASSERT_EQ(g->Error, 0u) << "Run " << k << ": " << g->ErrorID;
      Step();
      recorder.Record();
      masters.push_back(A(0)->setPosition);
    }
    ASSERT_EQ(g->InSync, 1u);
  }
};

TEST_F(GearInPosTest, ArrivesWithTheMasterAndFollowsByTheRatio) {
  struct Case {
    const char* name;
    double masterFrom, masterVelocity, masterSync, slaveSync, startDistance;
    std::int32_t numerator;
    std::uint32_t denominator;
  };
  // The window row opens 40 before the sync position, at 110. With its ratio of 2 and a master at
  // 50 units/s the slave ends at 100 units/s, the whole of its velocity limit. In the backwards
  // row the ratio of 1/2 gives -25 units/s, so the slave too arrives moving in the negative
  // direction.
  const Case cases[] = {
      {"standing-at-sync", 100, 0, 100, 30, 0, 1, 1},
      {"approach-no-distance", 0, 50, 100, 30, 0, 1, 1},
      {"approach-window", 0, 50, 150, 30, 40, 2, 1},
      {"approach-backwards", 200, -50, 100, -20, 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Place(0, c.masterFrom);
    Velocity master;
    if (c.masterVelocity != 0) Drive(master, 0, c.masterVelocity);
    GearPos g;
    MakeGear(g, c.masterSync, c.slaveSync, c.startDistance);
    g->RatioNumerator = c.numerator;
    g->RatioDenominator = c.denominator;
    CycleRecorder recorder(bench_);
    std::vector<double> masters;
    RunUntilInSync(g, &master, recorder, masters);
    // The slave reached its target in the cycle the master reached its own.
    const std::vector<AxisSample>& slave = recorder.Samples(1);
    std::size_t arrival = 0;
    while (arrival < slave.size() && std::fabs(slave[arrival].position - c.slaveSync) > 1e-9) ++arrival;
    ASSERT_LT(arrival, slave.size()) << "the slave never stood on its target";
    if (c.masterVelocity != 0) {
      const double passed = (masters[arrival] - c.masterSync) * (c.masterVelocity > 0 ? 1 : -1);
      EXPECT_GE(passed, -1e-9) << masters[arrival];
      EXPECT_LE(passed, std::fabs(c.masterVelocity) * kT + 1e-9) << masters[arrival];
    }
    // Locked: the master's increments x ratio, cycle by cycle.
    const double ratio = static_cast<double>(c.numerator) / c.denominator;
    // Without a record the master block was never made, which marks the row with a standing
    // master. It is set in motion only now, because the locked phase has nothing to show while the
    // master stands.
    if (master.Record() == nullptr) StartVelocity(master, 0, 20);
    for (int k = 0; k < 1000; ++k) {
      // Both positions are read before the cycle, so that the differences below span exactly one
      // cycle. Comparing increments leaves out the sync positions and shows only the ratio.
      const double m0 = A(0)->setPosition, s0 = A(1)->setPosition;
      master.Run(1);
      g.Run(1);
      Step();
      recorder.Record();
      ASSERT_EQ(g->InSync, 1u) << g->ErrorID;
      ASSERT_NEAR(A(1)->setPosition - s0, (A(0)->setPosition - m0) * ratio, 1e-9) << "cycle " << k;
    }
    // Unlike the cam test, nothing is cut out at the seam: approach, takeover and locked running
    // together must keep the limits.
    EXPECT_EQ(VerifyAxis(recorder.Samples(1), kLimits, kT, 1000.0), "");
    EXPECT_EQ(CheckFlags(g.Rows()), "");
  }
}

TEST_F(GearInPosTest, ARatioChangeMatchesTheVelocityAndLocksAgain) {
  Place(0, 0);
  Velocity master;
  Drive(master, 0, 20);
  GearPos g;
  MakeGear(g, 50, 10);
  CycleRecorder recorder(bench_);
  std::vector<double> masters;
  RunUntilInSync(g, &master, recorder, masters);
  // Execute falls and rises again with no cycle in between. The ratio is an input that may differ
  // on the new edge, whereas the axes, the sync positions and the modes may not.
  g.Run(0);
  g->RatioNumerator = 2;
  g.Run(1);
  bool left = false;
  // InSync may still stand from the old ratio when the loop begins. Only after it has been seen
  // low does a high InSync mean the new lock, so the loop must not stop on the first one.
  for (int k = 0; k < 3000 && !(left && g->InSync != 0); ++k) {
    master.Run(1);
    g.Run(1);
    ASSERT_EQ(g->Error, 0u) << g->ErrorID;
    left = left || g->InSync == 0;
    Step();
    recorder.Record();
  }
  ASSERT_TRUE(left) << "a new ratio goes through the velocity match";
  ASSERT_EQ(g->InSync, 1u);
  for (int k = 0; k < 200; ++k) {
    const double m0 = A(0)->setPosition, s0 = A(1)->setPosition;
    master.Run(1);
    g.Run(1);
    Step();
    recorder.Record();
    ASSERT_NEAR(A(1)->setPosition - s0, (A(0)->setPosition - m0) * 2, 1e-9);
  }
  // Twice the master's 20 units/s.
  EXPECT_NEAR(A(1)->setVelocity, 40, 1e-6);
  EXPECT_EQ(VerifyAxis(recorder.Samples(1), kLimits, kT, 1000.0), "");
}

TEST_F(GearInPosTest, ModuloMasterPastItsTargetIsTakenAtTheNextTurn) {
  Modulo(0, 360);
  Modulo(1, 360);
  Place(0, 200);
  Place(1, 80);
  Velocity master;
  Drive(master, 0, 90);
  GearPos g;
  MakeGear(g, 100, 100, 60);  // the window 40..100 lies behind the master
  CycleRecorder recorder(bench_);
  std::vector<double> masters;
  RunUntilInSync(g, &master, recorder, masters);
  const std::vector<AxisSample>& slave = recorder.Samples(1);
  std::size_t arrival = 0;
  while (arrival < slave.size() && std::fabs(std::fmod(slave[arrival].position, 360.0) - 100) > 1e-9) ++arrival;
  ASSERT_LT(arrival, slave.size());
  // The set position runs on past the modulo length and is not wrapped, so the next turn's 100 is
  // seen as 100 + 360 = 460. The slave's position is reduced with fmod above for the same reason.
  // The tolerance is one cycle of the master, 0.09 units.
  EXPECT_NEAR(masters[arrival], 460, 90 * kT + 1e-9) << "the next turn's sync position";
}

TEST_F(GearInPosTest, RefusesBadInputAndChangedInputs) {
  struct Bad {
    const char* name;
    std::function<void(CamSync&)> setup;
    std::function<void(AXO_FbGearInPos&)> change;
    AXO_Result code;
  };
  const auto modulo = [](double m, double s) {
    // Captured by value, since the parameters are gone by the time the loop calls the returned
    // function. A length of 0 leaves that axis without a modulo range, which is how the mixed case
    // is built.
    return [m, s](CamSync& t) {
      if (m != 0) t.Modulo(0, m);
      if (s != 0) t.Modulo(1, s);
    };
  };
  const auto none = [](CamSync&) {};
  const Bad bad[] = {
      {"no-master", none, [](AXO_FbGearInPos& r) { r.Master = 0; }, AXO_E_NO_AXIS},
      {"same-axis", none, [](AXO_FbGearInPos& r) { r.Slave = r.Master; }, AXO_E_SAME_AXIS},
      {"zero-ratio", none, [](AXO_FbGearInPos& r) { r.RatioDenominator = 0; }, AXO_E_GEAR_RATIO},
      {"mixed-modulo", modulo(360, 0), [](AXO_FbGearInPos&) {}, AXO_E_MODULO_MIXED},
      {"period-mismatch", modulo(360, 300), [](AXO_FbGearInPos&) {}, AXO_E_PERIOD_MISMATCH},
      {"sync-out-of-range", modulo(360, 360), [](AXO_FbGearInPos& r) { r.MasterSyncPosition = 400; }, AXO_E_SYNC_RANGE},
      {"sync-not-corresponding", modulo(360, 360), [](AXO_FbGearInPos& r) { r.SlaveSyncPosition = 50; },
       AXO_E_SYNC_MISMATCH},
      {"sync-mode-2", none, [](AXO_FbGearInPos& r) { r.SyncMode = 2; }, AXO_E_SYNC_MODE},
      {"velocity-0", none, [](AXO_FbGearInPos& r) { r.Velocity = 0; }, AXO_E_VELOCITY_LIMIT},
      {"value-source-2", none, [](AXO_FbGearInPos& r) { r.MasterValueSource = 2; }, AXO_E_VALUE_SOURCE},
      {"buffer-mode-6", none, [](AXO_FbGearInPos& r) { r.BufferMode = static_cast<AXO_BufferMode>(6); },
       AXO_E_BUFFER_MODE},
      {"buffer-mode-1", none, [](AXO_FbGearInPos& r) { r.BufferMode = AXO_BUFFER_MODE_BUFFERED; }, AXO_E_NOT_SUPPORTED},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Start();
    b.setup(*this);
    GearPos g;
    MakeGear(g, 100, 100);
    b.change(*g);
    g.Run(1);
    EXPECT_EQ(g->ErrorID, b.code);
    EXPECT_EQ(g->Busy, 0u);
    EXPECT_EQ(Linked(0), 0u);
  }
  struct Change {
    const char* name;
    std::function<void(AXO_FbGearInPos&)> change;
    AXO_Result code;
  };
  const Change changes[] = {
      {"master", [this](AXO_FbGearInPos& r) { r.Master = bench_.Handle(2); }, AXO_E_MASTER_CHANGED},
      {"slave", [this](AXO_FbGearInPos& r) { r.Slave = bench_.Handle(2); }, AXO_E_SLAVE_CHANGED},
      {"master-sync", [](AXO_FbGearInPos& r) { r.MasterSyncPosition = 1; }, AXO_E_MASTER_SYNC_CHANGED},
      {"slave-sync", [](AXO_FbGearInPos& r) { r.SlaveSyncPosition = 1; }, AXO_E_SLAVE_SYNC_CHANGED},
      {"start-distance", [](AXO_FbGearInPos& r) { r.MasterStartDistance = 1; }, AXO_E_START_DISTANCE_CHANGED},
      {"value-source", [](AXO_FbGearInPos& r) { r.MasterValueSource = 1; }, AXO_E_VALUE_SOURCE_CHANGED},
      {"sync-mode", [](AXO_FbGearInPos& r) { r.SyncMode = 1; }, AXO_E_SYNC_MODE_CHANGED},
      {"buffer-mode", [](AXO_FbGearInPos& r) { r.BufferMode = AXO_BUFFER_MODE_BUFFERED; }, AXO_E_BUFFER_MODE_CHANGED},
      {"acceleration-0",
       [](AXO_FbGearInPos& r) {
         // A changed ratio alone is accepted, as the ratio test shows, so the error can only come
         // from the 0. The same holds for the deceleration row below.
         r.RatioNumerator = 2;
         r.Acceleration = 0;
       },
       AXO_E_ACCELERATION_LIMIT},
      {"deceleration-0",
       [](AXO_FbGearInPos& r) {
         r.RatioNumerator = 2;
         r.Deceleration = 0;
       },
       AXO_E_JERK_LIMIT},
  };
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.name);
    Start();
    // The master stands 300 units short of the sync position, so the block stays waiting and is
    // still busy when the changed edge arrives.
    Place(0, -200);
    GearPos g;
    MakeGear(g, 100, 100);
    g.Run(1);
    Step();
    g.Run(0);
    Step();
    ASSERT_EQ(g->Busy, 1u) << g->ErrorID;
    ch.change(*g);
    g.Run(1);
    // Two cycles and one more Run, so that an error found by the cycle is seen as well as one
    // found by the Run with the edge.
    Step(2);
    g.Run(1);
    EXPECT_EQ(g->ErrorID, ch.code);
    EXPECT_EQ(Linked(0), 0u);
  }
}

TEST_F(GearInPosTest, FaultsInThePhasesAndReleases) {
  // The master starts while the slave is positioned to it: it accelerates
  // after the approach began (345).
  {
    Place(0, 100);
    GearPos g;
    MakeGear(g, 100, 30);
    g.Run(1);
    Step();
    g.Run(1);
    // StartSync marks the approach phase. The test needs the slave under way here, because an
    // accelerating master is a fault only once the approach has begun.
    ASSERT_EQ(g->StartSync, 1u) << g->ErrorID;
    Velocity master;
    StartVelocity(master, 0, 20);
    for (int k = 0; k < 20 && g->Error == 0; ++k) {
      Step();
      master.Run(1);
      g.Run(1);
    }
    EXPECT_EQ(g->ErrorID, AXO_E_MASTER_ACCELERATING);
    EXPECT_EQ(g->StartSync, 0u);
    EXPECT_EQ(Linked(0), 0u);
  }
  // A released master ends the coupling with 261; the release of a busy
  // block unlinks its slave.
  for (const bool releaseMaster : {true, false}) {
    SCOPED_TRACE(releaseMaster ? "master released" : "block released");
    Start();
    Place(0, -200);
    GearPos g;
    MakeGear(g, 100, 30);
    g.Run(1);
    Step();
    g.Run(1);
    ASSERT_EQ(g->Busy, 1u) << g->ErrorID;
    ASSERT_EQ(Linked(0), 1u);
    if (releaseMaster) {
      ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(0)), AXO_OK);
      bench_.Forget(0);
      Step();
      g.Run(1);
      EXPECT_EQ(g->ErrorID, AXO_E_MASTER_AXIS_STATE);
    } else {
      g.Destroy();
      EXPECT_EQ(Linked(0), 0u);
      // The cycles must go on without the destroyed block. Anything of it still held by the cycle
      // would be used here.
      Step(3);
    }
  }
}

// ---- MoveAbsoluteSync ----

TEST_F(CamSync, MoveAbsoluteSyncArrivesInItsCyclesThenKeepsTheVelocity) {
  {
    ArrivalSync m;
    ASSERT_EQ(m.Make(bench_.Registry()), AXO_OK);
    // These two values come from the create function. The buffered mode is left as it is, since
    // this block accepts it, while CamIn and GearInPos refuse it.
    EXPECT_EQ(m->ArrivalCycles, 1u);
    EXPECT_EQ(m->BufferMode, AXO_BUFFER_MODE_BUFFERED);
    m->Axis = bench_.Handle(0);
    m->Position = 20;
    m->Velocity = 10;
    // Direction 1 asks for an arrival with negative velocity. An axis that starts below 20
    // therefore has to run past the target, turn round and come back through it at -10, all within
    // the 1500 cycles.
    m->Direction = 1;
    m->Acceleration = 1000;
    m->Deceleration = 10000;
    m->ArrivalCycles = 1500;
    CycleRecorder recorder(bench_);
    m.Run(1);
    std::uint32_t cycles = 0;
    while (cycles < 3000 && m->InSync == 0) {
      Step();
      recorder.Record();
      ++cycles;
      m.Run(1);
      ASSERT_EQ(m->Error, 0u) << m->ErrorID;
    }
    // Arrived in the last of its cycles, seen by the Run after it.
    EXPECT_EQ(cycles, 1500u);
    EXPECT_NEAR(A(0)->setPosition, 20, 1e-9);
    EXPECT_NEAR(A(0)->setVelocity, -10, 1e-9);
    for (int k = 0; k < 100; ++k) {
      const double p = A(0)->setPosition;
      Step();
      recorder.Record();
      m.Run(1);
      ASSERT_EQ(m->InSync, 1u);
      // -10 units/s for one cycle is -0.01 units. The much tighter tolerance is possible because
      // the velocity is constant after the arrival.
      ASSERT_NEAR(A(0)->setPosition - p, -10 * kT, 1e-12);
    }
    EXPECT_EQ(VerifyAxis(recorder.Samples(0), kLimits, kT, 1000.0), "");
  }
  struct Bad {
    const char* name;
    std::function<void(Axo_FbMoveAbsoluteSync&)> change;
    AXO_Result code;
  };
  const Bad bad[] = {
      {"direction-2", [](Axo_FbMoveAbsoluteSync& r) { r.Direction = 2; }, AXO_E_INVALID_VALUE},
      {"no-axis", [](Axo_FbMoveAbsoluteSync& r) { r.Axis = 0; }, AXO_E_NO_AXIS},
      {"outside-the-modulo-range", [](Axo_FbMoveAbsoluteSync& r) { r.Position = 400; }, AXO_E_MODULO_POSITION},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Start();
    // The range is 0 to 360, so the position of 400 lies outside it. The other two rows run with
    // the same range and must still report their own codes.
    Modulo(0, 360);
    ArrivalSync s;
    ASSERT_EQ(s.Make(bench_.Registry()), AXO_OK);
    s->Axis = bench_.Handle(0);
    s->Velocity = 10;
    s->Acceleration = 1000;
    s->Deceleration = 10000;
    b.change(*s);
    s.Run(1);
    EXPECT_EQ(s->ErrorID, b.code);
  }
}

}  // namespace
}  // namespace Qel::Axo::Test
