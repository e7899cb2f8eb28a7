// FoE against the simulator's FoE store through real frames, by the master's
// entries: files written and read back whole in blocking and no-wait mode,
// busy answers, refusals of the slave, and the entries' own checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_client_record.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using ecat_mailbox_test::FoESet;
using ecat_mailbox_test::kFoEPacket;
using Bytes = std::vector<uint8_t>;

// Enough periods for the largest file here (two per packet and some).
constexpr int kPeriodLimit = 20000;

EcatMailboxBlockSet FoECoESet() {
  EcatMailboxBlockSet set = FoESet();
  set.blocks[ECAT_MBX_BLOCK_COE] = EcatMailboxCoEBlockOfBuild();
  return set;
}

Bytes FilePattern(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return b;
}

class FoEBus : public ecat_mailbox_test::SimBus {
 public:
  explicit FoEBus(uint8_t protocol = ECAT_MBX_TYPE_FOE)
      : FoEBus(ecat_mailbox_test::SimMailboxLayout{{protocol}}, FoESet()) {}
  FoEBus(const ecat_mailbox_test::SimMailboxLayout& layout, const EcatMailboxBlockSet& set) : SimBus(1, set, layout) {
    if (Ready()) ecat_test::TraceEverything(&Master()->trace);
  }
  ecatsim::FoeServer* Server() { return Servers().Slave(0)->Foe(); }
  bool TraceHas(const std::string& text) {
    for (const auto& line : ecat_test::TakeTrace(&Master()->trace))
      if (line.message.find(text) != std::string::npos) return true;
    return false;
  }

  // No-wait: every call between mailbox periods.
  uint32_t WriteNoWait(const char* name, uint32_t password, const Bytes& file) {
    uint32_t r = EcatMasterFoEOpen(Master(), 0, name, password, ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT);
    if (r != 0) return r;
    std::size_t done = 0;
    for (int i = 0; i < kPeriodLimit; ++i) {
      if (done < file.size()) {
        uint32_t n = static_cast<uint32_t>(file.size() - done);
        r = EcatMasterFoEWrite(Master(), 0, file.data() + done, &n);
        if (r == 0) {
          done += n;
        } else if (r != 9) {
          return r;
        }
      } else {
        r = EcatMasterFoEClose(Master(), 0);
        if (r != 9) return r;
      }
      RunPeriod();
    }
    return 0xDEADu;
  }
  // Reads until the end of the file; calls: the results in order, repeats
  // of one result folded.
  uint32_t ReadNoWait(const char* name, uint32_t password, Bytes* file, std::vector<uint32_t>* calls) {
    uint32_t r = EcatMasterFoEOpen(Master(), 0, name, password, ECAT_FOE_FLAG_READ | ECAT_FOE_FLAG_NOWAIT);
    if (r != 0) return r;
    for (int i = 0; i < kPeriodLimit; ++i) {
      uint8_t buffer[300];
      uint32_t n = sizeof buffer;
      r = EcatMasterFoERead(Master(), 0, buffer, &n);
      const uint32_t kind = r == 0 && n == 0 ? 0x10000u : r;  // end of file apart
      if (calls->empty() || calls->back() != kind) calls->push_back(kind);
      if (r == 0 && n == 0) return EcatMasterFoEClose(Master(), 0);
      if (r == 0) {
        file->insert(file->end(), buffer, buffer + n);
      } else if (r != 9) {
        return r;
      }
      RunPeriod();
    }
    return 0xDEADu;
  }
  // Blocking: the client on its own thread while this one runs the periods.
  template <typename Client>
  uint32_t Blocking(Client client) {
    std::atomic<bool> done{false};
    uint32_t result = 0xDEADu;
    std::thread thread([&] {
      result = client();
      done = true;
    });
    for (int i = 0; i < kPeriodLimit * 10 && !done; ++i) {
      RunPeriod();
      if (i % 64 == 63) std::this_thread::yield();
    }
    // A client still waiting is released by the forced pass.
    if (!done) EcatMailboxProcessTimeouts(Mailbox(0), 1);
    thread.join();
    return result;
  }
  uint32_t WriteBlocking(const char* name, uint32_t password, const Bytes& file) {
    return Blocking([&] {
      uint32_t r = EcatMasterFoEOpen(Master(), 0, name, password, ECAT_FOE_FLAG_WRITE);
      std::size_t done = 0;
      while (r == 0 && done < file.size()) {
        uint32_t n = static_cast<uint32_t>(file.size() - done);
        r = EcatMasterFoEWrite(Master(), 0, file.data() + done, &n);
        done += n;
      }
      return r != 0 ? r : EcatMasterFoEClose(Master(), 0);
    });
  }
  uint32_t ReadBlocking(const char* name, uint32_t password, Bytes* file) {
    return Blocking([&] {
      uint32_t r = EcatMasterFoEOpen(Master(), 0, name, password, ECAT_FOE_FLAG_READ);
      while (r == 0) {
        uint8_t buffer[1000];
        uint32_t n = sizeof buffer;
        r = EcatMasterFoERead(Master(), 0, buffer, &n);
        if (r != 0 || n == 0) break;
        file->insert(file->end(), buffer, buffer + n);
      }
      return r != 0 ? r : EcatMasterFoEClose(Master(), 0);
    });
  }
};

