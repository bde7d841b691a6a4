/*
 * Works out the capture length from the byte sizes of the two log symbols and leaves the other
 * constants as they are by default.
 */
#include "host/image_constants.h"

#include <string>

namespace speedlab::host {

namespace {
// Each log holds one float per sample.
constexpr unsigned bytes_per_sample = 4;
}  // namespace

experiment::Constants constants_of_image(const ElfImage &image)
{
    experiment::Constants constants;
    const Symbol *speeds = image.find_symbol("main::buffer");
    const Symbol *references = image.find_symbol("main::buffer_setpoints");
    if (speeds == nullptr && references == nullptr) return constants;
    const auto describe = [](const char *name, const Symbol *s) {
        return std::string(name) + (s == nullptr ? " missing" : " of " + std::to_string(s->size) + " bytes");
    };
    // At least one symbol was found by now, so a single missing one is an error. The null tests
    // must come first, as the rest dereferences both.
    if (speeds == nullptr || references == nullptr || speeds->size != references->size || speeds->size == 0 ||
        speeds->size % bytes_per_sample != 0) {
        throw ImageError("the image's logs do not make a capture length (" + describe("main::buffer", speeds) + ", " +
                         describe("main::buffer_setpoints", references) +
                         "; two logs of one float a sample each): is it this experiment's firmware?");
    }
    // Divides without remainder after the checks above: 400 bytes give 100 samples.
    constants.capture_length = speeds->size / bytes_per_sample;
    return constants;
}

}  // namespace speedlab::host
