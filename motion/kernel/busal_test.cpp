// Drive-profile binding on the simulated drives: refusals and their messages,
// ending a binding, the exchange through primary and secondary, and
// rebinding an axis.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "bench_messages.h"
#include "kernel_bench.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo::Test {
namespace {

// Gives each test a started bench with simulated drives and an emptied message buffer, plus
// helpers that describe and bind profiles on those drives.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bench_.Start(), 0u);
    // Messages takes out what has gathered so far; dropping the messages of the start lets a test
    // count only its own.
    KernelBench::Messages();
  }
  AxoDriveProfileBinding Profile(std::uint32_t handle, std::uint32_t data) const {
    AxoDriveProfileBinding p{};
    std::strcpy(p.name, "SimDrives");
    p.handle = handle;
    // The simulated drives take this word as the drive number: data 5 binds the drive that
    // bench_.Drive(5) returns.
    p.data = data;
    return p;
  }
  // A bound pair for the exchange tests: primary drive 5, secondary drive 6.
  AxoDriveBinding BoundPair() {
    AxoDriveBinding b{};
    // The primary goes first because its create function stores the registry that ending the
    // secondary later needs. EXPECT is used since ASSERT cannot return from a function that has a
    // value to return.
    EXPECT_EQ(AxoCreatePrimaryDriveRef(&b, bench_.Registry(), Profile(bench_.DriveHandle(), 5), "Pair"), 0u);
    EXPECT_EQ(AxoCreateSecondaryDriveRef(&b, bench_.Registry(), Profile(bench_.DriveHandle(), 6), "Pair"), 0u);
    return b;
  }
  AxisBench bench_;
};

