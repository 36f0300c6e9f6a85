// Ctrl-C and friends: SIGINT, SIGTERM and SIGHUP only record that the command
// should stop; the work polls the record at block and step boundaries and
// unwinds by throwing Interrupted, which removes any temporary output on the
// way out. A second signal while the first is still being honoured removes
// the temporary output at once and ends the process.
#pragma once

#include <signal.h>

#include "common/cancel_check.hpp"

namespace quorvel::cli {

// Installs the handlers, except for a signal inherited as ignored; reads and
// waits interrupted by a signal then return early instead of resuming, so a
// blocked read notices the signal.
void install_interrupt_handlers();

// The number of the signal that asked the command to stop; 0 while none has.
int interrupt_signal();

// Throws Interrupted once a signal has asked the command to stop.
void check_interrupted();

// The check as the core's long operations take it.
CancelCheck interrupt_check();

// The path a second signal removes before ending the process (nullptr: none).
// The string must outlive its registration.
void register_temporary(const char* path);

// Blocks the handled signals in the calling thread while it lives, so that
// threads started meanwhile inherit the block and the signals reach the main
// thread, whose blocked reads they interrupt.
class BlockInterrupts {
public:
    BlockInterrupts();
    ~BlockInterrupts();
    BlockInterrupts(const BlockInterrupts&) = delete;
    BlockInterrupts& operator=(const BlockInterrupts&) = delete;

private:
    sigset_t previous_;  // the thread's signal mask before
};

}  // namespace quorvel::cli