TEST(FoEOnTheBus, FilesWrittenAndReadBackWhole) {
  struct Case {
    const char* text;
    std::size_t size;
    bool blocking;
  };
  const Case cases[] = {
      {"empty, no-wait", 0, false},
      {"one byte, no-wait", 1, false},
      {"one packet less a byte, blocking", kFoEPacket - 1, true},
      {"one packet, no-wait", kFoEPacket, false},
      {"one packet, blocking", kFoEPacket, true},
      {"three packets, no-wait", 3 * kFoEPacket, false},
      {"100 KB, no-wait", 100 * 1024, false},
      {"100 KB, blocking", 100 * 1024, true},
  };
  for (const Case& c : cases) {
    FoEBus bus;
    ASSERT_TRUE(bus.Ready()) << c.text;
    const Bytes file = FilePattern(c.size, static_cast<uint8_t>(c.size));
    const uint32_t wrote = c.blocking ? bus.WriteBlocking("data.bin", 0, file) : bus.WriteNoWait("data.bin", 0, file);
    ASSERT_EQ(wrote, 0u) << c.text;
    const ecatsim::FoeFile* stored = bus.Server()->File("data.bin");
    ASSERT_NE(stored, nullptr) << c.text;
    EXPECT_EQ(stored->contents, file) << c.text;
    Bytes back;
    std::vector<uint32_t> calls;
    const uint32_t read = c.blocking ? bus.ReadBlocking("data.bin", 0, &back)
                                     : bus.ReadNoWait("data.bin", 0, &back, &calls);
    ASSERT_EQ(read, 0u) << c.text;
    EXPECT_EQ(back, file) << c.text;
    if (!c.blocking && c.size != 0) {
      // 9 until the first packet, then data, then the end of the file.
      ASSERT_GE(calls.size(), 3u) << c.text;
      EXPECT_EQ(calls.front(), 9u) << c.text;
      EXPECT_EQ(calls[1], 0u) << c.text;
      EXPECT_EQ(calls.back(), 0x10000u) << c.text;
    }
    EXPECT_FALSE(bus.TraceHas("FoE Error")) << c.text;
  }
}

TEST(FoEOnTheBus, BusyAnswersRepeatThePacket) {
  FoEBus bus;
  ASSERT_TRUE(bus.Ready());
  const Bytes file = FilePattern(3 * kFoEPacket + 5, 9);
  ASSERT_EQ(EcatMasterFoEOpen(bus.Master(), 0, "busy.bin", 0, ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT), 0u);
  // Busy to the request and to the first data packet.
  bus.Server()->ScriptBusy(2);
  std::size_t done = 0;
  uint32_t r = 9;
  for (int i = 0; i < 200 && r == 9; ++i) {
    if (done < file.size()) {
      uint32_t n = static_cast<uint32_t>(file.size() - done);
      if (EcatMasterFoEWrite(bus.Master(), 0, file.data() + done, &n) == 0) done += n;
    } else {
      r = EcatMasterFoEClose(bus.Master(), 0);
    }
    bus.RunPeriod();
  }
  EXPECT_EQ(r, 0u);
  ASSERT_NE(bus.Server()->File("busy.bin"), nullptr);
  EXPECT_EQ(bus.Server()->File("busy.bin")->contents, file);
}

