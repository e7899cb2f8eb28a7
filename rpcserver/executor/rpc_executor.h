/* The command queue and dispatcher of the remote-access server, and the
 * handle table through which clients name masters and other objects by
 * small numbers.
 *
 * The connection server hands each connection's pipe to AddRPCCommand on
 * the reactor thread when new frames are complete; the frames become
 * command records, queued oldest first behind {channel id, record}. The job
 * thread calls Run once per pass: it takes the front record, checks its
 * standard arguments, asks the host's command callback, calls the code's
 * handler, and sends the response through the connection server.
 *
 * Bounds: the pipes' request budgets (ecat_pipe.h) bound what is queued: a
 * connection over them is not read until its commands have run. Each queued
 * command keeps its request's share of the budget until it is done.
 *
 * A command runs only when its answer, sized from its request, fits the
 * connection server's answer budgets (CEcatServer::MayAnswer): a client
 * that reads nothing stops being served, the others go on.
 *
 * A chunked configuration load (code 1) a connection opened and has not
 * finished is remembered with it; when the connection goes, a drop queued
 * behind its last command ends the load, so the master stays as it was and
 * another client's load is taken at once (not refused with 0x802B until the
 * master's own time-out).
 *
 * Locks: the small queue lock guards the queue and its counts; the reactor
 * thread takes only it (under the connection server's lock), never the
 * executor lock, so arriving frames never wait for a running command. The
 * executor lock (recursive) guards the callback and is held while a command
 * runs, including the handler's calls, except while the command waits for
 * the master in WaitServing (other connections' commands run meanwhile).
 * The response is built, serialised and queued on the pipe after the
 * executor lock is let go; sending takes the server's small pipe-table
 * lock, then the pipe's output lock and the reactor's lock, never the
 * connection server's lock. */
#ifndef ECATMRPC_EXECUTOR_RPC_EXECUTOR_H
#define ECATMRPC_EXECUTOR_RPC_EXECUTOR_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "binding/ecat_bound_functions.h"
#include "ecatmqel/ecat_result.h"
#include "pipe/ecat_pipe.h"
#include "serialize/ecat_serialize.h"

class CEcatPipe;
class CEcatServer;

/* Codes above this have no handler. */
constexpr uint32_t kRpcMaxCommandCode = 128;
/* An answer's bytes beyond its request's: the return value, and room for
 * server-built arrays of the usual sizes (larger ones are counted once
 * built). */
constexpr uint64_t kRpcAnswerOverhead = 4096;
/* Wrong guesses of a user or password (codes 103, 104, 113 answered
 * 0x8202) hold the next checks from the same client address back, over
 * any of its connections (a new connection per guess gains nothing): 50 ms
 * after the first, doubling per further one up to 3.2 s; a right one ends
 * it. A held check keeps its connection's later commands behind it; other
 * commands and other addresses are not held. The table keeps
 * kRpcGuessAddresses addresses, dropping the one quiet longest. The check
 * itself runs beside the job thread, one at a time, at most
 * kRpcCheckAsideMs before the job thread waits for it. */
constexpr uint32_t kRpcGuessBackOffFirstMs = 50;
constexpr uint32_t kRpcGuessBackOffMaxMs = 3200;
constexpr size_t kRpcGuessAddresses = 256;
constexpr uint32_t kRpcCheckAsideMs = 60000;
/* Return value of a request without a readable code or result parameter. */
constexpr uint32_t kRpcMalformedRequest = 0xFFFFFFFF;
/* How long one poll of a wait (WaitServing) may block: the job thread's
 * pace. */
constexpr uint32_t kRpcWaitSliceMs = 1;

/* The host's filter: the command code, 0 refuses the command. */
typedef uint8_t (*EcatRpcCommandCallback)(uint16_t code);

/* Kinds of the handle table: each object type its own, so an index given
 * out for one type is never taken as another. */
enum EcatObjectStorageObjectTypes : uint32_t {
  kEcatObjectMaster = 0,          /* the master's 32-bit handle */
  kEcatObjectSlaveOD = 1,         /* EcatSlaveOD* */
  kEcatObjectRawCommand = 2,      /* a raw command of the master */
  kEcatObjectMailboxRequest = 3,  /* EcatMailboxRequest* */
};

/* Masters are 32-bit handles, the other objects the master's pointers. */
typedef uintptr_t EcatObjectHandle;

/* Handle table: indices 1, 2, ... given out once each, never reused. The
 * three arrays keep one entry spare, start with room for 4 entries and
 * double when an append would use the spare one. One thread at a time (the
 * job thread, under the executor lock). */
