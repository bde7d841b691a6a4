// speedlab-compare: several runs' speed logs and step metrics side by side.
#include <cstdio>
#include <exception>

#include "fit/compare.h"

int main(int argc, char **argv)
{
    try {
        return speedlab::fit::run_compare(argc, argv, stdout, stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "speedlab-compare: %s\n", e.what());
        return 2;
    }
}
