// The simulated board as a whole, with the real image: what it checks, what
// it reports, and that fast-forwarding changes nothing the firmware sees.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/pin_wiring.h"
#include "common/elf_image.h"
#include "host/experiment.h"
#include "link/scripted_host.h"

namespace speedlab {
namespace {

const ElfImage &image()
{
    static const ElfImage loaded = ElfImage::load(SPEEDLAB_IMAGE);
    return loaded;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Thumb code put into flash where the image has nothing, for faults the
// firmware itself never commits.
constexpr uint32_t kScratchCode = 0x00070000;

void put_code(Board &board, std::initializer_list<uint16_t> halfwords)
{
    std::vector<uint16_t> code(halfwords);
    board.write_memory(kScratchCode, code.data(), code.size() * 2);
}

TEST(ElfImage, SymbolsAreNamedAsTheCodeNamesThem)
{
    struct Case {
        const char *mangled, *name;
    };
    const Case cases[] = {
        {"_Z15accion_integraldd", "accion_integral"},
        {"_ZZ4mainE6buffer", "main::buffer"},
        {"_ZN12_GLOBAL__N_115enviar_registroEPKf", "enviar_registro"},
        {"_ZZN12_GLOBAL__N_115enviar_registroEPKfE6cadena", "enviar_registro::cadena"},
        {"Reset_Handler", "Reset_Handler"},
    };
    for (const Case &c : cases) EXPECT_EQ(demangle_name(c.mangled), c.name) << c.mangled;
    // The image's own functions of internal linkage are found by that name.
    EXPECT_TRUE(image().symbol("enviar_registro").is_function);
}

std::vector<char> image_bytes()
{
    std::ifstream in(SPEEDLAB_IMAGE, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The section header of `name` in an ELF32 file's bytes.
Elf32_Shdr *section_header(std::vector<char> &bytes, const std::string &name)
{
    const auto *eh = reinterpret_cast<const Elf32_Ehdr *>(bytes.data());
    auto *headers = reinterpret_cast<Elf32_Shdr *>(bytes.data() + eh->e_shoff);
    const char *names = bytes.data() + headers[eh->e_shstrndx].sh_offset;
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (name == names + headers[i].sh_name) return &headers[i];
    }
    return nullptr;
}

TEST(ElfImage, RefusesAnImageWhoseLoadablePartsLieOutsideTheChipsMemory)
{
    // Each of these is the real image with one header changed, as a
    // damaged file or one linked for another chip has it.
    struct Case {
        const char *name;
        const char *section;     // or nullptr: the first load segment with bytes
        uint32_t address, size;  // 0: unchanged
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"a 4 GiB .bss", ".bss", 0, 0xffffffff, {".bss", "outside SRAM (64 KB at 0x10000000)"}},
        {".bss in peripheral SRAM", ".bss", 0x20000000, 0, {".bss", "writable", "outside SRAM"}},
        {".data in flash", ".data", 0x00001000, 0x10, {".data", "writable", "outside SRAM"}},
        {".stack outside SRAM", ".stack", 0x30000000, 0, {".stack", "outside SRAM"}},
        {".stack over the end of SRAM", ".stack", 0x1000fe00, 0, {".stack", "outside SRAM"}},
        {".text beyond flash", ".text", 0x00080000, 0, {".text", "outside flash (512 KB at 0x00000000)"}},
        {"a segment beyond flash", nullptr, 0x00090000, 0, {"load segment", "outside flash"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> bytes = image_bytes();
        if (c.section != nullptr) {
            Elf32_Shdr *sh = section_header(bytes, c.section);
            ASSERT_NE(sh, nullptr);
            if (c.address) sh->sh_addr = c.address;
            if (c.size) sh->sh_size = c.size;
        } else {
            const auto *eh = reinterpret_cast<const Elf32_Ehdr *>(bytes.data());
            auto *ph = reinterpret_cast<Elf32_Phdr *>(bytes.data() + eh->e_phoff);
            unsigned i = 0;
            while (i < eh->e_phnum && !(ph[i].p_type == PT_LOAD && ph[i].p_filesz > 0)) ++i;
            ASSERT_LT(i, eh->e_phnum);
            ph[i].p_paddr = c.address;
        }
        try {
            ElfImage::parse("damaged.elf", bytes);
            ADD_FAILURE() << "loaded";
        } catch (const ImageError &e) {
            for (const std::string &part : c.says) EXPECT_TRUE(contains(e.what(), part)) << e.what();
        }
    }
    // The same bytes unchanged load.
    EXPECT_NO_THROW(ElfImage::parse("speedlab.elf", image_bytes()));
}

TEST(ElfImage, AWordIsReadOnlyWhereAllFourBytesAre)
{
    // Near the top of the address space, address + 4 wraps to the image's
    // first bytes.
    for (uint32_t address : {0xfffffffeu, 0xfffffffcu, 0xffffffffu}) {
        EXPECT_FALSE(image().read_word(address).has_value()) << std::hex << address;
    }
    EXPECT_TRUE(image().read_word(0).has_value());
}

TEST(ElfImage, MachinesAreNamed)
{
    EXPECT_EQ(machine_name(EM_X86_64), "x86-64");
    EXPECT_EQ(machine_name(EM_AARCH64), "64-bit Arm (AArch64)");
    EXPECT_EQ(machine_name(EM_RISCV), "RISC-V");
    EXPECT_EQ(machine_name(9999), "machine 9999");
}

TEST(Board, RefusesOptionsThatRemoveItsBounds)
{
    const double nan = std::nan("");
    for (const auto &[max_seconds, baud] : {std::pair{nan, 9600.0}, std::pair{0.0, 9600.0}, std::pair{60.0, nan},
                                            std::pair{60.0, 0.0}, std::pair{60.0, HUGE_VAL}}) {
        BoardOptions o;
        o.max_seconds = max_seconds;
        o.host_baud = baud;
        EXPECT_THROW(Board(image(), o), std::invalid_argument) << max_seconds << " s, " << baud << " baud";
    }
}

TEST(CycleModel, CostsThatDependOnOperandsAndNeighbours)
{
    struct Case {
        const char *name;
        std::vector<uint16_t> code;
        uint32_t cycles;
    };
    const Case cases[] = {
        {"vmov d0, r0, r1: two transfers", {0xEC41, 0x0B10}, 2},
        {"vmov r0, r1, d0", {0xEC51, 0x0B10}, 2},
        {"vmov s0, r0: one", {0xEE00, 0x0A10}, 1},
        {"strd: 1 + 2 registers", {0xE9C2, 0x0100}, 3},
        {"ldr, then an independent ldr: pipelined", {0x6808, 0x681A}, 2 + 1},
        {"ldr r0, then ldr from [r0]: waits", {0x6808, 0x6802}, 2 + 2},
        {"str, then ldr: pipelined", {0x6008, 0x681A}, 1 + 1},
        {"udiv: its least, the rest as it runs", {0xFBB0, 0xF0F1}, 2},
    };
    CycleModel model;
    for (const Case &c : cases) {
        const BlockInfo b = model.analyse(0x1000, reinterpret_cast<const uint8_t *>(c.code.data()), c.code.size() * 2);
        EXPECT_EQ(b.cycles, c.cycles) << c.name;
    }
}

TEST(CycleModel, FindsTheDividesThatStartInstructions)
{
    // The BL's second halfword begins like an SDIV, and with the halfword
    // after it would make one: only a walk that keeps to instruction
    // starts tells it from the UDIV that follows.
    const std::vector<uint16_t> code = {
        0xBF00,          // nop: the instructions are not all of one size
        0xF000, 0xFB90,  // bl (its second halfword 0xFB90)
        0xF0F1, 0x0000,  // a 32-bit instruction: 0xFB90, 0xF0F1 would be sdiv r0, r0, r1
        0xFBB2, 0xF3F4,  // udiv r3, r2, r4
        0x4770,          // bx lr
        0xFB95,          // the last halfword, too short for a divide
    };
    CycleModel model;
    const std::vector<Divide> found =
        model.find_divides(0x1000, reinterpret_cast<const uint8_t *>(code.data()), code.size() * 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, 0x100Au);
    EXPECT_FALSE(found[0].is_signed);
    EXPECT_EQ(found[0].dividend_reg, UC_ARM_REG_R2);
    EXPECT_EQ(found[0].divisor_reg, UC_ARM_REG_R4);
}

TEST(CycleModel, DividesTakeLongerForLongerQuotients)
{
    struct Case {
        uint32_t dividend, divisor;
        bool is_signed;
        uint32_t cycles;
    };
    const Case cases[] = {
        {5, 7, false, 2},            // quotient 0
        {5, 0, false, 2},            // by zero: 0 at once
        {7, 7, false, 3},            // one quotient bit
        {1000, 10, false, 5},        // 7 bits: 2 + 3
        {0u - 1000u, 10, true, 5},   // signed: on the magnitudes
        {0xFFFFFFFF, 1, false, 12},  // 32 bits: 2 + 11, at most 12
    };
    for (const Case &c : cases) {
        EXPECT_EQ(divide_cycles(c.dividend, c.divisor, c.is_signed), c.cycles) << c.dividend << " / " << c.divisor;
    }
}

TEST(Board, RunsTheExperimentAndUploadsBothLogs)
{
    Board board(image(), BoardOptions{});
    auto host = std::make_unique<ScriptedHost>(capture_script());
    ScriptedHost &h = *host;
    board.set_host(std::move(host));
    const RunResult r = board.run();
    board.drain();
    ASSERT_EQ(r.reason, StopReason::idle) << r.message;
    EXPECT_TRUE(board.main_reached());
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    EXPECT_EQ(h.lines(), 1200u);
    EXPECT_EQ(h.log(1).size(), 600u * 6u);
    EXPECT_LT(board.stack_high_water(), board.stack_size());

    // The last 50 ms of the speed log sit at the reference within one edge
    // per window (0.0548 rad/s) and the 5-character rendering.
    namespace experiment = host::experiment;
    const std::string speeds = h.log(0);
    ASSERT_EQ(speeds.size(), 600u * 6u);
    for (size_t line = 500; line < 600; ++line) {
        const double v = std::stod(speeds.substr(line * 6, 5));
        EXPECT_NEAR(v, experiment::reference_rad_s, experiment::speed_step_rad_s + 0.01) << "sample " << line;
    }
}

TEST(Board, FastForwardChangesNothingTheFirmwareSees)
{
    // Start-up (oscillator and PLL waits) and the 0.3 s of control cycles
    // (QEI window waits) that fill the logs, once with and once without
    // fast-forwarding.
    auto run = [](bool fast_forward) {
        BoardOptions o;
        o.fast_forward = fast_forward;
        o.trace_mmio = true;
        o.max_seconds = 0.305;
        auto board = std::make_unique<Board>(image(), o);
        const RunResult r = board->run();
        EXPECT_EQ(r.reason, StopReason::time_limit) << r.message;
        return board;
    };
    const auto fast = run(true);
    const auto slow = run(false);
    ASSERT_GT(fast->windows().size(), 600u);
    EXPECT_EQ(fast->trace().accesses(), slow->trace().accesses());
    ASSERT_EQ(fast->windows().size(), slow->windows().size());
    for (size_t i = 0; i < fast->windows().size(); ++i) {
        EXPECT_EQ(fast->windows()[i].edges, slow->windows()[i].edges) << "window " << i;
        EXPECT_EQ(fast->windows()[i].mr2, slow->windows()[i].mr2) << "window " << i;
        // The bench too: the trace's true speed is taken at the window's end.
        EXPECT_EQ(fast->windows()[i].true_speed_rad_s, slow->windows()[i].true_speed_rad_s) << "window " << i;
    }
    for (const char *log : {"main::buffer", "main::buffer_setpoints"}) {
        const Symbol &s = fast->image().symbol(log);
        std::vector<uint8_t> a(s.size), b(s.size);
        fast->read_memory(s.address, a.data(), a.size());
        slow->read_memory(s.address, b.data(), b.size());
        EXPECT_EQ(a, b) << log;
    }
    // The polls were really skipped: some rows stand for many reads.
    uint64_t most = 0;
    for (const MmioAccess &a : fast->trace().accesses()) most = std::max(most, a.count);
    EXPECT_GT(most, 1000u);
}

TEST(Board, LeavingTheEncoderSideBehindChangesNothing)
{
    // The whole experiment and its upload, once with the built-in host
    // (TIMER0 and UART0 accesses and the waits on UART0 leave the bench and
    // the QEI behind) and once with the same host asking to be polled as it
    // goes (every access brings them up to date): the registers the firmware
    // read, every window's row, what the host received and the time the run
    // ended at must not differ.
    struct PolledHost : HostBehaviour {
        ScriptedHost script{capture_script()};
        void attach(HostPort &port, const Clock &clock) override { script.attach(port, clock); }
        void poll(Cycle now) override { script.poll(now); }
        bool needs_polling() const override { return true; }
        bool answers_what_it_receives() const override { return script.answers_what_it_receives(); }
        bool wait_for_input(Cycle now) override { return script.wait_for_input(now); }
    };
    auto run = [](bool polled, std::string &received) {
        BoardOptions o;
        o.trace_mmio = true;
        auto board = std::make_unique<Board>(image(), o);
        std::unique_ptr<HostBehaviour> host;
        const ScriptedHost *script = nullptr;
        if (polled) {
            auto p = std::make_unique<PolledHost>();
            script = &p->script;
            host = std::move(p);
        } else {
            auto p = std::make_unique<ScriptedHost>(capture_script());
            script = p.get();
            host = std::move(p);
        }
        board->set_host(std::move(host));
        const RunResult r = board->run();
        board->drain();
        EXPECT_EQ(r.reason, StopReason::idle) << r.message;
        received = script->received_text();
        return board;
    };
    std::string lazy_bytes, polled_bytes;
    const auto lazy = run(false, lazy_bytes);
    const auto polled = run(true, polled_bytes);
    EXPECT_EQ(lazy_bytes.size(), 1200u * 6u);
    EXPECT_EQ(lazy_bytes, polled_bytes);
    EXPECT_EQ(lazy->trace().accesses(), polled->trace().accesses());
    ASSERT_GT(lazy->windows().size(), 20000u) << "windows through the upload too";
    ASSERT_EQ(lazy->windows().size(), polled->windows().size());
    for (size_t i = 0; i < lazy->windows().size(); ++i) {
        const WindowRecord &a = lazy->windows()[i], &b = polled->windows()[i];
        ASSERT_EQ(a.cycle, b.cycle) << "window " << i;
        ASSERT_EQ(a.edges, b.edges) << "window " << i;
        ASSERT_EQ(a.dir, b.dir) << "window " << i;
        ASSERT_EQ(a.true_speed_rad_s, b.true_speed_rad_s) << "window " << i;
        ASSERT_EQ(a.mr1, b.mr1) << "window " << i;
        ASSERT_EQ(a.mr2, b.mr2) << "window " << i;
    }
    EXPECT_EQ(lazy->clock().now(), polled->clock().now());
}

TEST(Board, ResultsDoNotDependOnHowTheRunIsSliced)
{
    // The same 0.2 s of the experiment in one piece, and stopped and resumed
    // at the derivative action and at its filter (the double arithmetic of
    // the control law) in each of its first 300 cycles: registers, windows,
    // the logged speeds and the time must not differ.
    auto run = [](bool sliced) {
        BoardOptions o;
        o.trace_mmio = true;
        o.max_seconds = 0.2;
        auto board = std::make_unique<Board>(image(), o);
        if (sliced) {
            const uint32_t stops[] = {board->image().symbol("accion_derivada").address,
                                      board->image().symbol("filtro_accion_derivada").address};
            for (int n = 0; n < 600; ++n) {
                const RunResult r = board->run(stops[n % 2]);
                EXPECT_EQ(r.reason, StopReason::stop_condition) << "slice " << n << ": " << r.message;
            }
        }
        const RunResult r = board->run();
        EXPECT_EQ(r.reason, StopReason::time_limit) << r.message;
        return board;
    };
    const auto whole = run(false);
    const auto sliced = run(true);
    EXPECT_EQ(whole->trace().accesses(), sliced->trace().accesses());
    ASSERT_EQ(whole->windows().size(), sliced->windows().size());
    for (size_t i = 0; i < whole->windows().size(); ++i) {
        EXPECT_EQ(whole->windows()[i].edges, sliced->windows()[i].edges) << "window " << i;
        EXPECT_EQ(whole->windows()[i].mr2, sliced->windows()[i].mr2) << "window " << i;
    }
    const Symbol &log = whole->image().symbol("main::buffer");
    std::vector<uint8_t> a(log.size), b(log.size);
    whole->read_memory(log.address, a.data(), a.size());
    sliced->read_memory(log.address, b.data(), b.size());
    EXPECT_EQ(a, b);
    EXPECT_EQ(whole->clock().now(), sliced->clock().now());
}

TEST(Board, OutsideInputIsTakenAllAlongTheRun)
{
    // A terminal on the pseudo-terminal types at any time: once UART0 is
    // set up, the board looks for its input every millisecond of virtual
    // time, also after the clocks were switched to the PLL.
    struct Recorder : HostBehaviour {
        std::vector<Cycle> polls;
        void attach(HostPort &, const Clock &) override {}
        void poll(Cycle now) override { polls.push_back(now); }
    };
    BoardOptions o;
    o.max_seconds = 0.2;
    Board board(image(), o);
    auto host = std::make_unique<Recorder>();
    Recorder &recorder = *host;
    board.set_host(std::move(host));
    ASSERT_EQ(board.run().reason, StopReason::time_limit);
    ASSERT_FALSE(recorder.polls.empty());
    EXPECT_LT(board.clock().seconds_at(recorder.polls.front()), 0.005);
    double longest_gap = 0.0;
    for (size_t i = 1; i < recorder.polls.size(); ++i) {
        longest_gap = std::max(longest_gap, board.clock().seconds_at(recorder.polls[i]) -
                                                board.clock().seconds_at(recorder.polls[i - 1]));
    }
    EXPECT_LT(longest_gap, 0.002);
    EXPECT_GT(board.clock().seconds_at(recorder.polls.back()), 0.195);
}

// A board, traced, whose firmware has sent two lines through UART0 to
// `host` (none: the built-in one).
std::unique_ptr<Board> board_that_sent_two_lines(bool fast_forward, std::unique_ptr<HostBehaviour> host = nullptr)
{
    BoardOptions o;
    o.fast_forward = fast_forward;
    o.trace_mmio = true;
    auto board = std::make_unique<Board>(image(), o);
    if (host) board->set_host(std::move(host));
    EXPECT_EQ(board->call("SystemInit").run.reason, StopReason::stop_condition);
    board->call("inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit", {{9600}, {}});
    const char text[] = "-3.00\n0.000\n";
    const uint32_t at = 0x1000F000;
    board->write_memory(at, text, sizeof text);
    board->call("transmitir_cadena_uart0", {{at}, {}});
    return board;
}

TEST(Board, FastForwardOfSerialPollsIsExact)
{
    // Sending a string polls LSR.THRE between bytes.
    auto send = [](bool fast_forward) {
        auto board = board_that_sent_two_lines(fast_forward);
        board->drain();
        return board;
    };
    const auto fast = send(true);
    const auto slow = send(false);
    EXPECT_EQ(fast->trace().accesses(), slow->trace().accesses());
    EXPECT_EQ(fast->clock().now(), slow->clock().now());
}

TEST(Board, FastForwardOfAWaitForTheHostIsExact)
{
    // Two lines go out, then the firmware polls LSR.RDR for the host's S:
    // from a host that answers the second line at once, and from one that
    // sends it at a set time and answers nothing. The byte must land on the
    // same iteration of the loop as when every iteration runs.
    struct Case {
        const char *what;
        bool answers;
    };
    for (const Case &c : {Case{"a host that answers", true}, Case{"a host that sends at a set time", false}}) {
        SCOPED_TRACE(c.what);
        auto run = [&c](bool fast_forward) {
            HostScript script;
            script.lines_per_log = 2;
            script.request_second_log = c.answers;
            if (!c.answers) script.sends.push_back({0.04, "S"});
            auto board = board_that_sent_two_lines(fast_forward, std::make_unique<ScriptedHost>(script));
            const CallResult r = board->call("recibir_dato_uart0");
            EXPECT_EQ(r.run.reason, StopReason::stop_condition) << r.run.message;
            EXPECT_EQ(r.r0, uint32_t{'S'});
            return board;
        };
        const auto fast = run(true);
        const auto slow = run(false);
        EXPECT_EQ(fast->trace().accesses(), slow->trace().accesses());
        EXPECT_EQ(fast->clock().now(), slow->clock().now());
    }
}

TEST(Board, APollingLoopThatCountsIsNotFastForwarded)
{
    // Polls TIMER0's match flag and counts the polls in r2: skipping
    // iterations would change the count the program sees.
    auto polls = [](bool fast_forward) {
        BoardOptions o;
        o.fast_forward = fast_forward;
        Board board(image(), o);
        put_code(board, {
                            0x6808,  // loop: ldr r0, [r1]
                            0x3201,  //       adds r2, #1
                            0x07C0,  //       lsls r0, r0, #31
                            0xD5FB,  //       bpl loop
                            0x4610,  //       mov r0, r2
                            0x4770,  //       bx lr
                        });
        board.bus_write(0x400FC0C4, board.syscon().pconp() | 0x2);  // PCONP: TIMER0
        board.bus_write(0x40004018, 3000);                          // T0MR0
        board.bus_write(0x40004014, 7);                             // T0MCR: flag, reset, stop
        board.bus_write(0x40004004, 1);                             // T0TCR: run
        const CallResult r = board.call_address(kScratchCode, {{0, 0x40004000, 0}, {}});
        EXPECT_EQ(r.run.reason, StopReason::stop_condition) << r.run.message;
        return r.r0;
    };
    const uint32_t executed = polls(false);
    EXPECT_GT(executed, 100u);
    EXPECT_EQ(polls(true), executed);
}

TEST(Board, StartUpChecksAtMainCatchAMissingStartUp)
{
    // Entering main straight from reset skips the clocks, the FPU and the
    // C runtime start-up.
    Board board(image(), BoardOptions{});
    board.cpu().set_reg(UC_ARM_REG_PC, image().symbol("main").address);
    const RunResult r = board.run();
    ASSERT_EQ(r.reason, StopReason::fault) << r.message;
    EXPECT_TRUE(contains(r.message, "start-up check at main failed")) << r.message;
    EXPECT_TRUE(contains(r.message, "FPU")) << r.message;
    EXPECT_TRUE(contains(r.message, "12000000 Hz, not 120 MHz")) << r.message;
    EXPECT_TRUE(contains(r.message, ".bss is not zeroed")) << r.message;
}

TEST(Board, FaultsAreReportedWithWhatAndWhere)
{
    struct Case {
        const char *name;
        std::initializer_list<uint16_t> code;
        uint32_t r0, r1;
        const char *expected;
    };
    const Case cases[] = {
        // str r0, [r1]
        {"write to flash", {0x6008, 0x4770}, 0x12345678, 0x00001000, "to flash at 0x00001000"},
        // ldr r0, [r1]
        {"unmodelled block", {0x6808, 0x4770}, 0, 0x20098000, "the GPIO is not modelled"},
        {"nothing there", {0x6808, 0x4770}, 0, 0x60000000, "read of 4 bytes at 0x60000000: nothing is there"},
        // ldrb r0, [r1]
        {"one byte from nothing", {0x7808, 0x4770}, 0, 0x60000000, "read of 1 byte at 0x60000000: nothing is there"},
        // str.w r0, [r1, #1]: the last byte lies beyond SRAM
        {"store past the end of SRAM",
         {0xF8C1, 0x0001, 0x4770},
         0x12345678,
         0x1000FFFC,
         "write of 1 byte at 0x10010000: nothing is there"},
        // bx r0 to the peripheral SRAM, which is not modelled
        {"fetch outside memory", {0x4700}, 0x20000401, 0, "instruction fetch from 0x20000400"},
        // udf #0
        {"undefined instruction", {0xDE00}, 0, 0, "undefined instruction"},
    };
    for (const Case &c : cases) {
        Board board(image(), BoardOptions{});
        put_code(board, c.code);
        const CallResult result = board.call_address(kScratchCode, {{c.r0, c.r1}, {}});
        EXPECT_EQ(result.run.reason, StopReason::fault) << c.name;
        EXPECT_TRUE(contains(result.run.message, c.expected)) << c.name << ": " << result.run.message;
    }
}

TEST(Board, EveryKindOfStoreReachesSram)
{
    // The core sees SRAM read-only and hands each store to the board: each
    // kind must land whole, where it was aimed, and nowhere else.
    struct Case {
        const char *name;
        std::initializer_list<uint16_t> code;  // stores r1 (and r2) at r0; bx lr
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"str", {0x6001, 0x4770}, 0, {0x44, 0x33, 0x22, 0x11}},
        {"unaligned str.w", {0xF8C0, 0x1001, 0x4770}, 1, {0x44, 0x33, 0x22, 0x11}},
        {"unaligned strh.w", {0xF8A0, 0x1003, 0x4770}, 3, {0x44, 0x33}},
        {"strb", {0x7001, 0x4770}, 0, {0x44}},
        {"strd", {0xE9C0, 0x1200, 0x4770}, 0, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
        {"stmia", {0xC006, 0x4770}, 0, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
    };
    constexpr uint32_t kAt = 0x10008000;
    for (const Case &c : cases) {
        Board board(image(), BoardOptions{});
        put_code(board, c.code);
        const CallResult r = board.call_address(kScratchCode, {{kAt, 0x11223344, 0x55667788}, {}});
        ASSERT_EQ(r.run.reason, StopReason::stop_condition) << c.name << ": " << r.run.message;
        std::vector<uint8_t> expected(16, 0xA5);  // the power-up pattern
        std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + c.offset);
        std::vector<uint8_t> seen(16);
        board.read_memory(kAt, seen.data(), seen.size());
        EXPECT_EQ(seen, expected) << c.name;
    }
}

// Cycles a call of the code at `at` takes.
Cycle cycles_of_call(Board &board, uint32_t at, const CallArgs &args = {})
{
    const Cycle before = board.clock().now();
    const CallResult r = board.call_address(at, args);
    EXPECT_EQ(r.run.reason, StopReason::stop_condition) << r.run.message;
    return board.clock().now() - before;
}

TEST(Board, FlashStallsAsTheAcceleratorMakesThemAndSramHasNone)
{
    // The same code in flash and in SRAM, FLASHTIM for 5 clocks. Derivations
    // from the accelerator's rules (core/cycle_model.h): a line not held
    // costs 5, entering a line prefetches the next, held lines cost nothing.
    struct Case {
        const char *name;
        std::vector<uint16_t> code;
        uint32_t stall;
    };
    std::vector<uint16_t> straight(16, 0xBF00);  // 16 nops: two lines...
    straight.push_back(0x4770);                  // ...and bx lr in a third
    const Case cases[] = {
        // Line 0 missed (5); line 1, prefetched from cycle 5, is there at 10
        // and needed at 8 + 5; line 2, prefetched from 13, there at 18,
        // needed at 16 + 5.
        {"straight code", straight, 5},
        // movs; loop: subs; bne loop; bx lr, all in line 0: one miss, the
        // iterations find it held.
        {"a loop in one line", {0x2004, 0x3801, 0xD1FD, 0x4770}, 5},
        // ldr r0, [pc, #252]; bx lr: the code's line and the literal's line
        // 256 bytes on, both missed.
        {"a literal from another line", {0x483F, 0x4770}, 10},
    };
    constexpr uint32_t kSramCode = 0x10008000;
    for (const bool flash_model : {true, false}) {
        for (const Case &c : cases) {
            BoardOptions o;
            o.flash_model = flash_model;
            // Each on a board of its own: a call after another starts with
            // the refill of the branch the first one returned by.
            auto call_at = [&](uint32_t at) {
                Board board(image(), o);
                board.bus_write(0x400FC000, 0x403A);  // FLASHCFG: FLASHTIM 4, 5 clocks
                board.write_memory(at, c.code.data(), c.code.size() * 2);
                return cycles_of_call(board, at);
            };
            const Cycle in_sram = call_at(kSramCode);
            const Cycle in_flash = call_at(kScratchCode);
            EXPECT_EQ(in_flash - in_sram, flash_model ? c.stall : 0u)
                << c.name << (flash_model ? "" : " (flash model off)");
        }
    }
}

TEST(Board, RegisterAccessesPayForTheApbBridge)
{
    // ldr r0, [r1]; bx lr from SRAM: from SRAM, and from TIMER0's TC. At
    // reset PCLK is a quarter of the CPU clock: two PCLK cycles are 8 CPU
    // cycles, of which the load's own cost has one.
    constexpr uint32_t kSramCode = 0x10008000;
    const uint16_t code[] = {0x6808, 0x4770};
    auto call_with = [&](uint32_t address) {
        Board board(image(), BoardOptions{});
        board.write_memory(kSramCode, code, sizeof code);
        return cycles_of_call(board, kSramCode, {{0, address}, {}});
    };
    const Cycle from_sram = call_with(0x10009000);
    const Cycle from_timer = call_with(0x40004008);
    EXPECT_EQ(from_timer - from_sram, 7u);
}

TEST(Board, DividesAreTimedByTheirOperands)
{
    // udiv r0, r0, r1; bx lr and sdiv r0, r0, r1; bx lr: code is looked at
    // for divides by their first halfword, which differs between the two.
    struct Case {
        bool is_signed;
        uint32_t dividend, divisor;
    };
    const Case cases[] = {{false, 5, 7}, {false, 1000, 10},     {false, 0xFFFFFFFF, 1},
                          {true, 5, 7},  {true, 0u - 1000, 10}, {true, 0x7FFFFFFF, 0u - 1}};
    for (const bool is_signed : {false, true}) {
        const uint16_t code[] = {static_cast<uint16_t>(is_signed ? 0xFB90 : 0xFBB0), 0xF0F1, 0x4770};
        Cycle quickest = 0;
        for (const Case &c : cases) {
            if (c.is_signed != is_signed) continue;
            Board board(image(), BoardOptions{});
            board.write_memory(kScratchCode, code, sizeof code);
            const Cycle cycles = cycles_of_call(board, kScratchCode, {{c.dividend, c.divisor}, {}});
            if (quickest == 0) quickest = cycles;
            EXPECT_EQ(cycles - quickest,
                      divide_cycles(c.dividend, c.divisor, is_signed) - divide_cycles(5, 7, is_signed))
                << (is_signed ? "sdiv " : "udiv ") << c.dividend << " / " << c.divisor;
        }
    }
}

TEST(Board, FpInstructionBeforeTheFpuIsEnabledFaults)
{
    Board board(image(), BoardOptions{});
    // vmov.f32 s0, s1 ; bx lr
    put_code(board, {0xEEB0, 0x0A60, 0x4770});
    const CallResult r = board.call_address(kScratchCode);
    EXPECT_EQ(r.run.reason, StopReason::fault);
    EXPECT_TRUE(contains(r.run.message, "NOCP")) << r.run.message;
}

TEST(Board, StackGuardReportsAWriteBelowTheStack)
{
    Board board(image(), BoardOptions{});
    board.call("SystemInit");
    board.cpu().set_reg(UC_ARM_REG_SP, image().find_section(".stack")->address + 8);
    // Soft-float double arithmetic pushes several registers.
    const CallResult r = board.call("filtro_accion_derivada", {{}, {6.666666666666667e-07, 1.0}});
    EXPECT_EQ(r.run.reason, StopReason::fault);
    EXPECT_TRUE(contains(r.run.message, "stack overflow")) << r.run.message;
}

TEST(Board, UnpoweredBlockIgnoresTheFirmware)
{
    // Without inicializar_QEI the QEI has no power: its window flag never
    // rises and the speed read waits for ever.
    Board board(image(), BoardOptions{});
    board.call("SystemInit");
    const CallResult r = board.call("obtener_velocidad_QEI_rad_s");
    EXPECT_EQ(r.run.reason, StopReason::waiting_forever) << r.run.message;
    const auto &w = r.run.warnings;
    EXPECT_NE(std::find_if(w.begin(), w.end(),
                           [](const std::string &m) { return contains(m, "QEI was read while unpowered"); }),
              w.end());
}

TEST(Board, PwmOutputDrivesTheMotorOnlyWhereIoconRoutesIt)
{
    for (const bool routed : {true, false}) {
        Board board(image(), BoardOptions{});
        board.call("SystemInit");
        board.call("inicializar_PWM1");
        const PinRoute &pwm = pin_route(PinSignal::pwm1_1);
        if (!routed) board.bus_write(Iocon::pin_address(pwm.port, pwm.pin), Iocon::kPinReset);  // back to GPIO
        board.call("ajustar_velocidad_PWM1", {{}, {3.0}});
        board.idle_for(0.2);
        if (routed) {
            EXPECT_GT(board.bench().output_speed_rad_s(), 3.0);
        } else {
            EXPECT_EQ(board.bench().output_speed_rad_s(), 0.0);
        }
    }
}

TEST(PinWiring, EachSignalTakesItsOwnPinWithItsOwnFunction)
{
    // The pins the board's wires are soldered to, and the FUNC value that
    // puts the signal on each (the chip's pin function tables).
    struct Case {
        const char *pin;
        unsigned port, number;
        unsigned function;
        std::optional<PinSignal> signal;
    };
    const Case cases[] = {
        {"P0.2 U0_TXD", 0, 2, 1, PinSignal::uart0_txd},
        {"P0.3 U0_RXD", 0, 3, 1, PinSignal::uart0_rxd},
        {"P1.20 QEI_PHA", 1, 20, 3, PinSignal::qei_pha},
        {"P1.23 QEI_PHB", 1, 23, 3, PinSignal::qei_phb},
        {"P1.18 PWM1[1]", 1, 18, 2, PinSignal::pwm1_1},
        {"P2.1 PWM1[2]", 2, 1, 1, PinSignal::pwm1_2},
        // Signals the chip offers where the board has no wire.
        {"P1.24 QEI_IDX", 1, 24, 3, std::nullopt},
        {"P1.21 PWM1[3]", 1, 21, 2, std::nullopt},
    };
    const PinSignal signals[] = {PinSignal::uart0_txd, PinSignal::uart0_rxd, PinSignal::qei_pha,
                                 PinSignal::qei_phb,   PinSignal::pwm1_1,    PinSignal::pwm1_2};
    struct Quiet : Diagnostics {
        void fault(const std::string &m) override { ADD_FAILURE() << m; }
        void warning(const std::string &) override {}
    } diagnostics;
    for (const Case &c : cases) {
        // Every FUNC value on the pin, every other pin at reset (GPIO): only
        // the case's own value routes its signal, and nothing else is routed.
        for (unsigned function = 0; function < 8; ++function) {
            Iocon iocon(diagnostics);
            const PinWiring wiring(iocon);
            iocon.write(4 * (32 * c.port + c.number), 4, 0x30 | function);
            for (const PinSignal s : signals) {
                EXPECT_EQ(wiring.routed(s), c.signal == s && function == c.function)
                    << c.pin << " at FUNC " << function << ", signal " << static_cast<int>(s);
            }
        }
    }
}

TEST(Board, BootRomRejectsAnImageWithoutItsChecksum)
{
    // The same ELF with vector word 7 cleared, as an unpatched build would be.
    std::ifstream in(SPEEDLAB_IMAGE, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string vectors(32, '\0');
    for (uint32_t w = 0; w < 8; ++w) {
        const uint32_t v = image().read_word(4 * w).value();
        std::memcpy(&vectors[4 * w], &v, 4);
    }
    const size_t at = bytes.find(vectors);
    ASSERT_NE(at, std::string::npos);
    std::memset(&bytes[at + 28], 0, 4);
    const std::string path = ::testing::TempDir() + "unpatched.elf";
    std::ofstream(path, std::ios::binary) << bytes;

    const ElfImage unpatched = ElfImage::load(path);
    Board board(unpatched, BoardOptions{});
    const RunResult r = board.run();
    EXPECT_EQ(r.reason, StopReason::fault);
    EXPECT_TRUE(contains(r.message, "boot ROM would not start this image")) << r.message;
    EXPECT_FALSE(board.main_reached());
}

}  // namespace
}  // namespace speedlab
