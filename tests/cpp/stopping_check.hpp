// A cancellation check for the tests of long operations: it counts how often
// the operation polls, and can stop it at any one of those polls.
#pragma once

#include <cstdint>

#include "common/cancel_check.hpp"

namespace check {

// What StoppingCheck throws.
struct Stopped {};

// Counts its calls and throws Stopped at call number `stop_at` (never when 0).
struct StoppingCheck {
    uint64_t calls = 0;
    uint64_t stop_at = 0;

    static void poll(void* self) {
        auto* counter = static_cast<StoppingCheck*>(self);
        if (++counter->calls == counter->stop_at) throw Stopped{};
    }
    quorvel::CancelCheck check() { return quorvel::CancelCheck(poll, this); }
};

}  // namespace check
