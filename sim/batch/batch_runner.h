// Many runs of one image in one process, spread over the cores: for the
// motor fit and for sweeps, where a process and an image load per run would
// cost more than the short runs themselves.
//
// Each job is a board of its own, from reset, with its own bench and stop
// time; boards share nothing but the image, which they only read, and each
// has its own emulator instance. A job's result is the same whichever
// thread runs it and whatever runs beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "common/elf_image.h"
#include "core/mmio_trace.h"
#include "plant/bench.h"

namespace speedlab {

struct BatchJob {
    plant::PlantConfig plant = plant::default_plant_config();  // motor and scenario
    plant::BenchMaker make_bench;                              // empty: the simulator's plant
    // Virtual time at which the run ends, if the firmware has not ended it
    // before (a short run for the first samples of the log).
    double stop_seconds = 60.0;
    bool trace_mmio = false;
    // Firmware statics to read back once the run has ended, by name
    // ("main::buffer").
    std::vector<std::string> statics;
};

struct BatchResult {
    RunResult run;
    std::vector<WindowRecord> windows;
    std::vector<MmioAccess> trace;                        // with trace_mmio
    std::map<std::string, std::vector<uint8_t>> statics;  // their bytes
    // Set when the board could not be made or read (a bad motor, a static
    // the image does not have); nothing else is then.
    std::string error;
};

// Runs one job on the calling thread.
BatchResult run_job(const ElfImage &image, const BatchJob &job);

// Starts a thread that runs `body`, or throws std::system_error when the
// system has none to give (a limit on processes, no memory for its stack).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// A small pool of threads that run jobs.
class BatchRunner {
public:
    // threads 0: one per core. As many as the system gives, up to that: when
    // it will start no more, the jobs run on those already started, or on
    // the calling thread, in submit(), if it started none. `start` is how a
    // thread is started (std::thread when empty).
    explicit BatchRunner(const ElfImage &image, unsigned threads = 0, const ThreadStarter &start = {});
    ~BatchRunner();
    BatchRunner(const BatchRunner &) = delete;
    BatchRunner &operator=(const BatchRunner &) = delete;

    // The threads the jobs run on: the pool's, or the caller's alone.
    unsigned threads() const { return workers_.empty() ? 1u : static_cast<unsigned>(workers_.size()); }
    // The threads asked for, which the system may not have given.
    unsigned threads_asked() const { return asked_; }

    std::future<BatchResult> submit(BatchJob job);
    // Every job, results in the order of the jobs.
    std::vector<BatchResult> run_all(std::vector<BatchJob> jobs);

    static unsigned cores();

private:
    void work();

    const ElfImage &image_;
    unsigned asked_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<BatchResult()>> queue_;
    bool closing_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace speedlab
