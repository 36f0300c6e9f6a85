// Work on blocks of input, spread over threads, results kept in input order.
//
// The calling thread hands out blocks and writes results; `threads` worker
// threads read their blocks (input_blocks.hpp) and turn them into results. At
// most a fixed number of blocks are in flight (handed out, being worked on,
// or waiting to be written), so memory stays the same however long the input
// is; results are written strictly in the order of the blocks, so the output
// never depends on the number of threads or on which thread took which block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/cancel_check.hpp"
#include "common/input_blocks.hpp"

namespace quorvel {

struct BlockJobs {
    // Worker `worker` (0 to threads - 1): turns `block` (whole units) into
    // `result`, which comes empty (with the capacity of an earlier result).
    std::function<void(std::string_view block, std::string& result, unsigned worker)> work;
    // Calling thread: takes one result, in block order, with the bytes of
    // input its block stood for.
    std::function<void(std::string_view result, uint64_t input_bytes)> write;
};

// Runs the jobs over every block of `input` on `threads` workers (at least
// one). An exception from any job, or from `cancel` (which the calling thread
// runs a few times a second while it waits), stops every thread and is thrown
// again here once they have all ended.
void run_blocks(InputBlocks& input, unsigned threads, const BlockJobs& jobs, const CancelCheck& cancel = {});

}  // namespace quorvel
