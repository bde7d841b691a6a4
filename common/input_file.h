// A file a tool reads whole (an image, a capture, a motor file): it must be a
// regular file no larger than such a file can be. A FIFO, a device or a
// folder given by mistake is refused at once, without waiting on it or
// reading it without end.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace speedlab {

// What is read, for the messages, and the most it can hold.
struct InputKind {
    const char *noun;  // "an image", with its article
    std::uint64_t max_bytes;
};

class InputFileError : public std::runtime_error {
public:
    InputFileError(const std::string &what, int error_number) : std::runtime_error(what), error_number_(error_number) {}
    // errno of the open or read that failed; 0 when the file was refused for
    // what it is.
    int error_number() const { return error_number_; }

private:
    int error_number_;
};

// The file's bytes. Throws InputFileError with one line: "cannot open PATH:
// reason", "PATH is a FIFO, not a regular file: an image is read from a
// file", "PATH is 4.2 GB, more than the 32 MB an image can be".
std::string read_input_file(const std::string &path, const InputKind &kind);

// "512 bytes", "1.5 KB", "4.2 GB" (1 KB = 1024 bytes).
std::string size_text(std::uint64_t bytes);

}  // namespace speedlab
