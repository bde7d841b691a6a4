#include "host/exchange.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "host/experiment.h"
#include "host/line_format.h"
#include "host/line_framer.h"

namespace speedlab::host {

namespace {

// How long the line must stay quiet for a log to have ended. The board sends
// its lines back to back, so a few line times of silence mean it has stopped;
// never less than a USB-serial adapter may sit on a few bytes before passing
// them on (16 ms for an FTDI one by default), with some margin.
std::chrono::milliseconds end_of_log_gap(int baud)
{
    constexpr double line_times = 4.0;
    constexpr std::chrono::milliseconds adapter_latency{20};
    const double seconds = line_times * static_cast<double>(experiment::line_length * experiment::bits_per_byte) / baud;
    const std::chrono::milliseconds gap{static_cast<long long>(std::ceil(seconds * 1000.0))};
    return std::max(gap, adapter_latency);
}

}  // namespace

std::size_t LogRecord::lines_in_log() const
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const Line &l) { return !l.beyond_log && !l.cut_off; }));
}

std::size_t LogRecord::malformed_lines() const
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [](const Line &l) { return !l.beyond_log && !l.cut_off && !l.value.has_value(); }));
}

std::vector<std::optional<double>> LogRecord::values() const
{
    std::vector<std::optional<double>> out(expected_lines);
    for (std::size_t i = 0; i < lines.size() && i < expected_lines; ++i) {
        if (!lines[i].beyond_log && !lines[i].suspect) out[i] = lines[i].value;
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

std::size_t CaptureRecord::lines_received() const { return speed.lines_in_log() + reference.lines_in_log(); }

Exchange::Exchange(ExchangeSettings settings, ExchangeHooks hooks) : settings_(settings), hooks_(std::move(hooks)) {}

CaptureRecord Exchange::run(ByteLink &link)
{
    CaptureRecord record;
    record.speed.name = "speed";
    record.reference.name = "reference";
    record.speed.expected_lines = record.reference.expected_lines = settings_.lines_per_log;

    if (hooks_.before_first_request) {
        if (const std::optional<Ending> ending = hooks_.before_first_request()) {
            record.speed.ending = *ending;
            return record;
        }
    }
    read_log(link, record.speed);
    // A board that did not answer the first S will not answer the second;
    // after a log that stopped part-way the second S still tells whether the
    // board is there.
    const Ending first = record.speed.ending;
    if (first == Ending::complete || first == Ending::stalled) read_log(link, record.reference);
    LogRecord &last = record.reference.requested ? record.reference : record.speed;
    if (last.ending == Ending::complete || last.ending == Ending::stalled) drain(link, last);
    return record;
}

void Exchange::read_log(ByteLink &link, LogRecord &log)
{
    using clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    constexpr milliseconds slice{100};  // how often an interruption is noticed
    const milliseconds short_gap = end_of_log_gap(settings_.baud);
    const milliseconds long_gap = std::min(settings_.long_silence, settings_.timeout);

    if (!link.write(std::string(1, experiment::request))) {
        log.ending = Ending::closed;
        return;
    }
    log.requested = true;
    LineFramer framer;
    // When the last bytes were seen arriving: taken as a read returns them,
    // before any work on them, so that the tool's own pace never passes for
    // a quiet line.
    auto last_arrival = clock::now();  // the S, until a byte comes
    std::optional<clock::time_point> full_since;
    std::size_t line_feeds = 0;
    Ending ending = Ending::complete;
    for (;;) {
        if (hooks_.interrupted && hooks_.interrupted()) {
            ending = Ending::interrupted;
            break;
        }
        // A line that goes on talking after the log's last line is noise: it
        // is kept for as long as a silent board would be waited for, no more.
        if (log.lines.size() >= log.expected_lines) {
            if (!full_since) full_since = clock::now();
            if (clock::now() - *full_since >= settings_.timeout) break;
        }
        // Once the log's lines are in, or the bytes held back can only be its
        // last ones, silence ends it. Bytes that come until then (a byte noise
        // added) belong to this log, not to the next one, and a last line that
        // lost a byte costs no time-out. A few line times of silence are
        // enough only once the board has sent all of its line feeds; before
        // that a pause is as likely an adapter or a busy host sitting on the
        // bytes, and only a long silence ends the log.
        const bool may_end =
            log.lines.size() >= log.expected_lines ||
            (framer.pending_bytes() > 0 && log.lines.size() + framer.lines_if_no_more_bytes() >= log.expected_lines);
        const milliseconds gap = line_feeds >= log.expected_lines ? short_gap : long_gap;
        const milliseconds limit = may_end ? std::min(gap, settings_.timeout) : settings_.timeout;
        const auto waited = std::chrono::duration_cast<milliseconds>(clock::now() - last_arrival);
        const milliseconds left = std::max(limit - waited, milliseconds(0));
        std::string chunk;
        const ReadStatus status = link.read(chunk, std::min(left, slice));
        if (status == ReadStatus::closed) {
            ending = Ending::closed;
            break;
        }
        if (!chunk.empty()) {
            last_arrival = clock::now();
            log.bytes += chunk;
            line_feeds += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
            framer.feed(chunk);
            while (std::optional<std::string> line = framer.next(false)) add_line(log, std::move(*line));
            continue;
        }
        // Nothing waits on the line: only now does its silence count.
        const auto quiet = clock::now() - last_arrival;
        if (may_end && quiet >= std::min(gap, settings_.timeout)) break;
        if (quiet >= settings_.timeout) {
            ending = log.bytes.empty() ? Ending::not_started : Ending::stalled;
            break;
        }
    }
    // Whatever is left is kept as lines too, past the log's end if need be.
    // Its last piece, when the log ended before its last line, is a line
    // cut off where the bytes stopped (Ctrl-C, a port that went away, a
    // line that fell silent): no damage, nothing noise did.
    const char *cut_by = nullptr;
    if (ending == Ending::interrupted) cut_by = "by the interruption";
    else if (ending == Ending::closed) cut_by = "where the port closed";
    else if (ending == Ending::stalled) cut_by = "where the line fell silent";
    while (std::optional<std::string> line = framer.next(true)) {
        add_line(log, std::move(*line), framer.pending_bytes() == 0 ? cut_by : nullptr);
    }
    // Every line of the log came: what the line did after that takes nothing
    // away (the simulator closes its port once the last byte is read).
    if (log.lines_in_log() >= log.expected_lines) ending = Ending::complete;
    log.ending = ending;
}

void Exchange::drain(ByteLink &link, LogRecord &log)
{
    // What already waits on the line when the last log has ended is kept
    // too, as lines beyond it: every byte that came is in the record. A line
    // that keeps talking is read no longer than for another log's worth.
    const std::size_t most = log.expected_lines * experiment::line_length;
    std::string rest;
    while (rest.size() < most && link.read(rest, std::chrono::milliseconds(0)) == ReadStatus::data) {
    }
    if (rest.empty()) return;
    log.bytes += rest;
    LineFramer framer;
    framer.feed(rest);
    while (std::optional<std::string> line = framer.next(true)) add_line(log, std::move(*line));
}

void Exchange::add_line(LogRecord &log, std::string bytes, const char *cut_by)
{
    Line line;
    const LineCheck check = check_line(bytes);
    line.bytes = std::move(bytes);
    line.value = check.value;
    line.problem = check.problem;
    if (cut_by != nullptr && !line.problem.empty()) {
        line.cut_off = true;
        line.problem = std::string("cut off ") + cut_by;
    }
    if (log.lines.size() >= log.expected_lines) {
        line.beyond_log = true;
        if (line.problem.empty())
            line.problem = "beyond the " + std::to_string(log.expected_lines) + " lines of the log";
    }
    log.lines.push_back(std::move(line));
    if (hooks_.on_line) hooks_.on_line(log, log.lines.back());
}

}  // namespace speedlab::host
