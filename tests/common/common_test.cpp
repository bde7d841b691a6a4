// The common library on its own: CSV fields and output files, as every tool
// writes them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/csv_field.h"
#include "common/write_file.h"

namespace {

// One table row: the input text and the field expected for it. The name becomes part of the test's
// name, so it must be unique and hold only characters GoogleTest accepts there.
struct CsvCase {
    const char *name;
    std::string text;
    std::string field;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CsvCase.
void PrintTo(const CsvCase &c, std::ostream *out) { *out << c.name; }

class CsvField : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvField, KeepsTheRowsFieldCount) { EXPECT_EQ(speedlab::csv_field(GetParam().text), GetParam().field); }

// A comma, quote or line feed makes the field quoted, and inner quotes are doubled: a lone quote
// becomes four. Colons and empty text pass unchanged.
INSTANTIATE_TEST_SUITE_P(Texts, CsvField,
                         ::testing::Values(CsvCase{"Plain", "main::buffer", "main::buffer"}, CsvCase{"Empty", "", ""},
                                           CsvCase{"Comma", "a,b", "\"a,b\""},
                                           CsvCase{"Quote", "say \"S\"", "\"say \"\"S\"\"\""},
                                           CsvCase{"LineFeed", "line 1\nline 2", "\"line 1\nline 2\""},
                                           CsvCase{"OnlyAQuote", "\"", "\"\"\"\""}),
                         [](const ::testing::TestParamInfo<CsvCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

std::filesystem::path scratch_folder()
{
    // mkdtemp replaces the X's in place, so the pattern must be a writable string; afterwards it
    // holds the new folder's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "speedlab-common-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string read_back(const std::filesystem::path &path)
{
    // Binary mode keeps every byte as stored, so the comparison is exact.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WriteFile, ReplacesWhatWasThereWithEveryByte)
{
    const std::filesystem::path folder = scratch_folder();
    const std::filesystem::path file = folder / "speed.txt";
    // The long first content would leave a tail behind if the second write did not truncate the
    // file. An empty result means success.
    ASSERT_EQ(speedlab::write_file(file, std::string(100000, 'x')), "");
    // The explicit length carries the text past its null byte: 6 bytes up to the line feed, 1
    // null, 4 for the tail.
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
    // Here the path is itself a folder; in the next case the parent is absent and must not be
    // created. Both messages name the full path and the system's reason.
    EXPECT_EQ(speedlab::write_file(folder, "x"), "cannot write " + folder.string() + ": Is a directory");
    EXPECT_EQ(speedlab::write_file(folder / "missing" / "run.csv", "x"),
              "cannot write " + (folder / "missing" / "run.csv").string() + ": No such file or directory");
    std::filesystem::remove_all(folder);
}

}  // namespace
