// The simulation drive profile as the kernel reaches it: through the registry
// and the object's four operations.
#include "drive_simulation/drive_sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_os/qel_osal.h"
#include "qel_test_support/counting_allocator.h"
#include "object_registry/qel_ref_registry.h"

namespace {

// No test expects this pattern as a drive value, so an item that still holds it after a read was
// not filled.
constexpr std::int32_t kSentinel = 0x5A5A5A5A;
// Differs from the statuses the drive reports here (0, 1 and 3), so an untouched status can be
// told from a reported one.
constexpr std::uint8_t kSentinelStatus = 0x77;

// Gives each test a fresh object with one drive attached under data 7. Motion goes through the
// function pointers of profile_ with context_, as a caller of the registry object would do it,
// while drive_ is the side entrance for models, faults, scripts and logs. Both name the same
// drive, so a test that releases and attaches again has to look drive_ up again.
class DriveSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests count on both sizes: four drives leave three free for the exhaustion test, and eight
    // records per drive decide which writes are still kept.
    ASSERT_EQ(QelDriveSimCreate(4, 8, &sim_), 0u);
    profile_ = QelDriveSimProfile(sim_);
    ASSERT_EQ(profile_->attach(profile_, &context_, 7), 0u);
    drive_ = QelDriveSimFind(sim_, 7);
    ASSERT_NE(drive_, nullptr);
  }
  // The drives live inside the object, so context_ and drive_ need no release of their own and are
  // dangling after this.
  void TearDown() override { QelDriveSimRelease(sim_); }

  // Both request bytes are set, which marks a cyclic item. With the second byte 0 it would be an
  // on-request item, whose confirmed transfers a scripted drive logs.
  static void Request(AxoDriveItem& item) { item.request = item.request2 = 1; }

  // A record whose every item holds the sentinel, with the given items requested.
  static AxoDriveInputRecord Asking(std::initializer_list<std::uint32_t> items) {
    AxoDriveInputRecord r;
    for (std::uint32_t i = 0; i < AXO_DRIVE_INPUT_ITEMS; ++i) {
      // The fourth and fifth values are the two request bytes; they start at 0, so only the items
      // listed by the caller are asked for.
      AxoDriveInputItem(r, i) = {kSentinel, kSentinelStatus, {}, 0, 0, {}};
    }
    for (std::uint32_t i : items) Request(AxoDriveInputItem(r, i));
    return r;
  }
  AxoDriveInputRecord Read() {
    // Items 6, 9 and 10 are actualPower, actualPositionRaw and actualVelocityRaw; the other items
    // keep the sentinel.
    AxoDriveInputRecord r = Asking({6, 9, 10});
    EXPECT_EQ(profile_->read(profile_->argument, context_, &r), 0u);
    return r;
  }
  // The record is taken by value, so a status the drive writes back is lost here. Tests that look
  // at output statuses call profile_->write on their own record.
  std::uint32_t Write(AxoDriveOutputRecord r) { return profile_->write(profile_->argument, context_, &r); }
  static AxoDriveOutputRecord Position(std::int32_t raw) {
    AxoDriveOutputRecord r{};
    r.targetPositionRaw.value = raw;
    Request(r.targetPositionRaw);
    return r;
  }
  static AxoDriveOutputRecord Velocity(std::int32_t raw) {
    AxoDriveOutputRecord r{};
    r.targetVelocityRaw.value = raw;
    Request(r.targetVelocityRaw);
    return r;
  }
  // Applying a model restarts the drive at start, so table tests call this per case to begin from
  // a known position. The cycle is fixed at 0.001 s: a velocity of 1000 is one increment per
  // write.
  void Model(std::int32_t start, std::uint32_t lag, std::uint8_t echo = 1) {
    const QelDriveSimModel m{start, lag, 0.001, echo};
    ASSERT_EQ(QelDriveSimSetModel(drive_, &m), 0u);
  }

  QelDriveSim* sim_ = nullptr;
  AxoDriveProfile* profile_ = nullptr;
  void* context_ = nullptr;
  QelDriveSimDrive* drive_ = nullptr;
};

