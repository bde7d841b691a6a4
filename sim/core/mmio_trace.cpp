/*
 * Collects register accesses in the order they are recorded and prints them as CSV. New reads are
 * compared with the last row alone, so any other access in between starts a new row.
 */
#include "mmio_trace.h"

#include <cstdio>

#include "common/csv_field.h"

namespace speedlab {

// Leaves out `seconds` and `name`, so records that differ only there compare equal.
bool operator==(const MmioAccess &a, const MmioAccess &b)
{
    return a.cycle == b.cycle && a.pc == b.pc && a.address == b.address && a.value == b.value && a.width == b.width &&
           a.write == b.write && a.count == b.count;
}

void MmioTrace::record(const MmioAccess &access)
{
    if (!enabled_) return;
    if (!access.write && !accesses_.empty()) {
        MmioAccess &last = accesses_.back();
        if (!last.write && last.pc == access.pc && last.address == access.address && last.width == access.width &&
            last.value == access.value) {
            // The row keeps the cycle and time of its first read; three equal reads give one row
            // with count 3.
            ++last.count;
            return;
        }
    }
    accesses_.push_back(access);
}

void MmioTrace::add_repeats(uint64_t n)
{
    if (enabled_ && !accesses_.empty()) accesses_.back().count += n;
}

void MmioTrace::write_csv(std::ostream &out, const Describe &symbol) const
{
    out << "time_s,cycle,pc,symbol,access,width,address,register,value,count\n";
    char buf[64];
    for (const MmioAccess &a : accesses_) {
        std::snprintf(buf, sizeof buf, "%.9f", a.seconds);
        out << buf << ',' << a.cycle << ',';
        std::snprintf(buf, sizeof buf, "0x%08x", a.pc);
        // The cast makes the stream print the width as a number; a uint8_t would come out as a
        // character.
        out << buf << ',' << csv_field(symbol(a.pc)) << ',' << (a.write ? 'w' : 'r') << ','
            << static_cast<unsigned>(a.width) << ',';
        std::snprintf(buf, sizeof buf, "0x%08x", a.address);
        out << buf << ',' << csv_field(a.name) << ',';
        std::snprintf(buf, sizeof buf, "0x%08x", a.value);
        out << buf << ',' << a.count << '\n';
    }
}

}  // namespace speedlab
