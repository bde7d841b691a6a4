/*
 * Each job becomes a packaged_task that submit() queues and a worker takes off in work(), and its
 * result travels back through the future. mutex_ guards queue_ and closing_ only; the runs
 * themselves happen outside it, so boards simulate side by side. The runner keeps a reference to
 * the image, which must outlive it. Destruction lets the workers empty the queue before they are
 * joined.
 */
#include "batch/batch_runner.h"

#include <exception>
#include <system_error>
#include <utility>

namespace speedlab {

BatchResult run_job(const ElfImage &image, const BatchJob &job)
{
    BatchResult result;
    try {
        BoardOptions options;
        options.plant = job.plant;
        options.make_bench = job.make_bench;
        options.max_seconds = job.stop_seconds;
        options.trace_mmio = job.trace_mmio;
        Board board(image, options);
        result.run = board.run();
        result.windows = board.windows();
        if (job.trace_mmio) result.trace = board.trace().accesses();
        for (const std::string &name : job.statics) {
            const Symbol &s = image.symbol(name);
            std::vector<uint8_t> bytes(s.size);
            board.read_memory(s.address, bytes.data(), bytes.size());
            result.statics[name] = std::move(bytes);
        }
    } catch (const std::exception &e) {
        // A failure becomes text in the result, so one bad job does not make run_all() throw and
        // lose the others' results.
        result.error = e.what();
    }
    return result;
}

BatchRunner::BatchRunner(const ElfImage &image, unsigned threads, const ThreadStarter &start)
    : image_(image), asked_(threads == 0 ? cores() : threads)
{
    workers_.reserve(asked_);
    for (unsigned i = 0; i < asked_; ++i) {
        try {
            // A worker may start before this loop ends; work() uses only the queue, the flag, the
            // mutex and the condition, all constructed by then.
            workers_.push_back(start ? start([this] { work(); }) : std::thread([this] { work(); }));
        } catch (const std::system_error &) {
            // No more threads to be had: the ones started are the pool. A
            // thread left unjoined would end the process.
            break;
        }
    }
}

BatchRunner::~BatchRunner()
{
    {
        // Set without the mutex, the flag could change between a worker's test and its sleep; the
        // notify would be missed and join() would hang.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_) t.join();
}

unsigned BatchRunner::cores()
{
    const unsigned n = std::thread::hardware_concurrency();
    // The library returns 0 when it cannot tell the number.
    return n == 0 ? 1 : n;
}

std::future<BatchResult> BatchRunner::submit(BatchJob job)
{
    std::packaged_task<BatchResult()> task([this, job = std::move(job)] { return run_job(image_, job); });
    // Taken before the task is moved into the queue, after which this one has no state left.
    std::future<BatchResult> result = task.get_future();
    if (workers_.empty()) {
        task();
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result;
}

std::vector<BatchResult> BatchRunner::run_all(std::vector<BatchJob> jobs)
{
    std::vector<std::future<BatchResult>> pending;
    pending.reserve(jobs.size());
    // All are queued before the first get(), which would otherwise run them one at a time.
    for (BatchJob &job : jobs) pending.push_back(submit(std::move(job)));
    std::vector<BatchResult> results;
    results.reserve(pending.size());
    for (std::future<BatchResult> &f : pending) results.push_back(f.get());
    return results;
}

void BatchRunner::work()
{
    for (;;) {
        std::packaged_task<BatchResult()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // Jobs already queued still run: their futures are waited on.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace speedlab