TEST_F(DriveSim, IsAKind24ObjectInTheRegistryWithItsFourOperations) {
  int entity = 0;
  auto* registry = reinterpret_cast<QelRefRegistryEntity*>(&entity);
  std::uint32_t h = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(registry, profile_, "DriveSim", &h), 0u);
  const auto* found = static_cast<const AxoDriveProfile*>(QelRefRegistryAt(registry, h));
  ASSERT_EQ(found, profile_);
  std::uint32_t first_word = 0;
  // Copying the raw first bytes checks the layout a kernel sees, whatever the field is called in
  // the struct.
  std::memcpy(&first_word, found, sizeof first_word);
  EXPECT_EQ(first_word, 24u);
  EXPECT_TRUE(found->attach && found->release && found->read && found->write);
  // Detached before TearDown frees the object, so the registry does not keep a handle to freed
  // memory.
  EXPECT_EQ(QelRefRegistryDetachObject(registry, h), 0u);
}

TEST_F(DriveSim, AttachWritesTheContextRecordAndReleaseClearsIt) {
  ASSERT_NE(context_, nullptr);
  const auto* record = static_cast<const unsigned char*>(context_);
  // The start values of selector and value differ from the expected zeros, so a copy that did not
  // happen would show. The offsets used below are 0 for the kind, 8 for a byte, 12 for the
  // selector and 16 for the double.
  std::uint32_t kind = 0, selector = 1;
  double value = 1.0;
  std::memcpy(&kind, record, 4);
  std::memcpy(&selector, record + 12, 4);
  std::memcpy(&value, record + 16, 8);
  EXPECT_EQ(kind, 56u);
  EXPECT_EQ(record[8], 0);
  EXPECT_EQ(selector, 0u);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(QelDriveSimDriveOf(sim_, context_), drive_);
  EXPECT_EQ(QelDriveSimAttachCount(sim_), 1u);

  // Release clears the word it is given, so the old address is kept here to try a stale context.
  // The two repeats fail differently: a cleared word is a bad argument, while a stale address is
  // no attached drive.
  void* copy = context_;
  ASSERT_EQ(profile_->release(&context_), 0u);
  EXPECT_EQ(context_, nullptr);
  EXPECT_EQ(QelDriveSimReleaseCount(sim_), 1u);
  EXPECT_EQ(QelDriveSimFind(sim_, 7), nullptr);
  EXPECT_EQ(profile_->release(&context_), QEL_DRIVE_SIM_E_ARGUMENT) << "cleared word";
  EXPECT_EQ(profile_->release(&copy), QEL_DRIVE_SIM_E_CONTEXT) << "released drive";
  EXPECT_EQ(profile_->release(nullptr), QEL_DRIVE_SIM_E_ARGUMENT);
  // Neither failed release above is counted.
  EXPECT_EQ(QelDriveSimReleaseCount(sim_), 1u);
  AxoDriveInputRecord r = Asking({9});
  EXPECT_EQ(profile_->read(profile_->argument, copy, &r), QEL_DRIVE_SIM_E_CONTEXT) << "no reads after release";
}

TEST_F(DriveSim, AttachRefusalAndExhaustionWriteNothing) {
  QelDriveSimRefuseNextAttach(sim_, 1234);
  // Its own address is a non-null value that no attach would hand out, so any write to the word
  // would be noticed.
  void* ctx = &ctx;
  EXPECT_EQ(profile_->attach(profile_, &ctx, 1), 1234u);
  EXPECT_EQ(ctx, &ctx);
  // With the drive from SetUp these three use up all four. They share data 2, which is allowed:
  // data does not have to be unique.
  std::vector<void*> more(3, nullptr);
  for (auto& c : more) ASSERT_EQ(profile_->attach(profile_, &c, 2), 0u) << "the refusal came once";
  EXPECT_EQ(profile_->attach(profile_, &ctx, 3), QEL_DRIVE_SIM_E_NO_DRIVE);
  EXPECT_EQ(ctx, &ctx);
  EXPECT_EQ(profile_->attach(profile_, nullptr, 3), QEL_DRIVE_SIM_E_ARGUMENT);
  // One attach from SetUp and three from the loop; the refused, exhausted and null attempts do not
  // count.
  EXPECT_EQ(QelDriveSimAttachCount(sim_), 4u);
}

