// Loopback network-adapter driver for tests: a complete driver table whose
// sent frames go to a peer in the table's own thread. The peer answers with
// EcatLoopbackDriverAnswer; answers reach the receive callback from that same
// thread, in order per channel (or wait for the polled receive when no
// callback is set). Without a peer every frame is echoed. A simulated segment
// plugs in as the peer.
#ifndef ECAT_TESTS_ECAT_LOOPBACK_DRIVER_H
#define ECAT_TESTS_ECAT_LOOPBACK_DRIVER_H

#include <cstdint>

#include "ecatmqel/ecat_driver.h"

struct EcatLoopbackDriver;

// Called in the loopback thread for every frame sent; may change the frame.
using EcatLoopbackPeer = void (*)(void* peerUser, EcatLoopbackDriver* driver, uint8_t* frame, uint16_t length,
                                  uint16_t channel);

// Frames in flight per queue; a send beyond that fails with 0x8010.
constexpr uint32_t kEcatLoopbackQueueSlots = 64;
constexpr uint16_t kEcatLoopbackFrameSize = 1514;

EcatLoopbackDriver* EcatLoopbackDriverCreate();
void EcatLoopbackDriverDestroy(EcatLoopbackDriver* driver);
tagEcatDriver* EcatLoopbackDriverTable(EcatLoopbackDriver* driver);
// Null peer: echo. Set while no frame is in flight.
void EcatLoopbackDriverSetPeer(EcatLoopbackDriver* driver, EcatLoopbackPeer peer, void* peerUser);
// Queues one answer on a channel; from the peer or any other thread. 0, 0x8002
// for a bad channel or length, 0x8011 when the answer queue is full.
uint32_t EcatLoopbackDriverAnswer(EcatLoopbackDriver* driver, const uint8_t* frame, uint16_t length,
                                  uint16_t channel);

#endif
