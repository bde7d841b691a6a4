#include "interrupt.h"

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
    action.sa_flags = 0;   // no SA_RESTART: a blocked poll returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool requested() { return flag != 0; }

}  // namespace speedlab::host::interrupt
