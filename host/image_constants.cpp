#include "host/image_constants.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace speedlab::host {

namespace {

// Each log holds one float per sample.
constexpr unsigned bytes_per_sample = 4;

// The capture length the logs' symbols give; nothing for an image that
// names neither.
std::optional<std::size_t> log_length(const ElfImage &image)
{
    const Symbol *speeds = image.find_symbol("main::buffer");
    const Symbol *references = image.find_symbol("main::buffer_setpoints");
    if (speeds == nullptr && references == nullptr) return std::nullopt;
    const auto describe = [](const char *name, const Symbol *s) {
        return std::string(name) + (s == nullptr ? " missing" : " of " + std::to_string(s->size) + " bytes");
    };
    if (speeds == nullptr || references == nullptr || speeds->size != references->size || speeds->size == 0 ||
        speeds->size % bytes_per_sample != 0) {
        throw ImageError("the image's logs do not make a capture length (" + describe("main::buffer", speeds) + ", " +
                         describe("main::buffer_setpoints", references) +
                         "; two logs of one float a sample each): is it this experiment's firmware?");
    }
    return speeds->size / bytes_per_sample;
}

// "kp=0.6573\n..." as keys and values; a line without "=" is malformed.
std::map<std::string, std::string> config_lines(const ElfImage &image, const Section &section)
{
    const std::string text(section.contents.begin(), section.contents.end());
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw ImageError(image.path() + ": a line of its configuration (" + std::string(config_section) +
                             ") is not key=value: \"" + line + "\"; the image is damaged");
        }
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// The configuration's values by key, each read as a finite number.
class ConfigReader {
public:
    ConfigReader(const ElfImage &image, std::map<std::string, std::string> values)
        : image_(image), values_(std::move(values))
    {
    }

    double number(const std::string &key) const
    {
        const auto it = values_.find(key);
        if (it == values_.end()) {
            throw ImageError(image_.path() + ": its configuration (" + std::string(config_section) + ") lacks " + key +
                             "; build the image again");
        }
        const std::string &text = it->second;
        double value = 0.0;
        const char *end = text.data() + text.size();
        const auto r = std::from_chars(text.data(), end, value);
        if (text.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(value)) {
            throw ImageError(image_.path() + ": its configuration's " + key + " is not a number: \"" + text +
                             "\"; the image is damaged");
        }
        return value;
    }

    // A whole number from 1 to `most`.
    double count(const std::string &key, double most, const char *what) const
    {
        const double value = number(key);
        if (value != std::floor(value) || value < 1.0 || value > most) {
            throw ImageError(image_.path() + ": its configuration's " + key + " is " + values_.at(key) +
                             ", which is not a whole number of " + what + " from 1 to " +
                             std::to_string(static_cast<long long>(most)) +
                             (key == "capture_length" ? " (its firmware halts at start-up)" : ""));
        }
        return value;
    }

private:
    const ElfImage &image_;
    std::map<std::string, std::string> values_;
};

}  // namespace

experiment::Constants constants_of_image(const ElfImage &image)
{
    experiment::Constants constants;
    const std::optional<std::size_t> logs = log_length(image);
    if (logs) constants.capture_length = *logs;
    const Section *section = image.find_section(config_section);
    if (section == nullptr) return constants;

    const ConfigReader config(image, config_lines(image, *section));
    constants.kp = config.number("kp");
    constants.ki = config.number("ki");
    constants.kd = config.number("kd");
    constants.derivative_filter_s = config.number("derivative_filter_s");
    constants.reference_rad_s = config.number("reference_rad_s");
    constants.capture_length = static_cast<std::size_t>(config.count("capture_length", 32767, "samples"));
    constants.run_length_ms = static_cast<unsigned>(config.count("run_length_ms", 4294967295.0, "ms"));
    constants.baud = static_cast<int>(config.count("baud", 3750000, "baud"));
    constants.from_image = true;
    if (logs && *logs != constants.capture_length) {
        throw ImageError(image.path() + ": its configuration's capture length of " +
                         std::to_string(constants.capture_length) + " samples is not its logs' " +
                         std::to_string(*logs) + "; the image is damaged");
    }
    return constants;
}

}  // namespace speedlab::host