class CEcatObjectStorage {
 public:
  static constexpr uint32_t kInitialCapacity = 4;

  CEcatObjectStorage() = default;
  ~CEcatObjectStorage();
  CEcatObjectStorage(const CEcatObjectStorage&) = delete;
  CEcatObjectStorage& operator=(const CEcatObjectStorage&) = delete;

  /* *index := the index of the handle stored with this kind, or of a new
   * entry under the next index. 0; 0x8001 when the arrays cannot grow (the
   * table is unchanged, *index 0); 0x8015 for a null index. */
  uint32_t Handle2Index(EcatObjectHandle handle, uint32_t kind, uint32_t* index);
  /* The same for an object of a master (its handle as owner): freeing the
   * master releases the entry with it (ReleaseOwnedBy). */
  uint32_t Handle2Index(EcatObjectHandle handle, uint32_t kind, uint32_t* index, EcatObjectHandle owner);
  /* The handle stored under index with this kind; 0 when the index is not
   * stored or was given out for another kind. */
  EcatObjectHandle Index2Handle(uint32_t index, uint32_t kind) const;
  /* Removes the handle's entry of this kind; nothing when there is none. */
  void ReleaseHandle(EcatObjectHandle handle, uint32_t kind);
  /* Removes the entries of every object owned by owner. */
  void ReleaseOwnedBy(EcatObjectHandle owner);

  uint32_t Count() const { return count_; }
  uint32_t Capacity() const { return capacity_; }

 private:
  bool Grow();
  void RemoveAt(uint32_t at);

  uint32_t lastIndex_ = 0;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  uint32_t* indices_ = nullptr;
  EcatObjectHandle* handles_ = nullptr;
  uint32_t* kinds_ = nullptr;
  EcatObjectHandle* owners_ = nullptr;  /* 0: no owner */
};

class CRPCExecutor {
 public:
  CRPCExecutor() = default;
  virtual ~CRPCExecutor() = default;
  CRPCExecutor(const CRPCExecutor&) = delete;
  CRPCExecutor& operator=(const CRPCExecutor&) = delete;

  /* Reactor thread, connection server's lock held: takes every received
   * frame out of the pipe, oldest first, and queues it as a command of the
   * pipe's channel. Frames beyond the connection's or the queue's bound are
   * dropped. The number of frames refused: 0 when all were queued; the
   * caller closes a connection that was refused any. */
  virtual uint32_t AddRPCCommand(CEcatPipe& pipe);
  virtual void Start() {}
  virtual void Stop() {}
  /* Job thread: runs the front command and sends its response on its
   * channel (dropped when the connection is gone). 1 when a command ran, 0
   * with the queue empty. */
  virtual uint32_t Run(CEcatServer& server);
  /* 0 lets the command go on; anything else refuses it (result 0x8002). */
  virtual uint32_t PreProcessCommand(CRPCCommand& command);
  virtual uint32_t SetCommandCallback(EcatRpcCommandCallback callback);
  virtual EcatRpcCommandCallback GetCommandCallback();
  /* Checks the standard arguments, asks the callback and calls the code's
   * handler; the response's return value. The result (custom parameter 1)
   * is written in place. */
  virtual uint32_t ProcessCommand(CRPCCommand& command);

  /* Chunked configuration loads by connection. The handler of code 1,
   * executor lock held, after the master answered a chunk (cookie: the one
   * it came back with): a non-final chunk taken keeps the load open under
   * its cookie for the running command's connection; a final chunk taken,
   * or a chunk refused as no XML (the master ended the load), forgets it;
   * other refusals leave it (the load may still be open). Nothing outside
   * Run (no connection). */
  void NoteChunkLoad(uint32_t master, uint8_t final, uint32_t code, uint32_t cookie);
  /* The connection server, when a connection goes: its open loads are
   * dropped once the commands it queued have run (a drop entry queued
   * behind them, beyond the queue's bounds). */
  void ConnectionClosed(uint32_t channelId);
  /* Executor lock held: drops every open load (the server stops). */
  void DropChunkLoads();
  /* Executor lock held: forgets the loads of a freed master. */
  void ForgetChunkLoads(uint32_t master);
  /* Loads remembered as open, for all connections. */
  size_t OpenChunkLoads();

  /* Commands waiting (for all connections, or for one). */
  size_t QueuedCount();
  uint32_t QueuedCount(uint32_t channelId);

  std::recursive_mutex& Lock() { return lock_; }
  CEcatObjectStorage& Objects() { return objects_; }