// A frame lost with data packet 2: the same message goes again with the
// same counter; the dissector decodes every FoE message without complaint.
TEST(FoEOnTheBus, LostWriteGoesAgainWithItsCounterInTheCapture) {
  FoEBus bus;
  ASSERT_TRUE(bus.Ready());
  const std::string path = ::testing::TempDir() + "/foe_lost_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(bus.Driver().Capture(path.c_str()));
  const Bytes file = FilePattern(3 * kFoEPacket + 5, 3);
  ASSERT_EQ(EcatMasterFoEOpen(bus.Master(), 0, "lost.bin", 0, ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT), 0u);
  auto* foe = static_cast<EcatMailboxFoE*>(bus.Mailbox(0)->blocks[ECAT_MBX_BLOCK_FOE]);
  std::size_t done = 0;
  uint32_t r = 9;
  bool armed = false;
  for (int i = 0; i < 200 && r == 9; ++i) {
    if (done < file.size()) {
      uint32_t n = static_cast<uint32_t>(file.size() - done);
      if (EcatMasterFoEWrite(bus.Master(), 0, file.data() + done, &n) == 0) done += n;
    } else {
      r = EcatMasterFoEClose(bus.Master(), 0);
    }
    if (!armed && foe->opcode == ECAT_FOE_OP_DATA && foe->value == 2 && foe->sentOnce == 0 && foe->readWanted == 0) {
      ecatsim::FaultRule drop;
      drop.kind = ecatsim::FaultKind::Drop;
      drop.from = bus.Driver().FramesSent();
      drop.times = 1;
      drop.datagram = -1;
      ASSERT_EQ(bus.Driver().AddFault(drop), ecatsim::SimStatus::Ok);
      armed = true;
    }
    bus.RunPeriod();
  }
  ASSERT_TRUE(bus.Driver().StopCapture());
  EXPECT_TRUE(armed);
  EXPECT_EQ(r, 0u);
  ASSERT_NE(bus.Server()->File("lost.bin"), nullptr);
  EXPECT_EQ(bus.Server()->File("lost.bin")->contents, file);
  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  const bool ran = ecat_test::Tshark(path, {"ecat_mailbox.foe_opmode", "ecat_mailbox.foe_packetno", "ecat_mailbox.counter"},
                                     &frames, &why);
  std::remove(path.c_str());
  if (!ran) {
    std::printf("dissector's view not checked: %s\n", why.c_str());
    return;
  }
  // Frames carrying each data packet, and the counters they carried.
  std::map<uint32_t, uint32_t> framesOf;
  std::map<uint32_t, std::vector<uint32_t>> countersOf;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_FALSE(frames[i].malformed) << "frame " << i + 1;
    EXPECT_FALSE(frames[i].expertWarning) << "frame " << i + 1;
    const auto ops = ecat_test::Numbers(frames[i].fields[0]);
    const auto numbers = ecat_test::Numbers(frames[i].fields[1]);
    const auto counters = ecat_test::Numbers(frames[i].fields[2]);
    for (std::size_t m = 0; m < ops.size() && m < numbers.size() && m < counters.size(); ++m) {
      if (ops[m] != ECAT_FOE_OP_DATA) continue;
      ++framesOf[numbers[m]];
      countersOf[numbers[m]].push_back(counters[m]);
    }
  }
  ASSERT_EQ(framesOf.size(), 4u) << "data packets 1 to 4, the last one short";
  EXPECT_GT(framesOf[2], framesOf[1]) << "packet 2 went again";
  for (uint32_t c : countersOf[2]) EXPECT_EQ(c, countersOf[2].front()) << "with its counter";
}

TEST(FoEOnTheBus, RefusedTransfers) {
  struct Case {
    const char* text;
    const char* name;
    uint32_t password;
    bool write;
    uint32_t expected;
    const char* line;
  };
  const Case cases[] = {
      {"read of a missing file", "missing.bin", 0, false, 0x8050,
       "FoE Error: (0x00008001) \"Not found.\"\n\rNot found."},
      {"read with a wrong password", "locked.bin", 1, false, 0x8050, "(0x00008002) \"Access denied.\""},
      {"write with a wrong password", "locked.bin", 1, true, 0x8050, "(0x00008002) \"Access denied.\""},
  };
  for (const Case& c : cases) {
    FoEBus bus;
    ASSERT_TRUE(bus.Ready()) << c.text;
    bus.Server()->AddFile({"locked.bin", 0x1234, FilePattern(10, 1), false});
    const uint32_t r = bus.Blocking(
        [&] { return EcatMasterFoEOpen(bus.Master(), 0, c.name, c.password, c.write ? 2u : 1u); });
    EXPECT_EQ(r, c.expected) << c.text;
    EXPECT_TRUE(bus.TraceHas(c.line)) << c.text;
    // Refused at open: nothing to close, a new transfer may start.
    EXPECT_EQ(EcatMasterFoEClose(bus.Master(), 0), 0u) << c.text;
    EXPECT_EQ(EcatMasterFoEOpen(bus.Master(), 0, "x", 0, 5u), 0u) << c.text;
  }
}

