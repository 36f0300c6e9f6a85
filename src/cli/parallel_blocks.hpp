// Work on blocks of input, spread over threads, results kept in input order.
//
// The calling thread reads blocks and writes results; `threads` worker
// threads turn blocks into results. At most a fixed number of blocks are in
// flight (read, being worked on, or waiting to be written), so memory stays
// the same however long the input is; results are written strictly in the
// order their blocks were read, so the output never depends on the number of
// threads or on which thread took which block.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::cli {

struct BlockJobs {
    // Calling thread: replaces `block` with the next block; false at the end.
    std::function<bool(std::string& block)> read;
    // Worker `worker` (0 to threads - 1): turns `block` into `result`
    // (which holds the capacity of an earlier result, and nothing else).
    std::function<void(std::string_view block, std::string& result, unsigned worker)> work;
    // Calling thread: takes one result, in the order the blocks were read.
    std::function<void(std::string_view result)> write;
};

// Runs the jobs to the end of the input. An exception from any job, or a
// signal asking to stop (polled a few times a second), stops every thread and
// is thrown again here once they have all ended.
void run_blocks(unsigned threads, const BlockJobs& jobs);

}  // namespace quorvel::cli
