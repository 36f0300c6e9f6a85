// Telling the kernel how a large buffer's pages are used (Linux's madvise);
// elsewhere, or where the kernel does not offer it, nothing changes.
//
// Large pages: a buffer of tens of megabytes is mapped anew by the allocator,
// and every 4 KiB page of it the program first writes costs a page fault; with
// 2 MiB pages, where the system offers them on request (transparent huge pages
// in "madvise" mode), the same buffer costs a few dozen.
//
// Unused pages: a buffer written far beyond what it finally keeps (one whose
// contents were moved towards its start) holds those pages until it is freed;
// they can be handed back at once instead, and read as zeros if touched again.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel {

// Below this, a buffer is not worth the large pages hint (it may sit among
// others in the allocator's heap, and a large page would hold more than it).
inline constexpr std::size_t kLargePageBufferBytes = std::size_t{32} << 20;

namespace detail {

// Gives `advice` for the whole pages inside [begin, end).
inline void advise_whole_pages([[maybe_unused]] const void* begin, [[maybe_unused]] const void* end,
                               [[maybe_unused]] int advice) {
#if defined(__linux__)
    constexpr std::uintptr_t kPage = 4096;
    const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(kPage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, advice);
#endif
}

}  // namespace detail

// Hints that the whole pages inside [data, data + bytes) be large pages.
inline void advise_large_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < kLargePageBufferBytes) return;
    detail::advise_whole_pages(data, static_cast<char*>(data) + bytes, MADV_HUGEPAGE);
#endif
}

// Hands back the whole pages inside [begin, end), whose contents are not needed any more.
inline void release_unused_pages([[maybe_unused]] void* begin, [[maybe_unused]] void* end) {
#if defined(__linux__) && defined(MADV_DONTNEED)
    detail::advise_whole_pages(begin, end, MADV_DONTNEED);
#endif
}

}  // namespace quorvel
