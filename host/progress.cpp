/*
 * Keeps one terminal line up to date by returning to its start, clearing it and printing the count
 * again; erase leaves shown_ set so that message can redraw after its own text, and finish resets
 * it.
 */
#include "host/progress.h"

#include "host/experiment.h"

namespace speedlab::host {

namespace {
// A line comes every 6 ms at 9600 baud; a terminal needs far fewer redraws.
constexpr std::chrono::milliseconds kRedrawInterval{100};
}  // namespace

ProgressLine::ProgressLine(std::FILE *out, bool enabled, std::size_t total_lines, int baud)
    : out_(out), enabled_(enabled), total_(total_lines),
      seconds_per_line_(static_cast<double>(experiment::line_length * experiment::bits_per_byte) / baud)
{
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(std::size_t lines_received)
{
    received_ = lines_received;
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first draw and one at the full count skip the interval, so the final state is shown.
    if (shown_ && received_ < total_ && now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    draw();
}

void ProgressLine::message(const std::string &text)
{
    erase();
    std::fprintf(out_, "%s\n", text.c_str());
    if (enabled_ && shown_) draw();
    std::fflush(out_);
}

void ProgressLine::finish()
{
    erase();
    shown_ = false;
}

void ProgressLine::draw()
{
    // More lines than expected count as none left, where the unsigned difference would wrap. 500
    // lines left at 6 ms each read as 3.0 s.
    const std::size_t left = total_ > received_ ? total_ - received_ : 0;
    std::fprintf(out_, "\r\033[Kreceiving: %zu of %zu lines, about %.1f s left", received_, total_,
                 static_cast<double>(left) * seconds_per_line_);
    std::fflush(out_);
    shown_ = true;
}

void ProgressLine::erase()
{
    if (!enabled_ || !shown_) return;
    std::fprintf(out_, "\r\033[K");
    std::fflush(out_);
}

}  // namespace speedlab::host
