/*
 * Looks for a reason the port cannot be used, from file status, permissions and holder lookups,
 * and returns the first one found.
 */
#include "host/port_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "host/serial_port.h"

namespace speedlab::host {

std::string port_problem(const std::string &path, const std::vector<std::filesystem::path> &lock_dirs)
{
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0) return describe_open_error(path, errno);
    if (S_ISDIR(device.st_mode)) return describe_open_error(path, EISDIR);
    if (!S_ISCHR(device.st_mode)) return describe_open_error(path, ENOTTY);
    if (::access(path.c_str(), R_OK | W_OK) != 0) return describe_open_error(path, errno);
    // Both lookups run before the loop body, as the list is built first; a lock file's holder is
    // reported ahead of the other.
    for (const std::optional<PortHolder> &holder : {lock_file_holder(path, lock_dirs), holder_before_open(path)}) {
        if (holder) return describe_port_in_use(path, holder);
    }
    return {};
}

}  // namespace speedlab::host
