// Files the tools read whole, and text from them shown in messages: what is
// not a regular file, or is larger than its kind can be, is refused at once
// in one line; what a message quotes is escaped and cut short.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/escaped_text.h"
#include "common/input_file.h"

namespace speedlab {
namespace {

namespace fs = std::filesystem;

constexpr InputKind kSmall{"a small file", 1024};

class Scratch {
public:
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "speedlab-input-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

TEST(InputFile, ReadsARegularFileWhole)
{
    const Scratch dir;
    const std::string bytes("a\0b\nc", 5);
    std::ofstream(dir / "f", std::ios::binary) << bytes;
    EXPECT_EQ(read_input_file(dir / "f", kSmall), bytes);
    std::ofstream(dir / "full", std::ios::binary) << std::string(1024, 'x');
    EXPECT_EQ(read_input_file(dir / "full", kSmall).size(), 1024u);
    std::ofstream(dir / "empty", std::ios::binary).flush();
    EXPECT_EQ(read_input_file(dir / "empty", kSmall), "");
}

struct Refused {
    const char *name;
    std::string path;  // "DIR/" for the scratch folder
    std::string says;
    int error_number;
};

void PrintTo(const Refused &r, std::ostream *out) { *out << r.name; }

class InputFileRefuses : public ::testing::TestWithParam<Refused> {};

// A FIFO with no writer once made the read wait for ever; /dev/zero was
// read until memory ran out.
TEST_P(InputFileRefuses, InOneLineAtOnce)
{
    const Scratch dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::ofstream(dir / "over", std::ios::binary) << std::string(1025, 'x');
    // Sparse: 5 GB that take no room.
    std::ofstream(dir / "huge", std::ios::binary).flush();
    fs::resize_file(dir / "huge", 5ull << 30);
    fs::create_directory(dir / "folder");

    Refused c = GetParam();
    for (std::string *text : {&c.path, &c.says}) {
        for (std::string::size_type at; (at = text->find("DIR/")) != std::string::npos;) {
            text->replace(at, 4, dir / "");
        }
    }
    try {
        read_input_file(c.path, kSmall);
        ADD_FAILURE() << "read " << c.path;
    } catch (const InputFileError &e) {
        EXPECT_EQ(std::string(e.what()), c.says);
        EXPECT_EQ(e.error_number(), c.error_number);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, InputFileRefuses,
    ::testing::Values(
        Refused{"fifo", "DIR/fifo", "DIR/fifo is a FIFO, not a regular file: a small file is read from a file", 0},
        Refused{"dev_zero", "/dev/zero",
                "/dev/zero is a character device, not a regular file: a small file is read from a file", 0},
        Refused{"folder", "DIR/folder", "DIR/folder is a folder, not a regular file: a small file is read from a file",
                0},
        Refused{"one_byte_over", "DIR/over", "DIR/over is 1025 bytes, more than the 1024 bytes a small file can be", 0},
        Refused{"five_gigabytes", "DIR/huge", "DIR/huge is 5 GB, more than the 1 KB a small file can be", 0},
        Refused{"missing", "DIR/none", "cannot open DIR/none: No such file or directory", ENOENT}),
    [](const auto &test) { return std::string(test.param.name); });

// A file whose size the system does not give in advance is held to the
// bound as it is read.
TEST(InputFile, RefusesAFileThatTurnsOutLargerThanItsSize)
{
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/maps", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    try {
        read_input_file("/proc/self/maps", InputKind{"a map", 16});
        ADD_FAILURE() << "read";
    } catch (const InputFileError &e) {
        EXPECT_EQ(std::string(e.what()), "/proc/self/maps is more than the 16 bytes a map can be");
    }
}

TEST(SizeText, SaysBytesThenTheUnitThatFits)
{
    EXPECT_EQ(size_text(1), "1 byte");
    EXPECT_EQ(size_text(1023), "1023 bytes");
    EXPECT_EQ(size_text(1024), "1 KB");
    EXPECT_EQ(size_text(1536), "1.5 KB");
    EXPECT_EQ(size_text(32u << 20), "32 MB");
    EXPECT_EQ(size_text(4509715661ull), "4.2 GB");
    EXPECT_EQ(size_text(1025), "1 KB");
}

TEST(QuoteExcerpt, ShowsEveryByteAndCutsALongText)
{
    EXPECT_EQ(quote_excerpt("0.0005,1,-3,"), "\"0.0005,1,-3,\"");
    EXPECT_EQ(quote_excerpt(std::string("\x1b[2J\0\"\\\n", 8)), "\"\\x1b[2J\\x00\\\"\\\\\\n\"");
    EXPECT_EQ(quote_excerpt(std::string(100, 'x')), "\"" + std::string(100, 'x') + "\"");
    EXPECT_EQ(quote_excerpt(std::string(100 << 20, 'x')), "\"" + std::string(100, 'x') + "...\" (104857600 bytes)");
    // The limit is on what is shown: escaped bytes count as their escapes,
    // and none is shown in part.
    EXPECT_EQ(quote_excerpt(std::string(30, '\x07'), 10), "\"\\x07\\x07...\" (30 bytes)");
}

}  // namespace
}  // namespace speedlab
