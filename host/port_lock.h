// Keeps a serial port to one program at a time, the way terminal programs
// do: an flock on the open device (as picocom takes one) and UUCP lock files
// (LCK..ttyUSB0 in /run/lock or /var/lock). TIOCEXCL alone does not stop a
// program run as root.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace speedlab::host {

struct PortHolder {
    pid_t pid = 0;
    std::string program;  // from /proc/PID/comm; empty when it cannot be read

    // "picocom (PID 4711)".
    std::string describe() const;
};

// Where UUCP lock files are kept on a Linux system.
std::vector<std::filesystem::path> default_lock_dirs();

// The process a lock file LCK..<device name> in one of the folders names,
// while that process lives; a lock whose process is gone holds nothing.
std::optional<PortHolder> lock_file_holder(const std::string &device,
                                           const std::vector<std::filesystem::path> &lock_dirs);

// The process holding an flock on the file open as fd, as /proc/locks
// names it.
std::optional<PortHolder> flock_holder(int fd);

// Another process that has the device open as fd is, as fuser finds it:
// a program that takes no lock (minicom -o, a script) still reads the
// board's bytes away. This process is left out, and so is the far end of a
// pseudo-terminal, the process holding its master (a simulated board keeps
// the other side open itself).
std::optional<PortHolder> other_opener(int fd);

// Whoever holds the device, found without opening it (the open of a
// serial port asserts its modem lines): an flock on it, or another process
// that has it open, as other_opener() tells them.
std::optional<PortHolder> holder_before_open(const std::string &device);

// The process-wide exclusive flock on fd: false when another open file of
// the device holds it. Released when fd is closed.
bool take_flock(int fd);

}  // namespace speedlab::host
