/* The frame pipe of one RPC connection: cuts the connection's byte stream
 * into frames and sends frames back in pieces.
 *
 * A frame is a 16-byte header {byte-order marker, type (1 = data), tag,
 * body size}, words in the sender's order, then the body (a serialised
 * parameter list). The connection server owns one pipe per connection,
 * feeds it on the reactor's read reports (ProcessInputData) and lets it
 * send on write reports (SendData without argument); the command queue
 * takes the received frames out and queues responses (SendData with a
 * blob).
 *
 * A body is read into the pipe's own buffer, which grows with the bytes
 * that have arrived (doubling), never ahead of them, so a header that lies
 * about its size costs nothing; a header announcing more than
 * kPipeMaxBodySize closes the connection at once. The complete body becomes
 * the frame's blob without a copy. The buffer and the complete frames count
 * against the request budgets below. A dropped header (another
 * type, or size 0) is skipped and reading goes on with the bytes behind it.
 *
 * Threads and locks: ProcessInputData and the received frames belong to the
 * reactor thread under the connection server's lock (and the command
 * queue's, which takes the frames). The output lock (recursive) guards the
 * output queue; it is taken before the reactor's own lock (PostData). */
#ifndef ECATMRPC_PIPE_ECAT_PIPE_H
#define ECATMRPC_PIPE_ECAT_PIPE_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "serialize/ecat_serialize.h"
#include "socket/fsocket.h"

constexpr uint32_t kPipeHeaderSize = 16;
constexpr uint32_t kPipeFrameData = 1;
constexpr uint32_t kPipeFrameKeepAlive = 2;
/* Body bytes posted per write report. */
constexpr uint32_t kPipePieceSize = 1440;
/* The largest body accepted: far above any real request (a whole ENI or
 * project text fits; longer loads go in pieces). */
constexpr uint32_t kPipeMaxBodySize = 64u << 20;
/* Request budgets: the body bytes a connection's frames hold, counted from
 * the header of the frame being read (as announced) until their commands
 * have run, and their number. A frame starts only when it keeps its
 * connection within kRpcRequestBytesPerConnection (one largest frame and
 * 256 KiB) and kRpcQueuePerChannel frames, and within either the
 * connection's own allowance kRpcRequestBytesFree (256 KiB), or the pool
 * of kRpcRequestBytesTotal (64 MiB) for all connections, or the whole pool
 * when no other connection holds anything (a largest frame always gets in
 * in turn). Once all hold kRpcQueueTotal frames, only connections with none
 * start one. Otherwise the frame waits in the channel, which is not read
 * (TCP holds the client back) until commands have run. */
constexpr uint64_t kRpcRequestBytesPerConnection = uint64_t{kPipeMaxBodySize} + (256u << 10);
constexpr uint64_t kRpcRequestBytesFree = 256u << 10;
constexpr uint64_t kRpcRequestBytesTotal = 64u << 20;
constexpr uint32_t kRpcQueuePerChannel = 256;
constexpr uint32_t kRpcQueueTotal = 2048;
/* Answer budgets: bytes of answers queued and not yet sent. A command runs
 * only when its answer, as large as its request at most (in-out arrays come
 * back as sent) plus what the server builds, keeps its connection within
 * kRpcAnswerBytesPerConnection (4 MiB; a larger answer only when nothing of
 * the connection is unsent) and all connections within
 * kRpcAnswerBytesTotal (64 MiB; a larger one only when nothing is unsent at
 * all); a connection with nothing unsent always gets an answer of up to
 * kRpcAnswerBytesFree (256 KiB). Otherwise the command waits until clients
 * have read. */
constexpr uint64_t kRpcAnswerBytesPerConnection = 4u << 20;
constexpr uint64_t kRpcAnswerBytesTotal = 64u << 20;
constexpr uint64_t kRpcAnswerBytesFree = 256u << 10;
/* The body buffer starts this large (or as large as the body) and doubles. */
constexpr uint32_t kPipeBodyStartSize = 4096;
/* A body buffer above this size is freed once its frame is complete, so an
 * idle connection does not keep a large one. */
