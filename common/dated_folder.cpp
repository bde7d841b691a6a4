/*
 * Gives a run a folder that holds nothing else, either by claiming a fresh dated one or by
 * checking one the user named. The check creates no folder itself and goes from cheap questions
 * about the path to folder_problem, while the dated path lets mkdir decide who owns a name. Both
 * report failure as a FolderError that names the path.
 */
#include "dated_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "write_file.h"

namespace speedlab {

namespace {
// More runs than this in one second are a loop gone wrong, not a lab.
constexpr int max_runs_per_second = 1000;
}  // namespace

void check_run_folder(const std::filesystem::path &folder)
{
    const std::string unreadable = "; give --out a folder you may read and write, or omit --out for a new "
                                   "dated one under results/";
    std::error_code ec;
    const bool exists = std::filesystem::exists(folder, ec);
    // A missing path is not an error for exists: it returns false and leaves ec clear, so ec set
    // here means the path could not be examined.
    if (ec) throw FolderError("cannot look at " + folder.string() + ": " + ec.message() + unreadable);
    if (exists) {
        const bool directory = std::filesystem::is_directory(folder, ec);
        if (ec) throw FolderError("cannot look at " + folder.string() + ": " + ec.message() + unreadable);
        if (!directory) throw FolderError(folder.string() + " exists and is not a folder; give --out a new folder");
        const bool empty = std::filesystem::is_empty(folder, ec);
        if (ec) throw FolderError("cannot see what " + folder.string() + " holds: " + ec.message() + unreadable);
        if (!empty) {
            throw FolderError(folder.string() +
                              " already holds files, perhaps an earlier run; give --out a new or empty "
                              "folder, or omit --out for a new dated one under results/");
        }
    }
    const std::string problem = folder_problem(folder);
    if (!problem.empty()) throw FolderError("cannot put a run in " + folder.string() + ": " + problem + unreadable);
}

std::string local_time(std::time_t when, const char *format)
{
    std::tm parts{};
    ::localtime_r(&when, &parts);
    // The formatted text must fit in 63 characters plus the terminator; the dated stem's format
    // takes 19.
    char text[64];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

std::filesystem::path create_dated_folder(const std::filesystem::path &base, std::time_t start,
                                          const std::string &prefix)
{
    const std::filesystem::path results = base / "results";
    const std::string stem = prefix + local_time(start, "%Y-%m-%d_%H-%M-%S");
    std::error_code ec;
    std::filesystem::create_directories(results, ec);
    if (ec) throw FolderError("cannot make " + results.string() + ": " + ec.message());
    // Attempt 1 takes the bare stem and attempt 2 appends _2, so the suffixes end at _999.
    for (int attempt = 1; attempt < max_runs_per_second; ++attempt) {
        std::filesystem::path folder = results / (attempt == 1 ? stem : stem + "_" + std::to_string(attempt));
        // mkdir either makes a new folder or fails: two runs started in the
        // same second cannot both get the same one.
        if (::mkdir(folder.c_str(), 0777) == 0) return folder;
        // Only a taken name is worth another try; a missing permission would fail for the next
        // suffix too.
        if (errno != EEXIST) throw FolderError("cannot make " + folder.string() + ": " + std::strerror(errno));
    }
    throw FolderError("too many runs named " + stem + " in " + results.string());
}

}  // namespace speedlab
