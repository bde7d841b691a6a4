// Helpers of the debug server's tests: programs in the background, and the
// simulator waiting for a debugger.
#pragma once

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

}  // namespace speedlab::testing_support
