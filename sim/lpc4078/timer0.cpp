#include "timer0.h"

#include <string>

namespace speedlab {

namespace {
constexpr uint32_t IR = 0x00, TCR = 0x04, TC = 0x08, PR = 0x0C, PC = 0x10, MCR = 0x14, MR0 = 0x18, MR3 = 0x24,
                   CCR = 0x28, CR0 = 0x2C, CR1 = 0x30, EMR = 0x3C, CTCR = 0x70;
}

Timer0::Timer0(const Clock &clock, Diagnostics &diagnostics)
    : Peripheral("TIMER0", kBase, 0x1000), clock_(clock), diagnostics_(diagnostics)
{
}

void Timer0::on_match_flag(unsigned n, PclkTick)
{
    ir_ |= 1u << n;
}

void Timer0::advance_to(Cycle now)
{
    const PclkTick t = clock_.pclk_at(now);
    if (!powered()) {
        counter_.start_at(t);
        return;
    }
    counter_.advance_to(t, *this);
}

Cycle Timer0::next_event() const
{
    if (!powered()) return kNever;
    const PclkTick t = counter_.next_event_tick();
    return t == kNever ? kNever : clock_.cycle_at_pclk(t);
}

uint32_t Timer0::peek(uint32_t offset, unsigned) const
{
    switch (offset) {
    case IR: return ir_;
    case TCR: return counter_.tcr();
    case TC: return counter_.tc;
    case PR: return counter_.pr;
    case PC: return counter_.pc;
    case MCR: return counter_.mcr;
    case CCR: return ccr_;
    case CR0: case CR1: return 0;
    case EMR: return emr_;
    case CTCR: return ctcr_;
    default:
        if (offset >= MR0 && offset <= MR3) return counter_.mr[(offset - MR0) / 4];
        return 0;
    }
}

uint32_t Timer0::read(uint32_t offset, unsigned width)
{
    return read_known(diagnostics_, offset, width);
}

void Timer0::write(uint32_t offset, unsigned, uint32_t value)
{
    switch (offset) {
    case IR: ir_ &= ~(value & 0x3Fu); return;   // write one to clear
    case TCR: counter_.write_tcr(value); break;
    case TC: counter_.tc = value; break;
    case PR: counter_.pr = value; break;
    case PC: counter_.pc = value; break;
    case MCR: counter_.mcr = value & 0xFFFu; break;
    case CCR: ccr_ = value & 0x3Fu; return;
    case EMR: emr_ = value & 0xFFFu; return;
    case CTCR:
        ctcr_ = value & 0xFu;
        if (ctcr_ & 3u) diagnostics_.warning("TIMER0 counter mode (CTCR) is not modelled: no capture input is wired");
        return;
    default:
        if (offset >= MR0 && offset <= MR3) {
            counter_.mr[(offset - MR0) / 4] = value;
            break;
        }
        report_unknown(diagnostics_, "write", offset);
        return;
    }
    counter_.registers_changed();
}

std::string Timer0::register_name(uint32_t offset) const
{
    switch (offset) {
    case IR: return "IR";
    case TCR: return "TCR";
    case TC: return "TC";
    case PR: return "PR";
    case PC: return "PC";
    case MCR: return "MCR";
    case CCR: return "CCR";
    case CR0: return "CR0";
    case CR1: return "CR1";
    case EMR: return "EMR";
    case CTCR: return "CTCR";
    default:
        if (offset >= MR0 && offset <= MR3 && offset % 4 == 0) return "MR" + std::to_string((offset - MR0) / 4);
        return "";
    }
}

bool Timer0::changes_only_at_events(uint32_t offset) const
{
    return offset == IR || offset == TCR;
}

}  // namespace speedlab
