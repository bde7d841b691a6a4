// A file written whole, for the tools' outputs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace speedlab {

// Writes `content` to `path`, replacing what was there. Empty when every
// byte was written and the file closed without error; otherwise
// "cannot write PATH: reason", for the caller to add what the user can do.
std::string write_file(const std::filesystem::path &path, std::string_view content);

// Replaces `path` whole: the content goes to a new file beside it
// (PATH.new), which is flushed to the disk and renamed over the old one, and
// the folder is flushed after. A crash, a kill or a power cut at any moment
// leaves the old content or the new, never a mix (a PATH.new may be left,
// which the next replacement writes over). Empty on success, else "cannot
// write PATH: reason".
std::string replace_file(const std::filesystem::path &path, std::string_view content);

}  // namespace speedlab
