#include "port_lock.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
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

std::optional<PortHolder> flock_holder(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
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
