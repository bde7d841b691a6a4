// The folder a run's files go to: when the user names none, one of its own
// under results/, named after the run's start, that no other run shares;
// one the user names is checked before the run, so that a run never lands on
// top of another one.
#pragma once

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace speedlab {

class FolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Makes and returns base/results/PREFIXYYYY-MM-DD_HH-MM-SS (local time of
// `start`), with _2, _3, ... when that name is taken; throws FolderError
// when it cannot be made.
std::filesystem::path create_dated_folder(const std::filesystem::path &base, std::time_t start,
                                          const std::string &prefix = "");

// Throws FolderError when `folder`, named by the user for a run, could not
// take one: it is a file, holds something (perhaps an earlier run), cannot be
// looked at, or no file can be made in it (or, while it is missing, where it
// would be made). Makes nothing: a run refused before it starts leaves
// nothing behind.
void check_run_folder(const std::filesystem::path &folder);

// `when` in local time by an strftime format.
std::string local_time(std::time_t when, const char *format);

}  // namespace speedlab
