// The file store stand-in (include/file_store/qel_file_store.h): one
// process-wide table of registered byte strings keyed by registry and
// reference.
#include "file_store/qel_file_store.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

// Registration copies the caller's bytes and computes their checksum once, then files the result
// in a map guarded by one mutex. Resolving lends out a raw pointer to the map's own entry. Reads,
// sizes and checksums work on that pointer without the lock, which relies on the contents staying
// unchanged after insertion. Unregistering destroys the entry, so no other call may still be using
// its handle.
struct QelFile {
  std::vector<unsigned char> bytes;
  uint32_t crc = 0;
};

namespace {

using Key = std::pair<QelRefRegistryEntity*, uint32_t>;

struct Store {
  std::mutex lock;
  std::map<Key, std::unique_ptr<QelFile>> files;
};

Store& TheStore() {
  static Store store;
  return store;
}

uint32_t Crc32(const unsigned char* bytes, std::size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

extern "C" {

QelFile* QelFileResolveRef(QelRefRegistryEntity* registry, uint32_t reference) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  const auto found = store.files.find({registry, reference});
  return found != store.files.end() ? found->second.get() : nullptr;
}

uint32_t QelFileRead(QelFile* file, void* buffer, uint32_t n, uint32_t offset) {
  // Rejecting an offset at or past the end first keeps the subtraction below from wrapping.
  if (file == nullptr || buffer == nullptr || offset >= file->bytes.size()) return 0;
  const std::size_t left = file->bytes.size() - offset;
  // With 10 bytes stored, n = 4 and offset = 8, left is 2 and 2 bytes are copied.
  const uint32_t count = n < left ? n : static_cast<uint32_t>(left);
  std::memcpy(buffer, file->bytes.data() + offset, count);
  return count;
}

uint32_t QelFileSize(QelFile* file) { return file != nullptr ? static_cast<uint32_t>(file->bytes.size()) : 0; }

uint32_t QelFileCrc32(QelFile* file) { return file != nullptr ? file->crc : 0; }

uint32_t QelFileTestRegister(QelRefRegistryEntity* registry, uint32_t reference, const void* data, uint32_t size) {
  if (registry == nullptr || reference == 0 || (data == nullptr && size != 0)) return QEL_FILE_E_NULL;
  std::unique_ptr<QelFile> file(new (std::nothrow) QelFile);
  if (file == nullptr) return QEL_FILE_E_NO_MEMORY;
  try {
    const auto* bytes = static_cast<const unsigned char*>(data);
    file->bytes.assign(bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return QEL_FILE_E_NO_MEMORY;
  }
  file->crc = Crc32(file->bytes.data(), file->bytes.size());
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  // Lookup and insertion share one lock hold, so two threads cannot both claim a reference. On a
  // duplicate the new copy is freed and the first file stays.
  if (store.files.contains({registry, reference})) return QEL_FILE_E_EXISTS;
  store.files.emplace(Key{registry, reference}, std::move(file));
  return QEL_FILE_OK;
}

void QelFileTestUnregister(QelRefRegistryEntity* registry, uint32_t reference) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  store.files.erase({registry, reference});
}

}  // extern "C"
