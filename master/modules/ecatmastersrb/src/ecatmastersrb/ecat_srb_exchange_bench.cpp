// One broker exchange on the loopback (target: under 200 microseconds).
#include <benchmark/benchmark.h>
#include <string.h>

#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb.h"
#include "qel_test_support/broker_fixture.h"

namespace {

void BM_BrokerExchange(benchmark::State& state) {
  qel_test::BrokerProcess broker;
  if (!broker.Start()) {
    state.SkipWithError("broker did not start");
    return;
  }
  // With this setting a registration sends no PerformanceMeasure bind, so the setup puts only the
  // register request to the broker.
  if (!broker.ApplyIni("DisablePerformanceMeasure=1\n")) {
    state.SkipWithError("test INI not applied");
    return;
  }
  EcatMasterSRB* client = nullptr;
  uint32_t id = 0;
  if (EcatMasterSRBCreate(&client) != 0 || EcatMasterSRBRegister(client, nullptr, 1, &id) != 0) {
    EcatMasterSRBDestroy(client);
    state.SkipWithError("no broker connection");
    return;
  }
  char value[ECAT_SRB_TEXT_SIZE];
  // Only the loop is timed: one get-property request and its reply. CHANNEL_ID exists once the
  // master is registered, so nothing has to be published first.
  for (auto _ : state) {
    EcatMasterSRBGetProperty(client, id, "CHANNEL_ID", value, sizeof value);
    benchmark::DoNotOptimize(value);
  }
  EcatMasterSRBDestroy(client);
}
BENCHMARK(BM_BrokerExchange);

}  // namespace
