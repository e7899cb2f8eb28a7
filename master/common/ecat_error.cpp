#include "ecat_error.h"

#include <string.h>

namespace {

struct ErrorRow {
  uint32_t code;
  const char* text;
};

// Sorted by code, so lookup is a binary search.
constexpr ErrorRow kRows[] = {
    {0x0000u, "No error"},
    {0x0001u, "Buffer size limit for current call. Require more calls"},
    {0x0002u, "No more items (for get next functions)"},
    {0x0003u, "Process Image double buffer is already synchronized"},
    {0x0004u, "No more items, but wait for new events(mailbox)"},
    {0x0005u, "Timeout"},
    {0x0006u, "Thread exit code"},
    {0x0007u, "Call need synchronization (internal)"},
    {0x0008u, "Indicate network redundancy state"},
    {0x0009u, "Try again"},
    {0x000Au, "Object has changed its state."},
    {0x0210u, "PI access is to late, some bus data can be lost"},
    {0x0220u, "PI access is to fast, no bus data change since last access"},
    {0x8001u, "Memory limit(usually can not allocate new memory)"},
    {0x8002u, "Function calls with invalid arguments"},
    {0x8003u, "General error"},
    {0x8004u, "Function not implemented"},
    {0x8005u, "Can't open xml file"},
    {0x8006u, "Xml configuration file contains errors"},
    {0x8007u, "Master not configured. You must configure master before call"},
    {0x8008u, "Master not connected. You must connect master before call"},
    {0x8009u, "Master already connected"},
    {0x800Au, "Invalid slave index"},
    {0x800Bu, "Invalid transition. Can't transit master to request state"},
    {0x800Cu, "Can't load driver"},
    {0x800Du, "Can't initialize driver"},
    {0x800Eu, "Driver not supported"},
    {0x800Fu, "Driver not loaded"},
    {0x8010u, "Can't send frame"},
    {0x8011u, "Can't receive frame"},
    {0x8012u, "Trace buffer overflow"},
    {0x8013u, "Incorrect transition for current master state"},
    {0x8014u, "Transition error"},
    {0x8015u, "Invalid pointer"},
    {0x8016u, "Invalid command type"},
    {0x8017u, "Transition forbidden (can't send frames to the network)"},
    {0x8018u, "Call timeout"},
    {0x8019u, "Mailbox CanOpen transition aborted"},
    {0x801Au, "Invalid working counter received"},
    {0x801Bu, "Invalid slave state"},
    {0x801Cu, "Data lose at snapshot call"},
    {0x8025u, "Acyclic cmd data is not set"},
    {0x8026u, "Can't add reserved cmd to command container"},
    {0x8027u, "Buffer size limit"},
    {0x8028u, "Can't build ecat telegram"},
    {0x8029u, "Can't build ecat frame"},
    {0x802Au, "Can't load configuration at current master state"},
    {0x802Bu, "Can't load configuration because verification errors"},
    {0x802Cu, "Can't read slave states from network"},
    {0x802Du, "Can't transit slave to request state"},
    {0x802Eu, "Can't send master init commands"},
    {0x802Fu, "Master already started"},
    {0x8030u, "Can't initialize thread"},
    {0x8031u, "Error occurred while reading EEPROM"},
    {0x8032u, "Mailbox not supported"},
    {0x8033u, "Mailbox CoE not supported"},
    {0x8034u, "Process Image already unlocked"},
    {0x8035u, "Process frame error: invalid frame size"},
    {0x8036u, "Process frame error: unsupported EtherCAT frame type"},
    {0x8037u, "Process frame error: invalid command length"},
    {0x8038u, "Process frame error: invalid internal data"},
    {0x8039u, "Error occurred while writing EEPROM"},
    {0x803Au, "Master not started. You must start master before call"},
    {0x803Bu, "Array bounds error exceeded"},
    {0x803Du, "Frame receive time-out"},
    {0x803Eu, "Access to EEPROM temporarily denied"},
    {0x803Fu, "Busy"},
    {0x8040u, "Invalid time"},
    {0x8041u, "Call has been aborted"},
    {0x8042u, "Slave PI region doesn't exist"},
    {0x8043u, "EtherCAT DC synchronization error"},
    {0x8044u, "Bad context"},
    {0x8045u, "Operation is not permitted"},
    {0x8046u, "Bad Master INI file content"},
    {0x8047u, "Bad object"},
    {0x8048u, "Can't send/receive data between Master subsystems"},
    {0x8050u, "Can't open file"},
    {0x8051u, "Can't write to file"},
    {0x8052u, "Can't read from file"},
    {0x8054u, "Can't encode data"},
    {0x8055u, "Can't decode data"},
    {0x8060u, "Ethernet adapter cannot be found."},
    {0x8070u, "Queue has no resource to complete operation."},
    {0x8071u, "Queue has no items to return."},
    {0x8082u, "Empty bus in the confuguration."},
    {0x8100u, "CoE: Unsupported CANOpen data type"},
    {0x8101u, "CoE: Access to read only object"},
    {0x8102u, "CoE: Access to write only object"},
    {0x8103u, "CoE: Incomplete object entry description"},
    {0x8104u, "CoE: SDO information error response"},
    {0x8150u, "Mailbox VoE not supported"},
    {0x8200u, "Master is already locked"},
    {0x8201u, "No rights to complete this operation"},
    {0x8202u, "User not found in the configuration"},
    {0x8203u, "Master name cannot be found"},
    {0x8204u, "ENI cyclic task cannot be found"},
    {0x8205u, "Can't open requested port"},
    {0x8300u, "Error code in AoE header is received"},
    {0x8301u, "Result in AoE command response not 0"},
    {0x8302u, "Failed to build/parse AoE header"},
    {0x8303u, "Mailbox AoE not supported"},
    {0x8304u, "AoE route not found"},
    {0x8310u, "Mailbox SoE not supported"},
    {0x8311u, "Error bit in SoE response is true. See error code for more information"},
    {0x8312u, "Failed to build/parse SoE header"},
    {0x8313u, "SoE Fragment is left"},
    {0x8400u, "No object in OD"},
    {0x8401u, "Object is already in OD"},
    {0x8402u, "OD entry description already exists"},
    {0x8403u, "Failed to create OD entry description"},
    {0x8404u, "OD object type is invalid"},
    {0x8405u, "OD access type is invalid"},
    {0x8406u, "Invalid OD data type"},
    {0x8407u, "Access to OD denied"},
    {0x8408u, "OD has not been created"},
    {0x8409u, "Mailbox error: not supported CoE service in CoE header"},
    {0x840Au, "Mailbox error: invalid CoE SDO header"},
    {0x840Bu, "Mailbox error: CoE SDO service with Len < 10"},
    {0x840Cu, "Mailbox error: invalid size"},
    {0x840Du, "Sub-object not found in object"},
    {0x840Eu, "Entry value is more than maximum"},
    {0x840Fu, "Entry value is less than minimum"},
    {0x8509u, "Master library already initialized"},
    {0x850Au, "The specified region is out of process image"},
    {0x850Bu, "The specified region of process image is already mapped"},
    {0x8601u, "Process frame error: general error"},
    {0x8602u, "Process frame error: queued is full"},
    {0x8603u, "Process frame error: can't transfer frame to scheduler"},
    {0x8604u, "Process frame error: error preparing to send"},
    {0x8605u, "Process frame error: waiting timeout is expired"},
    {0x8606u, "Process frame error: sending timeout is expired"},
    {0x8607u, "Process frame error: scheduler is destroyed"},
    {0x8608u, "Process frame error: canceled"},
    {0x8609u, "Process frame error: frame is too long"},
    {0x8620u, "Mailbox request is waiting for outcoming data"},
    {0x8621u, "Mailbox request answered with error data"},
    {0x8622u, "Answer to mailbox request doesn't contain error data"},
    {0x8623u, "Mailbox request is already finished"},
    {0x8630u, "Mailbox general error"},
    {0x8631u, "Syntax of Mailbox Header is wrong"},
    {0x8633u, "Wrong channel number is used for Mailbox"},
    {0x8634u, "The service in the mailbox protocol is not supported"},
    {0x8635u, "The header of the mailbox protocol is wrong"},
    {0x8636u, "Length of received mailbox data is too short"},
    {0x8637u, "Mailbox protocol cannot be processed because of limited resources"},
    {0x8638u, "The length of data is inconsistent"},
    {0x8700u, "Master module initialization failed"},
    {0x8801u, "Connection to remote side is not initialized or broken"},
    {0x8802u, "Could not parse respond"},
    {0x8803u, "Could not initialize RPC channel"},
    {0x8804u, "Could not initialize library"},
    {0x8805u, "Entry content is empty. No additional items could be retrieved"},
    {0x8806u, "System call failedy"},
};

constexpr bool Sorted() {
  for (size_t i = 1; i < sizeof kRows / sizeof kRows[0]; ++i)
    if (kRows[i - 1].code >= kRows[i].code) return false;
  return true;
}
static_assert(Sorted(), "the text table must stay sorted by code");
static_assert(sizeof kRows / sizeof kRows[0] == 153, "one row per documented code");

}  // namespace

extern "C" const char* EcatErrorGetErrorMessage(uint32_t code) {
  size_t lo = 0;
  size_t hi = sizeof kRows / sizeof kRows[0];
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (kRows[mid].code == code) return kRows[mid].text;
    if (kRows[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  return (code >= 0x9000u && code <= 0x9FFFu) ? "Internal Error" : "Unknown";
}

extern "C" uint32_t EcatGetErrorMessage(uint32_t code, char* text, uint32_t size, uint32_t* length) {
  if (text == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (size == 0) return ECAT_E_INVALIDARG;
  const char* message = EcatErrorGetErrorMessage(code);
  const size_t n = strlen(message);
  // strncpy: zero-fills the rest of a longer buffer, no terminator when the
  // text has size characters or more.
  strncpy(text, message, size);
  *length = static_cast<uint32_t>(n);
  return ECAT_S_NOERROR;
}
