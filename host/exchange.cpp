#include "exchange.h"

#include <algorithm>
#include <utility>

#include "experiment.h"
#include "line_format.h"
#include "line_framer.h"

namespace speedlab::host {

std::size_t LogRecord::lines_in_log() const
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const Line &l) { return !l.beyond_log; }));
}

std::size_t LogRecord::malformed_lines() const
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const Line &l) { return !l.value.has_value(); }));
}

std::vector<std::optional<double>> LogRecord::values() const
{
    std::vector<std::optional<double>> out(expected_lines);
    for (std::size_t i = 0; i < lines.size() && i < expected_lines; ++i) {
        if (!lines[i].beyond_log) out[i] = lines[i].value;
    }
    return out;
}

bool CaptureRecord::clean() const
{
    for (const LogRecord *log : {&speed, &reference}) {
        if (log->ending != Ending::complete || log->lines.size() != log->expected_lines) return false;
        for (const Line &line : log->lines) {
            if (!line.problem.empty()) return false;
        }
    }
    return true;
}

Ending CaptureRecord::ending() const
{
    if (speed.ending != Ending::complete) return speed.ending;
    return reference.ending;
}

std::size_t CaptureRecord::lines_received() const
{
    return speed.lines_in_log() + reference.lines_in_log();
}

Exchange::Exchange(ExchangeSettings settings, ExchangeHooks hooks)
    : settings_(settings), hooks_(std::move(hooks))
{
}

CaptureRecord Exchange::run(ByteLink &link)
{
    CaptureRecord record;
    record.speed.name = "speed";
    record.reference.name = "reference";
    record.speed.expected_lines = record.reference.expected_lines = settings_.lines_per_log;

    read_log(link, record.speed);
    // A board that did not answer the first S will not answer the second;
    // after a log that stopped part-way the second S still tells whether the
    // board is there.
    const Ending first = record.speed.ending;
    if (first == Ending::complete || first == Ending::stalled) read_log(link, record.reference);
    return record;
}

void Exchange::read_log(ByteLink &link, LogRecord &log)
{
    using clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds slice{100};   // how often an interruption is noticed

    if (!link.write(std::string(1, experiment::request))) {
        log.ending = Ending::closed;
        return;
    }
    log.requested = true;
    LineFramer framer;
    auto deadline = clock::now() + settings_.timeout;
    Ending ending = Ending::complete;
    while (log.lines.size() < log.expected_lines) {
        if (hooks_.interrupted && hooks_.interrupted()) {
            ending = Ending::interrupted;
            break;
        }
        const auto now = clock::now();
        if (now >= deadline) {
            ending = log.bytes.empty() ? Ending::not_started : Ending::stalled;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                          std::chrono::milliseconds(1);
        std::string chunk;
        const ReadStatus status = link.read(chunk, std::min(left, slice));
        if (status == ReadStatus::closed) {
            ending = Ending::closed;
            break;
        }
        if (chunk.empty()) continue;
        deadline = clock::now() + settings_.timeout;
        log.bytes += chunk;
        framer.feed(chunk);
        while (log.lines.size() < log.expected_lines) {
            std::optional<std::string> line = framer.next(false);
            if (!line) break;
            add_line(log, std::move(*line));
        }
    }
    // Whatever is left is kept as lines too, past the log's end if need be.
    while (std::optional<std::string> line = framer.next(true)) add_line(log, std::move(*line));
    log.ending = ending;
}

void Exchange::add_line(LogRecord &log, std::string bytes)
{
    Line line;
    const LineCheck check = check_line(bytes);
    line.bytes = std::move(bytes);
    line.value = check.value;
    line.problem = check.problem;
    if (log.lines.size() >= log.expected_lines) {
        line.beyond_log = true;
        if (line.problem.empty()) line.problem = "beyond the " + std::to_string(log.expected_lines) + " lines of the log";
    }
    log.lines.push_back(std::move(line));
    if (hooks_.on_line) hooks_.on_line(log, log.lines.back());
}

}  // namespace speedlab::host
