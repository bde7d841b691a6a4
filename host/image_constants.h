// What a firmware image says of the experiment it runs. The build carries
// its configuration in the image as key=value lines in a section that is
// not loaded (.speedlab.config): the gains, the derivative filter's time
// constant, the reference, the capture and run lengths and the line's rate.
// Its symbols name the two logs (main::buffer and main::buffer_setpoints),
// whose size is the capture length. The sample time is the firmware's law's
// own, which the host compiles too (experiment.h).
#pragma once

#include "common/elf_image.h"
#include "common/image_config.h"
#include "host/experiment.h"

namespace speedlab::host {

// The section the build writes the configuration to.
constexpr const char *config_section = ImageConfig::section_name;

// The image's configuration, from_image set. An image without the section
// (an older build, or one stripped of it) leaves the host's copy, with the
// capture length its logs' symbols give where it has them. Throws ImageError
// for a section that lacks a key or holds a value that is not one, a capture
// length that is not a whole number of samples, or logs that are empty, not
// whole floats, of different lengths or of another length than the
// configuration's.
experiment::Constants constants_of_image(const ElfImage &image);

}  // namespace speedlab::host
