// The board's upload: an S for the speed log, 600 lines, an S for the
// reference log, 600 lines. Every byte is kept, every line checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/byte_link.h"
#include "host/experiment.h"

namespace speedlab::host {

struct Line {
    std::string bytes;            // as framed off the wire
    std::optional<double> value;  // set when the line is well formed
    std::string problem;          // empty when the line is as the board sends it
    bool beyond_log = false;      // came after the log's last line
    bool cut_off = false;         // the last bytes before the log stopped short (Ctrl-C, a close, silence): no damage
    bool suspect = false;         // a number, but none the board sends: left out of the values
};

enum class Ending {
    complete,     // every line of the log arrived
    not_started,  // no byte at all within the time-out after the S
    stalled,      // bytes came, then none within the time-out
    closed,       // the far end went away
    interrupted,  // the user asked to stop
};

struct LogRecord {
    std::string name;  // "speed", "reference"
    std::size_t expected_lines = 0;
    std::string bytes;        // everything received after this log's S
    std::vector<Line> lines;  // in order; lines beyond the log come last
    Ending ending = Ending::not_started;
    bool requested = false;  // its S went out

    std::size_t lines_in_log() const;     // lines that belong to the log proper
    std::size_t malformed_lines() const;  // of those, the ones that make no value
    // Values of the log's lines in order, missing where a line was malformed
    // or never came; always expected_lines long.
    std::vector<std::optional<double>> values() const;
};

struct CaptureRecord {
    LogRecord speed;
    LogRecord reference;

    std::string raw() const { return speed.bytes + reference.bytes; }
    bool clean() const;     // every line there, and each as the board sends it
    Ending ending() const;  // the first log's ending that is not complete
    std::size_t lines_received() const;
};

struct ExchangeSettings {
    std::chrono::milliseconds timeout{experiment::answer_timeout_ms};  // longest wait for any byte
    std::size_t lines_per_log = experiment::capture_length;
    int baud = experiment::default_baud;  // the line's pace, which tells when a log has ended
    // The silence that ends a log whose line feeds have not all come: longer
    // than the pauses USB-serial adapters and busy hosts make (up to about 1 s).
    std::chrono::milliseconds long_silence{1500};
};

struct ExchangeHooks {
    std::function<bool()> interrupted;                             // polled while waiting
    std::function<void(const LogRecord &, const Line &)> on_line;  // each line as it is framed
    // Runs before the first S goes out (a board reset and its run waited
    // out); an ending it returns ends the exchange there, with no S sent.
    std::function<std::optional<Ending>()> before_first_request;
};

class Exchange {
public:
    Exchange(ExchangeSettings settings, ExchangeHooks hooks);
    CaptureRecord run(ByteLink &link);

private:
    ExchangeSettings settings_;
    ExchangeHooks hooks_;

    void read_log(ByteLink &link, LogRecord &log);
    void drain(ByteLink &link, LogRecord &log);
    // cut_by: how the bytes stopped ("by the interruption"), for the last
    // piece of a log that ended before its last line; null otherwise.
    void add_line(LogRecord &log, std::string bytes, const char *cut_by = nullptr);
};

}  // namespace speedlab::host
