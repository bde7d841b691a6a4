// Stands in for speedlab-sim where its "run IMAGE --pty" interface is all a
// test needs: prints a pseudo-terminal's path on a line of its own and plays
// the board on it.
//
//   fake-speedlab-sim run IMAGE --pty [--corrupt-line N] [--out DIR] [--line-gap-us N]
//                     [--fail-with MESSAGE] [--silent] [--realtime] [any other option VALUE]
//
// FAKE_SIM_ARGS, when set, names a file that receives its arguments, one a
// line, so a test can see what it was given.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "board_support.h"

using namespace speedlab::host::testing;

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const char *record = std::getenv("FAKE_SIM_ARGS")) {
        std::ofstream out(record);
        for (const std::string &a : args) out << a << '\n';
    }
    if (args.size() < 3 || args[0] != "run" || args[2] != "--pty") {
        std::fprintf(stderr, "fake-speedlab-sim: usage: run IMAGE --pty [options]\n");
        return 2;
    }
    BoardScript script;
    std::string out_dir;
    for (std::size_t i = 3; i < args.size(); ++i) {
        const std::string &a = args[i];
        const std::string value = i + 1 < args.size() ? args[i + 1] : "";
        if (a == "--fail-with") {
            std::fprintf(stderr, "fake-speedlab-sim: %s\n", value.c_str());
            return 2;
        }
        if (a == "--silent") {
            script.answers = false;
            continue;
        }
        if (a == "--realtime") continue;
        if (a == "--line-gap-us") script.line_gap = std::chrono::microseconds(std::stol(value));
        if (a == "--corrupt-line") {
            const std::size_t n = std::stoul(value);
            const std::vector<std::string> &log = n <= 600 ? script.speed_lines : script.reference_lines;
            std::string line = log.at((n - 1) % 600);
            line[2] = '#';
            script.damage[n] = line;
        }
        if (a == "--out") out_dir = value;
        ++i;  // every other option takes a value
    }

    FakeBoard board(script);
    std::printf("fake-speedlab-sim: serving the board's UART0\n%s\nfake-speedlab-sim: waiting for S\n",
                board.port().c_str());
    std::fflush(stdout);
    const bool finished = board.wait_until_finished(std::chrono::seconds(20));
    if (!out_dir.empty()) {
        const std::string undamaged = board.sent_undamaged();
        std::ofstream(out_dir + "/speed.txt", std::ios::binary) << undamaged.substr(0, 3600);
        std::ofstream(out_dir + "/reference.txt", std::ios::binary)
            << undamaged.substr(std::min<std::size_t>(3600, undamaged.size()));
    }
    if (!finished) {
        std::fprintf(stderr, "fake-speedlab-sim: the client did not finish within 20 s\n");
        return 2;
    }
    return 0;
}
