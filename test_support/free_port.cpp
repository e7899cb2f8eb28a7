// Free ports for tests (qel_test_support/free_port.h).
#include "qel_test_support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace qel_test {

uint16_t FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  // All addresses: a port free there is free on each, for a server bound to
  // loopback or to every address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace qel_test