TEST_F(DriveSim, ReadFillsOnlyRequestedItemsWithStatusOne) {
  QelDriveSimFaults f{};
  // Each fault gets a different value, so a mix-up between items would show. errorState is set but
  // not requested, so its 22 must not appear in any item.
  f.actualPower = 1;
  f.faultState = 11;
  f.errorState = 22;
  f.powerInhibit = 33;
  ASSERT_EQ(QelDriveSimSetFaults(drive_, &f), 0u);
  Model(-500, 0);
  AxoDriveInputRecord r = Asking({0, 3, 6, 9, 13});
  ASSERT_EQ(profile_->read(profile_->argument, context_, &r), 0u);
  struct Case {
    std::uint32_t item;
    bool requested;
    std::int32_t value;
  };
  // One row per input item of the record. Item 13 has no value from the model or the faults: when
  // requested it is still filled, with 0 and status 1, instead of keeping the sentinel.
  const Case cases[] = {{0, true, 11}, {1, false, 0},  {2, false, 0}, {3, true, 33},   {4, false, 0},
                        {5, false, 0}, {6, true, 1},   {7, false, 0}, {8, false, 0},   {9, true, -500},
                        {10, false, 0}, {11, false, 0}, {12, false, 0}, {13, true, 0}};
  for (const Case& c : cases) {
    const AxoDriveItem& item = AxoDriveInputItem(r, c.item);
    EXPECT_EQ(item.value, c.requested ? c.value : kSentinel) << "item " << c.item;
    EXPECT_EQ(item.status, c.requested ? 1 : kSentinelStatus) << "item " << c.item;
  }
}

// The requested targetPositionRaw selects position mode, and without lag the next read shows the
// target. Velocity is the change over the cycle time: (990 - 1003) / 0.001 gives -13000.
TEST_F(DriveSim, IdealFollowerInPositionModeDerivesTheVelocity) {
  Model(1000, 0);
  EXPECT_EQ(Read().actualPositionRaw.value, 1000);
  ASSERT_EQ(Write(Position(1003)), 0u);
  AxoDriveInputRecord r = Read();
  EXPECT_EQ(r.actualPositionRaw.value, 1003);
  EXPECT_EQ(r.actualVelocityRaw.value, 3000) << "3 increments in 1 ms";
  ASSERT_EQ(Write(Position(990)), 0u);
  r = Read();
  EXPECT_EQ(r.actualPositionRaw.value, 990);
  EXPECT_EQ(r.actualVelocityRaw.value, -13000);
  EXPECT_EQ(Read().actualPositionRaw.value, 990) << "reading does not move the drive";
}

TEST_F(DriveSim, VelocityModeIntegratesAndCarriesTheFraction) {
  Model(0, 0);
  // The exact sums are 1.5, 3.0, 4.5, 6.0, 7.5 and 9.0, and the counter shows their whole part.
  // Dropping the half in each cycle would end at 6 instead of 9.
  const std::int32_t expected[] = {1, 3, 4, 6, 7, 9};  // 1.5 increments per cycle
  for (std::int32_t want : expected) {
    ASSERT_EQ(Write(Velocity(1500)), 0u);
    const AxoDriveInputRecord r = Read();
    EXPECT_EQ(r.actualPositionRaw.value, want);
    EXPECT_EQ(r.actualVelocityRaw.value, 1500);
  }
  // This write is still taken as a cycle; with no request byte set it carries neither a position
  // nor a velocity target.
  ASSERT_EQ(Write(AxoDriveOutputRecord{}), 0u);
  EXPECT_EQ(Read().actualPositionRaw.value, 9) << "no target requested: the drive stands";
  EXPECT_EQ(Read().actualVelocityRaw.value, 0);
}

