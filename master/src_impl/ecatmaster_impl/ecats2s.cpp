/* Slave-to-slave copy: connection list, copy items and the per-cycle copy. */
#include "src_impl/ecatmaster_impl/ecats2s.h"

#include <string.h>

#include "src_impl/ecatmaster_impl/ecatbitfield.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"

namespace {

// Keeps a list of connections, each copying one bit range of the input image to one or more ranges
// of the output image, and carries out the copies. Configuration fills the list and a separate set
// of copy items, which EcatS2SPostInitSteps checks and turns into connections; connections can
// also be added and removed singly. A connection's first pair is its source and the pairs after it
// are destinations. Changes are built in new memory, swapped in under the process image's lock and
// the old memory freed afterwards, because EcatS2SMapInputsToOutputs walks the list and uses the
// scratch buffer under that lock.
EcatProcessImage* Image(EcatMaster* master) { return master->processImage; }

// The copy reads the list under the image's lock; every change of the list
// or of the scratch buffer is swapped in under it.
class ImageLocked {
 public:
  // The lock pointer is read once and kept, so the destructor leaves the same lock that was
  // entered. It is null while the master has no process image.
  explicit ImageLocked(EcatMaster* master)
      : lock_(Image(master) != nullptr ? Image(master)->lock : nullptr) {
    EcatMasterLockEnter(lock_, ECAT_LOCK_RANK_PROCESS_IMAGE);
  }
  ~ImageLocked() { EcatMasterLockLeave(lock_, ECAT_LOCK_RANK_PROCESS_IMAGE); }
  // A copy would leave the lock a second time.
  ImageLocked(const ImageLocked&) = delete;
  ImageLocked& operator=(const ImageLocked&) = delete;

 private:
  EcatCriticalSection* lock_;
};

// Widened before the multiplication, as 0x20000000 bytes are already 2^32 bits. Without an image
// the result is 0, so no range of at least one bit fits.
uint64_t InputBits(EcatMaster* m) { return Image(m) != nullptr ? uint64_t{Image(m)->inputSize} * 8 : 0; }
uint64_t OutputBits(EcatMaster* m) { return Image(m) != nullptr ? uint64_t{Image(m)->outputSize} * 8 : 0; }
// The sum is made in 64 bits: offset 0xFFFFFFF8 with size 16 would wrap to 8 in 32 bits and pass.
// A range may end exactly at the last bit.
bool Inside(uint32_t offset, uint32_t size, uint64_t bits) { return uint64_t{offset} + size <= bits; }

// The memory is neither constructed nor cleared, so T must be a plain type and the caller fills
// every element.
template <typename T>
T* Allocate(size_t count) {
  return static_cast<T*>(EcatMalloc(sizeof(T) * count));
}

// Offset and size together identify a source: 8 bits and 16 bits at the same offset are two
// connections. The wider return type keeps -1 apart from every 16-bit index.
int32_t FindConnection(const EcatMaster* m, uint32_t inputOffset, uint32_t bitSize) {
  for (uint16_t c = 0; c < m->slaveCopyCount; ++c) {
    const EcatS2SPair& source = m->slaveCopies[c].pairs[0];
    if (source.bitOffset == inputOffset && source.bitSize == bitSize) return c;
  }
  return -1;
}

// Starts at 1 because pairs[0] is the source. The size is not compared.
int32_t FindDestination(const EcatSlaveCopy& connection, uint32_t outputOffset) {
  for (uint16_t d = 1; d < connection.count; ++d)
    if (connection.pairs[d].bitOffset == outputOffset) return d;
  return -1;
}

// The frames are prepared again with the next cycle.
void Reprepare(EcatMaster* m) { __atomic_store_n(&m->preparedState, uint8_t{0}, __ATOMIC_RELEASE); }

// A scratch buffer of at least bytes; the old one is freed after the swap.
uint32_t GrowScratch(EcatMaster* m, uint32_t bytes, bool fresh) {
  // With fresh the buffer is replaced even if it is large enough.
  if (!fresh && m->s2sScratchSize >= bytes) return ECAT_S_NOERROR;
  auto* scratch = Allocate<uint8_t>(bytes);
  if (scratch == nullptr) return ECAT_E_NOMEMORY;
  // Allocation and clearing happen before the lock is taken, which keeps the cyclic copy waiting
  // for no more than the swap.
  memset(scratch, 0, bytes);
  uint8_t* old = nullptr;
  {
    ImageLocked held(m);
    old = m->s2sScratch;
    m->s2sScratch = scratch;
    m->s2sScratchSize = bytes;
  }
  EcatFree(old);
  return ECAT_S_NOERROR;
}

// Appends a connection of pairs (taken over on success).
uint32_t AppendConnection(EcatMaster* m, EcatS2SPair* pairs, uint16_t count) {
  // One more would wrap the 16-bit count to 0.
  if (m->slaveCopyCount == UINT16_MAX) return ECAT_E_NOMEMORY;
  auto* list = Allocate<EcatSlaveCopy>(m->slaveCopyCount + 1u);
  if (list == nullptr) return ECAT_E_NOMEMORY;
  // A shallow copy: the new list takes over the existing pairs arrays, which is why just the old
  // list itself is freed below.
  if (m->slaveCopyCount > 0) memcpy(list, m->slaveCopies, sizeof(EcatSlaveCopy) * m->slaveCopyCount);
  list[m->slaveCopyCount] = {pairs, count};
  EcatSlaveCopy* old = nullptr;
  {
    ImageLocked held(m);
    old = m->slaveCopies;
    m->slaveCopies = list;
    // Stored atomically because EcatS2SMapInputsToOutputs first reads the count without the lock.
    __atomic_store_n(&m->slaveCopyCount, static_cast<uint16_t>(m->slaveCopyCount + 1), __ATOMIC_RELAXED);
  }
  EcatFree(old);
  return ECAT_S_NOERROR;
}

// A copy of pairs with one more, or one less (drop >= 1: that destination).
EcatS2SPair* ChangedPairs(const EcatSlaveCopy& c, const EcatS2SPair* added, int32_t drop) {
  // The size of the new array: 3 pairs less one destination give 2. A drop of -1 matches no index,
  // so adding keeps the existing pairs and their order.
  const uint32_t count = c.count + (added != nullptr ? 1u : 0u) - (drop > 0 ? 1u : 0u);
  auto* pairs = Allocate<EcatS2SPair>(count);
  if (pairs == nullptr) return nullptr;
  uint32_t n = 0;
  for (int32_t k = 0; k < c.count; ++k)
    if (k != drop) pairs[n++] = c.pairs[k];
  if (added != nullptr) pairs[n] = *added;
  return pairs;
}

uint32_t Destinations(const EcatMaster* m) {
  uint32_t total = 0;
  // Each count includes the source, which is not a destination.
  for (uint16_t c = 0; c < m->slaveCopyCount; ++c) total += m->slaveCopies[c].count - 1u;
  return total;
}

}  // namespace

