// libFuzzer target of the ENI reader. Input: a header that chooses the chunk
// sizes, the final call and an allocation failure, then the document; an
// input that starts with '<' is a document read in one go. The recording
// callback table reads every descriptor field and frees the owner's part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ecat_test_alloc.h"
#include "transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<size_t> chunks;
  bool finalCall = true;
  unsigned long failAt = 0;
  size_t pos = 0;
  if (size > 0 && data[0] != '<') {
    const uint8_t head = data[pos++];
    const size_t count = head & 7u;
    finalCall = (head & 8u) != 0;
    if ((head & 0x20u) && pos < size) failAt = data[pos++];
    for (size_t i = 0; i < count && pos < size; ++i) chunks.push_back(size_t{data[pos++]} + 1u);
  }
  const std::string_view doc(reinterpret_cast<const char*>(data) + pos, size - pos);
  const size_t live = EcatTestAllocLive();
  EcatTestAllocReset();
  EcatTestAllocFailAt(failAt);
  ecatmprs_test::ParseDocument(doc, chunks, finalCall);
  EcatTestAllocFailAt(0);
  // Everything the reader took must be back, whatever the input.
  if (EcatTestAllocLive() != live) std::abort();
  return 0;
}
