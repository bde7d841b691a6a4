// The tools' outputs, each written whole or not at all: the bytes go to a
// new file beside the one named, reach the disk, and only then take its
// name. A disk that fills up, a size limit or a write error leaves the file
// as it was before (absent, or the earlier one), never cut short.
#pragma once

#include <filesystem>
#include <streambuf>
#include <string>
#include <string_view>

#include "owned_fd.h"

namespace speedlab {

// One output file in the making. Nothing shows under its name until
// commit() succeeds; one never committed is removed, on every path out.
// A name that is a device or a pipe (/dev/stdout, a FIFO) has no file to
// replace: it is written straight through.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Appends (buffered); the first failure is kept for commit() to report.
    void write(std::string_view bytes);
    // Empty once every byte is on the disk under its name; otherwise
    // "cannot write PATH: reason", and nothing of it is left.
    std::string commit();

private:
    std::filesystem::path path_;       // the name asked for
    std::filesystem::path target_;     // what that name resolves to (a link's target)
    std::filesystem::path temporary_;  // where the bytes go until commit(); empty when none was made
    OwnedFd fd_;
    bool straight_through_ = false;
    bool committed_ = false;
    int error_number_ = 0;
    std::string pending_;  // written out in large pieces

    void open_beside();
    void write_out(std::string_view bytes);
    void discard();
};

// An OutputFile behind an std::ostream, for code that writes to a stream:
// std::ostream out(&buffer).
class OutputFileBuffer : public std::streambuf {
public:
    explicit OutputFileBuffer(OutputFile &file) : file_(file) {}

protected:
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int_type overflow(int_type c) override;

private:
    OutputFile &file_;
};

// Writes `content` to `path` whole or not at all, replacing what was there.
// Empty when it is in place; otherwise "cannot write PATH: reason", for the
// caller to add what the user can do.
std::string write_file(const std::filesystem::path &path, std::string_view content);

// Empty when files can be made in `folder`, or, while it does not exist yet,
// in the nearest folder on its way that does (where it would be made);
// otherwise why not, e.g. "x/y is a file, not a folder". Tried by making
// and removing a file, so that a read-only disk or a folder closed to this
// user is found before any long work.
std::string folder_problem(const std::filesystem::path &folder);

}  // namespace speedlab
