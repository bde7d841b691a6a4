/*
 * Turns the record of a capture into sentences that say what went wrong and what to try. explain
 * goes through the speed log and then the reference log, choosing words by how each ended and by
 * whether a board or the simulator was at the other end, and then reports damaged and extra lines
 * in sentences of their own. mark_reference_deviations changes the record, setting Line::problem,
 * which explain and describe_line read; it has to run before them for its marks to be told.
 */
#include "host/diagnosis.h"

#include <cstdio>

#include "common/board_line.h"
#include "host/experiment.h"
#include "host/line_format.h"

namespace speedlab::host {

namespace {

std::string seconds(double s)
{
    // %g drops trailing zeros, so 5.0 reads 5 s and 0.5 reads 0.5 s.
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

std::string count_of(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string simulator_words(const LinkContext &c)
{
    // Each part starts with a space and is left out when there is nothing to tell, so callers
    // append the result as it is. Line ends at the close of the simulator's output are trimmed
    // from a copy, as the context is const.
    std::string text;
    if (!c.simulator_status.empty()) text += " The simulator " + c.simulator_status + ".";
    std::string said = c.simulator_said;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (!said.empty()) text += " It said:\n" + said;
    return text;
}

// speed_ending: how the log before this one ended.
std::string not_started(const LogRecord &log, Ending speed_ending, const LinkContext &c)
{
    // The log is told apart by its name alone, so the speed log must be called exactly this for
    // the first-contact advice to appear.
    const bool first = log.name == "speed";
    if (c.simulator) {
        const std::string head = "No byte came from the simulator within " + seconds(c.timeout_s) +
                                 " of the S for the " + log.name + " log. ";
        // Its UART's own account: the S came at a rate it could not read,
        // which no time-out mends.
        if (c.simulator_said.find("the host's bytes arrived as framing errors") != std::string::npos ||
            c.simulator_said.find("the host's bytes arrived garbled") != std::string::npos) {
            // This case is found by words in the simulator's output. If those words change there,
            // the advice falls back to trying a longer --timeout.
            return head +
                   "The simulated board could not read the S at this rate: check --baud (the board sends at "
                   "9600)." +
                   simulator_words(c);
        }
        return head + "The simulated board may run slower than that on this machine: try a longer --timeout." +
               simulator_words(c);
    }
    if (first) {
        // Not one byte, not even a damaged one: no sign of noise on a line.
        std::string text = "No answer: no byte came within " + seconds(c.timeout_s) +
                           " of the S for the speed log on " + c.port + ". ";
        // A reset_line that is set means the capture pulsed that line, so the wiring is questioned
        // here and the later hint to use --reset is left out.
        if (!c.reset_line.empty()) {
            text += "The S went out once the board's run after a reset pulse on " + c.reset_line +
                    " was over: does the board's reset hang on " + c.reset_line +
                    " (--control-swap for the other line, --control-inv when a cleared line resets it)? If not, "
                    "press reset by hand and capture without --reset. ";
        }
        text += "Check that the board is powered; that " + c.port +
                " is the board's device, wired to UART0 (TXD0 P0.2, RXD0 P0.3 and ground); that the board was reset "
                "and has finished its 3 s run (press reset and capture again: a board that has already sent both "
                "logs answers no more); and that --baud is the board's rate, 9600.";
        // Linux asserts both lines as it opens the port, which resets such a
        // board just before the S: one that comes before its UART is set up
        // is lost.
        if (c.modem_lines && c.reset_line.empty()) {
            text += " On a board whose reset hangs on DTR or RTS (lpc21isp's -control wiring), opening the port "
                    "restarts it: capture with --reset.";
        }
        return text + " To wait longer: --timeout SECONDS.";
    }
    // From here on it is the second log. If the speed log was not complete either, the board is
    // taken to have gone silent; if it was, the cable and rate have proved themselves and a reset
    // in between is the likelier cause.
    if (speed_ending != Ending::complete) {
        return "The reference log did not come either: no byte within " + seconds(c.timeout_s) +
               " of the second S, so the board no longer answers. Press reset, check the cable and capture again.";
    }
    return "The speed log arrived but the reference log did not: no byte within " + seconds(c.timeout_s) +
           " of the second S. Was the board reset in between? Press reset and capture again.";
}

// The line a log's end cut in two, said as such: it tells when the bytes
// stopped, not that noise damaged them.
std::string cut_line(const LogRecord &log)
{
    // Only the last line is looked at, as a cut happens where the bytes stop. The test for an
    // empty log must come first, because back() on an empty vector is undefined. An empty answer
    // lets callers append it without asking.
    if (log.lines.empty() || !log.lines.back().cut_off) return {};
    return " Line " + std::to_string(log.lines.size()) + " arrived cut off there (noted in run.csv, not as damage).";
}

std::string stalled(const LogRecord &log, const LinkContext &c)
{
    std::string text = "The " + log.name + " log stopped after " + std::to_string(log.lines_in_log()) + " of " +
                       std::to_string(log.expected_lines) + " lines: no byte for " + seconds(c.timeout_s) +
                       ". What arrived is saved." + cut_line(log) + " ";
    if (c.simulator) return text + "The simulator stalled." + simulator_words(c);
    return text + "Was the board reset during the upload, or the cable moved? Press reset and capture again.";
}

std::string closed(const LogRecord &log, const LinkContext &c)
{
    // The port can also vanish between the two logs, before the second S is sent; a count of lines
    // would then mislead, so the sentence names the S instead.
    const std::string where = log.requested
                                  ? " after " + std::to_string(log.lines_in_log()) + " of " +
                                        std::to_string(log.expected_lines) + " lines of the " + log.name + " log"
                                  : " before the S for the " + log.name + " log could go out";
    if (c.simulator) {
        return "The simulator closed its port" + where + ". What arrived is saved." + cut_line(log) +
               simulator_words(c);
    }
    return c.port + " went away" + where + ": is the USB cable still plugged in? What arrived is saved." +
           cut_line(log) + " Plug it back in, press reset and capture again.";
}

}  // namespace

std::string describe_line(const LogRecord &log, std::size_t index)
{
    // at() throws std::out_of_range for a line that never came, so the index must be that of a
    // received line. A line with a value is called suspect, one without is malformed.
    const Line &line = log.lines.at(index);
    return log.name + " log line " + std::to_string(index + 1) + (line.value ? " is suspect: " : " is malformed: ") +
           line.problem + "; received \"" + escape_bytes(line.bytes) + "\"";
}

std::size_t mark_reference_deviations(LogRecord &reference, double expected_rad_s)
{
    // The reference is constant, so each line of its log should hold the same bytes. Comparing
    // bytes rather than values also catches damage that leaves an equal number written
    // differently.
    const std::string expected = board_line(expected_rad_s);
    std::size_t count = 0;
    for (Line &line : reference.lines) {
        // Lines with no value, lines beyond the log and lines that already have a problem are
        // passed over, which keeps an earlier reason from being overwritten. A second call
        // therefore finds nothing new and returns 0.
        if (!line.value || line.beyond_log || !line.problem.empty() || line.bytes == expected) continue;
        // The last byte, the line's end, is left out so that the sentence stays on one line. The
        // value itself is kept, and suspect is not touched.
        line.problem = "reads " + line.bytes.substr(0, line.bytes.size() - 1) + " where the firmware logs " +
                       five_characters(expected_rad_s) + ", so it was damaged on the way";
        ++count;
    }
    return count;
}

std::vector<std::string> explain(const CaptureRecord &record, const LinkContext &context)
{
    std::vector<std::string> out;
    for (const LogRecord *log : {&record.speed, &record.reference}) {
        switch (log->ending) {
        case Ending::complete: break;
        case Ending::not_started:
            // A log that was never requested gets no sentence: its S was not sent, so silence says
            // nothing about the board.
            if (log->requested) out.push_back(not_started(*log, record.speed.ending, context));
            break;
        case Ending::stalled: out.push_back(stalled(*log, context)); break;
        case Ending::closed: out.push_back(closed(*log, context)); break;
        case Ending::interrupted:
            // Unlike the other endings, this one counts over both logs together.
            out.push_back("Interrupted after " + std::to_string(record.lines_received()) + " of " +
                          std::to_string(record.speed.expected_lines + record.reference.expected_lines) +
                          " lines; what arrived is saved.");
            break;
        }
    }

    std::string damaged;
    std::size_t damaged_count = 0;
    std::size_t beyond = 0;
    for (const LogRecord *log : {&record.speed, &record.reference}) {
        std::string numbers;
        for (std::size_t i = 0; i < log->lines.size(); ++i) {
            const Line &line = log->lines[i];
            // Being beyond the log is tested first, so an extra line that is also damaged is
            // counted once, as extra. A cut-off line is no damage either: the sentence about the
            // log's end tells of it.
            if (line.beyond_log) {
                ++beyond;
            } else if (!line.problem.empty() && !line.cut_off) {
                ++damaged_count;
                numbers += (numbers.empty() ? "" : ", ") + std::to_string(i + 1);
            }
        }
        // Line numbers are counted from 1 and grouped by log: trouble at indexes 2 and 16 of the
        // speed log gives speed 3, 17 and a count of 2. A log without damage is not named.
        if (!numbers.empty()) damaged += (damaged.empty() ? "" : "; ") + log->name + " " + numbers;
    }
    if (damaged_count > 0) {
        out.push_back(count_of(damaged_count, "line arrived", "lines arrived") + " damaged (" + damaged +
                      "): kept byte for byte in raw.txt and marked in run.csv (a missing value where it is no "
                      "number, or none the board sends). " +
                      (context.simulator ? std::string(damaged_count == 1 ? "The simulated line damaged it."
                                                                          : "The simulated line damaged them.")
                                         : std::string("Noise on the line: check the cable and its ground, keep it "
                                                       "short and away from the motor leads, and capture again.")));
    }
    // Kept apart from the damage count, so a capture whose lines all read well can still get this
    // sentence.
    if (beyond > 0) {
        out.push_back(count_of(beyond, "line", "lines") +
                      " came beyond the 600 of a log (the line added bytes): kept in raw.txt and as extra rows of "
                      "run.csv.");
    }
    return out;
}

}  // namespace speedlab::host
