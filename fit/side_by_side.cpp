/*
 * Spreads numbered tasks over threads that draw the next index from one shared counter, so each
 * index runs once, in no fixed order across threads.
 */
#include "fit/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace speedlab::fit {

void run_side_by_side(std::size_t count, unsigned width, const std::function<void(std::size_t)> &task)
{
    std::atomic<std::size_t> next{0};
    const auto take_tasks = [&] {
        for (std::size_t i = next++; i < count; i = next++) task(i);
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min<std::size_t>(std::max(width, 1u), count); ++t) {
        try {
            threads.emplace_back(take_tasks);
        } catch (const std::system_error &) {
            break;  // the system gives no more threads: fewer side by side
        }
    }
    // Without a single thread the caller does the work itself.
    if (threads.empty()) take_tasks();
    // The threads use next and task by reference, so they must finish before this returns.
    for (std::thread &t : threads) t.join();
}

}  // namespace speedlab::fit
