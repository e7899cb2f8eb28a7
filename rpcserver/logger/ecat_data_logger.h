/* The frame data logger of the remote-access server (CDataLoggerEx): records
 * the frames the master sends and receives into ".emlog" files, on a
 * client's request (codes 99, 100, 101, 111).
 *
 * The master copies every frame into the next 1528-byte slot of the logger's
 * buffer of 2000 slots: an 8-byte time stamp (0: slot free), a 2-byte
 * length L and L bytes of record. The stamp is the hand-over mark: the
 * master writes it last with release ordering, the logger thread reads it
 * with acquire ordering, copies the slot out and frees it by storing 0 with
 * release ordering. The logger thread is the buffer's only reader.
 *
 * File: 28 bytes of header (the first record's stamp minus 1000, then 20
 * fixed bytes), then records of 10 + L bytes (stamp, length, frame), little
 * endian. Options thin the frames out (decimation), end the file at a
 * duration or (with a trigger) a frame count, rotating over 100 files
 * "logmqel000.emlog" ... "logmqel099.emlog" in multi-file mode, end the
 * whole run at a full size limit (multi-file too), and hold the recording back
 * until a condition on a process-image variable comes true, keeping the N
 * frames before it.
 *
 * The logger reaches the operating system and the master only through its
 * host operations, which the master binding supplies
 * (CRPCExecutorUserToUser, rpc_logger_host.cpp).
 *
 * Threads: StartLogginEx and StopLoggin run on the server's job thread under
 * the executor lock (or the host's thread under the same lock); the logger
 * thread owns the file, the file name and the slot copy while it runs. The
 * active mark is read by any thread. */
#ifndef ECATMRPC_LOGGER_ECAT_DATA_LOGGER_H
#define ECATMRPC_LOGGER_ECAT_DATA_LOGGER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

constexpr uint32_t kDataLoggerSlotSize = 1528;
constexpr uint32_t kDataLoggerSlots = 2000;
constexpr uint32_t kDataLoggerBufferSize = kDataLoggerSlotSize * kDataLoggerSlots;
static_assert(kDataLoggerBufferSize == 3056000u, "the buffer handed to the master");
/* Offsets of a slot: stamp, length, record. */
constexpr uint32_t kDataLoggerLengthAt = 8;
constexpr uint32_t kDataLoggerRecordAt = 10;
/* Largest L a slot holds. */
constexpr uint32_t kDataLoggerMaxLength = kDataLoggerSlotSize - kDataLoggerRecordAt;
constexpr uint32_t kDataLoggerHeaderSize = 28;
/* The header's fixed bytes behind the stamp. */
extern const uint8_t kDataLoggerHeaderTail[20];
/* The header's stamp is the first record's minus this. */
constexpr uint64_t kDataLoggerHeaderLead = 1000;
constexpr uint32_t kDataLoggerFileCount = 100;
/* Longest file name or pattern (characters, the NUL not counted). */
constexpr size_t kDataLoggerMaxPath = 255;
/* Options: bits 0 to 6 the trigger operator, bit 7 multi-file mode. */
constexpr uint8_t kDataLoggerOperatorMask = 0x7F;
constexpr uint8_t kDataLoggerMultiFile = 0x80;
/* The wait of a stop for the logger thread's confirmation. */
constexpr uint64_t kDataLoggerExitWaitNs = 10000000000ull;
/* The pause of the logger thread when no frame is ready. */
constexpr uint64_t kDataLoggerIdleNs = 1000000ull;

/* Trigger data types (object-dictionary codes) and operators. */
enum DataLoggerType : uint8_t {
  kTriggerBoolean = 1,
  kTriggerInteger8 = 2,
  kTriggerInteger16 = 3,
  kTriggerInteger32 = 4,
  kTriggerUnsigned8 = 5,
  kTriggerUnsigned16 = 6,
  kTriggerUnsigned32 = 7,
  kTriggerReal32 = 8,
  kTriggerReal64 = 17,
  kTriggerInteger64 = 21,
  kTriggerUnsigned64 = 27,
};
enum DataLoggerOperator : uint8_t {
  kTriggerEqual = 1,
  kTriggerNotEqual = 2,
  kTriggerLess = 3,
  kTriggerGreater = 4,
  kTriggerLessOrEqual = 5,
  kTriggerGreaterOrEqual = 6,
  kTriggerNotANumber = 7,
};

