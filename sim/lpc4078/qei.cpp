#include "qei.h"

#include <algorithm>
#include <limits>

namespace speedlab {

namespace {
using Q = Qei;
constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr uint32_t kAllInts = Q::kAllInts;
constexpr uint32_t kConCommands = Q::CON_RESP | Q::CON_RESPI | Q::CON_RESV | Q::CON_RESI;
constexpr uint32_t kConfFields =
    Q::CONF_DIRINV | Q::CONF_SIGMODE | Q::CONF_CAPMODE | Q::CONF_INVINX | Q::CONF_CRESPI | Q::CONF_INXGATE;
constexpr std::array<Register, 25> kRegisters{{
    {Q::CON, 0x000, "CON", 0, Access::write_only, kConCommands},
    {Q::STAT, 0x004, "STAT", 0, Access::read_only, 0},
    {Q::CONF, 0x008, "CONF", 0, Access::read_write, kConfFields},
    {Q::POS, 0x00C, "POS", 0, Access::read_only, 0},
    {Q::MAXPOS, 0x010, "MAXPOS", 0, Access::read_write, kAll},
    {Q::CMPOS, 0x014, "CMPOS", 0, Access::read_write, kAll, 3},
    {Q::INXCNT, 0x020, "INXCNT", 0, Access::read_only, 0},
    {Q::INXCMP0, 0x024, "INXCMP0", 0, Access::read_write, kAll},
    {Q::LOAD, 0x028, "LOAD", 0, Access::read_write, kAll},
    {Q::TIME, 0x02C, "TIME", 0, Access::read_only, 0},
    {Q::VEL, 0x030, "VEL", 0, Access::read_only, 0},
    {Q::CAP, 0x034, "CAP", 0, Access::read_only, 0},
    {Q::VELCOMP, 0x038, "VELCOMP", 0, Access::read_write, kAll},
    {Q::FILTERPHA, 0x03C, "FILTERPHA", 0, Access::read_write, kAll},
    {Q::FILTERPHB, 0x040, "FILTERPHB", 0, Access::read_write, kAll},
    {Q::FILTERINX, 0x044, "FILTERINX", 0, Access::read_write, kAll},
    {Q::WINDOW, 0x048, "WINDOW", 0, Access::read_write, kAll},
    {Q::INXCMP1, 0x04C, "INXCMP1", 0, Access::read_write, kAll},
    {Q::INXCMP2, 0x050, "INXCMP2", 0, Access::read_write, kAll},
    {Q::IEC, 0xFD8, "IEC", 0, Access::write_only, kAllInts},
    {Q::IES, 0xFDC, "IES", 0, Access::write_only, kAllInts},
    {Q::INTSTAT, 0xFE0, "INTSTAT", 0, Access::read_only, 0},
    {Q::IE, 0xFE4, "IE", 0, Access::read_only, 0},
    {Q::CLR, 0xFE8, "CLR", 0, Access::write_only, kAllInts},
    {Q::SET, 0xFEC, "SET", 0, Access::write_only, kAllInts},
}};

constexpr uint32_t VELC_Int = 1u << 2;
constexpr uint32_t ERR_Int = 1u << 4;
constexpr uint32_t ENCLK_Int = 1u << 5;
constexpr uint32_t POS0_Int = 1u << 6, POS1_Int = 1u << 7, POS2_Int = 1u << 8;
constexpr uint32_t POSn_Int[3] = {POS0_Int, POS1_Int, POS2_Int};

// Gray position of (A,B) along the forward sequence 00, 10, 11, 01.
int gray_index(bool a, bool b) { return a ? (b ? 2 : 1) : (b ? 3 : 0); }
}  // namespace

Qei::Qei(const Clock &clock, Diagnostics &diagnostics)
    : RegisterBlock("QEI", kBase, 0x1000, kRegisters, diagnostics), clock_(clock)
{
    Peripheral::set_powered(false);  // PCONP bit 18 is clear after reset
    note_settings();
}

void Qei::ChangeQueue::grow()
{
    std::vector<Change> ring(ring_.size() * 2);
    for (size_t i = 0; i < size_; ++i) ring[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    ring_ = std::move(ring);
    head_ = 0;
}

void Qei::note_settings()
{
    conf_ = stored(CONF);
    maxpos_ = stored(MAXPOS);
    for (unsigned n = 0; n < 3; ++n) cmpos_[n] = stored(CMPOS, n);
    for (unsigned p = 0; p < 2; ++p) filter_[p] = filter(p);
    // Along 00, 10, 11, 01 (A, B) A moves forward from equal levels and B
    // from unequal ones; a B edge counts only with CAPMODE, and DIRINV
    // turns the count.
    for (unsigned levels = 0; levels < 4; ++levels) {
        const bool equal = (levels & 1u) == (levels >> 1);
        for (unsigned phase = 0; phase < 2; ++phase) {
            const bool forward = equal == (phase == 0);
            const bool up = forward != ((conf_ & CONF_DIRINV) != 0);
            const bool counts = phase == 0 || (conf_ & CONF_CAPMODE) != 0;
            run_steps_[levels][phase] = counts ? (up ? 1 : -1) : 0;
        }
    }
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
        next_acceptance_ = kNever;
    }
    Peripheral::set_powered(on);
}

void Qei::change_input(unsigned p, PclkTick tick, bool level)
{
    raw_[p] = level;
    if (!powered()) {
        // No clock samples the input: nothing is filtered or counted.
        accepted_[p] = level;
        return;
    }
    // A change that undoes one still in the filter cancels it.
    ChangeQueue &q = pending_[p];
    if (!q.empty() && q.back().tick + filter_[p] > tick) {
        q.pop_back();
        if (!(q.empty() ? level == accepted_[p] : level == q.back().level)) q.push_back({tick, level});
        find_next_acceptance();
        return;
    }
    q.push_back({tick, level});
    next_acceptance_ = std::min<PclkTick>(next_acceptance_, q.front().tick + filter_[p]);
}

void Qei::find_next_acceptance()
{
    PclkTick t = kNever;
    for (unsigned p = 0; p < 2; ++p) {
        if (!pending_[p].empty()) t = std::min<PclkTick>(t, pending_[p].front().tick + filter_[p]);
    }
    next_acceptance_ = t;
}

inline void Qei::count_step(int step)
{
    if (conf_ & CONF_DIRINV) step = -step;  // the count follows the direction
    const uint32_t maxpos = maxpos_;
    if (step > 0) {
        pos_ = pos_ >= maxpos ? 0 : pos_ + 1;
    } else {
        pos_ = pos_ == 0 ? maxpos : pos_ - 1;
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

inline void Qei::count_accepted(const bool before[2], const bool changed[2])
{
    const uint32_t conf = conf_;
    const bool sigmode = conf & CONF_SIGMODE;
    const bool both_phases = conf & CONF_CAPMODE;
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

void Qei::accept(PclkTick tick)
{
    const bool before[2] = {accepted_[0], accepted_[1]};
    bool changed[2] = {false, false};
    for (unsigned p = 0; p < 2; ++p) {
        ChangeQueue &q = pending_[p];
        if (!q.empty() && q.front().tick + filter_[p] == tick) {
            accepted_[p] = q.front().level;
            changed[p] = accepted_[p] != before[p];
            q.pop_front();
        }
    }
    find_next_acceptance();
    if (changed[0] || changed[1]) count_accepted(before, changed);
}

void Qei::advance_with_inputs(const std::vector<QeiInput> &changes, Cycle now)
{
    const PclkTick target = powered() ? clock_.pclk_at(now) : 0;
    if (!powered() || target <= tick_) {
        // Nothing is counted yet: the changes wait in the filters (or, with
        // no clock, just set the levels).
        for (const QeiInput &c : changes) set_inputs(c.tick, c.a, c.b);
        return;
    }
    const size_t n = changes.size();
    // Runs of edges are counted together when the decoder counts
    // quadrature steps and the position lies within its range.
    const bool runs = !(conf_ & CONF_SIGMODE);
    for (size_t i = 0; i < n; ++i) {
        if (runs && pos_ <= maxpos_ && pending_[0].empty() && pending_[1].empty()) {
            const size_t next = count_run(changes.data(), i, n, target);
            if (next == n) break;
            i = next;
        }
        const QeiInput &c = changes[i];
        // What the filters accept before the change is as it would be with
        // the change already in them: it cancels only what is accepted later.
        if (next_acceptance_ < c.tick) run_to(c.tick - 1);
        const bool changed[2] = {c.a != raw_[0], c.b != raw_[1]};
        if (changed[0] != changed[1] && pending_[0].empty() && pending_[1].empty()) {
            // One phase changes with nothing else in the filters, and it is
            // accepted before the next change comes: counted at once, after
            // the windows that end by then.
            const unsigned p = changed[0] ? 0 : 1;
            const PclkTick at = c.tick + filter_[p];
            if (at <= target && (i + 1 == n || changes[i + 1].tick > at)) {
                if (next_window_end_ <= at) run_to(at);
                const bool before[2] = {accepted_[0], accepted_[1]};
                raw_[p] = accepted_[p] = p == 0 ? c.a : c.b;
                count_accepted(before, changed);
                continue;
            }
        }
        set_inputs(c.tick, c.a, c.b);
    }
    run_to(target);
}

size_t Qei::count_run(const QeiInput *changes, size_t i, size_t n, PclkTick target)
{
    // With the filters empty the raw levels are the accepted ones: A in
    // bit 0, B in bit 1.
    unsigned levels = static_cast<unsigned>(raw_[0]) | static_cast<unsigned>(raw_[1]) << 1;
    const PclkTick filters[2] = {filter_[0], filter_[1]};
    // Accepted by `target`, and before the window ends (an edge accepted in
    // the cycle of a reload counts in the new window).
    const PclkTick limit = std::min(target + 1, next_window_end_);
    // The steps counted: how many, where each leaves the position relative
    // to where it stood (the lowest and highest of those), and the last one.
    uint32_t counted = 0;
    int64_t offset = 0;
    int64_t lowest = std::numeric_limits<int64_t>::max(), highest = std::numeric_limits<int64_t>::min();
    int last = 0;
    size_t m = i;
    for (; m < n; ++m) {
        const QeiInput &c = changes[m];
        const unsigned to = static_cast<unsigned>(c.a) | static_cast<unsigned>(c.b) << 1;
        const unsigned phase = (levels ^ to) - 1;  // 0: A alone, 1: B alone
        if (phase > 1) break;                      // both phases, or neither
        const PclkTick at = c.tick + filters[phase];
        if (at >= limit || (m + 1 < n && changes[m + 1].tick <= at)) break;
        const int step = run_steps_[levels][phase];
        levels = to;
        if (step == 0) continue;
        offset += step;
        lowest = std::min(lowest, offset);
        highest = std::max(highest, offset);
        last = step;
        ++counted;
    }
    const bool a = (levels & 1u) != 0, b = (levels & 2u) != 0;
    if (m == i) return i;
    raw_[0] = accepted_[0] = a;
    raw_[1] = accepted_[1] = b;
    if (counted == 0) return m;

    // POS steps through 0..MAXPOS, wrapping either way: the run leaves it
    // `offset` further round, having stood on every place from `lowest` to
    // `highest` past where it started.
    const int64_t places = int64_t{maxpos_} + 1;
    const int64_t start = pos_;
    const auto round = [places](int64_t v) {
        const int64_t r = v % places;
        return r < 0 ? r + places : r;
    };
    pos_ = static_cast<uint32_t>(round(start + offset));
    const int64_t span = highest - lowest;
    for (unsigned k = 0; k < 3; ++k) {
        if (cmpos_[k] > maxpos_) continue;  // never reached
        if (round(int64_t{cmpos_[k]} - start - lowest) <= span) intstat_ |= POSn_Int[k];
    }
    vel_ += counted;
    intstat_ |= ENCLK_Int;
    // A step against STAT.DIR flips it: some step does unless all went the
    // way it stood, `offset` steps that way.
    const int64_t along = dir_ == 0 ? offset : -offset;
    if (along != int64_t{counted}) intstat_ |= DIR_Int;
    dir_ = last > 0 ? 0u : 1u;
    return m;
}

void Qei::end_window(PclkTick tick)
{
    cap_ = vel_;
    vel_ = 0;
    intstat_ |= TIM_Int;
    if (cap_ < stored(VELCOMP)) intstat_ |= VELC_Int;
    const uint32_t load = stored(LOAD);
    next_window_end_ = tick + uint64_t(load) + 1;
    // Single-cycle windows (LOAD = 0, before set-up) are not worth a row.
    if (on_window_ && load > 0) on_window_({tick, cap_, dir_});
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
            if (stored(LOAD) == 0) {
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
    if (!powered()) return;  // stands still until power-on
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
    if (!powered() || stored(LOAD) == 0) return kNever;
    // Asked at every step of the world: converted once per window.
    if (window_cycle_.tick != next_window_end_ || window_cycle_.epoch != clock_.rates_epoch()) {
        window_cycle_ = {next_window_end_, clock_.rates_epoch(), clock_.cycle_at_pclk(next_window_end_)};
    }
    return window_cycle_.cycle;
}

uint32_t Qei::value_of(const Slot &slot) const
{
    switch (slot.reg->id) {
    case STAT: return dir_;
    case POS: return pos_;
    case INXCNT: return inxcnt_;
    case TIME: return static_cast<uint32_t>(next_window_end_ - 1 - tick_);
    case VEL: return vel_;
    case CAP: return cap_;
    case INTSTAT: return intstat_;
    default: return RegisterBlock::value_of(slot);
    }
}

void Qei::on_write(const Slot &slot, uint32_t value, uint32_t)
{
    const uint32_t ints = value & kAllInts;
    switch (slot.reg->id) {
    case CON:
        if (value & CON_RESP) pos_ = 0;
        if (value & CON_RESV) {
            vel_ = 0;
            cap_ = 0xFFFFFFFFu;
            next_window_end_ = tick_ + uint64_t(stored(LOAD)) + 1;
        }
        if (value & CON_RESI) inxcnt_ = 0;
        break;
    case IEC: store(IE, stored(IE) & ~ints); break;
    case IES: store(IE, stored(IE) | ints); break;
    case CLR: intstat_ &= ~ints; break;
    case SET: intstat_ |= ints; break;
    case CONF:
    case MAXPOS:
    case CMPOS:
    case FILTERPHA:
    case FILTERPHB:
        note_settings();
        // A new filter length moves the acceptance of the changes in it.
        find_next_acceptance();
        break;
    default: break;
    }
}

bool Qei::inputs_can_change(uint32_t offset) const
{
    const int id = id_at(offset);
    if (id == CAP) return false;  // captured at window ends only
    if (id != INTSTAT) return true;
    // Edges set ENCLK_Int, DIR_Int and the position compares; once those are
    // set an edge changes nothing here. ERR_Int needs both phases to change
    // in the same PCLK cycle, which a quadrature encoder only does beyond
    // tens of millions of edges per second.
    constexpr uint32_t kEdgeBits = ENCLK_Int | DIR_Int | POS0_Int | POS1_Int | POS2_Int;
    return (intstat_ & kEdgeBits) != kEdgeBits;
}

bool Qei::changes_only_at_events(uint32_t offset) const
{
    const int id = id_at(offset);
    return id == INTSTAT || id == STAT || id == CAP || id == POS || id == INXCNT;
}

}  // namespace speedlab
