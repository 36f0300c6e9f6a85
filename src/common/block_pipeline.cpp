// The block pipeline: one lock, a ring of slots, and sequence numbers.
//
// Block n lives in slot n % slots. The calling thread fills slots in order
// (next_read), workers take them in order (next_work), and the calling
// thread writes them in order (next_write) once each is done; a slot is
// refilled only after its result has been written. A worker that finds no
// block waiting fills the next slot itself when its block is a range of a
// file (no system call, so under the lock), so that the workers never wait
// for the calling thread to be scheduled while there is room ahead.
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
// Input the blocks in flight may stand for, as far as the thread count allows:
// room for the workers to run ahead of a calling thread that is slow to be
// scheduled (a busy machine) without waiting for it.
constexpr std::size_t kAheadBytes = std::size_t{16} << 20;

struct Slot {
    InputBlock block;
    std::string result;
    bool done = false;
};

}  // namespace

void run_blocks(InputBlocks& input, unsigned threads, const BlockJobs& jobs, const CancelCheck& cancel) {
    threads = std::max(threads, 1U);
    // At least two blocks per worker keep every worker busy while the calling
    // thread hands out one block ahead and writes one behind; up to eight
    // while they stand for little input.
    const std::size_t least = 2 * static_cast<std::size_t>(threads) + 2;
    const std::size_t most = 8 * static_cast<std::size_t>(threads) + 2;
    const std::size_t slot_count = std::max(least, std::min(most, kAheadBytes / std::max<std::size_t>(input.block_size(), 1)));
    std::vector<Slot> slots(slot_count);
    std::mutex mutex;
    std::condition_variable work_ready;  // workers wait here
    std::condition_variable slot_done;   // the calling thread waits here
    uint64_t next_read = 0, next_work = 0, next_write = 0;
    bool input_ended = false;
    bool reading = false;     // the calling thread is in input.next()
    unsigned idle = 0;        // workers waiting for a block
    bool stop = false;
    std::exception_ptr failure;

    const auto worker = [&](unsigned index) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (stop) return;
            // A range of a regular file needs no reading thread: a worker
            // with nothing to do takes the next one itself when a slot is free.
            if (next_work == next_read && !input_ended && !reading && next_read - next_write < slot_count &&
                input.next_at_hand(slots[next_read % slot_count].block)) {
                ++next_read;
            }
            if (next_work < next_read) {
                const uint64_t number = next_work++;
                Slot& slot = slots[number % slot_count];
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
                // The calling thread waits for the block it writes next only.
                if (number == next_write) slot_done.notify_one();
                continue;
            }
            if (input_ended) return;  // no block will come
            // wait_for, not wait: the runtimes of newer compilers give wait()
            // a symbol version older systems lack, which would narrow where
            // the program (and the wheel that carries it) can run.
            ++idle;
            work_ready.wait_for(lock, kIdleWait);
            --idle;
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
            if (idle > 0) work_ready.notify_one();  // a slot is free for a worker to fill
        } else if (can_read()) {
            Slot& slot = slots[next_read % slot_count];
            reading = true;
            lock.unlock();
            const bool got = input.next(slot.block);  // an exception ends the run: `reading` stays
            lock.lock();
            reading = false;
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
