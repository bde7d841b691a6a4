// Small helpers the host tests share: scratch folders, files, PNG headers,
// running a program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace speedlab::host::testing {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const std::string &content);

// Width and height from a PNG's IHDR chunk; nothing when the file does not
// start as a PNG does.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path &path);

struct ProgramResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

ProgramResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &environment = {},
                          const std::string &working_directory = {});

std::vector<std::string> split_lines(const std::string &text);

// True if `part` stands anywhere in `text`: what a program printed.
inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace speedlab::host::testing
