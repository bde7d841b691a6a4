// The run's folder: one that cannot take a run is refused with the reason,
// never taken for empty or missing.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "host/run_folder.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

struct Refusal {
    const char *what;
    std::function<void(const std::filesystem::path &)> make;  // puts the obstacle at the path
    const char *said;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.what; }

// Gives up the capabilities that let root read and write any file whatever
// its mode (a lab user never has them). Without them the process meets a
// folder's permissions as a user does.
bool drop_file_permission_overrides()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// What create_run_folder says of `target`, asked in a child process without
// those overrides, so that a refusal means the same for root as for a user.
std::string refusal_as_a_user(const std::filesystem::path &target, const std::filesystem::path &base)
{
    int fds[2];
    if (::pipe(fds) != 0) return std::string("no pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child < 0) return std::string("no fork: ") + std::strerror(errno);
    if (child == 0) {
        ::close(fds[0]);
        std::string message = "accepted";
        if (!drop_file_permission_overrides()) {
            message = std::string("could not give up the file permission overrides: ") + std::strerror(errno);
        } else {
            try {
                create_run_folder(target.string(), 0, base);
            } catch (const RunFolderError &e) {
                message = e.what();
            }
        }
        const ssize_t written = ::write(fds[1], message.data(), message.size());
        std::_Exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) message.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) message += " (the child did not end cleanly)";
    return message;
}

class RunFolder : public ::testing::TestWithParam<Refusal> {};

TEST_P(RunFolder, RefusesWhatCannotTakeARunAndSaysWhy)
{
    const Refusal &r = GetParam();
    ScratchFolder scratch;
    const std::filesystem::path target = scratch / "run";
    r.make(target);
    const std::string message = refusal_as_a_user(target, scratch.path());
    std::error_code ec;
    std::filesystem::permissions(target, std::filesystem::perms::owner_all, ec);  // lets the scratch go
    EXPECT_NE(message.find(target.string()), std::string::npos) << message;
    EXPECT_NE(message.find(r.said), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RunFolder,
    ::testing::Values(Refusal{"a_file", [](const auto &p) { write_file(p, "x"); }, "exists and is not a folder"},
                      Refusal{"a_folder_with_files",
                              [](const auto &p) {
                                  std::filesystem::create_directory(p);
                                  write_file(p / "raw.txt", "x");
                              },
                              "already holds files"},
                      Refusal{"a_link_to_itself",
                              [](const auto &p) { std::filesystem::create_symlink(p.filename(), p); },
                              "Too many levels of symbolic links"},
                      Refusal{"an_unreadable_folder",
                              [](const auto &p) {
                                  std::filesystem::create_directory(p);
                                  std::filesystem::permissions(p, std::filesystem::perms::owner_write |
                                                                      std::filesystem::perms::owner_exec);
                              },
                              "Permission denied"},
                      // Found before the capture, not when its files are written.
                      Refusal{"a_folder_closed_to_writing",
                              [](const auto &p) {
                                  std::filesystem::create_directory(p);
                                  std::filesystem::permissions(p, std::filesystem::perms::owner_read |
                                                                      std::filesystem::perms::owner_exec);
                              },
                              "cannot make a file in"}),
    [](const auto &test) { return std::string(test.param.what); });

}  // namespace
