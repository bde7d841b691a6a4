// speedlab-fit: the simulator's motor fitted to a capture of the board.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace speedlab::fit {

// Exit status: 0 fitted; 1 the capture cannot be fitted (no motion, a drive
// saturated throughout, too few whole samples, no answer from the board) or
// an output could not be written; 2 bad input (no run.csv, a malformed one,
// an unknown option, an image that does not load, an output folder no file
// can be written to).
int run_fit(int argc, const char *const *argv, std::FILE *out, std::FILE *err);

}  // namespace speedlab::fit