TEST(FoEOnTheBus, EntriesCheckSlaveBlockAndMailboxState) {
  struct Case {
    const char* text;
    uint8_t protocol;
    uint16_t slave;
    uint8_t mailboxState;
    bool nullArguments;  // name, data, buffer
    uint32_t expected;
  };
  // In order: the slave, its FoE, the arguments, the mailbox state.
  const Case cases[] = {
      {"no such slave", ECAT_MBX_TYPE_FOE, 1, ECAT_MBX_STATE_READY, false, 0x800A},
      {"no such slave, null arguments", ECAT_MBX_TYPE_FOE, 1, ECAT_MBX_STATE_READY, true, 0x800A},
      {"a mailbox without FoE", ECAT_MBX_TYPE_VOE, 0, ECAT_MBX_STATE_READY, false, 0x8032},
      {"a mailbox without FoE, null arguments", ECAT_MBX_TYPE_VOE, 0, ECAT_MBX_STATE_READY, true, 0x8032},
      {"null arguments, mailbox not ready", ECAT_MBX_TYPE_FOE, 0, ECAT_MBX_STATE_INITCMDS, true, 0x8015},
      {"mailbox running its init commands", ECAT_MBX_TYPE_FOE, 0, ECAT_MBX_STATE_INITCMDS, false, 0x801B},
      {"ready", ECAT_MBX_TYPE_FOE, 0, ECAT_MBX_STATE_READY, false, 0},
  };
  for (const Case& c : cases) {
    FoEBus bus(c.protocol);
    ASSERT_TRUE(bus.Ready()) << c.text;
    bus.Mailbox(0)->state = c.mailboxState;
    uint8_t bytes[4] = {1, 2, 3, 4};
    uint8_t* data = c.nullArguments ? nullptr : bytes;
    const char* name = c.nullArguments ? nullptr : "f";
    uint32_t n = sizeof bytes;
    EXPECT_EQ(EcatMasterFoEOpen(bus.Master(), c.slave, name, 0, 6u), c.expected) << c.text;
    if (c.expected != 0) {
      EXPECT_EQ(EcatMasterFoEWrite(bus.Master(), c.slave, data, &n), c.expected) << c.text;
      EXPECT_EQ(EcatMasterFoERead(bus.Master(), c.slave, data, &n), c.expected) << c.text;
    }
    // The slaves' lock is free again (tried from another thread: it may be
    // recursive).
    int32_t free = 0;
    std::thread other([&] {
      free = EcatTryEnterCriticalSection(bus.Master()->slavesLock);
      if (free == 1) EcatLeaveCriticalSection(bus.Master()->slavesLock);
    });
    other.join();
    EXPECT_EQ(free, 1) << c.text;
  }
  EXPECT_EQ(EcatMasterFoEOpen(nullptr, 0, "f", 0, 1u), 0x8015u);
  EXPECT_EQ(EcatMasterFoEClose(nullptr, 0), 0x8015u);
}

