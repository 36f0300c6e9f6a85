// The thread policy: the processors the process may use, and the task runner
// every parallel job of the core goes through.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "common/threads.hpp"

using namespace quorvel;

namespace {

void test_available_threads() {
    const unsigned available = available_threads();
    CHECK(available >= 1);
    const unsigned machine = std::thread::hardware_concurrency();
    CHECK_THAT(machine == 0 || available <= machine, "no more than the machine has");
}

// Every task runs exactly once, whatever the threads and tasks, none
// included: no thread count is ever computed from an empty job.
void test_every_task_runs_once() {
    for (const std::size_t tasks : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        for (const unsigned threads : {0U, 1U, 3U, 64U}) {
            std::vector<std::atomic<int>> runs(tasks);
            run_tasks(tasks, threads, [&](std::size_t k) { ++runs[k]; });
            bool once = true;
            for (const auto& count : runs) once = once && count == 1;
            CHECK_THAT(once, std::to_string(tasks) + " tasks on " + std::to_string(threads) + " threads, once each");
        }
    }
}

// The first failure, on any thread, stops the job and reaches the caller;
// so does a cancellation, which the calling thread checks between its tasks.
void test_failures_reach_the_caller() {
    const auto fail_at_37 = [](std::size_t k) {
        if (k == 37) throw std::runtime_error("task 37");
    };
    CHECK_THROWS(run_tasks(100, 4, fail_at_37), std::runtime_error, "task 37");
    struct Stop {};
    bool stopped = false;
    try {
        run_tasks(100, 4, [](std::size_t) {}, CancelCheck([](void*) { throw Stop{}; }, nullptr));
    } catch (const Stop&) {
        stopped = true;
    }
    CHECK_THAT(stopped, "a cancellation stops the job");
}

// A check made for the inside of tasks runs the caller's check on the
// calling thread only: the tasks the helpers take never run it.
void test_calling_thread_check() {
    const std::thread::id caller = std::this_thread::get_id();
    struct Seen {
        std::thread::id caller;
        std::atomic<int> calls{0};
        std::atomic<int> elsewhere{0};
    } seen{caller};
    const CancelCheck cancel(
        [](void* context) {
            auto* s = static_cast<Seen*>(context);
            ++s->calls;
            if (std::this_thread::get_id() != s->caller) ++s->elsewhere;
        },
        &seen);
    const CallingThreadCheck within(cancel);
    const CancelCheck check = within.check();
    std::atomic<int> on_caller{0};
    run_tasks(16, 3, [&](std::size_t) {
        if (std::this_thread::get_id() == caller) ++on_caller;
        for (int i = 0; i < 10; ++i) check();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    CHECK_EQ(seen.elsewhere.load(), 0);
    CHECK_EQ(seen.calls.load(), 10 * on_caller.load());
}

}  // namespace

int main() {
    test_available_threads();
    test_every_task_runs_once();
    test_failures_reach_the_caller();
    test_calling_thread_check();
    return check::exit_code("threads_test");
}