TEST_F(DriveSim, LagDelaysTheActualValuesByWholeCycles) {
  Model(5, 3);
  const std::int32_t targets[] = {10, 20, 30, 40, 50};
  // With lag 3, write i shows targets[i - 3]. Writes 0 to 2 have no such target yet and show the
  // start position 5; write 3 shows 10 and write 4 shows 20.
  const std::int32_t seen[] = {5, 5, 5, 10, 20};  // the target of three writes before
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Write(Position(targets[i])), 0u);
    EXPECT_EQ(Read().actualPositionRaw.value, seen[i]) << "write " << i;
  }
}

TEST_F(DriveSim, PowerEchoesTheRequestedTarget) {
  struct Case {
    const char* text;
    std::uint8_t echo;
    bool request;
    std::int32_t expected;
  };
  const Case cases[] = {{"echo, requested", 1, true, 1},
                        {"echo, not requested", 1, false, 9},
                        {"no echo", 0, true, 9}};
  for (const Case& c : cases) {
    Model(0, 0, c.echo);
    QelDriveSimFaults f{};
    // The injected 9 differs from the written target 1, so the value read tells which source won.
    // With echo on it is only the start value, until a requested targetPower replaces it.
    f.actualPower = 9;
    ASSERT_EQ(QelDriveSimSetFaults(drive_, &f), 0u);
    AxoDriveOutputRecord w{};
    w.targetPower.value = 1;
    if (c.request) Request(w.targetPower);
    ASSERT_EQ(Write(w), 0u);
    EXPECT_EQ(Read().actualPower.value, c.expected) << c.text;
  }
}

TEST_F(DriveSim, RawCounterWrapsNearTwoToThe31) {
  struct Case {
    const char* text;
    std::int32_t start;
    std::int32_t velocity;
    std::int32_t after;  // after four cycles of 4 increments
  };
  // Four cycles move 16 increments: 0x7FFFFFF5 + 0x10 is 0x80000005, and 0x8000000A - 0x10 is
  // 0x7FFFFFFA. As signed numbers both cross between the largest and the smallest value, so the
  // counter has to be carried modulo 2^32.
  const Case cases[] = {{"upwards", 0x7FFFFFF5, 4000, static_cast<std::int32_t>(0x80000005u)},
                        {"downwards", static_cast<std::int32_t>(0x8000000Au), -4000, 0x7FFFFFFA}};
  for (const Case& c : cases) {
    Model(c.start, 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Write(Velocity(c.velocity)), 0u);
    AxoDriveInputRecord r = Read();
    EXPECT_EQ(r.actualPositionRaw.value, c.after) << c.text;
    EXPECT_EQ(r.actualVelocityRaw.value, c.velocity) << c.text;
    // A position target across the wrap gives the short way as velocity.
    ASSERT_EQ(Write(Position(c.start)), 0u);
    // Going back takes all 16 increments in one write, hence four times the speed with the
    // opposite sign: -16000 for the upward case. A plain signed difference would give 4294967280
    // increments instead of -16.
    EXPECT_EQ(Read().actualVelocityRaw.value, -4 * c.velocity) << c.text;
  }
}

