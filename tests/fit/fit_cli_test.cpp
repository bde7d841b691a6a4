// speedlab-fit and speedlab-compare as a lab runs them: on captures made by
// speedlab-capture from the simulated board, the fit checked independently
// with speedlab-sim, and what cannot be fitted or compared refused.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "host/line_format.h"
#include "test_files.h"

namespace speedlab::fit {
namespace {

using host::testing::png_size;
using host::testing::ProgramResult;
using host::testing::read_file;
using host::testing::run_program;
using host::testing::ScratchFolder;
using host::testing::write_file;
namespace fs = std::filesystem;

const std::string capture_tool = SPEEDLAB_CAPTURE;
const std::string fit_tool = SPEEDLAB_FIT;
const std::string compare_tool = SPEEDLAB_COMPARE;
const std::string simulator = SPEEDLAB_SIM;
const std::string image = SPEEDLAB_IMAGE;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A capture of the simulated board, as a lab makes one: clean, and a step
// response unless the capture's diagnosis finds otherwise (exit status 3).
fs::path capture(const ScratchFolder &folder, const std::string &name, const std::vector<std::string> &options,
                 int exit_code = 0)
{
    fs::path out = folder / name;
    std::vector<std::string> argv = {capture_tool, "--sim", image, "--out", out.string(), "--no-progress"};
    argv.insert(argv.end(), options.begin(), options.end());
    const ProgramResult r = run_program(argv);
    EXPECT_EQ(r.exit_code, exit_code) << r.err;
    return out;
}

std::string motor_file(const ScratchFolder &folder, const std::string &text)
{
    const fs::path path = folder / "motor.toml";
    write_file(path, text);
    return path.string();
}

std::optional<double> json_number(const std::string &json, const std::string &key)
{
    const std::regex pattern("\"" + key + "\": (-?[0-9.eE+-]+)");
    std::smatch m;
    if (!std::regex_search(json, m, pattern)) return std::nullopt;
    return std::stod(m[1].str());
}

// The speeds of run.csv's rows, read here on their own.
std::vector<std::optional<double>> speeds_of_run(const fs::path &run_csv)
{
    std::vector<std::optional<double>> out;
    std::istringstream in(read_file(run_csv));
    std::string line;
    bool rows = false;
    while (std::getline(in, line)) {
        if (rows) {
            const std::string field =
                line.substr(line.find(',') + 1, line.find(',', line.find(',') + 1) - line.find(',') - 1);
            out.push_back(field.empty() ? std::nullopt : std::optional<double>(std::stod(field)));
        }
        rows = rows || line.rfind("time_s,", 0) == 0;
    }
    return out;
}

TEST(FitCommand, FitsACaptureAndItsFigureHoldsUpWithTheSimulator)
{
    ScratchFolder folder;
    const fs::path run =
        capture(folder, "board", {"--motor", motor_file(folder, "[motor]\nrotor_inertia_kg_m2 = 2.2e-7\n")});
    const ProgramResult r =
        run_program({fit_tool, run.string(), "--jobs", "2", "--evaluations", "40", "--no-progress"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch last;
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
    EXPECT_TRUE(contains(json, "\"parameters\": {")) << json;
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
    ASSERT_EQ(log.size(), 6 * captured.size());
    double mean = 0.0;
    for (const auto &v : captured) mean += *v;
    mean /= static_cast<double>(captured.size());
    double error = 0.0, spread = 0.0;
    for (std::size_t k = 0; k < captured.size(); ++k) {
        const double simulated = *host::check_line(log.substr(6 * k, 6)).value;
        error += (*captured[k] - simulated) * (*captured[k] - simulated);
        spread += (*captured[k] - mean) * (*captured[k] - mean);
    }
    const double independent = 100.0 * (1.0 - std::sqrt(error) / std::sqrt(spread));
    EXPECT_NEAR(independent, *reported, 1e-9);
    EXPECT_GE(*reported, 95.0);
}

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
    int row = -1;
    while (std::getline(in, line)) {
        if (row >= 0 && row % 6 == 0) {
            const std::size_t a = line.find(','), b = line.find(',', a + 1);
            line = line.substr(0, a + 1) + line.substr(b);
        }
        if (row >= 0 || line.rfind("time_s,", 0) == 0) ++row;
        lossy += line + "\n";
    }
    write_file(folder / "lossy" / "run.csv", lossy);
    fs::create_directories(folder / "cut");
    write_file(folder / "cut" / "run.csv", csv.substr(0, csv.size() / 2));
    fs::create_directories(folder / "empty");
    // A header whose gains the image does not run with.
    fs::create_directories(folder / "other-gains");
    std::string other = csv;
    const std::size_t kp = other.find("# gains: Kp 0.6573");
    ASSERT_NE(kp, std::string::npos);
    other.replace(kp, std::string("# gains: Kp 0.6573").size(), "# gains: Kp 0.9");
    write_file(folder / "other-gains" / "run.csv", other);

    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said;
    };
    const Case cases[] = {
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {fit_tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--jobs", "2", "--no-progress"});
        const ProgramResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        for (const std::string &s : c.said) EXPECT_TRUE(contains(r.err, s)) << r.err << "\nlacks " << s;
        EXPECT_FALSE(fs::exists(fs::path(c.args[0]) / "fit" / "motor.toml"));
    }
}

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
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "metric,unit,board,slow,slow - board");
    // The slower motor rises later: a positive difference in rise time.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(csv, m, std::regex("rise_time_s,s,([^,]+),([^,]+),([^,\n]+)"))) << csv;
    EXPECT_NEAR(std::stod(m[3].str()), std::stod(m[2].str()) - std::stod(m[1].str()), 1e-9);
    EXPECT_GT(std::stod(m[3].str()), 0.0);
    EXPECT_TRUE(contains(read_file(out / "compare.md"), "| rise_time_s | s |"));
    EXPECT_TRUE(png_size(out / "compare.png").has_value());
    EXPECT_TRUE(contains(r.out, "rise_time_s"));

    // A run of another length.
    std::string shorter;
    std::istringstream in(read_file(a / "run.csv"));
    std::string line;
    int rows = -1;
    while (std::getline(in, line) && rows < 300) {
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

}  // namespace
}  // namespace speedlab::fit
