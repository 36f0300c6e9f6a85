// Signal handlers that record the request to stop, and the polls that honour it.
#include "cli/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cli/errors.hpp"

namespace quorvel::cli {

namespace {

std::atomic<int> g_signal{0};
std::atomic<const char*> g_temporary{nullptr};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_signal(int signal) {
    int expected = 0;
    if (g_signal.compare_exchange_strong(expected, signal)) return;
    // A second signal: the user wants out now. unlink and _exit are safe here.
    if (const char* temporary = g_temporary.load()) ::unlink(temporary);
    ::_exit(128 + signal);
}

void check_for_core(void*) { check_interrupted(); }

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR and sees the request
    for (int signal : kHandled) {
        // A signal the command was started with ignored (a background job of a
        // script, nohup) stays ignored, as the one who started it wanted.
        struct sigaction inherited;
        if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

int interrupt_signal() { return g_signal.load(std::memory_order_relaxed); }

void check_interrupted() {
    if (const int signal = interrupt_signal()) throw Interrupted(signal);
}

CancelCheck interrupt_check() { return CancelCheck(check_for_core, nullptr); }

void register_temporary(const char* path) { g_temporary.store(path); }

}  // namespace quorvel::cli
