// Mailbox protocol servers of simulated slaves, written from the protocols'
// wire formats (no master code): per slave a dispatcher by header type that
// serves only the protocols the slave declares (the others get the mailbox
// error reply 0x0002), with CoE (SDO transfers, complete access, SDO
// information, emergencies), FoE, SoE, EoE (with a small IP host), AoE and
// VoE servers behind it. Replies go back through the segment's MailboxReplies;
// the rest of long answers and everything unsolicited go into the slave's
// outgoing queue (MailboxOutbox). A reply or message the read mailbox or the
// queue does not take is counted as refused, never cut.
//
// The servers run on the thread that runs the segment; the test's calls
// (posting, scripting, reading files) must come from that thread too (in
// threaded mode inside WithSegment). Nothing is allocated per message once
// the servers are built, except when a file written over FoE outgrows the
// room it had.
#ifndef ECAT_SEGMENT_SIM_MAILBOX_SERVER_H
#define ECAT_SEGMENT_SIM_MAILBOX_SERVER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ecat_segment_sim/mailbox_types.h"
#include "ecat_segment_sim/object_dictionary.h"
#include "ecat_segment_sim/segment.h"

namespace ecatsim {

// Mailbox header types.
inline constexpr uint8_t kMbxTypeError = 0, kMbxTypeAoE = 1, kMbxTypeEoE = 2, kMbxTypeCoE = 3, kMbxTypeFoE = 4,
                         kMbxTypeSoE = 5, kMbxTypeVoE = 15;
inline constexpr std::size_t kMbxHeaderSize = 6;
// Details of the mailbox error reply (type 0, service 1).
inline constexpr uint16_t kMbxErrorServiceNotSupported = 0x0004;
inline constexpr uint16_t kMbxErrorSizeTooShort = 0x0006;
inline constexpr uint16_t kMbxErrorInvalidSize = 0x0008;  // header length past the write mailbox

// FoE error codes.
inline constexpr uint32_t kFoeNotDefined = 0x8000, kFoeNotFound = 0x8001, kFoeAccessDenied = 0x8002,
                          kFoeDiskFull = 0x8003, kFoeIllegal = 0x8004, kFoePacketNumber = 0x8005,
                          kFoeBootstrapOnly = 0x8008;
// The text an FoE error answer carries for a code ("Unknown error." for others).
const char* FoeErrorText(uint32_t code);

// SoE error codes the server answers with.
inline constexpr uint16_t kSoeNoIdn = 0x1001, kSoeNoName = 0x2001, kSoeNoUnit = 0x4001, kSoeNoMinimum = 0x5001,
                          kSoeNoMaximum = 0x6001, kSoeTooShort = 0x7002, kSoeTooLong = 0x7003,
                          kSoeReadOnly = 0x7004, kSoeInvalidData = 0x7008;

// AMS error codes and ADS results the AoE server answers with.
inline constexpr uint32_t kAmsTargetNotFound = 0x0007, kAmsUnknownCommand = 0x0008, kAmsInvalidLength = 0x000E;
inline constexpr uint32_t kAdsDeviceError = 0x0700, kAdsInvalidGroup = 0x0702, kAdsInvalidOffset = 0x0703,
                          kAdsNotPermitted = 0x0704, kAdsInvalidSize = 0x0705;

struct MailboxServerCounters {
  uint32_t messages = 0;      // handed to the dispatcher
  uint32_t errorReplies = 0;  // answered with the mailbox error reply
  uint32_t dropped = 0;       // not answered: unusable (out of order, out of bounds, a response from the master)
  uint32_t refused = 0;       // answers or posts the read mailbox or the outgoing queue did not take
};

// Where a slave's servers send: the replies of the message being served, or
// the outgoing queue. It puts the mailbox header in front of the body.
class MailboxPort {
 public:
  MailboxPort(MailboxOutbox* outbox, std::size_t maxMessage);
  // Room for the body of the next message: as long as SM1 takes now, less
  // the header.
  std::span<uint8_t> Body();
  std::size_t MaxBody() const;
  // Sends Body()'s first `length` bytes: as a reply while a message is
  // served, else into the queue. Like a slave, it answers with the station
  // address of the request (the last one served), which is how a bridged
  // request's answer finds its way back. False (and counted) when refused.
  bool Reply(uint8_t type, std::size_t length);
  bool Post(uint8_t type, std::size_t length, uint16_t address = 0);
  // Room left in the outgoing queue.
  std::size_t QueueRoom() const { return outbox_ != nullptr ? outbox_->Room() : 0; }
  // Of the message being served (zero between messages).
  uint8_t AlState() const { return replies_ != nullptr ? replies_->AlState() : 0; }
  uint64_t Now() const { return replies_ != nullptr ? replies_->Now() : 0; }
  std::size_t RequestLength() const { return replies_ != nullptr ? replies_->RequestLength() : 0; }
  void Hold(uint64_t ns) {
    if (replies_ != nullptr) replies_->Hold(ns);
  }
  bool ErrorReply(uint16_t detail);  // the mailbox error reply
  MailboxServerCounters& Counters() { return counters_; }

