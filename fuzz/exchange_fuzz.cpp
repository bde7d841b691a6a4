// The capture's exchange against any byte stream from the line, in any
// bursts, with a pause that ends the first log: every byte the line handed
// over is in the record, each log's lines are exactly its bytes, and a record
// called clean has every line as the board sends it.
//
// Input: a header of four bytes, then the stream.
//   0: lines per log, 1 + b % 8 (the checks are the same as for 600, and
//      short logs let both be reached)
//   1: burst size, 1 + b % 64
//   2: where the pause falls, as a share b / 255 of the stream; 255: none
//   3: lines after which the user interrupts, b; 255: never
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "host/byte_link.h"
#include "host/exchange.h"

namespace {

using namespace speedlab::host;

void require(bool holds)
{
    if (!holds) std::abort();
}

// The far end: hands the stream over in bursts and, like the board between
// its logs, falls silent once until the next S; goes away after the last byte.
class ScriptedLine : public ByteLink {
public:
    ScriptedLine(std::string_view stream, size_t burst, size_t pause_at)
        : stream_(stream), burst_(burst), pause_at_(pause_at)
    {
    }

    bool write(std::string_view bytes) override
    {
        written_ += bytes;
        if (pausing_) {  // the S that ends the pause
            pausing_ = false;
            paused_ = true;
        }
        return true;
    }

    ReadStatus read(std::string &append_to, std::chrono::milliseconds wait) override
    {
        if (at_ == pause_at_ && !paused_) {
            pausing_ = true;
            std::this_thread::sleep_for(wait);
            return ReadStatus::quiet;
        }
        if (at_ >= stream_.size()) return ReadStatus::closed;
        size_t n = std::min(burst_, stream_.size() - at_);
        if (at_ < pause_at_) n = std::min(n, pause_at_ - at_);
        append_to.append(stream_.substr(at_, n));
        delivered_ += stream_.substr(at_, n);
        at_ += n;
        return ReadStatus::data;
    }

    const std::string &delivered() const { return delivered_; }
    const std::string &written() const { return written_; }

private:
    std::string_view stream_;
    size_t burst_;
    size_t pause_at_;
    size_t at_ = 0;
    bool pausing_ = false;
    bool paused_ = false;
    std::string delivered_;
    std::string written_;
};

void check_log(const LogRecord &log)
{
    std::string framed;
    for (const Line &line : log.lines) {
        framed += line.bytes;
        require(line.value.has_value() || !line.problem.empty());
    }
    require(framed == log.bytes);
    require(log.lines_in_log() <= log.expected_lines);
    require(log.malformed_lines() <= log.lines_in_log());
    require(log.values().size() == log.expected_lines);
    if (!log.requested) require(log.bytes.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) return 0;
    const std::string_view stream(reinterpret_cast<const char *>(data) + 4, size - 4);
    const size_t lines_per_log = 1 + data[0] % 8;
    const size_t burst = 1 + data[1] % 64;
    const size_t pause_at = data[2] == 255 ? stream.size() + 1 : stream.size() * data[2] / 255;
    const size_t interrupt_after = data[3] == 255 ? SIZE_MAX : data[3];

    // A time-out of a few milliseconds keeps a run short.
    ExchangeSettings settings;
    settings.timeout = std::chrono::milliseconds(2);
    settings.lines_per_log = lines_per_log;
    size_t lines_seen = 0;
    ExchangeHooks hooks;
    hooks.interrupted = [&] { return lines_seen >= interrupt_after; };
    hooks.on_line = [&](const LogRecord &, const Line &) { ++lines_seen; };

    ScriptedLine line(stream, burst, pause_at);
    const CaptureRecord record = Exchange(settings, hooks).run(line);

    check_log(record.speed);
    check_log(record.reference);
    require(record.raw() == line.delivered());
    require(line.written() == std::string(record.speed.requested + record.reference.requested, 'S'));
    if (record.clean()) {
        require(record.lines_received() == 2 * lines_per_log);
        for (const LogRecord *log : {&record.speed, &record.reference}) {
            for (const Line &l : log->lines) require(l.value.has_value() && !l.beyond_log);
        }
    }
    return 0;
}
