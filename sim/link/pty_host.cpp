#include "pty_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace speedlab {

namespace {

// errno is read when the error is made, before any clean-up can change it.
std::runtime_error pty_error(const char *what)
{
    return std::runtime_error(std::string("cannot create the pseudo-terminal (") + what + "): " + std::strerror(errno) +
                              "; without --pty the built-in host plays the capture program");
}

// The rates termios knows, by their codes.
struct TermiosRate {
    speed_t code;
    double baud;
};
constexpr TermiosRate kTermiosRates[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134.5},     {B150, 150},       {B200, 200},
    {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
    {B460800, 460800}, {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1e6},   {B1152000, 1152000},
    {B1500000, 1.5e6}, {B2000000, 2e6},   {B2500000, 2.5e6}, {B3000000, 3e6},   {B3500000, 3.5e6}, {B4000000, 4e6},
};

double baud_of(speed_t code)
{
    for (const TermiosRate &r : kTermiosRates) {
        if (r.code == code) return r.baud;
    }
    return 0.0;
}

}  // namespace

PtyHost::PtyHost(std::function<bool()> interrupted) : interrupted_(std::move(interrupted))
{
    OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0) throw pty_error("posix_openpt");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) throw pty_error("grantpt/unlockpt");
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) throw pty_error("ptsname");
    OwnedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) throw pty_error("open");
    // Raw, as a serial line: no echo, no line editing, no CR/LF translation.
    termios t{};
    if (::tcgetattr(slave.get(), &t) != 0) throw pty_error("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) throw pty_error("tcsetattr");
    // The board's loop polls the master; a blocking read would stop it.
    const int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw pty_error("fcntl O_NONBLOCK");
    path_ = name;
    master_.reset(master.release());
    slave_.reset(slave.release());
}

void PtyHost::follow_client_rate(double initial_baud)
{
    follow_rate_ = true;
    rate_ = initial_baud;
    termios t{};
    if (::tcgetattr(slave_.get(), &t) != 0) return;
    // The device starts at the initial rate when termios has it.
    for (const TermiosRate &r : kTermiosRates) {
        if (r.baud == initial_baud) {
            ::cfsetispeed(&t, r.code);
            ::cfsetospeed(&t, r.code);
            ::tcsetattr(slave_.get(), TCSANOW, &t);
            ::tcgetattr(slave_.get(), &t);
        }
    }
    speed_code_ = ::cfgetospeed(&t);
    if (port_) port_->set_baud(rate_);
}

void PtyHost::follow_rate()
{
    if (!follow_rate_ || !slave_.valid()) return;
    termios t{};
    if (::tcgetattr(slave_.get(), &t) != 0) return;
    const speed_t code = ::cfgetospeed(&t);
    if (code == speed_code_) return;
    speed_code_ = code;
    const double baud = baud_of(code);
    // B0 (hang up) and codes of no rate leave the line as it was.
    if (baud <= 0.0) return;
    rate_ = baud;
    if (port_) port_->set_baud(rate_);
}

void PtyHost::attach(HostPort &port, const Clock &clock)
{
    port_ = &port;
    clock_ = &clock;
    if (follow_rate_) port.set_baud(rate_);
    port.on_receive([this](const ReceivedByte &b) {
        output_.push_back(b.value);
        received_ += static_cast<char>(b.value);
    });
}

void PtyHost::flush_output()
{
    while (!output_.empty()) {
        uint8_t chunk[256];
        size_t n = 0;
        while (n < sizeof chunk && n < output_.size()) {
            chunk[n] = output_[n];
            ++n;
        }
        const ssize_t written = ::write(master_.get(), chunk, n);
        if (written <= 0) return;  // the client has not read enough yet
        output_.erase(output_.begin(), output_.begin() + written);
    }
}

bool PtyHost::read_input(double at_seconds)
{
    // A client sets its rate before it writes: the bytes go at that rate.
    follow_rate();
    uint8_t buf[64];
    bool any = false;
    while (true) {
        const ssize_t n = ::read(master_.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) port_->send(at_seconds, buf[i]);
        sent_.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
        any = true;
    }
    return any;
}

void PtyHost::poll(Cycle now)
{
    flush_output();
    read_input(clock_->seconds_at(now));
}

bool PtyHost::wait_for_input(Cycle now)
{
    // Nothing happens on the board until the client writes: wait for it.
    while (!(interrupted_ && interrupted_())) {
        flush_output();
        pollfd fds{master_.get(), static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT)), 0};
        const int r = ::poll(&fds, 1, 100);
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && (fds.revents & POLLIN) && read_input(clock_->seconds_at(now))) return true;
    }
    return false;
}

void PtyHost::finish(double timeout_seconds)
{
    // The kernel hands what the master wrote to the slave's queue a little
    // later, so an empty queue counts only once it has stayed empty a while.
    constexpr int kQuietChecks = 10;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    int quiet = 0;
    while (std::chrono::steady_clock::now() < deadline && !(interrupted_ && interrupted_())) {
        flush_output();
        int unread = 0;
        const bool empty = output_.empty() && ::ioctl(slave_.get(), FIONREAD, &unread) == 0 && unread == 0;
        quiet = empty ? quiet + 1 : 0;
        if (quiet >= kQuietChecks) return;
        pollfd fds{master_.get(), static_cast<short>(output_.empty() ? 0 : POLLOUT), 0};
        ::poll(&fds, 1, 20);
    }
}

bool PtyHost::linger(double linger_seconds)
{
    slave_.reset();
    const auto start = std::chrono::steady_clock::now();
    while (!(interrupted_ && interrupted_())) {
        flush_output();
        pollfd fds{master_.get(), static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT)), 0};
        const int r = ::poll(&fds, 1, 100);
        if (r < 0 && errno != EINTR) return false;
        // What a client types to an idle board goes nowhere.
        if (r > 0 && (fds.revents & POLLIN)) {
            uint8_t discard[256];
            while (::read(master_.get(), discard, sizeof discard) > 0) {
            }
        }
        if (r > 0 && (fds.revents & POLLHUP)) return true;
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (waited >= linger_seconds) return false;
    }
    return false;
}

}  // namespace speedlab