 private:
  friend class MailboxServer;
  bool Send(uint8_t type, std::size_t length, uint16_t address, bool queue);
  MailboxReplies* replies_ = nullptr;
  MailboxOutbox* outbox_ = nullptr;
  uint16_t requestAddress_ = 0;
  std::vector<uint8_t> scratch_;
  MailboxServerCounters counters_{};
};

// CoE: SDO download and upload (expedited, normal, segmented; complete
// access from subindex 0 or 1), SDO information (object list, object and
// entry description, in fragments), aborts, and emergencies the test posts.
class CoeServer {
 public:
  CoeServer(MailboxPort& port, ObjectDictionary& dictionary, uint16_t infoFragment);
  void OnMessage(std::span<const uint8_t> body);  // behind the mailbox header
  // An emergency (error code, error register, 5 manufacturer bytes) into
  // the outgoing queue; false when refused.
  bool PostEmergency(uint16_t errorCode, uint8_t errorRegister, std::array<uint8_t, 5> data);

 private:
  enum class Kind : uint8_t { None, Download, Upload };
  void Sdo(std::span<const uint8_t> b);
  void DownloadInitiate(std::span<const uint8_t> b);
  void DownloadSegment(std::span<const uint8_t> b);
  void UploadInitiate(std::span<const uint8_t> b);
  void UploadSegment(std::span<const uint8_t> b);
  void Information(std::span<const uint8_t> b);
  bool InfoAnswer(uint8_t opcode, std::size_t length);
  void Abort(uint16_t index, uint8_t subIndex, uint32_t code);
  SdoAccess Access(uint16_t index, uint8_t subIndex, bool complete) const;
  MailboxPort& port_;
  ObjectDictionary& od_;
  uint16_t infoFragment_;
  Kind kind_ = Kind::None;
  uint16_t index_ = 0;
  uint8_t subIndex_ = 0;
  bool complete_ = false;
  uint8_t toggle_ = 0;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::vector<uint8_t> data_;  // the transfer's bytes
  std::vector<uint8_t> info_;  // an SDO-information answer
};

// FoE: a file store; read and write with password check, data packets of
// SM length - 12 bytes numbered from 1, acknowledges, an empty last packet
// when a file fills its packets; scripted busy and error answers.
class FoeServer {
 public:
  FoeServer(MailboxPort& port, std::vector<FoeFile> files);
  void OnMessage(std::span<const uint8_t> body);
  void AddFile(FoeFile file);  // replaces one of the same name
  const FoeFile* File(std::string_view name) const;
  // The next `times` requests get a busy answer and are not acted on.
  void ScriptBusy(uint32_t times) { busyLeft_ = times; }
  // The next request gets this error answer (the transfer ends).
  void ScriptError(uint32_t code, std::string text);

