// Counting the processors, starting workers with signals blocked, and
// handing out tasks from a shared counter.
#include "common/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

namespace quorvel {

namespace {

// Blocks, while it lives, every signal that does not report a fault of the
// thread itself; threads started meanwhile inherit the mask.
class AsynchronousSignalsBlocked {
public:
    AsynchronousSignalsBlocked() {
        sigset_t blocked;
        sigfillset(&blocked);
        // A fault must still reach the handler of the thread that caused it
        // (a sanitizer's report, a crash dump).
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, fault);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~AsynchronousSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AsynchronousSignalsBlocked(const AsynchronousSignalsBlocked&) = delete;
    AsynchronousSignalsBlocked& operator=(const AsynchronousSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

}  // namespace

unsigned available_threads() {
#ifdef __linux__
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1U, std::thread::hardware_concurrency());
}

WorkerThreads::~WorkerThreads() {
    if (threads_.empty()) return;
    stop_();
    join();
}

void WorkerThreads::start(unsigned count, const std::function<void(unsigned worker)>& body) {
    const AsynchronousSignalsBlocked inherited_by_the_workers;
    threads_.reserve(threads_.size() + count);
    for (unsigned i = 0; i < count; ++i) {
        try {
            threads_.emplace_back(body, i);
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), "cannot start worker thread " + std::to_string(i + 1) + " of " +
                                                      std::to_string(count));
        }
    }
}

void WorkerThreads::join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t task)>& task,
               const CancelCheck& cancel) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&](bool on_caller) {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                if (on_caller) cancel();
                const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
                if (k >= tasks) return;
                task(k);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
        }
    };
    // The calling thread is one of the threads; no more helpers than tasks.
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1U), std::max<std::size_t>(tasks, 1)) - 1;
    WorkerThreads workers([&] { stop.store(true, std::memory_order_relaxed); });
    workers.start(static_cast<unsigned>(helpers), [&](unsigned) { work(false); });
    work(true);
    workers.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvel
