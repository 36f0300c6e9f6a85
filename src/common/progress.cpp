// Drawing the progress line with a carriage return and "erase to the end of
// the line", cut to the terminal's width so it never wraps.
#include "common/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace quorvel {

namespace {

// update() skips a redraw when less than this has passed since the last one; start() resets
// last_draw_ to the clock's epoch, so a phase's first update always draws.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kBarWidth = 24;

// Decimal megabytes (1e6 bytes) with one decimal place: 1,234,567 bytes gives "1.2".
std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
    return text;
}

// Negative times count as zero and fractions are dropped; below an hour the form is "m:ss" (125 s
// gives "2:05"), from 3600 s on "h:mm:ss" (3725 s gives "1:02:05").
std::string clock_time(double seconds) {
    const auto whole = static_cast<uint64_t>(seconds < 0 ? 0 : seconds);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(whole / 3600),
                      static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
    }
    return text;
}

// Columns of the terminal on stderr, or 80 when the ioctl fails or reports zero columns.
std::size_t terminal_width() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

// Whether the line is shown is decided once, here: kAlways shows it, kOnTerminal only when stderr
// is a terminal, kNever never.
Progress::Progress(ShowProgress show)
    : enabled_(show == ShowProgress::kAlways || (show == ShowProgress::kOnTerminal && ::isatty(STDERR_FILENO) == 1)) {}

Progress::~Progress() { clear(); }

void Progress::start_bytes(std::string label, uint64_t total) { start(std::move(label), true, {}, total); }

void Progress::start_steps(std::string label, uint64_t total, std::string unit) {
    start(std::move(label), false, std::move(unit), total);
}

void Progress::start_phase(std::string label) { start(std::move(label), false, {}, 0); }

// Resets the count and the clock for the new phase, then draws its first line at once.
void Progress::start(std::string label, bool bytes, std::string unit, uint64_t total) {
    label_ = std::move(label);
    bytes_ = bytes;
    unit_ = std::move(unit);
    total_ = total;
    done_ = 0;
    started_ = Clock::now();
    last_draw_ = {};
    update(0);
}

void Progress::update(uint64_t done) {
    // The count is kept even when nothing is shown, so tick() has the latest value.
    done_ = done;
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_draw_ < kRedrawEvery) return;
    last_draw_ = now;
    draw();
}

void Progress::draw() {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    std::string line = label_;
    if (bytes_) {
        const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
        if (total_ > 0) {
            // Clamped to 1 when more than the total has come in; 90 of 200 gives 0.45, 10 of 24
            // bar cells and "45%".
            const double fraction = done_ >= total_ ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
            const int filled = static_cast<int>(fraction * kBarWidth);
            char percent[8];
            std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
            line += "  " + std::string(percent) + " [" + std::string(filled, '#') +
                    std::string(kBarWidth - filled, ' ') + "] " + megabytes(done_) + "/" + megabytes(total_) + " MB";
            if (rate > 0) {
                // Time left is the bytes still to come over the average speed so far; the
                // remainder is clamped at zero once done_ passes total_.
                line += "  " + megabytes(static_cast<uint64_t>(rate)) + " MB/s  " +
                        clock_time(static_cast<double>(total_ - (done_ < total_ ? done_ : total_)) / rate) + " left";
            }
        } else {
            line += "  " + megabytes(done_) + " MB";
            if (rate > 0) line += "  " + megabytes(static_cast<uint64_t>(rate)) + " MB/s";
        }
    } else if (!unit_.empty() && total_ > 0) {
        const double fraction = done_ >= total_ ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
        const int filled = static_cast<int>(fraction * kBarWidth);
        char counts[96];
        std::snprintf(counts, sizeof counts, "%3d%% [%s%s] %llu/%llu %s", static_cast<int>(fraction * 100),
                      std::string(filled, '#').c_str(), std::string(kBarWidth - filled, ' ').c_str(),
                      static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_), unit_.c_str());
        line += "  " + std::string(counts);
        // The first steps are the costly ones (the most frequent pairs occur most), so
        // a rate taken over the steps so far makes the time left an upper bound.
        if (done_ > 0 && elapsed > 0) {
            line += "  " + clock_time(elapsed / static_cast<double>(done_) *
                                      static_cast<double>(total_ - (done_ < total_ ? done_ : total_))) + " left";
        }
    } else {
        line += "  " + clock_time(elapsed);
    }
    // Cutting to one less than the width keeps the cursor off the last column, where it would
    // wrap; width is at least 1, so width - 1 cannot underflow.
    const std::size_t width = terminal_width();
    if (line.size() >= width) line.resize(width - 1);
    // The carriage return goes back to the start of the line, and erasing to its end removes what
    // a longer earlier line left behind.
    line = "\r" + line + "\x1b[K";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::clear() {
    // Nothing is written unless a line is on the terminal, so a disabled progress line, whose
    // destructor also calls this, writes nothing.
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace quorvel
