// Helpers of the debug server's tests: programs in the background, the
// simulator waiting for a debugger, and the run without one that a debugged
// run must equal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/child_process.h"
#include "test_files.h"

namespace speedlab::testing_support {

using namespace std::chrono_literals;

// A program run in the background with its output in files, so that a test
// can read what it has printed so far, signal it, and wait with a limit.
class Background {
public:
    Background(const std::vector<std::string> &argv, const std::filesystem::path &out, const std::filesystem::path &err)
        : out_(out), err_(err)
    {
        host::SpawnOptions o;
        o.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$BG_OUT\" 2>\"$BG_ERR\""};
        o.argv.insert(o.argv.end(), argv.begin(), argv.end());
        o.environment = {"BG_OUT=" + out.string(), "BG_ERR=" + err.string()};
        o.own_process_group = true;
        o.stop_with_parent = true;
        child_ = std::make_unique<host::ChildProcess>(o);
    }
    std::string out() const { return so_far(out_); }
    std::string err() const { return so_far(err_); }
    void signal(int number) { child_->send_signal(number); }
    // The exit status, or nothing (and stopped) if it is still running at the limit.
    std::optional<int> wait(std::chrono::milliseconds limit)
    {
        const std::optional<int> status = child_->wait_for(limit);
        if (!status) {
            child_->stop(500ms);
            return std::nullopt;
        }
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    // Waits for a line that starts with `prefix` in its output; the line's rest.
    std::optional<std::string> wait_for_line(const std::string &prefix, std::chrono::milliseconds limit,
                                             bool in_err = false) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string &line : host::testing::split_lines(in_err ? err() : out())) {
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Waits until `count` lines of its output start with `prefix`.
    bool wait_for_lines(const std::string &prefix, size_t count, std::chrono::milliseconds limit,
                        bool in_err = false) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t seen = 0;
            for (const std::string &line : host::testing::split_lines(in_err ? err() : out())) {
                seen += line.rfind(prefix, 0) == 0;
            }
            if (seen >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Waits for `text` anywhere in its output.
    bool wait_for_text(const std::string &text, std::chrono::milliseconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    static std::string so_far(const std::filesystem::path &path)
    {
        return std::filesystem::exists(path) ? host::testing::read_file(path) : std::string();
    }

    std::filesystem::path out_, err_;
    std::unique_ptr<host::ChildProcess> child_;
};

// The simulator waiting for a client, and the port it listens on.
class DebuggedSim {
public:
    DebuggedSim(const host::testing::ScratchFolder &dir, std::vector<std::string> args)
    {
        std::vector<std::string> argv{SPEEDLAB_SIM, "run", SPEEDLAB_IMAGE, "--gdb", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        sim_ = std::make_unique<Background>(argv, dir / "sim.out", dir / "sim.err");
        const std::optional<std::string> address = sim_->wait_for_line("gdb: listening on 127.0.0.1:", 10s);
        if (!address) throw std::runtime_error("the simulator offered no port: " + sim_->err());
        port = *address;
    }
    Background &process() { return *sim_; }
    std::string port;

private:
    std::unique_ptr<Background> sim_;
};

// The simulator's arguments for the logs and both traces in `dir`.
inline std::vector<std::string> traced(const host::testing::ScratchFolder &dir)
{
    return {"--out",           (dir / "run").string(),        "--trace-mmio", (dir / "mmio.csv").string(),
            "--trace-windows", (dir / "windows.csv").string()};
}

// A run without a debugger, for what a debugged one must equal.
struct PlainRun {
    std::string speed, reference, mmio, windows;
};

inline PlainRun plain_run(const std::vector<std::string> &extra = {})
{
    const host::testing::ScratchFolder dir;
    std::vector<std::string> argv{SPEEDLAB_SIM, "run", SPEEDLAB_IMAGE};
    const std::vector<std::string> outputs = traced(dir);
    argv.insert(argv.end(), outputs.begin(), outputs.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    const host::testing::ProgramResult r = host::testing::run_program(argv);
    if (r.exit_code != 0) throw std::runtime_error("the plain run failed: " + r.out + r.err);
    using host::testing::read_file;
    return {read_file(dir / "run" / "speed.txt"), read_file(dir / "run" / "reference.txt"), read_file(dir / "mmio.csv"),
            read_file(dir / "windows.csv")};
}

// The default run without a debugger, made once.
inline const PlainRun &plain()
{
    static const PlainRun run = plain_run();
    return run;
}

// The logs (and the traces, if asked) that `traced(dir)` asked for.
inline void expect_same_as_plain(const host::testing::ScratchFolder &dir, const PlainRun &p, bool traces = true)
{
    using host::testing::read_file;
    EXPECT_EQ(read_file(dir / "run" / "speed.txt"), p.speed);
    EXPECT_EQ(read_file(dir / "run" / "reference.txt"), p.reference);
    if (!traces) return;
    // Compared whole but reported briefly: they are megabytes.
    EXPECT_TRUE(read_file(dir / "mmio.csv") == p.mmio) << "the MMIO trace differs from the plain run's";
    EXPECT_TRUE(read_file(dir / "windows.csv") == p.windows) << "the window trace differs from the plain run's";
}

}  // namespace speedlab::testing_support
