/* The calls of the forwarding test, shared by the recording master library
 * (em2_forward_recorder.cpp, which defines each name with the row's
 * parameters) and the test that makes them through the plug-in. Each row
 * mixes 32- and 64-bit integers, floats, doubles, pointers and a record
 * pointer; the last ones pass more than the argument registers hold, on
 * x86-64 and on 32-bit ARM hard-float alike. The recorder keeps the bytes of
 * every argument it received (and of the record behind a record pointer);
 * the test compares them with the bytes it passed. */
#ifndef SERVICES_EM2_TESTS_EM2_FORWARD_ROWS_H
#define SERVICES_EM2_TESTS_EM2_FORWARD_ROWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace em2fwd {

struct Block {
  uint32_t id;
  double scale;
  char text[12];
};

// The rows' parameter lists and results.
using Call0 = uint32_t();                                      // EcatMqelInit
using Call1 = uint64_t(uint64_t);                              // EcatMqelDestroy
using Call2 = uint32_t(uint32_t, uint32_t);                    // EcatSetAutoRecoveryTimeout
using Call2Typed = uint32_t(uint32_t*, uint32_t*);             // EcatGetMasterVersion (declared)
using Call4 = int64_t(uint32_t, uint64_t, void*, float);       // EcatGetDataEx
using Call6 = double(uint32_t, const Block*, double, int64_t, float, double);  // EcatSetDataEx
using Call8 = void*(uint32_t, uint64_t, double, void*, int32_t, float, uint64_t, const Block*);
// EcatSlaveEEPROMRequestWriteByPositionCreate
using Call10 = uint64_t(uint32_t, double, uint64_t, float, double, void*, double, int32_t, double, const Block*);
// EcatSyncWait (legacy): more doubles than floating-point argument registers.
using Call10Doubles = float(double, double, double, double, double, double, double, double, double, uint32_t);

// Each row's result, returned by the recorder.
constexpr uint32_t kResult0 = 0x89ABCDEFu;
constexpr uint64_t kResult1 = 0xFEDCBA9876543210ull;
constexpr uint32_t kResult2 = 0x0BADF00Du;
constexpr uint32_t kResult2Typed = 0x7FFF8001u;
constexpr int64_t kResult4 = -0x123456789ALL;
constexpr double kResult6 = -1.0e-300;
constexpr uintptr_t kResult8 = static_cast<uintptr_t>(0xC0FFEE08u);
constexpr uint64_t kResult10 = 0x8000000000000001ull;
constexpr float kResult10Doubles = 3.25e-20f;

// What the recorder gives for a name outside the rows: a hash of the
// export name, so that a call reaching another name shows.
constexpr uint32_t Marker(const char* name) {
  uint32_t hash = 2166136261u;
  for (; *name != '\0'; ++name) hash = (hash ^ static_cast<unsigned char>(*name)) * 16777619u;
  return hash & 0x7FFFFFFFu;
}

// Appends the bytes of each argument (and of the record a record pointer
// points at) to out; gives the new size. out holds at least kCapacity bytes.
constexpr std::size_t kCapacity = 512;
inline std::size_t Append(unsigned char*, std::size_t size) { return size; }
template <typename T, typename... Rest>
std::size_t Append(unsigned char* out, std::size_t size, T first, Rest... rest) {
  if (size + sizeof first <= kCapacity) {
    std::memcpy(out + size, &first, sizeof first);
    size += sizeof first;
  }
  if constexpr (std::is_same_v<T, const Block*>) {
    if (first != nullptr && size + sizeof *first <= kCapacity) {
      std::memcpy(out + size, first, sizeof *first);
      size += sizeof *first;
    }
  }
  return Append(out, size, rest...);
}

}  // namespace em2fwd

/* The recorder's report: the export name of the last call and the bytes of
 * its arguments (valid until the next call). */
extern "C" using Em2ForwardLast = void(const char** name, const unsigned char** bytes, std::size_t* size);

#endif
