/* RPC parameter lists of the remote-access server: the shared byte buffer
 * that carries one serialised body (CEcatBlob), the typed values and list
 * entries, the list with its wire form (CSerialize), the command record that
 * holds one request and the response built from it (CRPCCommand), and the
 * process-wide command id generator.
 *
 * A serialised body is the list's items back to back, nothing before,
 * between or after them. One item: parameter id, type (bits 12-15 cleared),
 * direction, the sender's byte-order marker (0 here), item size = 20 + data
 * bytes; then the data bytes. Words are in the sender's byte order; a
 * receiver whose marker differs reverses them (never the marker itself).
 *
 * Threads: lists and records are used by one thread at a time (the reactor
 * thread fills a record, the job thread runs it). Blobs are shared between
 * a pipe, a list and a record, so their count is atomic; the id generator
 * is locked. Nothing here allocates with operator new except the blob
 * record itself (nothrow); bytes, arrays and entries come from the C heap
 * through EcatRPCMalloc and friends, so a failure is a null, never a throw. */
#ifndef ECATMRPC_SERIALIZE_ECAT_SERIALIZE_H
#define ECATMRPC_SERIALIZE_ECAT_SERIALIZE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

/* The server's C-heap allocation functions; arrays that a value owns (flag
 * kRpcTypeOwned) are made and freed with them. */
void* EcatRPCMalloc(size_t size);
void* EcatRPCRealloc(void* block, size_t size);
void EcatRPCFree(void* block);

/* Value types (low 8 bits of a value's type word). */
enum : uint32_t {
  kRpcTypeNone = 0,      /* what a received item of an unknown type becomes */
  kRpcTypeUInt32 = 1,    /* results and most arguments */
  kRpcTypeHeader = 2,    /* request header values, command codes */
  kRpcTypeObject = 3,    /* index of the handle table */
  kRpcTypeText = 17,     /* 8-bit text with its NUL */
  kRpcTypeWideText = 18, /* 16-bit text with its 16-bit NUL */
  kRpcTypeBytes = 19,
  kRpcTypeArray16 = 20,
  kRpcTypeArray32 = 21,
  kRpcTypeArray64 = 22,
};
constexpr uint32_t kRpcTypeMask = 0xFF;
/* Bit 8 on an array type: the server provides the array (the request item
 * carries no data). */
constexpr uint32_t kRpcTypeServerArray = 0x100;
/* Bits 12-15 are local and never travel; 0x1000: the value owns its array. */
constexpr uint32_t kRpcTypeLocalFlags = 0xF000;
constexpr uint32_t kRpcTypeOwned = 0x1000;

/* Directions. */
enum : uint32_t { kRpcDirIn = 1, kRpcDirOut = 2, kRpcDirInOut = 3 };

/* Parameter ids. */
enum : uint32_t {
  kRpcIdName = 0,
  kRpcIdCmdId = 1,
  kRpcIdCmdType = 2,
  kRpcIdReturn = 3,
  kRpcIdError = 4,
  kRpcIdCustom = 5, /* custom parameter N has id 5 + N */
  kRpcIdTimeout = 0x7FFFFFFF,
};
constexpr uint32_t kRpcCmdTypeRequest = 1;
constexpr uint32_t kRpcDefaultTimeout = 20000;
constexpr uint32_t kRpcNoResponse = 0xFFFFFFFF; /* return value of SetFailed */
constexpr uint32_t kRpcItemHeaderSize = 20;
constexpr uint32_t kRpcListBlobCapacity = 1024;
/* A blob of at least this many bytes, freed, trims the C heap: a client's
 * large request or answer leaves nothing resident behind it. */
constexpr uint32_t kRpcTrimAfterBytes = 1u << 20;
constexpr int32_t kRpcListGrowth = 8;

