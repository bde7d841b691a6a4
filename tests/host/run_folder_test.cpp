// The run's folder: one that cannot take a run is refused with the reason,
// never taken for empty or missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "run_folder.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

struct Refusal {
    const char *what;
    std::function<void(const std::filesystem::path &)> make;   // puts the obstacle at the path
    const char *said;
    bool needs_permissions;   // root reads any folder whatever its mode
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.what; }

class RunFolder : public ::testing::TestWithParam<Refusal> {};

TEST_P(RunFolder, RefusesWhatCannotTakeARunAndSaysWhy)
{
    const Refusal &r = GetParam();
    if (r.needs_permissions && ::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    ScratchFolder scratch;
    const std::filesystem::path target = scratch / "run";
    r.make(target);
    std::string message = "accepted";
    try {
        create_run_folder(target.string(), 0, scratch.path());
    } catch (const RunFolderError &e) {
        message = e.what();
    }
    std::error_code ec;
    std::filesystem::permissions(target, std::filesystem::perms::owner_all, ec);   // lets the scratch go
    EXPECT_NE(message.find(target.string()), std::string::npos) << message;
    EXPECT_NE(message.find(r.said), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RunFolder,
    ::testing::Values(
        Refusal{"a_file", [](const auto &p) { write_file(p, "x"); }, "exists and is not a folder", false},
        Refusal{"a_folder_with_files",
                [](const auto &p) {
                    std::filesystem::create_directory(p);
                    write_file(p / "raw.txt", "x");
                },
                "already holds files", false},
        Refusal{"a_link_to_itself", [](const auto &p) { std::filesystem::create_symlink(p.filename(), p); },
                "Too many levels of symbolic links", false},
        Refusal{"an_unreadable_folder",
                [](const auto &p) {
                    std::filesystem::create_directory(p);
                    std::filesystem::permissions(p, std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
                },
                "Permission denied", true}),
    [](const auto &test) { return std::string(test.param.what); });

}  // namespace
