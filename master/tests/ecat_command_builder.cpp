// Test support: commands from descriptor records.
#include "tests/ecat_command_builder.h"

namespace ecat_test {

// Fills descriptor records through chained setters and turns them into commands. A setter stores
// its value, raises a presence bit and returns the builder, while variable-length data stays in
// the builder's own vectors and strings. Pointers to those bytes are written only in Desc(),
// because a later setter may move them; Build() calls Desc() itself. The returned record belongs
// to the builder, so it is good only while the builder lives and is not changed. Without() belongs
// after the setters, since a later setter raises its bit again.
InitCmd& InitCmd::Cmd(uint8_t cmd) {
  desc_.cmd = cmd;
  desc_.flags |= DESC_INITCMD_CMD;
  return *this;
}
InitCmd& InitCmd::Adp(uint16_t adp) {
  desc_.address.physical.adp = adp;
  desc_.flags |= DESC_INITCMD_ADP;
  return *this;
}
InitCmd& InitCmd::Ado(uint16_t ado) {
  desc_.address.physical.ado = ado;
  desc_.flags |= DESC_INITCMD_ADO;
  return *this;
}
InitCmd& InitCmd::Addr(uint32_t logical) {
  desc_.address.logical = logical;
  desc_.flags |= DESC_INITCMD_ADDR;
  return *this;
}
InitCmd& InitCmd::Idx(uint8_t idx) {
  desc_.idx = idx;
  desc_.flags |= DESC_INITCMD_IDX;
  return *this;
}
InitCmd& InitCmd::Transition(uint32_t code) {
  // A transition beyond the array's size is dropped and the count stays at the limit, so the array
  // is never overrun.
  if (desc_.transitionCount < ECAT_DESC_MAX_TRANSITIONS) desc_.transitions[desc_.transitionCount++] = {code, 0};
  desc_.flags |= DESC_INITCMD_TRANSITION;
  return *this;
}
InitCmd& InitCmd::Data(std::vector<uint8_t> data) {
  data_ = std::move(data);
  // DataLength() or LengthOnly() called later replaces this length but leaves the bytes alone, so
  // a record whose length and data disagree can be built.
  desc_.dataLength = static_cast<uint32_t>(data_.size());
  desc_.flags |= DESC_INITCMD_DATA;
  return *this;
}
InitCmd& InitCmd::DataLength(uint32_t length) {
  desc_.dataLength = length;
  desc_.flags |= DESC_INITCMD_DATA_LENGTH;
  return *this;
}
InitCmd& InitCmd::LengthOnly(uint32_t length) {
  // Shares the length field with Data(), DataLength() and CallerBuffer(): the last call decides
  // the value, but the presence bits of the earlier ones stay set until Without() clears them.
  desc_.dataLength = length;
  desc_.flags |= DESC_INITCMD_LENGTH_ONLY;
  return *this;
}
InitCmd& InitCmd::CallerBuffer(uint8_t* data, uint32_t length) {
  // Only the pointer is kept, so the caller's buffer must stay alive for as long as the record is
  // used.
  callerData_ = data;
  desc_.dataLength = length;
  desc_.flags |= DESC_INITCMD_CALLER_BUFFER;
  return *this;
}
InitCmd& InitCmd::Validate(std::vector<uint8_t> data) {
  validate_ = std::move(data);
  // The record's field has 16 bits, so the data must stay below 65536 bytes; a size of 65536 would
  // be stored as 0.
  desc_.validateDataLength = static_cast<uint16_t>(validate_.size());
  desc_.flags |= DESC_INITCMD_VALIDATE_DATA;
  return *this;
}
InitCmd& InitCmd::Mask(std::vector<uint8_t> mask) {
  mask_ = std::move(mask);
  // Kept apart from the validate length, so a mask of another size than the data can be described.
  desc_.validateMaskLength = static_cast<uint16_t>(mask_.size());
  desc_.flags |= DESC_INITCMD_VALIDATE_MASK;
  return *this;
}
InitCmd& InitCmd::Cnt(uint16_t cnt) {
  desc_.cnt = cnt;
  desc_.flags |= DESC_INITCMD_CNT;
  return *this;
}
InitCmd& InitCmd::Comment(std::string comment) {
  comment_ = std::move(comment);
  desc_.flags |= DESC_INITCMD_COMMENT;
  return *this;
}
InitCmd& InitCmd::Without(uint32_t bits) {
  // Just the bit falls; the stored value stays. Cnt(3).Without(DESC_INITCMD_CNT) leaves cnt at 3
  // but marks it absent.
  desc_.flags &= ~bits;
  return *this;
}
const DescInitCmd& InitCmd::Desc() {
  // The caller's buffer wins while its bit is set, even if Data() was called too; clearing the bit
  // with Without() brings data_ back.
  desc_.data = (desc_.flags & DESC_INITCMD_CALLER_BUFFER) != 0 ? callerData_ : data_.data();
  desc_.validateData = validate_.data();
  desc_.validateMask = mask_.data();
  // An empty std::string still has a non-null data(), so the bit decides whether the comment is
  // absent.
  desc_.comment = (desc_.flags & DESC_INITCMD_COMMENT) != 0 ? comment_.data() : nullptr;
  return desc_;
}
CommandPtr InitCmd::Build(int32_t kind) {
  EcatCommand* command = nullptr;
  if (EcatCommandInitCreate(kind, &Desc(), &command) != ECAT_S_NOERROR) return nullptr;
  // The smart pointer takes over the new command's reference and gives it up through
  // EcatCommandDestroy.
  return CommandPtr(command);
}

CyclicCmd& CyclicCmd::Cmd(uint8_t cmd) {
  desc_.cmd = cmd;
  desc_.flags |= DESC_CMD_CMD;
  return *this;
}
CyclicCmd& CyclicCmd::Adp(uint16_t adp) {
  desc_.address.physical.adp = adp;
  desc_.flags |= DESC_CMD_ADP;
  return *this;
}
CyclicCmd& CyclicCmd::Ado(uint16_t ado) {
  desc_.address.physical.ado = ado;
  desc_.flags |= DESC_CMD_ADO;
  return *this;
}
CyclicCmd& CyclicCmd::Addr(uint32_t logical) {
  desc_.address.logical = logical;
  desc_.flags |= DESC_CMD_ADDR;
  return *this;
}
CyclicCmd& CyclicCmd::State(uint32_t state) {
  // States beyond the array's size are dropped, as transitions are.
  if (desc_.stateCount < ECAT_DESC_MAX_CYCLIC_STATES) desc_.states[desc_.stateCount++] = state;
  desc_.flags |= DESC_CMD_STATE;
  return *this;
}
CyclicCmd& CyclicCmd::DataLength(uint32_t length) {
  desc_.dataLength = length;
  desc_.flags |= DESC_CMD_DATA_LENGTH;
  return *this;
}
CyclicCmd& CyclicCmd::Cnt(uint16_t cnt) {
  desc_.cnt = cnt;
  desc_.flags |= DESC_CMD_CNT;
  return *this;
}
CyclicCmd& CyclicCmd::MaxErrors(uint16_t limit) {
  desc_.maxErrors = limit;
  desc_.flags |= DESC_CMD_MAX_ERRORS;
  return *this;
}
CyclicCmd& CyclicCmd::InputOffs(uint32_t offset) {
  desc_.inputOffs = offset;
  desc_.flags |= DESC_CMD_INPUT_OFFS;
  return *this;
}
CyclicCmd& CyclicCmd::OutputOffs(uint32_t offset) {
  desc_.outputOffs = offset;
  desc_.flags |= DESC_CMD_OUTPUT_OFFS;
  return *this;
}
CyclicCmd& CyclicCmd::OutputDefault(std::vector<uint8_t> data) {
  outputDefault_ = std::move(data);
  desc_.outputDefaultDataLength = static_cast<uint32_t>(outputDefault_.size());
  desc_.flags |= DESC_CMD_OUTPUT_DEFAULT;
  return *this;
}
CyclicCmd& CyclicCmd::OutputMask(std::vector<uint8_t> mask) {
  outputMask_ = std::move(mask);
  desc_.outputDefaultDataMaskLength = static_cast<uint32_t>(outputMask_.size());
  desc_.flags |= DESC_CMD_OUTPUT_DEFAULT_MASK;
  return *this;
}
CyclicCmd& CyclicCmd::InputDefault(std::vector<uint8_t> data) {
  inputDefault_ = std::move(data);
  desc_.inputDefaultDataLength = static_cast<uint32_t>(inputDefault_.size());
  desc_.flags |= DESC_CMD_INPUT_DEFAULT;
  return *this;
}
CyclicCmd& CyclicCmd::Owner(uint16_t fixedAddress) {
  owners_.push_back(fixedAddress);
  // Calls add up: Owner(1001).Owner(1002) gives a count of 2, in call order.
  desc_.ownerCount = static_cast<uint16_t>(owners_.size());
  desc_.flags |= DESC_CMD_OWNER;
  return *this;
}
CyclicCmd& CyclicCmd::Comment(std::string comment) {
  comment_ = std::move(comment);
  desc_.flags |= DESC_CMD_COMMENT;
  return *this;
}
CyclicCmd& CyclicCmd::Without(uint32_t bits) {
  desc_.flags &= ~bits;
  return *this;
}
const DescCyclicCmd& CyclicCmd::Desc() {
  // Taken afresh on each call, since push_back or a new assignment may have moved the bytes since
  // the last one.
  desc_.outputDefaultData = outputDefault_.data();
  desc_.outputDefaultDataMask = outputMask_.data();
  desc_.inputDefaultData = inputDefault_.data();
  desc_.ownerPhysAddrs = owners_.data();
  desc_.comment = (desc_.flags & DESC_CMD_COMMENT) != 0 ? comment_.data() : nullptr;
  return desc_;
}
CommandPtr CyclicCmd::Build() {
  EcatCommand* command = nullptr;
  if (EcatCommandCyclicCreate(&command) != ECAT_S_NOERROR) return nullptr;
  // Owned before the parameters are set, so a refused record releases the half-made command on the
  // early return.
  CommandPtr held(command);
  if (EcatCommandCyclicSetParams(command, &Desc()) != ECAT_S_NOERROR) return nullptr;
  return held;
}

}  // namespace ecat_test
