// Record of every register access the firmware makes.
//
// A run of identical reads (same instruction block, address, width and
// value), as a polling loop makes, is kept as one row with a count. With
// fast-forwarding, the reads a skipped loop would have made are added to
// that count, so a run with and one without fast-forwarding give the same
// record.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "clock.h"

namespace speedlab {

struct MmioAccess {
    Cycle cycle = 0;  // CPU cycle of the (first) access
    double seconds = 0.0;
    uint32_t pc = 0;  // first instruction of the basic block that made the access
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t width = 4;  // bytes
    bool write = false;
    uint64_t count = 1;  // identical consecutive reads
    std::string name;    // register as the block called it at the time ("UART0.DLL")
};

bool operator==(const MmioAccess &a, const MmioAccess &b);

class MmioTrace {
public:
    void set_enabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }

    void record(const MmioAccess &access);
    // Reads the last recorded access would have repeated.
    void add_repeats(uint64_t n);

    const std::vector<MmioAccess> &accesses() const { return accesses_; }
    void clear() { accesses_.clear(); }

    using Describe = std::function<std::string(uint32_t)>;
    // CSV with a header row; `symbol` names a code address.
    void write_csv(std::ostream &out, const Describe &symbol) const;

private:
    bool enabled_ = false;
    std::vector<MmioAccess> accesses_;
};

}  // namespace speedlab
