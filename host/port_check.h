// Whether a serial port is free for a program about to open it that takes
// no lock of its own (lpc21isp): looked at without opening the device, as
// an open raises DTR and RTS, which may reset the board.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/port_lock.h"

namespace speedlab::host {

// Why the port cannot be used, as one sentence with what to do (the one
// the capture tool gives for the same fault): it is missing, not a device,
// not to be opened by this user, or another program holds it (a lock file,
// an flock, or just open). Empty when it is free.
std::string port_problem(const std::string &path,
                         const std::vector<std::filesystem::path> &lock_dirs = default_lock_dirs());

}  // namespace speedlab::host
