/*
 * Gives tests a temporary directory that lives as long as its object, whole-file reads and writes,
 * and a blocking way to run a program and collect both its output streams. png_size gets its bytes
 * through read_file, so a file that cannot be opened throws there, while one that opens but is no
 * PNG gives nullopt. The helpers share no state.
 */
#include "test_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "host/child_process.h"

namespace speedlab::host::testing {

ScratchFolder::ScratchFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "speedlab-host-test-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real path only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder()
{
    // With the error_code a failed removal is ignored; an exception leaving the destructor would
    // end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path &path)
{
    const std::string bytes = read_file(path);
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    // 24 bytes are the signature (8), chunk length (4), type (4), width (4) and height (4).
    // Testing the size first keeps the reads below in range.
    if (bytes.size() < 24 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    const auto big_endian = [&](std::size_t at) {
        std::uint32_t v = 0;
        // The cast stops bytes from 0x80 up being sign-extended over the higher bits. Bytes 00 00
        // 01 40 give 320.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    if (big_endian(8) != 13) return std::nullopt;  // IHDR's length is fixed
    return std::make_pair(big_endian(16), big_endian(20));
}

ProgramResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                          const std::string &working_directory)
{
    SpawnOptions o;
    o.argv = argv;
    o.environment = environment;
    o.working_directory = working_directory;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    ChildProcess child(o);
    // Far beyond any run a test makes, the simulator's slowest included: only
    // a program that hangs gets there.
    const ChildProcess::Output output = child.communicate({}, std::chrono::minutes(5));
    ProgramResult r;
    r.exit_code = WIFEXITED(output.status) ? WEXITSTATUS(output.status) : -1;
    r.out = output.out;
    r.err = output.err;
    return r;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives
    // no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace speedlab::host::testing
