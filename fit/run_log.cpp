#include "fit/run_log.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/escaped_text.h"
#include "common/input_file.h"
#include "host/csv_writer.h"

namespace speedlab::fit {

namespace {

// A run.csv of 600 samples is some 20 KB; one of this size is no capture.
constexpr InputKind kRunFile{"a run.csv", 64 * 1024 * 1024};

// More samples than a board's 64 KB of RAM holds many times over; a
// length beyond it is damage, and would not convert to a count.
constexpr double kMaxCaptureLength = 1e7;

// What a board line can show: five characters of "%f", "-9999" to "99999".
constexpr double kLowestLogged = -9999.0;
constexpr double kHighestLogged = 99999.0;

// A number written by the capture tool: the shortest form that reads back
// to the same double. It never writes an infinity or a NaN.
std::optional<double> parse_number(const std::string &text)
{
    double v = 0.0;
    const char *end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end || text.empty() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A logged value's field: empty, or a value a board line shows.
std::optional<double> parse_logged(const std::string &field, const char *what, const std::string &where)
{
    if (field.empty()) return std::nullopt;
    const std::optional<double> v = parse_number(field);
    if (!v) throw RunLogError(where + "the " + what + " is not a number: " + quote_excerpt(field));
    if (*v < kLowestLogged || *v > kHighestLogged) {
        throw RunLogError(where + "the " + what + " " + quote_excerpt(field) +
                          " is no value a board line shows (five characters of \"%f\", -9999 to 99999)");
    }
    return v;
}

// Splits a row into its fields; a field in double quotes may hold commas,
// and "" stands for one quote.
std::vector<std::string> split_row(const std::string &line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// "Kp 0.6573, Ki 29.73, Kd 4.382e-06, derivative filter time constant 6.6e-07 s"
bool parse_gains(const std::string &text, LoopGains &g)
{
    std::istringstream in(text);
    std::string kp, ki, kd, name, value;
    in >> name >> kp;
    if (name != "Kp") return false;
    in >> name >> ki;
    if (name != "Ki") return false;
    in >> name >> kd;
    if (name != "Kd") return false;
    const std::string rest =
        text.substr(text.find("constant") == std::string::npos ? text.size() : text.find("constant") + 8);
    std::istringstream tail(rest);
    tail >> value;
    auto strip = [](std::string s) {
        if (!s.empty() && s.back() == ',') s.pop_back();
        return s;
    };
    const auto p = parse_number(strip(kp)), i = parse_number(strip(ki)), d = parse_number(strip(kd)),
               f = parse_number(value);
    if (!p || !i || !d || !f) return false;
    g = {*p, *i, *d, *f};
    return true;
}

}  // namespace

std::optional<std::string> RunLog::image() const
{
    // "simulator, image PATH (build id ...)", or "port DEVICE at N baud,
    // image PATH (build id ...)" for a board whose image was named.
    const std::string simulated = "simulator, image ";
    const std::string named = " baud, image ";
    std::size_t start = std::string::npos;
    if (source.rfind(simulated, 0) == 0) {
        start = simulated.size();
    } else if (source.rfind("port ", 0) == 0 && source.find(named) != std::string::npos) {
        start = source.find(named) + named.size();
    }
    const std::size_t end = source.rfind(" (build id ");
    if (start == std::string::npos || end == std::string::npos || end < start) return std::nullopt;
    return source.substr(start, end - start);
}

std::size_t RunLog::whole_samples() const
{
    std::size_t n = 0;
    for (const auto &v : speed) n += v ? 1 : 0;
    return n;
}

namespace {

// Which of the header lines the fit needs have been read, and the value of
// every key read so far, which a repeated line must agree with.
struct HeaderSeen {
    bool sample_time = false;
    bool length = false;
    bool reference = false;
    bool gains = false;
    std::map<std::string, std::pair<std::string, std::size_t>> values;  // key: value, line number
};

// A row's time is printed rounded; within 1 us it is its sample's, far
// closer than the next sample's.
constexpr double kRowTimeTolerance_s = 1e-6;

// A "# key: value" line: the keys the fit uses go into the log. A key that
// comes again must say the same: of two different gains, neither can be
// taken for the run's.
void read_header_line(const std::string &line, std::size_t number, const std::string &where, RunLog &log,
                      HeaderSeen &seen)
{
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) return;
    const std::string key = line.substr(2, colon - 2), value = line.substr(colon + 2);
    const auto [earlier, first] = seen.values.try_emplace(key, value, number);
    if (!first && earlier->second.first != value) {
        throw RunLogError(where + "a second " + quote_excerpt(key) + " line that differs from line " +
                          std::to_string(earlier->second.second) + "'s: " + quote_excerpt(value) + " against " +
                          quote_excerpt(earlier->second.first) + "; which is the run's cannot be told");
    }
    const std::string number_part = value.substr(0, value.find(' '));
    if (key == "source") {
        log.source = value;
    } else if (key == "date") {
        log.date = value;
    } else if (key == "sample time") {
        const auto v = parse_number(number_part);
        if (!v || !(*v > 0.0)) {
            throw RunLogError(where + "the sample time is not a positive number: " + quote_excerpt(value));
        }
        log.sample_time_s = *v;
        seen.sample_time = true;
    } else if (key == "capture length") {
        const auto v = parse_number(number_part);
        if (!v || !(*v >= 1.0) || !(*v <= kMaxCaptureLength) || *v != std::floor(*v)) {
            throw RunLogError(
                where + "the capture length is not a whole number of samples up to 10000000: " + quote_excerpt(value));
        }
        log.capture_length = static_cast<std::size_t>(*v);
        seen.length = true;
    } else if (key == "reference") {
        const auto v = parse_number(number_part);
        if (!v) throw RunLogError(where + "the reference is not a number: " + quote_excerpt(value));
        log.reference_rad_s = *v;
        seen.reference = true;
    } else if (key == "constants") {
        log.constants_from_image = value == host::constants_from_image;
    } else if (key == "received") {
        // "speed 600 of 600 lines (0 malformed), reference ..."
        std::istringstream in(value);
        std::string log_name;
        std::size_t lines = 0;
        if (in >> log_name >> lines && log_name == "speed") log.speed_lines_received = lines;
    } else if (key == "gains") {
        if (!parse_gains(value, log.gains)) {
            throw RunLogError(where +
                              "the gains do not read as \"Kp P, Ki I, Kd D, derivative filter time "
                              "constant T s\" with a number for each: " +
                              quote_excerpt(value));
        }
        seen.gains = true;
    }
}

// One sample's row: its time must be the next sample's; an empty field is a
// value that did not arrive.
void read_sample_row(const std::string &line, const std::string &where, bool sample_time_seen, RunLog &log)
{
    const std::vector<std::string> f = split_row(line);
    if (f.size() != 4) {
        throw RunLogError(where + "a row has " + std::to_string(f.size()) + " fields, not 4: " + quote_excerpt(line));
    }
    const auto t = parse_number(f[0]);
    const double expected_t = static_cast<double>(log.speed.size()) * log.sample_time_s;
    if (!t || (sample_time_seen && !(std::abs(*t - expected_t) <= kRowTimeTolerance_s))) {
        throw RunLogError(where + "time " + quote_excerpt(f[0]) + " is not sample " + std::to_string(log.speed.size()) +
                          "'s (rows come one per sample time)");
    }
    const std::optional<double> speed = parse_logged(f[1], "speed", where);
    const std::optional<double> reference = parse_logged(f[2], "reference", where);
    log.speed.push_back(speed);
    log.reference.push_back(reference);
}

// The header lines the fit needs, and one row per sample of the capture.
void check_complete(const std::string &path, const RunLog &log, const HeaderSeen &seen)
{
    std::string missing;
    if (!seen.sample_time) missing += " sample time,";
    if (!seen.length) missing += " capture length,";
    if (!seen.reference) missing += " reference,";
    if (!seen.gains) missing += " gains,";
    if (!missing.empty()) {
        missing.pop_back();
        throw RunLogError(path + ": the header lacks the" + missing + "; capture the run again with speedlab-capture");
    }
    if (log.speed.size() != log.capture_length) {
        throw RunLogError(path + ": " + std::to_string(log.speed.size()) + " rows for a capture length of " +
                          std::to_string(log.capture_length) + " samples");
    }
}

}  // namespace

RunLog read_run_log(const std::string &run_dir_or_file)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path =
        fs::is_directory(run_dir_or_file, ec) ? fs::path(run_dir_or_file) / "run.csv" : fs::path(run_dir_or_file);
    std::string text;
    try {
        text = read_input_file(path.string(), kRunFile);
    } catch (const InputFileError &e) {
        if (e.error_number() == ENOENT) {
            throw RunLogError("no " + path.string() + ": give the folder of a run that speedlab-capture wrote");
        }
        throw RunLogError(e.what());
    }

    RunLog log;
    log.path = path.string();
    HeaderSeen seen;
    bool columns_seen = false;
    std::istringstream in(text);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        const std::string where = path.string() + ":" + std::to_string(number) + ": ";
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '#') {
            read_header_line(line, number, where, log, seen);
        } else if (!columns_seen) {
            if (line != "time_s,speed_rad_s,reference_rad_s,note") {
                throw RunLogError(where + "expected the column line time_s,speed_rad_s,reference_rad_s,note; found " +
                                  quote_excerpt(line));
            }
            columns_seen = true;
        } else {
            read_sample_row(line, where, seen.sample_time, log);
        }
    }
    if (!columns_seen) throw RunLogError(path.string() + ": no column line; is this a run.csv of speedlab-capture?");
    check_complete(path.string(), log, seen);
    return log;
}

}  // namespace speedlab::fit
