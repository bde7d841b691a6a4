#include "qei.h"

#include <algorithm>

namespace speedlab {

namespace {
constexpr uint32_t CON = 0x000, STAT = 0x004, CONF = 0x008, POS = 0x00C, MAXPOS = 0x010, CMPOS0 = 0x014,
                   CMPOS1 = 0x018, CMPOS2 = 0x01C, INXCNT = 0x020, INXCMP0 = 0x024, LOAD = 0x028, TIME = 0x02C,
                   VEL = 0x030, CAP = 0x034, VELCOMP = 0x038, FILTERPHA = 0x03C, FILTERPHB = 0x040,
                   FILTERINX = 0x044, WINDOW = 0x048, INXCMP1 = 0x04C, INXCMP2 = 0x050, IEC = 0xFD8, IES = 0xFDC,
                   INTSTAT = 0xFE0, IE = 0xFE4, CLR = 0xFE8, SET = 0xFEC;

constexpr uint32_t VELC_Int = 1u << 2;
constexpr uint32_t ERR_Int = 1u << 4;
constexpr uint32_t ENCLK_Int = 1u << 5;
constexpr uint32_t POS0_Int = 1u << 6, POS1_Int = 1u << 7, POS2_Int = 1u << 8;
constexpr uint32_t POSn_Int[3] = {POS0_Int, POS1_Int, POS2_Int};
constexpr uint32_t kAllInts = 0xFFFFu;

// Gray position of (A,B) along the forward sequence 00, 10, 11, 01.
int gray_index(bool a, bool b)
{
    return a ? (b ? 2 : 1) : (b ? 3 : 0);
}
}  // namespace

Qei::Qei(const Clock &clock, Diagnostics &diagnostics)
    : Peripheral("QEI", kBase, 0x1000), clock_(clock), diagnostics_(diagnostics)
{
    Peripheral::set_powered(false);   // PCONP bit 18 is clear after reset
}

void Qei::set_powered(bool on)
{
    if (on == powered()) return;
    if (on) {
        // Without its clock the block stood still: the velocity timer goes on
        // with the time it had left, and the filter starts from the levels
        // the inputs have now.
        const uint64_t time_left = next_window_end_ > tick_ ? next_window_end_ - tick_ : 1;
        tick_ = std::max(tick_, clock_.pclk());
        next_window_end_ = tick_ + time_left;
    } else {
        advance_to(clock_.now());
        for (unsigned p = 0; p < 2; ++p) {
            pending_[p].clear();
            accepted_[p] = raw_[p];
        }
    }
    Peripheral::set_powered(on);
}

void Qei::set_inputs(PclkTick tick, bool a, bool b)
{
    const bool levels[2] = {a, b};
    for (unsigned p = 0; p < 2; ++p) {
        if (levels[p] == raw_[p]) continue;
        raw_[p] = levels[p];
        if (!powered()) {
            // No clock samples the input: nothing is filtered or counted.
            accepted_[p] = levels[p];
            continue;
        }
        // A change that undoes one still in the filter cancels it.
        std::deque<Change> &q = pending_[p];
        if (!q.empty() && q.back().tick + filter_[p] > tick) {
            q.pop_back();
            if (q.empty() ? levels[p] == accepted_[p] : levels[p] == q.back().level) continue;
        }
        q.push_back({tick, p, levels[p]});
    }
}

PclkTick Qei::next_acceptance() const
{
    PclkTick t = kNever;
    for (unsigned p = 0; p < 2; ++p) {
        if (!pending_[p].empty()) t = std::min<PclkTick>(t, pending_[p].front().tick + filter_[p]);
    }
    return t;
}

void Qei::count_step(int step)
{
    if (conf_ & 1u) step = -step;   // DIRINV: the count follows the direction
    if (step > 0) {
        pos_ = pos_ >= maxpos_ ? 0 : pos_ + 1;
    } else {
        pos_ = pos_ == 0 ? maxpos_ : pos_ - 1;
    }
    ++vel_;
    intstat_ |= ENCLK_Int;
    for (unsigned n = 0; n < 3; ++n) {
        if (pos_ == cmpos_[n]) intstat_ |= POSn_Int[n];
    }
    const uint32_t step_dir = step > 0 ? 0u : 1u;
    if (step_dir != dir_) {
        dir_ = step_dir;
        intstat_ |= DIR_Int;
    }
}

void Qei::accept(PclkTick tick)
{
    const bool before[2] = {accepted_[0], accepted_[1]};
    bool changed[2] = {false, false};
    for (unsigned p = 0; p < 2; ++p) {
        std::deque<Change> &q = pending_[p];
        if (!q.empty() && q.front().tick + filter_[p] == tick) {
            accepted_[p] = q.front().level;
            changed[p] = accepted_[p] != before[p];
            q.pop_front();
        }
    }
    if (!changed[0] && !changed[1]) return;

    const bool sigmode = conf_ & 2u;
    const bool both_phases = conf_ & 4u;
    if (sigmode) {
        // PhA gives the direction, PhB is the count clock.
        if (changed[1] && (both_phases || accepted_[1])) count_step(accepted_[0] ? -1 : +1);
        return;
    }
    if (changed[0] && changed[1]) {
        intstat_ |= ERR_Int;
        return;
    }
    const int from = gray_index(before[0], before[1]);
    const int to = gray_index(accepted_[0], accepted_[1]);
    const int step = ((to - from + 4) % 4 == 1) ? +1 : -1;
    if (changed[0] || both_phases) count_step(step);
}

void Qei::end_window(PclkTick tick)
{
    cap_ = vel_;
    vel_ = 0;
    intstat_ |= TIM_Int;
    if (cap_ < velcomp_) intstat_ |= VELC_Int;
    next_window_end_ = tick + uint64_t(load_) + 1;
    // Single-cycle windows (LOAD = 0, before set-up) are not worth a row.
    if (on_window_ && load_ > 0) on_window_({tick, cap_, dir_});
}

void Qei::run_to(PclkTick target)
{
    while (true) {
        const PclkTick edge = next_acceptance();
        const PclkTick window_end = next_window_end_;
        if (std::min(edge, window_end) > target) break;
        if (window_end <= edge) {
            end_window(window_end);
            // With LOAD = 0 a window ends every cycle. Up to the next edge
            // each later one captures 0 and sets the flags the first one
            // after an edge already set, so only the last is carried out.
            if (load_ == 0) {
                const PclkTick last = std::min(edge, target);
                if (last > next_window_end_) {
                    next_window_end_ = last;
                    end_window(last);
                }
            }
        } else {
            accept(edge);
        }
    }
    tick_ = target;
}

void Qei::advance_to(Cycle now)
{
    if (!powered()) return;   // stands still until power-on
    const PclkTick t = clock_.pclk_at(now);
    if (t <= tick_) return;
    run_to(t);
}

Cycle Qei::next_event() const
{
    if (!powered()) return kNever;
    const PclkTick t = std::min(next_acceptance(), next_window_end_);
    return t == kNever ? kNever : clock_.cycle_at_pclk(t);
}

Cycle Qei::next_window_cycle() const
{
    // Windows of LOAD = 0 end every cycle; run_to passes over them unreported.
    return powered() && load_ > 0 ? clock_.cycle_at_pclk(next_window_end_) : kNever;
}

uint32_t Qei::peek(uint32_t offset, unsigned) const
{
    switch (offset) {
    case STAT: return dir_;
    case CONF: return conf_;
    case POS: return pos_;
    case MAXPOS: return maxpos_;
    case CMPOS0: return cmpos_[0];
    case CMPOS1: return cmpos_[1];
    case CMPOS2: return cmpos_[2];
    case INXCNT: return inxcnt_;
    case INXCMP0: return inxcmp_[0];
    case INXCMP1: return inxcmp_[1];
    case INXCMP2: return inxcmp_[2];
    case LOAD: return load_;
    case TIME: return static_cast<uint32_t>(next_window_end_ - 1 - tick_);
    case VEL: return vel_;
    case CAP: return cap_;
    case VELCOMP: return velcomp_;
    case FILTERPHA: return filter_[0];
    case FILTERPHB: return filter_[1];
    case FILTERINX: return filter_[2];
    case WINDOW: return window_;
    case INTSTAT: return intstat_;
    case IE: return ie_;
    default: return 0;   // write-only registers read as 0
    }
}

uint32_t Qei::read(uint32_t offset, unsigned width)
{
    return read_known(diagnostics_, offset, width);
}

void Qei::write(uint32_t offset, unsigned, uint32_t value)
{
    switch (offset) {
    case CON:
        if (value & 1u) pos_ = 0;
        if (value & 4u) {
            vel_ = 0;
            cap_ = 0xFFFFFFFFu;
            next_window_end_ = tick_ + uint64_t(load_) + 1;
        }
        if (value & 8u) inxcnt_ = 0;
        return;
    case CONF: conf_ = value & 0xF001Fu; return;
    case MAXPOS: maxpos_ = value; return;
    case CMPOS0: cmpos_[0] = value; return;
    case CMPOS1: cmpos_[1] = value; return;
    case CMPOS2: cmpos_[2] = value; return;
    case INXCMP0: inxcmp_[0] = value; return;
    case INXCMP1: inxcmp_[1] = value; return;
    case INXCMP2: inxcmp_[2] = value; return;
    case LOAD: load_ = value; return;
    case VELCOMP: velcomp_ = value; return;
    case FILTERPHA: filter_[0] = value; return;
    case FILTERPHB: filter_[1] = value; return;
    case FILTERINX: filter_[2] = value; return;
    case WINDOW: window_ = value; return;
    case IEC: ie_ &= ~(value & kAllInts); return;
    case IES: ie_ |= value & kAllInts; return;
    case CLR: intstat_ &= ~(value & kAllInts); return;
    case SET: intstat_ |= value & kAllInts; return;
    case STAT: case POS: case INXCNT: case TIME: case VEL: case CAP: case INTSTAT: case IE:
        diagnostics_.warning("write to the read-only QEI register " + register_name(offset) + " is ignored");
        return;
    default: report_unknown(diagnostics_, "write", offset);
    }
}

std::string Qei::register_name(uint32_t offset) const
{
    switch (offset) {
    case CON: return "CON";
    case STAT: return "STAT";
    case CONF: return "CONF";
    case POS: return "POS";
    case MAXPOS: return "MAXPOS";
    case CMPOS0: return "CMPOS0";
    case CMPOS1: return "CMPOS1";
    case CMPOS2: return "CMPOS2";
    case INXCNT: return "INXCNT";
    case INXCMP0: return "INXCMP0";
    case LOAD: return "LOAD";
    case TIME: return "TIME";
    case VEL: return "VEL";
    case CAP: return "CAP";
    case VELCOMP: return "VELCOMP";
    case FILTERPHA: return "FILTERPHA";
    case FILTERPHB: return "FILTERPHB";
    case FILTERINX: return "FILTERINX";
    case WINDOW: return "WINDOW";
    case INXCMP1: return "INXCMP1";
    case INXCMP2: return "INXCMP2";
    case IEC: return "IEC";
    case IES: return "IES";
    case INTSTAT: return "INTSTAT";
    case IE: return "IE";
    case CLR: return "CLR";
    case SET: return "SET";
    default: return "";
    }
}

bool Qei::inputs_can_change(uint32_t offset) const
{
    if (offset == CAP) return false;   // captured at window ends only
    if (offset != INTSTAT) return true;
    // Edges set ENCLK_Int, DIR_Int and the position compares; once those are
    // set an edge changes nothing here. ERR_Int needs both phases to change
    // in the same PCLK cycle, which a quadrature encoder only does beyond
    // tens of millions of edges per second.
    constexpr uint32_t kEdgeBits = ENCLK_Int | DIR_Int | POS0_Int | POS1_Int | POS2_Int;
    return (intstat_ & kEdgeBits) != kEdgeBits;
}

bool Qei::changes_only_at_events(uint32_t offset) const
{
    return offset == INTSTAT || offset == STAT || offset == CAP || offset == POS || offset == INXCNT;
}

}  // namespace speedlab
