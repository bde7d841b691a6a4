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

}  // namespace speedlab