// Firmware over FoE with the slave in Bootstrap. The test plays the state
// machine: the mailbox's step of the transition, the sync managers of the
// mailbox the new state uses and the AL control written to the slave, then
// the slave's new state as its AL status gives it.
class FoEBootBus : public FoEBus {
 public:
  static constexpr uint16_t kBootSize = 256;
  FoEBootBus()
      : FoEBus({{ECAT_MBX_TYPE_COE, ECAT_MBX_TYPE_FOE}, ecat_mailbox_test::kSimMailboxSize, kBootSize}, FoECoESet()) {}
  EcatMailboxCoE* Coe() { return static_cast<EcatMailboxCoE*>(EcatMailboxGetBlock(Mailbox(0), ECAT_MBX_TYPE_COE)); }
  bool Transit(uint8_t to) {
    EcatSlave* slave = Master()->slaves[0];
    const uint32_t transition = static_cast<uint32_t>(slave->alState & 0x0F) << 8 | to;
    {
      EcatMasterLockScope held(Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
      Master()->hooks->mailbox->prepareTransition(Mailbox(0), transition);
    }
    const uint16_t out = to == ECAT_STATE_BOOT    ? ecat_mailbox_test::kSimBootOut
                         : to == ECAT_STATE_PREOP ? ecat_mailbox_test::kSimMailboxOut
                                                  : 0;
    const uint16_t size = to == ECAT_STATE_BOOT ? kBootSize : ecat_mailbox_test::kSimMailboxSize;
    if (!ecat_mailbox_test::SimSlaveSetState(Segment(), Master(), 0, to, out, size)) return false;
    uint8_t status = 0;
    Segment().Read(0, ecatsim::kRegAlStatus, std::span<uint8_t>(&status, 1));
    if ((status & 0x0F) != to) return false;
    EcatSlaveSetState(slave, to);
    return true;
  }
  // Periods until the client's CoE request is confirmed.
  bool RunUntilDone(const ecat_coe_test::Client& client) {
    for (int i = 0; i < 20 && client.rec.state != 4; ++i) RunPolledPeriod();
    return client.rec.state == 4;
  }
};

TEST(FoEOnTheBus, FirmwareInBootstrapThroughTheBootstrapMailbox) {
  FoEBootBus bus;
  ASSERT_TRUE(bus.Ready());
  EcatMailBox* mb = bus.Mailbox(0);
  // The firmware file takes writes only in Bootstrap.
  bus.Server()->AddFile(ecatsim::FoeFile{"firmware.efw", 0, {}, true});
  const Bytes firmware = FilePattern(2 * (FoEBootBus::kBootSize - ECAT_FOE_OVERHEAD) + 7, 3);
  EXPECT_EQ(bus.WriteNoWait("firmware.efw", 0, firmware), 0x8041u);
  EXPECT_TRUE(bus.TraceHas("Bootstrap only.")) << "the slave refuses outside Bootstrap";
  EXPECT_EQ(EcatMasterFoEClose(bus.Master(), 0), 0x8041u);

  // A CoE request queued in Pre-Operational does not outlive the way to
  // Init: the forced time-out pass confirms it.
  ecat_coe_test::Client before(2, 0x1018, 2, {}, 4, true);
  ASSERT_EQ(EcatSyncMailBoxCoEAddObject(bus.Coe(), &before.rec), ECAT_S_QUEUED);
  ASSERT_TRUE(bus.Transit(ECAT_STATE_INIT));
  EXPECT_EQ(before.rec.state, 4u);
  EXPECT_EQ(before.Result(), 0x8018u);

  ASSERT_TRUE(bus.Transit(ECAT_STATE_BOOT));
  EXPECT_EQ(mb->bootstrap, 1u);
  EXPECT_EQ(mb->outAddress, ecat_mailbox_test::kSimBootOut);
  EXPECT_EQ(mb->outSize, FoEBootBus::kBootSize);
  ecat_coe_test::Client refused(2, 0x1018, 2, {}, 4, true);
  EXPECT_EQ(EcatSyncMailBoxCoEAddObject(bus.Coe(), &refused.rec), 0x801Bu) << "CoE waits for the end of Bootstrap";
  // Packets of the bootstrap SM-out: the request and three data packets.
  const uint32_t taken = bus.Stats(0).taken;
  ASSERT_EQ(bus.WriteNoWait("firmware.efw", 0, firmware), 0u);
  EXPECT_EQ(bus.Stats(0).taken - taken, 4u);
  const ecatsim::FoeFile* written = bus.Server()->File("firmware.efw");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(Bytes(written->contents.begin(), written->contents.end()), firmware);

  // A second transfer is cut short by the slave leaving for Init.
  ASSERT_EQ(EcatMasterFoEOpen(bus.Master(), 0, "second.efw", 0, ECAT_FOE_FLAG_WRITE | ECAT_FOE_FLAG_NOWAIT), 0u);
  uint32_t wrote = 9;
  for (int i = 0; i < 10 && wrote == 9; ++i) {
    uint32_t n = static_cast<uint32_t>(firmware.size());
    wrote = EcatMasterFoEWrite(bus.Master(), 0, firmware.data(), &n);
    bus.RunPeriod();
  }
  ASSERT_EQ(wrote, 0u) << "the request acknowledged, data under way";
  ASSERT_TRUE(bus.Transit(ECAT_STATE_INIT));
  EXPECT_EQ(EcatMasterFoEClose(bus.Master(), 0), 0x8041u);
  EXPECT_EQ(mb->bootstrap, 0u);
  EXPECT_EQ(mb->outAddress, ecat_mailbox_test::kSimMailboxOut);

  // Back in Pre-Operational CoE runs again on the configured mailbox.
  ASSERT_TRUE(bus.Transit(ECAT_STATE_PREOP));
  ecat_coe_test::Client after(2, 0x1018, 2, {}, 4, true);
  ASSERT_EQ(EcatSyncMailBoxCoEAddObject(bus.Coe(), &after.rec), ECAT_S_QUEUED);
  ASSERT_TRUE(bus.RunUntilDone(after));
  EXPECT_EQ(after.Result(), 0u);
  EXPECT_EQ(after.Data(), (Bytes{0x00, 0x01, 0x00, 0x00})) << "the product code";
}

}  // namespace

