// The thread policy: how many threads the process may use, the one way worker
// threads are started, and a runner of independent tasks on them.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "common/cancel_check.hpp"

namespace quorvel {

// The processors this process may run on (its affinity mask, which taskset
// and container limits narrow), or what the machine reports where there is
// no mask; at least 1.
unsigned available_threads();

// Worker threads that are always joined: on destruction, `stop` is called
// (it must make every body return soon) unless join() already ran, and the
// threads are joined. Workers start with the asynchronous signals blocked, so
// that a Ctrl-C reaches the thread that started them, where its handler and
// its interrupted system calls are looked for.
class WorkerThreads {
public:
    explicit WorkerThreads(std::function<void()> stop) : stop_(std::move(stop)) {}
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts `count` threads running body(0) to body(count - 1). A thread that
    // cannot start throws std::system_error naming it ("cannot start worker
    // thread 3 of 8: Resource temporarily unavailable"); those already started
    // keep running until the destructor stops them.
    void start(unsigned count, const std::function<void(unsigned worker)>& body);
    // Waits until every body has returned.
    void join();

private:
    std::function<void()> stop_;
    std::vector<std::thread> threads_;
};

// Runs task(k) for every k below `tasks` (none when 0) on `threads` threads,
// the calling one included, in no fixed order. The calling thread calls
// `cancel` between its tasks. The first exception, from any thread, stops the
// others from taking more tasks and is rethrown here once every thread has
// stopped.
void run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t task)>& task,
               const CancelCheck& cancel = {});

// A cancellation check for the inside of tasks that run_tasks shares out: on
// the thread that made it (the calling one) check() runs `cancel`, on any
// other it does nothing, so that a long task the calling thread takes is
// still stopped by it, and a helper never runs the caller's check.
class CallingThreadCheck {
public:
    explicit CallingThreadCheck(const CancelCheck& cancel) : cancel_(cancel), thread_(std::this_thread::get_id()) {}
    CallingThreadCheck(const CallingThreadCheck&) = delete;
    CallingThreadCheck& operator=(const CallingThreadCheck&) = delete;

    // The check, valid while this object lives.
    CancelCheck check() const { return CancelCheck(&run, const_cast<CallingThreadCheck*>(this)); }

private:
    static void run(void* self) {
        const auto* on = static_cast<const CallingThreadCheck*>(self);
        if (std::this_thread::get_id() == on->thread_) on->cancel_();
    }

    const CancelCheck& cancel_;
    const std::thread::id thread_;
};

}  // namespace quorvel
