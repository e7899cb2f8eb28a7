// Segment mode of the stand-in: one stand-in master is backed by this
// system's master, a client of its exported interface opened by path
// (RTLD_LOCAL, so its names never meet the stand-in's own), started from the
// INI text the test hands over and connected to the driver table the test
// gives (a simulated segment in the test's process). The stand-in keeps its
// own handles, tables and images; the link moves the process image each
// cycle of the real master (its external control task), its state requests
// and states, and CoE transfers. Nothing of the master is linked in.
//
// Plain types only: the master's declarations and the version-2 ones share
// names, so no file includes both.
#ifndef ECATMQEL_V2_V2SIM_SEGMENT_H
#define ECATMQEL_V2_V2SIM_SEGMENT_H

#include <cstddef>
#include <cstdint>

namespace v2sim {

class SegmentLink {
 public:
  // The master's task: its input image to read, its output image to fill.
  using Cycle = void (*)(const uint8_t* inputs, uint8_t* outputs, void* user);

  // Library opened by path, started from ini, a master created and
  // connected to the driver table: 0, or the step's code (0x8002 the
  // library or one of its names missing).
  uint32_t Open(const char* library, const char* ini, void* driverTable);
  // Stops what runs, disconnects, frees the master and stops the library.
  // The library stays open: the master keeps its start lock for the life of
  // the process.
  void Close();
  bool IsOpen() const { return master_ != 0; }

  // The document loaded in one piece (the master loads only while connected).
  uint32_t Load(const char* document, size_t size);
  // Cyclic operation at cycleUs with the task; the task is reset at Stop.
  uint32_t Start(uint32_t cycleUs, Cycle cycle, void* user);
  uint32_t Stop();

  uint32_t RequestMaster(uint8_t state);
  uint32_t SetAutoRecoveryTimeout(uint32_t ms);
  uint32_t RequestSlave(uint16_t index, uint8_t state);
  uint8_t MasterState();
  // AL state in the low nibble, 0x10 on an error; 0 when unknown.
  uint8_t SlaveState(uint16_t index);
  uint32_t BusStatus();

  // One CoE transfer, waited for: 0 with *length bytes of an upload's data,
  // else nonzero with *abort the master's result of the transfer.
  uint32_t Sdo(uint16_t fixedAddress, uint16_t index, uint8_t subIndex, bool download, uint8_t* data,
               uint32_t capacity, uint32_t* length, uint32_t timeoutMs, uint32_t* abort);

 private:
  static uint32_t Task(void* user, uint8_t* inputs, uint8_t* outputs);
  uint32_t Bind();

  void* library_ = nullptr;
  uint32_t master_ = 0;
  bool started_ = false;
  Cycle cycle_ = nullptr;
  void* user_ = nullptr;
  // The master's functions, bound by name (plain pointer types here; the
  // .cpp file casts them to the master's declarations).
  struct Api;
  Api* api_ = nullptr;
};

}  // namespace v2sim

#endif
