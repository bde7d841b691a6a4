// A capture's run.csv against any bytes: see capture_checks.h for what must
// hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture_checks.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const speedlab::fuzz::MemoryFile file(data, size);
    const std::string problem = speedlab::fuzz::capture_problem(file.path());
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
