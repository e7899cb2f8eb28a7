// The version-2 binding against each library variant under the file name
// "libecatmqel.so", one test process per variant (the loader keeps what a
// process opened): none, the stand-in without one eager name, this system's
// own master, the full stand-in with the recording server library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ecatmqel_v2/v2sim_control.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "em2_heap_count.h"
#include "em2_rpc_recorder.h"
#include "service_ecatmqel2/qel_binding.h"
#include "qel_test_support/test_paths.h"

namespace {

// What a call printed on standard output.
std::string Printed(const std::function<void()>& call) {
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

TEST(Em2NoLibrary, EveryWrapperGivesNotImplementedAndTriesAgainEachTime) {
  const std::string missing = "Can't load rt library libecatmqel.so (error ";
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t version = 0, build = 0;
    const std::string out = Printed([&] { EXPECT_EQ(QELGetMasterVersion(&version, &build), ECAT_E_NOTIMPL); });
    EXPECT_EQ(out.rfind(missing, 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 3), ") \n") << out;
  }
  EXPECT_NE(Printed([] { EXPECT_EQ(QELMasterLoadAPI(), ECAT_E_NOTIMPL); }).find(missing), std::string::npos);
  EXPECT_NE(Printed([] { EXPECT_EQ(QELMqelInit(), ECAT_E_NOTIMPL); }).find(missing), std::string::npos);
  EXPECT_NE(Printed([] { EXPECT_EQ(QELMasterServerStart(nullptr), ECAT_E_NOTIMPL); })
                .find("Can't load rt library libecatmrpc.so (error "),
            std::string::npos);
  EXPECT_EQ(QELSharedLibraryFreeServerLibrary(), 0) << "nothing was open";
  void* entry = reinterpret_cast<void*>(0x1);
  Printed([&] { EXPECT_EQ(QELSharedLibraryLoadMasterFunction(&entry, "EcatMqelInit"), 0); });
  EXPECT_EQ(entry, reinterpret_cast<void*>(0x1)) << "the entry is left untouched";

  // Texts without a master: "Unknown", cut to the caller's buffer.
  Printed([] {
    EXPECT_STREQ(QELAUXGetErrorDescription(ECAT_E_NOTIMPL), "Unknown");
    char small[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(QELGetErrorDescription(ECAT_E_NOTIMPL, small, sizeof small), small);
    EXPECT_STREQ(small, "Unk");
  });
  const std::string version = Printed([] { EXPECT_EQ(QELAUXPrintMasterVersion(), ECAT_E_NOTIMPL); });
  EXPECT_NE(version.find("Can't get Master version: 0x8004 (Unknown)\r\n"), std::string::npos) << version;
}

// The variant lacks EM2_MISSING_NAME, an eagerly bound name (the wrapper
// QELSlaveEEPROMRequestExecute).
TEST(Em2MissingName, LoadApiStopsAtTheMissingNameAndTheNextCallTriesAgain) {
  const std::string line = "Can't get procedure " EM2_MISSING_NAME " address\n";
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELMasterLoadAPI(), ECAT_E_NOTIMPL); }), line);
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELMasterLoadAPI(), ECAT_E_NOTIMPL); }), line) << "tried again";
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELSlaveEEPROMRequestExecute(), ECAT_E_NOTIMPL); }), line)
      << "its wrapper fails and prints each time";
  // The names before it are bound: their wrappers print nothing.
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELMqelInit(), ECAT_E_INVALIDARG); }), "");
  // The lazily bound names are no part of the walk.
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELMasterPiGetVariableByIdEx(), ECAT_E_INVALIDARG); }), "");
}

// The variant lacks EcatMasterPiGetVariableByIdEx, a name bound only by its
// own wrapper: the walk does not need it.
TEST(Em2MissingLazyName, LoadApiSucceedsAndOnlyTheWrapperFails) {
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELMasterLoadAPI(), ECAT_S_NOERROR); }), "");
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELMasterPiGetVariableByIdEx(), ECAT_E_NOTIMPL); }),
            "Can't get procedure EcatMasterPiGetVariableByIdEx address\n");
}

// This system's master (interface 1.5) under the same file name: the walk
// fails at the third name, before any name of another signature is called.
TEST(Em2OwnMaster, LoadApiFailsAtTheAutoconfigurator) {
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELMasterLoadAPI(), ECAT_E_NOTIMPL); }),
            "Can't get procedure EcatAutoconfiguratorCreate address\n");
}