/* Bits the trigger reads for a type; 0 for a type it does not know. */
uint32_t DataLoggerTypeBits(uint8_t type);
/* Whether value (the variable's bits, zero-extended, in this machine's
 * order) compared with reference (8 bytes as given) by the operator holds.
 * Unknown types and operators never hold; BOOLEAN knows only 1 and 2;
 * operator 7 only REAL32 and REAL64. */
bool DataLoggerConditionHolds(uint8_t type, uint8_t op, const uint8_t value[8], const uint8_t reference[8]);

/* name := pattern with the index in the conversion "%[0][width]u" that
 * starts at indexAt (-1: none); every other character is copied as it is,
 * a '%' too. false when the name would be longer than kDataLoggerMaxPath. */
bool DataLoggerFormatName(const char* pattern, int32_t indexAt, uint32_t index, char (&name)[kDataLoggerMaxPath + 1]);

class CDataLoggerEx {
 public:
  CDataLoggerEx() = default;
  virtual ~CDataLoggerEx();
  CDataLoggerEx(const CDataLoggerEx&) = delete;
  CDataLoggerEx& operator=(const CDataLoggerEx&) = delete;

  /* Starts a logging run of master (a run still going is stopped first):
   * mode goes to the master's data logging; decimation n writes every n-th
   * frame (0, 1: all); durationMs, sizeLimit (bytes per file) 0: none;
   * preTrigger N frames kept before the trigger and written after it;
   * dataType, options (operator bits 0-6, 0 no trigger; bit 7 multi-file),
   * bitOffset and imageSelector (non-zero inputs, 0 outputs) the trigger;
   * reference 8 bytes or null; fileName null for "logmqel.emlog" (or
   * "logmqel%03u.emlog") in the master's folder, else the name (the pattern
   * in multi-file mode).
   * 0, or: the master's failure reading its state; 0x803A master not
   * started; 0x802F a run still active; 0x8509 buffers of an earlier run
   * present; the folder name's failure; 0x8050 empty folder or file not
   * opened; 0x8027 a name over 255 characters; 0x8001 buffers not
   * allocated; the thread start's failure; the master's refusal to feed.
   * The master's feed starts before the file is opened (a refusal leaves
   * the file alone). A failure leaves no run, no file open, no buffer and
   * no feed of its own. */
  uint32_t StartLogginEx(uint32_t master, uint8_t mode, uint32_t decimation, uint32_t durationMs, uint32_t sizeLimit,
                         uint32_t preTrigger, uint8_t dataType, uint8_t options, uint16_t bitOffset,
                         uint8_t imageSelector, const uint8_t* reference, const char* fileName);
  /* StartLogginEx with every other setting 0 and no file name. */
  uint32_t StartLoggin(uint32_t master, uint8_t mode);
  /* Asks the logger thread to end and waits for it (at most 10 s, then it is
   * cancelled and its finish made here); a thread that ended its run by
   * itself is waited for too. 0. */
  uint32_t StopLoggin();
  /* 1 while a run exists. */
  uint8_t IsLoggingActive() const { return active_.load(std::memory_order_acquire); }

  /* The logger thread's body (argument: the logger). */
  static void* DataLoggerThread(void* logger);

