// Patch work areas, the patch build, parse and apply, bitmaps, hash and the
// diagnostics texts. No lock, no thread: the callers own the areas.
#include <cstdio>
#include <cstring>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_sm_memory.h"
#include "sm/qel_sm_wire.h"

using qel_sm::LoadWord;
using qel_sm::StoreWord;

extern "C" {

// Builds, checks and applies patches that turn one block of W words into another. A body starts
// with an op word; a delta follows it with a bitmap of changed words and their new values packed
// in word order, a full patch with all 4W bytes. The sender creates an area once and calls Get for
// each send; the receiver calls Parse, which validates a body and copies it into its own area,
// then Apply, which writes it into the shadow. The bitmap, hash and text helpers keep no state.
void BitmapBitSet(uint8_t* bitmap, uint32_t bit) { bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | (1u << (bit % 8))); }

// Bits count from the lowest of each byte: bit 10 is mask 0x04 in byte 1.
void BitmapBitClear(uint8_t* bitmap, uint32_t bit) {
  bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] & ~(1u << (bit % 8)));
}

uint32_t BitmapBitGet(const uint8_t* bitmap, uint32_t bit) { return (bitmap[bit / 8] >> (bit % 8)) & 1u; }

// Prints ten bits to a line, and ends the last line even when it is shorter.
void PrintBitmap(const uint8_t* bitmap, uint32_t bits) {
  for (uint32_t i = 0; i < bits; ++i) {
    std::printf("%2d:%d ", static_cast<int>(i), static_cast<int>(BitmapBitGet(bitmap, i)));
    if (i % 10 == 9 || i + 1 == bits) std::printf("\n");
  }
}

// XOR of the whole words; up to three trailing bytes are ignored. Word order does not matter: 1, 2
// and 2, 1 both give 3.
uint32_t QelSmMemoryHash(const void* words, uint32_t length) {
  uint32_t hash = 0;
  if (words == nullptr) return 0;
  for (uint32_t i = 0; i < length / 4; ++i) hash ^= LoadWord(words, i);
  return hash;
}

uint32_t QelSmPatchCreate(QelSmPatch* patch, uint32_t capacity) {
  if (patch == nullptr) return QEL_PS_E_ARGUMENT;
  // Blocks are compared word by word, so the capacity must already be rounded up to whole words.
  if (capacity == 0 || capacity % 4 != 0 || capacity > qel_sm::kMaxCapacity) return QEL_PS_E_PATCH;
  // Room for the op word and a full patch, the longest body Get builds or Parse accepts.
  auto* buffer = static_cast<uint8_t*>(QelOsalMemAlloc(capacity + 4));
  if (buffer == nullptr) return QEL_PS_E_NO_MEMORY;
  std::memset(buffer, 0, capacity + 4);
  const uint32_t words = capacity / 4;
  patch->capacity = capacity;
  patch->bitmap_bytes = qel_sm::BitmapBytes(words);
  // Below 32 words the bitmap can outweigh the block; no delta is then
  // shorter than a full patch.
  patch->chunk_capacity = capacity > patch->bitmap_bytes ? (capacity - patch->bitmap_bytes) / 4 : 0;
  patch->buffer = buffer;
  patch->length = 0;
  patch->chunk_size = 0;
  return QEL_PS_OK;
}

void QelSmPatchRelease(QelSmPatch* patch) {
  if (patch == nullptr) return;
  QelOsalMemFree(patch->buffer);
  // Clears the buffer pointer too, so a later Get, Parse or Apply on this area returns
  // QEL_PS_E_ARGUMENT.
  std::memset(patch, 0, sizeof *patch);
}

// Both blocks must hold capacity bytes. The result stays in the area's buffer until the next Get
// or Parse; the old block is not updated, which is left to the caller.
uint32_t QelSmPatchGet(QelSmPatch* patch, const void* old_words, const void* new_words) {
  if (patch == nullptr || patch->buffer == nullptr || old_words == nullptr || new_words == nullptr) {
    return QEL_PS_E_ARGUMENT;
  }
  const uint32_t words = patch->capacity / 4;
  const uint32_t values = 4 + patch->bitmap_bytes;
  uint8_t* body = patch->buffer;
  std::memset(body + 4, 0, patch->bitmap_bytes);
  uint32_t count = 0;
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t value = LoadWord(new_words, i);
    if (value == LoadWord(old_words, i)) continue;
    // If 64 words have 8 bitmap bytes, chunk_capacity is (256 - 8) / 4 = 62. A delta of 61 values
    // takes 4 + 8 + 244 = 256 bytes; the 62nd would make it 260, the length of a full patch, so
    // the build switches there. With a chunk_capacity of 0 or 1 the first change does so.
    if (count + 1 >= patch->chunk_capacity) {
      // From here a delta is no shorter than the whole block.
      StoreWord(body, 0, QEL_SM_PATCH_FULL);
      // Overwrites the bitmap and values gathered so far.
      std::memcpy(body + 4, new_words, patch->capacity);
      patch->length = 4 + patch->capacity;
      patch->chunk_size = words;
      return QEL_PS_OK;
    }
    // The value carries no index of its own; the n-th set bit names the word of the n-th value.
    BitmapBitSet(body + 4, i);
    StoreWord(body + values, count, value);
    ++count;
  }
  StoreWord(body, 0, count == 0 ? QEL_SM_PATCH_NONE : QEL_SM_PATCH_DELTA);
  patch->length = count == 0 ? 4 : values + 4 * count;
  patch->chunk_size = count;
  return QEL_PS_OK;
}