TEST_F(Binding, RefusalsAndTheirMessages) {
  // A plain block of words starting with 25, one off the kind 24 of a drive profile.
  std::uint32_t notAProfile[8] = {25};
  std::uint32_t wrongKind = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(bench_.Registry(), notAProfile, "WrongKind", &wrongKind), 0u);
  // A copy of the working profile with one operation removed, so the missing write alone must
  // cause the refusal.
  AxoDriveProfile incomplete = *QelDriveSimProfile(bench_.Drives());
  incomplete.write = nullptr;
  std::uint32_t lacking = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(bench_.Registry(), &incomplete, "Incomplete", &lacking), 0u);

  struct Case {
    const char* text;
    bool primary;
    std::uint32_t handle;
    std::uint32_t refuse;  // the profile's attach result, 0 for none
    std::uint32_t expected;
    std::uint32_t message;  // 0 for none
  };
  const std::uint32_t drives = bench_.DriveHandle();
  // The first three rows each stop at a different test in UsableProfile: the lookup, the kind and
  // the operations. The secondary's failures expect no message, unlike the same failures of the
  // primary.
  const Case cases[] = {
      {"primary: handle names nothing", true, 0xFFFFFF, 0, 7, 0x30000155u},
      {"primary: object of another kind", true, wrongKind, 0, 7, 0x30000155u},
      {"primary: operation missing", true, lacking, 0, 7, 0x30000155u},
      {"primary: attach refused", true, drives, 42, 42, 0x30000156u},
      {"primary: bound", true, drives, 0, 0, 0x70000155u},
      {"secondary: object of another kind", false, wrongKind, 0, 7, 0},
      {"secondary: attach refused", false, drives, 42, 42, 0},
      {"secondary: bound", false, drives, 0, 0, 0x70000155u},
  };
  for (const Case& c : cases) {
    // A new block for each case, so a pointer left by an earlier row cannot pass for a result.
    AxoDriveBinding b{};
    b.registry = bench_.Registry();  // the primary's, which the secondary's release looks in
    // Set before each row; 0 lets the attach succeed, and 42 must come back unchanged as the
    // result of the create function.
    QelDriveSimRefuseNextAttach(bench_.Drives(), c.refuse);
    const AxoDriveProfileBinding p = Profile(c.handle, 9);
    const std::uint32_t r = c.primary ? AxoCreatePrimaryDriveRef(&b, bench_.Registry(), p, "Bound")
                                      : AxoCreateSecondaryDriveRef(&b, bench_.Registry(), p, "Bound");
    EXPECT_EQ(r, c.expected) << c.text;
    AxoDriveProfile* const object = c.primary ? b.primary : b.secondary;
    // The object word must agree with the result: set for 0 and null for 7 as well as for 42.
    EXPECT_EQ(object != nullptr, c.expected == 0) << c.text;
    // Read once per case, which also empties the buffer for the next row.
    const std::vector<QelMessageRecord> m = KernelBench::Messages();
    if (c.message == 0) {
      EXPECT_TRUE(m.empty()) << c.text;
    } else {
      // ASSERT, because the checks below index the first message.
      ASSERT_EQ(m.size(), 1u) << c.text;
      EXPECT_EQ(m[0].code, c.message) << c.text;
      EXPECT_EQ(SourceName(m[0]), "Bound") << c.text;
      const auto report = DecodeProfileReport(m[0]);
      ASSERT_TRUE(report) << c.text;
      EXPECT_EQ(report->profileName, "SimDrives") << c.text;
      EXPECT_EQ(report->handle, c.handle) << c.text;
      // The attach result is compared only for a refusal, and the word "primary" or "secondary"
      // only for a success, as the other reports do not carry these fields.
      if (c.message == 0x30000156u) {
        EXPECT_EQ(report->result, c.refuse) << c.text;
      }
      if (c.message == 0x70000155u) {
        EXPECT_EQ(report->which, c.primary ? "primary" : "secondary") << c.text;
      }
    }
    // Rows that bound end their binding before b goes out of scope; the later rows ask for drive 9
    // again.
    if (object != nullptr) {
      EXPECT_EQ(c.primary ? AxoTerminatePrimaryDriveRef(&b) : AxoTerminateSecondaryDriveRef(&b), 0u) << c.text;
    }
  }
  QelDriveSimRefuseNextAttach(bench_.Drives(), 0);
  EXPECT_EQ(AxoCreatePrimaryDriveRef(nullptr, bench_.Registry(), Profile(drives, 1), "x"), 1u);
  EXPECT_EQ(AxoCreateSecondaryDriveRef(nullptr, bench_.Registry(), Profile(drives, 1), "x"), 1u);
  // Both objects are locals while the registry belongs to the fixture, so they are taken out
  // before they go out of scope.
  QelRefRegistryDetachObject(bench_.Registry(), lacking);
  QelRefRegistryDetachObject(bench_.Registry(), wrongKind);
}

TEST_F(Binding, TerminateEndsOnlyWhatItBound) {
  AxoDriveBinding b{};
  EXPECT_EQ(AxoTerminatePrimaryDriveRef(nullptr), 1u);
  EXPECT_EQ(AxoTerminatePrimaryDriveRef(&b), 1u) << "unbound";
  EXPECT_EQ(AxoTerminateSecondaryDriveRef(&b), 1u) << "unbound";

  b = BoundPair();
  // The counter covers the whole simulation, so the test compares against this starting value
  // instead of a fixed number.
  const std::uint32_t releases = QelDriveSimReleaseCount(bench_.Drives());
  EXPECT_EQ(AxoTerminateSecondaryDriveRef(&b), 0u);
  EXPECT_EQ(b.secondary, nullptr);
  EXPECT_EQ(b.secondaryContext, nullptr);
  EXPECT_EQ(QelDriveSimReleaseCount(bench_.Drives()), releases + 1);

  // The handle no longer names the profile: nothing is released.
  KernelBench::Messages();
  const std::uint32_t handle = bench_.DriveHandle();
  // Only the registration goes; the profile object itself lives on. The binding still holds a
  // valid pointer, and it is the lookup through the handle that must fail.
  ASSERT_EQ(QelRefRegistryDetachObject(bench_.Registry(), handle), 0u);
  EXPECT_EQ(AxoTerminatePrimaryDriveRef(&b), 7u);
  // The pointer is kept after result 7, which is what lets the binding be ended further down.
  EXPECT_NE(b.primary, nullptr);
  EXPECT_EQ(QelDriveSimReleaseCount(bench_.Drives()), releases + 1);
  const std::vector<QelMessageRecord> m = KernelBench::Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].code, 0x3FFFFFFFu);
  // The message goes out under this fixed text and not under "Pair", as ending a binding is given
  // no axis name.
  EXPECT_EQ(SourceName(m[0]), "Primary drive profile of axis");
  EXPECT_EQ(DecodeText(m[0]),
            "Profile release was called earlier by axis release, it is not possible to release some axis resources");
  // Put back for the bench's own teardown, and end the binding properly.
  std::uint32_t again = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(bench_.Registry(), QelDriveSimProfile(bench_.Drives()), "Again", &again), 0u);
  // The same profile is now registered under another handle. With it in the block the lookup gives
  // the stored pointer again, so the release goes through.
  b.primaryHandle = again;
  EXPECT_EQ(AxoTerminatePrimaryDriveRef(&b), 0u);
  QelRefRegistryDetachObject(bench_.Registry(), again);
}

