// A two-way byte line to the board, whatever carries it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace speedlab::host {

enum class ReadStatus {
    data,    // bytes were appended
    quiet,   // nothing arrived in the time given (or a signal cut the wait short)
    closed,  // the far end went away: device unplugged, simulator gone
};

class ByteLink {
public:
    virtual ~ByteLink() = default;
    // False when the far end is gone.
    virtual bool write(std::string_view bytes) = 0;
    virtual ReadStatus read(std::string &append_to, std::chrono::milliseconds wait) = 0;
};

}  // namespace speedlab::host