// The body is checked completely before the copy, so a refused one leaves the area as it was.
uint32_t QelSmPatchParse(QelSmPatch* patch, const void* body, uint32_t length) {
  if (patch == nullptr || patch->buffer == nullptr || (body == nullptr && length != 0)) return QEL_PS_E_ARGUMENT;
  if (length < 4 || length > patch->capacity + 4) return QEL_PS_E_PATCH;
  const uint32_t op = LoadWord(body, 0);
  if (op > QEL_SM_PATCH_FULL) return QEL_PS_E_PATCH_OP;
  const uint32_t words = patch->capacity / 4;
  uint32_t chunk = 0;
  if (op == QEL_SM_PATCH_FULL) {
    if (length != patch->capacity + 4) {
      QelProxyLogMessage("Received patch size [%d] mismatch.\n", static_cast<int>(length));
      return QEL_PS_E_PATCH;
    }
    chunk = words;
  } else if (op == QEL_SM_PATCH_DELTA) {
    // The body must hold the bitmap and one value per set bit below W, or
    // the apply would read past what was received.
    if (length < 4 + patch->bitmap_bytes) return QEL_PS_E_PATCH;
    const auto* bitmap = static_cast<const uint8_t*>(body) + 4;
    for (uint32_t byte = 0; byte < (words + 7) / 8; ++byte) {
      // Bits at word W or above carry no value.
      const uint32_t valid = words - 8 * byte >= 8 ? 0xFFu : (1u << (words - 8 * byte)) - 1;
      // With W = 12 the second byte has 12 - 8 = 4 valid bits, mask 0x0F; stray bits above them
      // are not counted, and Apply does not visit them either.
      chunk += static_cast<uint32_t>(__builtin_popcount(bitmap[byte] & valid));
    }
    // The check above keeps this subtraction from wrapping. Surplus bytes behind the last value
    // are accepted.
    if (length - 4 - patch->bitmap_bytes < 4u * chunk) return QEL_PS_E_PATCH;
  }
  std::memcpy(patch->buffer, body, length);
  patch->length = length;
  patch->chunk_size = chunk;
  return QEL_PS_OK;
}

// words must hold capacity bytes. Only words whose bit is set are written for a delta.
uint32_t QelSmPatchApply(const QelSmPatch* patch, void* words) {
  if (patch == nullptr || patch->buffer == nullptr || words == nullptr || patch->length < 4) {
    return QEL_PS_E_ARGUMENT;
  }
  const uint8_t* body = patch->buffer;
  const uint32_t op = LoadWord(body, 0);
  if (op == QEL_SM_PATCH_NONE) return QEL_PS_OK;
  if (op == QEL_SM_PATCH_FULL) {
    // A full patch always carries the 4W bytes the shadow holds, also for
    // blocks whose size is not a multiple of 4.
    if (patch->length - 4 != patch->capacity) {
      QelProxyLogMessage("Invalid patched buffer size [%d].\n", static_cast<int>(patch->length - 4));
      return QEL_PS_E_PATCH;
    }
    std::memcpy(words, body + 4, patch->capacity);
    return QEL_PS_OK;
  }
  if (op != QEL_SM_PATCH_DELTA) return QEL_PS_E_PATCH_OP;
  const uint32_t count = patch->capacity / 4;
  const uint8_t* bitmap = body + 4;
  const uint32_t values = 4 + patch->bitmap_bytes;
  uint32_t next = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i % 8 == 0 && bitmap[i / 8] == 0) {
      // Together with the loop's own increment this skips 8 words: 16 becomes 23, then 24.
      i += 7;  // a byte without changes
      continue;
    }
    if (BitmapBitGet(bitmap, i) == 0) continue;
    // Cannot fail after a successful Parse, which counted the same bits. For any other area it
    // stops before reading past length, with earlier words already written.
    if (values + 4 * (next + 1) > patch->length) {
      QelProxyLogMessage("Invalid patched buffer size [%d].\n", static_cast<int>(patch->length - 4));
      return QEL_PS_E_PATCH;
    }
    StoreWord(words, i, LoadWord(body + values, next));
    ++next;
  }
  return QEL_PS_OK;
}

// text must have room for QEL_SM_PATCH_TEXT_SIZE bytes. For a delta the hash covers the values,
// not the bitmap; it is printed signed, so one with the top bit set shows as negative.
void QelSmPatchToString(const QelSmPatch* patch, char* text) {
  if (patch == nullptr || text == nullptr) return;
  const uint32_t op = patch->length >= 4 ? LoadWord(patch->buffer, 0) : 0;
  uint32_t hash = 0;
  if (op == QEL_SM_PATCH_DELTA) {
    hash = QelSmMemoryHash(patch->buffer + 4 + patch->bitmap_bytes, 4 * patch->chunk_size);
  } else if (op == QEL_SM_PATCH_FULL) {
    hash = QelSmMemoryHash(patch->buffer + 4, patch->capacity);
  }
  std::snprintf(text, QEL_SM_PATCH_TEXT_SIZE,
                "op code: %d, data size: %d, data cap: %d, chunk size: %d, chunk cap: %d, hash: %d.\n",
                static_cast<int>(op), static_cast<int>(patch->length), static_cast<int>(patch->capacity + 4),
                static_cast<int>(patch->chunk_size), static_cast<int>(patch->chunk_capacity), static_cast<int>(hash));
}

}  // extern "C"