TEST_F(DriveSim, InjectedFaultsAndFailures) {
  QelDriveSimFaults f{};
  // Forced statuses are set per item: 9 is the position and 10 the velocity, so actualPower in the
  // same read still reports 1.
  f.forcedStatus[9] = AXO_DRIVE_ITEM_FAILED;
  f.forcedStatus[10] = AXO_DRIVE_ITEM_FAILED;
  ASSERT_EQ(QelDriveSimSetFaults(drive_, &f), 0u);
  AxoDriveInputRecord r = Read();
  EXPECT_EQ(r.actualPositionRaw.status, 3) << "no valid position";
  EXPECT_EQ(r.actualVelocityRaw.status, 3) << "no valid velocity";
  EXPECT_EQ(r.actualPower.status, 1);

  f = {};
  f.readResult = 17;
  f.writeResult = 19;
  ASSERT_EQ(QelDriveSimSetFaults(drive_, &f), 0u);
  // Read() expects result 0 and so can't be used here. This record keeps its sentinels, which
  // shows that a failing read returns before it fills anything.
  AxoDriveInputRecord untouched = Asking({6, 9, 10});
  EXPECT_EQ(profile_->read(profile_->argument, context_, &untouched), 17u);
  EXPECT_EQ(untouched.actualPositionRaw.value, kSentinel);
  EXPECT_EQ(untouched.actualPositionRaw.status, kSentinelStatus);
  EXPECT_EQ(Write(Position(77)), 19u);
  EXPECT_EQ(QelDriveSimWriteCount(drive_), 0u) << "a refused write is not taken";
  f = {};
  ASSERT_EQ(QelDriveSimSetFaults(drive_, &f), 0u);
  // The drive is still at its default start position 0, not at the refused target 77.
  EXPECT_EQ(Read().actualPositionRaw.value, 0) << "and did not move the drive";
}

TEST_F(DriveSim, WritesAreRecordedForTheBench) {
  for (std::int32_t i = 0; i < 10; ++i) {
    AxoDriveOutputRecord w = Position(100 + i);
    // These three values are set without a request. The log has to hold the whole record as
    // written, not just the items the drive acts on. The different factors would reveal swapped
    // fields.
    w.targetVelocityRaw.value = 7 * i;
    w.targetTorqueRaw.value = -i;
    w.torqueFeedForwardRaw.value = 3 * i;
    w.velocityFeedForwardRaw.value = 5 * i;
    Request(w.velocityFeedForwardRaw);
    ASSERT_EQ(Write(w), 0u);
  }
  EXPECT_EQ(QelDriveSimWriteCount(drive_), 10u);
  EXPECT_EQ(QelDriveSimWrittenRecord(drive_, 1), nullptr) << "only the last 8 are kept";
  EXPECT_EQ(QelDriveSimWrittenRecord(drive_, 10), nullptr) << "not written yet";
  // Indices count from the attach and are not renumbered: after 10 writes with room for 8, numbers
  // 2 to 9 remain.
  for (std::int32_t i = 2; i < 10; ++i) {
    const AxoDriveOutputRecord* w = QelDriveSimWrittenRecord(drive_, static_cast<std::uint64_t>(i));
    ASSERT_NE(w, nullptr) << i;
    EXPECT_EQ(w->targetPositionRaw.value, 100 + i);
    EXPECT_EQ(w->targetPositionRaw.request, 1);
    EXPECT_EQ(w->targetVelocityRaw.value, 7 * i);
    EXPECT_EQ(w->targetTorqueRaw.value, -i);
    EXPECT_EQ(w->torqueFeedForwardRaw.value, 3 * i);
    EXPECT_EQ(w->velocityFeedForwardRaw.value, 5 * i);
    EXPECT_EQ(w->velocityFeedForwardRaw.request2, 1);
  }
}

