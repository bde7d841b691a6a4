// run.csv's header: comment lines, whatever the source's name holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "host/csv_writer.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

// Writes run.csv into a string from records that hold no samples and checks what the header says
// and how many rows follow. Each test fills a CaptureRecord and a RunHeader by hand, passes them
// to write_run_csv, and looks for the column line that separates the comments from the data.
TEST(RunCsv, EscapesALineBreakInTheSourceSoTheHeaderStaysComments)
{
    CaptureRecord record;
    record.speed.name = "speed";
    record.reference.name = "reference";
    record.speed.expected_lines = record.reference.expected_lines = 600;
    std::ostringstream out;
    write_run_csv(out, record,
                  RunHeader{"simulator, image runs/a\nb.elf (build id 0123)", "2024-05-03T14:07:55+0200", {}});

    const std::vector<std::string> lines = split_lines(out.str());
    const auto columns = std::find(lines.begin(), lines.end(), "time_s,speed_rad_s,reference_rad_s,note");
    ASSERT_NE(columns, lines.end());
    // Written as it is, the line break would leave a line beginning with "b.elf", which a reader
    // of the file would take for data.
    for (auto line = lines.begin(); line != columns; ++line) EXPECT_EQ(line->rfind('#', 0), 0u) << *line;
    EXPECT_NE(out.str().find("# source: simulator, image runs/a\\nb.elf (build id 0123)\n"), std::string::npos);
}

// The values chosen differ from the defaults the host would use, so a header or time column filled
// from the wrong source shows up.
TEST(RunCsv, ReportsTheConstantsItIsGivenNotTheHostsCopy)
{
    // As an image that names other values would give them.
    experiment::Constants constants;
    constants.capture_length = 4;
    constants.sample_time_s = 0.001;
    constants.kp = 1.5;
    constants.reference_rad_s = 2.0;
    CaptureRecord record;
    record.speed.name = "speed";
    record.reference.name = "reference";
    // Kept equal to the capture length, so that record and constants describe the same run.
    record.speed.expected_lines = record.reference.expected_lines = constants.capture_length;
    std::ostringstream out;
    write_run_csv(out, record,
                  RunHeader{"simulator, image a.elf (build id 0123)", "2024-05-03T14:07:55+0200", constants});

    const std::string csv = out.str();
    for (const char *line :
         {"# sample time: 0.001 s\n", "# capture length: 4 samples\n", "# reference: 2 rad/s\n", "# gains: Kp 1.5, "}) {
        EXPECT_NE(csv.find(line), std::string::npos) << line << " in\n" << csv;
    }
    // One row per sample, at the sample times.
    const std::vector<std::string> lines = split_lines(csv);
    const auto columns = std::find(lines.begin(), lines.end(), "time_s,speed_rad_s,reference_rad_s,note");
    ASSERT_NE(columns, lines.end());
    const std::vector<std::string> rows(columns + 1, lines.end());
    ASSERT_EQ(rows.size(), 4u) << csv;
    // Row 3 is at 3 * 0.001 = 0.0030 s; the 0.5 ms sample time would give 0.0015.
    EXPECT_EQ(rows[3].substr(0, 7), "0.0030,");
}

}  // namespace
