// The plug-in's wrappers in front of the recording master library
// (em2_forward_recorder.cpp): each call arrives with the bytes the caller
// passed and its result comes back unchanged, at the call that binds the
// name and at the bound calls after it; and every wrapper reaches its own
// name. The calls go through the exported names as a host makes them, with
// the master's own parameter lists.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "em2_forward_rows.h"

namespace {

using Bytes = std::vector<unsigned char>;

template <typename T>
Bytes BytesOf(const T& value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// The recorder's last call: export name and argument bytes.
std::pair<std::string, Bytes> LastCall() {
  void* library = dlopen("libecatmqel.so", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return {"(not loaded)", {}};
  auto* last = reinterpret_cast<Em2ForwardLast*>(dlsym(library, "Em2ForwardLastCall"));
  dlclose(library);
  if (last == nullptr) return {"(no recorder)", {}};
  const char* name = nullptr;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  last(&name, &bytes, &size);
  return {name, Bytes(bytes, bytes + size)};
}

template <typename F>
F* Wrapper(const std::string& name) {
  return reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name.c_str()));
}

// Calls the wrapper twice (the first call binds its name) with arguments:
// the recorder sees exported with the same bytes and the caller gets
// result, bit for bit.
template <typename F, typename R, typename... A>
void ExpectForwarded(const std::string& wrapper, const char* exported, R result, A... arguments) {
  static_assert(std::is_same_v<F, R(A...)>, "the row's values have the row's types");
  auto* call = Wrapper<F>(wrapper);
  ASSERT_NE(call, nullptr) << wrapper;
  unsigned char sent[em2fwd::kCapacity];
  const Bytes expected(sent, sent + em2fwd::Append(sent, 0, arguments...));
  for (const char* pass : {"binding call", "bound call"}) {
    const R got = call(arguments...);
    EXPECT_EQ(BytesOf(got), BytesOf(result)) << wrapper << ", " << pass << ": the result";
    const auto [name, bytes] = LastCall();
    EXPECT_EQ(name, exported) << wrapper << ", " << pass;
    EXPECT_EQ(bytes, expected) << wrapper << ", " << pass << ": the arguments";
  }
}

TEST(Em2Forward, EachCallArrivesByteIdenticalAndItsResultComesBack) {
  em2fwd::Block block{0xA5A5F00Du, -6.02214076e23, "axis 1\x7f\x80"};
  int local = 0;
  void* pointer = &local;
  void* high = reinterpret_cast<void*>(~static_cast<uintptr_t>(0) - 15);
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using namespace em2fwd;
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"0 arguments", [&] { ExpectForwarded<Call0>("QELMqelInit", "EcatMqelInit", kResult0); }},
      {"1 argument, 64-bit",
       [&] { ExpectForwarded<Call1>("QELMqelDestroy", "EcatMqelDestroy", kResult1, uint64_t{0x0123456789ABCDEFull}); }},
      {"2 arguments, the auto-recovery time-out",
       [&] {
         ExpectForwarded<Call2>("QELSetAutoRecoveryTimeout", "EcatSetAutoRecoveryTimeout", kResult2,
                                uint32_t{0x1234}, uint32_t{500});
       }},
      {"2 pointers, a declared wrapper",
       [&] {
         ExpectForwarded<Call2Typed>("QELGetMasterVersion", "EcatGetMasterVersion", kResult2Typed,
                                     static_cast<uint32_t*>(nullptr), reinterpret_cast<uint32_t*>(&local));
       }},
      {"4 mixed",
       [&] {
         ExpectForwarded<Call4>("QELGetDataEx", "EcatGetDataEx", kResult4, uint32_t{0xFFFFFFFFu},
                                uint64_t{0x8000000000000000ull}, pointer, 1.5f);
       }},
      {"6 mixed, a record pointer",
       [&] {
         ExpectForwarded<Call6>("QELSetDataEx", "EcatSetDataEx", kResult6, uint32_t{7}, &std::as_const(block),
                                1.0 / 3.0, int64_t{-2}, -0.0f, tiny);
       }},
      {"8 mixed",
       [&] {
         ExpectForwarded<Call8>("QELMailboxAoEWriteRequestCreate", "EcatMailboxAoEWriteRequestCreate",
                                reinterpret_cast<void*>(kResult8), uint32_t{0x80000001u}, uint64_t{0xDEADBEEFCAFEF00Dull},
                                -2.5e300, high, int32_t{-1}, 3.0e38f, uint64_t{1}, &std::as_const(block));
       }},
      {"10 mixed, beyond the integer registers",
       [&] {
         ExpectForwarded<Call10>("QELSlaveEEPROMRequestWriteByPositionCreate",
                                 "EcatSlaveEEPROMRequestWriteByPositionCreate", kResult10, uint32_t{1001}, nan,
                                 uint64_t{0xAAAAAAAA55555555ull}, 1.0e-40f, 2.0, pointer, -4.0, int32_t{0x7FFFFFFF},
                                 1.0e10, &std::as_const(block));
       }},
      {"10 with 9 doubles, beyond the floating-point registers (legacy)",
       [&] {
         ExpectForwarded<Call10Doubles>("QELSyncWait", "EcatSyncWait", kResult10Doubles, 1.0, -2.0, 3.5, tiny, nan,
                                        1.0e300, -0.0, 8.125, 9.0e-9, uint32_t{0xC3C3C3C3u});
       }},
  };
  for (const auto& [label, row] : rows) {
    SCOPED_TRACE(label);
    row();
  }
}

// Every version-2 wrapper and the legacy wrappers of unknown parameters
// reach the name they are made for (the recorder's other names give the
// hash of their own name).
TEST(Em2Forward, EveryWrapperReachesItsOwnName) {
  // Defined with the rows' parameters: called only by the rows.
  const std::set<std::string> rows = {"EcatMqelInit",
                                      "EcatMqelDestroy",
                                      "EcatSetAutoRecoveryTimeout",
                                      "EcatGetMasterVersion",
                                      "EcatGetDataEx",
                                      "EcatSetDataEx",
                                      "EcatMailboxAoEWriteRequestCreate",
                                      "EcatSlaveEEPROMRequestWriteByPositionCreate",
                                      "EcatSyncWait"};
  struct Name {
    const char* exported;
    std::string wrapper;
    bool forwardsUnknown;  // a trampoline, with a 32-bit result here
  };
  std::vector<Name> names = {
#define V2_CALL(name, wrapper, ...) {#name, "QEL" #wrapper, false},
#define V2_STUB(name, wrapper) {#name, "QEL" #wrapper, true},
#include "ecatmqel_v2_names.inc"
#undef V2_CALL
#undef V2_STUB
      {"EcatSyncCreate", "QELSyncCreate", true},
      {"EcatSyncReset", "QELSyncReset", true},
      {"EcatSyncDestroy", "QELSyncDestroy", true},
  };
  for (const Name& name : names) {
    if (rows.count(name.exported) != 0) continue;
    auto* call = Wrapper<uint32_t()>(name.wrapper);
    ASSERT_NE(call, nullptr) << name.wrapper;
    const uint32_t got = call();
    EXPECT_EQ(LastCall().first, name.exported) << name.wrapper;
    if (name.forwardsUnknown) {
      EXPECT_EQ(got, em2fwd::Marker(name.exported)) << name.wrapper;
    }
  }
}

}  // namespace