TEST_F(DriveSim, BadArgumentsGiveResults) {
  QelDriveSim* other = nullptr;
  // Zero records is a valid size. The second object exists to supply an argument that does not
  // match context_.
  ASSERT_EQ(QelDriveSimCreate(1, 0, &other), 0u);
  AxoDriveInputRecord in = Asking({9});
  AxoDriveOutputRecord out = Position(1);
  int not_a_drive = 0;
  struct Case {
    const char* text;
    std::uintptr_t argument;
    void* context;
    bool records;
    std::uint32_t expected;
  };
  // Just the null record is an argument error; every mismatch between argument and context is a
  // context error. A context must be the exact address attach gave out: 4 bytes further is
  // refused, though it still points into the drive.
  const Case cases[] = {
      {"null record", profile_->argument, context_, false, QEL_DRIVE_SIM_E_ARGUMENT},
      {"null context", profile_->argument, nullptr, true, QEL_DRIVE_SIM_E_CONTEXT},
      {"foreign context", profile_->argument, &not_a_drive, true, QEL_DRIVE_SIM_E_CONTEXT},
      {"inside a drive", profile_->argument, static_cast<char*>(context_) + 4, true, QEL_DRIVE_SIM_E_CONTEXT},
      {"other object's argument", QelDriveSimProfile(other)->argument, context_, true, QEL_DRIVE_SIM_E_CONTEXT},
      {"null argument", 0, context_, true, QEL_DRIVE_SIM_E_CONTEXT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profile_->read(c.argument, c.context, c.records ? &in : nullptr), c.expected) << c.text;
    EXPECT_EQ(profile_->write(c.argument, c.context, c.records ? &out : nullptr), c.expected) << c.text;
  }
  EXPECT_EQ(QelDriveSimWriteCount(drive_), 0u);
  QelDriveSimRelease(other);

  // The lag is one above the highest allowed value. The cycle time below has to be positive
  // because the derived velocity divides by it.
  const QelDriveSimModel bad_lag{0, QEL_DRIVE_SIM_MAX_LAG + 1, 0.001, 1};
  const QelDriveSimModel bad_cycle{0, 0, 0.0, 1};
  EXPECT_EQ(QelDriveSimSetModel(drive_, &bad_lag), QEL_DRIVE_SIM_E_ARGUMENT);
  EXPECT_EQ(QelDriveSimSetModel(drive_, &bad_cycle), QEL_DRIVE_SIM_E_ARGUMENT);
  EXPECT_EQ(QelDriveSimSetModel(drive_, nullptr), QEL_DRIVE_SIM_E_ARGUMENT);
  EXPECT_EQ(QelDriveSimSetFaults(nullptr, nullptr), QEL_DRIVE_SIM_E_ARGUMENT);
}

// ---- Scripted items ----

TEST_F(DriveSim, ScriptedItemsAnswerByTheirScriptsExchangeByExchange) {
  // Per exchange (a write of an output item, a read of an input item): the
  // request byte, the value written, and the status and value that come back
  // (value -1: not looked at).
  struct Exchange {
    // Only the first request byte is scripted; the second stays 0, so these are on-request items.
    std::uint8_t request;
    std::int32_t write;
    std::uint8_t status;
    std::int32_t value;
  };
  struct Case {
    const char* text;
    bool output;
    std::uint32_t item;
    QelDriveSimItemScript script;
    std::vector<Exchange> exchanges;
  };
  // Script values are confirmAfter, fail, hasValue, the reserved bytes, value and valueAfter. In
  // the second row confirmAfter is 2: two exchanges read 0, the next two read 1, the unrequested
  // one reads 0, and the count then starts over with 0. In the fourth row valueAfter is 3: three
  // reads are confirmed with the model's 0, and the fourth gives the scripted 1.
  const Case cases[] = {
      {"an output confirmed at once, idle when not requested", true, 1, {},
       {{1, 4, 1, -1}, {0, 4, 0, -1}, {1, 3, 1, -1}}},
      {"an output confirmed after two exchanges; a pause starts the count again", true, 5, {2, 0, 0, {}, 0, 0},
       {{1, 2, 0, -1}, {1, 2, 0, -1}, {1, 2, 1, -1}, {1, 2, 1, -1}, {0, 2, 0, -1}, {1, 2, 0, -1}}},
      {"an output that fails after one exchange", true, 6, {1, 1, 0, {}, 0, 0}, {{1, 35, 0, -1}, {1, 35, 3, -1}}},
      {"an input value after three reads", false, 7, {0, 0, 1, {}, 1, 3},
       {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 1}, {1, 0, 1, 1}}},
      {"an input idle while not requested", false, 5, {0, 0, 1, {}, 7, 0}, {{0, 0, 0, -1}, {1, 0, 1, 7}, {0, 0, 0, -1}}},
      {"an input that fails", false, 8, {0, 1, 0, {}, 0, 0}, {{1, 0, 3, -1}}},
      {"an input confirmed after one read", false, 13, {1, 0, 1, {}, 99, 0}, {{1, 0, 0, -1}, {1, 0, 1, 99}}},
  };
  for (const Case& c : cases) {
    // A new attach turns scripting off and gives each case a drive without the script of the case
    // before. drive_ is looked up again because the old pointer belongs to the released
    // attachment.
    ASSERT_EQ(profile_->release(&context_), 0u);
    ASSERT_EQ(profile_->attach(profile_, &context_, 7), 0u);
    drive_ = QelDriveSimFind(sim_, 7);
    ASSERT_EQ(QelDriveSimSetScripted(drive_, 1), 0u);
    ASSERT_EQ(c.output ? QelDriveSimScriptOutput(drive_, c.item, &c.script)
                       : QelDriveSimScriptInput(drive_, c.item, &c.script),
              0u);
    AxoDriveOutputRecord out{};
    AxoDriveInputRecord in{};
    for (std::size_t k = 0; k < c.exchanges.size(); ++k) {
      const Exchange& e = c.exchanges[k];
      AxoDriveItem& item = c.output ? AxoDriveOutputItem(out, c.item) : AxoDriveInputItem(in, c.item);
      item.request = e.request;
      item.value = c.output ? e.write : kSentinel;
      // Reset before each exchange, so an expected 0 proves that the drive wrote the idle status
      // rather than left an old one.
      item.status = kSentinelStatus;
      ASSERT_EQ(c.output ? profile_->write(profile_->argument, context_, &out)
                         : profile_->read(profile_->argument, context_, &in),
                0u);
      EXPECT_EQ(item.status, e.status) << c.text << ", exchange " << k;
      if (e.value >= 0) {
        EXPECT_EQ(item.value, e.value) << c.text << ", exchange " << k;
      }
    }
  }
  // The item count is the first number outside the record, since items are numbered from 0.
  EXPECT_EQ(QelDriveSimScriptInput(drive_, AXO_DRIVE_INPUT_ITEMS, &cases[0].script), QEL_DRIVE_SIM_E_ARGUMENT);
  EXPECT_EQ(QelDriveSimScriptOutput(drive_, AXO_DRIVE_OUTPUT_ITEMS, &cases[0].script), QEL_DRIVE_SIM_E_ARGUMENT);
  EXPECT_EQ(QelDriveSimSetScripted(nullptr, 1), QEL_DRIVE_SIM_E_ARGUMENT);
}