TEST_F(Binding, SecondarySeesACopyAndIsNotAnswered) {
  AxoDriveBinding b = BoundPair();
  QelDriveSimDrive* primary = bench_.Drive(5);
  QelDriveSimDrive* secondary = bench_.Drive(6);
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(secondary, nullptr);
  QelDriveSimFaults faults{};
  faults.faultState = 5;
  // Set on the secondary only, while the primary is still healthy: 77 must not appear as the
  // result, nor fault state 5 in the axis's record.
  faults.readResult = 77;  // ignored
  ASSERT_EQ(QelDriveSimSetFaults(secondary, &faults), 0u);

  AxoDriveInputRecord in{};
  in.faultState.request = 1;
  // A value neither drive reports: the primary gives 0 and the secondary 5, so a 0 afterwards can
  // only have come from the primary.
  in.faultState.value = -1;
  EXPECT_EQ(AxoGetGenericProfileBusal(&b, &in), 0u) << "the secondary's result is not looked at";
  EXPECT_EQ(in.faultState.value, 0) << "the primary's value";

  // The primary fails and fills nothing: the secondary's read must not show.
  faults.readResult = 0;
  // The secondary's read now succeeds and has a value to fill in. If it failed as well, an
  // untouched record would prove nothing.
  ASSERT_EQ(QelDriveSimSetFaults(secondary, &faults), 0u);
  QelDriveSimFaults failing{};
  failing.readResult = 9;
  ASSERT_EQ(QelDriveSimSetFaults(primary, &failing), 0u);
  // Set back to the marker, because the first read left the primary's 0 here.
  in.faultState.value = -1;
  in.faultState.status = 0;
  EXPECT_EQ(AxoGetGenericProfileBusal(&b, &in), 9u);
  EXPECT_EQ(in.faultState.value, -1);
  EXPECT_EQ(in.faultState.status, 0);

  AxoDriveOutputRecord out{};
  out.targetPositionRaw.value = 1234;
  out.targetPositionRaw.request = 1;
  // The primary still has its read result of 9, which does not touch writes.
  EXPECT_EQ(AxoSetGenericProfileBusal(&b, &out), 0u);
  const AxoDriveOutputRecord* seen = QelDriveSimWrittenRecord(secondary, 0);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->targetPositionRaw.value, 1234) << "the secondary sees the same data";
  ASSERT_NE(QelDriveSimWrittenRecord(primary, 0), nullptr);

  struct Case {
    const char* text;
    AxoDriveBinding* binding;
    bool records;
  };
  // A copy of the block, so that b keeps its primary and can be ended properly below.
  AxoDriveBinding secondaryOnly = b;
  secondaryOnly.primary = nullptr;
  for (const Case& c : {Case{"null binding", nullptr, true}, Case{"null record", &b, false},
                        Case{"no primary", &secondaryOnly, true}}) {
    EXPECT_EQ(AxoGetGenericProfileBusal(c.binding, c.records ? &in : nullptr), 1u) << c.text;
    EXPECT_EQ(AxoSetGenericProfileBusal(c.binding, c.records ? &out : nullptr), 1u) << c.text;
  }
  // The one write is the successful one above; the refused calls in the loop added none.
  EXPECT_EQ(QelDriveSimWriteCount(secondary), 1u) << "no primary: the secondary is not called either";
  AxoTerminateSecondaryDriveRef(&b);
  AxoTerminatePrimaryDriveRef(&b);
}