namespace {

// The timing of a starved mailbox thread: frames whose answers come after
// the master gave them up (the slave acted on them), around packet 2 of a
// transfer. Every transfer must still end whole, with or without the slave's
// status bit.
TEST(FoEOnTheBus, AnswersGivenUpNeverStallTheTransfer) {
  struct Case {
    const char* text;
    bool write;           // a write transfer (else a read)
    bool polled;          // the status bit of SM-in raises read requests
    int lostMessages;     // frames with packet 2's message (data or acknowledge) given up
    int lostReads;        // then frames with the read of its answer (after a loss: with a resend) given up
    uint32_t answerLate;  // ms the slave's answer to packet 2's message comes late
    bool emergency;       // a CoE emergency takes SM-in before packet 2's message goes
  };
  const Case cases[] = {
      {"write: the message taken, given up twice, its answer late", true, false, 2, 0, 5, false},
      {"write: the same with the status bit", true, true, 2, 0, 5, false},
      {"write: the message taken and given up, its read given up", true, false, 1, 1, 0, false},
      {"write: the read of the answer given up twice", true, false, 0, 2, 0, false},
      {"write: the read given up, the answer late", true, true, 0, 1, 5, false},
      {"read: the acknowledge taken, given up twice, the next data late", false, false, 2, 0, 5, false},
      {"read: the same with the status bit", false, true, 2, 0, 5, false},
      {"read: the acknowledge given up, its read given up", false, false, 1, 1, 0, false},
      {"read: the read of the next data given up twice", false, true, 0, 2, 0, false},
      {"write: an emergency waits, the message taken and given up twice", true, false, 2, 0, 0, true},
      {"write: the same with the status bit", true, true, 2, 0, 0, true},
      {"read: an emergency waits, the acknowledge taken and given up twice", false, true, 2, 0, 0, true},
  };
  for (const Case& c : cases) {
    FoEBus bus({{ECAT_MBX_TYPE_COE, ECAT_MBX_TYPE_FOE}}, FoECoESet());
    ASSERT_TRUE(bus.Ready()) << c.text;
    auto* foe = static_cast<EcatMailboxFoE*>(bus.Mailbox(0)->blocks[ECAT_MBX_BLOCK_FOE]);
    const Bytes file = FilePattern(4 * kFoEPacket + 7, 5);
    const uint16_t packetOp = c.write ? ECAT_FOE_OP_DATA : ECAT_FOE_OP_ACK;
    if (!c.write) bus.Server()->AddFile({"given_up.bin", 0, file, false});
    const uint32_t flags = (c.write ? ECAT_FOE_FLAG_WRITE : ECAT_FOE_FLAG_READ) | ECAT_FOE_FLAG_NOWAIT;
    ASSERT_EQ(EcatMasterFoEOpen(bus.Master(), 0, "given_up.bin", 0, flags), 0u) << c.text;
    int lostMessages = 0;
    int lostReads = 0;
    bool posted = false;
    auto giveUpNextFrame = [&] {
      ecatsim::FaultRule drop;
      drop.kind = ecatsim::FaultKind::Drop;
      drop.from = bus.Driver().FramesSent();
      drop.datagram = -1;
      return bus.Driver().AddFault(drop) == ecatsim::SimStatus::Ok;
    };
    // The slave answers its next message late.
    auto answerLate = [&] {
      ecatsim::FaultRule late;
      late.kind = ecatsim::FaultKind::MailboxDelay;
      late.from = bus.Driver().FramesSent();
      late.value = c.answerLate;
      return bus.Driver().AddFault(late) == ecatsim::SimStatus::Ok;
    };
    std::size_t done = 0;
    Bytes back;
    uint32_t r = 9;
    for (int i = 0; i < 400 && r == 9; ++i) {
      if (c.write && done < file.size()) {
        uint32_t n = static_cast<uint32_t>(file.size() - done);
        if (EcatMasterFoEWrite(bus.Master(), 0, file.data() + done, &n) == 0) done += n;
      } else if (c.write) {
        r = EcatMasterFoEClose(bus.Master(), 0);
      } else {
        uint8_t buffer[300];
        uint32_t n = sizeof buffer;
        const uint32_t got = EcatMasterFoERead(bus.Master(), 0, buffer, &n);
        if (got == 0 && n == 0) r = EcatMasterFoEClose(bus.Master(), 0);
        if (got == 0) back.insert(back.end(), buffer, buffer + n);
        if (got != 0 && got != 9) r = got;
      }
      const bool onPacket = foe->opcode == packetOp && foe->value == (c.write ? 2u : 1u);
      // The emergency goes with the read of the answer before packet 2.
      const bool before = c.write ? foe->opcode == ECAT_FOE_OP_DATA && foe->value == 1 : foe->opcode == ECAT_FOE_OP_READ;
      if (c.emergency && !posted && before && foe->readWanted != 0) {
        ASSERT_TRUE(bus.Servers().Slave(0)->Coe()->PostEmergency(0x8130, 0x11, {1, 2, 3, 4, 5})) << c.text;
        posted = true;
      }
      if (onPacket && foe->readWanted == 0 && lostMessages < c.lostMessages) {
        if (lostMessages == 0 && c.answerLate != 0) {
          ASSERT_TRUE(answerLate()) << c.text;
        }
        ASSERT_TRUE(giveUpNextFrame()) << c.text;
        ++lostMessages;
      } else if (onPacket && (foe->readWanted != 0 || lostMessages != 0) && lostMessages == c.lostMessages &&
                 lostReads < c.lostReads) {
        if (lostReads == 0 && c.lostMessages == 0 && c.answerLate != 0) {
          ASSERT_TRUE(answerLate()) << c.text;
        }
        ASSERT_TRUE(giveUpNextFrame()) << c.text;
        ++lostReads;
      }
      if (c.polled) {
        bus.RunPolledPeriod();
      } else {
        bus.RunPeriod();
      }
    }
    EXPECT_EQ(lostMessages, c.lostMessages) << c.text;
    EXPECT_EQ(lostReads, c.lostReads) << c.text;
    EXPECT_EQ(posted, c.emergency) << c.text;
    const auto* coe = static_cast<const EcatMailboxCoE*>(EcatMailboxGetBlock(bus.Mailbox(0), ECAT_MBX_TYPE_COE));
    ASSERT_NE(coe, nullptr) << c.text;
    // With the status bit the second loss hits the repeat handshake's
    // register read: the handshake waits for it, and no read takes the
    // message after the lost emergency out before the repeat brings it back.
    EXPECT_EQ(coe->emergencyCount, c.emergency ? 1u : 0u) << c.text << ": the emergency is stored";
    const ecatsim::MailboxStats stats = bus.Stats(0);
    EXPECT_EQ(r, 0u) << c.text << ": taken " << stats.taken << ", repeats " << stats.repeats << ", FoE opcode "
                     << foe->opcode << " packet " << foe->value << " read wanted " << int{foe->readWanted};
    if (r != 0) continue;
    if (c.write) {
      ASSERT_NE(bus.Server()->File("given_up.bin"), nullptr) << c.text;
      EXPECT_EQ(bus.Server()->File("given_up.bin")->contents, file) << c.text;
    } else {
      EXPECT_EQ(back, file) << c.text;
    }
  }
}

}  // namespace
