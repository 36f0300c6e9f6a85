// The process's hash key: drawn once from the platform's randomness.
#include "common/keyed_hash.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

namespace quorvel {

namespace {

// splitmix64's finaliser: spreads whatever entropy its input has over all bits.
uint64_t spread(uint64_t value) {
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

uint64_t draw_key() noexcept {
    if (const char* fixed = std::getenv("QUORVEL_TEST_HASH_KEY")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(fixed, &end, 0);
        if (end != fixed && *end == '\0') return value;
    }
    // The clock and an address (randomised where the platform lays out memory
    // at random) stand in should the platform's random device be unavailable.
    static const int anchor = 0;
    uint64_t key = spread(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          spread(reinterpret_cast<uintptr_t>(&anchor)));
    try {
        std::random_device device;
        key ^= spread((static_cast<uint64_t>(device()) << 32) ^ device());
    } catch (...) {
    }
    return key;
}

std::atomic<uint64_t>& current_key() noexcept {
    static std::atomic<uint64_t> key{draw_key()};
    return key;
}

}  // namespace

uint64_t hash_key() noexcept { return current_key().load(std::memory_order_relaxed); }

void set_hash_key_for_testing(uint64_t key) noexcept { current_key().store(key, std::memory_order_relaxed); }

}  // namespace quorvel