TEST_F(Binding, RebindingAnAxis) {
  const std::uint32_t axis = bench_.Handle(0);
  AxoAxis* a = bench_.Axis(0);
  const AxoDriveProfileBinding good = Profile(bench_.DriveHandle(), 5);
  const AxoDriveProfileBinding bad = Profile(0xFFFFFF, 5);
  EXPECT_EQ(AXO_AxisRefSetPrimaryProfile(axis, &good, nullptr), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_AxisRefSetPrimaryProfile(axis, nullptr, bench_.Registry()), AXO_E_NULL_ARGUMENT);
  // The handle is a real registry entry but no axis, so being found is not enough; handle 0 below
  // is refused with the same code.
  EXPECT_EQ(AXO_AxisRefSetPrimaryProfile(bench_.DriveHandle(), &good, bench_.Registry()), AXO_E_NO_AXIS);
  EXPECT_EQ(AXO_AxisRefSetSecondaryProfile(0, &good, bench_.Registry()), AXO_E_NO_AXIS);

  // A failed rebind keeps the old binding working.
  void* const oldContext = a->driveBinding.primaryContext;
  EXPECT_EQ(AXO_AxisRefSetPrimaryProfile(axis, &bad, bench_.Registry()), AXO_E_PRIMARY_PROFILE);
  EXPECT_EQ(AXO_AxisRefSetSecondaryProfile(axis, &bad, bench_.Registry()), AXO_E_PRIMARY_PROFILE);
  // An unchanged context shows that the failed attempt worked on a copy and never reached the
  // axis.
  EXPECT_EQ(a->driveBinding.primaryContext, oldContext);
  EXPECT_EQ(a->driveBinding.secondary, nullptr);
  AxoDriveInputRecord in{};
  in.actualPositionRaw.request = 1;
  // Beyond unchanged words, the old profile must still answer a read.
  EXPECT_EQ(AxoGetGenericProfileBusal(&a->driveBinding, &in), 0u);
  EXPECT_EQ(in.actualPositionRaw.status, AXO_DRIVE_ITEM_VALID);

  const std::uint32_t releases = QelDriveSimReleaseCount(bench_.Drives());
  ASSERT_EQ(AXO_AxisRefSetPrimaryProfile(axis, &good, bench_.Registry()), AXO_OK);
  // Exactly one release: the new profile is attached first, then the old binding of drive 0 is
  // ended.
  EXPECT_EQ(QelDriveSimReleaseCount(bench_.Drives()), releases + 1) << "the old binding ended";
  EXPECT_EQ(QelDriveSimDriveOf(bench_.Drives(), a->driveBinding.primaryContext), bench_.Drive(5));
  EXPECT_EQ(bench_.Drive(0), nullptr) << "drive 0 is free";
  const AxoDriveProfileBinding second = Profile(bench_.DriveHandle(), 6);
  ASSERT_EQ(AXO_AxisRefSetSecondaryProfile(axis, &second, bench_.Registry()), AXO_OK);
  EXPECT_EQ(QelDriveSimDriveOf(bench_.Drives(), a->driveBinding.secondaryContext), bench_.Drive(6));
  // The swap writes the whole binding block, so this checks that setting the secondary carried the
  // primary over.
  EXPECT_EQ(QelDriveSimDriveOf(bench_.Drives(), a->driveBinding.primaryContext), bench_.Drive(5));
  double flag = 0;
  EXPECT_EQ(AXO_ReadParameterAxisRef(bench_.Registry(), axis, AXO_PARAM_SecondaryProfileFlag, &flag), AXO_OK);
}

}  // namespace
}  // namespace Qel::Axo::Test
