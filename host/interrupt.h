// Ctrl-C (SIGINT) and SIGTERM during a capture: noted, so the run stops at
// the next chance and still saves what arrived.
#pragma once

namespace speedlab::host::interrupt {

// Installs the handlers; waits in progress are cut short by the signal.
void install();
bool requested();

}  // namespace speedlab::host::interrupt
