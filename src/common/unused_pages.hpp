// Giving the kernel back memory a buffer no longer uses, without freeing the
// buffer.
//
// A buffer that was written far beyond what it finally keeps (a buffer whose
// contents were moved towards its start) holds those pages until it is freed;
// on Linux they can be handed back at once, and read as zeros if touched again.
// Elsewhere nothing happens: the pages go when the buffer does.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel {

// Hands back the whole pages inside [begin, end), whose contents are not needed any more.
inline void release_unused_pages(void* begin, void* end) {
#if defined(__linux__) && defined(MADV_DONTNEED)
    constexpr std::uintptr_t kPage = 4096;
    const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(kPage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)begin;
    (void)end;
#endif
}

}  // namespace quorvel