 protected:
  /* ---- host operations (rpc_logger_host.cpp) */
  /* Starts the logger thread running function(argument). 0, or a code. */
  virtual uint32_t DataLoggerStartThread(void* (*function)(void*), void* argument) = 0;
  /* Waits for the thread's confirmation; 0 when it came, else the wait's
   * failure after the thread was cancelled and has ended. */
  virtual uint32_t DataLoggerWaitThreadExit() = 0;
  virtual void DataLoggerSetExitEvent() = 0;
  virtual void DataLoggerConfirmExit() = 0;
  virtual uint8_t DataLoggerCheckExitEvent() = 0;
  /* Whether the master runs (the master's EcatIsMasterStarted). */
  virtual uint32_t EcatIsMasterStarted(uint32_t master, uint8_t* started) = 0;
  virtual uint32_t EcatTimerNsGetCurTimeStamp(uint64_t* ns) = 0;
  virtual uint32_t EcatTimerNsSleep(uint64_t ns) = 0;
  virtual uint32_t EcatStartDataLogging(uint32_t master, uint8_t* buffer, uint32_t size, uint8_t mode) = 0;
  virtual uint32_t EcatStopDataLogging(uint32_t master) = 0;
  virtual uint32_t EcatIsDataLoggingStarted(uint32_t master, uint8_t* started) = 0;
  virtual uint32_t EcatGetVariable(const void* source, void* destination, uint16_t bitSize, uint16_t bitOffset) = 0;
  virtual uint32_t EcatGetMasterFolderName(uint32_t master, char* buffer, uint16_t* length) = 0;
  virtual uint32_t EcatStartReadInputs(uint32_t master, uint8_t** image, uint16_t* size) = 0;
  virtual uint32_t EcatDoneReadInputs(uint32_t master) = 0;
  /* length bytes of the output image from byte offset, read without
   * touching the application's output watchdog. */
  virtual uint32_t DataLoggerReadOutputs(uint32_t master, uint32_t offset, uint8_t* buffer, uint32_t length) = 0;
  virtual void* EcatGenericFileOpen(const char* name, const char* mode) = 0;
  virtual uint32_t EcatGenericFileWrite(void* file, const void* data, uint32_t length) = 0;
  virtual void EcatGenericFileClose(void* file) = 0;

 private:
  /* What the thread does next after a frame or a check. */
  enum class Step { kGoOn, kFileDone, kFinish };

  void LogFrames();
  Step Checks();
  /* The next filled slot copied out and freed; false without one. */
  bool TakeFrame();
  bool Decimated();
  /* The frame taken: past the decimation, kept for the pre-trigger store
   * while armed, else written and counted. False when the write failed. */
  bool KeepFrame();
  bool FrameLimitReached() const;
  /* false when the file's write failed (the run then ends). */
  bool WriteRecord(const uint8_t* slot);
  bool WritePiece(const void* data, uint32_t length);
  /* 0 and disarmed when the condition came true; 0x850C when not armed or
   * the image is not readable. */
  uint32_t DataLoggerCheckCondition();
  /* Writes the pre-trigger frames, oldest first. */
  bool FlushPreTrigger();
  uint32_t DataLoggerPreStorageAddFrame(const uint8_t* slot);
  uint32_t DataLoggerPreStorageRemoveFromHead(uint8_t** slot, uint32_t* length);
  /* The next file of a multi-file run. */
  uint32_t RestartDataLogger();
  /* File name of the first file; 0 or a code. */
  uint32_t ChooseFileName(const char* fileName, uint8_t multiFile);
  uint64_t Now();
  /* Finish: the run's feed stopped, buffers freed, file closed, active
   * cleared. */
  void FinishRun();
  void FreeBuffers();

  std::atomic<uint8_t> active_{0};
  /* This run started the master's feed (only then does it stop it). */
  uint8_t feedStarted_ = 0;
  /* A logger thread was started and not yet waited for (job thread). */
  uint8_t threadStarted_ = 0;
  uint8_t* buffer_ = nullptr;
  uint8_t* preStore_ = nullptr;
  uint32_t preCapacity_ = 0, preCount_ = 0, preHead_ = 0;
  uint32_t frameLimit_ = 0, framesWritten_ = 0;
  uint8_t armed_ = 0;
  uint32_t master_ = 0;
  uint32_t fileCount_ = 0, fileIndex_ = 0;
  char filePattern_[kDataLoggerMaxPath + 1] = {};
  int32_t patternIndexAt_ = -1; /* where the index's conversion starts */
  char fileName_[kDataLoggerMaxPath + 1] = {};
  void* file_ = nullptr;
  uint32_t decimation_ = 0, decimationCounter_ = 0;
  uint64_t durationNs_ = 0, endNs_ = 0;
  uint64_t sizeLimit_ = 0, bytesWritten_ = 0;
  uint8_t dataType_ = 0, operator_ = 0, imageSelector_ = 0;
  uint16_t bitOffset_ = 0;
  uint8_t reference_[8] = {};
  /* Logger thread only. */
  uint32_t readOffset_ = 0;
  uint8_t headerWritten_ = 0;
  uint8_t slot_[kDataLoggerSlotSize] = {};
};

#endif