TEST_F(DriveSim, ScriptedActualsFollowTheirConfirmedTargetsAndTransfersAreLogged) {
  ASSERT_EQ(QelDriveSimSetScripted(drive_, 1), 0u);
  // Output item 1 is applicationModeTarget. With confirmAfter 1 its first write reads status 0 and
  // its second is confirmed.
  const QelDriveSimItemScript slow{1, 0, 0, {}, 0, 0};
  ASSERT_EQ(QelDriveSimScriptOutput(drive_, 1, &slow), 0u);
  // The homing method the drive reports is scripted: it does not follow.
  const QelDriveSimItemScript other{0, 0, 1, {}, 17, 0};
  ASSERT_EQ(QelDriveSimScriptInput(drive_, 8, &other), 0u);
  AxoDriveOutputRecord out = Position(5);  // every cycle: not logged
  AxoDriveInputRecord in{};
  // Request byte 1 with second byte 0 makes both targets on-request items, so their confirmed
  // transfers are logged, unlike the cyclic position.
  out.applicationModeTarget = {4, 0, {}, 1, 0, {}};
  out.homingMethodTarget = {35, 0, {}, 1, 0, {}};
  in.applicationModeActual.request = 1;
  in.homingMethodActual.request = 1;
  Request(in.actualPositionRaw);
  // Reading comes before writing, so a target confirmed in one cycle is visible in the actual
  // value only in the next. The mode confirmed in cycle 1 is read back as 4 in cycle 2.
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(profile_->read(profile_->argument, context_, &in), 0u);
    ASSERT_EQ(profile_->write(profile_->argument, context_, &out), 0u);
  }
  EXPECT_EQ(out.applicationModeTarget.status, 1u);
  EXPECT_EQ(out.targetPositionRaw.status, 1u) << "confirmed too, not logged";
  EXPECT_EQ(in.applicationModeActual.value, 4) << "took the target confirmed in the second write";
  EXPECT_EQ(in.homingMethodActual.value, 17);
  // Columns are output flag, item, value and cycle. The unconfirmed mode write of cycle 0 leaves
  // no entry, so that cycle has three and the others four, 11 in all. A read and the write after
  // it share a cycle number, because it counts the writes taken before the exchange.
  const QelDriveSimTransfer expected[] = {
      {0, 1, 0, 0},  {0, 8, 17, 0}, {1, 6, 35, 0},  // cycle 0: nothing taken yet; the method at once
      {0, 1, 0, 1},  {0, 8, 17, 1}, {1, 1, 4, 1},  {1, 6, 35, 1},
      {0, 1, 4, 2},  {0, 8, 17, 2}, {1, 1, 4, 2},  {1, 6, 35, 2}};
  // This has to stop the test on a mismatch, since the loop relies on that many entries.
  ASSERT_EQ(QelDriveSimTransferCount(drive_), std::size(expected));
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    const QelDriveSimTransfer* t = QelDriveSimTransferAt(drive_, k);
    ASSERT_NE(t, nullptr) << k;
    EXPECT_EQ(t->output, expected[k].output) << k;
    EXPECT_EQ(t->item, expected[k].item) << k;
    EXPECT_EQ(t->value, expected[k].value) << k;
    EXPECT_EQ(t->cycle, expected[k].cycle) << k;
  }
  EXPECT_EQ(QelDriveSimTransferAt(drive_, std::size(expected)), nullptr);

  // Off again: output statuses are left as written, unrequested inputs as
  // they were.
  ASSERT_EQ(QelDriveSimSetScripted(drive_, 0), 0u);
  out.applicationModeTarget.status = kSentinelStatus;
  in.homingStatus.status = kSentinelStatus;
  ASSERT_EQ(profile_->read(profile_->argument, context_, &in), 0u);
  ASSERT_EQ(profile_->write(profile_->argument, context_, &out), 0u);
  EXPECT_EQ(out.applicationModeTarget.status, kSentinelStatus);
  EXPECT_EQ(in.homingStatus.status, kSentinelStatus);
  // Switching the mode emptied the log, even though it was switched off, and the read and write
  // since then added nothing.
  EXPECT_EQ(QelDriveSimTransferCount(drive_), 0u);
}

