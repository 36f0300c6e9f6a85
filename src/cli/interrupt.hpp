// Ctrl-C and friends: SIGINT, SIGTERM and SIGHUP only record that the command
// should stop; the work polls the record at block and step boundaries and
// unwinds by throwing Interrupted, which removes any temporary output on the
// way out. A second signal while the first is still being honoured removes
// the temporary output at once and ends the process.
#pragma once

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

// The path a second signal removes before ending the process (nullptr: none);
// the outputs' temporaries register here (OutputFile::NameObserver). The
// string must outlive its registration.
void register_temporary(const char* path);

// Worker threads start with these signals blocked (common/threads.hpp), so a
// signal always reaches the main thread, whose blocked read or wait it ends.

}  // namespace quorvel::cli
