#include "run_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace speedlab::host {

namespace {

std::string local_time(std::time_t when, const char *format)
{
    std::tm parts{};
    ::localtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

void make_parents(const std::filesystem::path &folder)
{
    std::error_code ec;
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) throw RunFolderError("cannot make " + parent.string() + ": " + ec.message());
}

}  // namespace

std::string iso_local_time(std::time_t when) { return local_time(when, "%Y-%m-%dT%H:%M:%S%z"); }

void check_run_folder(const std::optional<std::string> &requested)
{
    if (!requested) return;
    const std::filesystem::path folder(*requested);
    const std::string unreadable = "; give --out a folder you may read and write, or omit --out for a new "
                                   "dated one under results/";
    std::error_code ec;
    const bool exists = std::filesystem::exists(folder, ec);
    if (ec) throw RunFolderError("cannot look at " + folder.string() + ": " + ec.message() + unreadable);
    if (!exists) return;
    const bool directory = std::filesystem::is_directory(folder, ec);
    if (ec) throw RunFolderError("cannot look at " + folder.string() + ": " + ec.message() + unreadable);
    if (!directory) throw RunFolderError(folder.string() + " exists and is not a folder; give --out a new folder");
    const bool empty = std::filesystem::is_empty(folder, ec);
    if (ec) throw RunFolderError("cannot see what " + folder.string() + " holds: " + ec.message() + unreadable);
    if (!empty) {
        throw RunFolderError(folder.string() +
                             " already holds files, perhaps an earlier run; give --out a new or empty "
                             "folder, or omit --out for a new dated one under results/");
    }
}

std::filesystem::path create_run_folder(const std::optional<std::string> &requested, std::time_t start,
                                        const std::filesystem::path &base)
{
    if (requested) {
        check_run_folder(requested);
        const std::filesystem::path folder(*requested);
        make_parents(folder);
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            throw RunFolderError("cannot make " + folder.string() + ": " + std::strerror(errno));
        }
        return folder;
    }
    const std::filesystem::path results = base / "results";
    const std::string stem = local_time(start, "%Y-%m-%d_%H-%M-%S");
    make_parents(results / stem);
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const std::filesystem::path folder = results / (attempt == 1 ? stem : stem + "_" + std::to_string(attempt));
        // mkdir either makes a new folder or fails: two runs started in the
        // same second cannot both get the same one.
        if (::mkdir(folder.c_str(), 0777) == 0) return folder;
        if (errno != EEXIST) throw RunFolderError("cannot make " + folder.string() + ": " + std::strerror(errno));
    }
    throw RunFolderError("too many runs named " + stem + " in " + results.string());
}

}  // namespace speedlab::host
