// speedlab-sim as a user runs it: the default experiment with its files and
// traces, and the one-line refusals of what it cannot run.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace speedlab {
namespace {

using host::testing::contains;
using host::testing::ProgramResult;
using host::testing::read_file;
using host::testing::run_program;
using host::testing::ScratchFolder;
using host::testing::split_lines;
using host::testing::write_file;

TEST(SimCommand, RunsTheExperimentAndWritesBothLogsAndTheWindowTrace)
{
    const ScratchFolder dir;
    const ProgramResult r = run_program({SPEEDLAB_SIM, "run", SPEEDLAB_IMAGE, "--out", (dir / "run").string(),
                                         "--trace-windows", (dir / "windows.csv").string()});
    // An assertion that stops the test here, since the files read below are of use only if the run
    // succeeded.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "final state: idle")) << r.out;
    EXPECT_TRUE(contains(r.out, "stack high-water")) << r.out;
    // Two logs of 600 lines each, which the sizes and contents below check one by one.
    EXPECT_TRUE(contains(r.out, "lines received: 1200")) << r.out;

    const std::string speed = read_file(dir / "run" / "speed.txt");
    const std::string reference = read_file(dir / "run" / "reference.txt");
    // Each speed line takes six bytes with its newline, such as "-2.99\n", so the file holds 3600.
    // The speeds themselves are not compared, only the total length.
    EXPECT_EQ(speed.size(), 600u * 6u);
    std::string every_reference;
    for (int i = 0; i < 600; ++i) every_reference += "-3.00\n";
    EXPECT_EQ(reference, every_reference);

    const std::vector<std::string> rows = split_lines(read_file(dir / "windows.csv"));
    // This also guards `rows[0]` below. The header counts as a row, so more than 6000 rows means
    // at least 6000 windows.
    ASSERT_GT(rows.size(), 6000u);
    EXPECT_EQ(rows[0], "time_s,cycle,edges,dir,true_speed_rad_s,mr1,mr2");
}

TEST(SimCommand, TalksAtTheRateTheImageWasBuiltForUnlessToldOtherwise)
{
    // Built for 19200 baud: the built-in host takes the image's rate, and
    // --baud still overrides it.
    const ScratchFolder dir;
    const ProgramResult own =
        run_program({SPEEDLAB_SIM, "run", SPEEDLAB_OTHER_GAINS_IMAGE, "--out", (dir / "own").string()});
    ASSERT_EQ(own.exit_code, 0) << own.out << own.err;
    EXPECT_TRUE(contains(own.out, "lines received: 1200")) << own.out;
    std::string every_reference;
    for (int i = 0; i < 600; ++i) every_reference += "-2.50\n";
    EXPECT_EQ(read_file(dir / "own" / "reference.txt"), every_reference);

    // The same image with a host forced to 9600, about half of the 19231 the board really runs at.
    // The run takes place and ends with exit code 1, unlike a refused command line, which gives 2.
    const ProgramResult told = run_program(
        {SPEEDLAB_SIM, "run", SPEEDLAB_OTHER_GAINS_IMAGE, "--baud", "9600", "--out", (dir / "told").string()});
    EXPECT_EQ(told.exit_code, 1) << told.out << told.err;
    EXPECT_TRUE(contains(told.out, "framing errors at 9600 baud against the board's 19231")) << told.out;
}

// The real image with one section moved to `address`, as a damaged file or
// one linked for another chip has it.
std::string image_with_section_at(const std::string &section, uint32_t address)
{
    // Works on a copy of the file's bytes, which must be a 32-bit ELF file in the host's byte
    // order, since the headers are copied straight into structs. memcpy is used because nothing
    // promises that the headers are aligned in the string.
    std::string bytes = read_file(SPEEDLAB_IMAGE);
    Elf32_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh, names;
        std::memcpy(&sh, bytes.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        // `names` is the header of the section that holds the section names. Its file offset plus
        // `sh_name` is where this section's name starts, ended by a null, so it can be compared as
        // a C string.
        std::memcpy(&names, bytes.data() + eh.e_shoff + eh.e_shstrndx * sizeof names, sizeof names);
        if (section != bytes.c_str() + names.sh_offset + sh.sh_name) continue;
        // Only the address in the section header changes. The section's size and contents and the
        // program headers stay as they were, so a refusal has to come from reading the section
        // headers.
        sh.sh_addr = address;
        std::memcpy(bytes.data() + eh.e_shoff + i * sizeof sh, &sh, sizeof sh);
    }
    // If no section has the name, the image comes back unchanged, and the refusal expected of it
    // would then fail to appear.
    return bytes;
}

struct Refusal {
    const char *name;
    std::vector<std::string> args;  // after "run"; "IMAGE" is the real image, "DIR/x" a scratch file
    // Part of the one line on stderr, not the whole of it. "DIR/" in it stands for the scratch
    // folder here too.
    const char *says;
};

TEST(SimCommand, RefusesWhatItCannotRunInOneLine)
{
    const ScratchFolder dir;
    // These are 13 bytes with the newline, the size that the case of a flash file of another size
    // expects in its message. The same file also serves as a plain file where a folder is needed.
    write_file(dir / "notes.txt", "not an image\n");
    write_file(dir / "bad.toml", "[motor]\nresistance_ohm = \"three\"\n");
    write_file(dir / "unknown.toml", "[motor]\nresistence_ohm = 3.0\n");
    // The number is valid TOML of the right type, so only the range check can refuse it; the
    // message writes 1e5 as 100000.
    write_file(dir / "huge.toml", "[supply]\nvoltage_v = 1e5\n");
    write_file(dir / "bss-outside.elf", image_with_section_at(".bss", 0x20000000));
    write_file(dir / "stack-outside.elf", image_with_section_at(".stack", 0x30000000));
    std::filesystem::create_directory(dir / "earlier");
    // The file makes the folder non-empty, which is what has the run refused. Its text is compared
    // after the loop.
    write_file(dir / "earlier" / "speed.txt", "-2.99\n");
    const Refusal cases[] = {
        {"missing image", {"DIR/none.elf"}, "cannot open DIR/none.elf: No such file or directory"},
        {"not an ELF file", {"DIR/notes.txt"}, "is not an ELF file"},
        // A small program of the host's (a sanitized simulator is larger than any image).
        {"an image for another machine", {"/bin/true"}, "is not a 32-bit Arm image (it is for x86-64)"},
        {".bss outside SRAM",
         {"DIR/bss-outside.elf"},
         "bytes at 0x20000000) is writable but lies outside SRAM (64 KB at 0x10000000)"},
        {".stack outside SRAM", {"DIR/stack-outside.elf"}, "section .stack (1024 bytes at 0x30000000)"},
        {"a supply no bench has",
         {"IMAGE", "--motor", "DIR/huge.toml"},
         "supply.voltage_v = 100000: must be from 0.1 to 48"},
        {"a rate that is not a number",
         {"IMAGE", "--baud", "abc"},
         "--baud: a rate in baud from 50 to 3750000, e.g. 9600"},
        {"a rate of 0", {"IMAGE", "--baud", "0"}, "--baud: a rate in baud"},
        {"a rate of nan", {"IMAGE", "--baud", "nan"}, "--baud: a rate in baud"},
        {"a time limit of 0", {"IMAGE", "--max-time", "0"}, "--max-time: a positive number of seconds"},
        {"a time limit of nan", {"IMAGE", "--max-time", "nan"}, "--max-time: a positive number of seconds"},
        {"an endless time limit", {"IMAGE", "--max-time", "inf"}, "--max-time: a positive number of seconds"},
        {"a request at nan", {"IMAGE", "--request-at", "nan"}, "--request-at: a time in seconds from reset"},
        {"a request before reset", {"IMAGE", "--request-at", "-1"}, "--request-at: a time in seconds from reset"},
        {"a linger without a port", {"IMAGE", "--linger", "1"}, "--linger requires --pty"},
        {"--out naming a file", {"IMAGE", "--out", "DIR/notes.txt"}, "--out DIR/notes.txt is a file"},
        // As the capture tool refuses it: a run never lands on another one.
        {"--out holding an earlier run",
         {"IMAGE", "--out", "DIR/earlier"},
         "--out: DIR/earlier already holds files, perhaps an earlier run; give --out a new or empty folder"},
        {"--out under a file", {"IMAGE", "--out", "DIR/notes.txt/run"}, "DIR/notes.txt is a file, not a folder"},
        {"--trace-mmio naming a folder", {"IMAGE", "--trace-mmio", "DIR/"}, "--trace-mmio DIR/ is a folder"},
        {"--trace-windows in a folder that cannot be made",
         {"IMAGE", "--trace-windows", "DIR/notes.txt/windows.csv"},
         "cannot be written: DIR/notes.txt is a file, not a folder"},
        {"a motor value of the wrong type", {"IMAGE", "--motor", "DIR/bad.toml"}, "resistance_ohm"},
        {"a misspelt motor key", {"IMAGE", "--motor", "DIR/unknown.toml"}, "resistence_ohm"},
        {"a missing motor file", {"IMAGE", "--motor", "DIR/none.toml"}, "none.toml"},
        {"an unknown scenario", {"IMAGE", "--scenario", "flooded"}, "unknown scenario 'flooded'"},
        {"an unknown option", {"IMAGE", "--turbo"}, "--turbo"},
        {"a debug port out of range", {"IMAGE", "--gdb", "70000"}, "'70000' is not PORT or HOST:PORT"},
        {"a debug address without its port", {"IMAGE", "--gdb", "localhost:"}, "'localhost:' is not PORT"},
        {"no image", {}, "IMAGE (or --flash FILE)"},
        {"--isp without a flash file", {"IMAGE", "--isp"}, "--isp requires --flash"},
        {"--symbols without a flash file", {"IMAGE", "--symbols", "IMAGE"}, "--symbols requires --flash"},
        {"a flash file of another size", {"--flash", "DIR/notes.txt"}, "holds 13 bytes, not the 524288 bytes"},
        {"a flash file that is a folder", {"--flash", "DIR/"}, "is a folder; give the name of a flash file"},
        {"a flash file in a missing folder", {"--flash", "DIR/none/board.flash"}, "cannot be written: the folder"},
        {"a debugger in the ISP", {"--flash", "DIR/blank.flash", "--isp", "--gdb", "0"}, "cannot wait in the ISP"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{SPEEDLAB_SIM, "run"};
        for (const std::string &a : c.args) {
            // Only an argument that is exactly "IMAGE" is replaced, wherever it stands, so it can
            // also be the value of --symbols.
            if (a == "IMAGE") argv.emplace_back(SPEEDLAB_IMAGE);
            else if (a.rfind("DIR/", 0) == 0) argv.push_back((dir / a.substr(4)).string());
            else argv.push_back(a);
        }
        const ProgramResult r = run_program(argv);
        // Exit code 2 marks a command that was refused; runs that start and end badly give 1 in
        // the other tests here.
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
        std::string says = c.says;
        // Every "DIR/" in the expected text becomes the real path, as the messages quote the path
        // they were given. The search starts again from the front after each replacement and ends
        // when none is left.
        for (std::string::size_type at; (at = says.find("DIR/")) != std::string::npos;) {
            says.replace(at, 4, dir.path().string() + "/");
        }
        EXPECT_TRUE(contains(r.err, says)) << r.err;
        // Nothing on stdout shows that the refusal came before the run reported anything.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The refused run must have left the earlier log as it was.
    EXPECT_EQ(read_file(dir / "earlier" / "speed.txt"), "-2.99\n");
}

TEST(SimCommand, AFlashFileIsProgrammedWithAnImageAndRunsWithoutOne)
{
    const ScratchFolder dir;
    const std::string flash = (dir / "board.flash").string();
    // With both an image and --flash, the image is written into the flash file and then run. The
    // second run below depends on the file this one leaves.
    const ProgramResult programmed =
        run_program({SPEEDLAB_SIM, "run", SPEEDLAB_IMAGE, "--flash", flash, "--out", (dir / "first").string()});
    ASSERT_EQ(programmed.exit_code, 0) << programmed.out << programmed.err;
    EXPECT_TRUE(contains(programmed.out, "programmed into " + flash)) << programmed.out;
    // Named from the image it was programmed with.
    EXPECT_TRUE(contains(programmed.out, "endless loop at main+0x")) << programmed.out;
    EXPECT_TRUE(contains(programmed.out, "stack high-water: ")) << programmed.out;
    const std::string held = read_file(flash);
    // 524288 bytes, the only size a flash file may have. It must hold before the comparisons
    // below, which take the image's part from the front and the rest from behind it.
    ASSERT_EQ(held.size(), 512u * 1024u);
    std::string bin_path = SPEEDLAB_IMAGE;
    // The raw binary is expected beside the image under the same name, so the image's path must
    // end in a dot and three letters, which are replaced here.
    bin_path.replace(bin_path.size() - 4, 4, ".bin");
    const std::string bin = read_file(bin_path);
    EXPECT_EQ(held.substr(0, bin.size()), bin);
    // Searching from the end of the binary for a byte other than 0xFF and finding none means that
    // the rest of the flash is in the erased state.
    EXPECT_EQ(held.find_first_not_of('\xff', bin.size()), std::string::npos);

    // No image this time: code and vectors come from the flash file alone. The symbols are not
    // kept in it, so the messages fall back to addresses, but both logs must match the first run
    // byte for byte.
    const ProgramResult alone = run_program({SPEEDLAB_SIM, "run", "--flash", flash, "--out", (dir / "again").string()});
    ASSERT_EQ(alone.exit_code, 0) << alone.out << alone.err;
    EXPECT_TRUE(contains(alone.out, "symbols: none; code is named by its address")) << alone.out;
    EXPECT_TRUE(contains(alone.out, "stack high-water: not known without symbols")) << alone.out;
    EXPECT_TRUE(contains(alone.out, "endless loop at 0x0000")) << alone.out;
    EXPECT_EQ(read_file(dir / "again" / "speed.txt"), read_file(dir / "first" / "speed.txt"));
    EXPECT_EQ(read_file(dir / "again" / "reference.txt"), read_file(dir / "first" / "reference.txt"));

    // Symbols of another build are left out, and it says so.
    std::string changed = held;
    // One bit of the image's last byte is flipped. The size is still right, so the file is
    // accepted, and only a comparison of contents can tell that the symbols do not belong to it.
    changed[bin.size() - 1] = static_cast<char>(changed[bin.size() - 1] ^ 0x01);
    write_file(dir / "changed.flash", changed);
    // The time limit of 0.01 s keeps this run short. Its exit code is not checked, since only the
    // warning and the missing symbols matter.
    const ProgramResult other = run_program({SPEEDLAB_SIM, "run", "--flash", (dir / "changed.flash").string(),
                                             "--symbols", SPEEDLAB_IMAGE, "--max-time", "0.01"});
    EXPECT_TRUE(contains(other.out, "warning: the flash is not " + std::string(SPEEDLAB_IMAGE))) << other.out;
    EXPECT_TRUE(contains(other.out, "symbols: none")) << other.out;
}

TEST(SimCommand, ABoardInTheIspSaysSoWithoutAPseudoTerminal)
{
    const ScratchFolder dir;
    const std::string flash = (dir / "board.flash").string();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    // The order matters, as both cases use the same flash file. The first finds no file and so has
    // a blank chip; the second programs an image into it. The other way round, the first case
    // would find valid code and run it.
    const Case cases[] = {
        {"a blank chip", {"--flash", flash}, "boot ROM: ISP on UART0: no valid code in flash"},
        {"P2.10 held low", {SPEEDLAB_IMAGE, "--flash", flash, "--isp"}, "boot ROM: ISP on UART0: P2.10 held low"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{SPEEDLAB_SIM, "run"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = run_program(argv);
        // Without --pty nobody can talk to the ISP, so the run ends with 1 instead of waiting.
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.says)) << r.out;
        EXPECT_TRUE(contains(r.out, "final state: waiting for ever: the board is in the boot ROM's ISP")) << r.out;
        EXPECT_TRUE(contains(r.out, "serve the line with --pty")) << r.out;
    }
}

TEST(SimCommand, HelpNamesWhatEachOptionTakes)
{
    const ProgramResult r = run_program({SPEEDLAB_SIM, "run", "--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The space after the last PORT is part of the check: the description of the value must end
    // there, with nothing added to it.
    EXPECT_TRUE(contains(r.out, "--gdb PORT|HOST:PORT ")) << r.out;
    EXPECT_FALSE(contains(r.out, "TEXT:PORT")) << r.out;
}

struct Ending {
    const char *name;
    std::vector<std::string> args;  // after "run IMAGE"; "DIR/x" a scratch file
    // 0 for a complete experiment, 1 for a run that started but did not finish it.
    int exit_code;
    const char *says;
};

TEST(SimCommand, SaysWhyARunEnded)
{
    const ScratchFolder dir;
    // The file only sets when the load comes and how large it is; its case also passes --scenario
    // load-step.
    write_file(dir / "heavy.toml", "[load_step]\ntime_s = 0.1\ntorque_nm = 100\n");
    // The default image runs UART0 at 9615 baud. 4800 is 0.499 of that and shows as framing
    // errors, while 10500 is 1.092 times it and is reported as garbled bytes instead.
    const Ending cases[] = {
        {"a host at half the rate",
         {"--baud", "4800"},
         1,
         "final state: waiting for ever: the host's bytes arrived as framing errors at 4800 baud against the board's "
         "9615"},
        {"a host 9 % fast", {"--baud", "10500"}, 1, "arrived garbled at 10500 baud against the board's 9615"},
        // Cut short while it waited: the rate is still why nothing came.
        {"a time limit after bytes at half the rate",
         {"--baud", "4800", "--max-time", "2"},
         1,
         "; the host's bytes arrived as framing errors at 4800 baud against the board's 9615"},
        {"a load that spins the motor away",
         {"--motor", "DIR/heavy.toml", "--scenario", "load-step"},
         1,
         "final state: fault: the motor ran away"},
        // The S goes out once UART0 can take it, as a capture program opens
        // the port of a running board.
        {"a request before UART0 is set up", {"--request-at", "0"}, 0, "lines received: 1200"},
    };
    for (const Ending &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, because --out refuses one that already holds files. `dir`
        // holds only the motor file that the cases read.
        const ScratchFolder out;
        std::vector<std::string> argv{SPEEDLAB_SIM, "run", SPEEDLAB_IMAGE, "--out", (out / "run").string()};
        for (const std::string &a : c.args) {
            // The image is already in `argv`, so only the scratch paths need replacing here.
            argv.push_back(a.rfind("DIR/", 0) == 0 ? (dir / a.substr(4)).string() : a);
        }
        const ProgramResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.says)) << r.out;
        // These endings have a cause that can be named, so the general words about waiting must
        // not appear, not even where the run waits for ever.
        EXPECT_FALSE(contains(r.out, "nothing will change it")) << r.out;
    }
}

TEST(SimCommand, ARunThatReceivedNothingLeavesNoFolder)
{
    // A time limit before the first log: nothing arrived, so nothing is
    // written, not a folder of empty logs.
    const ScratchFolder dir;
    // No --out is given, so the folder to look for afterwards is "results" in the scratch folder
    // passed to run_program.
    const ProgramResult r =
        run_program({SPEEDLAB_SIM, "run", SPEEDLAB_IMAGE, "--max-time", "0.2"}, {}, dir.path().string());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(contains(r.out, "nothing arrived, so no log was written")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "results")) << r.out;
}

}  // namespace
}  // namespace speedlab
