// speedlab-fit and speedlab-compare as a lab runs them: on captures made by
// speedlab-capture from the simulated board, the fit checked independently
// with speedlab-sim, and what cannot be fitted or compared refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "board_support.h"
#include "host/line_format.h"
#include "test_files.h"

namespace speedlab::fit {
namespace {

using host::testing::contains;
using host::testing::png_size;
using host::testing::ProgramResult;
using host::testing::read_file;
using host::testing::run_program;
using host::testing::ScratchFolder;
using host::testing::write_file;
namespace fs = std::filesystem;

// The paths come in as macros that must expand to string literals. They are held as std::string so
// that they can stand directly in the argument vectors built below.
const std::string capture_tool = SPEEDLAB_CAPTURE;
const std::string fit_tool = SPEEDLAB_FIT;
const std::string compare_tool = SPEEDLAB_COMPARE;
const std::string simulator = SPEEDLAB_SIM;
const std::string image = SPEEDLAB_IMAGE;
// An image built with other loop constants: its captures carry Kp 0.8, Ki 25 and a reference of
// -2.5 rad/s, where the default image has Kp 0.6573, Ki 29.73 and -3 rad/s.
const std::string other_gains_image = SPEEDLAB_OTHER_GAINS_IMAGE;
// A wrapper program: its first argument is a file size in bytes, and the command to run under that
// limit follows.
const std::string file_size_limited = FILE_SIZE_LIMITED;

// A capture of the simulated board, as a lab makes one: clean, and a step
// response unless the capture's diagnosis finds otherwise (exit status 3).
fs::path capture(const ScratchFolder &folder, const std::string &name, const std::vector<std::string> &options,
                 int exit_code = 0, const std::string &of = image)
{
    fs::path out = folder / name;
    std::vector<std::string> argv = {capture_tool, "--sim", of, "--out", out.string(), "--no-progress"};
    argv.insert(argv.end(), options.begin(), options.end());
    const ProgramResult r = run_program(argv);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. After a wrong exit status the path is still returned, and the caller goes on with
    // whatever the folder holds.
    EXPECT_EQ(r.exit_code, exit_code) << r.err;
    return out;
}

std::string motor_file(const ScratchFolder &folder, const std::string &text)
{
    // The name is fixed, so a second call on the same scratch folder writes to the same path. A
    // test that needs two motors at once would need two names.
    const fs::path path = folder / "motor.toml";
    write_file(path, text);
    return path.string();
}

std::optional<double> json_number(const std::string &json, const std::string &key)
{
    // The opening quote is part of the pattern, so "fit_percent" does not match inside
    // "default_fit_percent". The first match anywhere in the text counts, whatever object it is
    // nested in; a key that is absent, or whose value is a string or null, gives nullopt. The key
    // goes into the pattern unescaped and must hold no regex characters.
    const std::regex pattern("\"" + key + "\": (-?[0-9.eE+-]+)");
    std::smatch m;
    if (!std::regex_search(json, m, pattern)) return std::nullopt;
    return std::stod(m[1].str());
}

// The speeds of run.csv's rows, read here on their own.
std::vector<std::optional<double>> speeds_of_run(const fs::path &run_csv)
{
    // One entry per data row, in order. A lost sample stays in place as nullopt, so the index of
    // an entry remains the index of its sample.
    std::vector<std::optional<double>> out;
    std::istringstream in(read_file(run_csv));
    std::string line;
    bool rows = false;
    while (std::getline(in, line)) {
        if (rows) {
            // The second field, between the first two commas. In "0.0005,-0.0548,-3" they stand at
            // 6 and 14, so 14 - 6 - 1 = 7 characters are taken from position 7: "-0.0548". Two
            // adjacent commas give an empty field.
            const std::string field =
                line.substr(line.find(',') + 1, line.find(',', line.find(',') + 1) - line.find(',') - 1);
            out.push_back(field.empty() ? std::nullopt : std::optional<double>(std::stod(field)));
        }
        // Set only after the line has been handled, so the column header itself is not parsed as a
        // row; from then on it stays set.
        rows = rows || line.rfind("time_s,", 0) == 0;
    }
    return out;
}

// Checks one fit from three sides: what the tool prints, what it writes, and a score computed here
// from a separate simulator run with the fitted motor file. The last does not rely on the tool's
// own arithmetic, so an error in its scoring or in the motor file it writes shows up as a
// difference.
TEST(FitCommand, FitsACaptureAndItsFigureHoldsUpWithTheSimulator)
{
    ScratchFolder folder;
    const fs::path run =
        capture(folder, "board", {"--motor", motor_file(folder, "[motor]\nrotor_inertia_kg_m2 = 2.2e-7\n")});
    // The command names only the capture; the motor file that produced it is not among the
    // arguments.
    const ProgramResult r =
        run_program({fit_tool, run.string(), "--jobs", "2", "--evaluations", "40", "--no-progress"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch last;
    // The percentage must be the last thing on stdout, with one decimal. The match keeps iterators
    // into r.out, so r has to live as long as `last` is used.
    const std::regex last_line("fit: ([0-9]+\\.[0-9]) %\n$");
    ASSERT_TRUE(std::regex_search(r.out, last, last_line)) << r.out;
    EXPECT_TRUE(contains(r.out, "motor.rotor_inertia_kg_m2")) << r.out;
    EXPECT_TRUE(contains(r.out, "held")) << r.out;

    const fs::path dir = run / "fit";
    const std::string json = read_file(dir / "fit.json");
    const std::optional<double> reported = json_number(json, "fit_percent");
    ASSERT_TRUE(reported.has_value()) << json;
    for (const char *key : {"default_fit_percent", "gain_rad_s_per_v", "time_constant_s", "evaluations"}) {
        EXPECT_TRUE(json_number(json, key).has_value()) << key << " in " << json;
    }
    // --evaluations bounds the runs of the simulated board.
    EXPECT_LE(*json_number(json, "evaluations"), 40.0) << json;
    EXPECT_TRUE(contains(json, "\"parameters\": {")) << json;
    // The printed figure is the JSON's, rounded to one decimal: 97.26 becomes 972.6, then 973,
    // then 97.3. Dividing a whole number by 10 gives the same double as reading "97.3", so exact
    // equality holds.
    EXPECT_EQ(std::stod(last[1].str()), std::round(*reported * 10.0) / 10.0);
    const auto size = png_size(dir / "fit.png");
    ASSERT_TRUE(size.has_value());
    const std::string motor = read_file(dir / "motor.toml");
    EXPECT_TRUE(contains(motor, "# Motor fitted by speedlab-fit to the capture")) << motor;
    EXPECT_TRUE(contains(motor, "# date: ")) << motor;

    // Independently: the simulator with the fitted motor file, its whole
    // run and upload, against the capture.
    const fs::path check = folder / "check";
    const ProgramResult sim =
        run_program({simulator, "run", image, "--motor", (dir / "motor.toml").string(), "--out", check.string()});
    ASSERT_EQ(sim.exit_code, 0) << sim.err;
    const std::string log = read_file(check / "speed.txt");
    const std::vector<std::optional<double>> captured = speeds_of_run(run / "run.csv");
    // Six bytes a line, five characters and the line feed: 600 speeds make 3600 bytes. The loop
    // below cuts the log at multiples of six and depends on this.
    ASSERT_EQ(log.size(), 6 * captured.size());
    // The mean of the captured speeds is the yardstick: a simulation that does no better than this
    // constant scores 0 %.
    double mean = 0.0;
    for (const auto &v : captured) mean += *v;
    mean /= static_cast<double>(captured.size());
    double error = 0.0, spread = 0.0;
    for (std::size_t k = 0; k < captured.size(); ++k) {
        const double simulated = *host::check_line(log.substr(6 * k, 6)).value;
        error += (*captured[k] - simulated) * (*captured[k] - simulated);
        spread += (*captured[k] - mean) * (*captured[k] - mean);
    }
    // 100 (1 - |captured - simulated| / |captured - mean|), with root sums of squares over the
    // same samples, so their number cancels. With error 0.04 and spread 4 this is 100 (1 - 0.2 /
    // 2) = 90 %; a perfect match gives 100, and a poor one can go below 0.
    const double independent = 100.0 * (1.0 - std::sqrt(error) / std::sqrt(spread));
    // Compared with the figure in fit.json, since the one on stdout has been rounded to a decimal
    // and could not meet this tolerance.
    EXPECT_NEAR(independent, *reported, 1e-9);
    EXPECT_GE(*reported, 95.0);
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // Only the first occurrence is replaced. If there is none, the test fails but the text comes
    // back unchanged, because std::string::replace would throw on npos.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no " << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Gives the fit a capture whose header and image disagree, and expects the image's constants to
// win. The speeds stay those the other image produced; only three header lines are rewritten, so a
// fit that trusted the header would be working with the wrong loop.
TEST(FitCommand, TakesTheLoopsConstantsFromTheImage)
{
    ScratchFolder folder;
    const fs::path run = capture(folder, "other", {}, 0, other_gains_image);
    const std::string csv = read_file(run / "run.csv");
    ASSERT_TRUE(contains(csv, "# gains: Kp 0.8, Ki 25,")) << csv.substr(0, 800);

    // As a capture from the board with no image named would hold them: the
    // capture tool's own copy, not what the board ran.
    const std::string gains_line =
        csv.substr(csv.find("# gains: "), csv.find('\n', csv.find("# gains: ")) - csv.find("# gains: "));
    std::string copy = replaced(csv, gains_line,
                                "# gains: Kp 0.6573, Ki 29.73, Kd 4.382e-06, derivative filter time constant "
                                "6.666666666666667e-07 s");
    // The reference has to change along with the gains, so that the header consistently describes
    // the built-in copy.
    copy = replaced(copy, "# reference: -2.5 rad/s", "# reference: -3 rad/s");
    copy = replaced(copy, "# constants: from the image's configuration",
                    "# constants: speedlab-capture's built-in copy; no image named what the board runs");
    fs::create_directories(folder / "copy");
    write_file(folder / "copy" / "run.csv", copy);
    // With the header's gains the replay would not drive as the image does,
    // and the fit would be refused.
    const ProgramResult r = run_program({fit_tool, (folder / "copy").string(), "--image", other_gains_image, "--jobs",
                                         "2", "--evaluations", "4", "--no-progress"});
    // Four evaluations are the fewest the option accepts. The test is about which constants are
    // used, so only success and the notice on stderr are checked, not how good the fit is.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "fitting with the image's (Kp 0.8, Ki 25, Kd 6e-06, filter 7.5e-07 s, reference -2.5"))
        << r.err;

    // speedlab-compare lists each run's constants.
    const fs::path plain = capture(folder, "default", {});
    const fs::path out = folder / "compared";
    const ProgramResult compared = run_program({compare_tool, plain.string(), run.string(), "--out", out.string()});
    ASSERT_EQ(compared.exit_code, 0) << compared.err;
    const std::string md = read_file(out / "compare.md");
    EXPECT_TRUE(contains(md, "Kp 0.6573, Ki 29.73, Kd 4.382e-06")) << md;
    EXPECT_TRUE(contains(md, "Kp 0.8, Ki 25, Kd 6e-06, filter 7.5e-07 s, reference -2.5 rad/s, the image's")) << md;
}

// Makes one sound capture and derives damaged variants from it, each in a folder of its own, then
// runs the fit on them and on captures of faulty boards. For each it checks the exit status, the
// words on stderr, and that no motor file was left behind.
TEST(FitCommand, RefusesWhatCannotBeFittedAndSaysWhy)
{
    ScratchFolder folder;
    const fs::path good = capture(folder, "good", {});
    std::string csv = read_file(good / "run.csv");
    // 100 of the 600 speeds lost on the line.
    fs::create_directories(folder / "lossy");
    std::string lossy;
    std::istringstream in(csv);
    std::string line;
    // -1 while in the header; the column line raises it to 0. As the test for blanking comes
    // before the increment, the first data row is seen as row 0, and rows 0, 6, ... 594 lose their
    // speed: 100 of 600, leaving the 500 the message must name.
    int row = -1;
    while (std::getline(in, line)) {
        if (row >= 0 && row % 6 == 0) {
            const std::size_t a = line.find(','), b = line.find(',', a + 1);
            // Keeps both commas and drops what is between them: "0.0005,0,-3" becomes
            // "0.0005,,-3". The columns still line up, so this reads as a lost sample and not as a
            // malformed row.
            line = line.substr(0, a + 1) + line.substr(b);
        }
        if (row >= 0 || line.rfind("time_s,", 0) == 0) ++row;
        lossy += line + "\n";
    }
    write_file(folder / "lossy" / "run.csv", lossy);
    fs::create_directories(folder / "cut");
    // Cut at half the bytes, wherever in a row that falls, with the header still announcing the
    // full capture length.
    write_file(folder / "cut" / "run.csv", csv.substr(0, csv.size() / 2));
    fs::create_directories(folder / "empty");
    // A header whose gains the image does not run with.
    fs::create_directories(folder / "other-gains");
    std::string other = csv;
    const std::size_t kp = other.find("# gains: Kp 0.6573");
    // Fatal, because the replace on the next line would throw if the text had not been found.
    ASSERT_NE(kp, std::string::npos);
    other.replace(kp, std::string("# gains: Kp 0.6573").size(), "# gains: Kp 0.9");
    write_file(folder / "other-gains" / "run.csv", other);
    // Headers that are not finite or do not agree, numbers beyond any range,
    // and a line of a megabyte with control bytes in it.
    const auto changed = [&](const std::string &name, const std::string &from, const std::string &to) {
        // Starts again from the untouched capture, so a variant holds one altered spot and its
        // refusal can be put down to that.
        std::string text = csv;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        fs::create_directories(folder / name);
        write_file(folder / name / "run.csv", text);
        return (folder / name).string();
    };
    const std::string nan_gains = changed("nan-gains", "# gains: Kp 0.6573", "# gains: Kp nan");
    const std::string two_gains = changed("two-gains", "# gains: ",
                                          "# gains: Kp 0.9, Ki 1, Kd 0, derivative filter "
                                          "time constant 0 s\n# gains: ");
    const std::string long_capture =
        changed("long", "# capture length: 600 samples", "# capture length: 1e308 samples");
    // The leading line feed ties the match to the start of a row, so it is the sample at 0.0005 s
    // whose speed changes.
    const std::string fast = changed("fast", "\n0.0005,0,", "\n0.0005,1e308,");
    // "run.csv:N:" of the second sample's row, where the header ends.
    const std::string second_row =
        "run.csv:" +
        std::to_string(std::count(csv.begin(), csv.begin() + static_cast<std::ptrdiff_t>(csv.find("\n0.0005,")), '\n') +
                       2) +
        ":";
    // An escape sequence that clears a terminal, a bell, and 1,048,576 nines. The message may show
    // the control bytes only in escaped form, and must shorten the field to stay within the length
    // checked below.
    const std::string noise =
        changed("noise", "\n0.0005,0,-3,", "\n0.0005,\x1b[2J\x07" + std::string(1 << 20, '9') + ",-3,");

    // A capture of a board that never answered.
    {
        // The fake board lives only in this block and is gone before the fits run. The short
        // timeout keeps the wait for its silence brief.
        host::testing::BoardScript script;
        script.answers = false;
        host::testing::FakeBoard board(script);
        const ProgramResult silent = run_program({capture_tool, "--port", board.port(), "--out",
                                                  (folder / "silent").string(), "--timeout", "0.2", "--no-progress"});
        ASSERT_EQ(silent.exit_code, 1) << silent.err;
    }

    // args[0] must be the capture's folder, since the loop looks for a motor file under it.
    // not_said has a default, so most cases can leave it out.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said;
        std::vector<std::string> not_said = {};
    };
    // Status 1 is for a capture that reads but cannot be fitted, 2 for arguments or a run.csv that
    // cannot be used. Two captures are made while this table is being built, and must themselves
    // end with status 3. The silent board's case names an image because its capture, taken through
    // a port, named none.
    const Case cases[] = {
        {"a board that never answered",
         {(folder / "silent").string(), "--image", image},
         1,
         {"no answer: not one line of the speed log arrived", "powered", "--port", "reset", "--baud"},
         {"cable", "too few whole samples"}},
        {"encoder unplugged",
         {capture(folder, "unplugged", {"--scenario", "encoder-unplugged"}, 3).string()},
         1,
         {"no motion", "encoder"}},
        {"phases swapped",
         {capture(folder, "swapped", {"--scenario", "phases-swapped"}, 3).string()},
         1,
         {"saturated throughout", "phases are swapped"}},
        {"samples lost", {(folder / "lossy").string()}, 1, {"too few whole samples", "500 of 600"}},
        {"header of other gains", {(folder / "other-gains").string()}, 1, {"Kp 0.9", "not those of the image"}},
        {"no run.csv", {(folder / "empty").string()}, 2, {"no ", "run.csv"}},
        {"malformed run.csv", {(folder / "cut").string()}, 2, {"run.csv"}},
        {"unknown option", {good.string(), "--frobnicate"}, 2, {"--frobnicate"}},
        {"no such image", {good.string(), "--image", "/nonexistent/speedlab.elf"}, 2, {"/nonexistent/speedlab.elf"}},
        {"NaN gains", {nan_gains}, 2, {"run.csv:8: the gains do not read", "\"Kp nan, Ki 29.73"}},
        {"two gains that differ", {two_gains}, 2, {"run.csv:9: a second \"gains\" line that differs from line 8's"}},
        {"a capture length of 1e308", {long_capture}, 2, {"run.csv:5: the capture length is not a whole number"}},
        {"a speed of 1e308", {fast}, 2, {second_row + " the speed \"1e308\" is no value a board line shows"}},
        {"a long line of noise", {noise}, 2, {second_row + " the speed is not a number: \"\\x1b[2J\\x0799", "bytes)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {fit_tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--jobs", "2", "--no-progress"});
        const ProgramResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        for (const std::string &s : c.said) EXPECT_TRUE(contains(r.err, s)) << r.err << "\nlacks " << s;
        for (const std::string &s : c.not_said) EXPECT_FALSE(contains(r.err, s)) << r.err << "\nhas " << s;
        // A line a terminal shows as it is.
        EXPECT_LT(r.err.size(), 1000u) << r.err.substr(0, 1000);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        EXPECT_FALSE(fs::exists(fs::path(c.args[0]) / "fit" / "motor.toml"));
    }
}

// The folder is empty, which would be refused with status 2 as well. Comparing the whole of stderr
// shows that the number is rejected first, and that nothing else is printed. 0 and 3 lie just
// below the lowest values allowed, 1 and 4.
TEST(FitCommand, RefusesABadNumberInOnePlainLine)
{
    struct Case {
        std::vector<std::string> args;
        const char *said;
    };
    const Case cases[] = {
        {{"--jobs", "0"}, "speedlab-fit: --jobs: a number of threads from 1 to 1024, e.g. 4"},
        {{"--jobs", "many"}, "speedlab-fit: --jobs: a number of threads from 1 to 1024, e.g. 4"},
        {{"--evaluations", "3"}, "speedlab-fit: --evaluations: a number of runs from 4 to 100000, e.g. 160"},
    };
    ScratchFolder folder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> argv = {fit_tool, folder.path().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.err, std::string(c.said) + "\n");
    }
}

// Compares two captures that differ only in the motor, then tries two calls that must be refused:
// runs of unequal length, and fewer labels than runs.
TEST(CompareCommand, PutsRunsSideBySideAndRefusesOnesThatDoNotLineUp)
{
    ScratchFolder folder;
    const fs::path a = capture(folder, "a", {});
    const fs::path b = capture(folder, "b", {"--motor", motor_file(folder, "[motor]\nrotor_inertia_kg_m2 = 2.6e-7\n")});
    const fs::path out = folder / "compared";
    const ProgramResult r =
        run_program({compare_tool, a.string(), b.string(), "--labels", "board,slow", "--out", out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string csv = read_file(out / "compare.csv");
    // The difference column is the second run minus the first, as its label says; the sign check
    // further down rests on this order.
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "metric,unit,board,slow,slow - board");
    // The slower motor rises later: a positive difference in rise time.
    std::smatch m;
    // The groups are board, slow and their difference. The last one also excludes the line feed,
    // or it would run on into the next metric's row.
    ASSERT_TRUE(std::regex_search(csv, m, std::regex("rise_time_s,s,([^,]+),([^,]+),([^,\n]+)"))) << csv;
    EXPECT_NEAR(std::stod(m[3].str()), std::stod(m[2].str()) - std::stod(m[1].str()), 1e-9);
    // The check above would also pass with two equal rise times; this one makes sure the motor
    // file had an effect in the expected direction.
    EXPECT_GT(std::stod(m[3].str()), 0.0);
    EXPECT_TRUE(contains(read_file(out / "compare.md"), "| rise_time_s | s |"));
    EXPECT_TRUE(png_size(out / "compare.png").has_value());
    EXPECT_TRUE(contains(r.out, "rise_time_s"));

    // A run of another length.
    std::string shorter;
    std::istringstream in(read_file(a / "run.csv"));
    std::string line;
    // The column line takes this from -1 to 0 and each sample adds one, so the loop ends once 300
    // samples have been copied.
    int rows = -1;
    while (std::getline(in, line) && rows < 300) {
        // The header is changed to agree with the 300 rows kept. The file is then consistent in
        // itself, and the refusal has to come from comparing it with the 600-sample run.
        if (line.rfind("# capture length:", 0) == 0) line = "# capture length: 300 samples";
        if (rows >= 0 || line.rfind("time_s,", 0) == 0) ++rows;
        shorter += line + "\n";
    }
    fs::create_directories(folder / "short");
    write_file(folder / "short" / "run.csv", shorter);
    const ProgramResult refused =
        run_program({compare_tool, a.string(), (folder / "short").string(), "--out", (folder / "refused").string()});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(contains(refused.err, "do not line up")) << refused.err;
    const ProgramResult labels = run_program({compare_tool, a.string(), b.string(), "--labels", "one"});
    EXPECT_EQ(labels.exit_code, 2);
    EXPECT_TRUE(contains(labels.err, "1 label for 2 runs")) << labels.err;
}

std::set<std::string> names_in(const fs::path &folder)
{
    // Lists the top level only, subfolders by name. The iterator throws if the folder does not
    // exist, so a caller also relies on the folder having been made, even where no file could be
    // written to it.
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// Every tool on a disk that fills up part-way: each output is on the disk
// whole, as the same run writes it without the limit, or not at all, and the
// tool names each one it could not write, with the reason, says saved only
// of the others and ends with status 1.
TEST(Outputs, AFullDiskLeavesEachFileWholeOrAbsentAndNamesTheOnesMissing)
{
    ScratchFolder folder;
    const fs::path good = capture(folder, "good", {});
    // The expected contents come from runs without a limit. This works only because a simulated
    // capture repeats exactly, and because raw.txt and metrics.json hold nothing that changes
    // between two such runs.
    const std::string raw = read_file(good / "raw.txt");
    const fs::path compared = folder / "compared";
    // Same runs and same labels as in the limited case below, since the labels appear in
    // compare.csv.
    ASSERT_EQ(run_program({compare_tool, good.string(), good.string(), "--labels", "a,b", "--out", compared.string()})
                  .exit_code,
              0);

    struct Case {
        const char *tool;
        std::vector<std::string> args;
        // The largest size a file may reach, chosen per case so that the outputs in `whole` fit
        // and those in `missing` do not. The simulator's logs are 3600 bytes each, 600 lines of
        // six, so 3000 stops both.
        std::size_t limit_bytes;
        fs::path folder;                           // where the outputs go
        std::map<std::string, std::string> whole;  // written, with their content
        std::vector<std::string> missing;          // too large to be written
        std::vector<std::string> not_said;         // on stdout, since not saved
    };
    // A folder per case, since the final check compares the folder's whole listing with what that
    // case should have left.
    const fs::path cap = folder / "cap", sim = folder / "sim", traces = folder / "traces", fit = folder / "fit",
                   cmp = folder / "cmp";
    const Case cases[] = {
        {"speedlab-capture",
         {capture_tool, "--sim", image, "--out", cap.string(), "--no-progress"},
         8192,
         cap,
         {{"raw.txt", raw}, {"metrics.json", read_file(good / "metrics.json")}},
         {"run.csv", "step.png"},
         {"run.csv", "plot:"}},
        {"speedlab-sim, its logs",
         {simulator, "run", image, "--out", sim.string()},
         3000,
         sim,
         {},
         {"speed.txt", "reference.txt"},
         {sim.string()}},
        {"speedlab-sim, its traces",
         {simulator, "run", image, "--out", (folder / "sim-logs").string(), "--trace-windows",
          (traces / "windows.csv").string(), "--trace-mmio", (traces / "mmio.csv").string()},
         8192,
         traces,
         {},
         {"windows.csv", "mmio.csv"},
         {}},
        {"speedlab-fit",
         {fit_tool, good.string(), "--out", fit.string(), "--jobs", "2", "--evaluations", "8", "--no-progress"},
         512,
         fit,
         {},
         {"motor.toml", "fit.json", "fit.png"},
         {"motor file:", "plot:"}},
        {"speedlab-compare",
         {compare_tool, good.string(), good.string(), "--labels", "a,b", "--out", cmp.string()},
         512,
         cmp,
         {{"compare.csv", read_file(compared / "compare.csv")}},
         {"compare.md", "compare.png"},
         {"compare.md", "plot:"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        // The trace options name files, not a folder, so their folder is made here; the other
        // cases leave it to the tool. The logs of that run go to sim-logs, where their 3600 bytes
        // fit under the limit of 8192.
        if (c.folder == traces) fs::create_directories(traces);
        std::vector<std::string> argv = {file_size_limited, std::to_string(c.limit_bytes)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        std::set<std::string> expected;
        for (const auto &[name, content] : c.whole) {
            // Equality inside EXPECT_TRUE, so that a failure prints the file's name and not both
            // contents.
            expected.insert(name);
            EXPECT_TRUE(read_file(c.folder / name) == content) << name << " is not the whole file";
        }
        for (const std::string &name : c.missing) {
            // "File too large" is the system's text for EFBIG, the error of a write past the file
            // size limit. The message must give the full path along with it.
            EXPECT_TRUE(contains(r.err, "cannot write " + (c.folder / name).string() + ": File too large"))
                << name << " in " << r.err;
        }
        // Nothing cut short, and nothing left on the way.
        EXPECT_EQ(names_in(c.folder), expected);
        // The texts sought are the parts of the usual report that announce a saved file, or, for
        // the logs, the folder itself.
        for (const std::string &text : c.not_said) EXPECT_FALSE(contains(r.out, text)) << text << " in " << r.out;
    }
}

// An output folder that cannot take the results is refused before any
// work: nothing is fitted, compared, run or captured, nothing is made.
TEST(Outputs, AnUnusableFolderIsRefusedBeforeTheWork)
{
    // Uses paths that run through a regular file. No folder can be created there, whoever runs the
    // test, whereas missing write permission would not stop root.
    ScratchFolder folder;
    const fs::path good = capture(folder, "good", {});
    write_file(folder / "notes.txt", "x");
    const std::string under_a_file = (folder / "notes.txt" / "out").string();
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {"speedlab-fit",
         {fit_tool, good.string(), "--out", under_a_file, "--jobs", "2", "--no-progress"},
         "notes.txt is a file, not a folder; give --out a folder you may write to"},
        {"speedlab-fit, its default folder a file",
         {fit_tool, (folder / "fit-is-a-file").string(), "--jobs", "2", "--no-progress"},
         "fit is a file, not a folder"},
        {"speedlab-compare", {compare_tool, good.string(), "--out", under_a_file}, "notes.txt is a file, not a folder"},
        {"speedlab-sim", {simulator, "run", image, "--out", under_a_file}, "notes.txt is a file, not a folder"},
        {"speedlab-capture",
         {capture_tool, "--sim", image, "--out", under_a_file, "--no-progress"},
         "notes.txt is a file, not a folder"},
    };
    // Here the run itself is good, with a valid run.csv; only the name of the default output
    // folder, fit, is taken by a file. The refusal can therefore come from nothing but the output
    // folder.
    fs::create_directories(folder / "fit-is-a-file");
    fs::copy_file(good / "run.csv", folder / "fit-is-a-file" / "run.csv");
    write_file(folder / "fit-is-a-file" / "fit", "x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        const ProgramResult r = run_program(c.args);
        // Status 2, as for other unusable arguments, where an output that fails while being
        // written ends with 1.
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        // Refused at once: no parameter table, no metrics, no report.
        EXPECT_EQ(r.out, "") << r.out;
    }
    // Just what the test itself put there: no output folder and no leftover beside the capture,
    // the file in the way and the prepared run.
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"good", "notes.txt", "fit-is-a-file"}));
}

}  // namespace
}  // namespace speedlab::fit
