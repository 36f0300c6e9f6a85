// The progress line: one line on stderr, redrawn in place a few times a
// second, for work that can take more than a moment (the command's, and the
// module's training). Shown when stderr is a terminal, unless told never or
// always; when not shown, every call does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel {

enum class ShowProgress { kOnTerminal, kAlways, kNever };

class Progress {
public:
    explicit Progress(ShowProgress show);
    // The command's: on a terminal, unless --quiet.
    explicit Progress(bool quiet) : Progress(quiet ? ShowProgress::kNever : ShowProgress::kOnTerminal) {}
    ~Progress();  // clears the line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Begins a phase measured in bytes: "LABEL  45% [####    ] 90/200 MB  150 MB/s  0:01 left".
    // A `total` of 0 means unknown (standard input): bytes and speed only.
    void start_bytes(std::string label, uint64_t total);
    // Begins a phase measured in steps of `unit`: "LABEL  45% [####    ] 14400/32000 merges  0:03 left".
    void start_steps(std::string label, uint64_t total, std::string unit);
    // Begins a phase without a measure: "LABEL  0:12".
    void start_phase(std::string label);
    // Records how far the phase has come; redraws at most every tenth of a second.
    void update(uint64_t done);
    // Redraws a phase without a measure (its clock), at most every tenth of a second.
    void tick() { update(done_); }
    // Removes the line from the terminal.
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    void start(std::string label, bool bytes, std::string unit, uint64_t total);
    void draw();

    bool enabled_;
    bool drawn_ = false;  // a line is on the terminal now
    bool bytes_ = false;  // the phase counts bytes
    std::string unit_;    // what a phase counted in steps counts ("merges"); empty otherwise
    std::string label_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    Clock::time_point started_;
    Clock::time_point last_draw_;
};

}  // namespace quorvel