TEST(DriveSimCreate, RefusesBadSizesAndReportsNoMemory) {
  QelDriveSim* sim = nullptr;
  EXPECT_EQ(QelDriveSimCreate(0, 1, &sim), QEL_DRIVE_SIM_E_ARGUMENT);
  EXPECT_EQ(QelDriveSimCreate(1, 1, nullptr), QEL_DRIVE_SIM_E_ARGUMENT);
  // A size that can't be represented is reported as a bad argument, before it becomes a failed
  // allocation.
  EXPECT_EQ(QelDriveSimCreate(4096, 0xFFFFFFFFu, &sim), QEL_DRIVE_SIM_E_ARGUMENT) << "size beyond any block";
  EXPECT_EQ(sim, nullptr);
  // Taken before the failing call, so the comparison at the end shows that a failed creation
  // leaves no block behind.
  const std::int64_t live = QelOsalTestLiveAllocations();
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QelDriveSimCreate(1, 1, &sim), QEL_DRIVE_SIM_E_NO_MEMORY);
  EXPECT_EQ(sim, nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);
}

TEST_F(DriveSim, ReadAndWriteAllocateNothing) {
  const AxoDriveOutputRecord w = Velocity(1234);
  // Both counts start after SetUp, so the block made at creation is not included. Two counters are
  // compared: the host layer's own and the one from the test support.
  QelOsalTestMarkAllocations();
  const std::size_t before = qel_test::AllocationCount();
  // A thousand writes go far beyond the eight records kept, so replacing old records is covered as
  // well. Whatever is added to this loop or to its helpers must not allocate either.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Write(w), 0u);
    Read();
  }
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(qel_test::AllocationCount(), before);
}

}  // namespace
