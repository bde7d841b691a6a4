#include "write_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "owned_fd.h"

namespace speedlab {

namespace {

std::string failure(const std::filesystem::path &path, int error_number)
{
    return "cannot write " + path.string() + ": " + std::strerror(error_number);
}

// Writes every byte to fd; 0 or the errno of the first failure.
int write_all(int fd, std::string_view content)
{
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) return errno;
    }
    return 0;
}

int fsync_retrying(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

std::string replace_file(const std::filesystem::path &path, std::string_view content)
{
    std::filesystem::path fresh = path;
    fresh += ".new";
    OwnedFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return failure(fresh, errno);
    int error_number = write_all(fd.get(), content);
    // On the disk before the name moves: a rename the disk holds before the
    // bytes would leave an empty or short file under the old name.
    if (error_number == 0) error_number = fsync_retrying(fd.get());
    if (::close(fd.release()) != 0 && error_number == 0) error_number = errno;
    if (error_number == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) error_number = errno;
    if (error_number != 0) {
        ::unlink(fresh.c_str());
        return failure(path, error_number);
    }
    // The rename itself is kept once the folder is flushed.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) fsync_retrying(dir.get());
    return {};
}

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
