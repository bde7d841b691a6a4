// speedlab-capture: collects both logs of a run from the board or the
// simulated board, checks them, computes the step metrics and plots them.
#include <cstdio>
#include <exception>
#include <variant>

#include "host/capture_app.h"
#include "host/command_line.h"

int main(int argc, char **argv)
{
    auto parsed = speedlab::host::parse_command_line(argc, argv);
    if (const int *status = std::get_if<int>(&parsed)) return *status;
    try {
        return speedlab::host::CaptureApp(std::get<speedlab::host::Options>(std::move(parsed))).run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "speedlab-capture: %s\n", e.what());
        return speedlab::host::exit_status::not_started;
    }
}
