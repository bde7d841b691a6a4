// The common library on its own: CSV fields, output files and run folders,
// as every tool writes them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "common/csv_field.h"
#include "common/dated_folder.h"
#include "common/write_file.h"

namespace {

// One row of the csv_field table: text goes in, and field is the exact result expected, with the
// enclosing quotes where the text needs them.
struct CsvCase {
    const char *name;
    std::string text;
    std::string field;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failure
// shows the case's name rather than the struct's contents.
void PrintTo(const CsvCase &c, std::ostream *out) { *out << c.name; }

class CsvField : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvField, KeepsTheRowsFieldCount) { EXPECT_EQ(speedlab::csv_field(GetParam().text), GetParam().field); }

// A comma, a quote or a line feed puts the field in quotes, and an inner quote is doubled, so a
// text of one quote becomes four. Plain and empty texts pass unchanged.
INSTANTIATE_TEST_SUITE_P(Texts, CsvField,
                         ::testing::Values(CsvCase{"Plain", "main::buffer", "main::buffer"}, CsvCase{"Empty", "", ""},
                                           CsvCase{"Comma", "a,b", "\"a,b\""},
                                           CsvCase{"Quote", "say \"S\"", "\"say \"\"S\"\"\""},
                                           CsvCase{"LineFeed", "line 1\nline 2", "\"line 1\nline 2\""},
                                           CsvCase{"OnlyAQuote", "\"", "\"\"\"\""}),
                         [](const ::testing::TestParamInfo<CsvCase> &param_info) {
                             // This becomes part of the test's name, so the names must be unique
                             // in the suite and hold only letters, digits and underscores.
                             return std::string(param_info.param.name);
                         });

// Each call makes a new, empty folder, which the calling test removes at its end.
std::filesystem::path scratch_folder()
{
    // mkdtemp overwrites the six X in place, so the pattern must be a writable string, and
    // afterwards it holds the path to return.
    std::string pattern = (std::filesystem::temp_directory_path() / "speedlab-common-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A file that cannot be opened also reads as an empty string, so a test for absence has to ask
// exists() instead.
std::string read_back(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WriteFile, ReplacesWhatWasThereWithEveryByte)
{
    const std::filesystem::path folder = scratch_folder();
    const std::filesystem::path file = folder / "speed.txt";
    // The first content is far longer than the second, so a write that did not cut the file would
    // leave a tail of x behind.
    ASSERT_EQ(speedlab::write_file(file, std::string(100000, 'x')), "");
    // The length is given because the text holds a NUL: six bytes up to the line feed, the NUL and
    // four of "tail" make 11. Without it the string would stop after six.
    const std::string log("-2.99\n\0tail", 11);
    EXPECT_EQ(speedlab::write_file(file, log), "");
    EXPECT_EQ(read_back(file), log);
    std::filesystem::remove_all(folder);
}

TEST(WriteFile, SaysWhyAFileCouldNotBeWritten)
{
    const std::filesystem::path folder = scratch_folder();
    // A full disk, as /dev/full plays it: the open succeeds, the write fails.
    EXPECT_EQ(speedlab::write_file("/dev/full", "-2.99\n"), "cannot write /dev/full: No space left on device");
    EXPECT_EQ(speedlab::write_file(folder, "x"), "cannot write " + folder.string() + ": Is a directory");
    // The parent folder is not created on the way: a missing one is an error.
    EXPECT_EQ(speedlab::write_file(folder / "missing" / "run.csv", "x"),
              "cannot write " + (folder / "missing" / "run.csv").string() + ": No such file or directory");
    std::filesystem::remove_all(folder);
}

// What `write` returns in a child process in which no file may grow past
// `limit` bytes, as on a disk that fills up: writes beyond it fail with
// EFBIG instead of ending the process.
std::string under_size_limit(rlim_t limit, const std::function<std::string()> &write)
{
    // The limit holds for a whole process, so it is set in a forked child and the test process
    // keeps its own. The child's result comes back through this pipe.
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        ::close(fds[0]);
        const rlimit r{limit, limit};
        std::string said = "the limit could not be set";
        // SIGXFSZ would by default end the child at the first write past the limit. If either call
        // fails, write is not run and the preset text is reported instead.
        if (::setrlimit(RLIMIT_FSIZE, &r) == 0 && std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR) said = write();
        // The size limit applies to files, not pipes, so the message still gets through.
        const ssize_t n = ::write(fds[1], said.data(), said.size());
        // _Exit skips exit handlers and stdio flushing, so the child does not emit output that was
        // buffered in the parent before the fork.
        std::_Exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string said;
    char buffer[512];
    // The read returns 0 only once every write end is closed, which is why the parent closes its
    // own first. Reading before waitpid also keeps a child with a long message from blocking on a
    // full pipe.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The note makes the caller's comparison fail even when the message itself arrived whole.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (the child did not end cleanly)";
    return said;
}

std::set<std::string> names_in(const std::filesystem::path &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

struct FullDisk {
    const char *name;
    std::string before;  // the file's content before; none: there is no file
    std::function<std::string(const std::filesystem::path &)> write;
};

void PrintTo(const FullDisk &c, std::ostream *out) { *out << c.name; }

class WriteFileOnAFullDisk : public ::testing::TestWithParam<FullDisk> {};

// A write that fails part-way leaves the file as it was, and nothing beside it.
TEST_P(WriteFileOnAFullDisk, LeavesTheFileAsItWas)
{
    const FullDisk &c = GetParam();
    const std::filesystem::path folder = scratch_folder();
    const std::filesystem::path file = folder / "run.csv";
    // The earlier content is written here in the parent, outside the limit.
    if (!c.before.empty()) {
        ASSERT_EQ(speedlab::write_file(file, c.before), "");
    }
    // Both writers go well past 4096 bytes: whole writes 100000, and streamed 108890, which is
    // 38890 digits plus 7 more characters in each of 10000 rows.
    const std::string said = under_size_limit(4096, [&] { return c.write(file); });
    EXPECT_EQ(said, "cannot write " + file.string() + ": File too large");
    if (c.before.empty()) {
        EXPECT_FALSE(std::filesystem::exists(file));
        // A temporary file left behind under another name would show here.
        EXPECT_TRUE(names_in(folder).empty());
    } else {
        EXPECT_EQ(read_back(file), c.before);
        EXPECT_EQ(names_in(folder), std::set<std::string>{"run.csv"});
    }
    std::filesystem::remove_all(folder);
}

std::string whole(const std::filesystem::path &file) { return speedlab::write_file(file, std::string(100000, 'x')); }

// As a trace is written: row by row through a stream.
std::string streamed(const std::filesystem::path &file)
{
    // The loop does not check the stream, so a write that fails midway is reported only by
    // commit(), called while the buffer and the stream still exist.
    speedlab::OutputFile out(file);
    speedlab::OutputFileBuffer buffer(out);
    std::ostream stream(&buffer);
    for (int row = 0; row < 10000; ++row) stream << row << ",0.5," << 'x' << "\n";
    return out.commit();
}

// Two ways of writing, each with and without an earlier file. An empty before selects the checks
// for a file that must not appear.
INSTANTIATE_TEST_SUITE_P(Writes, WriteFileOnAFullDisk,
                         ::testing::Values(FullDisk{"a_new_file", "", whole},
                                           FullDisk{"an_earlier_file", "time_s,speed_rad_s\n0,-2.99\n", whole},
                                           FullDisk{"a_new_file_streamed", "", streamed},
                                           FullDisk{"an_earlier_file_streamed", "earlier\n", streamed}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(WriteFile, ReplacesTheFileALinkNamesAndKeepsItsMode)
{
    const std::filesystem::path folder = scratch_folder();
    ASSERT_EQ(speedlab::write_file(folder / "motor.toml", "old\n"), "");
    ASSERT_EQ(::chmod((folder / "motor.toml").c_str(), 0600), 0);
    // The target is relative, so it resolves from the link's own folder and not from the working
    // directory.
    std::filesystem::create_symlink("motor.toml", folder / "link.toml");
    EXPECT_EQ(speedlab::write_file(folder / "link.toml", "new\n"), "");
    // A replacement made under the link's own name would have turned the link into a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.toml"));
    EXPECT_EQ(read_back(folder / "motor.toml"), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "motor.toml").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"link.toml", "motor.toml"}));
    std::filesystem::remove_all(folder);
}

TEST(WriteFile, StreamsStraightToADevice)
{
    // No file to replace: the bytes go where the name leads, and its error is told.
    speedlab::OutputFile out("/dev/null");
    out.write("-2.99\n");
    EXPECT_EQ(out.commit(), "");
    // The name must still lead to the device, not to a regular file put in its place.
    EXPECT_EQ(std::filesystem::status("/dev/null").type(), std::filesystem::file_type::character);
}

struct FolderCase {
    const char *name;
    const char *path;  // under a scratch folder holding a file "notes.txt" and a folder "used" with a file
    const char *says;  // "" for a folder that can take a run
};

TEST(RunFolder, IsRefusedBeforeTheRunWhenItCannotTakeOne)
{
    const std::filesystem::path folder = scratch_folder();
    ASSERT_EQ(speedlab::write_file(folder / "notes.txt", "x"), "");
    std::filesystem::create_directory(folder / "used");
    ASSERT_EQ(speedlab::write_file(folder / "used" / "speed.txt", "-2.99\n"), "");
    std::filesystem::create_directory(folder / "empty");
    const FolderCase cases[] = {
        {"a new folder", "new/run", ""},
        {"an empty folder", "empty", ""},
        {"a file", "notes.txt", "exists and is not a folder"},
        {"a folder under a file", "notes.txt/run", "notes.txt is a file, not a folder"},
        {"a folder that holds a run", "used", "already holds files, perhaps an earlier run"},
    };
    for (const FolderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when nothing is thrown, which passes for an accepted folder and fails the
        // search for any expected message.
        std::string said;
        try {
            speedlab::check_run_folder(folder / c.path);
        } catch (const speedlab::FolderError &e) {
            said = e.what();
        }
        // An empty says needs its own branch, because find("") succeeds in any message.
        if (*c.says == '\0') {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        }
    }
    // Nothing was made, and nothing was left by the checks.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"empty", "notes.txt", "used"}));
    EXPECT_TRUE(names_in(folder / "empty").empty());
    EXPECT_EQ(names_in(folder / "used"), std::set<std::string>{"speed.txt"});
    std::filesystem::remove_all(folder);
}

}  // namespace