  /* Inside a handler, executor lock held: calls poll(kRpcWaitSliceMs) until
   * it answers anything but 0x8018, boundMs have passed or EndWaits ends
   * the wait (0x8018 then); poll's last answer. poll runs without the
   * executor lock when the command came through Run: the reactor queues
   * frames meanwhile, and between polls one queued command of another
   * connection runs, unless it waits or blocks itself or frees what a
   * waiting command may use (RunsBesideAWait); commands of the waiting
   * connection keep their order behind it. Elsewhere (a command run
   * directly, or one run beside a wait) poll keeps the lock and nothing
   * else runs. */
  template <typename Poll>
  uint32_t WaitServing(uint32_t boundMs, Poll poll) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    uint32_t depth = 0;
    const bool serving = BeginWait(&depth);
    uint32_t code;
    for (;;) {
      code = poll(kRpcWaitSliceMs);
      if (code != ECAT_E_CALLTIMEOUT || endWaits_.load() || std::chrono::steady_clock::now() >= end) break;
      if (serving) RunBeside();
    }
    if (serving) EndWait(depth);
    return code;
  }
  /* A command waits in WaitServing with the lock given up. The master and
   * the objects it uses must then stay (the server object refuses to free
   * its master meanwhile). */
  bool Waiting() const { return waiting_.load(); }
  /* Any thread but the job thread, without the executor lock: ends the
   * wait in progress at its next poll and returns once it has ended; later
   * waits keep the lock until AllowWaits. For a stop. */
  void EndWaits();
  void AllowWaits() { endWaits_.store(false); }

  /* Master slots. The handlers reach the master only through these, on the
   * job thread with the executor lock held. The plain ones forward their
   * arguments unchanged to the master function bound under id and return
   * its code, 0x8004 when it is not bound; the master binding
   * (CRPCExecutorUserToUser) supplies the addresses, the base none. No
   * allocation per call. */
  template <EcatRpcBound id, typename... A>
  uint32_t CallMaster(A... args) {
    const auto function = Bound<id>();
    if (function == nullptr) return ECAT_E_NOTIMPL;
    return function(args...);
  }
  /* The bound function of id, typed; null when it is not bound. */
  template <EcatRpcBound id>
  typename EcatRpcBoundType<id>::type Bound() {
    return reinterpret_cast<typename EcatRpcBoundType<id>::type>(BoundFunction(id));
  }
  /* The address of the function of id, bound on first use; null when the
   * master library or the name is missing. The base binds nothing. */
  virtual void* BoundFunction(EcatRpcBound id);

  /* The slots with behaviour of their own (the base answers 0x8004 to
   * each). Sizes and arrays of the copies are out arguments; a copy is an
   * EcatRPCMalloc block the caller frees. */
  /* 1 when a driver table was found; *driver the table or null (the
   * master's built-in driver). */
  virtual uint32_t GetDriver(tagEcatDriver** driver);
  virtual uint32_t CreateMaster(uint32_t* master);
  virtual uint32_t FreeMaster(uint32_t master);
  /* driver: the table to connect with, null for the master's built-in one. */
  virtual uint32_t ConnectMaster(uint32_t master, uint16_t redundancy, const EcatDrvChar* mainAdapter,
                                 const EcatDrvChar* redundantAdapter, tagEcatDriver* driver);
  /* The two 8-bit values are the request's and are not passed on. */
  virtual uint32_t LoadConfigFromString(uint32_t master, const char* text, uint32_t length, uint8_t final,
                                        uint8_t reserved1, uint8_t reserved2, uint32_t* cookie);
  virtual uint32_t GetMasterVersion(uint32_t* version, uint32_t* build);
  /* flag 1 starts the task library's task on the master, 0 stops it. */
  virtual uint32_t StartTask(uint32_t master, uint8_t flag, const char* name);
  /* The same for a client (code 45), whose names are checked. */
  virtual uint32_t StartClientTask(uint32_t master, uint8_t flag, const char* name);
  /* The frame data logger (codes 99, 111, 100, 101; the base answers
   * 0x8004, rpc_logger_handlers.cpp). */
  virtual uint32_t StartDataLogging(uint32_t master, uint8_t mode);
  virtual uint32_t StartDataLoggingEx(uint32_t master, uint8_t mode, uint32_t decimation, uint32_t durationMs,
                                      uint32_t sizeLimit, uint32_t preTrigger, uint8_t dataType, uint8_t options,
                                      uint16_t bitOffset, uint8_t imageSelector, const uint8_t* reference);
  virtual uint32_t StopDataLogging(uint32_t master);
  virtual uint32_t IsDataLoggingStarted(uint32_t master, uint8_t* started);
  /* A copy of the input image, taken between the master's start and done
   * of an input read. */
  virtual uint32_t StartReadInputs(uint32_t master, uint8_t** array, uint32_t* size);
  virtual uint32_t DoneReadInputs(uint32_t master);
  /* A copy of the output image as last sent (code 40). */
  virtual uint32_t StartWriteOutputs(uint32_t master, uint8_t** array, uint32_t* size);
  /* Writes length bytes of data into the output image. */
  virtual uint32_t DoneWriteOutputs(uint32_t master, const void* data, uint32_t length);
  /* A copy of the output image as last sent (code 88). */
  virtual uint32_t GetOutputsShadow(uint32_t master, uint8_t** array, uint32_t* size);

 protected:
  /* Calls the handler of code (at most kRpcMaxCommandCode, not one of the
   * codes without a command) with the record, its result value and its
   * master value (null for codes 43, 44 and 60); the handler's return value.
   * The rows of the handler families come first (handlers/); a code
   * without a handler yet answers 0x8004. */
  virtual uint32_t HandleCommand(uint32_t code, CRPCCommand& command, _ECAT_VALUE& result, _ECAT_VALUE* master);

  /* One handler per command code, filled as the commands arrive. */
  typedef uint32_t (CRPCExecutor::*Handler)(CRPCCommand& command, _ECAT_VALUE& result, _ECAT_VALUE* master);
  static const Handler kHandlers[kRpcMaxCommandCode + 1];

 private:
  /* A null command: the connection went, drop its open loads. */
  struct Entry {
    uint32_t channelId = 0;
    std::shared_ptr<CRPCCommand> command;
    /* The request's share of its connection's budget, held until done. */
    std::shared_ptr<CEcatRequestCharge> charge;
    /* The answer's size at most, as far as the request tells it. */
    uint64_t answerBytes = 0;
    /* The client's IPv4 address (network order; 0 unknown). */
    uint32_t peer = 0;
  };
  class Hold;

  /* Queue lock: takes out the first command whose connection may be
   * answered (CEcatServer::MayAnswer) and none of whose earlier commands
   * stays queued, with its channel's count; beside a wait, not one of the
   * waiting connection nor one that may not run beside it. */
  bool TakeRunnable(CEcatServer& server, uint32_t heldChannelId, bool besideAWait, Entry* entry);
  /* Executor lock held: runs the command; its return value. */
  uint32_t RunEntry(CEcatServer& server, const Entry& entry);
  /* Executor lock held: ends the load through the master. */
  void DropChunkLoad(uint32_t master, uint32_t cookie);
  /* Executor lock held: drops the connection's open loads. */
  void DropChunkLoadsOf(uint32_t channelId);
  /* Without the executor lock: builds the response and sends it on the
   * command's channel. */
  static void Respond(CEcatServer& server, const Entry& entry, uint32_t returned);
  /* True, with the lock given up (*depth: the holds of Run and
   * ProcessCommand), when the running command came through Run and no
   * other waits. */
  bool BeginWait(uint32_t* depth);
  void EndWait(uint32_t depth);
  /* One queued command that may run while another waits. */
  void RunBeside();
  static bool RunsBesideAWait(CRPCCommand& command);
  /* After a command ran: a wrong guess of a user check backs its client's
   * address off, a right one ends the back-off. Queue lock. */
  void NoteGuess(uint32_t peer, CRPCCommand& command);
  /* Queue lock held: whether the entry is a user check of an address
   * backing off now. */
  bool BackingOff(const Entry& entry, std::chrono::steady_clock::time_point now);
  static bool IsGuess(CRPCCommand& command);

  CEcatObjectStorage objects_;
  std::deque<Entry> queue_;                        /* queue lock */
  std::map<uint32_t, uint32_t> queuedPerChannel_;  /* queue lock */
  struct BackOff {
    uint32_t guesses = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::map<uint32_t, BackOff> backOffs_;  /* by client address; queue lock */
  uint32_t lastServed_ = 0;               /* queue lock */
  /* {channel, master} -> cookie of the open load (executor lock). */
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> chunkLoads_;
  std::mutex queueLock_;
  std::recursive_mutex lock_;
  EcatRpcCommandCallback callback_ = nullptr;
  /* The running command's server and channel (null outside Run), and the
   * holds of the lock by Run and ProcessCommand: the owner's alone. */
  CEcatServer* server_ = nullptr;
  uint32_t channelId_ = 0;
  uint32_t depth_ = 0;
  uint32_t waitingChannelId_ = 0;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> endWaits_{false};
};

#endif
