/* Benchmark bring-up against the real master: the full set's library
 * (opened by file name), the stand-in broker, the simulated segment of an
 * ENI behind a threaded driver with the mailbox servers of its slaves, the
 * master Operational at 1 ms and served by a server of this program's
 * objects on a loopback port, with one connected client. */
#ifndef ECATMRPC_TESTS_SERVED_MASTER_BENCH_H
#define ECATMRPC_TESTS_SERVED_MASTER_BENCH_H

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "ecatmqel/ecatmqel.h"
#include "qel_test_support/broker_fixture.h"
#include "rpc_test_server.h"
#include "server/ecat_simple_master_server.h"
#include "qel_test_support/test_paths.h"

namespace served_bench {

inline constexpr uint32_t kMailboxPeriodUs = 1000;
inline constexpr EcatDrvChar kAdapter[] = {'s', 'i', 'm', 0};

// The master's calls the set-up needs, bound from the library by name.
struct Master {
  decltype(&EcatMqelInit) init;
  decltype(&EcatMqelDestroy) destroy;
  decltype(&EcatCreateMaster) create;
  decltype(&EcatFreeMaster) free;
  decltype(&EcatConnectMaster) connect;
  decltype(&EcatDisconnectMaster) disconnect;
  decltype(&EcatLoadConfigFromString) load;
  decltype(&EcatStartCyclicOperation) start;
  decltype(&EcatStopCyclicOperation) stop;
  decltype(&EcatRequestMasterState) requestState;
  decltype(&EcatGetMasterState) state;

  bool Bind(void* library) {
    bool ok = library != nullptr;
    auto one = [&](auto& slot, const char* name) {
      slot = ok ? reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name)) : nullptr;
      ok = ok && slot != nullptr;
    };
    one(init, "EcatMqelInit");
    one(destroy, "EcatMqelDestroy");
    one(create, "EcatCreateMaster");
    one(free, "EcatFreeMaster");
    one(connect, "EcatConnectMaster");
    one(disconnect, "EcatDisconnectMaster");
    one(load, "EcatLoadConfigFromString");
    one(start, "EcatStartCyclicOperation");
    one(stop, "EcatStopCyclicOperation");
    one(requestState, "EcatRequestMasterState");
    one(state, "EcatGetMasterState");
    return ok;
  }
};

inline std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The segment of an ENI (with the mailbox servers of its slaves)
// Operational under a master of the library, served by a server on a
// loopback port (with the gateway on gatewayPort when not 0) with a client
// connected; ok() false with the reason in error().
class ServedMasterBench {
 public:
  explicit ServedMasterBench(const char* eniPath, uint16_t gatewayPort = 0) : eniPath_(eniPath) {
    error_ = Start(gatewayPort);
  }
  const char* Start(uint16_t gatewayPort) {
    library_ = dlopen(ECATMRPC_BENCH_MASTER_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (!api_.Bind(library_)) return ("no master library");
    if (!broker_.Start()) return ("no broker");
    char folder[] = "/tmp/ecatmrpc_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) return ("no folder");
    folder_ = folder;
    const std::string ini = "embedded://host/[QELMaster]\nResourceManager.Location=" + broker_.Location() +
                            "\nDefaultFolder=" + folder_ + "\n";
    if (api_.init(ini.c_str()) != 0) return ("library start");
    started_ = true;
    const std::string eni = ReadText(eniPath_);
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    if (ecatsim::ImportEni(eni, "", &description, nullptr, &error) != ecatsim::SimStatus::Ok) return ("ENI");
    segment_ = ecatsim::CreateSegment(description, &error);
    if (segment_ == nullptr) return ("segment");
    driver_ = std::make_unique<ecatsim::ThreadedDriver>(*segment_, std::chrono::microseconds(50));
    driver_->WithSegment([&](ecatsim::Segment& s) {
      servers_ = std::make_unique<ecatsim::MailboxServers>(s, description.slaves);
    });
    tagEcatDriver* table = &driver_->Table();
    if (api_.create(&master_) != 0 || api_.connect(master_, 0, kAdapter, nullptr, &table) != 0 ||
        api_.load(master_, eni.data(), static_cast<uint32_t>(eni.size()), 1, &cookie_) != 0 ||
        api_.start(master_, 1000, kMailboxPeriodUs) != 0 || api_.requestState(master_, 8) != 0)
      return ("master bring-up");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint8_t state = 0;
    while ((api_.state(master_, &state) != 0 || state != 8) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (state != 8) return ("not Operational");
    server_ = std::make_unique<CEcatSimpleMasterServer>(rpc_test::FreeTcpPort(), gatewayPort, master_, nullptr);
    if (server_->StartServer() != 0) return ("server start");
    client_ = std::make_unique<rpc_test::RpcTcpClient>(server_->GetPort());
    rpc_test::RpcFrame answer;
    if (!client_->Send(rpc_test::MakeRequest(0).frame) || !client_->Next(&answer)) return ("no master index");
    return nullptr;
  }
  ~ServedMasterBench() {
    client_.reset();
    server_.reset();
    if (master_ != 0) {
      api_.stop(master_);
      api_.disconnect(master_);
      api_.free(master_);
    }
    if (started_) api_.destroy();
    if (driver_ != nullptr) driver_->WithSegment([&](ecatsim::Segment&) { servers_.reset(); });
    driver_.reset();
    broker_.Stop();
    // With what the library wrote there (its configuration copy).
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  bool ok() const { return error_ == nullptr; }
  const char* error() const { return error_; }

  // One request answered; false without an answer.
  bool RoundTrip(const std::vector<uint8_t>& frame) {
    rpc_test::RpcFrame answer;
    return client_->Send(frame) && client_->Next(&answer);
  }
  // The request answered into the command's receive list.
  bool Call(const std::vector<uint8_t>& frame, CRPCCommand& answer) {
    rpc_test::RpcFrame received;
    return client_->Send(frame) && client_->Next(&received) && rpc_test::RpcReadResponse(answer, received);
  }
  uint16_t Port() const { return static_cast<uint16_t>(server_->GetPort()); }

 private:
  const char* eniPath_;
  void* library_ = nullptr;
  Master api_{};
  qel_test::BrokerProcess broker_;
  std::string folder_;
  bool started_ = false;
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::ThreadedDriver> driver_;
  std::unique_ptr<ecatsim::MailboxServers> servers_;
  uint32_t master_ = 0, cookie_ = 0;
  std::unique_ptr<CEcatSimpleMasterServer> server_;
  std::unique_ptr<rpc_test::RpcTcpClient> client_;
  const char* error_ = nullptr;
};

}  // namespace served_bench

#endif
