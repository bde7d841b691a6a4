#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "owned_fd.h"

namespace speedlab {

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

const char *file_type_name(mode_t mode)
{
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Refuses what is not a regular file or is larger than the kind can be.
void check_file(const std::string &path, const struct stat &st, const InputKind &kind)
{
    if (!S_ISREG(st.st_mode)) {
        throw InputFileError(path + " is " + file_type_name(st.st_mode) + ", not a regular file: " + kind.noun +
                                 " is read from a file",
                             0);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kind.max_bytes) {
        std::string size_said = size_text(size), bound_said = size_text(kind.max_bytes);
        if (size_said == bound_said) {  // just over: in bytes, for the difference to show
            size_said = std::to_string(size) + " bytes";
            bound_said = std::to_string(kind.max_bytes) + " bytes";
        }
        throw InputFileError(path + " is " + size_said + ", more than the " + bound_said + " " + kind.noun + " can be",
                             0);
    }
}

}  // namespace

std::string size_text(std::uint64_t bytes)
{
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    auto value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    // To a tenth, and whole sizes as they are stated: "32 MB", not "32.0 MB".
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", value);
    std::string text = number;
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text + " " + units[unit];
}

std::string read_input_file(const std::string &path, const InputKind &kind)
{
    // Looked at before it is opened: opening a device can act on it, and
    // opening a FIFO waits for a writer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int error_number = errno;
        throw InputFileError("cannot open " + path + ": " + std::strerror(error_number), error_number);
    }
    check_file(path, st, kind);
    // O_NONBLOCK: should the path have become a FIFO since, the open still
    // returns, and the second look refuses it.
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        const int error_number = errno;
        throw InputFileError("cannot open " + path + ": " + std::strerror(error_number), error_number);
    }
    if (::fstat(fd.get(), &st) != 0) {
        const int error_number = errno;
        throw InputFileError("cannot read " + path + ": " + std::strerror(error_number), error_number);
    }
    check_file(path, st, kind);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[kReadChunkBytes];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error_number = errno;
            throw InputFileError("cannot read " + path + ": " + std::strerror(error_number), error_number);
        }
        if (n == 0) break;
        // A file that grows while it is read, or one whose size the system
        // does not know in advance, is held to the bound too.
        if (static_cast<std::uint64_t>(n) > kind.max_bytes - bytes.size()) {
            throw InputFileError(path + " is more than the " + size_text(kind.max_bytes) + " " + kind.noun + " can be",
                                 0);
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace speedlab
