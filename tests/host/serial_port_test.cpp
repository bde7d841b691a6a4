// The serial device: raw 8N1 while open, the previous settings back after,
// and open failures that say what to do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "board_support.h"
#include "host/child_process.h"
#include "host/port_lock.h"
#include "host/serial_port.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

// An errno value as open would leave it, and a part of the message that must answer it.
struct OpenFailure {
    int error_number;
    const char *advice;
};

void PrintTo(const OpenFailure &f, std::ostream *os) { *os << f.advice; }

class OpenError : public ::testing::TestWithParam<OpenFailure> {};

// The message is made from a path and an error number alone, so no such device has to exist.
TEST_P(OpenError, SaysWhatHappenedAndWhatToDo)
{
    const std::string text = describe_open_error("/dev/ttyUSB7", GetParam().error_number);
    EXPECT_NE(text.find("/dev/ttyUSB7"), std::string::npos) << text;
    EXPECT_NE(text.find(GetParam().advice), std::string::npos) << text;
}

// The tests are named by number, as errno_2 for ENOENT on Linux, because the advice texts hold
// spaces, which a test name may not.
INSTANTIATE_TEST_SUITE_P(Errors, OpenError,
                         ::testing::Values(OpenFailure{ENOENT, "no serial device"}, OpenFailure{EACCES, "dialout"},
                                           OpenFailure{EBUSY, "in use by another program"},
                                           OpenFailure{ENOTTY, "not a serial device"}),
                         [](const auto &test) { return "errno_" + std::to_string(test.param.error_number); });

TEST(SerialPort, RefusesWhatIsNoSerialDevice)
{
    ScratchFolder folder;
    write_file(folder / "file", "x");
    // Returns the error's text, or "opened" when the port was accepted. None of the expected
    // phrases occurs in "opened", so an accepted path fails the check.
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
    // A character device but no terminal: looking at the file type alone would let it through.
    EXPECT_NE(message("/dev/null").find("not a serial device"), std::string::npos);
}

