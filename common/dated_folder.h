// The folder a run's files go to when the user names none: one of its own
// under results/, named after the run's start, that no other run shares.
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

// `when` in local time by an strftime format.
std::string local_time(std::time_t when, const char *format);

}  // namespace speedlab
