// A serial device opened raw for the board's line, with its previous
// settings put back when it closes.
#pragma once

#include <termios.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/owned_fd.h"
#include "host/byte_link.h"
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

class SerialPort : public ByteLink {
public:
    // Raw 8N1 at the given rate, no flow control. The modem control lines
    // are left as the driver sets them: Linux raises DTR and RTS on open and,
    // with HUPCL, drops DTR on close.
    // Refuses a port another program holds, by an flock on the device or by
    // a lock file in one of lock_dirs, and holds the flock itself while open.
    // Throws SerialError with the reason and the next step; once open, a
    // failing device shows as a closed line.
    SerialPort(const std::string &path, int baud,
               const std::vector<std::filesystem::path> &lock_dirs = default_lock_dirs());
    ~SerialPort() override;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    bool write(std::string_view bytes) override;
    ReadStatus read(std::string &append_to, std::chrono::milliseconds wait) override;

    const std::string &path() const { return path_; }

private:
    std::string path_;
    OwnedFd fd_;
    termios saved_{};
};

}  // namespace speedlab::host
