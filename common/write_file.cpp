#include "write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

namespace speedlab {

namespace {

// Longer names would pass the file system's limit once the temporary's
// marks are added.
constexpr std::size_t kNameKept = 200;
constexpr int kNameAttempts = 100;
// What is gathered before a write: few system calls for a trace of many
// short rows.
constexpr std::size_t kPieceBytes = 1 << 16;

std::string reason(int error_number) { return std::strerror(error_number); }

// A new file in `folder` that no other writer has: a hidden name made
// unique by chance and checked by O_EXCL. Its mode is what the umask leaves
// of 0666, as for any file the tool makes.
int create_hidden(const std::filesystem::path &folder, const std::string &stem, std::filesystem::path &made)
{
    std::random_device entropy;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char mark[16];
        std::snprintf(mark, sizeof mark, "%08x", static_cast<unsigned>(entropy()));
        const std::filesystem::path candidate = folder / ("." + stem.substr(0, kNameKept) + "." + mark + ".part");
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            made = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)), target_(path_)
{
    // A link is followed, so that the file it names is replaced, not the link.
    std::error_code ec;
    if (std::filesystem::is_symlink(path_, ec)) {
        const std::filesystem::path resolved = std::filesystem::canonical(path_, ec);
        if (!ec) target_ = resolved;
    }
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0) {
        open_beside();
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        error_number_ = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        straight_through_ = true;
        temporary_ = target_;
        fd_.reset(::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd_.valid()) error_number_ = errno;
    } else {
        open_beside();
        // A file that is replaced keeps the mode it had.
        if (fd_.valid() && ::fchmod(fd_.get(), st.st_mode & 07777) != 0) error_number_ = errno;
    }
}

OutputFile::~OutputFile()
{
    if (!committed_) discard();
}

void OutputFile::open_beside()
{
    const std::filesystem::path parent = target_.parent_path();
    fd_.reset(create_hidden(parent.empty() ? "." : parent, target_.filename().string(), temporary_));
    if (!fd_.valid()) error_number_ = errno;
}

void OutputFile::write(std::string_view bytes)
{
    if (pending_.size() + bytes.size() <= kPieceBytes) {
        pending_.append(bytes);
        return;
    }
    write_out(pending_);
    pending_.clear();
    if (bytes.size() >= kPieceBytes) write_out(bytes);
    else pending_.assign(bytes);
}

void OutputFile::write_out(std::string_view bytes)
{
    for (std::size_t done = 0; error_number_ == 0 && done < bytes.size();) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) error_number_ = errno;
    }
}

std::string OutputFile::commit()
{
    if (committed_) return {};
    write_out(pending_);
    pending_.clear();
    // A full disk may show only when the file is flushed or closed.
    if (error_number_ == 0 && !straight_through_ && ::fsync(fd_.get()) != 0) error_number_ = errno;
    if (fd_.valid() && ::close(fd_.release()) != 0 && error_number_ == 0) error_number_ = errno;
    if (error_number_ == 0 && !straight_through_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error_number_ = errno;
    }
    if (error_number_ != 0) {
        discard();
        return "cannot write " + path_.string() + ": " + reason(error_number_);
    }
    committed_ = true;
    if (!straight_through_) {
        // The new name itself reaches the disk with its folder.
        const std::filesystem::path parent = target_.parent_path();
        const OwnedFd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid()) ::fsync(folder.get());
    }
    return {};
}

void OutputFile::discard()
{
    fd_.reset();
    if (!straight_through_ && !temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

std::streamsize OutputFileBuffer::xsputn(const char *s, std::streamsize n)
{
    file_.write(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
}

OutputFileBuffer::int_type OutputFileBuffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    file_.write(std::string_view(&one, 1));
    return c;
}

std::string write_file(const std::filesystem::path &path, std::string_view content)
{
    OutputFile file(path);
    file.write(content);
    return file.commit();
}

std::string folder_problem(const std::filesystem::path &folder)
{
    std::error_code ec;
    std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
    while (!std::filesystem::exists(at, ec)) {
        if (ec) return "cannot look at " + at.string() + ": " + ec.message();
        if (at == "." || at == at.root_path()) return "none of its folders exists";
        at = at.parent_path();
        if (at.empty()) at = ".";
    }
    if (!std::filesystem::is_directory(at, ec)) {
        const bool file = std::filesystem::is_regular_file(at, ec);
        return at.string() + (file ? " is a file, not a folder" : " is not a folder");
    }
    std::filesystem::path probe;
    const OwnedFd fd(create_hidden(at, "speedlab-write-test", probe));
    if (!fd.valid()) return "cannot make a file in " + at.string() + ": " + reason(errno);
    ::unlink(probe.c_str());
    return {};
}

}  // namespace speedlab
