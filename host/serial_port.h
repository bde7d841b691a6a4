// A serial device opened raw for the board's line, with its previous
// settings put back when it closes, and its modem lines (DTR, RTS) in their
// idle state from the open on.
#pragma once

#include <termios.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/owned_fd.h"
#include "host/byte_link.h"
#include "host/modem_lines.h"
#include "host/port_lock.h"

namespace speedlab::host {

class SerialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sentence for a device that would not open, with what to do about it.
std::string describe_open_error(const std::string &path, int error_number);

// The sentence for a device another program holds, naming it when known.
std::string describe_port_in_use(const std::string &path, const std::optional<PortHolder> &holder);

// The termios code of a rate in baud; throws SerialError for a rate the
// serial drivers do not know.
speed_t baud_constant(int baud);

// How a port's modem lines are driven: the board's wiring to them, and the
// driver calls (the device's own unless a test records them).
struct LineControl {
    ControlWiring wiring;
    ModemLinesMaker make_lines = tty_modem_lines;
};

class SerialPort : public ByteLink {
public:
    // Raw 8N1 at the given rate, no flow control. The open itself asserts
    // DTR and RTS (Linux does, whenever the port's rate is not 0); both are
    // put to the wiring's idle state right after it, ISP entry first, and
    // HUPCL is cleared, so that closing leaves them there. A port without
    // modem lines (a pseudo-terminal) is used all the same.
    // Refuses a port another program holds (an flock on the device, a lock
    // file in one of lock_dirs, or the device open in another process)
    // before opening it, so that its lines are left alone, and holds the
    // flock itself while open.
    // Throws SerialError with the reason and the next step; once open, a
    // failing device shows as a closed line.
    SerialPort(const std::string &path, int baud,
               const std::vector<std::filesystem::path> &lock_dirs = default_lock_dirs(),
               const LineControl &control = {});
    ~SerialPort() override;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    bool write(std::string_view bytes) override;
    ReadStatus read(std::string &append_to, std::chrono::milliseconds wait) override;

    const std::string &path() const { return path_; }

    // False for a port whose driver has no modem lines, such as a
    // pseudo-terminal.
    bool has_modem_lines() const { return !means_no_modem_lines(lines_error_); }
    // The driver's refusal of the idle state at open; 0 when it took.
    int modem_lines_error() const { return lines_error_; }
    ModemLines &modem_lines() { return *lines_; }
    const ControlWiring &wiring() const { return wiring_; }

    // Drops what has arrived that nobody asked for.
    void discard_input();

private:
    std::string path_;
    OwnedFd fd_;
    termios saved_{};
    speed_t speed_ = B0;
    ControlWiring wiring_;
    std::unique_ptr<ModemLines> lines_;
    int lines_error_ = 0;

    // The settings found at open, as they are put back.
    termios settings_to_leave() const;
};

}  // namespace speedlab::host
