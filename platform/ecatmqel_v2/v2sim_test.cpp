// The version-2 master stand-in, loaded by name as the plug-in loads it:
// binding, configuration loads and variable tables, PI clients and
// requests, the modelled bus, SDO requests, the autoconfigurator, master
// lifecycle, sync queues, event matching and handlers, names, parameters,
// texts, injection and bad handles. Every test ends with no live object.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "v2sim_test_api.h"
#include "qel_test_support/test_paths.h"

namespace {

constexpr uint32_t kTimeout = 5;  // the wait's "nothing came"

// Gives a test a clean library, one initialised context and one queue of 64 places, and checks
// afterwards that nothing is left alive. The helpers use EXPECT, so they carry on after a failure
// and a test sees the consequence in the handle or code they return.
class V2 : public ::testing::Test {
 protected:
  V2Api& api = V2Api::Get();
  uint32_t context = 0;
  uint32_t queue = 0;

  // The reset comes first, so that settings of an earlier test, such as injected failures or
  // under-way counts, do not reach the creates below. An ASSERT that fails here leaves the later
  // handles at 0.
  void SetUp() override {
    ASSERT_TRUE(api.complete) << "libecatmqel.so: " << dlerror();
    api.v2sim_reset();
    ASSERT_EQ(api.EcatMasterContextCreate(0, &context), 0u);
    ASSERT_EQ(api.EcatMasterContextInitialize(context), 0u);
    ASSERT_EQ(api.EcatSyncQueueCreate(64, &queue), 0u);
  }

  void TearDown() override {
    // With names missing from the library its slots cannot be called, so nothing is torn down.
    if (!api.complete) return;
    api.v2sim_reset();
    // Still 0 when SetUp stopped before the queue was made.
    if (queue != 0) {
      EXPECT_EQ(api.EcatSyncQueueDestroy(queue), 0u);
    }
    EXPECT_EQ(api.EcatMasterContextDestroy(context), 0u);
    // Walks the family numbers from the first to the last, so it relies on them being consecutive.
    // A test that forgets an object fails here, under the number of the family concerned.
    for (uint32_t family = V2SIM_CONTEXT; family <= V2SIM_AUTOCONFIGURATOR; ++family)
      EXPECT_EQ(api.v2sim_live(family), 0u) << "family " << family;
  }

  // Returns the status word alone. A refused handle records a failure and gives 0, so comparisons
  // with nonzero states fail as well.
  uint32_t Status(uint32_t master) {
    uint32_t status = 0, result = 0;
    EXPECT_EQ(api.EcatMasterGetStatus(master, &status, &result), 0u);
    return status;
  }

  // The keys waiting in the queue now, oldest first.
  std::vector<uint32_t> Drain(uint32_t q) {
    // A wait of 0 does not block; the loop ends at the first answer other than "state changed",
    // whether that is an empty queue or a refused handle.
    std::vector<uint32_t> keys;
    uint32_t key = 0;
    while (api.EcatSyncQueueWait(q, 0, &key) == ECAT_S_STATECHANGED) keys.push_back(key);
    return keys;
  }

  // No queue completion is expected here: a create that is carried out at once answers 0 and posts
  // nothing.
  uint32_t CreateMaster() {
    uint32_t master = 0;
    EXPECT_EQ(api.EcatMasterCreateMaster(context, nullptr, queue, &master), 0u);
    return master;
  }

  // Feeds document in chunks through a configurator as the ENI loader does
  // (a chunk answered 7 waits for the configurator's key at the next cycle)
  // and returns what the detach answered.
  uint32_t Load(uint32_t master, const std::string& document, size_t chunk = 65536) {
    // Walks one configurator through create, attach, chunks, detach and destroy, checking its
    // status word on the way. Each call makes a configurator of its own, so a master can be loaded
    // again and again.
    uint32_t configurator = 0, status = 0, result = 0;
    EXPECT_EQ(api.EcatMasterConfiguratorCreate(master, queue, &configurator), 0u);
    EXPECT_EQ(api.EcatMasterConfiguratorAttach(configurator), 0u);
    EXPECT_EQ(api.EcatMasterConfiguratorGetStatus(configurator, &status, &result), 0u);
    EXPECT_EQ(status, ECAT_V2_CONFIGURATOR_ATTACHED);
    for (size_t at = 0; at < document.size(); at += chunk) {
      // The last chunk is whatever remains: 2500 bytes in chunks of 1024 go as 1024, 1024 and 452.
      // An empty document makes no load call and is judged by the detach.
      const auto length = static_cast<uint32_t>(std::min(chunk, document.size() - at));
      const uint32_t code = api.EcatMasterConfiguratorLoadENI(configurator, document.data() + at, length);
      if (code == ECAT_S_QUEUED) {
        EXPECT_EQ(api.EcatMasterConfiguratorGetStatus(configurator, &status, &result), 0u);
        EXPECT_EQ(status, ECAT_V2_CONFIGURATOR_ATTACHED | ECAT_V2_CONFIGURATOR_LOADING);
        // Tries to slip in a byte while the configurator is busy. Were it taken, the document
        // would have an extra "x" in it and the hash comparison of the chunking test would fail.
        EXPECT_EQ(api.EcatMasterConfiguratorLoadENI(configurator, "x", 1), ECAT_E_BUSY) << "busy takes nothing";
        api.v2sim_tick(1);
        // Exactly one key, the configurator's own handle. Draining it here also keeps the queue
        // empty for the test that called Load.
        EXPECT_EQ(Drain(queue), std::vector<uint32_t>{configurator});
      } else {
        // A chunk is not refused for its content: malformed text is still expected to be taken
        // with 0, and the verdict comes from the detach.
        EXPECT_EQ(code, 0u);
      }
    }
    const uint32_t detached = api.EcatMasterConfiguratorDetach(configurator);
    EXPECT_EQ(api.EcatMasterConfiguratorGetStatus(configurator, &status, &result), 0u);
    // The configurator ends up detached after a bad document too; the failure shows in result,
    // which has to repeat the detach's answer.
    EXPECT_EQ(status, ECAT_V2_CONFIGURATOR_DETACHED);
    EXPECT_EQ(result, detached);
    EXPECT_EQ(api.EcatMasterConfiguratorDestroy(configurator), 0u);
    return detached;
  }