 private:
  enum class Kind : uint8_t { None, Reading, Writing };
  void Error(uint32_t code, std::string_view text = {});
  void Ack(uint32_t packet);
  void SendPacket();
  FoeFile* Lookup(std::string_view name);
  MailboxPort& port_;
  std::vector<FoeFile> files_;
  Kind kind_ = Kind::None;
  std::size_t file_ = 0;     // reading: which file
  uint32_t packet_ = 0;      // reading: the packet sent last; writing: the one expected next
  std::size_t offset_ = 0;   // reading: where that packet starts
  std::size_t sent_ = 0;     // reading: its length
  bool final_ = false;       // reading: it was the last
  std::string name_;         // writing
  uint32_t password_ = 0;
  std::vector<uint8_t> incoming_;
  uint32_t busyLeft_ = 0;
  uint32_t busyDone_ = 0;
  uint32_t errorCode_ = 0;
  std::string errorText_;
};

// SoE: IDNs per drive with their elements (value, name, attribute, unit,
// minimum, maximum); fragmented reads and writes; a scripted error per IDN;
// notifications and slave-info messages the test posts.
class SoeServer {
 public:
  SoeServer(MailboxPort& port, std::vector<SoeIdn> idns);
  void OnMessage(std::span<const uint8_t> body);
  void AddIdn(SoeIdn idn);  // replaces the same drive and IDN
  const SoeIdn* Find(uint8_t drive, uint16_t idn) const;
  // Every request on the IDN gets the error bit with this code; 0 stops it.
  void ScriptError(uint8_t drive, uint16_t idn, uint16_t code);
  bool PostNotification(uint8_t drive, uint16_t idn, uint8_t elements, std::span<const uint8_t> data);
  bool PostSlaveInfo(uint8_t drive, uint16_t idn, uint8_t elements, std::span<const uint8_t> data);

 private:
  struct Entry {
    SoeIdn idn;
    uint16_t error = 0;
  };
  Entry* Lookup(uint8_t drive, uint16_t idn);
  void Read(uint8_t drive, uint8_t elements, uint16_t idn);
  void Write(std::span<const uint8_t> b);
  void Answer(uint8_t opcode, uint8_t drive, uint8_t elements, uint16_t idn, uint16_t error);
  bool Post(uint8_t opcode, uint8_t drive, uint16_t idn, uint8_t elements, std::span<const uint8_t> data);
  MailboxPort& port_;
  std::vector<Entry> idns_;
  std::vector<uint8_t> data_;  // a read answer, or the write being collected
  bool collecting_ = false;
  uint16_t left_ = 0;          // fragments left after the one collected last
};

// EoE: Ethernet frames in 32-byte-unit fragments both ways, the set-IP-
// parameter request (answered with type 3), and an IP host that answers ARP
// and ICMP echo for its address; or every frame handed to the test.
class EoeServer {
 public:
  using FrameHandler = std::function<void(std::span<const uint8_t> frame)>;
  EoeServer(MailboxPort& port, const EoeSettings& settings, std::size_t position);
  void OnMessage(std::span<const uint8_t> body);
  // Set: every frame the master sends goes to it; none: the host answers.
  void SetFrameHandler(FrameHandler handler) { handler_ = std::move(handler); }
  // A frame to the master, in fragments into the outgoing queue; false when
  // it is too long or the queue has no room for all of it.
  bool SendFrame(std::span<const uint8_t> frame, uint8_t port = 0);
  // The result word the next set-IP requests are answered with.
  void ScriptIpResult(uint16_t result) { ipResult_ = result; }
  const EoeSettings& Settings() const { return settings_; }
  uint32_t FramesReceived() const { return framesIn_; }

 private:
  void Fragment(std::span<const uint8_t> b);
  void SetIp(std::span<const uint8_t> b);
  void Host(std::span<const uint8_t> frame);
  MailboxPort& port_;
  EoeSettings settings_;
  FrameHandler handler_{};
  uint16_t ipResult_ = 0;
  std::array<uint8_t, 1536> frame_{};  // being reassembled
  std::size_t received_ = 0;
  bool assembling_ = false;
  uint8_t frameNumber_ = 0;
  uint8_t fragmentNumber_ = 0;
  uint8_t nextFrame_ = 0;  // of the frames sent
  std::array<uint8_t, 1536> answer_{};
  uint32_t framesIn_ = 0;
};

// AoE: AMS packets with ADS read, write, read-write and write-control; index
// groups 0xF302 (SDO upload and download), 0xF3FC-0xF3FE (the SDO-
// information data) on the object dictionary; requests and answers longer
// than the mailbox in command-0x0902 pieces; scripted AMS errors and ADS
// results.
class AoeServer {
 public:
  AoeServer(MailboxPort& port, ObjectDictionary& dictionary, std::array<uint8_t, 6> netId);
  void OnMessage(std::span<const uint8_t> body);
  void ScriptAmsError(uint32_t code) { amsError_ = code; }    // the next request
  void ScriptAdsResult(uint32_t code) { adsResult_ = code; }  // the next request
  uint16_t AdsState() const { return adsState_; }
  uint16_t DeviceState() const { return deviceState_; }

