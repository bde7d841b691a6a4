// speedlab-sim as a user runs it: the default experiment with its files and
// traces, and the one-line refusals of what it cannot run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"

namespace speedlab {
namespace {

using host::testing::ProgramResult;
using host::testing::read_file;
using host::testing::run_program;
using host::testing::ScratchFolder;
using host::testing::split_lines;
using host::testing::write_file;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(SimCommand, RunsTheExperimentAndWritesBothLogsAndTheWindowTrace)
{
    const ScratchFolder dir;
    const ProgramResult r = run_program({SPEEDLAB_SIM, "run", SPEEDLAB_IMAGE, "--out", (dir / "run").string(),
                                         "--trace-windows", (dir / "windows.csv").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "final state: idle")) << r.out;
    EXPECT_TRUE(contains(r.out, "stack high-water")) << r.out;
    EXPECT_TRUE(contains(r.out, "lines received: 1200")) << r.out;

    const std::string speed = read_file(dir / "run" / "speed.txt");
    const std::string reference = read_file(dir / "run" / "reference.txt");
    EXPECT_EQ(speed.size(), 600u * 6u);
    std::string every_reference;
    for (int i = 0; i < 600; ++i) every_reference += "-3.00\n";
    EXPECT_EQ(reference, every_reference);

    const std::vector<std::string> rows = split_lines(read_file(dir / "windows.csv"));
    ASSERT_GT(rows.size(), 6000u);
    EXPECT_EQ(rows[0], "time_s,cycle,edges,dir,true_speed_rad_s,mr1,mr2");
}

struct Refusal {
    const char *name;
    std::vector<std::string> args;   // after "run"; "IMAGE" is the real image, "DIR/x" a scratch file
    const char *says;
};

TEST(SimCommand, RefusesWhatItCannotRunInOneLine)
{
    const ScratchFolder dir;
    write_file(dir / "notes.txt", "not an image\n");
    write_file(dir / "bad.toml", "[motor]\nresistance_ohm = \"three\"\n");
    write_file(dir / "unknown.toml", "[motor]\nresistence_ohm = 3.0\n");
    const Refusal cases[] = {
        {"missing image", {"DIR/none.elf"}, "cannot open image"},
        {"not an ELF file", {"DIR/notes.txt"}, "is not an ELF file"},
        {"an image for another machine", {SPEEDLAB_SIM}, "is not a 32-bit Arm image"},
        {"a motor value of the wrong type", {"IMAGE", "--motor", "DIR/bad.toml"}, "resistance_ohm"},
        {"a misspelt motor key", {"IMAGE", "--motor", "DIR/unknown.toml"}, "resistence_ohm"},
        {"a missing motor file", {"IMAGE", "--motor", "DIR/none.toml"}, "none.toml"},
        {"an unknown scenario", {"IMAGE", "--scenario", "flooded"}, "unknown scenario 'flooded'"},
        {"an unknown option", {"IMAGE", "--turbo"}, "--turbo"},
        {"a debug port out of range", {"IMAGE", "--gdb", "70000"}, "'70000' is not PORT or HOST:PORT"},
        {"a debug address without its port", {"IMAGE", "--gdb", "localhost:"}, "'localhost:' is not PORT"},
        {"no image", {}, "IMAGE"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{SPEEDLAB_SIM, "run"};
        for (const std::string &a : c.args) {
            if (a == "IMAGE") argv.push_back(SPEEDLAB_IMAGE);
            else if (a.rfind("DIR/", 0) == 0) argv.push_back((dir / a.substr(4)).string());
            else argv.push_back(a);
        }
        const ProgramResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
}  // namespace speedlab
