// Asking the kernel to back a large buffer with large pages.
//
// A buffer of tens of megabytes is mapped anew by the allocator, and every
// 4 KiB page of it the program first writes costs a page fault; with 2 MiB
// pages, where the system offers them on request (Linux's transparent huge
// pages in "madvise" mode), the same buffer costs a few dozen. Only a hint:
// where it is not offered, nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel {

// Below this, a buffer is not worth the hint (it may sit among others in the
// allocator's heap, and a large page would hold more than it).
inline constexpr std::size_t kLargePageBufferBytes = std::size_t{32} << 20;

// Hints that the whole pages inside [data, data + bytes) be large pages.
inline void advise_large_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < kLargePageBufferBytes) return;
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace quorvel
