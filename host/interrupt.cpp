#include "host/interrupt.h"

#include <csignal>

namespace speedlab::host::interrupt {

namespace {

// The one piece of process-wide state: a signal handler can only talk
// through something like it.
volatile std::sig_atomic_t flag = 0;

void note(int) { flag = 1; }

}  // namespace

void install()
{
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART. poll returns on a signal either way; leaving it out
    // makes read, write, tcdrain and waitpid return EINTR too rather than
    // resume, so a Ctrl-C cuts those short as well, and every caller of them
    // must allow for EINTR.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool requested() { return flag != 0; }

}  // namespace speedlab::host::interrupt
