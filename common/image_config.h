// The experiment's configuration as the build writes it into a firmware
// image: key=value lines in a section that is not loaded, so that the tools
// know what an image runs without the flashed bytes changing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/elf_image.h"

namespace speedlab {

class ImageConfig {
public:
    // The section the build writes the configuration to.
    static constexpr const char *section_name = ".speedlab.config";

    // The image's configuration; none for an image without the section (an
    // older build, or one stripped of it). Throws ImageError for a line that
    // is not key=value.
    static std::optional<ImageConfig> of(const ElfImage &image);

    // The value of `key` as a finite number. Throws ImageError, naming the
    // image, when the key is missing or its value is not one.
    double number(const std::string &key) const;
    // The same, a whole number from 1 to `most` `what`.
    double count(const std::string &key, double most, const char *what) const;

private:
    ImageConfig(std::string image_path, std::map<std::string, std::string> values)
        : image_path_(std::move(image_path)), values_(std::move(values))
    {
    }

    std::string image_path_;
    std::map<std::string, std::string> values_;
};

}  // namespace speedlab