constexpr uint32_t kPipeBodyKeptSize = 64u << 10;

/* Bytes and frames held by requests: one connection's, or all of a
 * server's. Shared by the pipe and the commands made of its frames, which
 * may outlive it. */
struct EcatHeldRequests {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint32_t> frames{0};
};

/* One complete frame's share of its connection's and the server's held
 * requests, given back when the command made of it is done (or dropped). */
class CEcatRequestCharge {
 public:
  CEcatRequestCharge(std::shared_ptr<EcatHeldRequests> own, std::shared_ptr<EcatHeldRequests> total, uint64_t bytes);
  ~CEcatRequestCharge();
  CEcatRequestCharge(const CEcatRequestCharge&) = delete;
  CEcatRequestCharge& operator=(const CEcatRequestCharge&) = delete;
  uint64_t Bytes() const { return bytes_; }

 private:
  std::shared_ptr<EcatHeldRequests> own_;
  std::shared_ptr<EcatHeldRequests> total_;
  const uint64_t bytes_;
};

/* The 16-byte frame header, in the sender's byte order. */
struct EcatPipeHeader {
  uint32_t marker;
  uint32_t type;
  uint32_t tag;
  uint32_t size;
};
static_assert(sizeof(EcatPipeHeader) == kPipeHeaderSize, "a frame header is 16 bytes");

class CEcatPipe {
 public:
  struct ReceivedFrame {
    uint32_t tag;
    CEcatBlob* body; /* one count held by the pipe */
    std::shared_ptr<CEcatRequestCharge> charge;
  };

  explicit CEcatPipe(uint32_t channelId);
  ~CEcatPipe();
  CEcatPipe(const CEcatPipe&) = delete;
  CEcatPipe& operator=(const CEcatPipe&) = delete;

  /* The reactor through which the pipe reads, posts and closes; set by the
   * owner before use. */
  void SetSocketThread(CSocketThread* socketThread) { socketThread_ = socketThread; }

  /* Takes whole headers and body bytes out of the channel's bytesWaiting
   * received bytes; complete frames are appended to the received frames. A
   * header is taken only when at least one byte stands behind it. Nothing
   * more is taken while the request budgets say no (MayTake): the rest
   * waits in the channel. 1 when anything was taken, else 0. A failed take,
   * a failed allocation or a size above kPipeMaxBodySize closes the channel
   * (0; the partly read frame is lost and nothing more is read). */
  uint32_t ProcessInputData(uint32_t bytesWaiting);
  /* Whether the request budgets let the pipe take more input now (a body
   * being read always may). Reactor thread. */
  bool MayTake() const;
  /* The server's count of all connections' held requests (before use). */
  void SetRequestTotal(std::shared_ptr<EcatHeldRequests> total) { heldTotal_ = std::move(total); }
  /* Complete requests of this connection waiting their turn or running
   * (the frame being read is none). Any thread. */
  uint32_t CommandsHeld() const {
    const uint32_t frames = held_->frames.load(std::memory_order_relaxed);
    return reading_.load(std::memory_order_relaxed) && frames != 0 ? frames - 1 : frames;
  }

  /* Queues a data frame with the blob as its body (its count raised while
   * queued; the body is posted from it, never copied) and sends what the
   * channel takes. 1; 0 when the queue cannot grow (nothing queued). */
  uint32_t SendData(CEcatBlob* blob, uint32_t tag);
  /* Sends headers and body pieces of at most 1440 bytes, front frame
   * first, while the channel takes them whole; what it cannot take stays
   * for the next call. 1 when something was posted. */
  uint32_t SendData();
  /* Posts a bare keep-alive header {0, 2, 0, 0} outside the queue; the
   * reactor's result (0 posted). */
  int32_t SendDummy();

  /* Drops the received frames, the output queue and the body buffer. */
  void ReleaseAll();
  void ResetData() { ReleaseAll(); }

