// The plug-in's service object: the fieldbus service table with this
// plug-in's entries, the per-cycle exchange it subscribes to the host's
// cycle processor, and the process-image interface it owns (or was handed),
// with the conversion between the two result families of the entry points
// (include/service_ecatmqel15/qel_service_em1.h).
#ifndef SERVICES_EM15_SERVICE_QEL_SERVICE_EM1_H
#define SERVICES_EM15_SERVICE_QEL_SERVICE_EM1_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "service/qel_service_fieldbus.h"
#include "service_ecatmqel15/qel_service_em1.h"

namespace Qel {

// Entries of the two conversion tables: codes 0 to 21 and 0 to 57.
inline constexpr uint32_t kServiceResults = 22;
inline constexpr uint32_t kEcatmqel15Results = 58;

// A text of a fixed-size field, NUL-terminated within it (never read past
// the source field).
template <std::size_t N, std::size_t M>
void CopyText(char (&to)[N], const char (&from)[M]) {
  constexpr std::size_t kLongest = M < N ? M : N - 1;
  std::memset(to, 0, N);
  std::memcpy(to, from, strnlen(from, kLongest));
}

// 0xFFFF for a code without a counterpart.
uint32_t ConvertResultServiceToEcatmqel1(uint32_t code);
uint32_t ConvertResultEcatmqel1ToService(uint32_t code);

// The table first (FieldbusEM1), so the registry entry is the service's
// address. Not copyable; set-up thread only, except the hooks.
class ServiceEM1 : public FieldbusEM1 {
 public:
  // supplied: the caller's interface, which the service neither releases
  // nor installs as the cycle's wait; null: the service makes its own.
  explicit ServiceEM1(QelEcatmqel15ProcessImageInterface* supplied = nullptr);
  ~ServiceEM1();
  ServiceEM1(const ServiceEM1&) = delete;
  ServiceEM1& operator=(const ServiceEM1&) = delete;

  // Starts the service (a result of QelServiceEM1Create); a failure has
  // undone everything, a master handed in released with it.
  uint32_t Initialize(QelRefRegistryEntity* registry, const QelServiceEMConfig* config, uint32_t master);
  // Undoes a start in the order the host's cycle thread needs: its wait on
  // the service's event removed, the hooks unsubscribed (after which none
  // runs), then the interface and the master released. 0; 4 the
  // unsubscription failed. Repeatable.
  uint32_t Destroy();

  // The service at a registry id: this plug-in's kind only, else null.
  static ServiceEM1* At(QelRefRegistryEntity* registry, uint32_t id);

  QelEcatmqel15ProcessImageInterface* Interface() const { return own_.pi; }
  // Whether the caller handed the interface in (then it and its master stay
  // the caller's); otherwise Destroy releases both.
  bool InterfaceSupplied() const { return interfaceSupplied_ != 0; }
  // The configured ENI CRC text (empty: no check), terminated.
  const char* EniCrc() const { return eniCrc_; }

 private:
  ExchangeEM1 own_;
  QelRefRegistryEntity* registry_ = nullptr;
  uint8_t interfaceSupplied_ = 0;
  bool syncInstalled_ = false;
  bool subscribed_ = false;
  char eniCrc_[128] = {};
};

}  // namespace Qel

#endif
