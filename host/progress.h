// One self-updating status line on stderr while lines arrive, for a person
// watching a terminal; nothing at all when stderr goes elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace speedlab::host {

class ProgressLine {
public:
    ProgressLine(std::FILE *out, bool enabled, std::size_t total_lines, int baud);
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void update(std::size_t lines_received);
    // A message of its own, printed above the status line.
    void message(const std::string &text);
    void finish();

private:
    std::FILE *out_;
    bool enabled_;
    std::size_t total_;
    double seconds_per_line_;
    std::size_t received_ = 0;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_draw_{};

    void draw();
    void erase();
};

}  // namespace speedlab::host
