// The remote-access server as a host application runs it, driven end to end
// by the scripted Python client over TCP on loopback. The program does what
// a plug-in does: it opens "libecatmrpc.so" by name and binds the functions a
// plug-in binds; the server opens "libecatmqel.so" by name and finds the
// master library this program started (one run per feature set). Nothing of
// the server or the master is linked in.
//
// (a) HostedMaster: the host brings its master up over the in-process
//     segment (the end-to-end fixture, without its control task while the
//     client runs: the client owns the outputs) and serves it.
// (b) OwnedMaster: the server owns its master, which the client creates,
//     connects (through the driver table the host gave), loads and starts.
#include "remote_client_fixture.h"
#include "qel_test_support/test_paths.h"

namespace {

// (a): the client's conversation against the host's master; after Stop and
// Delete the master keeps cycling (the host's task exchanges and checks its
// patterns), and the shut-down leaves no thread or descriptor behind.
TEST_F(RemoteClient, HostedMaster) {
  exchanging_ = false;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_NO_FATAL_FAILURE(CreateServer(master_, nullptr));
  EXPECT_EQ(RunClient("hosted", "image"), 0) << clientFailures_;
  // The gateway's feature check: a set without the mailbox bridge answers
  // "not implemented" (the gateway then drops the request unanswered, as
  // the client's mailbox steps expect); else these slaves without a
  // mailbox take no bridged request.
  using CheckFeature = uint32_t (*)(uint32_t, uint16_t, uint32_t, uint8_t*);
  const auto check = reinterpret_cast<CheckFeature>(dlsym(library_, "ApiEcatCheckSlaveFeatureByFixAddr"));
  ASSERT_NE(check, nullptr);
  uint8_t supported = 0xFF;
  EXPECT_EQ(check(master_, 1001, 1, &supported), HasFeature("MBXBRIDGE") ? 0u : 0x8004u);
  if (HasFeature("MBXBRIDGE")) {
    EXPECT_EQ(supported, 0u);
  }
  // A second server whose gateway port is in use fails to start (0x8205),
  // and nothing of it stays.
  void* second = nullptr;
  EXPECT_EQ(server_.createEx(&second, 0, 1, FreePort(SOCK_STREAM), gatewayPort_, master_, nullptr), 0x8205u);
  if (second != nullptr) server_.remove(second);
  ASSERT_NO_FATAL_FAILURE(DeleteUnderUsers());
  exchanging_ = true;
  ASSERT_EQ(api_.setTask(master_, &ecat_e2e::Exchange::Task, &exchange_), 0u);
  ASSERT_NO_FATAL_FAILURE(ExchangeCycles(200));
  EXPECT_TRUE(OperationalOrBack());
  ReportAndShutDown();
}

// (b): the client creates, connects, loads and starts the server's own
// master and takes it down (codes 21, 4, 2); Stop and Delete then leave no
// thread or descriptor behind.
TEST_F(RemoteClient, OwnedMaster) { RunOwned("image"); }

// (b) on the mailbox ENI: CoE transfers, the drive's dictionary, a batch of
// uploads, SoE and AoE, the gateway's rows and a 64 KiB file through FoE.
// The drive's 0x3000 and 0x4200 answer 300 ms late (RPC is served
// meanwhile); the segment's capture holds each request the client made of
// 0x4200 once (a gateway that handed an accepted request over again, or a
// short frame's stale bytes, would add requests; without the mailbox bridge
// only the RPC requests reach it), beside the copies the drive dropped.
TEST_F(RemoteClient, OwnedMasterMailboxes) {
  eniPath_ = ECAT_E2E_MAILBOX_ENI;
  overlay_ = kMailboxOverlay;
  slaves_ = 4;
  const std::string capture = dir_ + "/remote_mailboxes.pcap";
  setenv("ECATMRPC_SLOW_GATEWAY", "1", 1);  // the client's row of the blocked reactor
  RunOwned("mailbox", Rounds(), [&] {
    driver_->WithSegment([&](ecatsim::Segment&) {
      for (const uint16_t index : {kSlowObject, kReactorObject}) {
        EXPECT_TRUE(servers_->Slave(kDrivePosition)->Dictionary().ScriptDelay(index, 300000000u));
      }
    });
    EXPECT_TRUE(driver_->Capture(capture.c_str()));
  });
  unsetenv("ECATMRPC_SLOW_GATEWAY");
  // Counted per datagram: a frame also carries other slaves' datagrams and
  // the drive's SM-in read, whose working counters say nothing of the write
  // (under load the master writes again and again into an SM-out still
  // full, each refused, often beside an answered read).
  std::vector<ecat_test::TakenWrite> taken;
  std::string why;
  ASSERT_TRUE(ecat_test::TakenMailboxWrites(capture, kDriveAddress, kDrivePosition, kDriveSmOut, &taken, &why)) << why;
  // A message whose answer the master did not see in time goes again
  // under its counter, and the drive drops the copy as a repeat: on a
  // starved machine the wire carries such copies, each one the drive
  // counted, and no request of the client twice under new counters.
  const ecat_test::SdoRequestsTaken count = ecat_test::CountSdoRequests(taken, kSlowObject);
  EXPECT_EQ(count.requests, HasFeature("MBXBRIDGE") ? kSlowObjectRequests : kSlowObjectRpcRequests)
      << "requests that reached the slow object";
  EXPECT_EQ(count.repeats, driveMailbox_.repeats) << "copies under the counter before, of " << taken.size()
                                                  << " messages taken; " << count.copies << " of the slow object";
  unlink(capture.c_str());
}

// A developer's server, run by hand (README, "Running the remote-access
// server by hand"): the host's master brought up on ECATMRPC_SERVE_ENI (the
// three slaves by default; "mailbox" names the mailbox ENI with its
// overlay) over the in-process segment, served on port ECATMRPC_SERVE_PORT
// of ECATMRPC_SERVE_BIND (127.0.0.1 by default), with the gateway on
// ECATMRPC_SERVE_GATEWAY_PORT when set, until standard input closes.
TEST_F(RemoteClient, ServeByHand) {
  const char* port = getenv("ECATMRPC_SERVE_PORT");
  if (port == nullptr) GTEST_SKIP() << "run by hand only: ECATMRPC_SERVE_PORT is not set";
  const char* eni = getenv("ECATMRPC_SERVE_ENI");
  const char* bind = getenv("ECATMRPC_SERVE_BIND");
  const char* gateway = getenv("ECATMRPC_SERVE_GATEWAY_PORT");
  if (eni != nullptr && std::string(eni) == "mailbox") {
    eniPath_ = ECAT_E2E_MAILBOX_ENI;
    overlay_ = kMailboxOverlay;
    slaves_ = 4;
  } else if (eni != nullptr) {
    eniPath_ = eni;
  }
  iniSections_ = std::string("[QELMasterRPC]\nRpcBindAddress=") + (bind != nullptr ? bind : "127.0.0.1") +
                 "\nProcessTaskList=\"" + ECATMRPC_TEST_TASK + "\"\n";
  exchanging_ = false;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  ASSERT_EQ(server_.createEx(&handle_, 0, 1, static_cast<uint32_t>(atoi(port)),
                             gateway != nullptr ? static_cast<uint32_t>(atoi(gateway)) : 0, master_, nullptr),
            0u);
  std::printf("serving the master of %s on port %s; close standard input to stop\n", eniPath_, port);
  std::fflush(stdout);
  while (getchar() != EOF) {
  }
  StopAndDelete();
  ShutDown();
}

// Three scripted clients at once (two readers, one writer of the outputs),
// a gateway client and a running data log: 20 s under ThreadSanitizer,
// shorter elsewhere (run on its own, full set only).
TEST_F(RemoteClient, Soak) {
#if defined(__SANITIZE_THREAD__)
  RunOwned("soak", 20);
#else
  RunOwned("soak", 5);
#endif
}

}  // namespace
