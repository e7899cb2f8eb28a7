// Ports for tests that start servers on this machine or need one that
// nobody serves.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace qel_test {

// A port of socket `type` (SOCK_STREAM or SOCK_DGRAM) that no socket held a
// moment ago on any address: bound with port 0 on all addresses, read back,
// released. Nobody listens on it then, on loopback or elsewhere, so a
// client's connection is refused; a server started on it later may find it
// taken by then (any program's new socket may get it) and tries another.
// 0 when no socket could be bound.
uint16_t FreePort(int type = SOCK_STREAM);

}  // namespace qel_test
