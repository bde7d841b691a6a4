/*
 * Keeps the first errno from open, write or close in one variable, which ends the writing and
 * becomes the reason in the returned message.
 */
#include "write_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "owned_fd.h"

namespace speedlab {

std::string write_file(const std::filesystem::path &path, std::string_view content)
{
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    int error_number = fd.valid() ? 0 : errno;
    for (std::size_t done = 0; error_number == 0 && done < content.size();) {
        // A write may take fewer bytes than offered: if 4 of 10 go, the next call offers the last
        // 6.
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) error_number = errno;
    }
    // A full disk may show only when the file is closed.
    if (fd.valid() && ::close(fd.release()) != 0 && error_number == 0) error_number = errno;
    if (error_number == 0) return {};
    return "cannot write " + path.string() + ": " + std::strerror(error_number);
}

}  // namespace speedlab
