/*
 * Builds the experiment's constants from a firmware image in layers: the host's own copy first,
 * then the capture length from the sizes of the two log symbols, then the values of the embedded
 * configuration. Where both sources give a capture length they must agree, or an ImageError is
 * thrown.
 */
#include "host/image_constants.h"

#include <optional>
#include <string>

#include "common/image_config.h"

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
    // Only the absence of both symbols counts as no information; an image that names just one
    // falls through to the error below.
    if (speeds == nullptr && references == nullptr) return std::nullopt;
    const auto describe = [](const char *name, const Symbol *s) {
        return std::string(name) + (s == nullptr ? " missing" : " of " + std::to_string(s->size) + " bytes");
    };
    // The null tests come first, since the size comparisons after them dereference both pointers.
    if (speeds == nullptr || references == nullptr || speeds->size != references->size || speeds->size == 0 ||
        speeds->size % bytes_per_sample != 0) {
        throw ImageError("the image's logs do not make a capture length (" + describe("main::buffer", speeds) + ", " +
                         describe("main::buffer_setpoints", references) +
                         "; two logs of one float a sample each): is it this experiment's firmware?");
    }
    // Two logs of 2400 bytes each, for instance, make 600 samples.
    return speeds->size / bytes_per_sample;
}

}  // namespace

experiment::Constants constants_of_image(const ElfImage &image)
{
    experiment::Constants constants;
    const std::optional<std::size_t> logs = log_length(image);
    if (logs) constants.capture_length = *logs;
    const std::optional<ImageConfig> found = ImageConfig::of(image);
    // Without a configuration from_image stays false, even if the capture length above came from
    // the symbols.
    if (!found) return constants;

    const ImageConfig &config = *found;
    // The configuration's values replace the defaults one by one; sample_time_s is not among them
    // and keeps the host's value.
    constants.kp = config.number("kp");
    constants.ki = config.number("ki");
    constants.kd = config.number("kd");
    constants.derivative_filter_s = config.number("derivative_filter_s");
    constants.reference_rad_s = config.number("reference_rad_s");
    constants.capture_length = static_cast<std::size_t>(config.count("capture_length", 32767, "samples"));
    constants.run_length_ms = static_cast<unsigned>(config.count("run_length_ms", 4294967295.0, "ms"));
    constants.baud = static_cast<int>(config.count("baud", 3750000, "baud"));
    constants.from_image = true;
    // By now capture_length holds the configuration's figure, so this compares two independent
    // statements of the same length. An image without the log symbols skips the test.
    if (logs && *logs != constants.capture_length) {
        throw ImageError(image.path() + ": its configuration's capture length of " +
                         std::to_string(constants.capture_length) + " samples is not its logs' " +
                         std::to_string(*logs) + "; the image is damaged");
    }
    return constants;
}

}  // namespace speedlab::host
