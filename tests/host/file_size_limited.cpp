// Runs a program as on a disk that fills up: no file it (or any program it
// starts) writes may grow past the limit, and a write beyond it fails with
// EFBIG ("File too large") instead of ending the program with SIGXFSZ.
//
//   file-size-limited BYTES PROGRAM [ARGS...]
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "file-size-limited: usage: BYTES PROGRAM [ARGS...]\n");
        return 2;
    }
    char *end = nullptr;
    const unsigned long long bytes = std::strtoull(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0') {
        std::fprintf(stderr, "file-size-limited: %s is not a number of bytes\n", argv[1]);
        return 2;
    }
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    // An ignored signal stays ignored across exec, in the children too.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        std::fprintf(stderr, "file-size-limited: %s\n", std::strerror(errno));
        return 2;
    }
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "file-size-limited: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
