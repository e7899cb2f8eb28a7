// The adapters' record sizes, for the server state that lays the blocks'
// records out in its images: a client that declares a record smaller than
// its adapter's would have the adapter copy past the image. The sizes are
// not on the wire and not in the 24-byte descriptor (a host may build
// descriptors of its own), so each adapter of this library sits first in an
// info record that carries them.
#pragma once

#include <cstdint>

#include "motion_gateway/qel_ps_adapter.h"

struct QelPsFbAdapterInfo {
  QelPsFbAdapter adapter;  // first: the getters hand out its address
  std::uint32_t inputSize;
  std::uint32_t outputSize;
};

// The adapters of each source, in type order; count written to *count.
const QelPsFbAdapterInfo* const* QelPsWrappedAdapters(std::uint32_t* count);
const QelPsFbAdapterInfo* const* QelPsOwnAdapters(std::uint32_t* count);

// 0 and the sizes of the input and output records of an adapter of this
// library; 1 for a null argument or a descriptor this library did not make
// (nothing written).
std::uint32_t QelPsFbAdapterRecordSizes(const QelPsFbAdapter* adapter, std::uint32_t* inputSize,
                                        std::uint32_t* outputSize);