extern "C" {

// Stores a copy of the item without checking its offsets; they are checked when
// EcatS2SPostInitSteps makes a connection of it. The cyclic copy does not read this array, so it
// is replaced without the image's lock.
uint32_t EcatS2SAddCopyInfoItem(EcatMaster* m, const DescCopyInfo* desc) {
  if (m == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  if (m->copyInfoCount == UINT16_MAX) return ECAT_E_NOMEMORY;
  auto* items = Allocate<DescCopyInfo>(m->copyInfoCount + 1u);
  if (items == nullptr) return ECAT_E_NOMEMORY;
  if (m->copyInfoCount > 0) memcpy(items, m->copyInfos, sizeof(DescCopyInfo) * m->copyInfoCount);
  items[m->copyInfoCount] = *desc;
  EcatFree(m->copyInfos);
  m->copyInfos = items;
  ++m->copyInfoCount;
  return ECAT_S_NOERROR;
}

uint32_t EcatS2SAddMappingOutputsVariables(EcatMaster* m, const EcatVariable* variable) {
  if (m == nullptr || variable == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t destinations = variable->mappingCount;
  // The pair count is one above the number of destinations and must fit 16 bits.
  if (destinations == 0 || destinations == UINT16_MAX) return ECAT_S_NOERROR;
  // A single destination sits in the variable itself, two or more in a separate array.
  const DescMappingPair* from = destinations >= 2 ? variable->mappings : &variable->mapping;
  if (from == nullptr) return ECAT_S_NOERROR;
  auto* pairs = Allocate<EcatS2SPair>(destinations + 1u);
  if (pairs == nullptr) return ECAT_E_NOMEMORY;
  // The variable's own range becomes the source. Ranges are not checked against the images here;
  // EcatS2SPostInitSteps does that.
  pairs[0] = {variable->bitSize, variable->bitOffset};
  for (uint16_t d = 0; d < destinations; ++d) pairs[d + 1] = {from[d].bitSize, from[d].bitOffs};
  const uint32_t code = AppendConnection(m, pairs, static_cast<uint16_t>(destinations + 1));
  // The list takes the pairs over just on success, so they are still owned here.
  if (ECAT_FAILED(code)) EcatFree(pairs);
  return code;
}

// Runs after the configuration has filled both lists and the image sizes are set. The connections
// are checked and the scratch buffer sized before the copy items are added, since those may extend
// the same connections and grow the buffer further.
uint32_t EcatS2SPostInitSteps(EcatMaster* m) {
  if (m == nullptr) return ECAT_E_INVALIDPOINTER;
  if (m->slaveCopyCount > 0) {
    // Exchange sort by frame type: a later frame of a smaller type swaps
    // with position i at once, so frames of equal type may change order.
    for (uint16_t i = 0; i < m->frameCount; ++i) {
      for (uint16_t j = static_cast<uint16_t>(i + 1); j < m->frameCount; ++j) {
        if (m->frames[i] == nullptr || m->frames[j] == nullptr) continue;
        // Types 2a, 2b, 1 end as 1, 2b, 2a: the swap with the first position carries 2a behind 2b.
        if (m->frames[j]->type < m->frames[i]->type) {
          EcatFrame* swap = m->frames[i];
          m->frames[i] = m->frames[j];
          m->frames[j] = swap;
        }
      }
    }
    uint32_t largest = 0;
    for (uint16_t c = 0; c < m->slaveCopyCount; ++c) {
      const EcatSlaveCopy& connection = m->slaveCopies[c];
      if (!Inside(connection.pairs[0].bitOffset, connection.pairs[0].bitSize, InputBits(m))) {
        EcatMasterSetError(m, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "S2S invalid input vriable[%d].", c);
        return ECAT_E_LOADCONFIGVERIFY;
      }
      for (uint16_t d = 1; d < connection.count; ++d) {
        if (!Inside(connection.pairs[d].bitOffset, connection.pairs[d].bitSize, OutputBits(m))) {
          // The message counts destinations from 0, while d counts pairs and starts at 1.
          EcatMasterSetError(m, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MASTER, "S2S invalid output vriable[%d][%d].", c,
                             d - 1);
          return ECAT_E_LOADCONFIGVERIFY;
        }
      }
      // Source sizes are enough, as the copy takes no more bits than the source has.
      if (connection.pairs[0].bitSize > largest) largest = connection.pairs[0].bitSize;
    }
    // One byte beyond the whole bytes makes room for a partial one: 12 bits give 2 bytes, 16 bits
    // give 3.
    const uint32_t code = GrowScratch(m, largest / 8 + 1, true);
    if (ECAT_FAILED(code)) return code;
  }
  for (uint16_t i = 0; i < m->copyInfoCount; ++i) {
    const DescCopyInfo& item = m->copyInfos[i];
    // Goes through the same call as a connection made singly, so items with the same source share
    // one connection and repeated items add nothing. The first failing item ends the walk, and
    // those before it stay connected.
    const uint32_t code = EcatS2SSetConnection(m, item.srcBitOffs, item.dstBitOffs, item.bitSize);
    if (ECAT_FAILED(code)) return code;
  }
  return ECAT_S_NOERROR;
}

// Adds a destination to the connection with this source, or appends a new connection when there is
// none.
uint32_t EcatS2SSetConnection(EcatMaster* m, uint32_t inputOffset, uint32_t outputOffset, uint32_t bitSize) {
  if (m == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitSize == 0 || !Inside(inputOffset, bitSize, InputBits(m)) || !Inside(outputOffset, bitSize, OutputBits(m)))
    return ECAT_E_INVALIDARG;
  const EcatS2SPair destination{bitSize, outputOffset};
  // The buffer grows before the connection becomes visible, because the copy skips a source that
  // does not fit it.
  uint32_t code = GrowScratch(m, bitSize / 8 + 1, false);
  if (ECAT_FAILED(code)) return code;
  const int32_t c = FindConnection(m, inputOffset, bitSize);
  if (c >= 0) {
    EcatSlaveCopy& connection = m->slaveCopies[c];
    // An existing connection is a success and leaves the list untouched.
    if (FindDestination(connection, outputOffset) >= 0) return ECAT_S_NOERROR;
    if (connection.count == UINT16_MAX) return ECAT_E_NOMEMORY;
    EcatS2SPair* pairs = ChangedPairs(connection, &destination, -1);
    if (pairs == nullptr) return ECAT_E_NOMEMORY;
    EcatS2SPair* old = nullptr;
    {
      ImageLocked held(m);
      old = connection.pairs;
      connection.pairs = pairs;
      // Pointer and count change in one locked step; otherwise the copy could read past the end of
      // the shorter array.
      ++connection.count;
    }
    EcatFree(old);
    return ECAT_S_NOERROR;
  }
  auto* pairs = Allocate<EcatS2SPair>(2);
  if (pairs == nullptr) return ECAT_E_NOMEMORY;
  pairs[0] = {bitSize, inputOffset};
  pairs[1] = destination;
  code = AppendConnection(m, pairs, 2);
  if (ECAT_FAILED(code)) {
    EcatFree(pairs);
    return code;
  }
  // Just the step from no connection to the first one resets the prepared state; further
  // connections leave it alone.
  if (m->slaveCopyCount == 1) Reprepare(m);
  return ECAT_S_NOERROR;
}

// Removing something that is not connected counts as success.
uint32_t EcatS2SDeleteConnection(EcatMaster* m, uint32_t inputOffset, uint32_t outputOffset, uint32_t bitSize) {
  if (m == nullptr) return ECAT_E_INVALIDPOINTER;
  const int32_t c = FindConnection(m, inputOffset, bitSize);
  if (c < 0) return ECAT_S_NOERROR;
  EcatSlaveCopy& connection = m->slaveCopies[c];
  const int32_t d = FindDestination(connection, outputOffset);
  if (d < 0) return ECAT_S_NOERROR;
  // Source plus at least two destinations, so one destination remains after the removal.
  if (connection.count > 2) {
    EcatS2SPair* pairs = ChangedPairs(connection, nullptr, d);
    if (pairs == nullptr) return ECAT_E_NOMEMORY;
    EcatS2SPair* old = nullptr;
    {
      ImageLocked held(m);
      old = connection.pairs;
      connection.pairs = pairs;
      --connection.count;
    }
    EcatFree(old);
    return ECAT_S_NOERROR;
  }
  // The connection's last destination: the connection leaves the list.
  EcatSlaveCopy* list = nullptr;
  const uint16_t remaining = static_cast<uint16_t>(m->slaveCopyCount - 1);
  if (remaining > 0) {
    list = Allocate<EcatSlaveCopy>(remaining);
    // Allocated before anything is changed, so a failure leaves the connection working. With
    // nothing remaining, the list becomes null.
    if (list == nullptr) return ECAT_E_NOMEMORY;
    uint16_t n = 0;
    for (uint16_t k = 0; k < m->slaveCopyCount; ++k)
      if (k != c) list[n++] = m->slaveCopies[k];
  }
  EcatSlaveCopy* old = nullptr;
  // Read now, because connection refers into the old list, which is freed below.
  EcatS2SPair* oldPairs = connection.pairs;
  {
    ImageLocked held(m);
    old = m->slaveCopies;
    m->slaveCopies = list;
    __atomic_store_n(&m->slaveCopyCount, remaining, __ATOMIC_RELAXED);
  }
  EcatFree(oldPairs);
  EcatFree(old);
  // The counterpart of the first connection: with the last one gone the prepared state is reset
  // again.
  if (remaining == 0) Reprepare(m);
  return ECAT_S_NOERROR;
}

uint32_t EcatS2SGetS2SConnectedInputs(EcatMaster* m, uint32_t* offsets, uint32_t* count) {
  if (m == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  // A null array or a count of 0 asks for the number of connections; otherwise as many offsets are
  // written as fit and count tells how many.
  if (offsets == nullptr || *count == 0) {
    *count = m->slaveCopyCount;
    return ECAT_S_NOERROR;
  }
  uint32_t n = 0;
  for (; n < *count && n < m->slaveCopyCount; ++n) offsets[n] = m->slaveCopies[n].pairs[0].bitOffset;
  *count = n;
  return ECAT_S_NOERROR;
}

uint32_t EcatS2SGetS2SConnectedOutputs(EcatMaster* m, uint32_t inputOffset, uint32_t* offsets, uint32_t* count) {
  if (m == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t c = 0; c < m->slaveCopyCount; ++c) {
    const EcatSlaveCopy& connection = m->slaveCopies[c];
    // Just the offset is compared, so the first connection starting there answers, whatever its
    // size. An unknown offset yields a count of 0 and success.
    if (connection.pairs[0].bitOffset != inputOffset) continue;
    const uint32_t destinations = connection.count - 1u;
    if (offsets == nullptr || *count == 0) {
      *count = destinations;
      return ECAT_S_NOERROR;
    }
    uint32_t n = 0;
    for (; n < *count && n < destinations; ++n) offsets[n] = connection.pairs[n + 1].bitOffset;
    *count = n;
    return ECAT_S_NOERROR;
  }
  *count = 0;
  return ECAT_S_NOERROR;
}

// Lists the connections as flat source and destination pairs, with start as the index of the first
// one wanted. For connections of 2 and 3 destinations, start 3 and count 2 return the second and
// third destination of the second connection.
uint32_t EcatS2SGetS2SConnections(EcatMaster* m, uint32_t start, uint32_t* inputs, uint32_t* outputs, uint32_t* sizes,
                                  uint32_t* count) {
  if (m == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  // The total of all destinations, whatever start is, which lets a caller size its arrays first.
  if (*count == 0) {
    *count = Destinations(m);
    return ECAT_S_NOERROR;
  }
  if (inputs == nullptr || outputs == nullptr || sizes == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t pair = 0;
  uint32_t n = 0;
  for (uint16_t c = 0; c < m->slaveCopyCount && n < *count; ++c) {
    const EcatSlaveCopy& connection = m->slaveCopies[c];
    for (uint16_t d = 1; d < connection.count && n < *count; ++d, ++pair) {
      if (pair < start) continue;
      inputs[n] = connection.pairs[0].bitOffset;
      outputs[n] = connection.pairs[d].bitOffset;
      sizes[n] = connection.pairs[d].bitSize;
      ++n;
    }
  }
  *count = n;
  return ECAT_S_NOERROR;
}

uint32_t EcatS2SMapInputsToOutputs(EcatMaster* m) {
  if (m == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatProcessImage* image = Image(m);
  // Without connections the cycle does not pay for the lock. The count is read again once the lock
  // is held, as it may have changed in between.
  if (image == nullptr || __atomic_load_n(&m->slaveCopyCount, __ATOMIC_RELAXED) == 0) return ECAT_S_NOERROR;
  ImageLocked held(m);
  if (image->receiveInputs == nullptr || image->sendOutputs == nullptr || image->outputs == nullptr)
    return ECAT_S_NOERROR;
  const uint64_t inputBits = uint64_t{image->inputSize} * 8;
  const uint64_t outputBits = uint64_t{image->outputSize} * 8;
  const uint16_t count = __atomic_load_n(&m->slaveCopyCount, __ATOMIC_RELAXED);
  for (uint16_t c = 0; c < count; ++c) {
    const EcatSlaveCopy& connection = m->slaveCopies[c];
    const EcatS2SPair& source = connection.pairs[0];
    // The images may have been sized again since the connection was made.
    if (!Inside(source.bitOffset, source.bitSize, inputBits) || source.bitSize / 8 + 1 > m->s2sScratchSize) continue;
    if (EcatMasterGetData(image->receiveInputs, m->s2sScratch, source.bitSize, source.bitOffset) != ECAT_S_NOERROR)
      continue;
    for (uint16_t d = 1; d < connection.count; ++d) {
      const EcatS2SPair& to = connection.pairs[d];
      // The shorter side wins: a 16-bit source fills 8 bits of an 8-bit destination and just the
      // first 16 of a 32-bit one.
      const uint32_t bits = to.bitSize < source.bitSize ? to.bitSize : source.bitSize;
      if (bits == 0 || !Inside(to.bitOffset, bits, outputBits)) continue;
      // Both output buffers get the bits, so they agree on the copied range.
      EcatMasterSetData(image->sendOutputs, m->s2sScratch, bits, to.bitOffset);
      EcatMasterSetData(image->outputs, m->s2sScratch, bits, to.bitOffset);
    }
  }
  return ECAT_S_NOERROR;
}

// Detaches the list and scratch buffer under the lock and frees them afterwards, when a running
// copy can no longer reach them. Pointers and counts end as null and 0, so a second call finds
// nothing to free.
void EcatS2SClear(EcatMaster* m) {
  if (m == nullptr) return;
  EcatSlaveCopy* list = nullptr;
  uint16_t count = 0;
  uint8_t* scratch = nullptr;
  {
    ImageLocked held(m);
    list = m->slaveCopies;
    count = m->slaveCopyCount;
    scratch = m->s2sScratch;
    m->slaveCopies = nullptr;
    __atomic_store_n(&m->slaveCopyCount, uint16_t{0}, __ATOMIC_RELAXED);
    m->s2sScratch = nullptr;
    m->s2sScratchSize = 0;
  }
  // Each connection owns its pairs array, so these go before the list that holds their pointers.
  for (uint16_t c = 0; c < count; ++c) EcatFree(list[c].pairs);
  EcatFree(list);
  EcatFree(scratch);
  EcatFree(m->copyInfos);
  m->copyInfos = nullptr;
  m->copyInfoCount = 0;
}

}  // extern "C"
