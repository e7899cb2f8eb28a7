// Test support: EtherCAT commands built from the descriptor records that the
// configuration loader and the master's own code fill, and their release.
#ifndef ECAT_TESTS_ECAT_COMMAND_BUILDER_H
#define ECAT_TESTS_ECAT_COMMAND_BUILDER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"

namespace ecat_test {

struct CommandRelease {
  void operator()(EcatCommand* command) const { EcatCommandDestroy(command); }
};
// Holds one reference.
using CommandPtr = std::unique_ptr<EcatCommand, CommandRelease>;

// A DescInitCmd and the bytes it points to; each setter sets its presence bit.
class InitCmd {
 public:
  InitCmd& Cmd(uint8_t cmd);
  InitCmd& Adp(uint16_t adp);
  InitCmd& Ado(uint16_t ado);
  InitCmd& Addr(uint32_t logical);
  InitCmd& Idx(uint8_t idx);
  InitCmd& Transition(uint32_t code);
  InitCmd& Data(std::vector<uint8_t> data);
  InitCmd& DataLength(uint32_t length);
  InitCmd& LengthOnly(uint32_t length);
  InitCmd& CallerBuffer(uint8_t* data, uint32_t length);
  InitCmd& Validate(std::vector<uint8_t> data);
  InitCmd& Mask(std::vector<uint8_t> mask);
  InitCmd& Cnt(uint16_t cnt);
  InitCmd& Comment(std::string comment);
  // Clears presence bits (to build incomplete records).
  InitCmd& Without(uint32_t bits);
  // The record, its pointers aimed at this builder's bytes.
  const DescInitCmd& Desc();
  // A command of kind 0 or 2 with these parameters; null when that fails.
  CommandPtr Build(int32_t kind = ECAT_CMD_KIND_INIT);

 private:
  DescInitCmd desc_{};
  std::vector<uint8_t> data_, validate_, mask_;
  std::string comment_;
  uint8_t* callerData_ = nullptr;
};

// A DescCyclicCmd and the bytes it points to.
class CyclicCmd {
 public:
  CyclicCmd& Cmd(uint8_t cmd);
  CyclicCmd& Adp(uint16_t adp);
  CyclicCmd& Ado(uint16_t ado);
  CyclicCmd& Addr(uint32_t logical);
  CyclicCmd& State(uint32_t state);
  CyclicCmd& DataLength(uint32_t length);
  CyclicCmd& Cnt(uint16_t cnt);
  CyclicCmd& MaxErrors(uint16_t limit);
  CyclicCmd& InputOffs(uint32_t offset);
  CyclicCmd& OutputOffs(uint32_t offset);
  CyclicCmd& OutputDefault(std::vector<uint8_t> data);
  CyclicCmd& OutputMask(std::vector<uint8_t> mask);
  CyclicCmd& InputDefault(std::vector<uint8_t> data);
  CyclicCmd& Owner(uint16_t fixedAddress);
  CyclicCmd& Comment(std::string comment);
  CyclicCmd& Without(uint32_t bits);
  const DescCyclicCmd& Desc();
  // A cyclic command with these parameters; null when that fails.
  CommandPtr Build();

 private:
  DescCyclicCmd desc_{};
  std::vector<uint8_t> outputDefault_, outputMask_, inputDefault_;
  std::vector<uint16_t> owners_;
  std::string comment_;
};

}  // namespace ecat_test

#endif
