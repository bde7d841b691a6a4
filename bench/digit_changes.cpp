// speedlab-digit-changes: how many single-digit changes of a capture's speed
// lines the capture tool's checks catch, on the simulated board's run in
// every scenario, and how many lines of each clean capture they flag (none
// is the goal).
//
//   speedlab-digit-changes [SIMULATOR IMAGE]
#include <cstdlib>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/child_process.h"
#include "host/speed_check.h"

namespace {

using namespace speedlab::host;

// Records are cut by position, six bytes each, and line feeds are not looked for. A tail shorter
// than six bytes is dropped, so 3605 bytes give 600 lines. A file that cannot be opened gives an
// empty list, which main's count of 600 then turns into a failed run.
std::vector<std::string> speed_lines(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    for (std::size_t at = 0; at + 6 <= bytes.size(); at += 6) lines.push_back(bytes.substr(at, 6));
    return lines;
}

}  // namespace

int main(int argc, char **argv)
{
    // The two paths come from the command line together or not at all; with fewer than two
    // arguments both built-in ones are used.
    const std::string simulator = argc > 2 ? argv[1] : SPEEDLAB_SIM_PATH;
    const std::string image = argc > 2 ? argv[2] : SPEEDLAB_IMAGE;
    std::string pattern = (std::filesystem::temp_directory_path() / "speedlab-digits-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so the string must be writable and is a
    // usable path only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("speedlab-digit-changes: mkdtemp");
        return 1;
    }
    const std::filesystem::path scratch(pattern);

    std::printf("single-digit changes of the speed lines caught by speedlab-capture's checks\n");
    std::printf("  %-18s %8s %8s %8s %12s\n", "scenario", "changes", "flagged", "share", "clean flags");
    int status = 0;
    for (const char *scenario : {"normal", "encoder-unplugged", "phases-swapped", "rotor-locked", "load-step"}) {
        const std::filesystem::path out = scratch / scenario;
        SpawnOptions o;
        o.argv = {simulator, "run", image, "--scenario", scenario, "--out", out.string()};
        o.pipe_stdout = true;
        o.pipe_stderr = true;
        ChildProcess run(o);
        const ChildProcess::Output result = run.communicate({}, std::chrono::milliseconds(120000));
        const std::vector<std::string> lines = speed_lines(out / "speed.txt");
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a
        // child ended by a signal counts as failed.
        if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0 || lines.size() != 600) {
            std::fprintf(stderr, "speedlab-digit-changes: the %s run failed: %s\n", scenario, result.err.c_str());
            status = 1;
            // The remaining scenarios still run, and the exit status remembers the failure.
            continue;
        }
        const DigitChangeSurvey survey = survey_digit_changes(lines);
        std::printf("  %-18s %8zu %8zu %7.2f %% %12zu\n", scenario, survey.changes, survey.flagged,
                    100.0 * survey.share(), survey.clean_flags);
    }
    // With an error code, remove_all reports a failure instead of throwing, so leftover files do
    // not change the exit status.
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return status;
}