// Both plug-ins in one process are handed the one "libecatmqel.so": with
// this system's master there, the plug-in for interface 1.5 binds every name
// of its own and answers, while this plug-in's walk fails; a process serves
// one master interface.
TEST(Em2OwnMaster, ThePluginForInterface15ServesThisMasterBesideThisOne) {
  void* other = dlopen(EM2_OTHER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(other, nullptr) << dlerror();
  auto* otherLoad = reinterpret_cast<uint32_t (*)()>(dlsym(other, "QELMasterLoadAPI"));
  auto* otherBind = reinterpret_cast<int32_t (*)(void**, const char*)>(dlsym(other, "QELGetFunctionPtr"));
  auto* otherVersion = reinterpret_cast<decltype(&::EcatGetMasterVersion)>(dlsym(other, "QELGetMasterVersion"));
  ASSERT_TRUE(otherLoad != nullptr && otherBind != nullptr && otherVersion != nullptr);

  EXPECT_EQ(Printed([&] { EXPECT_EQ(otherLoad(), ECAT_S_NOERROR); }), "");
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELMasterLoadAPI(), ECAT_E_NOTIMPL); }),
            "Can't get procedure EcatAutoconfiguratorCreate address\n");
  void* mine = nullptr;
  void* theirs = nullptr;
  ASSERT_EQ(QELSharedLibraryLoadMasterFunction(&mine, "EcatGetMasterVersion"), 1);
  ASSERT_EQ(otherBind(&theirs, "EcatGetMasterVersion"), 1);
  EXPECT_EQ(mine, theirs) << "one library behind both";
  uint32_t version = 0, build = 0, otherVersionWord = 0, otherBuild = 0;
  ASSERT_EQ(otherVersion(&otherVersionWord, &otherBuild), ECAT_S_NOERROR);
  ASSERT_EQ(QELGetMasterVersion(&version, &build), ECAT_S_NOERROR) << "a name of both interfaces";
  EXPECT_EQ(version, otherVersionWord);
  EXPECT_NE(version, 0u);
  dlclose(other);
}

// The control interface of the stand-in already loaded by the binding.
template <typename F>
F* Control(const char* name) {
  void* library = dlopen("libecatmqel.so", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto* function = reinterpret_cast<F*>(dlsym(library, name));
  dlclose(library);
  return function;
}

TEST(Em2FullStandIn, LoadApiBindsEveryEagerNameAndWrappersForwardUnchanged) {
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELMasterLoadAPI(), ECAT_S_NOERROR); }), "");
  // The renamed pair and the other lazily bound names reach the stand-in's
  // own answer, not "not implemented".
  EXPECT_EQ(QELMasterGetSlaveInputsInfoAll(), ECAT_E_INVALIDARG);
  EXPECT_EQ(QELMasterGetSlaveOutputsInfoAll(), ECAT_E_INVALIDARG);
  void* inputs = nullptr;
  ASSERT_EQ(QELSharedLibraryLoadMasterFunction(&inputs, "EcatGetSlavePIInputsInfoAll"), 1);
  EXPECT_EQ(inputs, Control<void>("EcatGetSlavePIInputsInfoAll"));

  uint32_t version = 0, build = 0, directVersion = 1, directBuild = 1;
  ASSERT_EQ(QELGetMasterVersion(&version, &build), ECAT_S_NOERROR);
  ASSERT_EQ(Control<decltype(::EcatGetMasterVersion)>("EcatGetMasterVersion")(&directVersion, &directBuild),
            ECAT_S_NOERROR);
  EXPECT_EQ(version, directVersion);
  EXPECT_EQ(build, directBuild);

  // A 64-bit time-out among 32-bit arguments: on the 32-bit build the
  // arguments after it land in their places only when it is typed exactly.
  uint32_t context = 0, queue = 0;
  ASSERT_EQ(QELMasterContextCreate(3, &context), ECAT_S_NOERROR);
  ASSERT_EQ(QELMasterContextInitialize(context), ECAT_S_NOERROR);
  ASSERT_EQ(QELSyncQueueCreate(4, &queue), ECAT_S_NOERROR);
  auto* post = Control<decltype(::v2sim_post)>("v2sim_post");
  ASSERT_NE(post, nullptr);
  ASSERT_EQ(post(queue, 0xA5C3u), ECAT_S_NOERROR);
  uint32_t processed = 0, key = 0;
  EXPECT_EQ(QELMasterContextProcessTasks(context, 0xFFFF0001u, 0xFFFFFFFFu, 0x0123456789ABCDEFull, &processed,
                                         queue, &key),
            10u);
  EXPECT_EQ(processed, 1u);
  EXPECT_EQ(key, 0xA5C3u);
  EXPECT_EQ(QELSyncQueueDestroy(queue), ECAT_S_NOERROR);
  EXPECT_EQ(QELMasterContextDestroy(context), ECAT_S_NOERROR);
}

