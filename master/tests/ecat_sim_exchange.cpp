// Test support: one frame through the simulated segment.
#include "tests/ecat_sim_exchange.h"

namespace ecat_test {

SimExchange::SimExchange(std::size_t slaves) : SimExchange(std::vector<ecatsim::SlaveDescription>(slaves)) {}

SimExchange::SimExchange(const std::vector<ecatsim::SlaveDescription>& line) {
  segment_ = ecatsim::Segment::Create(line);
  // Leaves driver_ null, which Send answers with an empty result.
  if (segment_ == nullptr) return;
  for (std::size_t k = 0; k < line.size(); ++k) {
    // Low byte first: slave 0 gets 01 10, which reads as 0x1001.
    const uint8_t address[2] = {static_cast<uint8_t>(k + 1), 0x10};
    segment_->Write(k, ecatsim::kRegStationAddress, address);
  }
  driver_ = std::make_unique<ecatsim::SimDriver>(*segment_, ecatsim::Delivery::Immediate);
  tagEcatDriver& table = driver_->Table();
  const EcatDrvChar name[] = {'s', 'i', 'm', 0};
  table.Open(table.UserData, name, 0);
  // Delivery is immediate, so this runs inside SendFrame and answer_ is filled before that call
  // returns. The table keeps this object's address, so the object must not move.
  table.SetCallback(
      table.UserData,
      [](void* user, uint8_t* frame, uint16_t length, uint16_t) {
        static_cast<SimExchange*>(user)->answer_.assign(frame, frame + length);
      },
      this);
}

std::vector<uint8_t> SimExchange::Send(const uint8_t* frame, uint32_t length) {
  answer_.clear();
  if (driver_ == nullptr || length > 0xFFFFu) return answer_;
  // SendFrame takes a writable pointer, so a copy protects the caller's frame.
  std::vector<uint8_t> sent(frame, frame + length);
  tagEcatDriver& table = driver_->Table();
  // A failed send discards whatever answer has arrived.
  if (table.SendFrame(table.UserData, sent.data(), static_cast<uint16_t>(length), 0) != ECAT_S_NOERROR) {
    answer_.clear();
  }
  return answer_;
}

}  // namespace ecat_test
