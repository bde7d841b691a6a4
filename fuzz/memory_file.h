// The fuzz input as a file: the loaders under test take a path, as the tools
// give them one. An anonymous in-memory file named by /proc/self/fd/N needs
// no directory and leaves nothing behind.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/owned_fd.h"

namespace speedlab::fuzz {

class MemoryFile {
public:
    MemoryFile(const uint8_t *data, size_t size) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC))
    {
        if (!fd_.valid()) std::abort();  // the harness itself is broken: stop, do not report a finding
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd_.get(), data + done, size - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

private:
    OwnedFd fd_;
};

}  // namespace speedlab::fuzz
