// speedlab-fit: fits the simulated board's motor to a capture of the board.
#include <cstdio>
#include <exception>

#include "fit/fit_app.h"

int main(int argc, char **argv)
{
    try {
        return speedlab::fit::run_fit(argc, argv, stdout, stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "speedlab-fit: %s\n", e.what());
        return 2;
    }
}