/* One typed value. The value word holds the number (types 1-3), the length
 * in bytes (types 19-22) or, through text, the text's address (17, 18; 16-bit
 * characters for 18). It is pointer-sized on 64-bit builds so an address is
 * never cut to 32 bits; on the 32-bit target the record is five words. */
struct _ECAT_VALUE {
  uint32_t type;
  uint32_t direction;
  union {
    uint32_t value;
    char* text;
  };
  uint32_t length; /* types 19-22: the length in bytes again */
  void* pointer;   /* types 19-22: the array */
};

struct _ECAT_VALUE_EX {
  uint32_t id;
  _ECAT_VALUE value;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(_ECAT_VALUE) == 20, "a value is five 32-bit words");
static_assert(offsetof(_ECAT_VALUE, value) == 8 && offsetof(_ECAT_VALUE, length) == 12 &&
                  offsetof(_ECAT_VALUE, pointer) == 16,
              "value layout");
static_assert(sizeof(_ECAT_VALUE_EX) == 24, "an entry is the id and a value");
#endif

/* Counted shared byte buffer. Made with new (std::nothrow); the holder that
 * brings the count to 0 frees the bytes and the blob (Release). */
class CEcatBlob {
 public:
  CEcatBlob(const CEcatBlob&) = delete;
  CEcatBlob& operator=(const CEcatBlob&) = delete;

  /* A blob with room for capacity bytes (none: capacity 0), size 0, count
   * 1; null when either allocation fails. */
  static CEcatBlob* Create(uint32_t capacity);
  /* A blob copying size bytes into an allocation of exactly that length,
   * count 1; null when an allocation fails. */
  static CEcatBlob* FromBytes(const void* bytes, uint32_t size);
  /* A blob taking over data (an EcatRPCMalloc block of exactly size bytes,
   * freed with the blob), count 1; null, data untouched, when the blob
   * cannot be made. */
  static CEcatBlob* Adopt(uint8_t* data, uint32_t size);

  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  /* Takes one count away; the last one frees the blob. */
  void Release();
  /* Reallocates the bytes to exactly capacity (size cut to it); false and
   * nothing changed when that fails. */
  bool SetCapacity(uint32_t capacity);

  uint32_t RefCount() const { return refCount_.load(); }
  uint32_t Size() const { return size_; }
  uint32_t Capacity() const { return capacity_; }
  uint8_t* Data() const { return data_; }
  void SetSize(uint32_t size) { size_ = size <= capacity_ ? size : capacity_; }

 private:
  CEcatBlob() = default;
  ~CEcatBlob();

  std::atomic<uint32_t> refCount_{0};
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint8_t* data_ = nullptr;
};

/* A parameter list and its serialised form. */
class CSerialize {
 public:
  /* Starts with its own blob of 1024 bytes (none when that fails: then
   * SerializeData answers 0). */
  CSerialize();
  ~CSerialize();
  CSerialize(const CSerialize&) = delete;
  CSerialize& operator=(const CSerialize&) = delete;

  /* Appends a copy; the entry is dropped when the array cannot grow. */
  void AddValue(const _ECAT_VALUE_EX& entry);
  /* The entry at index, or null when index is not below the count. */
  _ECAT_VALUE_EX* GetValue(int32_t index);
  int32_t GetSize() const { return count_; }
  /* The first entry with the parameter id, or null. */
  _ECAT_VALUE_EX* Find(uint32_t id);

  /* The blob's bytes and size (null and 0 without a blob). */
  void GetSerializedData(const uint8_t** data, uint32_t* size) const;
  CEcatBlob* GetBlob() const { return blob_; }
  /* Lets go of the current blob and takes blob (adding 1 to its count). */
  void SetSerializedData(CEcatBlob* blob);

  /* Writes every entry into the blob, which ends exactly as long as the
   * body. 1; 0 without a blob, when the buffer cannot be allocated or when
   * the body would not fit 32-bit sizes (the blob then holds no body). */
  uint32_t SerializeData();
  /* Replaces the entries by those read from the blob; the new count. Items
   * are checked before any is taken: an item whose header, size or text
   * does not fit the body (sizes 0-19, past the end, text without its NUL)
   * drops the whole body and the list stays empty. Texts and arrays point
   * into the blob (converted in place when the markers differ); nothing is
   * owned. */
  int32_t DeSerializeData();

