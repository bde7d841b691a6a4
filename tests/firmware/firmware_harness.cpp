/*
 * Builds the register accesses the firmware should make, runs the firmware on the simulated board
 * and breaks the recorded trace into cycles that can be held against them. Set-up expectations are
 * collected in an ExpectedAccesses, which starts from the board's current registers, so they must
 * be built before the set-up code runs. Drive and speed expectations come from the natively
 * compiled arithmetic, fed with the register values found in the trace. run_image ties these
 * together: stop at main, build the set-up list, clear the trace, run on, then parse.
 */
#include "firmware_harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "arith/drive.h"
#include "arith/speed.h"

namespace speedlab::fwtest {

// ---------------------------------------------------------------- registers

bool operator==(const Access &a, const Access &b)
{
    return a.address == b.address && a.width == b.width && a.write == b.write && a.value == b.value;
}

// Compares representations, not numbers: 0.0 and -0.0 differ here, while a NaN matches a NaN with
// the same bits. The == operator gives the opposite answer in both cases.
bool same_bits(float a, float b)
{
    uint32_t x = 0, y = 0;
    std::memcpy(&x, &a, sizeof a);
    std::memcpy(&y, &b, sizeof b);
    return x == y;
}

bool same_bits(double a, double b)
{
    uint64_t x = 0, y = 0;
    std::memcpy(&x, &a, sizeof a);
    std::memcpy(&y, &b, sizeof b);
    return x == y;
}

std::ostream &operator<<(std::ostream &out, const Access &a)
{
    // Even a ten-digit width makes only 35 characters plus the terminator, so the text is not cut
    // short.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%u 0x%08x = 0x%08x", a.write ? 'w' : 'r', a.width, a.address, a.value);
    return out << buf;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print an Access in a failed
// comparison.
void PrintTo(const Access &a, std::ostream *out) { *out << a; }

Access read_of(uint32_t address, uint32_t value, unsigned width) { return {address, width, false, value}; }

Access write_of(uint32_t address, uint32_t value, unsigned width) { return {address, width, true, value}; }

// Drops the cycle, so equal accesses made at different times compare equal. Checks on timing have
// to go back to the MmioAccess rows.
Access as_access(const MmioAccess &row) { return {row.address, row.width, row.write, row.value}; }

std::vector<Access> as_accesses(const std::vector<MmioAccess> &rows) { return as_accesses(rows, 0, rows.size()); }

// Takes the half-open range from begin to end. An end beyond the trace is cut to its length, and a
// begin beyond it gives an empty list.
std::vector<Access> as_accesses(const std::vector<MmioAccess> &rows, size_t begin, size_t end)
{
    std::vector<Access> out;
    for (size_t i = begin; i < end && i < rows.size(); ++i) out.push_back(as_access(rows[i]));
    return out;
}

std::string listing(const std::vector<Access> &accesses, const Board &board)
{
    std::ostringstream out;
    for (const Access &a : accesses) out << "  " << a << "  " << board.register_name(a.address) << "\n";
    return out.str();
}

uint32_t peek_register(Board &board, uint32_t address, unsigned width)
{
    Peripheral *models[] = {&board.syscon(), &board.iocon(), &board.scb(),  &board.timer0(),
                            &board.pwm1(),   &board.qei(),   &board.uart0()};
    for (Peripheral *p : models) {
        // The test against the base comes first, so the unsigned subtraction cannot wrap for an
        // address below the block.
        if (address >= p->base() && address - p->base() < p->size()) return p->peek(address - p->base(), width);
    }
    throw std::invalid_argument("no modelled register at " + hex(address, 8));
}

// An expected write takes precedence over the board, which has not executed it yet. In a whole
// set-up, UART0 sets 0x8 in PCONP and PWM1 then sets 0x40, so the read expected of the QEI set-up
// already has 0x48 in it.
uint32_t ExpectedAccesses::content(uint32_t address, unsigned width) const
{
    const auto it = written_.find(address);
    return it != written_.end() ? it->second : peek_register(board_, address, width);
}

ExpectedAccesses &ExpectedAccesses::write(uint32_t address, uint32_t value, unsigned width)
{
    accesses_.push_back(write_of(address, value, width));
    // Kept by address alone, whatever the width: a later set_bits on this address expects to read
    // exactly this value.
    written_[address] = value;
    return *this;
}

ExpectedAccesses &ExpectedAccesses::read(uint32_t address, uint32_t value, unsigned width)
{
    accesses_.push_back(read_of(address, value, width));
    return *this;
}

// Expects one read followed by one write, even when the bits are already set. The value read is
// carried into the write, so losing any other bit shows up as a mismatch.
ExpectedAccesses &ExpectedAccesses::set_bits(uint32_t address, uint32_t bits, unsigned width)
{
    const uint32_t before = content(address, width);
    read(address, before, width);
    return write(address, before | bits, width);
}

void expect_uart0_setup(ExpectedAccesses &e, unsigned baud)
{
    // The divisor is the truncated quotient of the 60 MHz peripheral clock
    // by 16 times the rate, split over the two latch bytes.
    const auto divisor = static_cast<uint32_t>(60000000.0 / static_cast<double>(baud * 16u));
    // LCR bit 0x80 opens the divisor latches and the later write of 3 closes them, so DLL and DLM
    // must be written in between. At 9600 baud the quotient is 390.625, cut to 390 or 0x186, which
    // gives DLL 0x86 and DLM 0x01.
    e.set_bits(reg::PCONP, 0x8)
        .write(reg::P0_2, 1)
        .write(reg::P0_3, 1)
        .set_bits(reg::U0_LCR, 0x80, 1)
        .write(reg::U0_DLL, divisor & 0xFFu, 1)
        .write(reg::U0_DLM, (divisor >> 8) & 0xFFu, 1)
        .write(reg::U0_LCR, 3, 1)
        .write(reg::U0_FCR, 7, 1);
}

void expect_pwm1_setup(ExpectedAccesses &e)
{
    // The counter is stopped first and started last, after LER has been told to latch all three
    // matches. A prescale of 59 makes a count of 60 clocks, and MR0 at 499 with reset on match
    // makes a period of 500 counts, or 0.5 ms at 60 MHz.
    e.set_bits(reg::PCONP, 0x40)
        .set_bits(reg::P1_18, 2)
        .set_bits(reg::P2_1, 1)
        .write(reg::PWM1_TCR, 0)
        .write(reg::PWM1_PC, 0)
        .write(reg::PWM1_TC, 0)
        .write(reg::PWM1_PR, 59)
        .write(reg::PWM1_MR0, 499)
        .write(reg::PWM1_MR1, 0)
        .write(reg::PWM1_MR2, 0)
        .set_bits(reg::PWM1_MCR, 2)
        .write(reg::PWM1_PCR, 0x600)
        .write(reg::PWM1_LER, 7)
        .write(reg::PWM1_TCR, 9);
}

void expect_qei_setup(ExpectedAccesses &e)
{
    // The pin registers are read and modified: one that held 0x100 must end as 0x103. CON comes
    // last, so its velocity reset reloads the timer from the LOAD value just written.
    e.set_bits(reg::PCONP, 0x40000)
        .set_bits(reg::P1_20, 3)
        .set_bits(reg::P1_23, 3)
        .write(reg::QEI_IEC, 0xFFFF)
        .write(reg::QEI_CLR, 0xFFFF)
        .write(reg::QEI_CONF, 4)
        .write(reg::QEI_LOAD, 30000)
        .write(reg::QEI_VELCOMP, 0)
        .write(reg::QEI_FILTERPHA, 3)
        .write(reg::QEI_FILTERPHB, 3)
        .write(reg::QEI_CON, 4);
}

// One count lasts 60000 clocks, or 1 ms, and counting starts at 0, so 3000 ms is written as a
// match of 2999. The argument must be at least 1, since 0 would wrap to 0xFFFFFFFF.
void expect_timer0_arming(ExpectedAccesses &e, unsigned milliseconds)
{
    e.set_bits(reg::T0_IR, 1)
        .write(reg::T0_PC, 0)
        .write(reg::T0_PR, 59999)
        .write(reg::T0_MR0, milliseconds - 1)
        .write(reg::T0_MCR, 7)
        .write(reg::T0_TCR, 1);
}

// ---------------------------------------------------------------- the image

namespace {
// A variable that is set but empty counts as unset, so the path fixed at build time is used.
std::string from_environment(const char *variable, const char *fallback)
{
    const char *value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : fallback;
}
}  // namespace

std::string image_path() { return from_environment("SPEEDLAB_TEST_IMAGE", SPEEDLAB_IMAGE); }

std::string guard_image_path() { return from_environment("SPEEDLAB_TEST_GUARD_IMAGE", SPEEDLAB_GUARD_IMAGE); }

std::string other_gains_image_path()
{
    return from_environment("SPEEDLAB_TEST_OTHER_GAINS_IMAGE", SPEEDLAB_OTHER_GAINS_IMAGE);
}

// Loaded on the first call and shared until the program ends, so the environment is consulted only
// once. If loading throws, the next call tries again.
const ElfImage &firmware_image()
{
    static const ElfImage image = ElfImage::load(image_path());
    return image;
}

const ElfImage &guard_image()
{
    static const ElfImage image = ElfImage::load(guard_image_path());
    return image;
}

const ElfImage &other_gains_image()
{
    static const ElfImage image = ElfImage::load(other_gains_image_path());
    return image;
}

BoardOptions traced_options()
{
    BoardOptions options;
    options.trace_mmio = true;
    return options;
}

// A symbol covers its address up to, but not including, address plus size, so one of size 0 never
// matches. The first match wins, and an address outside every function gives an empty string.
std::string function_at(const ElfImage &image, uint32_t address)
{
    for (const Symbol &s : image.symbols()) {
        if (s.is_function && address >= s.address && address < s.address + s.size) return s.demangled;
    }
    return "";
}

// ---------------------------------------------------------------- driving the board

TracedCall call_traced(Board &board, const std::string &function, const CallArgs &args)
{
    TracedCall call;
    // Earlier accesses are dropped so that the rows belong to this call alone.
    board.clear_trace();
    call.start = board.clock().now();
    call.result = board.call(function, args);
    call.end = board.clock().now();
    call.rows = board.trace().accesses();
    return call;
}

// The run can also end for another reason before the function is reached, so callers must check
// the result's reason.
RunResult run_to(Board &board, const std::string &function)
{
    return board.run(board.image().symbol(function).address);
}

std::vector<uint8_t> read_static_bytes(const Board &board, const std::string &name)
{
    const Symbol &s = board.image().symbol(name);
    std::vector<uint8_t> bytes(s.size);
    board.read_memory(s.address, bytes.data(), bytes.size());
    return bytes;
}

std::vector<float> read_float_array(const Board &board, const std::string &name)
{
    const std::vector<uint8_t> bytes = read_static_bytes(board, name);
    // Bytes left over after the last whole float are ignored.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

double read_double(const Board &board, const std::string &name)
{
    const std::vector<uint8_t> bytes = read_static_bytes(board, name);
    // Stops a float or an array from being read as a double by mistake.
    if (bytes.size() != sizeof(double)) throw std::runtime_error(name + " is not a double");
    double v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

// ---------------------------------------------------------------- the behaviour

double speed_of_window(uint32_t cap, uint32_t load, uint32_t intstat_after, uint32_t stat)
{
    const double rad_s = calcular_velocidad_rad_s(cap, load);
    // Both conditions are needed to negate. The multiplication also turns a speed of 0.0 into
    // -0.0, which a bitwise comparison notices.
    return (intstat_after & reg::DIR_Int) != 0 && stat == 1 ? rad_s * -1.0 : rad_s;
}

std::vector<Access> drive_accesses(double u)
{
    const double clipped = limitar_senal_de_control(u);
    // The on-time is in counts and must be at least 1, because the match written is one less. For
    // u = 3.0 it is 250, giving MR1 = 249 and MR2 = 0; for u = -1.2 it is 100, giving MR2 = 99 and
    // MR1 = 0.
    const uint32_t on = calcular_tiempo_en_alto(clipped, calcular_redondeo);
    std::vector<Access> out;
    if (usar_salida_de_retroceso(clipped)) {
        out = {write_of(reg::PWM1_MR2, on - 1), write_of(reg::PWM1_MR1, 0)};
    } else {
        out = {write_of(reg::PWM1_MR1, on - 1), write_of(reg::PWM1_MR2, 0)};
    }
    // LER follows both matches, so the pair is latched together at the next period.
    out.push_back(write_of(reg::PWM1_LER, 6));
    return out;
}

// Each call advances the histories kept in this object, so it must be called once per cycle, in
// order.
PasoDeControl NativeLaw::step(double velocidad)
{
    const GananciasPID gains{experiment::kp, experiment::ki, experiment::kd, experiment::derivative_filter_s};
    return calcular_paso_de_control(gains, kSetpoint, velocidad, histories_);
}

std::vector<NativeCycle> replay_natively(const std::vector<CycleRecord> &cycles)
{
    NativeLaw law;
    std::vector<NativeCycle> out;
    out.reserve(cycles.size());
    for (const CycleRecord &c : cycles) {
        NativeCycle n{};
        // The speed is recomputed from the registers the firmware read, so the law sees the same
        // window as the board did.
        n.speed = speed_of_window(c.read.cap, c.read.load, c.read.intstat, c.read.stat);
        n.law = law.step(n.speed);
        n.drive = drive_accesses(n.law.u);
        out.push_back(std::move(n));
    }
    return out;
}

// ---------------------------------------------------------------- reading a trace

std::string parse_speed_read(const std::vector<MmioAccess> &rows, size_t &i, SpeedReadRecord &out)
{
    // On success i ends just past the last row accepted. On failure it stays at the row that did
    // not fit, which parse_run reports, and out may be partly filled.
    const size_t first = i;
    auto fail = [&](const std::string &what) {
        return what + " at row " + std::to_string(i) + " (the speed read began at row " + std::to_string(first) + ")";
    };
    auto is_read = [&](uint32_t address) {
        return i < rows.size() && !rows[i].write && rows[i].address == address && rows[i].width == 4;
    };
    if (i >= rows.size() || as_access(rows[i]) != write_of(reg::QEI_CLR, reg::TIM_Int)) {
        return fail("no CLR of TIM_Int first");
    }
    out.cleared = rows[i++].cycle;
    while (is_read(reg::QEI_INTSTAT) && (rows[i].value & reg::TIM_Int) == 0) ++i;
    // The polling loop ends at a read that saw TIM_Int, at some other access or at the end of the
    // rows; only the first passes here.
    if (!is_read(reg::QEI_INTSTAT)) return fail("no INTSTAT poll that ends with TIM_Int");
    out.window_seen = rows[i++].cycle;
    if (!is_read(reg::QEI_CAP)) return fail("no CAP read");
    out.cap = rows[i++].value;
    if (!is_read(reg::QEI_LOAD)) return fail("no LOAD read");
    out.load = rows[i++].value;
    if (!is_read(reg::QEI_INTSTAT)) return fail("no INTSTAT read for DIR_Int");
    out.intstat = rows[i++].value;
    out.stat_read = false;
    out.stat = 0;
    // A STAT read made while DIR_Int is clear is not consumed. It is left for the caller, where
    // parse_run would count it among the drive accesses.
    if ((out.intstat & reg::DIR_Int) != 0) {
        if (!is_read(reg::QEI_STAT)) return fail("no STAT read with DIR_Int set");
        out.stat = rows[i++].value;
        out.stat_read = true;
    }
    return "";
}

RunTrace parse_run(std::vector<MmioAccess> rows, size_t setup_rows)
{
    RunTrace run;
    run.rows = std::move(rows);
    run.setup_rows = setup_rows;
    const std::vector<MmioAccess> &r = run.rows;
    auto is_check = [&](size_t i) { return !r[i].write && r[i].address == reg::T0_IR && r[i].width == 4; };
    size_t i = setup_rows;
    while (true) {
        run.error_row = i;
        if (i >= r.size()) {
            run.error = "the trace ends before a run timer check found the flag set";
            return run;
        }
        if (!is_check(i)) {
            run.error = "row " + std::to_string(i) + " is not the run timer check that must begin a cycle";
            return run;
        }
        // The set flag is the normal end: error stays empty and later rows are not examined.
        if ((r[i].value & 1u) != 0) {
            run.expiry_row = i;
            return run;
        }
        CycleRecord c;
        c.first_row = i;
        c.checked = r[i].cycle;
        ++i;
        const std::string error = parse_speed_read(r, i, c.read);
        if (!error.empty()) {
            run.error = "cycle " + std::to_string(run.cycles.size()) + ": " + error;
            run.error_row = i;
            return run;
        }
        // Everything up to the next timer check is taken as drive output without judging it, so a
        // stray access ends up in the list to be compared. If the rows run out here, the cycle is
        // still stored and the next pass reports the missing expiry.
        while (i < r.size() && !is_check(i)) {
            c.drive.push_back(as_access(r[i]));
            c.drive_end = r[i].cycle;
            ++i;
        }
        run.cycles.push_back(std::move(c));
    }
}

// ---------------------------------------------------------------- a whole run

std::unique_ptr<TracedRun> run_image(const ElfImage &image, const std::optional<HostScript> &script)
{
    auto run = std::make_unique<TracedRun>();
    run->board = std::make_unique<Board>(image, traced_options());
    if (script) {
        auto host = std::make_unique<ScriptedHost>(*script);
        // The board takes over the host, so this pointer must not be used once the board is gone.
        run->host = host.get();
        run->board->set_host(std::move(host));
    }
    run->at_main = run_to(*run->board, "main");
    // Without reaching main there is nothing to parse; callers must look at at_main before using
    // the result or the trace.
    if (run->at_main.reason != StopReason::stop_condition) return run;

    // One object serves all four set-ups, in the order they are expected, so that bits set in
    // PCONP by one appear in the reads of the next.
    ExpectedAccesses setup(*run->board);
    expect_uart0_setup(setup, experiment::default_baud);
    expect_pwm1_setup(setup);
    expect_qei_setup(setup);
    expect_timer0_arming(setup, experiment::run_length_ms);
    run->expected_setup = setup.accesses();

    run->board->clear_trace();
    run->result = run->board->run();
    std::vector<MmioAccess> rows = run->board->trace().accesses();
    // A run that stops during set-up has fewer rows than expected. The limit makes parse_run start
    // at the end of the trace and report an error instead of indexing past it.
    const size_t setup_rows = std::min(rows.size(), run->expected_setup.size());
    run->trace = parse_run(std::move(rows), setup_rows);
    return run;
}

}  // namespace speedlab::fwtest
