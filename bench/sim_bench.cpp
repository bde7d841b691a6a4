// The simulator's speed on the default experiment, reset to the end of the
// upload, as simulated seconds per wall-clock second; and on a loop that
// stores beside itself, from SRAM and from flash.
#include <benchmark/benchmark.h>

#include "board/board.h"
#include "board/debug_monitor.h"
#include "common/elf_image.h"
#include "emulator_floor.h"
#include "link/scripted_host.h"

namespace {

const speedlab::ElfImage &image()
{
    static const speedlab::ElfImage loaded = speedlab::ElfImage::load(SPEEDLAB_IMAGE);
    return loaded;
}

void run_experiment(benchmark::State &state, bool fast_forward, double max_seconds, bool flash_model = true)
{
    double simulated = 0.0;
    for (auto _ : state) {
        speedlab::BoardOptions options;
        options.fast_forward = fast_forward;
        options.max_seconds = max_seconds;
        options.flash_model = flash_model;
        speedlab::Board board(image(), options);
        board.set_host(std::make_unique<speedlab::ScriptedHost>(speedlab::capture_script()));
        board.run();
        board.drain();
        simulated += board.clock().seconds();
        benchmark::DoNotOptimize(board.instructions());
    }
    state.counters["simulated_s"] = benchmark::Counter(simulated, benchmark::Counter::kAvgIterations);
    state.counters["simulated_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
}

void BM_DefaultExperiment(benchmark::State &state) { run_experiment(state, true, 60.0); }
BENCHMARK(BM_DefaultExperiment)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same with flash at zero wait states: what the flash accelerator's
// model costs the simulator.
void BM_DefaultExperimentFlashAtZeroWait(benchmark::State &state) { run_experiment(state, true, 60.0, false); }
BENCHMARK(BM_DefaultExperimentFlashAtZeroWait)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The emulator floor of the default run: its guest execution replayed on
// the bare core, every model removed, a block hook kept.
void BM_DefaultExperimentEmulatorFloor(benchmark::State &state)
{
    static const speedlab::emulator_floor::RecordedRun run =
        speedlab::emulator_floor::record_capture(image(), speedlab::BoardOptions{});
    for (auto _ : state) {
        const speedlab::emulator_floor::ReplayResult r = speedlab::emulator_floor::replay(image(), run);
        if (!r.same_as(run)) {
            state.SkipWithError("the replay did not execute what the run did");
            break;
        }
    }
}
BENCHMARK(BM_DefaultExperimentEmulatorFloor)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Every polling iteration executed: the first 0.2 s only, it is slow.
void BM_FirstControlCyclesWithoutFastForward(benchmark::State &state) { run_experiment(state, false, 0.2); }
BENCHMARK(BM_FirstControlCyclesWithoutFastForward)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same run under a debugger: its monitor attached and polled as the GDB
// server polls it, one breakpoint in the code that stops the motor (its
// blocks pay for the hook, once), and the run continued from there.
void BM_DefaultExperimentUnderADebugger(benchmark::State &state)
{
    double simulated = 0.0;
    unsigned polls = 0;
    for (auto _ : state) {
        speedlab::Board board(image(), speedlab::BoardOptions{});
        board.set_host(std::make_unique<speedlab::ScriptedHost>(speedlab::capture_script()));
        speedlab::DebugMonitor monitor(board);
        monitor.set_poll([&polls] { ++polls; });
        monitor.add_breakpoint(image().symbol("parar_motor").address);
        speedlab::DebugMonitor::Halt halt = monitor.resume();
        while (halt.kind != speedlab::DebugMonitor::HaltKind::ended) halt = monitor.resume();
        board.drain();
        simulated += board.clock().seconds();
    }
    benchmark::DoNotOptimize(polls);
    state.counters["simulated_s"] = benchmark::Counter(simulated, benchmark::Counter::kAvgIterations);
    state.counters["simulated_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DefaultExperimentUnderADebugger)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A loop that stores into a variable beside it in SRAM, run from SRAM and,
// the same loop, from flash: code in SRAM pays nothing for the stores that
// land beside it. stores_per_s of the two, side by side.
void BM_LoopStoringBesideItself(benchmark::State &state)
{
    const bool in_sram = state.range(0) != 0;
    const uint32_t code_at = in_sram ? 0x10008000 : 0x00070000;  // flash: where the image has nothing
    constexpr uint32_t kVariable = 0x1000800C;                   // the word after the loop in SRAM
    constexpr uint32_t kStores = 1u << 20;
    // loop: str r2, [r1]; adds r2, #1; subs r0, #1; bne loop; bx lr
    const uint16_t loop[] = {0x600A, 0x3201, 0x3801, 0xD1FB, 0x4770};
    speedlab::Board board(image(), speedlab::BoardOptions{});
    board.write_memory(code_at, loop, sizeof loop);
    uint64_t stores = 0;
    for (auto _ : state) {
        const speedlab::CallResult r = board.call_address(code_at, {{kStores, kVariable, 0}, {}});
        if (r.run.reason != speedlab::StopReason::stop_condition) {
            state.SkipWithError(r.run.message.c_str());
            return;
        }
        stores += kStores;
    }
    state.SetLabel(in_sram ? "code in SRAM" : "code in flash");
    state.counters["stores_per_s"] = benchmark::Counter(static_cast<double>(stores), benchmark::Counter::kIsRate);
    state.counters["translations_dropped"] =
        benchmark::Counter(static_cast<double>(board.sram_code_counts().translations_dropped));
}
BENCHMARK(BM_LoopStoringBesideItself)->ArgName("in_sram")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
