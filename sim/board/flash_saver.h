// Keeps a flash file up to date from a thread of its own, so that the code
// that changes the flash (the boot ROM, which answers its host at once, as
// the chip does within microseconds) never waits for the disk. A disk that
// is busy takes seconds to write and sync 512 KB, longer than an ISP client
// waits for an answer.
//
//  - Each save is whole (FlashFile's file, common/write_file.h): the file
//    always holds a content the flash had at some moment.
//  - Changes made while a save is under way are merged: the next save
//    writes the newest content only.
//  - finish() waits until the newest content is in the file. A run that is
//    killed (SIGKILL) before that may find the file a few changes behind,
//    as a board whose power fails while it is being flashed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lpc4078/flash_memory.h"

namespace speedlab {

class FlashSaver {
public:
    explicit FlashSaver(std::filesystem::path path);
    // Waits for the save under way and the one queued; a failure then is
    // lost (call finish() to hear of it).
    ~FlashSaver();
    FlashSaver(const FlashSaver &) = delete;
    FlashSaver &operator=(const FlashSaver &) = delete;

    // Queues the flash's content as it is now, and returns at once.
    // Throws FlashFileError when an earlier save failed: the file keeps
    // what it held before that one.
    void save(const FlashMemory &flash);
    // Returns once everything queued is in the file; FlashFileError if a
    // save failed.
    void finish();

private:
    void work();
    // Empty once the content is in the file; otherwise why not.
    std::string write(const std::vector<uint8_t> &bytes) const;
    void throw_failure() const;

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::vector<uint8_t>> queued_;
    bool writing_ = false;
    bool stopping_ = false;
    std::string failure_;
    // Without a thread of its own (none could be made) a save is written
    // where it is asked for.
    std::thread worker_;
};

}  // namespace speedlab
