/*
 * Writes a capture as CSV: commented header lines, the column names, then one row per sample,
 * pairing the two logs by line position. For each log a row asks value_field for the number and
 * note_for for what went wrong. Notes come from Line::problem, so marks such as those of
 * mark_reference_deviations must be set before writing.
 */
#include "host/csv_writer.h"

#include <algorithm>
#include <cstdio>

#include "common/csv_field.h"
#include "host/experiment.h"
#include "host/line_format.h"
#include "host/report.h"

namespace speedlab::host {

namespace {

std::string note_for(const LogRecord &log, std::size_t index)
{
    // No line came at this index. Past the expected length nothing is missing, since the row
    // exists only for extra lines, so that test comes before the two notes.
    if (index >= log.lines.size()) {
        if (index >= log.expected_lines) return "";
        if (!log.requested) return log.name + " log not requested";
        return log.name + " line " + std::to_string(index + 1) + " never arrived";
    }
    const Line &line = log.lines[index];
    if (line.problem.empty()) return "";
    return log.name + " line " + std::to_string(index + 1) + ": " + line.problem + "; received \"" +
           escape_bytes(line.bytes) + "\"";
}

std::string value_field(const LogRecord &log, std::size_t index)
{
    // The index is tested first because lines may be shorter than the table. A suspect line did
    // give a number, but its cell stays empty; a line that has only a problem keeps its value
    // beside the note.
    if (index >= log.lines.size() || !log.lines[index].value || log.lines[index].suspect) return "";
    return format_number(*log.lines[index].value);
}

std::string summary(const LogRecord &log)
{
    return log.name + " " + std::to_string(log.lines_in_log()) + " of " + std::to_string(log.expected_lines) +
           " lines (" + std::to_string(log.malformed_lines()) + " malformed)";
}

}  // namespace

const char *const constants_from_image = "from the image's configuration";

void write_run_csv(std::ostream &out, const CaptureRecord &record, const RunHeader &header)
{
    const experiment::Constants &c = header.constants;
    out << "# speedlab run: speed step response of the board's PID speed loop\n"
        // Escaped: a line break in a path would end the comment.
        << "# source: " << escape_bytes(header.source) << "\n"
        << "# date: " << header.date << "\n"
        << "# sample time: " << format_number(c.sample_time_s) << " s\n"
        << "# capture length: " << c.capture_length << " samples\n"
        << "# run length: " << c.run_length_ms << " ms\n"
        << "# reference: " << format_number(c.reference_rad_s) << " rad/s\n"
        << "# gains: Kp " << format_number(c.kp) << ", Ki " << format_number(c.ki) << ", Kd " << format_number(c.kd)
        << ", derivative filter time constant " << format_number(c.derivative_filter_s) << " s\n"
        << "# constants: "
        << (c.from_image ? constants_from_image
                         : "speedlab-capture's built-in copy; no image named what the board runs")
        << "\n"
        << "# received: " << summary(record.speed) << ", " << summary(record.reference) << "\n"
        << "# an empty value is a sample that did not arrive intact; the note says what came instead\n"
        << "time_s,speed_rad_s,reference_rad_s,note\n";

    // Lost lines still get rows, and extra ones add rows. With 600 expected, 598 speed lines and
    // 601 reference lines there are 601 rows: the speed cells of the last three are empty, and
    // only the first two of those get a speed note.
    const std::size_t rows =
        std::max({record.speed.expected_lines, record.speed.lines.size(), record.reference.lines.size()});
    for (std::size_t k = 0; k < rows; ++k) {
        char time[32];
        // Multiples of 0.5 ms are exact with four decimals.
        std::snprintf(time, sizeof time, "%.4f", static_cast<double>(k) * c.sample_time_s);
        std::string note = note_for(record.speed, k);
        const std::string reference_note = note_for(record.reference, k);
        if (!reference_note.empty()) note += (note.empty() ? "" : "; ") + reference_note;
        // The note needs csv_field because it can hold commas and the quotes note_for puts around
        // the received bytes.
        out << time << ',' << value_field(record.speed, k) << ',' << value_field(record.reference, k) << ','
            << csv_field(note) << '\n';
    }
}

}  // namespace speedlab::host