TEST(SerialPort, RefusesARateTheDriversDoNotOffer)
{
    // Termios has no constant for 9601. The B constants are codes and on Linux not the rates
    // themselves, so a rate has to be looked up and cannot be passed on as a number.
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
    // Each flag set here is one that the open port must have cleared, so the checks below cannot
    // pass just because nothing was changed.
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= IXON | ICRNL;
    before.c_cflag |= CRTSCTS | PARENB;
    ::cfsetispeed(&before, B19200);
    ::cfsetospeed(&before, B19200);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
    // Read back because tcsetattr reports success if even one of the changes was made. What the
    // driver really took is the state to compare with afterwards.
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    {
        // The port lives for this block alone; its destructor puts the settings back. The test's
        // own descriptor sees both changes, since the settings belong to the terminal and not to a
        // descriptor.
        SerialPort port(board.port(), 9600);
        termios during{};
        ASSERT_EQ(::tcgetattr(fd, &during), 0);
        EXPECT_EQ(::cfgetospeed(&during), static_cast<speed_t>(B9600));
        EXPECT_EQ(::cfgetispeed(&during), static_cast<speed_t>(B9600));
        // CSIZE is a mask of several bits, so the masked value is compared with CS8 and not merely
        // tested for being set.
        EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        // No parity, one stop bit and no hardware flow control; a set CSTOPB would mean two stop
        // bits.
        EXPECT_EQ(during.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        // With these on, input would wait for a line end, be sent back to the board, or raise a
        // signal on a byte such as 3, Ctrl-C.
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
        // IXON would swallow the bytes 17 and 19 as flow control, and ICRNL would turn a carriage
        // return into a newline.
        EXPECT_EQ(during.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(during.c_oflag & OPOST, 0u);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    // The whole flag words are compared, so a change to a flag not checked above shows as well.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B19200));
    ::close(fd);
}

// What SerialPort says when it will not open the port, or nothing.
std::string refusal(const std::string &path, const std::vector<std::filesystem::path> &lock_dirs)
{
    try {
        // On success the port is closed again on return, so an empty answer leaves the device free
        // for the next call.
        SerialPort port(path, 9600, lock_dirs);
        return {};
    } catch (const SerialError &e) {
        return e.what();
    }
}

struct Holder {
    const char *program;
    std::vector<std::string> argv;  // PORT stands for the device
    // Chooses what the test waits for: the lock, or merely the open device.
    bool locks;                     // takes an flock on it
};

void PrintTo(const Holder &h, std::ostream *os) { *os << h.program; }

class HeldPort : public ::testing::TestWithParam<Holder> {};

// The terminal programs a lab has open on the board's port, and util-linux's
// flock as scripts use it. minicom -o on a pseudo-terminal takes no lock of
// any kind: it is found by the open device alone.
TEST_P(HeldPort, IsRefusedNamingTheProgramThatHoldsIt)
{
    FakeBoard board(BoardScript{});
    SpawnOptions o;
    // Only an argument that is exactly PORT is replaced; the path is not known until the fake
    // board exists.
    for (const std::string &arg : GetParam().argv) o.argv.push_back(arg == "PORT" ? board.port() : arg);
    o.pipe_stdin = true;  // no terminal: picocom reads nothing from it
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    o.own_process_group = true;      // picocom passes the SIGTERM that ends it on to its whole group
    o.environment = {"TERM=xterm"};  // minicom draws its screen for one
    ChildProcess holder(o);
    // The program opens the port some time after it is started. Asking sooner could find the port
    // still free.
    if (GetParam().locks) {
        ASSERT_TRUE(wait_for_flock(board.port())) << GetParam().program << " took no lock";
    } else {
        ASSERT_TRUE(wait_for_open(holder.pid(), board.port())) << GetParam().program << " did not open the port";
    }

    // Refused without an open: the open of a serial port asserts its modem
    // lines, which on the holder's board may be its reset.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch begins after the holder has opened the port, so that open is not counted.
    // Non-blocking, because the read below expects to find no event and would otherwise wait for
    // one.
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, board.port().c_str(), IN_OPEN), 0);
    const std::string said = refusal(board.port(), {});
    // The whole sentence is compared, so the program's name and its PID must both be right.
    EXPECT_EQ(said, board.port() + " is in use by another program: " + GetParam().program + " (PID " +
                        std::to_string(holder.pid()) + ") holds it; close that program and try again.");
    char events[4096];
    // With no event waiting the read returns -1; an open by SerialPort would have left one to
    // read.
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the port was opened";
    ::close(watch);

    holder.stop(std::chrono::milliseconds(2000));
    EXPECT_EQ(refusal(board.port(), {}), "") << "the lock outlived its holder";
}

// Picocom and flock are given 20 s, long enough for the checks, after which they end by themselves
// if nothing stops them.
INSTANTIATE_TEST_SUITE_P(
    Programs, HeldPort,
    ::testing::Values(Holder{"picocom", {"picocom", "--quiet", "--noreset", "--exit-after", "20000", "PORT"}, true},
                      Holder{"minicom", {"minicom", "-D", "PORT", "-b", "9600", "-o"}, false},
                      Holder{"flock", {"flock", "PORT", "sleep", "20"}, true}),
    [](const auto &test) { return std::string(test.param.program); });

TEST(HeldPort, DuringACaptureIsRefusedToATerminalProgram)
{
    FakeBoard board(BoardScript{});
    // Made before picocom starts and kept to the end of the test, so the port is held throughout
    // picocom's attempt.
    SerialPort capture(board.port(), 9600, {});
    SpawnOptions o;
    o.argv = {"picocom", "--quiet", "--noreset", "--exit-after", "2000", board.port()};
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    o.own_process_group = true;
    ChildProcess picocom(o);
    // Had picocom got the port, it would leave after 2 s without traffic, well inside the 10 s,
    // and the checks below would fail without a long wait.
    const ChildProcess::Output result = picocom.communicate({}, std::chrono::milliseconds(10000));
    EXPECT_NE(result.status, 0);
    // Both streams are searched, so it does not matter on which of them picocom complains.
    EXPECT_NE((result.out + result.err).find("cannot lock " + board.port()), std::string::npos)
        << result.out << result.err;
}

// Both ports belong to this one process, so a holder must not be overlooked for being the caller
// itself.
TEST(HeldPort, BySpeedlabCaptureItselfIsRefused)
{
    FakeBoard board(BoardScript{});
    SerialPort first(board.port(), 9600, {});
    EXPECT_NE(refusal(board.port(), {}).find("is in use by another program"), std::string::npos);
}

struct LockFile {
    const char *what;
    std::string content;  // PID stands for a live process's, GONE for one that has ended
    bool held;
};

void PrintTo(const LockFile &l, std::ostream *os) { *os << l.what; }

class UucpLockFile : public ::testing::TestWithParam<LockFile> {};

// No process here opens or locks the device apart from the fake board, so a refusal can come from
// the lock file alone.
TEST_P(UucpLockFile, HoldsThePortWhileItsProcessLives)
{
    FakeBoard board(BoardScript{});
    ScratchFolder locks;
    SpawnOptions o;
    o.argv = {"sleep", "20"};
    ChildProcess live(o);
    SpawnOptions q;
    q.argv = {"true"};
    ChildProcess ended(q);
    const pid_t gone = ended.pid();
    // A child that has ended keeps its PID until it is waited for, and would still look alive to a
    // check of that number.
    ended.wait_for(std::chrono::milliseconds(5000));

    std::string content = GetParam().content;
    // The first entry spells out the pair's type for the list and the second follows it. With a
    // live PID of 4321, "      PID\n" becomes "      4321\n"; contents without either mark stay as
    // they are.
    for (const auto &[mark, pid] : {std::pair<std::string, pid_t>{"PID", live.pid()}, {"GONE", gone}}) {
        const std::size_t at = content.find(mark);
        if (at != std::string::npos) content.replace(at, mark.size(), std::to_string(pid));
    }
    // The last part of the path: a port at /dev/pts/3 would give the lock file LCK..3.
    const std::string name = std::filesystem::path(board.port()).filename().string();
    // The second folder is the one that has it, as /var/lock may.
    std::filesystem::create_directories(locks / "a");
    std::filesystem::create_directories(locks / "b");
    write_file(locks / "b" / ("LCK.." + name), content);

    const std::string said = refusal(board.port(), {locks / "a", locks / "b"});
    if (GetParam().held) {
        // The file holds just a number, so the name sleep has to be found from the running
        // process.
        EXPECT_EQ(said, board.port() + " is in use by another program: sleep (PID " + std::to_string(live.pid()) +
                            ") holds it; close that program and try again.");
    } else {
        // An empty answer means that the port was really opened, in spite of the lock file.
        EXPECT_EQ(said, "");
    }
}

// The number counts with or without the padding in front. A file that names an ended process, or
// none at all, must not block the port.
INSTANTIATE_TEST_SUITE_P(Contents, UucpLockFile,
                         ::testing::Values(LockFile{"padded_ascii", "      PID\n", true},
                                           LockFile{"bare_ascii", "PID", true},
                                           LockFile{"stale", "      GONE\n", false},
                                           LockFile{"no_number", "locked\n", false}, LockFile{"empty", "", false}),
                         [](const auto &test) { return std::string(test.param.what); });

TEST(UucpLockFile, IsFoundForAPortGivenThroughALink)
{
    // As /dev/serial/by-id/usb-...-port0 leads to /dev/ttyUSB0, whose name
    // the lock file carries.
    FakeBoard board(BoardScript{});
    ScratchFolder folder;
    std::filesystem::create_directories(folder / "lock");
    std::filesystem::create_symlink(board.port(), folder / "usb-board-port0");
    SpawnOptions o;
    o.argv = {"sleep", "20"};
    ChildProcess live(o);
    // Named after the device and not the link: a search for LCK..usb-board-port0 would find
    // nothing.
    write_file(folder / "lock" / ("LCK.." + std::filesystem::path(board.port()).filename().string()),
               "      " + std::to_string(live.pid()) + "\n");
    const std::string link = (folder / "usb-board-port0").string();
    // The message keeps the path as it was given, although the lock was found under the device's
    // own name.
    EXPECT_EQ(refusal(link, {folder / "lock"}), link + " is in use by another program: sleep (PID " +
                                                    std::to_string(live.pid()) +
                                                    ") holds it; close that program and try again.");
}

}  // namespace
