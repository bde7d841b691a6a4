// run.csv's header: comment lines, whatever the source's name holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "csv_writer.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

TEST(RunCsv, EscapesALineBreakInTheSourceSoTheHeaderStaysComments)
{
    CaptureRecord record;
    record.speed.name = "speed";
    record.reference.name = "reference";
    record.speed.expected_lines = record.reference.expected_lines = 600;
    std::ostringstream out;
    write_run_csv(out, record, RunHeader{"simulator, image runs/a\nb.elf (build id 0123)", "2024-05-03T14:07:55+0200"});

    const std::vector<std::string> lines = split_lines(out.str());
    const auto columns = std::find(lines.begin(), lines.end(), "time_s,speed_rad_s,reference_rad_s,note");
    ASSERT_NE(columns, lines.end());
    for (auto line = lines.begin(); line != columns; ++line) EXPECT_EQ(line->rfind('#', 0), 0u) << *line;
    EXPECT_NE(out.str().find("# source: simulator, image runs/a\\nb.elf (build id 0123)\n"), std::string::npos);
}

}  // namespace
