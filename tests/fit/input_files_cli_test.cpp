// Every file the tools read, given as something that is not a regular file
// or as one larger than its kind can be: each tool refuses it at once, in
// one line naming it, with exit status 2. A FIFO once made them wait for a
// writer for ever, deaf to Ctrl-C; /dev/zero was read until memory ran out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace speedlab {
namespace {

using host::testing::ProgramResult;
using host::testing::run_program;
using host::testing::ScratchFolder;
using host::testing::split_lines;
namespace fs = std::filesystem;

// The ways a path can be no file to read.
struct Bad {
    const char *name;
    const char *says;  // after the path
};
const Bad bad_inputs[] = {
    {"fifo", " is a FIFO, not a regular file"},
    {"dev_zero", " is a character device, not a regular file"},
    {"folder", " is a folder, not a regular file"},
    {"five_gigabytes", " is 5 GB, more than the "},
};

// Makes `path` the bad input `kind` and returns the path the message names.
std::string make_bad(const fs::path &path, const std::string &kind)
{
    if (kind == "fifo") {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (kind == "dev_zero") {
        fs::create_symlink("/dev/zero", path);
    } else if (kind == "folder") {
        fs::create_directory(path);
    } else {
        host::testing::write_file(path, "");
        fs::resize_file(path, 5ull << 30);  // sparse: takes no room
    }
    return path.string();
}

// One tool's input: the command line with BAD where the input goes.
struct Input {
    const char *name;
    std::vector<std::string> argv;
};

class Inputs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new ScratchFolder;
        const ProgramResult r = run_program(
            {SPEEDLAB_CAPTURE, "--sim", SPEEDLAB_IMAGE, "--out", (*folder_ / "good").string(), "--no-progress"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    static ScratchFolder *folder_;
};
ScratchFolder *Inputs::folder_ = nullptr;

TEST_F(Inputs, ThatAreNoFileToReadAreRefusedAtOnceInOneLine)
{
    const std::string good = (*folder_ / "good").string();
    const Input inputs[] = {
        {"sim_image", {SPEEDLAB_SIM, "run", "BAD"}},
        {"sim_motor", {SPEEDLAB_SIM, "run", SPEEDLAB_IMAGE, "--motor", "BAD"}},
        {"capture_image", {SPEEDLAB_CAPTURE, "--sim", "BAD", "--out", "OUT", "--no-progress"}},
        // A run's folder whose run.csv is the bad input.
        {"fit_capture", {SPEEDLAB_FIT, "RUN", "--no-progress"}},
        {"fit_image", {SPEEDLAB_FIT, good, "--image", "BAD", "--no-progress"}},
        {"fit_motor", {SPEEDLAB_FIT, good, "--image", SPEEDLAB_IMAGE, "--motor", "BAD", "--no-progress"}},
        {"compare_capture", {SPEEDLAB_COMPARE, good, "RUN", "--out", "OUT"}},
    };
    for (const Input &input : inputs) {
        for (const Bad &bad : bad_inputs) {
            SCOPED_TRACE(std::string(input.name) + " x " + bad.name);
            const ScratchFolder dir;
            std::string named;
            std::vector<std::string> argv;
            for (const std::string &a : input.argv) {
                if (a == "BAD") {
                    argv.push_back(named = make_bad(dir / "input", bad.name));
                } else if (a == "RUN") {
                    fs::create_directory(dir / "run");
                    named = make_bad(dir / "run" / "run.csv", bad.name);
                    argv.push_back((dir / "run").string());
                } else if (a == "OUT") {
                    argv.push_back((dir / "out").string());
                } else {
                    argv.push_back(a);
                }
            }
            const ProgramResult r = run_program(argv);
            EXPECT_EQ(r.exit_code, 2) << r.err;
            EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
            EXPECT_NE(r.err.find(named + bad.says), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir / "out")) << "an output folder was made";
        }
    }
}

}  // namespace
}  // namespace speedlab
