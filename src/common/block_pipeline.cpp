// The block pipeline: one lock, a ring of slots, and sequence numbers.
//
// Block n lives in slot n % slots. The calling thread fills slots in order
// (next_read), workers take them in order (next_work), and the calling
// thread writes them in order (next_write) once each is done; a slot is
// refilled only after its result has been written.
#include "common/block_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "common/threads.hpp"

namespace quorvel {

namespace {

// How often the calling thread runs the cancellation check while it waits.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// The longest a worker waits before looking again (it is woken when a block comes).
constexpr auto kIdleWait = std::chrono::seconds(1);

struct Slot {
    InputBlock block;
    std::string result;
    bool done = false;
};

}  // namespace

void run_blocks(InputBlocks& input, unsigned threads, const BlockJobs& jobs, const CancelCheck& cancel) {
    threads = std::max(threads, 1U);
    // Two blocks per worker keep every worker busy while the calling thread
    // hands out one block ahead and writes one behind.
    const std::size_t slot_count = 2 * static_cast<std::size_t>(threads) + 2;
    std::vector<Slot> slots(slot_count);
    std::mutex mutex;
    std::condition_variable work_ready;  // workers wait here
    std::condition_variable slot_done;   // the calling thread waits here
    uint64_t next_read = 0, next_work = 0, next_write = 0;
    bool input_ended = false;
    bool stop = false;
    std::exception_ptr failure;

    const auto worker = [&](unsigned index) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // wait_for, not wait: the runtimes of newer compilers give wait()
            // a symbol version older systems lack, which would narrow where
            // the program (and the wheel that carries it) can run.
            while (!(stop || next_work < next_read || input_ended)) work_ready.wait_for(lock, kIdleWait);
            if (stop || next_work == next_read) return;  // stopped, or no block will come
            Slot& slot = slots[next_work++ % slot_count];
            lock.unlock();
            try {
                slot.result.clear();
                jobs.work(slot.block.load(), slot.result, index);
            } catch (...) {
                lock.lock();
                if (!failure) failure = std::current_exception();
                stop = true;
                work_ready.notify_all();
                slot_done.notify_one();
                return;
            }
            lock.lock();
            slot.done = true;
            slot_done.notify_one();
        }
    };
    // Ends the workers on every way out, an exception included.
    WorkerThreads workers([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        work_ready.notify_all();
    });
    workers.start(threads, worker);

    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        const auto can_write = [&] { return next_write < next_read && slots[next_write % slot_count].done; };
        const auto can_read = [&] { return !input_ended && next_read - next_write < slot_count; };
        while (!failure && !can_write() && !can_read() && !(input_ended && next_write == next_read)) {
            slot_done.wait_for(lock, kPollInterval);
            lock.unlock();
            cancel();  // throws to stop; the workers are stopped on the way out
            lock.lock();
        }
        if (failure) std::rethrow_exception(failure);
        if (can_write()) {
            Slot& slot = slots[next_write % slot_count];
            lock.unlock();
            jobs.write(slot.result, slot.block.input_bytes());
            lock.lock();
            slot.done = false;
            ++next_write;
        } else if (can_read()) {
            Slot& slot = slots[next_read % slot_count];
            lock.unlock();
            const bool got = input.next(slot.block);
            lock.lock();
            if (got) {
                ++next_read;
                work_ready.notify_one();
            } else {
                input_ended = true;
                work_ready.notify_all();
            }
        } else {
            return;  // every block read and written
        }
    }
}

}  // namespace quorvel
