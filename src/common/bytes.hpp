// Small byte helpers shared by the hash tables, the word splitter and training:
// unaligned loads, the zero-padded first bytes of a string, and a prefetch hint.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace quorvel {

// Eight bytes from `bytes` (any alignment), in memory order.
inline uint64_t load64(const void* bytes) noexcept {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The first min(length, 8) bytes at `bytes` as one integer in memory order,
// the bytes beyond `length` zero. Where eight bytes may be read (up to
// `readable_end`, the end of the text the string lies in) one load and a mask
// do it, with no branch on the length, whose outcome no predictor can guess.
inline uint64_t load_padded(const char* bytes, std::size_t length, const char* readable_end) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if (readable_end - bytes >= 8) {
            const uint64_t keep = length >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
            return load64(bytes) & keep;
        }
    }
    uint64_t value = 0;
    if (length > 0) std::memcpy(&value, bytes, length < 8 ? length : 8);
    return value;
}

inline uint64_t load_padded(std::string_view bytes) noexcept {
    return load_padded(bytes.data(), bytes.size(), bytes.data() + bytes.size());
}

// Asks the processor to start loading `address`; no effect on results.
inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// An allocator for std::vector whose resize leaves new elements of a trivial
// type uninitialised: for large arrays that the caller writes in full, where
// zero-filling first would cost a pass over memory (and, on a fresh
// allocation, the time of making every page resident) for nothing.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() noexcept = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;  // default-initialised: left as it is
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

}  // namespace quorvel
