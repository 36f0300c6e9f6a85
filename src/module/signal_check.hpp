// SignalCheck: Ctrl-C for native work that runs without the interpreter lock.
#pragma once

#include <chrono>

#include <pybind11/gil_safe_call_once.h>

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

    // Asked of Python once. Not a plain function-local static: its first
    // reading runs Python code, which may hand the interpreter lock to another
    // thread that then waits for the static while holding the lock.
    static unsigned long main_thread_ident() {
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<unsigned long> ident;
        return ident
            .call_once_and_store_result([] {
                return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
            })
            .get_stored();
    }

    const bool on_main_thread_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace quorvel_module
