// The serial device: raw 8N1 while open, the previous settings back after,
// and open failures that say what to do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "board_support.h"
#include "serial_port.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

struct OpenFailure {
    int error_number;
    const char *advice;
};

void PrintTo(const OpenFailure &f, std::ostream *os) { *os << f.advice; }

class OpenError : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenError, SaysWhatHappenedAndWhatToDo)
{
    const std::string text = describe_open_error("/dev/ttyUSB7", GetParam().error_number);
    EXPECT_NE(text.find("/dev/ttyUSB7"), std::string::npos) << text;
    EXPECT_NE(text.find(GetParam().advice), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Errors, OpenError,
                         ::testing::Values(OpenFailure{ENOENT, "no serial device"}, OpenFailure{EACCES, "dialout"},
                                           OpenFailure{EBUSY, "in use by another program"},
                                           OpenFailure{ENOTTY, "not a serial device"}),
                         [](const auto &test) { return "errno_" + std::to_string(test.param.error_number); });

TEST(SerialPort, RefusesWhatIsNoSerialDevice)
{
    ScratchFolder folder;
    write_file(folder / "file", "x");
    const auto message = [](const std::string &path) {
        try {
            SerialPort port(path, 9600);
        } catch (const SerialError &e) {
            return std::string(e.what());
        }
        return std::string("opened");
    };
    EXPECT_NE(message((folder / "file").string()).find("not a serial device"), std::string::npos);
    EXPECT_NE(message((folder / "missing").string()).find("no serial device"), std::string::npos);
    EXPECT_NE(message("/dev/null").find("not a serial device"), std::string::npos);
}

TEST(SerialPort, RefusesARateTheDriversDoNotOffer)
{
    EXPECT_THROW(baud_constant(9601), SerialError);
    EXPECT_EQ(baud_constant(9600), static_cast<speed_t>(B9600));
    EXPECT_EQ(baud_constant(115200), static_cast<speed_t>(B115200));
}

TEST(SerialPort, IsRaw8N1WhileOpenAndPutsTheSettingsBack)
{
    FakeBoard board(BoardScript{});
    // Another program's settings: a cooked line at 19200 with flow control.
    const int fd = ::open(board.port().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= IXON | ICRNL;
    before.c_cflag |= CRTSCTS | PARENB;
    ::cfsetispeed(&before, B19200);
    ::cfsetospeed(&before, B19200);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    {
        SerialPort port(board.port(), 9600);
        termios during{};
        ASSERT_EQ(::tcgetattr(fd, &during), 0);
        EXPECT_EQ(::cfgetospeed(&during), static_cast<speed_t>(B9600));
        EXPECT_EQ(::cfgetispeed(&during), static_cast<speed_t>(B9600));
        EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(during.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(during.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(during.c_oflag & OPOST, 0u);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B19200));
    ::close(fd);
}

}  // namespace