// Bound, a wrapper is one indirect call: no lookup, no allocation.
TEST(Em2FullStandIn, ABoundWrapperCallAllocatesNothing) {
  uint32_t version = 0, build = 0;
  ASSERT_EQ(QELGetMasterVersion(&version, &build), ECAT_S_NOERROR);
  const std::size_t before = em2_test::HeapAllocations();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(QELGetMasterVersion(&version, &build), ECAT_S_NOERROR);
  }
  EXPECT_EQ(em2_test::HeapAllocations(), before);
}

// A master of the stand-in with its context and queue.
struct StandInMaster {
  StandInMaster() {
    EXPECT_EQ(QELMasterContextCreate(3, &context), ECAT_S_NOERROR);
    EXPECT_EQ(QELMasterContextInitialize(context), ECAT_S_NOERROR);
    EXPECT_EQ(QELSyncQueueCreate(16, &queue), ECAT_S_NOERROR);
    EXPECT_EQ(QELMasterCreateMaster(context, nullptr, queue, &master), ECAT_S_NOERROR);
  }
  ~StandInMaster() {
    EXPECT_EQ(QELMasterDestroyMaster(master, 0), ECAT_S_NOERROR);
    EXPECT_EQ(QELSyncQueueDestroy(queue), ECAT_S_NOERROR);
    EXPECT_EQ(QELMasterContextDestroy(context), ECAT_S_NOERROR);
  }
  uint32_t context = 0, queue = 0, master = 0;
};

TEST(Em2FullStandIn, TextsAndPrintoutsComeFromTheMaster) {
  EXPECT_STREQ(QELAUXGetErrorDescription(ECAT_E_NOTIMPL), "Function not implemented");
  EXPECT_STREQ(QELAUXGetErrorDescription(0x1234), "Unknown") << "a code without a text";
  char text[64];
  EXPECT_STREQ(QELGetErrorDescription(ECAT_E_CALLTIMEOUT, text, sizeof text), "Call timeout");
  EXPECT_STREQ(QELGetErrorDescription(ECAT_E_CALLTIMEOUT, text, 6), "Unkno") << "the master's text did not fit";

  uint32_t first = 0, second = 0;
  ASSERT_EQ(QELGetMasterVersion(&first, &second), ECAT_S_NOERROR);
  char expected[64];
  std::snprintf(expected, sizeof expected, "\t Master version %u.%u.%u.%u\r\n", first >> 16, first & 0xFFFF,
                second >> 16, second & 0xFFFF);
  EXPECT_EQ(Printed([] { EXPECT_EQ(QELAUXPrintMasterVersion(), ECAT_S_NOERROR); }), expected);

  StandInMaster bus;
  char name[16];
  EXPECT_EQ(Printed([&] { EXPECT_EQ(QELAUXGetAdapterName(bus.master, 1, name, sizeof name), ECAT_S_NOERROR); }),
            "\t Network adapters count: 2\r\n\t  v2sim0\r\n\t* v2sim1\r\n");
  EXPECT_STREQ(name, "v2sim1");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(QELAUXGetAdapterName(bus.master, 2, name, sizeof name), ECAT_E_INVALIDARG); }),
            "Can't find the network adapter 2\r\n");
  Printed([&] { EXPECT_EQ(QELAUXGetAdapterName(bus.master, 0, name, 6), ECAT_E_BUFFERSIZE); });
  EXPECT_EQ(Printed([&] { EXPECT_EQ(QELAUXGetAdapterName(0, 0, name, sizeof name), ECAT_E_INVALIDARG); }),
            "Can't get network adapter 0 name: 0x8002 (Function calls with invalid arguments)\r\n");
  // A variable the master does not know ends the printout at its name.
  const std::string variable = Printed([] { EXPECT_GT(QELAUXPrintProcessImageVariableInfo(nullptr), 0); });
  EXPECT_EQ(variable.rfind("Can't get name of the variable: 0x", 0), 0u) << variable;
  EXPECT_EQ(variable.find("Name       :"), std::string::npos) << variable;
}

