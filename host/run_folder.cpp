/*
 * Settles where a run's files go: a requested folder is checked, its parents are made, then the
 * folder itself; without a request, create_dated_folder does the work.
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
    // A bare name such as "run1" has an empty parent and needs nothing made.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) throw RunFolderError("cannot make " + parent.string() + ": " + ec.message());
}

}  // namespace

std::string iso_local_time(std::time_t when) { return local_time(when, "%Y-%m-%dT%H:%M:%S%z"); }

void check_run_folder(const std::optional<std::string> &requested)
{
    // Without the qualifier, lookup would stop at this namespace's function of the same name.
    if (requested) speedlab::check_run_folder(std::filesystem::path(*requested));
}

std::filesystem::path create_run_folder(const std::optional<std::string> &requested, std::time_t start,
                                        const std::filesystem::path &base)
{
    if (requested) {
        check_run_folder(requested);
        std::filesystem::path folder(*requested);
        make_parents(folder);
        // EEXIST is no failure: the check above has already accepted a folder that exists.
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            throw RunFolderError("cannot make " + folder.string() + ": " + std::strerror(errno));
        }
        return folder;
    }
    return create_dated_folder(base, start);
}

}  // namespace speedlab::host
