// SignalCheck: Ctrl-C for native work that runs without the interpreter lock.
#pragma once

#include <chrono>

#include "common/cancel_check.hpp"
#include "module/pybind.hpp"

namespace quorvel_module {

// Between pieces of work, every 50 ms or so, runs the interpreter's signal
// handlers, so Ctrl-C stops a long batch or training. It takes the
// interpreter lock to do so, never the model's (work that releases the
// interpreter lock holds none). Only the main thread runs signal handlers,
// so other threads never take the lock for it.
class SignalCheck {
public:
    SignalCheck() : on_main_thread_(PyThread_get_thread_ident() == main_thread_ident()) {}

    quorvel::CancelCheck check() { return {&SignalCheck::run, this}; }

private:
    static void run(void* context) {
        auto& self = *static_cast<SignalCheck*>(context);
        if (!self.on_main_thread_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - self.last_ < std::chrono::milliseconds(50)) return;
        self.last_ = now;
        py::gil_scoped_acquire interpreter;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

    static unsigned long main_thread_ident() {
        static const unsigned long ident =
            py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
        return ident;
    }

    const bool on_main_thread_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace quorvel_module