// Each thread keeps its own error text while others ask for theirs.
TEST(Em2FullStandIn, ErrorTextsOfSeveralThreadsDoNotMix) {
  const uint32_t codes[] = {ECAT_E_NOTIMPL, ECAT_E_CALLTIMEOUT, ECAT_E_INVALIDARG, ECAT_E_BUFFERSIZE};
  std::vector<std::thread> threads;
  std::atomic<int> garbled{0};
  for (uint32_t code : codes) {
    threads.emplace_back([&, code] {
      const std::string want = QELAUXGetErrorDescription(code);
      for (int i = 0; i < 500; ++i) {
        const char* text = QELAUXGetErrorDescription(code);
        std::this_thread::yield();
        if (want != text) garbled.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(garbled.load(), 0);
}

TEST(Em2FullStandIn, TheDefaultTracerNumbersAndClassifiesEvents) {
  StandInMaster bus;
  uint32_t provider = 0, id = 0, handler = 0, key = 0;
  ASSERT_EQ(QELMasterEventProviderCreate(bus.master, &provider, &id), ECAT_S_NOERROR);
  const uint32_t code = 0x40000000u + ((id & 0x7FF) << 16) + 1;
  ASSERT_EQ(QELMasterEventHandlerCreate(bus.master, bus.queue, &handler), ECAT_S_NOERROR);
  ASSERT_EQ(QELMasterEventHandlerAddFilter(handler, code & 0xFFFF0000u, 0x7FF0000u), ECAT_S_NOERROR);
  ASSERT_EQ(QELMasterEventHandlerAttach(handler), ECAT_S_NOERROR);
  for (unsigned number = 1; number <= 2; ++number) {
    ASSERT_EQ(QELMasterEventProviderGenerateEvent(provider, code, number, 0, 0), ECAT_S_NOERROR);
    ASSERT_EQ(QELSyncQueueWait(bus.queue, 0, &key), ECAT_S_STATECHANGED);
    EcatV2Event event{};
    ASSERT_EQ(QELMasterEventHandlerGetLastEvent(handler, &event), ECAT_S_NOERROR);
    char description[1024];
    uint32_t length = 0;
    ASSERT_EQ(QELMasterEventGetEventDescription(bus.master, &event, description, sizeof description, &length),
              ECAT_S_NOERROR);
    char expected[1100];
    std::snprintf(expected, sizeof expected, "%5u: Information: %s\n", number, description);
    const std::string out = Printed([&] { EXPECT_GT(DefaultEventTracer_Processing(nullptr, handler, bus.master), 0u); });
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(Printed([&] { EXPECT_EQ(DefaultEventTracer_Processing(nullptr, 0, bus.master), ECAT_E_INVALIDARG); }), "");
  ASSERT_EQ(QELMasterEventHandlerDetach(handler), ECAT_S_NOERROR);
  ASSERT_EQ(QELMasterEventHandlerDestroy(handler), ECAT_S_NOERROR);
  ASSERT_EQ(QELMasterEventProviderDestroy(provider), ECAT_S_NOERROR);
}

const Em2ServerRecord* LastServerCall(void** library) {
  *library = dlopen("libecatmrpc.so", RTLD_NOW | RTLD_NOLOAD);
  if (*library == nullptr) return nullptr;
  auto* last = reinterpret_cast<const Em2ServerRecord* (*)()>(dlsym(*library, "em2_recorder_last"));
  return last != nullptr ? last() : nullptr;
}

TEST(Em2FullStandIn, ServerWrappersForwardAndRebindAfterTheLibraryIsFreed) {
  void* server = nullptr;
  EXPECT_EQ(QELStartMasterServer(&server, 7, 6000, 1, 42), 0x1234u);
  void* library = nullptr;
  const Em2ServerRecord* record = LastServerCall(&library);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "MasterServerCreate");
  EXPECT_EQ(record->arguments[0], 7u);
  EXPECT_EQ(record->arguments[1], 1u) << "start flag";
  EXPECT_EQ(record->arguments[2], 6000u);
  EXPECT_EQ(record->arguments[3], 1u);
  EXPECT_EQ(record->arguments[4], 42u);
  EXPECT_EQ(record->pointers[0], &server);
  EXPECT_EQ(record->pointers[1], nullptr) << "no driver";
  EXPECT_EQ(QELMasterServerStart(&server), 0x1234u);
  EXPECT_STREQ(record->name, "MasterServerStart");
  EXPECT_EQ(record->calls, 2u);
  dlclose(library);

  EXPECT_EQ(QELSharedLibraryFreeServerLibrary(), 0);
  ASSERT_EQ(dlopen("libecatmrpc.so", RTLD_NOW | RTLD_NOLOAD), nullptr) << "closed";
  EXPECT_EQ(QELMasterServerStop(&server), 0x1234u) << "opened and bound again";
  record = LastServerCall(&library);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "MasterServerStop");
  EXPECT_EQ(record->calls, 1u) << "a fresh load";
  dlclose(library);
  EXPECT_EQ(QELSharedLibraryFreeServerLibrary(), 0);
  EXPECT_EQ(QELSharedLibraryFreeServerLibrary(), 0) << "nothing open";
}

// Run first in its own process: every thread's first call binds, none sees
// a half-made entry, all get the stand-in's answer.
TEST(Em2FirstCallRace, EightThreadsBindOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<uint32_t> results(kThreads, 0), versions(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      uint32_t build = 0;
      results[t] = QELGetMasterVersion(&versions[t], &build);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], ECAT_S_NOERROR);
    EXPECT_EQ(versions[t], versions[0]);
  }
  EXPECT_NE(versions[0], 0u);
}

}  // namespace
