#include "host/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/experiment.h"

namespace speedlab::host {

namespace {

// With the output queue full, a write waits for room this long at a time.
constexpr int kFullOutputWaitMs = 100;

struct RateCode {
    int baud;
    speed_t code;
};

constexpr RateCode rate_codes[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {921600, B921600},
    {1000000, B1000000}, {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

// The USB-serial adapters and on-board bridges a lab board shows up as.
std::vector<std::string> serial_devices_present()
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string system_error(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace

speed_t baud_constant(int baud)
{
    for (const RateCode &r : rate_codes) {
        if (r.baud == baud) return r.code;
    }
    std::string known;
    for (const RateCode &r : rate_codes) known += (known.empty() ? "" : ", ") + std::to_string(r.baud);
    throw SerialError(std::to_string(baud) + " baud is not a rate the serial drivers offer; use one of " + known +
                      " (the board sends at " + std::to_string(experiment::default_baud) + ")");
}

std::string describe_open_error(const std::string &path, int error_number)
{
    switch (error_number) {
    case ENOENT:
    case ENODEV:
    case ENXIO: {
        std::string text = "no serial device " + path + ". ";
        const std::vector<std::string> present = serial_devices_present();
        if (present.empty()) {
            text += "No /dev/ttyUSB* or /dev/ttyACM* device is present: plug in the board's USB-serial cable "
                    "and look in dmesg for the name it gets.";
        } else {
            text += "Serial devices present:";
            for (const std::string &p : present) text += " " + p;
            text += "; give the board's with --port.";
        }
        return text;
    }
    case EACCES:
    case EPERM:
        return "no permission to open " + path +
               ". Add your user to the group that owns it (usually dialout: sudo usermod -aG dialout $USER, "
               "then log out and in again); ls -l " +
               path + " shows the group.";
    case EBUSY: return describe_port_in_use(path, std::nullopt);
    case ENOTTY: return path + " is not a serial device; give the board's port, e.g. /dev/ttyUSB0.";
    case EISDIR: return path + " is a directory, not a serial device; give the board's port, e.g. /dev/ttyUSB0.";
    default: return "cannot open " + path + ": " + std::strerror(error_number);
    }
}

std::string describe_port_in_use(const std::string &path, const std::optional<PortHolder> &holder)
{
    if (holder) {
        return path + " is in use by another program: " + holder->describe() +
               " holds it; close that program and try again.";
    }
    return path + " is in use by another program (a terminal program, or ModemManager probing it); close "
                  "that program and try again.";
}

SerialPort::SerialPort(const std::string &path, int baud, const std::vector<std::filesystem::path> &lock_dirs,
                       const LineControl &control)
    : path_(path), speed_(baud_constant(baud)), wiring_(control.wiring)
{
    // All before the open, which asserts DTR and RTS, on a port another
    // program uses too.
    if (const std::optional<PortHolder> holder = lock_file_holder(path, lock_dirs)) {
        throw SerialError(describe_port_in_use(path, holder));
    }
    // The lock terminal programs take (an flock, as picocom's), and a
    // program that took no lock at all (minicom -o for one): either would
    // read the board's bytes away from this one.
    if (const std::optional<PortHolder> holder = holder_before_open(path)) {
        throw SerialError(describe_port_in_use(path, holder));
    }
    // Non-blocking so that the open does not wait for a carrier the board
    // never raises; reads wait in poll instead.
    fd_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_.valid()) throw SerialError(describe_open_error(path, errno));
    if (::tcgetattr(fd_.get(), &saved_) != 0) {
        throw SerialError(describe_open_error(path, errno));
    }
    // At once: from the open on, a board whose reset hangs on the lines is
    // held in reset. A refusal is the caller's to judge; the port serves the
    // capture either way.
    lines_ = control.make_lines(fd_.get());
    lines_error_ = set_idle(*lines_, wiring_);
    // Again, for a program that took the port in the moment before the
    // open.
    if (!take_flock(fd_.get())) {
        const std::optional<PortHolder> holder = flock_holder(fd_.get());
        throw SerialError(describe_port_in_use(path, holder));
    }
    if (const std::optional<PortHolder> holder = other_opener(fd_.get())) {
        throw SerialError(describe_port_in_use(path, holder));
    }
    // And no later open either, where the driver supports it (root passes).
    ::ioctl(fd_.get(), TIOCEXCL);

    // CLOCAL: the board raises no carrier, and nothing may wait for one.
    // Without HUPCL the lines stay as they are set when the port closes.
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    raw.c_cflag |= CS8 | CREAD | CLOCAL;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::cfsetispeed(&raw, speed_);
    ::cfsetospeed(&raw, speed_);
    const auto refuse = [&](const std::string &text) {
        const termios leave = settings_to_leave();
        ::tcsetattr(fd_.get(), TCSANOW, &leave);
        throw SerialError(text);
    };
    termios applied{};
    if (::tcsetattr(fd_.get(), TCSANOW, &raw) != 0 || ::tcgetattr(fd_.get(), &applied) != 0) {
        refuse(system_error("cannot set " + path + " to " + std::to_string(baud) + " baud 8N1"));
    }
    // Leaving a rate of 0 asserts the lines again (the open did not).
    if (::cfgetospeed(&saved_) == B0 && lines_error_ == 0) lines_error_ = set_idle(*lines_, wiring_);
    // A driver may take the settings without error and keep a rate it does
    // not have, leaving errno as it was.
    if (::cfgetospeed(&applied) != speed_) {
        refuse("the driver of " + path + " does not support " + std::to_string(baud) +
               " baud; give --baud a rate it offers, or use another USB-serial adapter (the board sends at " +
               std::to_string(experiment::default_baud) + ")");
    }
    // Bytes that came before this program asked for anything belong to no
    // exchange of its own.
    ::tcflush(fd_.get(), TCIFLUSH);
}

SerialPort::~SerialPort()
{
    ::tcdrain(fd_.get());
    ::ioctl(fd_.get(), TIOCNXCL);
    const termios leave = settings_to_leave();
    ::tcsetattr(fd_.get(), TCSANOW, &leave);
}

termios SerialPort::settings_to_leave() const
{
    termios leave = saved_;
    if (!lines_ || !has_modem_lines()) return leave;  // nothing a close could change
    // HUPCL would clear both lines at the close, and so would a rate of 0
    // (a hang-up): with -controlinv wiring, reset and ISP entry both active.
    leave.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    if (::cfgetospeed(&leave) == B0) {
        ::cfsetospeed(&leave, speed_);
        ::cfsetispeed(&leave, speed_);
    }
    return leave;
}

void SerialPort::discard_input() { ::tcflush(fd_.get(), TCIFLUSH); }

bool SerialPort::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_.get(), POLLOUT, 0};
            ::poll(&p, 1, kFullOutputWaitMs);
            continue;
        }
        return false;  // EIO and the like: the device or the far end is gone
    }
    ::tcdrain(fd_.get());
    return true;
}

ReadStatus SerialPort::read(std::string &append_to, std::chrono::milliseconds wait)
{
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0) return errno == EINTR ? ReadStatus::quiet : ReadStatus::closed;
    if (ready == 0) return ReadStatus::quiet;
    if ((p.revents & POLLIN) == 0) return ReadStatus::closed;  // hang-up or error alone
    char chunk[512];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n > 0) {
        append_to.append(chunk, static_cast<std::size_t>(n));
        return ReadStatus::data;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadStatus::quiet;
    return ReadStatus::closed;  // end of file, or EIO once the far end is gone
}

}  // namespace speedlab::host
