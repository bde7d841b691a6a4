// The folder a run's files go to. A run never lands on top of another one.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/dated_folder.h"

namespace speedlab::host {

using RunFolderError = FolderError;

// Throws RunFolderError when the requested folder could not take a run (it
// is a file, or holds something, or cannot be looked at, or no file can be
// made there); makes nothing, so that a capture that never starts leaves
// nothing behind.
void check_run_folder(const std::optional<std::string> &requested);

// The requested folder, made if missing and refused if it holds anything;
// without one, a new folder named after the start time under
// base/results (with _2, _3, ... when that name is taken).
std::filesystem::path create_run_folder(const std::optional<std::string> &requested, std::time_t start,
                                        const std::filesystem::path &base = ".");

// "2024-05-03T14:07:55+0200"
std::string iso_local_time(std::time_t when);

}  // namespace speedlab::host