  /* Frees owned arrays (flag 0x1000 on types 19-22), then the entries. */
  void ReleaseValues();
  void Release() { ReleaseValues(); }

  uint32_t Marker() const { return marker_; }
  /* The last body read came with the other byte-order marker (its items
   * were converted). */
  bool Swapped() const { return swapped_; }

 private:
  _ECAT_VALUE_EX* entries_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  CEcatBlob* blob_ = nullptr;
  uint32_t marker_ = 0;
  bool swapped_ = false;
};

/* One command: the request and its response. */
class CRPCCommand {
 public:
  /* Takes a fresh id (RPCGenerateId); time-out 20000. */
  CRPCCommand();
  virtual ~CRPCCommand() = default;
  CRPCCommand(const CRPCCommand&) = delete;
  CRPCCommand& operator=(const CRPCCommand&) = delete;

  /* Gives the blob to the receive list (its count raised by 1). The caller
   * deserialises. */
  virtual void SetRcvData(CEcatBlob* blob) { rcvList_.SetSerializedData(blob); }

  /* Receive-side lookups: the value of the first receive entry with the id,
   * or null. Handlers write outputs into these values in place. */
  _ECAT_VALUE* GetRcvCmdParam(uint32_t id);
  _ECAT_VALUE* GetRcvCmdRetValue() { return GetRcvCmdParam(kRpcIdReturn); }
  _ECAT_VALUE* GetRcvCmdErrorValue() { return GetRcvCmdParam(kRpcIdError); }
  _ECAT_VALUE* GetRcvCmdType() { return GetRcvCmdParam(kRpcIdCmdType); }
  _ECAT_VALUE* GetRcvCmdId() { return GetRcvCmdParam(kRpcIdCmdId); }
  _ECAT_VALUE* GetRcvCmdName() { return GetRcvCmdParam(kRpcIdName); }
  _ECAT_VALUE* GetRcvCmdExecutionTimeout() { return GetRcvCmdParam(kRpcIdTimeout); }
  /* Custom parameter n (id 5 + n); null also when 5 + n would overflow. */
  _ECAT_VALUE* GetRcvCustomParam(uint32_t n);

  /* Client side: the send list gets name, type 1, the record's id and its
   * time-out; the caller appends the custom parameters. name is referred
   * to, not copied, until the list is serialised. 1. */
  uint32_t CreateRequest(const char* name);
  /* Client side: a return value 0xFFFFFFFF for a command that got no
   * response. */
  void SetFailed();
  /* Server side: the send list becomes name, type and id copied from the
   * request (the record takes the request's id), the return value {3, 1,
   * 3, result} and custom parameters 0, 1, ... up to the first missing one,
   * each with its local flags cleared (they point at the request's memory,
   * which must outlive the serialisation). 1; 0 when the request lacks its
   * name, type or id (the send list then holds what was found before). */
  uint32_t CreateResponseFromRcvData(uint32_t result);

  uint32_t GetId() const { return id_; }
  void SetId(uint32_t id) { id_ = id; }
  uint32_t GetExecutionTimeout() const { return executionTimeout_; }

  CSerialize& SendList() { return sendList_; }
  CSerialize& RcvList() { return rcvList_; }

 private:
  /* A copy of a request's custom parameter, local flags cleared. */
  void AppendCustom(_ECAT_VALUE_EX entry);

  CSerialize sendList_;
  CSerialize rcvList_;
  uint32_t id_;
  uint32_t executionTimeout_ = kRpcDefaultTimeout;
};

/* The process-wide command id: 1 on the first call, then 2, 3, ... */
uint32_t RPCGenerateId();

#endif
