/*
 * Reads the key=value lines that the build leaves in a section of the image and hands them out as
 * checked numbers. Values stay text until asked for, so a bad number is reported only when its key
 * is read. Except for an image without the section, which gives an empty optional, problems
 * surface as ImageError.
 */
#include "common/image_config.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace speedlab {

std::optional<ImageConfig> ImageConfig::of(const ElfImage &image)
{
    const Section *section = image.find_section(section_name);
    if (section == nullptr) return std::nullopt;
    // "kp=0.6573\n...": a line without "=" is malformed.
    const std::string text(section->contents.begin(), section->contents.end());
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // After a last line without a line feed, this lands past the end and stops the loop.
        at = end + 1;
        if (line.empty()) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw ImageError(image.path() + ": a line of its configuration (" + std::string(section_name) +
                             ") is not key=value: \"" + line + "\"; the image is damaged");
        }
        // Only the first "=" splits, so "a=b=c" stores "b=c" under "a"; a repeated key keeps its
        // last value.
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return ImageConfig(image.path(), std::move(values));
}

double ImageConfig::number(const std::string &key) const
{
    const auto it = values_.find(key);
    if (it == values_.end()) {
        throw ImageError(image_path_ + ": its configuration (" + std::string(section_name) + ") lacks " + key +
                         "; build the image again");
    }
    const std::string &text = it->second;
    double value = 0.0;
    const char *end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so the end test refuses "12abc". It
    // also accepts "inf" and "nan", which isfinite refuses.
    if (text.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(value)) {
        throw ImageError(image_path_ + ": its configuration's " + key + " is not a number: \"" + text +
                         "\"; the image is damaged");
    }
    return value;
}

double ImageConfig::count(const std::string &key, double most, const char *what) const
{
    // number throws for a missing key, so values_.at below finds it.
    const double value = number(key);
    if (value != std::floor(value) || value < 1.0 || value > most) {
        throw ImageError(image_path_ + ": its configuration's " + key + " is " + values_.at(key) +
                         ", which is not a whole number of " + what + " from 1 to " +
                         std::to_string(static_cast<long long>(most)) +
                         (key == "capture_length" ? " (its firmware halts at start-up)" : ""));
    }
    return value;
}

}  // namespace speedlab
