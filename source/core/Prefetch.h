#pragma once

// Asks the processor for a sample some time before it is read: random points
// over a tile of tens of megabytes would otherwise wait on memory one at a time.

namespace varnquery::detail {

inline void prefetch(const void* address)
{
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

} // namespace varnquery::detail