  // A master loaded with the document, attached and exchanging every cycle.
  uint32_t RunningMaster(const std::string& document) {
    // Attach and start get 0 in place of a queue, so that no completion of theirs can turn up
    // among the keys a test counts.
    const uint32_t master = CreateMaster();
    EXPECT_EQ(Load(master, document), 0u);
    EXPECT_EQ(api.EcatAttachMaster(master, "v2sim0", 0), 0u);
    EXPECT_EQ(api.EcatStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
    return master;
  }

  static std::string ReadFile(const std::string& path) {
    // Binary mode keeps the bytes as they are on disk, which the hash comparison and the chunk
    // arithmetic depend on.
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
};

// The ENIs of the table tests: the master's own and the stand-in's.
const std::vector<std::string>& Documents() {
  // The path list is built once, on the first call, and the returned reference stays valid for the
  // rest of the process.
  const std::string master = V2SIM_MASTER_TEST_DATA, standIn = V2SIM_TEST_DATA;
  static const std::vector<std::string> paths = {master + "/three_slaves.xml", master + "/process_data_three_slaves.xml",
                                                 standIn + "/two_axes.xml", standIn + "/packed_inputs.xml"};
  return paths;
}

// A second implementation of the hash, on purpose apart from the library's, so that the two check
// each other.
uint64_t Fnv1a(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  // The cast matters for bytes above 0x7F: where char is signed, 0xC3 would widen to
  // 0xFFFFFFFFFFFFFFC3 and flip the upper bits of the hash as well.
  for (const char c : bytes) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  return hash;
}

// Reads the same list of names that the stubs are generated from and looks each one up in the
// loaded library. A name that is declared in the list but not exported shows up by name.
TEST_F(V2, BindsEveryNameAndStubsAnswerInvalidArgument) {
  std::vector<std::string> names;
// Both macros expand to the same push here, since an implemented call and a stub are equally
// required to be exported.
#define V2_CALL(name, ...) names.push_back(#name);
#define V2_STUB(name, ...) names.push_back(#name);
#include "ecatmqel_v2_names.inc"
#undef V2_STUB
#undef V2_CALL
  // Pins the length of the list. Adding or removing a name there means changing this number too.
  ASSERT_EQ(names.size(), 261u);
  // These three are added after the count, so 261 speaks for the list file alone.
  for (const char* legacy : {"EcatGetData", "EcatSetData", "EcatGetSlaveFixAddress"}) names.push_back(legacy);
  for (const auto& name : names) EXPECT_NE(dlsym(api.library, name.c_str()), nullptr) << name;
  // The control interface is reached in the library already loaded.
  EXPECT_EQ(dlopen("libecatmqel.so", RTLD_NOW | RTLD_NOLOAD), api.library);
  // RTLD_NOLOAD hands out the existing handle but still raises its reference count; this gives
  // that one reference back and leaves the library loaded.
  dlclose(api.library);
  auto stub = reinterpret_cast<uint32_t (*)(void)>(dlsym(api.library, "EcatAutoconfiguratorCreate"));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub(), ECAT_E_INVALIDARG);
}

// --- Configuration and process image ------------------------------------------
TEST_F(V2, ADocumentInAnyChunkingHashesAsTheFileAndConfiguresTheMaster) {
  // A fixed seed, so a failing combination comes back on the next run.
  std::mt19937 random(101);
  for (const std::string& path : Documents()) {
    const std::string document = ReadFile(path);
    for (const size_t chunk : {size_t{1}, size_t{1024}, size_t{65536}}) {
      SCOPED_TRACE(path + " in chunks of " + std::to_string(chunk));
      const uint32_t master = CreateMaster();
      // Random chunks answer 7: taken, busy until the next cycle.
      const auto chunks = static_cast<uint32_t>((document.size() + chunk - 1) / chunk);
      // Makes a random number of load calls answer "queued". The number stays below both the chunk
      // count and 40, so this load uses up the whole count: a document in a single chunk gives
      // random() % 1, which is 0.
      ASSERT_EQ(api.v2sim_set_underway("EcatMasterConfiguratorLoadENI", random() % (chunks < 40 ? chunks : 40)), 0u);
      EXPECT_EQ(Load(master, document, chunk), 0u);
      uint64_t hash = 0;
      ASSERT_EQ(api.v2sim_document_hash(master, &hash), 0u);
      // The master hashes what arrived chunk by chunk, the test hashes the file in one go. A chunk
      // lost, repeated or swapped would make them differ.
      EXPECT_EQ(hash, Fnv1a(document));
      EXPECT_NE(Status(master) & ECAT_V2_MASTER_CONFIGURED, 0u);
      // The master is destroyed within the loop, so each combination of path and chunk size begins
      // with an unconfigured one.
      ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
      api.v2sim_reset();
    }
  }
}

// Serves both as an expected row and as a row read back. The name is a bare pointer: expected rows
// point at literals, rows from Table at strings that the caller keeps.
struct VariableRow {
  const char* name;
  uint8_t direction;
  uint32_t bitSize;
  uint32_t bitOffset;
  uint16_t owner;
  uint16_t entryIndex;  // 0: no PDO entry
  uint8_t entrySubIndex;
};

// The variables a master lists, in its order, read through the exported calls.
std::vector<VariableRow> Table(V2Api& api, uint32_t master, std::vector<std::string>* names) {
  uint32_t count = 0;
  EXPECT_EQ(api.EcatMasterPiVariableList(master, nullptr, &count, 0), 0u);
  // The first call gave the number, the vector now provides exactly that many places, and the
  // second call fills them.
  std::vector<EcatV2PiVariableHandle> handles(count);
  EXPECT_EQ(api.EcatMasterPiVariableList(master, handles.data(), &count, 0), 0u);
  std::vector<VariableRow> rows;
  // The strings belong to the caller. The returned rows hold pointers to them, so the vector must
  // outlive the rows and must not be reused for another Table call while they are still read.
  names->clear();
  names->reserve(count);  // rows point into names
  for (EcatV2PiVariableHandle h : handles) {
    char name[256];
    uint32_t length = sizeof name;
    EcatV2PiVariableRecord info{};
    uint16_t owner = 0, index = 0;
    uint8_t subIndex = 0;
    EXPECT_EQ(api.EcatMasterPiVariableGetName(h, name, &length), 0u);
    EXPECT_EQ(api.EcatMasterPiVariableGetInfoEx(h, &info), 0u);
    EXPECT_EQ(api.EcatMasterPiVariableGetOwner(h, &owner), 0u);
    // "No such object" is a regular answer for a variable without a PDO entry. It is turned into
    // index 0 and subindex 0, the form the expected rows use.
    const uint32_t entry = api.EcatMasterPiVariableGetEntryInfo(h, &index, &subIndex);
    EXPECT_TRUE(entry == 0 || entry == ECAT_E_ODNOOBJECT) << std::hex << entry;
    names->push_back(name);
    rows.push_back({names->back().c_str(), info.direction, info.bitSize, info.bitOffset, owner,
                    entry == 0 ? index : uint16_t{0}, entry == 0 ? subIndex : uint8_t{0}});
  }
  return rows;
}

// Compares whole tables, order included, for two documents: one with whole-byte variables and one
// with fields packed across byte edges.
TEST_F(V2, VariableTablesOfTheHandWrittenBusesWithTheMastersOwnVariables) {
  constexpr uint8_t kIn = 1, kOut = 0;
  // An axis takes 16 + 32 + 8 = 56 bits, so Axis2 starts at 208 + 56 = 264. The master's inputs
  // run from 320 through 336, 368, 432 and 448 and end at 464 bits, which is 58 bytes. The outputs
  // run from 320 through 336, 368 and 384 and end at 400 bits, which is 50 bytes.
  const std::vector<VariableRow> axes = {
      {"Axis1.Inputs.Status word", kIn, 16, 208, 1001, 0x6041, 0},
      {"Axis1.Inputs.Position actual value", kIn, 32, 224, 1001, 0x6064, 0},
      {"Axis1.Inputs.Modes of operation display", kIn, 8, 256, 1001, 0x6061, 0},
      {"Axis2.Inputs.Status word", kIn, 16, 264, 1002, 0x6041, 0},
      {"Axis2.Inputs.Position actual value", kIn, 32, 280, 1002, 0x6064, 0},
      {"Axis2.Inputs.Modes of operation display", kIn, 8, 312, 1002, 0x6061, 0},
      {"Axis1.Outputs.Control word", kOut, 16, 208, 1001, 0x6040, 0},
      {"Axis1.Outputs.Target position", kOut, 32, 224, 1001, 0x607A, 0},
      {"Axis1.Outputs.Modes of operation", kOut, 8, 256, 1001, 0x6060, 0},
      {"Axis2.Outputs.Control word", kOut, 16, 264, 1002, 0x6040, 0},
      {"Axis2.Outputs.Target position", kOut, 32, 280, 1002, 0x607A, 0},
      {"Axis2.Outputs.Modes of operation", kOut, 8, 312, 1002, 0x6060, 0},
      // Behind the document's 40-byte images, in whole bytes.
      {"Master.Control.RequestedState", kOut, 16, 320, 0, 0, 0},
      {"Master.InfoData.CurrentState", kIn, 16, 320, 0, 0, 0},
      {"Transition.BusStatus", kIn, 32, 336, 0, 0, 0},
      {"Master.InfoData.LocalTime", kIn, 64, 368, 0, 0, 0},
      {"Master.msAutorecoveryTimeout", kOut, 32, 336, 0, 0, 0},
      {"Axis1.Control.RequestedState", kOut, 16, 368, 1001, 0, 0},
      {"Axis1.InfoData.State", kIn, 16, 432, 1001, 0, 0},
      {"Axis2.Control.RequestedState", kOut, 16, 384, 1002, 0, 0},
      {"Axis2.InfoData.State", kIn, 16, 448, 1002, 0, 0},
  };
  // Fields here follow one another without padding: the 12 bits at 217 end at 229, where the next
  // one starts. The inputs end at bit 236, yet the master's own begin at 248, which is byte 31,
  // and finish at 376 bits or 47 bytes. The outputs go from 224 to 288 bits, or 36 bytes.
  const std::vector<VariableRow> packed = {
      {"Packed inputs.Channels.Input 1", kIn, 1, 211, 1001, 0x6000, 1},
      {"Packed inputs.Channels.Input 2", kIn, 1, 212, 1001, 0x6000, 2},
      {"Packed inputs.Channels.Input 3", kIn, 1, 213, 1001, 0x6000, 3},
      {"Packed inputs.Channels.Counter", kIn, 3, 214, 1001, 0x6000, 4},
      {"Packed inputs.Channels.Analog", kIn, 12, 217, 1001, 0x6000, 5},
      {"Packed inputs.Channels.Status", kIn, 7, 229, 1001, 0x6000, 6},
      {"Packed inputs.Outputs.Lamp", kOut, 5, 217, 1001, 0x7000, 1},
      {"Master.Control.RequestedState", kOut, 16, 224, 0, 0, 0},
      {"Master.InfoData.CurrentState", kIn, 16, 248, 0, 0, 0},
      {"Transition.BusStatus", kIn, 32, 264, 0, 0, 0},
      {"Master.InfoData.LocalTime", kIn, 64, 296, 0, 0, 0},
      {"Master.msAutorecoveryTimeout", kOut, 32, 240, 0, 0, 0},
      {"Packed inputs.Control.RequestedState", kOut, 16, 272, 1001, 0, 0},
      {"Packed inputs.InfoData.State", kIn, 16, 360, 1001, 0, 0},
  };
  // The byte counts are the image sizes after the master's own variables have been added, not
  // those written in the document.
  const struct {
    const char* file;
    const std::vector<VariableRow>* rows;
    uint32_t inputBytes, outputBytes;
  } buses[] = {{"/two_axes.xml", &axes, 58, 50}, {"/packed_inputs.xml", &packed, 47, 36}};
  for (const auto& bus : buses) {
    SCOPED_TRACE(bus.file);
    const uint32_t master = CreateMaster();
    ASSERT_EQ(Load(master, ReadFile(std::string(V2SIM_TEST_DATA) + bus.file)), 0u);
    std::vector<std::string> names;
    const std::vector<VariableRow> got = Table(api, master, &names);
    // The document's inputs, its outputs, then the master's own.
    std::vector<VariableRow> want = *bus.rows;
    // Fatal, because the loop below indexes both tables with one counter.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_STREQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].direction, want[i].direction);
      EXPECT_EQ(got[i].bitSize, want[i].bitSize);
      EXPECT_EQ(got[i].bitOffset, want[i].bitOffset);
      EXPECT_EQ(got[i].owner, want[i].owner);
      EXPECT_EQ(got[i].entryIndex, want[i].entryIndex);
      EXPECT_EQ(got[i].entrySubIndex, want[i].entrySubIndex);
    }
    uint32_t in = 0, out = 0;
    EXPECT_EQ(api.EcatGetProcessImageSizeEx(master, &in, &out), 0u);
    EXPECT_EQ(in, bus.inputBytes);
    EXPECT_EQ(out, bus.outputBytes);
    ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
  }
}

// Goes through the query calls on one master in three stages: not configured, configured, and
// configured anew with another document. The handle found in the second stage is kept for the
// third.
TEST_F(V2, VariableCallsFindListAndRefuse) {
  const uint32_t master = CreateMaster();
  uint32_t count = 0, in = 0, out = 0;
  uint16_t in16 = 0, out16 = 0;
  EcatV2PiVariableHandle handle = nullptr;
  EcatV2PiVariableRecord info{};
  // Without a configuration there is no image, and both calls say so rather than answering with a
  // size or count of 0.
  EXPECT_EQ(api.EcatGetProcessImageSizeEx(master, &in, &out), ECAT_E_NOTCONFIGURED);
  EXPECT_EQ(api.EcatMasterPiVariableList(master, nullptr, &count, 0), ECAT_E_NOTCONFIGURED);
  ASSERT_EQ(Load(master, ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml")), 0u);

  // Directions, a count query and too few places.
  EXPECT_EQ(api.EcatMasterPiVariableList(master, nullptr, &count, 1), 0u);
  // Six document inputs, three of the master's and one state for each of two axes make 11. On the
  // output side it is six, two and two, which makes the 10 below.
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(api.EcatMasterPiVariableList(master, nullptr, &count, 2), 0u);
  EXPECT_EQ(count, 10u);
  // Two places for a list of 21: the call refuses and puts the number needed into count, so that a
  // client can allocate and ask again.
  EcatV2PiVariableHandle two[2];
  count = 2;
  EXPECT_EQ(api.EcatMasterPiVariableList(master, two, &count, 3), ECAT_E_BUFFERSIZE);
  EXPECT_EQ(count, 21u);
  // A buffer with a capacity of 0 is an argument error and not a count query; the count query is
  // the one with a null buffer.
  count = 0;
  EXPECT_EQ(api.EcatMasterPiVariableList(master, two, &count, 0), ECAT_E_INVALIDARG);

  // By name; the name fits exactly or asks for more.
  EXPECT_EQ(api.EcatMasterPiVariableFind(master, "Axis2.Outputs.Target position", &handle), 0u);
  EXPECT_EQ(api.EcatMasterPiGetVariableEx(master, "Axis2.Outputs.Target position", &info), 0u);
  EXPECT_EQ(info.direction, 0u);
  EXPECT_EQ(info.dataType, 9u);  // DINT
  EXPECT_EQ(info.bitOffset, 280u);
  char name[64];
  // The name has 29 characters and needs a thirtieth place for its terminator. At 29 the call
  // refuses and raises length to 30, and with that value the same call succeeds.
  uint32_t length = 29;
  EXPECT_EQ(api.EcatMasterPiVariableGetName(handle, name, &length), ECAT_E_BUFFERSIZE);
  EXPECT_EQ(length, 30u);
  EXPECT_EQ(api.EcatMasterPiVariableGetName(handle, name, &length), 0u);
  EXPECT_STREQ(name, "Axis2.Outputs.Target position");
  // A well-formed name that is not in the table and an empty name get the same answer, "no such
  // object", and not an argument error.
  EXPECT_EQ(api.EcatMasterPiVariableFind(master, "Axis3.Outputs.Target position", &handle), ECAT_E_ODNOOBJECT);
  EXPECT_EQ(api.EcatMasterPiGetVariableEx(master, "", &info), ECAT_E_ODNOOBJECT);
  // From here on handle stands for one of the master's own variables, which has no PDO entry to
  // report.
  EXPECT_EQ(api.EcatMasterPiVariableFind(master, "Transition.BusStatus", &handle), 0u);
  uint16_t index = 0;
  uint8_t subIndex = 0;
  EXPECT_EQ(api.EcatMasterPiVariableGetEntryInfo(handle, &index, &subIndex), ECAT_E_ODNOOBJECT);

  // A handle that names nothing: a foreign address, and one of a
  // configuration replaced by another load.
  int local = 0;
  EXPECT_EQ(api.EcatMasterPiVariableGetInfoEx(&local, &info), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatMasterPiVariableGetInfoEx(nullptr, &info), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatGetProcessImageSize(master, &in16, &out16), 0u);
  ASSERT_EQ(Load(master, ReadFile(std::string(V2SIM_TEST_DATA) + "/packed_inputs.xml")), 0u);
  // A load replaces the variable table, and handles found before it are refused afterwards. A
  // client has to look its variables up again after each load.
  EXPECT_EQ(api.EcatMasterPiVariableGetInfoEx(handle, &info), ECAT_E_INVALIDARG);

  // Slaves of the configuration.
  uint16_t slaves = 0, address = 0;
  EXPECT_EQ(api.EcatGetSlaveCount(master, &slaves), 0u);
  EXPECT_EQ(slaves, 1u);
  EXPECT_EQ(api.EcatGetSlaveFixAddress(master, 0, &address), 0u);
  EXPECT_EQ(address, 1001u);
  // The new document has a single slave, so index 1 is the first one out of range.
  EXPECT_EQ(api.EcatGetSlaveFixAddress(master, 1, &address), ECAT_E_INVALIDSLAVEINDEX);
  length = sizeof name;
  EXPECT_EQ(api.EcatGetSlaveNameByConfigurationIndex(master, 0, name, &length), 0u);
  EXPECT_STREQ(name, "Packed inputs");
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// A document whose ProcessImage is given as (input bytes, output bytes,
// variables), around the two-axis bus's slaves.
std::string WithImage(const std::string& base, const std::string& image) {
  // Cuts out everything from the ProcessImage element up to the end of Config and puts the given
  // text there. The search depends on the indentation of the test file: reformatting it would
  // leave the marks unfound, and a missing end mark makes substr throw.
  const size_t from = base.find("    <ProcessImage>");
  const size_t to = base.find("  </Config>");
  return base.substr(0, from) + image + base.substr(to);
}

// The variables go into the input section; the output section carries a size and nothing else. The
// text is inserted as it stands, so a row can also pass in an incomplete variable.
std::string Image(uint32_t inputBytes, uint32_t outputBytes, const std::string& inputs) {
  return "<ProcessImage><Inputs><ByteSize>" + std::to_string(inputBytes) + "</ByteSize>" + inputs +
         "</Inputs><Outputs><ByteSize>" + std::to_string(outputBytes) + "</ByteSize></Outputs></ProcessImage>\n";
}

// The type stays UINT whatever the bit size, so the rows vary size and offset alone. The name is
// not escaped and must therefore be free of XML markup.
std::string Variable(const std::string& name, uint32_t bits, uint32_t offset) {
  return "<Variable><Name>" + name + "</Name><DataType>UINT</DataType><BitSize>" + std::to_string(bits) +
         "</BitSize><BitOffs>" + std::to_string(offset) + "</BitOffs></Variable>";
}

TEST_F(V2, AMalformedDocumentFailsTheLoadAndLeavesTheMasterUnconfigured) {
  const std::string base = ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml");
  // The numeric rows sit right at their limits. B at bit 15 shares one bit with A's bits 0 to 15.
  // An offset of 17 plus 16 bits gives 33 in a 32-bit image. 4294967290 + 16 would wrap to 10 in
  // 32-bit arithmetic and seem to fit. 16777217 is one byte above 16 MiB.
  const struct {
    const char* what;
    std::string document;
  } rows[] = {
      {"empty", ""},
      {"not XML", "EtherCATConfig"},
      {"truncated", base.substr(0, base.size() / 2)},
      {"another root", "<?xml version=\"1.0\"?><Config><ProcessImage/></Config>"},
      {"no ProcessImage", WithImage(base, "")},
      {"no Outputs", WithImage(base, "<ProcessImage><Inputs><ByteSize>4</ByteSize></Inputs></ProcessImage>")},
      {"ByteSize not a number",
       WithImage(base, "<ProcessImage><Inputs><ByteSize>x</ByteSize></Inputs><Outputs><ByteSize>4</ByteSize>"
                       "</Outputs></ProcessImage>")},
      {"variable without offset",
       WithImage(base, Image(4, 4, "<Variable><Name>A</Name><DataType>UINT</DataType><BitSize>8</BitSize></Variable>"))},
      {"overlapping", WithImage(base, Image(4, 4, Variable("A", 16, 0) + Variable("B", 8, 15)))},
      {"beyond the image", WithImage(base, Image(4, 4, Variable("A", 16, 17)))},
      {"offset overflows", WithImage(base, Image(4, 4, Variable("A", 16, 4294967290u)))},
      {"bit size 0", WithImage(base, Image(4, 4, Variable("A", 0, 0)))},
      {"image beyond 16 MiB", WithImage(base, Image(16777217, 4, ""))},
      {"name of 256 characters", WithImage(base, Image(4, 4, Variable(std::string(256, 'n'), 8, 0)))},
      {"empty name", WithImage(base, Image(4, 4, Variable("", 8, 0)))},
  };
  const uint32_t master = CreateMaster();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A good document goes in before each bad one, so the checks below show that a failed load
    // takes away the earlier configuration, and not merely that none was there.
    ASSERT_EQ(Load(master, base), 0u);
    // Chunks of 7 bytes cut through tags and numbers, so the verdict must not depend on where a
    // chunk ends.
    EXPECT_EQ(Load(master, row.document, 7), ECAT_E_INVALIDARG);
    EXPECT_EQ(Status(master) & ECAT_V2_MASTER_CONFIGURED, 0u);
    uint32_t in = 0, out = 0;
    // The status bit and the image query have to agree that nothing is configured.
    EXPECT_EQ(api.EcatGetProcessImageSizeEx(master, &in, &out), ECAT_E_NOTCONFIGURED);
  }
  // A name of 255 characters and a variable ending on the image's last bit load.
  EXPECT_EQ(Load(master, WithImage(base, Image(4, 4, Variable(std::string(255, 'n'), 16, 16)))), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

TEST_F(V2, ImagesAbove64KiBShowTheLow16BitsInTheShortSizeQuery) {
  const std::string base = ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml");
  const uint32_t master = CreateMaster();
  // The variable starts at byte 69998 and takes the last two bytes of the 70000-byte document
  // image, well beyond what a 16-bit byte offset could reach.
  ASSERT_EQ(Load(master, WithImage(base, Image(70000, 65535, Variable("Far", 16, 69998 * 8)))), 0u);
  uint32_t in = 0, out = 0;
  uint16_t in16 = 0, out16 = 0;
  ASSERT_EQ(api.EcatGetProcessImageSizeEx(master, &in, &out), 0u);
  ASSERT_EQ(api.EcatGetProcessImageSize(master, &in16, &out16), 0u);
  // The master's own variables follow: 14 input and 6 output bytes, and the
  // two axes' state variables 4 each.
  EXPECT_EQ(in, 70000u + 14 + 4);
  EXPECT_EQ(out, 65535u + 6 + 4);
  // The master adds 2 + 4 + 8 input bytes and 2 + 4 output bytes, and two axes add 2 bytes each
  // per side. That makes 70018 and 65545, of which the short query shows 4482 and 9.
  EXPECT_EQ(in16, static_cast<uint16_t>(in));
  EXPECT_EQ(out16, static_cast<uint16_t>(out));
  const uint8_t value[2] = {0x34, 0x12};
  uint8_t back[2] = {};
  EXPECT_EQ(api.v2sim_set_variable(master, "Far", value, 2), 0u);
  // One byte is too little for a 16-bit variable. The read is refused instead of being cut short.
  EXPECT_EQ(api.v2sim_get_variable(master, "Far", back, 1), ECAT_E_BUFFERSIZE);
  EXPECT_EQ(api.v2sim_get_variable(master, "Far", back, 2), 0u);
  EXPECT_EQ(std::memcmp(back, value, 2), 0);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// Runs 2000 random copies in both directions and compares the whole buffer with one changed bit by
// bit, so a damaged neighbouring bit is caught as surely as a wrong one.
TEST_F(V2, LegacyBitCopiesMatchAPerBitReference) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    uint8_t image[24], reference[24], value[9] = {}, got[9] = {};
    for (uint8_t& b : image) b = static_cast<uint8_t>(random());
    std::memcpy(reference, image, sizeof image);
    const uint32_t bits = 1 + random() % 64;
    // The + 1 lets a field end on the last bit of the buffer: with 64 bits in 192, offsets from 0
    // to 128 can come up.
    const uint32_t offset = random() % (sizeof image * 8 - bits + 1);
    // Whole bytes are filled, so with 12 bits the upper half of the second byte holds random bits
    // that the copy has to leave out.
    for (uint32_t i = 0; i < (bits + 7) / 8; ++i) value[i] = static_cast<uint8_t>(random());
    for (uint32_t i = 0; i < bits; ++i) {
      const bool bit = (value[i / 8] >> (i % 8)) & 1;
      const uint32_t at = offset + i;
      // Clears the target bit before setting it, lowest bit first within a byte: bit 11 is bit 3
      // of byte 1.
      reference[at / 8] = static_cast<uint8_t>((reference[at / 8] & ~(1u << (at % 8))) | (unsigned{bit} << (at % 8)));
    }
    ASSERT_EQ(api.EcatSetData(image, value, bits, offset), 0u);
    ASSERT_EQ(std::memcmp(image, reference, sizeof image), 0) << bits << " bits at " << offset;
    ASSERT_EQ(api.EcatGetData(image, got, bits, offset), 0u);
    // Compares no more than the copied bits, since those above the field in the last byte of value
    // are random and do not belong to it.
    for (uint32_t i = 0; i < bits; ++i) ASSERT_EQ((got[i / 8] >> (i % 8)) & 1, (value[i / 8] >> (i % 8)) & 1);
  }
  uint8_t b = 0;
  EXPECT_EQ(api.EcatGetData(nullptr, &b, 1, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(api.EcatSetData(&b, nullptr, 1, 0), ECAT_E_INVALIDPOINTER);
  // A copy of no bits is refused as an argument error, while null pointers get a code of their
  // own.
  EXPECT_EQ(api.EcatSetData(&b, &b, 0, 0), ECAT_E_INVALIDARG);
}

// --- Process-image clients and requests -----------------------------------------
struct Region {
  // One mapping of a client: bits taken from imageBit in the process image stand at localBit in
  // the client's delivery buffer. The three numbers count bits, not bytes.
  uint32_t imageBit, bits, localBit;
};

bool Bit(const uint8_t* bytes, uint32_t bit) { return ((bytes[bit / 8] >> (bit % 8)) & 1) != 0; }
// Counterpart of Bit with the same numbering. It clears the bit first, so it can write a 0 over a
// 1, and it leaves the other seven bits of the byte alone.
void PutBit(uint8_t* bytes, uint32_t bit, bool value) {
  bytes[bit / 8] = static_cast<uint8_t>((bytes[bit / 8] & ~(1u << (bit % 8))) | (unsigned{value} << (bit % 8)));
}

// Follows a read client from mapping to destroy: what it maps, when it posts, what it delivers,
// and what it must leave alone.
TEST_F(V2, ReadClientDeliversExactlyItsRegionsOncePerCycle) {
  const uint32_t master = RunningMaster(ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml"));
  uint32_t client = 0, status = 0, result = 0, size = 0;
  ASSERT_EQ(api.EcatPIClientCreate(master, 0x12, queue, &client), 0u);
  // The service's read client's listening; one region across a byte edge.
  ASSERT_EQ(api.EcatPIClientAddListenEvent(client, 0xF0160003, 0xF7FF00FF), 0u);
  // Input bits 227 to 239 go to local bits 3 to 15, from the middle of byte 28 to the end of byte
  // 29. With the 16 output bits placed at local bit 16, the delivery ends at bit 32.
  ASSERT_EQ(api.EcatPIClientMapCustom(client, ECAT_V2_AREA_INPUTS, 227, 13, 3), 0u);
  ASSERT_EQ(api.EcatPIClientMapCustom(client, ECAT_V2_AREA_OUTPUTS, 208, 16, 16), 0u);
  // Outside the image: mapping failed, nothing mapped.
  EXPECT_EQ(api.EcatPIClientMapCustom(client, ECAT_V2_AREA_INPUTS, 58 * 8 - 4, 5, 32), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatPIClientMapCustom(client, 5, 0, 8, 32), ECAT_E_INVALIDARG);
  ASSERT_EQ(api.EcatPIClientGetStatus(client, &status, &result), 0u);
  // A refused mapping adds its own flag but does not take away the regions mapped before. The size
  // below stays at 4 bytes, so local bit 32 of the refused ones was not counted.
  EXPECT_EQ(status, ECAT_V2_PICLIENT_DETACHED | ECAT_V2_PICLIENT_MAPPED | ECAT_V2_PICLIENT_MAPPING_FAILED);
  ASSERT_EQ(api.EcatPIClientGetDeliveryBufferSize(client, &size), 0u);
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(api.EcatPIClientAttach(client), 0u);

  uint8_t inputs[58], outputs[50];
  // Multiplying by an odd number gives a different value for each byte of an image, and the two
  // images use different patterns. A region read from the wrong place or the wrong area would
  // therefore show.
  for (size_t i = 0; i < sizeof inputs; ++i) inputs[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t i = 0; i < sizeof outputs; ++i) outputs[i] = static_cast<uint8_t>(i * 53 + 7);
  // The last argument chooses the direction: 1 writes the buffer into the image, 0 reads the image
  // into the buffer.
  ASSERT_EQ(api.v2sim_image(master, ECAT_V2_AREA_INPUTS, 0, inputs, sizeof inputs, 1), 0u);
  ASSERT_EQ(api.v2sim_image(master, ECAT_V2_AREA_OUTPUTS, 0, outputs, sizeof outputs, 1), 0u);
  for (int cycle = 0; cycle < 3; ++cycle) {
    api.v2sim_tick(1);
    // Two mapped regions still give a single key, and the key is the client's handle.
    EXPECT_EQ(Drain(queue), std::vector<uint32_t>{client}) << "one key per cycle";
  }
  ASSERT_EQ(api.EcatPIClientGetStatus(client, &status, &result), 0u);
  EXPECT_EQ(status & ECAT_V2_PICLIENT_NEW_DATA, ECAT_V2_PICLIENT_NEW_DATA);
  ASSERT_EQ(api.EcatPIClientGetStatus(client, &status, &result), 0u);
  // Asking for the status takes the "new data" flag back, so a client that polls sees it once per
  // delivery and must act on it then.
  EXPECT_EQ(status & ECAT_V2_PICLIENT_NEW_DATA, 0u) << "cleared by the read";

  // A buffer below the delivery size gets nothing, not even its own bytes.
  uint8_t delivery[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // The buffer is filled with 0xEE beforehand, so a byte written by the refused call, or a fifth
  // byte written by the good one, would show.
  EXPECT_EQ(api.EcatPIClientGetDeliveryBuffer(client, delivery, 3), ECAT_E_BUFFERSIZE);
  EXPECT_EQ(delivery[0], 0xEE);
  ASSERT_EQ(api.EcatPIClientGetDeliveryBuffer(client, delivery, 4), 0u);
  EXPECT_EQ(delivery[4], 0xEE);
  // Starts from zeros and leaves local bits 0 to 2 alone, as no region covers them. The comparison
  // takes in whole bytes, so the delivery has to have zeros in that gap too.
  uint8_t want[4] = {};
  for (uint32_t i = 0; i < 13; ++i) PutBit(want, 3 + i, Bit(inputs, 227 + i));
  for (uint32_t i = 0; i < 16; ++i) PutBit(want, 16 + i, Bit(outputs, 208 + i));
  EXPECT_EQ(std::memcmp(delivery, want, 4), 0);

  // A client listening to another event gets nothing.
  uint32_t other = 0;
  ASSERT_EQ(api.EcatPIClientCreate(master, 0x12, queue, &other), 0u);
  ASSERT_EQ(api.EcatPIClientAddListenEvent(other, 0x40030001, 0xFFFF), 0u);
  ASSERT_EQ(api.EcatPIClientMapCustom(other, ECAT_V2_AREA_INPUTS, 0, 8, 0), 0u);
  ASSERT_EQ(api.EcatPIClientAttach(other), 0u);
  api.v2sim_tick(1);
  // The second client is attached and mapped like the first and differs in the event it listens
  // for, so its missing key can be put down to the filter alone.
  EXPECT_EQ(Drain(queue), std::vector<uint32_t>{client});

  ASSERT_EQ(api.EcatPIClientDetach(client), 0u);
  api.v2sim_tick(1);
  // A detached client gets nothing more, even though the master goes on cycling.
  EXPECT_TRUE(Drain(queue).empty());
  ASSERT_EQ(api.EcatPIClientDestroy(client), 0u);
  // The second client is left alive on purpose; the count below shows that destroying the master
  // released it.
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
  EXPECT_EQ(api.v2sim_live(V2SIM_PI_CLIENT), 0u) << "the master's clients go with it";
}

TEST_F(V2, ClientOperationsUnderWayPostTheirEnd) {
  const uint32_t master = RunningMaster(ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml"));
  uint32_t client = 0, status = 0, result = 0;
  ASSERT_EQ(api.EcatPIClientCreate(master, 0x51, queue, &client), 0u);
  // The order of the steps matters: the three share one client, and each step's final status is
  // the next one's starting point. A client has to be mapped before it is attached and attached
  // before it is detached.
  const struct {
    const char* call;
    std::function<uint32_t()> run;
    uint32_t underway, done;
  } steps[] = {
      {"EcatPIClientMapCustom", [&] { return api.EcatPIClientMapCustom(client, 8, 0, 8, 0); },
       ECAT_V2_PICLIENT_DETACHED | ECAT_V2_PICLIENT_MAPPED | ECAT_V2_PICLIENT_MAPPING,
       ECAT_V2_PICLIENT_DETACHED | ECAT_V2_PICLIENT_MAPPED},
      {"EcatPIClientAttach", [&] { return api.EcatPIClientAttach(client); },
       ECAT_V2_PICLIENT_MAPPED | ECAT_V2_PICLIENT_ATTACHING, ECAT_V2_PICLIENT_MAPPED | ECAT_V2_PICLIENT_ATTACHED},
      {"EcatPIClientDetach", [&] { return api.EcatPIClientDetach(client); },
       ECAT_V2_PICLIENT_MAPPED | ECAT_V2_PICLIENT_ATTACHED | ECAT_V2_PICLIENT_DETACHING,
       ECAT_V2_PICLIENT_MAPPED | ECAT_V2_PICLIENT_DETACHED},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.call);
    // Makes the next call of that name answer "queued" and finish at the following tick; with a
    // count of 0 it would have finished at once and posted nothing.
    ASSERT_EQ(api.v2sim_set_underway(step.call, 1), 0u);
    EXPECT_EQ(step.run(), ECAT_S_QUEUED);
    ASSERT_EQ(api.EcatPIClientGetStatus(client, &status, &result), 0u);
    EXPECT_EQ(status, step.underway);
    // While one operation is under way another is refused, whichever of the three is running. The
    // refusal must not disturb it, since its key and final status are still checked below.
    EXPECT_EQ(api.EcatPIClientAttach(client), ECAT_E_BUSY);
    api.v2sim_tick(1);
    EXPECT_EQ(Drain(queue), std::vector<uint32_t>{client});
    ASSERT_EQ(api.EcatPIClientGetStatus(client, &status, &result), 0u);
    EXPECT_EQ(status, step.done);
  }
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// Random layouts for read and write clients in turn, compared bit by bit with a plain copy. Even
// rounds read, odd rounds write.
TEST_F(V2, ClientRegionsAgainstAPerBitReference) {
  const uint32_t master = RunningMaster(ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml"));
  std::mt19937 random(161);
  for (int round = 0; round < 60; ++round) {
    // Read clients of either area; write clients of the outputs (the bus
    // model writes inputs of its own each cycle).
    const bool read = round % 2 == 0;
    const uint32_t area = read && random() % 2 == 0 ? ECAT_V2_AREA_INPUTS : ECAT_V2_AREA_OUTPUTS;
    const uint32_t imageBytes = area == ECAT_V2_AREA_INPUTS ? 58 : 50;
    SCOPED_TRACE((read ? "read, round " : "write, round ") + std::to_string(round));
    uint32_t client = 0;
    ASSERT_EQ(api.EcatPIClientCreate(master, read ? 0x12 : 0x51, queue, &client), 0u);
    // Up to four regions, apart in the local buffer, anywhere in the image.
    std::vector<Region> regions;
    // The first region starts at a random bit of the first byte, and gaps of 0 to 8 bits follow
    // the others, so edges fall at all sorts of positions and regions do not overlap in the
    // buffer.
    uint32_t local = random() % 8;
    for (uint32_t n = 1 + random() % 4; n > 0; --n) {
      const uint32_t bits = 1 + random() % 64;
      // Places in the image are drawn independently, so two regions may overlap there. The
      // reference for a write therefore applies them in the order they were mapped, the later one
      // winning.
      regions.push_back({static_cast<uint32_t>(random() % (imageBytes * 8 - bits + 1)), bits, local});
      local += bits + random() % 9;
    }
    for (const Region& r : regions)
      ASSERT_EQ(api.EcatPIClientMapCustom(client, area, r.imageBit, r.bits, r.localBit), 0u);
    ASSERT_EQ(api.EcatPIClientAttach(client), 0u);
    uint32_t size = 0;
    ASSERT_EQ(api.EcatPIClientGetDeliveryBufferSize(client, &size), 0u);
    // The local positions only grow, so the last region sets the size, rounded up to whole bytes:
    // a region of 13 bits at local bit 5 gives (18 + 7) / 8 = 3.
    EXPECT_EQ(size, (regions.back().localBit + regions.back().bits + 7) / 8);
    std::vector<uint8_t> image(imageBytes), buffer(size), reference;
    for (uint8_t& b : image) b = static_cast<uint8_t>(random());
    for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
    ASSERT_EQ(api.v2sim_image(master, area, 0, image.data(), imageBytes, 1), 0u);
    if (read) {
      api.v2sim_tick(1);
      ASSERT_EQ(api.v2sim_image(master, area, 0, image.data(), imageBytes, 0), 0u);  // as the cycle left it
      std::vector<uint8_t> got(size);
      ASSERT_EQ(api.EcatPIClientGetDeliveryBuffer(client, got.data(), size), 0u);
      for (const Region& r : regions)
        for (uint32_t i = 0; i < r.bits; ++i)
          ASSERT_EQ(Bit(got.data(), r.localBit + i), Bit(image.data(), r.imageBit + i)) << "bit " << i;
    } else {
      // The expectation begins with the full image as written above, so a bit outside the regions
      // has to keep its random value through the cycle.
      reference = image;
      for (const Region& r : regions)
        for (uint32_t i = 0; i < r.bits; ++i) PutBit(reference.data(), r.imageBit + i, Bit(buffer.data(), r.localBit + i));
      // One byte short is refused; the full hand-over that follows must not be affected by it.
      ASSERT_EQ(api.EcatPIClientSetDeliveryBuffer(client, buffer.data(), size - 1), ECAT_E_BUFFERSIZE);
      ASSERT_EQ(api.EcatPIClientSetDeliveryBuffer(client, buffer.data(), size), 0u);
      ASSERT_EQ(api.EcatPIClientUpdate(client), 0u);
      std::vector<uint8_t> now(imageBytes);
      ASSERT_EQ(api.v2sim_image(master, area, 0, now.data(), imageBytes, 0), 0u);
      // A running master takes handed data at its next exchange, so after Update the image still
      // has to hold the old bytes.
      EXPECT_EQ(now, image) << "nothing before the next cycle";
      api.v2sim_tick(1);
      ASSERT_EQ(api.v2sim_image(master, area, 0, now.data(), imageBytes, 0), 0u);
      EXPECT_EQ(now, reference) << "the regions, and no neighbouring bit";
    }
    // Empties the queue between rounds. It has 64 places, and keys left over from 60 rounds would
    // pile up there.
    Drain(queue);
    ASSERT_EQ(api.EcatPIClientDestroy(client), 0u);
  }
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// A write client's data handed but not yet applied is its current data: a
// client that reads its buffer, changes part of it (or nothing) and hands it
// over again before the next cycle keeps the newer set-point instead of
// sending the image's older one after it.
TEST_F(V2, AWriteClientReadsBackWhatItHandedBeforeTheCycleAppliesIt) {
  // The whole test hinges on when the client's buffer is read: before the hand-over has been
  // applied, or after.
  const uint32_t master = RunningMaster(ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml"));
  uint32_t client = 0;
  ASSERT_EQ(api.EcatPIClientCreate(master, 0x51, queue, &client), 0u);
  // Output bits 16 to 47 are bytes 2 to 5, which is why the image helper below reads four bytes
  // from offset 2.
  ASSERT_EQ(api.EcatPIClientMapCustom(client, ECAT_V2_AREA_OUTPUTS, 16, 32, 0), 0u);
  ASSERT_EQ(api.EcatPIClientAttach(client), 0u);
  auto image = [&] {
    int32_t value = 0;
    EXPECT_EQ(api.v2sim_image(master, ECAT_V2_AREA_OUTPUTS, 2, &value, sizeof value, 0), 0u);
    return value;
  };
  // An ASSERT inside a lambda leaves the lambda and not the test, so after a failed hand-over the
  // checks below still run.
  auto hand = [&](int32_t value) {
    ASSERT_EQ(api.EcatPIClientSetDeliveryBuffer(client, &value, sizeof value), 0u);
    ASSERT_EQ(api.EcatPIClientUpdate(client), 0u);
  };
  int32_t got = 0;
  // Puts 1917 into the image, the older set-point that the later steps must not bring back.
  hand(1917);
  api.v2sim_tick(1);
  ASSERT_EQ(image(), 1917);
  ASSERT_EQ(api.EcatPIClientGetDeliveryBuffer(client, &got, sizeof got), 0u);
  EXPECT_EQ(got, 1917) << "nothing pending: the image";
  hand(1920);
  ASSERT_EQ(api.EcatPIClientGetDeliveryBuffer(client, &got, sizeof got), 0u);
  EXPECT_EQ(got, 1920) << "pending: what was handed, not the image's older value";
  // Read before the cycle, handed back unchanged after it.
  api.v2sim_tick(1);
  ASSERT_EQ(image(), 1920);
  // got was read while 1920 was still pending. Had that read returned the image's 1917, this line
  // would send the axis back to it, and the check after the next tick would find 1917.
  hand(got);
  api.v2sim_tick(1);
  EXPECT_EQ(image(), 1920) << "an older set-point sent after a newer one";
  ASSERT_EQ(api.EcatPIClientGetDeliveryBuffer(client, &got, sizeof got), 0u);
  EXPECT_EQ(got, 1920);
  Drain(queue);
  ASSERT_EQ(api.EcatPIClientDestroy(client), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// Out of cyclic operation there is no exchange to wait for: a configured
// master takes a write client's data into its image at once (its own
// variables are written before the start).
TEST_F(V2, AWriteClientOfAStoppedMasterWritesAtOnce) {
  // Loaded, but neither attached to an adapter nor started, so no cycle could carry the data over.
  const uint32_t master = CreateMaster();
  ASSERT_EQ(Load(master, ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml")), 0u);
  uint32_t client = 0;
  ASSERT_EQ(api.EcatPIClientCreate(master, 0x51, queue, &client), 0u);
  // Local bits 4 to 15 go to output bits 8 to 19. The bytes 5F FC read as 0xFC5F, and dropping the
  // low four bits leaves 0xFC5. Its low byte C5 fills byte 1 and the remaining F the lower half of
  // byte 2.
  ASSERT_EQ(api.EcatPIClientMapCustom(client, ECAT_V2_AREA_OUTPUTS, 8, 12, 4), 0u);
  ASSERT_EQ(api.EcatPIClientAttach(client), 0u);
  const uint8_t data[2] = {0x5F, 0xFC};  // bits 4..15: 0xFC5
  ASSERT_EQ(api.EcatPIClientSetDeliveryBuffer(client, data, sizeof data), 0u);
  ASSERT_EQ(api.EcatPIClientUpdate(client), 0u);
  uint8_t now[3] = {};
  // Read back without a tick in between, which is the point of the test: the data has to be in the
  // image as soon as Update returns.
  ASSERT_EQ(api.v2sim_image(master, ECAT_V2_AREA_OUTPUTS, 0, now, sizeof now, 0), 0u);
  EXPECT_EQ(std::vector<uint8_t>(now, now + 3), (std::vector<uint8_t>{0x00, 0xC5, 0x0F})) << "the 12 bits, no neighbour";
  ASSERT_EQ(api.EcatPIClientDestroy(client), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// Segment mode refuses what it cannot open and leaves the master as it was
// (the segment's own runs are the plug-in's end-to-end tests).
TEST_F(V2, SegmentModeRefusesWhatItCannotOpen) {
  // The rows break one argument at a time; master + 1 serves as a handle that names no master.
  const uint32_t master = CreateMaster();
  int table = 0;  // never reached: each row fails before the connect
  const struct {
    const char* what;
    uint32_t master;
    const char* library;
    const char* ini;
    void* driver;
    uint32_t result;
  } rows[] = {
      {"unknown master", master + 1, "/nonexistent/libecatmqel.so", "", &table, ECAT_E_INVALIDARG},
      {"no library", master, "/nonexistent/libecatmqel.so", "", &table, ECAT_E_INVALIDARG},
      {"null library", master, nullptr, "", &table, ECAT_E_INVALIDARG},
      {"null INI", master, "/nonexistent/libecatmqel.so", nullptr, &table, ECAT_E_INVALIDARG},
      {"null driver table", master, "/nonexistent/libecatmqel.so", "", nullptr, ECAT_E_INVALIDARG},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(api.v2sim_segment_open(row.master, row.library, row.ini, row.driver), row.result) << row.what;
  }
  EXPECT_EQ(api.v2sim_segment_close(), ECAT_E_NOTCONNECTED) << "nothing open";
  // The master still runs in model mode.
  ASSERT_EQ(Load(master, ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml")), 0u);
  ASSERT_EQ(api.EcatAttachMaster(master, "v2sim0", 0), 0u);
  ASSERT_EQ(api.EcatStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
  // One tick and one exchange show that the refused opens left the master driven by the model.
  ASSERT_EQ(api.v2sim_tick(1), 0u);
  uint64_t exchanges = 0;
  ASSERT_EQ(api.v2sim_exchanges(master, &exchanges), 0u);
  EXPECT_EQ(exchanges, 1u);
  // Stopped before it is detached, since the last adapter cannot be taken from a running master.
  ASSERT_EQ(api.EcatStopCyclicOperationAsync(master, 0), 0u);
  ASSERT_EQ(api.EcatDetachMaster(master, "v2sim0", 0), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// Covers one-shot reads and writes: refusals at creation, completion at the next cycle, and
// reading the result. The master is neither attached nor started, so the tick alone is enough to
// finish a request.
TEST_F(V2, RequestsReadAndWriteAtTheNextCycleWithinTheirBuffers) {
  const uint32_t master = CreateMaster();
  ASSERT_EQ(Load(master, ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml")), 0u);
  uint8_t before[4] = {0x11, 0x22, 0x33, 0x44};
  // Fills the four bytes with known values first, so that a write of fewer bytes shows which ones
  // it left alone.
  ASSERT_EQ(api.v2sim_image(master, ECAT_V2_AREA_OUTPUTS, 26, before, 4, 1), 0u);
  uint32_t request = 0, status = 0, result = 0, count = 0;
  const uint8_t value[4] = {0xA1, 0xA2, 0xA3, 0xA4};

  // A nonzero buffer size below the bytes written is refused.
  EXPECT_EQ(api.EcatPIRequestWriteCreate(master, 8, 4, 26, value, 3, queue, &request), ECAT_E_BUFFERSIZE);
  // 48 + 4 = 52 goes past the 50 output bytes, and an offset of 58 in the next call lies beyond
  // the end of either image.
  EXPECT_EQ(api.EcatPIRequestWriteCreate(master, 8, 4, 48, value, 4, queue, &request), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatPIRequestReadCreate(master, 4, 1, 58, queue, &request), ECAT_E_INVALIDARG);
  // A refused create must not leave a request behind, as the client has no handle with which to
  // destroy it.
  EXPECT_EQ(api.v2sim_live(V2SIM_PI_REQUEST), 0u);

  // Buffer size 0: the one state byte only.
  const uint8_t state = 0x04;
  ASSERT_EQ(api.EcatPIRequestWriteCreate(master, 8, 2, 26, &state, 0, queue, &request), 0u);
  ASSERT_EQ(api.EcatPIRequestGetStatus(request, &status, &result), 0u);
  // Created but not carried out: the status stays 0 until a cycle has passed.
  EXPECT_EQ(status, 0u);
  api.v2sim_tick(1);
  EXPECT_EQ(Drain(queue), std::vector<uint32_t>{request});
  ASSERT_EQ(api.EcatPIRequestGetStatus(request, &status, &result), 0u);
  EXPECT_EQ(status, ECAT_V2_PIREQUEST_FINISHED);
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(api.EcatPIRequestDestroy(request), 0u);
  uint8_t now[4];
  ASSERT_EQ(api.v2sim_image(master, ECAT_V2_AREA_OUTPUTS, 26, now, 4, 0), 0u);
  // A length of 2 was passed, but with buffer size 0 a single byte is taken from the source. The
  // 0x22 in second place has to survive.
  const uint8_t afterState[4] = {0x04, 0x22, 0x33, 0x44};
  EXPECT_EQ(std::memcmp(now, afterState, 4), 0);

  // A whole write, then a read of the same bytes of the output area.
  ASSERT_EQ(api.EcatPIRequestWriteCreate(master, 1 | 8, 4, 26, value, 4, queue, &request), 0u);
  api.v2sim_tick(1);
  ASSERT_EQ(api.EcatPIRequestDestroy(request), 0u);
  ASSERT_EQ(api.EcatPIRequestReadCreate(master, 2 | 8, 4, 26, queue, &request), 0u);
  uint8_t read[4] = {};
  EXPECT_EQ(api.EcatPIRequestGetData(request, read, 4, 0, &count), ECAT_E_INVALIDARG) << "not finished";
  api.v2sim_tick(1);
  // The write request was destroyed before its key was read, and the key is still in the queue
  // beside the read's. A client must expect keys of requests it no longer has.
  EXPECT_EQ(Drain(queue).size(), 2u);
  EXPECT_EQ(api.EcatPIRequestGetData(request, read, 3, 0, &count), ECAT_E_BUFFERSIZE);
  // The refused read must not hand over even the three bytes that would have fitted.
  EXPECT_EQ(read[0], 0u);
  ASSERT_EQ(api.EcatPIRequestGetData(request, read, 4, 0, &count), 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::memcmp(read, value, 4), 0);
  ASSERT_EQ(api.EcatPIRequestDestroy(request), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// A cycle that feeds clients has to manage with the memory taken at mapping and attaching.
TEST_F(V2, ACycleWithReadClientsAllocatesNothing) {
  const uint32_t master = RunningMaster(ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml"));
  uint32_t clients[10];
  for (uint32_t& c : clients) {
    ASSERT_EQ(api.EcatPIClientCreate(master, 0x12, queue, &c), 0u);
    // Each client maps the whole input image, 464 bits, so a cycle does the full copy ten times.
    ASSERT_EQ(api.EcatPIClientMapCustom(c, ECAT_V2_AREA_INPUTS, 0, 58 * 8, 0), 0u);
    ASSERT_EQ(api.EcatPIClientAttach(c), 0u);
  }
  // Taken after the clients are set up, whose allocations are allowed. Drain grows a vector of its
  // own in the loop without upsetting the result, so the counter does not cover the test's memory.
  const uint64_t before = api.v2sim_allocations();
  for (int i = 0; i < 50; ++i) {
    api.v2sim_tick(1);
    // The drain is needed as well as checked: at ten keys a cycle, a queue of 64 places would be
    // full in the seventh cycle.
    EXPECT_EQ(Drain(queue).size(), 10u);
  }
  EXPECT_EQ(api.v2sim_allocations(), before);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// --- Modelled bus ----------------------------------------------------------------
uint64_t Value(V2Api& api, uint32_t master, const char* name) {
  // Reads into eight zeroed bytes, so a shorter variable comes out extended with zeros; the loop
  // then puts the bytes together from the top. A 16-bit variable holding 34 12 gives 0x1234.
  // Signed values have to be cast back by the caller.
  uint8_t bytes[8] = {};
  EXPECT_EQ(api.v2sim_get_variable(master, name, bytes, 8), 0u) << name;
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Hands over eight bytes, lowest first, whatever the variable's size; a larger buffer than the
// variable needs is accepted. The same helper therefore serves an 8-bit mode and a 32-bit target.
void SetValue(V2Api& api, uint32_t master, const char* name, uint64_t value) {
  uint8_t bytes[8];
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(value);
    value >>= 8;
  }
  EXPECT_EQ(api.v2sim_set_variable(master, name, bytes, 8), 0u) << name;
}

// Writes a requested state into the output image, as a client would, and watches it arrive in the
// input image.
TEST_F(V2, RequestedStatesAreReachedAfterTheSetCyclesOrRefused) {
  const struct {
    uint16_t requester;  // 0 the master, else the slave
    uint8_t state;
    bool refused;
  } rows[] = {{0, 2, false}, {0, 4, false}, {0, 8, false}, {1002, 2, false}, {1002, 4, false},
              {1002, 8, false}, {0, 4, true}, {1002, 8, true}};
  constexpr uint32_t kCycles = 4;
  for (const auto& row : rows) {
    SCOPED_TRACE("requester " + std::to_string(row.requester) + " state " + std::to_string(row.state) +
                 (row.refused ? " refused" : ""));
    // A new master for each row, so that every row starts from Init with no refusal left over from
    // the one before.
    const uint32_t master = RunningMaster(ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml"));
    ASSERT_EQ(api.v2sim_set_state_cycles(master, kCycles), 0u);
    if (row.refused) {
      ASSERT_EQ(api.v2sim_refuse_state(master, row.requester, row.state), 0u);
    }
    // Requests of a slave go through Axis2, leaving Axis1 as the witness for what the others do.
    const char* request = row.requester == 0 ? "Master.Control.RequestedState" : "Axis2.Control.RequestedState";
    const char* shown = row.requester == 0 ? "Master.InfoData.CurrentState" : "Axis2.InfoData.State";
    api.v2sim_tick(1);
    EXPECT_EQ(Value(api, master, shown), 1u) << "Init at start";
    SetValue(api, master, request, row.state);
    for (uint32_t cycle = 1; cycle <= kCycles; ++cycle) {
      api.v2sim_tick(1);
      const bool reached = cycle == kCycles;
      // Bit 0 of the bus status is set while the change is in progress and drops in the cycle that
      // ends it, whether the state was reached or refused.
      EXPECT_EQ(Value(api, master, "Transition.BusStatus") & 1, reached ? 0u : 1u) << "cycle " << cycle;
      // Until the last cycle the old state 1 is shown. A refusal then gives 0x11, which is the old
      // state with the error bit 0x10 on top.
      const uint64_t want = !reached ? 1 : row.refused ? 0x11 : row.state;
      EXPECT_EQ(Value(api, master, shown), want) << "cycle " << cycle;
    }
    // The master's request moves the slaves; a slave's moves itself only.
    const uint64_t axis1 = Value(api, master, "Axis1.InfoData.State");
    // In the row where the master's own change to 4 is refused, Axis1 is still expected at 4: the
    // refusal belongs to the requester and does not hold back the slaves.
    EXPECT_EQ(axis1, row.requester == 0 ? uint64_t{row.state} : 1u);
    // One tick before the request and four after it, at a cycle of 1000 microseconds, make 5000000
    // nanoseconds.
    EXPECT_EQ(Value(api, master, "Master.InfoData.LocalTime"), (kCycles + 1) * 1000000ull);
    ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
  }
  uint32_t unknown = CreateMaster();
  // Two different refusals: without a configuration there are no slaves to look among, and with
  // one the address 1003 is simply not there.
  EXPECT_EQ(api.v2sim_refuse_state(unknown, 1001, 2), ECAT_E_NOTCONFIGURED);
  ASSERT_EQ(Load(unknown, ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml")), 0u);
  EXPECT_EQ(api.v2sim_refuse_state(unknown, 1003, 2), ECAT_E_INVALIDSLAVEINDEX);
  ASSERT_EQ(api.EcatMasterDestroyMaster(unknown, 0), 0u);
}

// Feeds one simulated drive a control word and a target in each of 1000 cycles and checks status
// and position against a table of phases.
TEST_F(V2, DriveFollowsTheStateMachineAndItsTargetOverAThousandCycles) {
  const uint32_t master = RunningMaster(ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml"));
  ASSERT_EQ(api.v2sim_set_state_cycles(master, 1), 0u);
  constexpr uint32_t kLag = 3;
  // Sets up the lag with which the drive follows. The two calls below mark the limits: a lag of 65
  // is refused, and so is an address that no slave has.
  ASSERT_EQ(api.v2sim_set_drive(master, 1001, 1, kLag), 0u);
  EXPECT_EQ(api.v2sim_set_drive(master, 1001, 1, 65), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.v2sim_set_drive(master, 1004, 1, 1), ECAT_E_INVALIDSLAVEINDEX);
  SetValue(api, master, "Master.Control.RequestedState", 8);
  // One tick is enough for the change to state 8, because the state cycles were set to 1 above.
  api.v2sim_tick(1);
  ASSERT_EQ(Value(api, master, "Axis1.InfoData.State"), 8u);
  // Control words over the cycles and the status word each gives.
  const struct {
    // A phase lasts from this cycle until the next row's. Two rows show that the answer depends on
    // history: 0x000F gives 0x0027 at cycle 30, coming from 0x0023, but at cycle 950 it leaves the
    // drive at 0x0040, because the steps between were skipped.
    uint32_t from;
    uint16_t control;
    uint16_t status;
  } phases[] = {{0, 0x0000, 0x0040},   {10, 0x0006, 0x0021},  {20, 0x0007, 0x0023}, {30, 0x000F, 0x0027},
                {700, 0x0002, 0x0007}, {710, 0x000F, 0x0027}, {800, 0x0007, 0x0023}, {850, 0x0006, 0x0021},
                {900, 0x0000, 0x0040}, {950, 0x000F, 0x0040}};
  SetValue(api, master, "Axis1.Outputs.Modes of operation", 8);
  std::vector<int32_t> targets;
  size_t phase = 0;
  for (uint32_t cycle = 0; cycle < 1000; ++cycle) {
    // Moves on by at most one row per cycle; the size check keeps the last row from looking beyond
    // the table.
    if (phase + 1 < std::size(phases) && cycle == phases[phase + 1].from) ++phase;
    SetValue(api, master, "Axis1.Outputs.Control word", phases[phase].control);
    // The subtraction is done unsigned and the cast brings the sign back: cycle 0 gives -40000,
    // cycle 400 gives 0 and cycle 999 gives 59900. The targets thus cross zero, and a position
    // handled without its sign would be found out.
    const auto target = static_cast<int32_t>(cycle * 100 - 40000);
    SetValue(api, master, "Axis1.Outputs.Target position", static_cast<uint32_t>(target));
    targets.push_back(target);
    api.v2sim_tick(1);
    ASSERT_EQ(Value(api, master, "Axis1.Inputs.Status word"), phases[phase].status) << "cycle " << cycle;
    // Value extends with zeros, so the cast to 32 bits is what makes a negative position negative
    // again.
    const auto actual = static_cast<int32_t>(Value(api, master, "Axis1.Inputs.Position actual value"));
    // Enabled from cycle 30 (to 700) and 710 (to 800): the target of kLag cycles ago.
    if ((cycle >= 30 + kLag && cycle < 700) || (cycle >= 710 + kLag && cycle < 800)) {
      ASSERT_EQ(actual, targets[cycle - kLag]) << "cycle " << cycle;
    }
    if (cycle >= 800) {
      // The last enabled cycle, 799, showed the target of cycle 796, which is 39600. Once
      // disabled, the drive has to stay there while the targets run on.
      ASSERT_EQ(actual, targets[799 - kLag]) << "holds once disabled, cycle " << cycle;
    }
  }
  EXPECT_EQ(Value(api, master, "Axis1.Inputs.Modes of operation display"), 8u);
  // The second drive was in the same bus and the same state but had no control word written, so it
  // must not have picked up the commands of the first.
  EXPECT_EQ(Value(api, master, "Axis2.Inputs.Status word"), 0x40u) << "the other drive got no commands";
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// --- CoE SDO requests --------------------------------------------------------------
TEST_F(V2, SdoTransfersAgainstTheSlavesDictionary) {
  const struct {
    const char* what;
    uint16_t index;
    uint8_t subIndex;
    bool download;
    // Bytes in the order they travel, lowest first. The PDO mapping 10 00 41 60 is 0x60410010:
    // object 0x6041, subindex 0, 16 bits.
    std::vector<uint8_t> value;  // a download's data; an upload's expected response
    uint32_t partial;            // bytes a write takes (0: all)
    uint32_t scripted;           // abort scripted for the object (0: none)
    uint32_t abort;              // expected abort code (0: none)
  } rows[] = {
      {"identity", 0x1018, 1, false, {0x39, 0x05, 0, 0}, 0, 0, 0},
      {"status word", 0x6041, 0, false, {0, 0}, 0, 0, 0},
      {"PDO mapping", 0x1A00, 1, false, {0x10, 0x00, 0x41, 0x60}, 0, 0, 0},
      {"no object", 0x2000, 0, false, {}, 0, 0, 0x06020000},
      {"no subindex", 0x1018, 9, false, {}, 0, 0, 0x06090011},
      {"scripted", 0x6064, 0, false, {}, 0, 0x08000020, 0x08000020},
      {"target", 0x607A, 0, true, {1, 2, 3, 4}, 0, 0, 0},
      {"target, a byte a write", 0x607A, 0, true, {5, 6, 7, 8}, 1, 0, 0},
      {"mode, partial takes of 3", 0x6060, 0, true, {8}, 3, 0, 0},
      {"read-only", 0x6041, 0, true, {1, 0}, 0, 0, 0x06010002},
      {"wrong size", 0x6040, 0, true, {1, 0, 0, 0}, 0, 0, 0x06070010},
      {"download refused", 0x607A, 0, true, {1, 2, 3, 4}, 0, 0x08000021, 0x08000021},
  };
  const uint32_t master = CreateMaster();
  ASSERT_EQ(Load(master, ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml")), 0u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Set in each row, including the rows with 0, so that a limit from the row before does not
    // carry over.
    ASSERT_EQ(api.v2sim_mailbox_partial(row.partial), 0u);
    if (row.scripted != 0) {
      // Tied to slave, object and direction and taken back at the end of the row, since other rows
      // use the same objects.
      ASSERT_EQ(api.v2sim_sdo_abort(master, 1001, row.index, row.download, row.scripted), 0u);
    }
    uint32_t request = 0, result = 0, flags = 0, count = 0;
    if (row.download) {
      // The size is announced when the request is made, before a byte is written. That is how the
      // "wrong size" row can be refused later although its four bytes were taken.
      ASSERT_EQ(api.EcatMailboxCoESDODownloadRequestCreate(master, 1001, row.index, row.subIndex,
                                                           static_cast<uint32_t>(row.value.size()), queue, &request),
                0u);
      ASSERT_EQ(api.EcatMailboxRequestSetTimeout(request, 100), 0u);
      ASSERT_EQ(api.EcatMailboxRequestGetStatus(request, &result, &flags), 0u);
      EXPECT_EQ(flags, ECAT_V2_MAILBOX_TAKES_DATA);
      // Writes until all is taken, as the mailbox processor does.
      size_t writes = 0;
      // Moves on by what each write accepted and not by what it offered. The check that count is
      // above 0 keeps a write that takes nothing from looping for good.
      for (uint32_t sent = 0; sent < row.value.size(); sent += count, ++writes) {
        ASSERT_EQ(api.EcatMailboxRequestWrite(request, row.value.data() + sent,
                                              static_cast<uint32_t>(row.value.size() - sent), 0, &count),
                  0u);
        ASSERT_GT(count, 0u);
      }
      const uint32_t take = row.partial == 0 ? static_cast<uint32_t>(row.value.size()) : row.partial;
      // The size divided by the take, rounded up: 4 bytes at one a write need 4 writes, and 1 byte
      // with takes of 3 needs (1 + 2) / 3 = 1.
      EXPECT_EQ(writes, (row.value.size() + take - 1) / take);
      // An empty write with the end flag closes the data phase, after which the request no longer
      // shows that it takes data.
      ASSERT_EQ(api.EcatMailboxRequestWrite(request, nullptr, 0, 1, &count), 0u);
      ASSERT_EQ(api.EcatMailboxRequestGetStatus(request, &result, &flags), 0u);
      EXPECT_EQ(flags, 0u) << "closed, not yet carried out";
    } else {
      ASSERT_EQ(api.EcatMailboxCoESDOUploadRequestCreate(master, 1001, row.index, row.subIndex, queue, &request), 0u);
      ASSERT_EQ(api.EcatMailboxRequestGetStatus(request, &result, &flags), 0u);
      EXPECT_EQ(flags, 0u);
    }
    api.v2sim_tick(1);
    EXPECT_EQ(Drain(queue), std::vector<uint32_t>{request});
    ASSERT_EQ(api.EcatMailboxRequestGetStatus(request, &result, &flags), 0u);
    // The result speaks for the request and not for the transfer: it is 0 for an aborted transfer
    // as well, and the flags tell the two apart.
    EXPECT_EQ(result, 0u);
    uint8_t buffer[16] = {};
    if (row.abort != 0) {
      EXPECT_EQ(flags, ECAT_V2_MAILBOX_FINISHED | ECAT_V2_MAILBOX_ERROR_DATA);
      EXPECT_EQ(api.EcatMailboxRequestRead(request, buffer, sizeof buffer, &count), ECAT_E_INVALIDARG);
      // Fetched in two parts to show that the error data is a stream as well: the four bytes of
      // the code come as 3 and then 1.
      ASSERT_EQ(api.EcatMailboxRequestReadErrorData(request, buffer, 3, &count), 0u);
      EXPECT_EQ(count, 3u);
      ASSERT_EQ(api.EcatMailboxRequestReadErrorData(request, buffer + 3, sizeof buffer, &count), 0u);
      EXPECT_EQ(count, 1u);
      // The code arrives lowest byte first. The top byte is widened before its shift, as shifting
      // a plain int by 24 could run into the sign bit.
      const uint32_t code = buffer[0] | buffer[1] << 8 | buffer[2] << 16 | uint32_t{buffer[3]} << 24;
      EXPECT_EQ(code, row.abort) << std::hex << code;
    } else if (row.download) {
      EXPECT_EQ(flags, ECAT_V2_MAILBOX_FINISHED);
      uint32_t size = sizeof buffer;
      // Reads the slave's dictionary through the control interface, so a download is judged by
      // what was stored and not by its flags alone.
      ASSERT_EQ(api.v2sim_sdo_entry(master, 1001, row.index, row.subIndex, buffer, &size, 0), 0u);
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), row.value);
    } else {
      EXPECT_EQ(flags, ECAT_V2_MAILBOX_FINISHED | ECAT_V2_MAILBOX_RESPONSE);
      ASSERT_EQ(api.EcatMailboxRequestRead(request, buffer, sizeof buffer, &count), 0u);
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + count), row.value);
      // Reading past the end is no failure: the call answers 0 with a count of 0, which a client
      // can use as its stop condition.
      ASSERT_EQ(api.EcatMailboxRequestRead(request, buffer, sizeof buffer, &count), 0u);
      EXPECT_EQ(count, 0u) << "end of the response";
    }
    ASSERT_EQ(api.EcatMailboxRequestDestroy(request), 0u);
    if (row.scripted != 0) {
      ASSERT_EQ(api.v2sim_sdo_abort(master, 1001, row.index, row.download, 0), 0u);
    }
  }
  // An entry set through the control interface is what an upload answers;
  // an abort ends a request at once.
  uint8_t mode[1] = {6};
  uint32_t size = 1, request = 0, result = 0, flags = 0;
  ASSERT_EQ(api.v2sim_sdo_entry(master, 1002, 0x6060, 0, mode, &size, 1), 0u);
  // An object that the slave's dictionary lacks cannot be created by setting it.
  EXPECT_EQ(api.v2sim_sdo_entry(master, 1002, 0x6099, 0, mode, &size, 1), ECAT_E_ODNOOBJECT);
  ASSERT_EQ(api.EcatMailboxCoESDODownloadRequestCreate(master, 1002, 0x607A, 0, 4, queue, &request), 0u);
  ASSERT_EQ(api.EcatMailboxRequestAbort(request), 0u);
  ASSERT_EQ(api.EcatMailboxRequestGetStatus(request, &result, &flags), 0u);
  // No tick has passed since the abort. The request is finished all the same, without the
  // error-data flag, because the slave did not answer at all.
  EXPECT_EQ(flags, ECAT_V2_MAILBOX_FINISHED);
  EXPECT_EQ(result, ECAT_E_ABORTED);
  ASSERT_EQ(api.EcatMailboxRequestDestroy(request), 0u);
  EXPECT_EQ(api.EcatMailboxCoESDOUploadRequestCreate(master, 1003, 0x6060, 0, queue, &request),
            ECAT_E_INVALIDSLAVEINDEX);
  ASSERT_EQ(api.EcatMailboxCoESDOUploadRequestCreate(master, 1002, 0x6060, 0, queue, &request), 0u);
  api.v2sim_tick(1);
  uint32_t count = 0;
  ASSERT_EQ(api.EcatMailboxRequestRead(request, mode, 1, &count), 0u);
  EXPECT_EQ(mode[0], 6u);
  Drain(queue);
  // Destroys the master with the upload request still alive, for the count below.
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
  EXPECT_EQ(api.v2sim_live(V2SIM_MAILBOX), 0u) << "the master's requests go with it";
}

// --- Autoconfigurator --------------------------------------------------------------
TEST_F(V2, AutoconfiguratorRerunsWhileAskedAndItsExportReloadsToTheSameTable) {
  // The bus is described by an ENI document, the same file the table test loads, so the result of
  // a scan can be loaded like a file.
  const std::string bus = ReadFile(std::string(V2SIM_TEST_DATA) + "/packed_inputs.xml");
  const uint32_t master = CreateMaster();
  uint32_t ac = 0, status = 0, result = 0, size = 0;
  ASSERT_EQ(api.EcatAutoconfiguratorCreate(master, queue, &ac), 0u);
  // The settings are checked by name: the two used here are known, and an unknown one is refused
  // rather than ignored.
  ASSERT_EQ(api.EcatAutoconfiguratorSetDword(ac, 0, "cfg/ScanBusToggle", 0, 1, 0), 0u);
  ASSERT_EQ(api.EcatAutoconfiguratorSetString(ac, 0, "cfg/slavelib", 0, "/opt/slaves", 0), 0u);
  EXPECT_EQ(api.EcatAutoconfiguratorSetDword(ac, 0, "cfg/Other", 0, 1, 0), ECAT_E_INVALIDARG);
  // No bus and no configuration: the run's outcome says so.
  ASSERT_EQ(api.EcatAutoconfiguratorRun(ac, 1), ECAT_S_QUEUED);
  api.v2sim_tick(1);
  EXPECT_EQ(Drain(queue), std::vector<uint32_t>{ac});
  ASSERT_EQ(api.EcatAutoconfiguratorGetStatus(ac, &status, &result), 0u);
  EXPECT_EQ(status, 0u);
  // The run itself was accepted, and its failure shows in the result once the key has come. A
  // client that looks at the return code of Run alone would miss it.
  EXPECT_EQ(result, ECAT_E_NOTCONFIGURED);
  EXPECT_EQ(api.EcatAutoconfiguratorExportStart(ac, 0), ECAT_E_NOTCONFIGURED);
  ASSERT_EQ(api.EcatAutoconfiguratorDestroy(ac), 0u);

  // A bus that takes three runs.
  ASSERT_EQ(api.v2sim_set_bus(bus.data(), static_cast<uint32_t>(bus.size()), 3), 0u);
  ASSERT_EQ(api.EcatAutoconfiguratorCreate(master, queue, &ac), 0u);
  uint32_t runs = 0;
  // Repeats for as long as the status asks for another run. The limit of 10 ends the loop if that
  // flag should never clear.
  do {
    ASSERT_EQ(api.EcatAutoconfiguratorRun(ac, 1), ECAT_S_QUEUED);
    ++runs;
    ASSERT_EQ(api.EcatAutoconfiguratorGetStatus(ac, &status, &result), 0u);
    EXPECT_EQ(status, ECAT_V2_AUTOCONFIG_RUNNING);
    // A second start while a run is in progress is refused and must not add a run, or the count of
    // 3 would be off.
    EXPECT_EQ(api.EcatAutoconfiguratorRun(ac, 1), ECAT_E_BUSY);
    api.v2sim_tick(1);
    EXPECT_EQ(Drain(queue), std::vector<uint32_t>{ac});
    ASSERT_EQ(api.EcatAutoconfiguratorGetStatus(ac, &status, &result), 0u);
    EXPECT_EQ(result, 0u);
  } while ((status & ECAT_V2_AUTOCONFIG_RUN_AGAIN) != 0 && runs < 10);
  EXPECT_EQ(runs, 3u);

  // The export in the loader's 1,024-byte pieces, then into the master.
  ASSERT_EQ(api.EcatAutoconfiguratorExportStart(ac, 0), 0u);
  std::string exported;
  char piece[1024];
  uint32_t code = 0;
  while ((code = api.EcatAutoconfiguratorExport(ac, piece, sizeof piece, &size)) == 0) exported.append(piece, size);
  // The end of the export is an error code with size 0, so the loop stops on the code and not on a
  // short piece.
  EXPECT_EQ(code, ECAT_E_ENTRYEMPTY);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(api.EcatAutoconfiguratorDestroy(ac), 0u);
  ASSERT_EQ(Load(master, exported), 0u);
  // Two vectors, because the rows of both tables are compared at the end and each set points into
  // its own strings.
  std::vector<std::string> names, againNames;
  const std::vector<VariableRow> first = Table(api, master, &names);
  // Takes the bus away again, so the next scan has nothing but the loaded configuration to go by.
  ASSERT_EQ(api.v2sim_set_bus(nullptr, 0, 1), 0u);

  // Without a bus set, the scan finds the configuration: its export
  // reloads to the same table.
  ASSERT_EQ(api.EcatAutoconfiguratorCreate(master, queue, &ac), 0u);
  // A single run is enough now, as the count of three belonged to the bus that has been removed.
  ASSERT_EQ(api.EcatAutoconfiguratorRun(ac, 1), ECAT_S_QUEUED);
  api.v2sim_tick(1);
  Drain(queue);
  ASSERT_EQ(api.EcatAutoconfiguratorExportStart(ac, 0), 0u);
  // Collected in pieces of 100 bytes instead of 1024, so the text must not depend on the size of
  // the pieces.
  std::string again;
  while (api.EcatAutoconfiguratorExport(ac, piece, 100, &size) == 0) again.append(piece, size);
  ASSERT_EQ(api.EcatAutoconfiguratorDestroy(ac), 0u);
  ASSERT_EQ(Load(master, again), 0u);
  const std::vector<VariableRow> second = Table(api, master, &againNames);
  // Fatal on a difference, as the loop below reads both tables at the same index.
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_STREQ(first[i].name, second[i].name);
    EXPECT_EQ(first[i].bitOffset, second[i].bitOffset);
    EXPECT_EQ(first[i].bitSize, second[i].bitSize);
    EXPECT_EQ(first[i].direction, second[i].direction);
  }
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// --- Master lifecycle -------------------------------------------------------
enum class Step { kCreate, kAttach, kStart, kStop, kDetach, kDestroy };

struct LifecycleRow {
  // Its number doubles as the index into the calls and into the table of final states, so the
  // three have to keep the same order.
  Step step;            // the operation the row changes
  const char* call;     // its export name
  uint32_t underway;    // bus cycles it stays under way
  uint32_t failure;     // injected into its first call (0: none)
  uint32_t underwayBit; // status bit while under way
};

// Runs a master through its six operations once per row. One operation is delayed, refused, or
// both, and the other five have to behave as usual around it.
TEST_F(V2, MasterLifecycleStatusWordsPostsAndResults) {
  const LifecycleRow rows[] = {
      {Step::kCreate, "EcatMasterCreateMaster", 0, 0, 0},
      {Step::kCreate, "EcatMasterCreateMaster", 3, 0, ECAT_V2_MASTER_CREATING},
      {Step::kCreate, "EcatMasterCreateMaster", 0, ECAT_E_NOMEMORY, 0},
      {Step::kAttach, "EcatAttachMaster", 2, 0, ECAT_V2_MASTER_ATTACHING},
      {Step::kAttach, "EcatAttachMaster", 0, ECAT_E_ADAPTERNOTFOUND, 0},
      {Step::kStart, "EcatStartCyclicOperationAsync", 1, 0, ECAT_V2_MASTER_STARTING},
      {Step::kStart, "EcatStartCyclicOperationAsync", 2, ECAT_E_FAIL, ECAT_V2_MASTER_STARTING},
      {Step::kStop, "EcatStopCyclicOperationAsync", 4, 0, ECAT_V2_MASTER_STOPPING},
      {Step::kStop, "EcatStopCyclicOperationAsync", 0, ECAT_E_BUSY, 0},
      {Step::kDetach, "EcatDetachMaster", 2, 0, ECAT_V2_MASTER_DETACHING},
      {Step::kDetach, "EcatDetachMaster", 0, ECAT_E_FAIL, 0},
      {Step::kDestroy, "EcatMasterDestroyMaster", 2, 0, 0},
      {Step::kDestroy, "EcatMasterDestroyMaster", 0, ECAT_E_FAIL, 0},
  };
  // Status once each step is done.
  const uint32_t done[] = {
      ECAT_V2_MASTER_CREATED,
      ECAT_V2_MASTER_CREATED | ECAT_V2_MASTER_ATTACHED,
      ECAT_V2_MASTER_CREATED | ECAT_V2_MASTER_ATTACHED | ECAT_V2_MASTER_STARTED,
      ECAT_V2_MASTER_CREATED | ECAT_V2_MASTER_ATTACHED | ECAT_V2_MASTER_STOPPED,
      ECAT_V2_MASTER_CREATED | ECAT_V2_MASTER_DETACHED | ECAT_V2_MASTER_STOPPED,
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " under way " + std::to_string(row.underway) + " failure " +
                 std::to_string(row.failure));
    // Clears the counts and injected failures of the previous row; context and queue stay as they
    // are.
    api.v2sim_reset();
    ASSERT_EQ(api.v2sim_set_underway(row.call, row.underway), 0u);
    if (row.failure != 0) {
      // Fails the first call of that name and no further one, which is why the same operation can
      // be repeated below.
      ASSERT_EQ(api.v2sim_inject(row.call, 1, row.failure), 0u);
    }
    uint32_t master = 0;
    // The lambdas take master by reference: the first one fills it in, and the five after it use
    // the handle it made.
    const std::vector<std::function<uint32_t()>> calls = {
        [&] { return api.EcatMasterCreateMaster(context, "config", queue, &master); },
        [&] { return api.EcatAttachMaster(master, "v2sim0", queue); },
        [&] { return api.EcatStartCyclicOperationAsync(master, 1000, 0, queue); },
        [&] { return api.EcatStopCyclicOperationAsync(master, queue); },
        [&] { return api.EcatDetachMaster(master, "v2sim0", queue); },
        [&] { return api.EcatMasterDestroyMaster(master, queue); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
      // The steps before and after the one under test have to finish at once, as its count and
      // failure are set by name and do not concern them.
      if (static_cast<Step>(i) != row.step) {
        ASSERT_EQ(calls[i](), 0u) << "step " << i;
        EXPECT_TRUE(Drain(queue).empty()) << "an immediate 0 posts nothing";
        // The table of final states has five entries for six steps, since there is no status to
        // read once the master is destroyed.
        if (i < std::size(done)) {
          EXPECT_EQ(Status(master), done[i]);
        }
        continue;
      }
      // Before the create there is no handle to ask, so the old status counts as 0.
      const uint32_t before = i == 0 ? 0 : Status(master);
      if (row.failure != 0) {
        // The failure changes nothing; the call then works.
        ASSERT_EQ(calls[i](), row.failure);
        if (i > 0) {
          EXPECT_EQ(Status(master), before);
        }
        EXPECT_TRUE(Drain(queue).empty());
      }
      // After an injected failure this is the second attempt. The row with both a failure and a
      // count of 2 is refused first and then goes under way.
      const uint32_t first = calls[i]();
      if (row.underway == 0) {
        ASSERT_EQ(first, 0u);
        EXPECT_TRUE(Drain(queue).empty());
      } else {
        ASSERT_EQ(first, ECAT_S_QUEUED);
        // Covers the ticks before the last: with a count of 3, two ticks pass silently here and
        // the third, after the loop, brings the key.
        for (uint32_t t = 1; t < row.underway; ++t) {
          api.v2sim_tick(1);
          EXPECT_TRUE(Drain(queue).empty()) << "tick " << t;
          if (i < std::size(done)) {
            // The old state stays visible with one bit added, so a client still sees the master as
            // attached, say, while a stop is in progress.
            EXPECT_EQ(Status(master), before | row.underwayBit) << "tick " << t;
          }
          // Left out for the create, because calling it again would not repeat the operation but
          // ask for another master.
          if (i > 0) {
            EXPECT_EQ(calls[i](), ECAT_E_BUSY) << "a second operation while one is under way";
          }
        }
        api.v2sim_tick(1);
        EXPECT_EQ(Drain(queue), std::vector<uint32_t>{master}) << "one post per completion";
        // Two more cycles make sure that the completion is not posted again.
        api.v2sim_tick(2);
        EXPECT_TRUE(Drain(queue).empty());
      }
      if (i < std::size(done)) {
        EXPECT_EQ(Status(master), done[i]);
      }
      api.v2sim_set_underway(row.call, 0);
    }
    uint32_t status = 0, result = 0;
    // The handle is dead once the destroy has finished, whether that was at once or after its
    // ticks.
    EXPECT_EQ(api.EcatMasterGetStatus(master, &status, &result), ECAT_E_INVALIDARG) << "destroyed";
    EXPECT_EQ(api.v2sim_live(V2SIM_MASTER), 0u);
  }
}

// Takes the operations out of order and checks the code each refusal gives, since a client chooses
// its next step by that code.
TEST_F(V2, MasterOperationsRefuseWhatTheStateForbids) {
  const uint32_t master = CreateMaster();
  EXPECT_EQ(api.EcatStartCyclicOperationAsync(master, 1000, 0, queue), ECAT_E_NOTCONNECTED);
  EXPECT_EQ(api.EcatStopCyclicOperationAsync(master, queue), ECAT_E_NOTSTARTED);
  EXPECT_EQ(api.EcatAttachMaster(master, "eth9", queue), ECAT_E_ADAPTERNOTFOUND);
  EXPECT_EQ(api.EcatAttachMaster(master, nullptr, queue), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(api.EcatDetachMaster(master, "v2sim0", queue), ECAT_E_NOTCONNECTED);
  ASSERT_EQ(api.EcatAttachMaster(master, "v2sim0", 0), 0u);
  // The refusal is about the adapter and not about the master: the same name is turned down, and a
  // second adapter is accepted in the next line.
  EXPECT_EQ(api.EcatAttachMaster(master, "v2sim0", 0), ECAT_E_ALREADYCONNECTED);
  ASSERT_EQ(api.EcatAttachMaster(master, "v2sim1", 0), 0u);
  EXPECT_EQ(api.EcatStartCyclicOperationAsync(master, 0, 0, queue), ECAT_E_INVALIDARG);
  ASSERT_EQ(api.EcatStartCyclicOperationAsync(master, 500, 0, 0), 0u);
  EXPECT_EQ(api.EcatStartCyclicOperationAsync(master, 500, 0, 0), ECAT_E_ALREADYSTARTED);
  // The adapters are held while the cyclic operation runs, so a master is stopped before it is
  // detached.
  EXPECT_EQ(api.EcatDetachMaster(master, "v2sim0", 0), ECAT_E_BUSY);
  ASSERT_EQ(api.EcatStopCyclicOperationAsync(master, 0), 0u);
  // Two adapters: attached until the last one is detached.
  ASSERT_EQ(api.EcatDetachMaster(master, "v2sim1", 0), 0u);
  EXPECT_NE(Status(master) & ECAT_V2_MASTER_ATTACHED, 0u);
  ASSERT_EQ(api.EcatDetachMaster(master, "v2sim0", 0), 0u);
  // Masked to the two bits of interest, because the stop above has left a flag of its own in the
  // status.
  EXPECT_EQ(Status(master) & (ECAT_V2_MASTER_ATTACHED | ECAT_V2_MASTER_DETACHED), ECAT_V2_MASTER_DETACHED);
  // Destroying a master takes its handlers and providers with it.
  uint32_t handler = 0, provider = 0, id = 0;
  ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, queue, &handler), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAttach(handler), 0u);
  ASSERT_EQ(api.EcatMasterEventProviderCreate(master, &provider, &id), 0u);
  // Destroyed with handler and provider still alive and the handler still attached, so no detach
  // is required first.
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, queue), 0u);
  // The handler's handle is refused from now on; a client must drop it together with the master.
  EXPECT_EQ(api.EcatMasterEventHandlerAttach(handler), ECAT_E_INVALIDARG);
}

TEST_F(V2, StatusOfANullMasterIsNothingYet) {
  // Preset to ones, so the zero bits checked below show that the call wrote both values.
  uint32_t status = 0xFFFFFFFF, result = 0xFFFFFFFF;
  EXPECT_EQ(api.EcatMasterGetStatus(0, &status, &result) & ECAT_ERROR_BIT, 0u);
  EXPECT_EQ(status & (ECAT_V2_MASTER_CREATING | ECAT_V2_MASTER_CREATED), 0u);
  EXPECT_EQ(result & ECAT_ERROR_BIT, 0u);
  // A null master is tolerated, but a missing place for the status is not.
  EXPECT_EQ(api.EcatMasterGetStatus(0, nullptr, &result), ECAT_E_INVALIDPOINTER);
}

// Makes the library misbehave in four ways that a client has to live with: a key posted twice, a
// key that names nothing, an end that does not come, and keys before the end.
TEST_F(V2, LiesPostTwicePostStaleAndNeverComplete) {
  const uint32_t master = CreateMaster();
  // Under way for one cycle, since an operation that finishes at once posts no key and would give
  // the lie nothing to act on.
  api.v2sim_set_underway("EcatAttachMaster", 1);
  api.v2sim_lie(V2SIM_LIE_POST_TWICE, 1);
  ASSERT_EQ(api.EcatAttachMaster(master, "v2sim0", queue), ECAT_S_QUEUED);
  api.v2sim_tick(1);
  EXPECT_EQ(Drain(queue), (std::vector<uint32_t>{master, master}));

  // Ends the previous lie, so that the single key expected next is not doubled.
  api.v2sim_reset();
  api.v2sim_set_underway("EcatAttachMaster", 1);
  api.v2sim_lie(V2SIM_LIE_POST_STALE, 1);
  ASSERT_EQ(api.EcatAttachMaster(master, "v2sim1", queue), ECAT_S_QUEUED);
  api.v2sim_tick(1);
  const auto stale = Drain(queue);
  ASSERT_EQ(stale.size(), 1u);
  // The key is neither this master nor a handle that answers, so a client has to look a key up
  // before it trusts it.
  EXPECT_NE(stale[0], master);
  uint32_t status = 0, result = 0;
  EXPECT_EQ(api.EcatMasterGetStatus(stale[0], &status, &result), ECAT_E_INVALIDARG);

  api.v2sim_reset();
  api.v2sim_set_underway("EcatMasterDestroyMaster", 1);
  api.v2sim_lie(V2SIM_LIE_NEVER_COMPLETE, 1);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, queue), ECAT_S_QUEUED);
  api.v2sim_tick(5);
  EXPECT_TRUE(Drain(queue).empty());
  // Five cycles after a one-cycle destroy the master still exists. Switching the lie off lets the
  // next tick finish it.
  EXPECT_EQ(api.v2sim_live(V2SIM_MASTER), 1u);
  api.v2sim_lie(V2SIM_LIE_NEVER_COMPLETE, 0);
  api.v2sim_tick(1);
  EXPECT_EQ(Drain(queue), std::vector<uint32_t>{master});

  // News under way: a post at every cycle, the last with the end.
  api.v2sim_reset();
  const uint32_t second = CreateMaster();
  api.v2sim_set_underway("EcatAttachMaster", 3);
  api.v2sim_lie(V2SIM_LIE_POST_UNDERWAY, 1);
  ASSERT_EQ(api.EcatAttachMaster(second, "v2sim0", queue), ECAT_S_QUEUED);
  // Three cycles give three keys, and the attached bit comes with the third. A key by itself
  // therefore does not mean "done"; the status has to be asked.
  for (int cycle = 0; cycle < 3; ++cycle) {
    api.v2sim_tick(1);
    EXPECT_EQ(Drain(queue), std::vector<uint32_t>{second});
    ASSERT_EQ(api.EcatMasterGetStatus(second, &status, &result), 0u);
    EXPECT_EQ(status & ECAT_V2_MASTER_ATTACHED, cycle == 2 ? ECAT_V2_MASTER_ATTACHED : 0u) << cycle;
  }
  // The loop above asked three times, once per cycle, and the reset before it had set the count
  // back. An unknown name is refused rather than counted as 0.
  uint32_t calls = 0;
  ASSERT_EQ(api.v2sim_calls("EcatMasterGetStatus", &calls), 0u);
  EXPECT_EQ(calls, 3u) << "counted from the reset";
  EXPECT_EQ(api.v2sim_calls("NoSuchCall", &calls), ECAT_E_INVALIDARG);
  ASSERT_EQ(api.EcatMasterDestroyMaster(second, 0), 0u);
}

// --- Sync queue ----------------------------------------------------------------
TEST_F(V2, QueueDeliversInOrderAndAnEmptyPollReturnsAtOnce) {
  uint32_t key = 0;
  EXPECT_EQ(api.EcatSyncQueueWait(queue, 0, &key), kTimeout);
  // 0 and 0xFFFFFFFF are ordinary keys, and a repeated 3 is kept twice. No key value can stand for
  // "nothing came", so that has to be read from the return code.
  for (uint32_t k : {7u, 3u, 0xFFFFFFFFu, 0u, 3u}) ASSERT_EQ(api.v2sim_post(queue, k), 0u);
  EXPECT_EQ(Drain(queue), (std::vector<uint32_t>{7u, 3u, 0xFFFFFFFFu, 0u, 3u}));
  // A short wait on an empty queue ends with the same code as a poll.
  EXPECT_EQ(api.EcatSyncQueueWait(queue, 1, &key), kTimeout);
  EXPECT_EQ(api.EcatSyncQueueWait(queue, 0, nullptr), ECAT_E_INVALIDPOINTER);
  uint32_t other = 0;
  // Together with the next line this marks both ends: a capacity of 0 is refused, and so is one
  // place more than 1048576.
  EXPECT_EQ(api.EcatSyncQueueCreate(0, &other), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatSyncQueueCreate((1u << 20) + 1, &other), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatSyncQueueCreate(16384, nullptr), ECAT_E_INVALIDPOINTER);
}

// A queue may go away with keys unread, and nobody has to drain it first. Its handle is dead for
// readers and posters alike.
TEST_F(V2, DestroyingAQueueWithKeysFreesThem) {
  uint32_t q = 0;
  ASSERT_EQ(api.EcatSyncQueueCreate(16384, &q), 0u);
  for (uint32_t k = 1; k <= 100; ++k) ASSERT_EQ(api.v2sim_post(q, k), 0u);
  EXPECT_EQ(api.EcatSyncQueueDestroy(q), 0u);
  uint32_t key = 0;
  EXPECT_EQ(api.EcatSyncQueueWait(q, 0, &key), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.v2sim_post(q, 1), ECAT_E_INVALIDARG);
}

TEST_F(V2, AFullQueueRefusesThePosterAndLosesNoCompletion) {
  uint32_t q = 0;
  // Two places make the queue easy to fill; it is filled once before a completion and once before
  // an event, and the two cases end differently.
  ASSERT_EQ(api.EcatSyncQueueCreate(2, &q), 0u);
  ASSERT_EQ(api.v2sim_post(q, 1), 0u);
  ASSERT_EQ(api.v2sim_post(q, 2), 0u);
  EXPECT_EQ(api.v2sim_post(q, 3), ECAT_E_QUEUENORESOURCE);
  // A completion that finds the queue full is posted once there is room.
  uint32_t master = 0;
  api.v2sim_set_underway("EcatMasterCreateMaster", 1);
  ASSERT_EQ(api.EcatMasterCreateMaster(context, nullptr, q, &master), ECAT_S_QUEUED);
  // The create has been finished since the first of these ticks, but its key finds no room. It is
  // held back rather than dropped, and the posts of the test stay in front.
  api.v2sim_tick(3);
  EXPECT_EQ(Drain(q), (std::vector<uint32_t>{1, 2}));
  // The tick after the drain is what brings the held key: room alone does not post it.
  api.v2sim_tick(1);
  EXPECT_EQ(Drain(q), std::vector<uint32_t>{master});
  // An event for a handler whose queue is full: the generator is told.
  uint32_t handler = 0;
  ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, q, &handler), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAddFilter(handler, 0x40000000, 0), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAttach(handler), 0u);
  ASSERT_EQ(api.v2sim_post(q, 1), 0u);
  ASSERT_EQ(api.v2sim_post(q, 2), 0u);
  // Unlike a completion, a refused event is not kept for later. The caller learns of it, and just
  // the two old keys are in the queue afterwards.
  EXPECT_EQ(api.v2sim_master_event(master, 0x40010001, 0, 0, 0), ECAT_E_QUEUENORESOURCE);
  EXPECT_EQ(Drain(q), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(api.EcatMasterEventHandlerDetach(handler), 0u) << "the refused event is not outstanding";
  EXPECT_EQ(api.EcatMasterEventHandlerDestroy(handler), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
  EXPECT_EQ(api.EcatSyncQueueDestroy(q), 0u);
}

// The context can serve as a second way to read a queue, with a budget of tasks and a deadline.
TEST_F(V2, ContextTasksDeliverOneKeyWithoutBlocking) {
  // Preset to a value that the call has to overwrite with 0 when there is nothing to do.
  uint32_t processed = 9, key = 0;
  EXPECT_EQ(api.EcatMasterContextProcessTasks(context, 0x88880000, UINT32_MAX, ECAT_V2_NO_DEADLINE, &processed,
                                              queue, &key),
            0u);
  EXPECT_EQ(processed, 0u);
  ASSERT_EQ(api.v2sim_post(queue, 42), 0u);
  // The waiting key has to survive a call with a budget of 0, as the next call is expected to
  // deliver it.
  EXPECT_EQ(api.EcatMasterContextProcessTasks(context, 0x80000000, 0, 0, &processed, queue, &key), 0u)
      << "no budget";
  EXPECT_EQ(api.EcatMasterContextProcessTasks(context, 0x80000000, 5, ECAT_V2_NO_DEADLINE, &processed, queue, &key),
            ECAT_S_STATECHANGED);
  EXPECT_EQ(key, 42u);
  EXPECT_EQ(processed, 1u);
  uint32_t raw = 0;
  // Created but not initialised, and so refused for work with a code of its own, which differs
  // from that for a dead handle. Destroying it is allowed.
  ASSERT_EQ(api.EcatMasterContextCreate(3, &raw), 0u);
  EXPECT_EQ(api.EcatMasterContextProcessTasks(raw, 0, 1, 0, &processed, queue, &key), ECAT_E_BADCONTEXT);
  uint32_t master = 0;
  EXPECT_EQ(api.EcatMasterCreateMaster(raw, nullptr, queue, &master), ECAT_E_BADCONTEXT);
  EXPECT_EQ(api.EcatMasterContextCreate(1, &master), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatMasterContextDestroy(raw), 0u);
}

// Follows one master through four stages: without adapter, attached, started with exchanges on
// request, and started with an exchange each cycle.
TEST_F(V2, BusCycleExchangesTheImageAndWakesTheDriverWait) {
  const uint32_t master = CreateMaster();
  EXPECT_EQ(api.EcatUpdateProcessImage(master), ECAT_E_NOTCONNECTED);
  api.v2sim_tick(1);
  EXPECT_EQ(api.EcatDriverWait(master, 0, 0, 0), kTimeout) << "no adapter, no frames";
  ASSERT_EQ(api.EcatAttachMaster(master, "v2sim0", 0), 0u);
  api.v2sim_tick(1);
  EXPECT_EQ(api.EcatDriverWait(master, 0, 0, 0), 0u);
  // The driver wait stays satisfied until the frames are processed; the same wait right after this
  // call finds nothing.
  EXPECT_EQ(api.EcatMasterProcessIncomingFrames(master), 0u);
  EXPECT_EQ(api.EcatDriverWait(master, 0, 0, 0), kTimeout);
  ASSERT_EQ(api.EcatStartCyclicOperationAsync(master, 1000, ECAT_V2_START_UPDATE_ON_REQUEST, 0), 0u);
  uint64_t exchanges = 99;
  api.v2sim_tick(3);
  ASSERT_EQ(api.v2sim_exchanges(master, &exchanges), 0u);
  EXPECT_EQ(exchanges, 0u) << "on request only";
  // One request gives one exchange, even though two cycles follow it.
  ASSERT_EQ(api.EcatUpdateProcessImage(master), 0u);
  api.v2sim_tick(2);
  api.v2sim_exchanges(master, &exchanges);
  EXPECT_EQ(exchanges, 1u);
  EXPECT_EQ(api.EcatDriverWait(master, 0, 0, 0), 0u);
  EXPECT_EQ(api.EcatMasterProcessIncomingFrames(master), 0u);
  EXPECT_EQ(api.EcatDriverWait(master, 0, 1, 0), kTimeout);
  ASSERT_EQ(api.EcatStopCyclicOperationAsync(master, 0), 0u);
  ASSERT_EQ(api.EcatStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
  api.v2sim_tick(3);
  api.v2sim_exchanges(master, &exchanges);
  // The one requested exchange and three from the new run: stopping and starting again does not
  // set the counter back.
  EXPECT_EQ(exchanges, 4u) << "every cycle";
  ASSERT_EQ(api.EcatStopCyclicOperationAsync(master, 0), 0u);
  ASSERT_EQ(api.EcatDetachMaster(master, "v2sim0", 0), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// --- Events ----------------------------------------------------------------------
struct MatchRow {
  // The top four bits of a code are its class, the rest its number. Class and number are matched
  // by separate rules.
  uint32_t event;
  uint32_t code;
  uint32_t mask;
  bool delivered;
};

// The rows fit one rule: event and filter share a class bit, and their lower 28 bits agree
// wherever the mask has a 1. For 0x40160003 against 0xF0160003 with mask 0xF7FF00FF, the classes
// share 4 and the masked numbers are equal, so it passes. 0x40170003 differs in one masked bit and
// does not.
TEST_F(V2, EventMatching) {
  const MatchRow rows[] = {
      {0x40010001, 0x40000000, 0, true},            // information class only
      {0x10010001, 0x40000000, 0, false},           // error event, information filter
      {0x10010001, 0x50000000, 0, true},            // information and error classes
      {0x40010001, 0x50000000, 0, true},
      {0x20010001, 0x50000000, 0, false},           // warning
      {0x4003000A, 0x4003000A, 0x0FFFFFFF, true},   // exact
      {0x4003000B, 0x4003000A, 0x0FFFFFFF, false},
      {0x1003000A, 0x4003000A, 0x0FFFFFFF, false},  // same number, other class
      {0x47FF0002, 0x47FF0000, 0x07FF0000, true},   // a provider's events
      {0x47FE0002, 0x47FF0000, 0x07FF0000, false},  // another provider
      {0x40160003, 0xF0160003, 0xF7FF00FF, true},   // class bits outside the lower 28 are not compared
      {0x40170003, 0xF0160003, 0xF7FF00FF, false},
      {0x00010001, 0xF0000000, 0, false},           // an event without class bits
      {ECAT_V2_EVENTS_LOST, 0x10060001, 0x0FFFFFFF, true},
  };
  const uint32_t master = CreateMaster();
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.event << " " << row.code << " " << row.mask);
    // A handler of its own for each row, so that a filter cannot let through an event meant for
    // another row.
    uint32_t handler = 0;
    ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, queue, &handler), 0u);
    ASSERT_EQ(api.EcatMasterEventHandlerAddFilter(handler, row.code, row.mask), 0u);
    ASSERT_EQ(api.EcatMasterEventHandlerAttach(handler), 0u);
    ASSERT_EQ(api.v2sim_master_event(master, row.event, 1, 2, 3), 0u);
    const auto keys = Drain(queue);
    // An event that no handler wants is still accepted from the generator; just the key is
    // missing.
    EXPECT_EQ(keys, row.delivered ? std::vector<uint32_t>{handler} : std::vector<uint32_t>{});
    uint32_t flags = 0, status = 0;
    ASSERT_EQ(api.EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0u);
    EXPECT_EQ((flags & ECAT_V2_HANDLER_EVENT) != 0, row.delivered);
    if (row.delivered) {
      EcatV2Event event{};
      ASSERT_EQ(api.EcatMasterEventHandlerGetLastEvent(handler, &event), 0u);
      EXPECT_EQ(event.code, row.event);
      // The third value passed with the event comes back as the third parameter, so the order is
      // kept.
      EXPECT_EQ(event.parameters[2], 3u);
    }
    // Answers 0 at once because the drain has already read the event's key; with a key outstanding
    // the detach would be under way instead.
    ASSERT_EQ(api.EcatMasterEventHandlerDetach(handler), 0u);
    ASSERT_EQ(api.EcatMasterEventHandlerDestroy(handler), 0u);
  }
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// A handler that cannot store more keeps what came first and uses its last place for the notice of
// loss.
TEST_F(V2, HandlerAtCapacityKeepsItsOldestEventsAndReportsTheLoss) {
  const uint32_t master = CreateMaster();
  uint32_t handler = 0;
  ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, queue, &handler), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAddFilter(handler, 0x40000000, 0), 0u);
  EXPECT_EQ(api.EcatMasterEventHandlerSetCapacity(handler, 1), ECAT_E_INVALIDARG);
  ASSERT_EQ(api.EcatMasterEventHandlerSetCapacity(handler, 3), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAttach(handler), 0u);
  // Filters and capacity are fixed while the handler is attached, and a second attach is refused
  // in the same way. Changes have to come before the attach.
  EXPECT_EQ(api.EcatMasterEventHandlerAddFilter(handler, 0x10000000, 0), ECAT_E_BUSY);
  EXPECT_EQ(api.EcatMasterEventHandlerSetCapacity(handler, 5), ECAT_E_BUSY);
  EXPECT_EQ(api.EcatMasterEventHandlerAttach(handler), ECAT_E_BUSY);
  // Five events meet a capacity of 3: the first two are kept, the third place goes to the notice
  // of loss, and the numbers 3 to 5 are gone.
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(api.v2sim_master_event(master, 0x40010000 + n, n, 0, 0), 0u);
  std::vector<uint32_t> codes;
  uint32_t key = 0;
  while (api.EcatSyncQueueWait(queue, 0, &key) == ECAT_S_STATECHANGED) {
    ASSERT_EQ(key, handler);
    EcatV2Event event{};
    // Belongs right after the wait: the call gives the event of the key just taken, so two waits
    // in a row would skip one.
    ASSERT_EQ(api.EcatMasterEventHandlerGetLastEvent(handler, &event), 0u);
    codes.push_back(event.code);
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x40010001, 0x40010002, ECAT_V2_EVENTS_LOST}));
  // Read: room again.
  ASSERT_EQ(api.v2sim_master_event(master, 0x40010006, 0, 0, 0), 0u);
  ASSERT_EQ(api.EcatSyncQueueWait(queue, 0, &key), ECAT_S_STATECHANGED);
  EcatV2Event event{};
  api.EcatMasterEventHandlerGetLastEvent(handler, &event);
  EXPECT_EQ(event.code, 0x40010006u);
  ASSERT_EQ(api.EcatMasterEventHandlerDetach(handler), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerDestroy(handler), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// A detach is complete when the keys already in the queue have been read, so that a client does
// not meet a key of a handler it has given up.
TEST_F(V2, DetachAnswersUnderWayUntilTheOutstandingEventsAreRead) {
  const uint32_t master = CreateMaster();
  uint32_t handler = 0, flags = 0, status = 0, key = 0;
  ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, queue, &handler), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAddFilter(handler, 0x40000000, 0), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAttach(handler), 0u);
  ASSERT_EQ(api.v2sim_master_event(master, 0x40010001, 0, 0, 0), 0u);
  ASSERT_EQ(api.v2sim_master_event(master, 0x40010002, 0, 0, 0), 0u);
  EXPECT_EQ(api.EcatMasterEventHandlerDetach(handler), ECAT_S_QUEUED);
  ASSERT_EQ(api.EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0u);
  EXPECT_EQ(flags & (ECAT_V2_HANDLER_DETACHING | ECAT_V2_HANDLER_DETACHED), ECAT_V2_HANDLER_DETACHING);
  // Two events are outstanding, and both the call and the status say "under way". Destroying the
  // handler in this condition is refused.
  EXPECT_EQ(status, ECAT_S_QUEUED);
  EXPECT_EQ(api.EcatMasterEventHandlerDestroy(handler), ECAT_E_BUSY);
  EXPECT_EQ(api.v2sim_master_event(master, 0x40010003, 0, 0, 0), 0u);  // a detaching handler takes nothing
  ASSERT_EQ(api.EcatSyncQueueWait(queue, 0, &key), ECAT_S_STATECHANGED);
  // One of two keys has been read, so asking again gives the same answer.
  EXPECT_EQ(api.EcatMasterEventHandlerDetach(handler), ECAT_S_QUEUED);
  ASSERT_EQ(api.EcatSyncQueueWait(queue, 0, &key), ECAT_S_STATECHANGED);
  ASSERT_EQ(api.EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0u);
  // Reading the last key finished the detach by itself: no further call was made, and no extra key
  // announces it, as the next line shows.
  EXPECT_EQ(flags, ECAT_V2_HANDLER_DETACHED);
  EXPECT_EQ(api.EcatSyncQueueWait(queue, 0, &key), kTimeout);
  EXPECT_EQ(api.EcatMasterEventHandlerDestroy(handler), 0u);

  // Keys that go with a destroyed queue end the detach too.
  uint32_t q = 0;
  ASSERT_EQ(api.EcatSyncQueueCreate(4, &q), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, q, &handler), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAddFilter(handler, 0x40000000, 0), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAttach(handler), 0u);
  ASSERT_EQ(api.v2sim_master_event(master, 0x40010001, 0, 0, 0), 0u);
  // One key is outstanding in a queue that is about to be destroyed with it; without that the
  // handler could not be detached any more.
  EXPECT_EQ(api.EcatMasterEventHandlerDetach(handler), ECAT_S_QUEUED);
  ASSERT_EQ(api.EcatSyncQueueDestroy(q), 0u);
  EXPECT_EQ(api.EcatMasterEventHandlerDestroy(handler), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// Checks how identifiers are given out and that a provider cannot send events under another one's
// number.
TEST_F(V2, ProvidersNumberDownFrom4095AndSignTheirEvents) {
  const uint32_t master = CreateMaster();
  uint32_t first = 0, second = 0, third = 0, id1 = 0, id2 = 0, id3 = 0;
  ASSERT_EQ(api.EcatMasterEventProviderCreate(master, &first, &id1), 0u);
  ASSERT_EQ(api.EcatMasterEventProviderCreate(master, &second, &id2), 0u);
  EXPECT_EQ(id1, 4095u);
  EXPECT_EQ(id2, 4094u);
  ASSERT_EQ(api.EcatMasterEventProviderDestroy(first), 0u);
  ASSERT_EQ(api.EcatMasterEventProviderCreate(master, &third, &id3), 0u);
  // The first provider's number is free again after its destroy and is handed out once more, ahead
  // of 4093.
  EXPECT_EQ(id3, 4095u);
  // The plug-in's own form: source from the identifier's low 11 bits.
  const uint32_t code = 0x40000000 + ((id2 & 0x7FF) << 16) + 4;
  uint32_t handler = 0, key = 0;
  ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, queue, &handler), 0u);
  // 4094 & 0x7FF is 0x7FE, which makes the code 0x47FE0004. The filter keeps the upper half,
  // 0x47FE0000, and compares the source bits alone, so it takes the events of this provider
  // whatever their number.
  ASSERT_EQ(api.EcatMasterEventHandlerAddFilter(handler, code & 0xFFFF0000, 0x7FF0000), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAttach(handler), 0u);
  // Adding 0x10000 turns the source into 0x7FF, the other provider's, and is refused. The next
  // line tries the reverse, the third provider with 0x7FE.
  EXPECT_EQ(api.EcatMasterEventProviderGenerateEvent(second, code + 0x10000, 0, 0, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatMasterEventProviderGenerateEvent(third, code, 0, 0, 0), ECAT_E_INVALIDARG);
  ASSERT_EQ(api.EcatMasterEventProviderGenerateEvent(second, code, 5, 6, 7), 0u);
  ASSERT_EQ(api.EcatSyncQueueWait(queue, 0, &key), ECAT_S_STATECHANGED);
  EcatV2Event event{};
  ASSERT_EQ(api.EcatMasterEventHandlerGetLastEvent(handler, &event), 0u);
  EXPECT_EQ(event.code, code);
  EXPECT_EQ(event.parameters[0], 5u);
  char text[1024];
  uint32_t length = 0;
  ASSERT_EQ(api.EcatMasterEventGetEventDescription(master, &event, text, sizeof text, &length), 0u);
  // On success the length leaves out the terminator. On refusal, further down, it is the space
  // needed and includes it.
  EXPECT_EQ(length, std::strlen(text));
  EXPECT_NE(std::string(text).find("0x47FE0004"), std::string::npos) << text;
  char small[8];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(api.EcatMasterEventGetEventDescription(master, &event, small, sizeof small, &length), ECAT_E_BUFFERSIZE);
  EXPECT_EQ(length, std::strlen(text) + 1);
  // The small buffer still has its eight marks, so a text that does not fit is not cut but left
  // out.
  EXPECT_EQ(std::string(small, sizeof small), std::string(8, '#'));
  ASSERT_EQ(api.EcatMasterEventHandlerDetach(handler), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerDestroy(handler), 0u);
  ASSERT_EQ(api.EcatMasterEventProviderDestroy(second), 0u);
  ASSERT_EQ(api.EcatMasterEventProviderDestroy(third), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// --- Names, parameters, texts ----------------------------------------------------
TEST_F(V2, AdapterAndSlaveNamesFitExactlyOrAskForMore) {
  const uint32_t master = CreateMaster();
  const char* const* names = nullptr;
  uint16_t count16 = 0;
  ASSERT_EQ(api.EcatGetAdapterList(nullptr, &names, &count16), 0u);
  ASSERT_EQ(count16, 2u);
  EXPECT_STREQ(names[0], "v2sim0");
  // Names one after another, each with its own terminator, 7 + 7 = 14 bytes. The first attempt
  // offers 13.
  const std::string list = std::string("v2sim0") + '\0' + "v2sim1" + '\0';
  char buffer[512];
  uint32_t size = static_cast<uint32_t>(list.size()) - 1, count = 0;
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(api.EcatMasterGetAdapters(master, buffer, &size, &count), ECAT_E_BUFFERSIZE);
  EXPECT_EQ(size, list.size());
  EXPECT_EQ(buffer[0], '#');
  ASSERT_EQ(api.EcatMasterGetAdapters(master, buffer, &size, &count), 0u);
  EXPECT_EQ(std::string(buffer, size), list);
  // The mark right behind the list shows that nothing was added after the last terminator.
  EXPECT_EQ(buffer[size], '#');
  EXPECT_EQ(count, 2u);

  const uint16_t addresses[] = {1001, 1002};
  const char* const slaveNames[] = {"Drive 1", "Term 2 (EL1008)"};
  // Slaves given directly, without loading a document, so that names can be chosen freely.
  ASSERT_EQ(api.v2sim_set_slaves(2, addresses, slaveNames), 0u);
  uint16_t slaves = 0;
  ASSERT_EQ(api.EcatGetSlaveCount(master, &slaves), 0u);
  EXPECT_EQ(slaves, 2u);
  struct Row {
    bool byIndex;
    uint32_t which;
    const char* name;  // null: no such slave
  };
  for (const Row& row : {Row{false, 1002, "Term 2 (EL1008)"}, Row{true, 0, "Drive 1"}, Row{false, 7, nullptr},
                         Row{true, 2, nullptr}}) {
    SCOPED_TRACE(row.which);
    // Puts the lookup by address and the one by index behind one signature, so that both go
    // through the same checks.
    auto call = [&](char* out, uint32_t* length) {
      return row.byIndex ? api.EcatGetSlaveNameByConfigurationIndex(master, row.which, out, length)
                         : api.EcatMasterGetSlaveName(master, static_cast<uint16_t>(row.which), out, length);
    };
    char name[256];
    std::memset(name, '#', sizeof name);
    if (row.name == nullptr) {
      uint32_t length = sizeof name;
      EXPECT_EQ(call(name, &length), ECAT_E_INVALIDSLAVEINDEX);
      continue;
    }
    // The needed size includes the terminator: "Drive 1" has 7 characters and needs 8, so the
    // first attempt offers 7.
    const auto needed = static_cast<uint32_t>(std::strlen(row.name) + 1);
    uint32_t length = needed - 1;
    EXPECT_EQ(call(name, &length), ECAT_E_BUFFERSIZE);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(name[0], '#');
    ASSERT_EQ(call(name, &length), 0u);
    EXPECT_STREQ(name, row.name);
    EXPECT_EQ(name[needed], '#');
    EXPECT_EQ(call(nullptr, &length), ECAT_E_INVALIDPOINTER);
  }
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// The parameters are read with a type and a size, and both have to fit the parameter.
TEST_F(V2, InitParameters) {
  // Preset to -1, so that a call that answers 0 without writing would be noticed.
  int32_t threads = -1;
  ASSERT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, "threads.count", 2, &threads, 4), 0u);
  EXPECT_NE(threads, 0) << "the plug-in takes model 0 by default";
  EXPECT_NE(threads, -1) << "the preset is overwritten";
  ASSERT_EQ(api.v2sim_set_init_parameter("threads.count", 0), 0u);
  threads = -1;
  ASSERT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, "threads.count", 2, &threads, 4), 0u);
  EXPECT_EQ(threads, 0);
  uint8_t flag = 7;
  // The parameter is read with type 2 and four bytes elsewhere; asking with type 3, or with type 2
  // and two bytes as in the next line, is refused.
  EXPECT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, "threads.count", 3, &flag, 1), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, "threads.count", 2, &threads, 2), ECAT_E_BUFFERSIZE);
  EXPECT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, "master.timedsend.enable", 2, &threads, 4),
            ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, "no.such", 2, &threads, 4), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, nullptr, 2, &threads, 4), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, "threads.count", 2, nullptr, 4), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, "master.timedsend.enable", 3, &flag, 1), 0u);
  EXPECT_EQ(flag, 0u);
  ASSERT_EQ(api.v2sim_set_init_parameter("master.timedsend.emulation.enable", 1), 0u);
  // A value set as a number comes back as a single byte when asked for as type 3.
  ASSERT_EQ(api.EcatMasterGetInitParameter(nullptr, nullptr, "master.timedsend.emulation.enable", 3, &flag, 1), 0u);
  EXPECT_EQ(flag, 1u);
}

TEST_F(V2, ErrorTextsAreTheResultTable) {
  struct Row {
    uint32_t code;
    const char* text;
  };
  const Row rows[] = {
#define V2_ROW(name, value, text) {value, text},
      ECAT_RESULT_CODES(V2_ROW)
#undef V2_ROW
  };
  // The table comes from the header that defines the codes, so a code added there is checked here
  // without a change to the test.
  for (const Row& row : rows) {
    char text[256];
    uint32_t length = 0;
    ASSERT_EQ(api.EcatGetErrorMessage(row.code, text, 255, &length), 0u) << std::hex << row.code;
    // Built from the returned length, so a length that counted the terminator would make the
    // strings differ.
    EXPECT_EQ(std::string(text, length), row.text);
  }
  char text[8];
  uint32_t length = 0;
  EXPECT_EQ(api.EcatGetErrorMessage(0x1234, text, sizeof text, &length), ECAT_E_INVALIDARG);
  EXPECT_EQ(api.EcatGetErrorMessage(ECAT_E_INVALIDARG, text, sizeof text, &length), ECAT_E_BUFFERSIZE);
  // The length asked for on refusal is the text without a terminator, unlike the variable names,
  // where it is included. A client must not treat the two alike.
  EXPECT_EQ(length, std::strlen("Function calls with invalid arguments"));
  EXPECT_EQ(api.EcatGetErrorMessage(0, nullptr, 8, &length), ECAT_E_INVALIDPOINTER);
}

TEST_F(V2, VersionAndCrcText) {
  uint32_t version = 0, build = 0;
  ASSERT_EQ(api.EcatGetMasterVersion(&version, &build), 0u);
  // The major version is in the upper 16 bits; the rest is left open.
  EXPECT_EQ(version >> 16, 2u);
  const uint32_t master = CreateMaster();
  ASSERT_EQ(api.v2sim_set_crc("1A2B3C4D"), 0u);
  char crc[16];
  std::memset(crc, '#', sizeof crc);
  // The text has 8 characters and no terminator, so 7 is one too few and 8 is enough.
  uint32_t length = 7;
  EXPECT_EQ(api.EcatMasterGetCRC(master, crc, &length), ECAT_E_BUFFERSIZE);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(crc[0], '#');
  ASSERT_EQ(api.EcatMasterGetCRC(master, crc, &length), 0u);
  // Takes nine characters on purpose: the ninth is still the mark, so no terminator was written.
  // Whoever reads this text has to go by the length.
  EXPECT_EQ(std::string(crc, 9), "1A2B3C4D#") << "no terminator";
  EXPECT_EQ(api.v2sim_set_crc(std::string(64, 'A').c_str()), ECAT_E_BUFFERSIZE);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

// --- Injection and bad handles ------------------------------------------------------
// Every implemented call, given one handle (for the calls that take one; the
// other arguments valid) so that one table serves injection and bad handles.
struct CallRow {
  const char* name;
  // When false, the argument is ignored and the row is left out of the bad-handle test.
  bool takesHandle;
  std::function<uint32_t(uint32_t handle)> call;
};

// Adds a configured master and one live object for each remaining family, so that each implemented
// call in the table has a valid target.
class V2Calls : public V2 {
 protected:
  uint32_t master = 0, handler = 0, provider = 0;
  uint32_t configurator = 0, client = 0, piRequest = 0, mailbox = 0, autoconfigurator = 0;
  EcatV2PiVariableHandle variable = nullptr;
  EcatV2PiVariableRecord record{};
  uint8_t u8 = 0;
  // Shared scratch places for whatever a call returns. After a create, u32 holds the new handle
  // until the next row overwrites it, and the clean-up in the injection test relies on that.
  uint32_t u32 = 0, u32b = 0;
  uint16_t u16 = 0;
  char text[512];
  EcatV2Event event{};
  const char* const* names = nullptr;

  // The rows read queue, variable and the other members when they are called, not when the table
  // is built. A test may therefore replace an object between two rows, and later rows use the new
  // one.
  std::vector<CallRow> Rows() {
    auto& a = api;
    return {
        {"EcatGetErrorMessage", false, [&](uint32_t) { u32 = 255; return a.EcatGetErrorMessage(0, text, 255, &u32); }},
        {"EcatGetMasterVersion", false, [&](uint32_t) { return a.EcatGetMasterVersion(&u32, &u32b); }},
        {"EcatMasterGetCRC", true, [&](uint32_t h) { u32 = 64; return a.EcatMasterGetCRC(h, text, &u32); }},
        {"EcatMasterGetInitParameter", false,
         [&](uint32_t) { return a.EcatMasterGetInitParameter(nullptr, nullptr, "threads.count", 2, &u32, 4); }},
        {"EcatMasterContextCreate", false, [&](uint32_t) { return a.EcatMasterContextCreate(0, &u32); }},
        {"EcatMasterContextInitialize", true, [&](uint32_t h) { return a.EcatMasterContextInitialize(h); }},
        {"EcatMasterContextProcessTasks", true,
         [&](uint32_t h) { return a.EcatMasterContextProcessTasks(h, 0, 1, 0, &u32, queue, &u32b); }},
        {"EcatMasterContextDestroy", true, [&](uint32_t h) { return a.EcatMasterContextDestroy(h); }},
        {"EcatSyncQueueCreate", false, [&](uint32_t) { return a.EcatSyncQueueCreate(4, &u32); }},
        {"EcatSyncQueueWait", true, [&](uint32_t h) { return a.EcatSyncQueueWait(h, 0, &u32); }},
        {"EcatSyncQueueDestroy", true, [&](uint32_t h) { return a.EcatSyncQueueDestroy(h); }},
        {"EcatDriverWait", true, [&](uint32_t h) { return a.EcatDriverWait(h, 0, 0, 0); }},
        {"EcatMasterProcessIncomingFrames", true, [&](uint32_t h) { return a.EcatMasterProcessIncomingFrames(h); }},
        {"EcatMasterCreateMaster", true, [&](uint32_t h) { return a.EcatMasterCreateMaster(h, nullptr, queue, &u32); }},
        {"EcatAttachMaster", true, [&](uint32_t h) { return a.EcatAttachMaster(h, "v2sim1", queue); }},
        {"EcatDetachMaster", true, [&](uint32_t h) { return a.EcatDetachMaster(h, "v2sim1", queue); }},
        {"EcatStartCyclicOperationAsync", true,
         [&](uint32_t h) { return a.EcatStartCyclicOperationAsync(h, 1000, 0, queue); }},
        {"EcatStopCyclicOperationAsync", true, [&](uint32_t h) { return a.EcatStopCyclicOperationAsync(h, queue); }},
        {"EcatMasterDestroyMaster", true, [&](uint32_t h) { return a.EcatMasterDestroyMaster(h, queue); }},
        {"EcatMasterGetStatus", true, [&](uint32_t h) { return a.EcatMasterGetStatus(h, &u32, &u32b); }},
        {"EcatUpdateProcessImage", true, [&](uint32_t h) { return a.EcatUpdateProcessImage(h); }},
        {"EcatGetAdapterList", false, [&](uint32_t) { return a.EcatGetAdapterList(nullptr, &names, &u16); }},
        {"EcatMasterGetAdapters", true,
         [&](uint32_t h) { u32 = sizeof text; return a.EcatMasterGetAdapters(h, text, &u32, &u32b); }},
        {"EcatGetSlaveCount", true, [&](uint32_t h) { return a.EcatGetSlaveCount(h, &u16); }},
        {"EcatMasterGetSlaveName", true,
         [&](uint32_t h) { u32 = 256; return a.EcatMasterGetSlaveName(h, 1001, text, &u32); }},
        {"EcatGetSlaveNameByConfigurationIndex", true,
         [&](uint32_t h) { u32 = 256; return a.EcatGetSlaveNameByConfigurationIndex(h, 0, text, &u32); }},
        {"EcatMasterEventHandlerCreate", true,
         [&](uint32_t h) { return a.EcatMasterEventHandlerCreate(h, queue, &u32); }},
        {"EcatMasterEventHandlerAddFilter", true,
         [&](uint32_t h) { return a.EcatMasterEventHandlerAddFilter(h, 0x40000000, 0); }},
        {"EcatMasterEventHandlerSetCapacity", true,
         [&](uint32_t h) { return a.EcatMasterEventHandlerSetCapacity(h, 4); }},
        {"EcatMasterEventHandlerAttach", true, [&](uint32_t h) { return a.EcatMasterEventHandlerAttach(h); }},
        {"EcatMasterEventHandlerGetStatus", true,
         [&](uint32_t h) { return a.EcatMasterEventHandlerGetStatus(h, &u32, &u32b); }},
        {"EcatMasterEventHandlerGetLastEvent", true,
         [&](uint32_t h) { return a.EcatMasterEventHandlerGetLastEvent(h, &event); }},
        {"EcatMasterEventHandlerDetach", true, [&](uint32_t h) { return a.EcatMasterEventHandlerDetach(h); }},
        {"EcatMasterEventHandlerDestroy", true, [&](uint32_t h) { return a.EcatMasterEventHandlerDestroy(h); }},
        {"EcatMasterEventProviderCreate", true,
         [&](uint32_t h) { return a.EcatMasterEventProviderCreate(h, &u32, &u32b); }},
        {"EcatMasterEventProviderGenerateEvent", true,
         [&](uint32_t h) { return a.EcatMasterEventProviderGenerateEvent(h, 0x47FF0001, 0, 0, 0); }},
        {"EcatMasterEventProviderDestroy", true, [&](uint32_t h) { return a.EcatMasterEventProviderDestroy(h); }},
        {"EcatMasterEventGetEventDescription", true,
         [&](uint32_t h) { return a.EcatMasterEventGetEventDescription(h, &event, text, sizeof text, &u32); }},
        {"EcatMasterConfiguratorGetStatus", true,
         [&](uint32_t h) { return a.EcatMasterConfiguratorGetStatus(h, &u32, &u32b); }},
        {"EcatGetProcessImageSize", true, [&](uint32_t h) { return a.EcatGetProcessImageSize(h, &u16, &u16); }},
        {"EcatGetProcessImageSizeEx", true,
         [&](uint32_t h) { return a.EcatGetProcessImageSizeEx(h, &u32, &u32b); }},
        {"EcatMasterPiVariableList", true,
         [&](uint32_t h) { return a.EcatMasterPiVariableList(h, nullptr, &u32, 0); }},
        {"EcatMasterPiVariableFind", true,
         [&](uint32_t h) { return a.EcatMasterPiVariableFind(h, "Transition.BusStatus", &variable); }},
        {"EcatMasterPiGetVariableEx", true,
         [&](uint32_t h) { return a.EcatMasterPiGetVariableEx(h, "Transition.BusStatus", &record); }},
        {"EcatMasterPiVariableGetName", false,
         [&](uint32_t) { u32 = sizeof text; return a.EcatMasterPiVariableGetName(variable, text, &u32); }},
        {"EcatMasterPiVariableGetInfoEx", false,
         [&](uint32_t) { return a.EcatMasterPiVariableGetInfoEx(variable, &record); }},
        {"EcatMasterPiVariableGetOwner", false,
         [&](uint32_t) { return a.EcatMasterPiVariableGetOwner(variable, &u16); }},
        {"EcatMasterPiVariableGetEntryInfo", false,
         [&](uint32_t) {
           const uint32_t code = a.EcatMasterPiVariableGetEntryInfo(variable, &u16, &u8);
           return code == ECAT_E_ODNOOBJECT ? 0u : code;  // the master's own variable is no entry
         }},
        {"EcatPIClientGetStatus", true, [&](uint32_t h) { return a.EcatPIClientGetStatus(h, &u32, &u32b); }},
        {"EcatPIClientGetDeliveryBufferSize", true,
         [&](uint32_t h) { return a.EcatPIClientGetDeliveryBufferSize(h, &u32); }},
        {"EcatPIClientListenPI", true, [&](uint32_t h) { return a.EcatPIClientListenPI(h, 4, 0); }},
        {"EcatPIRequestGetStatus", true, [&](uint32_t h) { return a.EcatPIRequestGetStatus(h, &u32, &u32b); }},
        {"EcatMailboxRequestGetStatus", true,
         [&](uint32_t h) { return a.EcatMailboxRequestGetStatus(h, &u32, &u32b); }},
        {"EcatMailboxRequestSetTimeout", true, [&](uint32_t h) { return a.EcatMailboxRequestSetTimeout(h, 100); }},
        {"EcatMailboxRequestSetChannel", true, [&](uint32_t h) { return a.EcatMailboxRequestSetChannel(h, 1); }},
        {"EcatMailboxRequestSetPriority", true, [&](uint32_t h) { return a.EcatMailboxRequestSetPriority(h, 1); }},
        {"EcatAutoconfiguratorGetStatus", true,
         [&](uint32_t h) { return a.EcatAutoconfiguratorGetStatus(h, &u32, &u32b); }},
        {"EcatAutoconfiguratorSetDword", true,
         [&](uint32_t h) { return a.EcatAutoconfiguratorSetDword(h, 0, "cfg/ScanBusToggle", 0, 1, 0); }},
        {"EcatAutoconfiguratorSetString", true,
         [&](uint32_t h) { return a.EcatAutoconfiguratorSetString(h, 0, "cfg/slavelib", 0, "lib", 0); }},
    };
  }

  // The live object of the family the call's handle names.
  uint32_t HandleFor(const std::string& name) {
    // Goes by parts of the name, and the exceptions matter: creating a master takes a context, and
    // creating a handler or provider takes the master rather than an object of its own kind.
    if (name.find("Context") != std::string::npos || name == "EcatMasterCreateMaster") return context;
    if (name.find("SyncQueue") != std::string::npos) return queue;
    if (name.find("EventHandler") != std::string::npos && name != "EcatMasterEventHandlerCreate") return handler;
    if (name.find("EventProvider") != std::string::npos && name != "EcatMasterEventProviderCreate") return provider;
    // The search is case-sensitive, so "Autoconfigurator", with its small c, does not end here and
    // reaches its own line below.
    if (name.find("Configurator") != std::string::npos) return configurator;
    if (name.find("PIClient") != std::string::npos) return client;
    if (name.find("PIRequest") != std::string::npos) return piRequest;
    if (name.find("MailboxRequest") != std::string::npos) return mailbox;
    if (name.find("Autoconfigurator") != std::string::npos) return autoconfigurator;
    // Whatever names no family of its own takes the master. A new call on another kind of object
    // needs a line above.
    return master;
  }

  void SetUp() override {
    V2::SetUp();
    // A fatal failure in the base ends just that function, so it has to be asked for here before
    // its handles are used.
    if (HasFatalFailure()) return;
    master = CreateMaster();
    ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, queue, &handler), 0u);
    ASSERT_EQ(api.EcatMasterEventProviderCreate(master, &provider, &u32), 0u);
    // The objects of a configured master, with no key to post yet.
    ASSERT_EQ(Load(master, ReadFile(std::string(V2SIM_TEST_DATA) + "/two_axes.xml")), 0u);
    // Made after the load, which used a configurator of its own, and left unattached.
    ASSERT_EQ(api.EcatMasterConfiguratorCreate(master, queue, &configurator), 0u);
    ASSERT_EQ(api.EcatPIClientCreate(master, 0x12, queue, &client), 0u);
    ASSERT_EQ(api.EcatPIRequestReadCreate(master, 4, 1, 0, queue, &piRequest), 0u);
    ASSERT_EQ(api.EcatMailboxCoESDODownloadRequestCreate(master, 1001, 0x607A, 0, 4, queue, &mailbox), 0u);
    ASSERT_EQ(api.EcatAutoconfiguratorCreate(master, queue, &autoconfigurator), 0u);
    ASSERT_EQ(api.EcatMasterPiVariableFind(master, "Transition.BusStatus", &variable), 0u);
  }
  // The master goes first and takes its client, requests, handler, provider and configurators with
  // it. The base then finds nothing alive in any family.
  void TearDown() override {
    if (api.complete) {
      EXPECT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
    }
    V2::TearDown();
  }
};

// Shows that failure injection and the under-way count are built into the implemented calls of the
// table, not just the lifecycle ones.
TEST_F(V2Calls, EveryCallHonoursAnInjectedFailureAndAnUnderWayCount) {
  size_t asynchronous = 0;
  const auto rows = Rows();
  // A call missing from the table would go untested without notice, so the number of rows is
  // pinned.
  ASSERT_EQ(rows.size(), 59u) << "the master's 38 calls and 21 of configurations, images, clients and requests";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Looked up anew for each row, since the row before may have replaced the object.
    const uint32_t handle = row.takesHandle ? HandleFor(row.name) : 0;
    ASSERT_EQ(api.v2sim_inject(row.name, 1, 0x8ABC), 0u);
    // The code is passed through as it was injected. The call must not have acted, or a destroy
    // would leave the next attempt without its object.
    EXPECT_EQ(row.call(handle), 0x8ABCu);
    const std::string name = row.name;
    if (name == "EcatMasterCreateMaster" || name == "EcatAttachMaster" || name == "EcatDetachMaster" ||
        name == "EcatStartCyclicOperationAsync" || name == "EcatStopCyclicOperationAsync" ||
        name == "EcatMasterDestroyMaster") {
      ++asynchronous;  // the lifecycle table covers their under-way counts
      continue;
    }
    // Two calls answer "queued" and the third is carried out. With no tick in between, the count
    // here goes down per call.
    ASSERT_EQ(api.v2sim_set_underway(row.name, 2), 0u);
    EXPECT_EQ(row.call(handle), ECAT_S_QUEUED);
    EXPECT_EQ(row.call(handle), ECAT_S_QUEUED);
    // Asks no more than that the call is past the count; what it answers then depends on the row.
    EXPECT_NE(row.call(handle), ECAT_S_QUEUED) << "works again after the count";
    api.v2sim_reset();
    // Put back what the call may have used up or made.
    if (name == "EcatMasterContextDestroy") {
      ASSERT_EQ(api.EcatMasterContextCreate(0, &context), 0u);
      ASSERT_EQ(api.EcatMasterContextInitialize(context), 0u);
    } else if (name == "EcatSyncQueueDestroy") {
      ASSERT_EQ(api.EcatSyncQueueCreate(64, &queue), 0u);
    } else if (name == "EcatMasterEventHandlerDestroy") {
      ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, queue, &handler), 0u);
    } else if (name == "EcatMasterEventProviderDestroy") {
      ASSERT_EQ(api.EcatMasterEventProviderCreate(master, &provider, &u32), 0u);
    } else if (name == "EcatMasterContextCreate") {
      // The third call made a real object, whose handle is in u32. Without this the check for live
      // objects at the end would find it.
      ASSERT_EQ(api.EcatMasterContextDestroy(u32), 0u);
    } else if (name == "EcatSyncQueueCreate") {
      ASSERT_EQ(api.EcatSyncQueueDestroy(u32), 0u);
    } else if (name == "EcatMasterEventHandlerCreate") {
      ASSERT_EQ(api.EcatMasterEventHandlerDestroy(u32), 0u);
    } else if (name == "EcatMasterEventProviderCreate") {
      ASSERT_EQ(api.EcatMasterEventProviderDestroy(u32), 0u);
    } else if (name == "EcatMasterEventHandlerAttach") {
      ASSERT_EQ(api.EcatMasterEventHandlerDetach(handler), 0u);
    }
  }
  EXPECT_EQ(asynchronous, 6u);
}

// Gives the calls that take a handle every kind of wrong one and expects the same refusal
// throughout.
TEST_F(V2Calls, StaleForeignAndZeroHandlesAreRefusedByEveryCall) {
  // A destroyed object of each family, and the live objects of the others.
  uint32_t staleContext = 0, staleQueue = 0, staleMaster = 0, staleHandler = 0, staleProvider = 0;
  ASSERT_EQ(api.EcatMasterContextCreate(0, &staleContext), 0u);
  ASSERT_EQ(api.EcatMasterContextInitialize(staleContext), 0u);
  ASSERT_EQ(api.EcatSyncQueueCreate(4, &staleQueue), 0u);
  // The doomed master gets a context of its own, so that destroying it leaves the fixture's
  // context alone.
  ASSERT_EQ(api.EcatMasterCreateMaster(staleContext, nullptr, 0, &staleMaster), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerCreate(staleMaster, staleQueue, &staleHandler), 0u);
  ASSERT_EQ(api.EcatMasterEventProviderCreate(staleMaster, &staleProvider, &u32), 0u);
  // Destroyed from the inside out, master before queue and context; its handler and provider go
  // with it and become stale handles as well.
  ASSERT_EQ(api.EcatMasterDestroyMaster(staleMaster, 0), 0u);
  ASSERT_EQ(api.EcatSyncQueueDestroy(staleQueue), 0u);
  ASSERT_EQ(api.EcatMasterContextDestroy(staleContext), 0u);
  const uint32_t stale[] = {staleContext, staleQueue, staleMaster, staleHandler, staleProvider};
  // Live handles of the other families are the sharper test: they exist, but name the wrong kind
  // of object. Were one accepted, a destroy row could take away what later rows need.
  const uint32_t live[] = {context, queue, master, handler, provider, configurator, client, piRequest, mailbox,
                           autoconfigurator};
  for (const auto& row : Rows()) {
    if (!row.takesHandle) continue;
    SCOPED_TRACE(row.name);
    const uint32_t right = HandleFor(row.name);
    std::vector<uint32_t> bad(std::begin(stale), std::end(stale));
    for (uint32_t h : live)
      if (h != right) bad.push_back(h);
    bad.push_back(right ^ 0x00001000);  // another generation of the same slot
    // The status call is the one exception, as a null master is a regular question there with an
    // answer of its own.
    if (std::string(row.name) != "EcatMasterGetStatus") bad.push_back(0);
    for (uint32_t h : bad) EXPECT_EQ(row.call(h), ECAT_E_INVALIDARG) << std::hex << h;
  }
}

// The same demand as for read clients, here for events and posted keys: once set up, a cycle must
// not take memory.
TEST_F(V2, ACycleAndAPostAllocateNothingAfterWarmUp) {
  const uint32_t master = CreateMaster();
  ASSERT_EQ(api.EcatAttachMaster(master, "v2sim0", 0), 0u);
  ASSERT_EQ(api.EcatStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
  uint32_t handlers[10];
  for (uint32_t& h : handlers) {
    ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, queue, &h), 0u);
    ASSERT_EQ(api.EcatMasterEventHandlerAddFilter(h, 0x40000000, 0), 0u);
    ASSERT_EQ(api.EcatMasterEventHandlerAttach(h), 0u);
  }
  // Taken after the handlers are attached, so the memory of the setup does not count.
  const uint64_t before = api.v2sim_allocations();
  for (int i = 0; i < 100; ++i) {
    api.v2sim_tick(1);
    ASSERT_EQ(api.v2sim_master_event(master, 0x40030001, 0, 0, 0), 0u);
    ASSERT_EQ(api.v2sim_post(queue, 5), 0u);
    // Ten handlers post one key each for the event, and the test posts one more, which makes 11.
    // Draining them keeps the queue from filling up.
    EXPECT_EQ(Drain(queue).size(), 11u);
  }
  EXPECT_EQ(api.v2sim_allocations(), before);
  ASSERT_EQ(api.EcatStopCyclicOperationAsync(master, 0), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

}  // namespace
