// What a firmware image says of the experiment it runs, as far as it says
// it. Its symbols name the two logs (main::buffer and main::buffer_setpoints),
// whose size is the capture length. The gains, the reference, the run
// length, the rate and the sample time are named by no symbol: they are
// constants and literals the compiler folds into the code, so for them the
// host's copy (experiment.h) stands, which the firmware tests hold to what
// the image does.
#pragma once

#include "common/elf_image.h"
#include "host/experiment.h"

namespace speedlab::host {

// The host's copy with what the image names in its place. An image without
// the logs' symbols (stripped, say) leaves the host's copy; logs that are
// empty, not whole floats or of different lengths throw ImageError.
experiment::Constants constants_of_image(const ElfImage &image);

}  // namespace speedlab::host
