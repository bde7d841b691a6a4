/*
 * Settles which folder a run writes to and refuses one that already holds something.
 * create_run_folder repeats the test of check_run_folder before it makes anything, so the check
 * can also be called early, ahead of a capture. Without a requested folder the choice of name is
 * left to create_dated_folder.
 */
#include "host/run_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace speedlab::host {

namespace {

void make_parents(const std::filesystem::path &folder)
{
    std::error_code ec;
    const std::filesystem::path parent = folder.parent_path();
    // A bare name such as "run1" has an empty parent: nothing is made and ec stays clear, so no
    // throw follows. For "a/b/run1" this makes "a/b".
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
    // A path that is merely missing gives false with ec clear. An ec that is set means the path
    // could not be examined, so it is tested before the answer is used.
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
        std::filesystem::path folder(*requested);
        make_parents(folder);
        // EEXIST is accepted because the check above lets an existing empty folder through. mkdir
        // makes just the last component, hence make_parents first.
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            throw RunFolderError("cannot make " + folder.string() + ": " + std::strerror(errno));
        }
        return folder;
    }
    return create_dated_folder(base, start);
}

}  // namespace speedlab::host