 private:
  void Packet(std::span<const uint8_t> p);
  void Piece(std::span<const uint8_t> p);
  void Respond(std::span<const uint8_t> request, uint32_t amsError, std::size_t dataLength);
  uint32_t Sdo(bool write, uint32_t group, uint32_t offset, std::span<const uint8_t> data, uint32_t readLength,
               std::size_t* length);
  MailboxPort& port_;
  ObjectDictionary& od_;
  std::array<uint8_t, 6> netId_;
  uint32_t amsError_ = 0;
  uint32_t adsResult_ = 0;
  uint16_t adsState_ = 0;
  uint16_t deviceState_ = 0;
  std::vector<uint8_t> pieces_;    // a request in 0x0902 pieces
  bool collecting_ = false;
  uint32_t pieceKey_ = 0;
  uint16_t nextPiece_ = 0;
  std::vector<uint8_t> response_;  // header and data of an answer
};

// VoE: echoes vendor id, vendor type and data, unless the test handles the
// messages; the test may post messages of its own.
class VoeServer {
 public:
  using Handler = std::function<void(uint32_t vendorId, uint16_t vendorType, std::span<const uint8_t> data)>;
  explicit VoeServer(MailboxPort& port) : port_(port) {}
  void OnMessage(std::span<const uint8_t> body);
  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  bool Post(uint32_t vendorId, uint16_t vendorType, std::span<const uint8_t> data);

 private:
  MailboxPort& port_;
  Handler handler_{};
};

// One slave's dispatcher and the servers of the protocols it declares.
class MailboxServer final : public MailboxResponder {
 public:
  // position: the slave's place on the line (its default EoE MAC); outbox:
  // the slave's queue (Segment::Outbox).
  MailboxServer(const SlaveDescription& d, std::size_t position, MailboxOutbox* outbox);
  MailboxServer(const MailboxServer&) = delete;
  MailboxServer& operator=(const MailboxServer&) = delete;
  void OnMessage(std::size_t slave, std::span<const uint8_t> message, MailboxReplies& replies) override;

  ObjectDictionary& Dictionary() { return od_; }
  // Null when the slave does not declare the protocol.
  CoeServer* Coe() { return coe_.get(); }
  FoeServer* Foe() { return foe_.get(); }
  SoeServer* Soe() { return soe_.get(); }
  EoeServer* Eoe() { return eoe_.get(); }
  AoeServer* Aoe() { return aoe_.get(); }
  VoeServer* Voe() { return voe_.get(); }
  // Any message into the outgoing queue: header type, body, and a station
  // address for the master's bridge (0: none).
  bool Post(uint8_t type, std::span<const uint8_t> body, uint16_t address = 0);
  const MailboxServerCounters& Counters() { return port_.Counters(); }

 private:
  uint16_t protocols_;
  MailboxPort port_;
  ObjectDictionary od_;
  std::unique_ptr<CoeServer> coe_;
  std::unique_ptr<FoeServer> foe_;
  std::unique_ptr<SoeServer> soe_;
  std::unique_ptr<EoeServer> eoe_;
  std::unique_ptr<AoeServer> aoe_;
  std::unique_ptr<VoeServer> voe_;
};

// A server for every slave of a segment that has a mailbox, each set as its
// slave's responder; the descriptions are the segment's, in order. Destroy
// it before the segment (it takes the responders back); in threaded mode
// build and destroy it inside WithSegment.
class MailboxServers {
 public:
  MailboxServers(Segment& segment, std::span<const SlaveDescription> slaves);
  ~MailboxServers();
  MailboxServers(const MailboxServers&) = delete;
  MailboxServers& operator=(const MailboxServers&) = delete;
  MailboxServer* Slave(std::size_t slave) { return slave < servers_.size() ? servers_[slave].get() : nullptr; }

 private:
  Segment& segment_;
  std::vector<std::unique_ptr<MailboxServer>> servers_;
};

}  // namespace ecatsim

#endif