  /* Received frames, oldest first. TakeFrame removes one and hands its body
   * (with the pipe's count) to the caller; null for a bad index. */
  uint32_t GetFrameCount() const { return static_cast<uint32_t>(received_.size()); }
  const ReceivedFrame& GetFrame(uint32_t index) const { return received_[index]; }
  CEcatBlob* TakeFrame(uint32_t index, uint32_t* tag);
  /* The same with the frame's share of the held requests, which the caller
   * keeps until the frame's command is done. */
  CEcatBlob* TakeFrame(uint32_t index, uint32_t* tag, std::shared_ptr<CEcatRequestCharge>* charge);

  uint32_t GetChannelId() const { return channelId_; }
  /* The client's IPv4 address, network order (0 unknown); set by the owner. */
  uint32_t GetPeer() const { return peer_; }
  void SetPeer(uint32_t peer) { peer_ = peer; }
  uint64_t GetLastActivity() const { return lastActivity_; }
  /* When the connection last showed life (its making, a frame complete, 64
   * KiB more of a frame being read, answer bytes taken by the channel, an
   * answer queued): the idle time counts from here. Any thread. */
  uint64_t GetLastCommand() const { return lastCommand_.load(std::memory_order_relaxed); }
  /* Frames queued or being sent. */
  size_t GetOutputCount();
  /* Bytes of queued frames (headers and bodies) not yet posted. */
  uint64_t GetUnsentBytes() const { return unsent_.load(std::memory_order_relaxed); }
  /* A count all pipes of one server add their unsent bytes to (before use). */
  void SetUnsentTotal(std::shared_ptr<std::atomic<uint64_t>> total) { unsentTotal_ = std::move(total); }
  /* Bytes the body buffer holds allocated now. */
  uint32_t GetBodyCapacity() const { return bodyCapacity_; }

 private:
  struct OutputItem {
    bool headerPending = true;
    uint32_t bodySent = 0;
    EcatPipeHeader header{};
    CEcatBlob* blob = nullptr;
    ~OutputItem() {
      if (blob != nullptr) blob->Release();
    }
  };

  /* Adds (or, negative, takes) bytes to the unsent counts. */
  void CountUnsent(int64_t bytes);
  /* Closes the channel after a failure; nothing more is read. */
  uint32_t Fail();
  /* Grows the body buffer to hold at least needed bytes. */
  bool GrowBody(uint32_t needed);
  void FreeBody();
  /* The body read completely: it becomes a received frame with its charge.
   * False when that cannot be made. */
  bool CompleteFrame();
  /* The frame being read gives its share back (moved to a complete frame,
   * or dropped). */
  void ReleaseCharge();
  /* The connection shows life now (GetLastCommand). */
  void Alive();
  /* Whether the request budgets let a frame of size body bytes start. */
  bool MayStart(uint32_t size) const;

  uint8_t state_ = 1; /* 1 header expected, 0 reading a body */
  bool failed_ = false;
  CSocketThread* socketThread_ = nullptr;
  std::vector<ReceivedFrame> received_;
  std::deque<std::shared_ptr<OutputItem>> output_;
  uint64_t lastActivity_;
  std::atomic<uint64_t> lastCommand_;
  const uint32_t channelId_;
  uint32_t peer_ = 0;
  uint32_t bodyReceived_ = 0;
  uint32_t bodyExpected_ = 0;
  uint8_t* body_ = nullptr;
  uint32_t bodyCapacity_ = 0;
  uint32_t currentTag_ = 0;
  uint32_t marker_ = 0;
  std::recursive_mutex outputLock_;
  std::atomic<uint64_t> unsent_{0};
  std::shared_ptr<std::atomic<uint64_t>> unsentTotal_;
  std::shared_ptr<EcatHeldRequests> held_ = std::make_shared<EcatHeldRequests>();
  std::shared_ptr<EcatHeldRequests> heldTotal_;
  /* The frame being read's share, from its header on. */
  std::shared_ptr<CEcatRequestCharge> charge_;
  /* Whether charge_ holds one (CommandsHeld leaves it out). */
  std::atomic<bool> reading_{false};
  /* The body size of a frame left waiting by the budgets (0: none). */
  uint32_t waitingSize_ = 0;
};

#endif
