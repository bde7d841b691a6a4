#include "host/port_lock.h"

#include <csignal>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace speedlab::host {

namespace {

bool process_lives(pid_t pid)
{
    // EPERM: it lives, under another user.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::string program_of(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

PortHolder holder(pid_t pid) { return PortHolder{pid, program_of(pid)}; }

// The PID in a lock file: ASCII, padded with spaces or zeros, a line feed
// after it (the HDB format); nothing when the file says no number.
std::optional<pid_t> lock_file_pid(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream words(text);
    long long pid = 0;
    if (!(words >> pid) || pid <= 0 || pid > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Unix 98 pseudo-terminals: the slave of index N is device 136:N, every
// master is an open of the multiplexer 5:2.
constexpr unsigned kPtySlaveMajor = 136;
const dev_t kPtyMultiplexer = makedev(5, 2);

std::optional<unsigned> pty_index(dev_t device)
{
    if (major(device) != kPtySlaveMajor) return std::nullopt;
    return minor(device);
}

// The "tty-index:" line Linux shows for a pseudo-terminal master's fd.
std::optional<unsigned> master_index(const std::string &fdinfo)
{
    std::ifstream in(fdinfo);
    std::string key;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        unsigned long index = 0;
        if (fields >> key && key == "tty-index:" && fields >> index) return static_cast<unsigned>(index);
    }
    return std::nullopt;
}

using Directory = std::unique_ptr<DIR, int (*)(DIR *)>;

Directory open_directory(const std::string &path) { return Directory(::opendir(path.c_str()), ::closedir); }

bool all_digits(const char *text)
{
    if (*text == '\0') return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

}  // namespace

std::string PortHolder::describe() const
{
    return (program.empty() ? std::string("a program") : program) + " (PID " + std::to_string(pid) + ")";
}

std::vector<std::filesystem::path> default_lock_dirs() { return {"/run/lock", "/var/lock"}; }

std::optional<PortHolder> lock_file_holder(const std::string &device,
                                           const std::vector<std::filesystem::path> &lock_dirs)
{
    // Lock files are named after the device itself, not after a link to it
    // such as /dev/serial/by-id/usb-...-port0.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(device, ec);
    std::vector<std::string> names = {"LCK.." + std::filesystem::path(device).filename().string()};
    if (!ec && real.filename() != std::filesystem::path(device).filename()) {
        names.push_back("LCK.." + real.filename().string());
    }
    for (const std::filesystem::path &dir : lock_dirs) {
        for (const std::string &name : names) {
            const std::optional<pid_t> pid = lock_file_pid(dir / name);
            if (pid && *pid != ::getpid() && process_lives(*pid)) return holder(*pid);
        }
    }
    return std::nullopt;
}

bool take_flock(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        // A file system without flock (some network ones) cannot tell;
        // only a lock another holds refuses the port.
        return errno != EWOULDBLOCK;
    }
}

std::optional<PortHolder> other_opener(int fd)
{
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return std::nullopt;
    return other_opener(mine);
}

std::optional<PortHolder> other_opener(const struct stat &mine)
{
    if (!S_ISCHR(mine.st_mode)) return std::nullopt;
    const std::optional<unsigned> index = pty_index(mine.st_rdev);
    const Directory processes = open_directory("/proc");
    if (!processes) return std::nullopt;
    while (const dirent *process = ::readdir(processes.get())) {
        if (!all_digits(process->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(process->d_name));
        if (pid == ::getpid()) continue;
        const std::string base = std::string("/proc/") + process->d_name;
        // Another user's process, or one that has just ended, cannot be
        // looked into: it is passed over, as fuser does without root.
        const Directory fds = open_directory(base + "/fd");
        if (!fds) continue;
        bool opened = false;
        bool far_end = false;
        while (const dirent *entry = ::readdir(fds.get())) {
            if (!all_digits(entry->d_name)) continue;
            struct stat st {};
            if (::stat((base + "/fd/" + entry->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
            if (st.st_rdev == mine.st_rdev) {
                opened = true;
            } else if (index && st.st_rdev == kPtyMultiplexer &&
                       master_index(base + "/fdinfo/" + entry->d_name) == index) {
                far_end = true;
            }
        }
        if (opened && !far_end) return holder(pid);
    }
    return std::nullopt;
}

std::optional<PortHolder> flock_holder(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return flock_holder(st);
}

std::optional<PortHolder> flock_holder(const struct stat &st)
{
    char key[64];
    // /proc/locks names the file as major:minor:inode of its file system.
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 31891 00:1e:3 0 EOF"
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long long pid = 0;
        if (!(fields >> number >> kind >> mode >> access >> pid >> where)) continue;
        if (kind == "FLOCK" && where == key && pid > 0 && pid != ::getpid()) {
            return holder(static_cast<pid_t>(pid));
        }
    }
    return std::nullopt;
}

}  // namespace speedlab::host
