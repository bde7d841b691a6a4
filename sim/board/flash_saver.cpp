/*
 * Hands flash contents from the caller to one worker thread through a single slot, queued_. The
 * mutex guards that slot, the two flags and failure_, and one condition variable serves both the
 * worker waiting for work and finish() waiting for it to be done. A failure is kept and thrown at
 * the next save() or finish().
 */
#include "flash_saver.h"

#include <exception>
#include <system_error>
#include <utility>

#include "board/flash_file.h"

namespace speedlab {

FlashSaver::FlashSaver(std::filesystem::path path) : path_(std::move(path))
{
    try {
        worker_ = std::thread([this] { work(); });
    } catch (const std::system_error &) {
        // No thread to be had: saves are written as they are asked for.
    }
}

FlashSaver::~FlashSaver()
{
    if (!worker_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void FlashSaver::save(const FlashMemory &flash)
{
    std::vector<uint8_t> bytes = flash.bytes();
    // Without a worker no other thread shares the state, so no lock is taken; after a failure
    // nothing more is written.
    if (!worker_.joinable()) {
        if (failure_.empty()) failure_ = write(bytes);
        if (!failure_.empty()) throw_failure();
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_.empty()) throw_failure();
        // Replaces content still waiting: if B and C are saved while A is being written, the file
        // goes from A to C.
        queued_ = std::move(bytes);
    }
    changed_.notify_all();
}

void FlashSaver::finish()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !queued_ && !writing_; });
    if (!failure_.empty()) throw_failure();
}

void FlashSaver::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return queued_ || stopping_; });
        // What is queued is written even when stopping: the file ends with
        // the flash's last content.
        if (!queued_) return;
        std::vector<uint8_t> bytes = std::move(*queued_);
        queued_.reset();
        // Set before the lock is released: the slot is already empty, and finish() would otherwise
        // return in the middle of the write.
        writing_ = true;
        lock.unlock();
        std::string failure = write(bytes);
        lock.lock();
        writing_ = false;
        // The first failure is the one to report.
        if (failure_.empty()) failure_ = std::move(failure);
        changed_.notify_all();
    }
}

std::string FlashSaver::write(const std::vector<uint8_t> &bytes) const
{
    // An exception that left the worker's thread function would terminate the program, so it is
    // turned into text.
    try {
        FlashFile::save(path_, bytes);
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

void FlashSaver::throw_failure() const { throw FlashFileError(failure_); }

}  // namespace speedlab
