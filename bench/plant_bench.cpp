// Cost of the plant per second of board time: driven as the firmware drives
// it, called as the simulator calls it, and idle at rest. SamplerAlone is
// the cost of the benchmarks' own input sampler, to be taken off the others.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "plant/plant.h"

namespace {

using speedlab::plant::BridgeInputs;
using speedlab::plant::default_plant_config;
using speedlab::plant::HeldInputs;
using speedlab::plant::HeldInputSampler;
using speedlab::plant::InputSampler;
using speedlab::plant::PhaseChange;
using speedlab::plant::Plant;

// The PWM as the chip makes it: 1 us counts at 60 MHz, 500 counts a period;
// in2 high for the first on_counts of each, in1 low, so that the bridge
// coasts in between.
InputSampler reverse_pwm(std::int64_t on_counts)
{
    return [on_counts](double t) {
        const auto cycles = static_cast<std::int64_t>(t * 60e6);
        const bool on = (cycles / 60) % 500 < on_counts;
        return BridgeInputs{false, on};
    };
}

// The same PWM answered as the simulator answers: with the time until which
// the levels hold, one cycle short of the counter's next change.
HeldInputSampler held_reverse_pwm(std::int64_t on_counts)
{
    return [on_counts](double t) {
        const auto cycles = static_cast<std::int64_t>(t * 60e6);
        const std::int64_t counts = cycles / 60;
        const std::int64_t in_period = counts % 500;
        const bool on = in_period < on_counts;
        const std::int64_t change = counts - in_period + (on ? on_counts : 500);
        const double until = static_cast<double>(change * 60 - 2) / 60e6;
        return HeldInputs{BridgeInputs{false, on}, until > t ? until : t};
    };
}

// The experiment's steady state: about -3 rad/s at the output, 110k edges/s.
InputSampler experiment_drive() { return reverse_pwm(52); }

// Full speed, about -9 rad/s, 325k edges/s: the most edges there can be.
InputSampler full_drive() { return reverse_pwm(500); }

void SamplerAlone(benchmark::State &state)
{
    const InputSampler in = experiment_drive();
    for (auto _ : state) {
        int high = 0;
        for (std::int64_t k = 0; k < 1000000; ++k) {
            high += in(static_cast<double>(k) * 1e-6).in2 ? 1 : 0;
        }
        benchmark::DoNotOptimize(high);
    }
}
BENCHMARK(SamplerAlone)->Unit(benchmark::kMillisecond);

// A driven second in one call.
void DrivenSecond(benchmark::State &state, InputSampler (*drive)())
{
    Plant plant(default_plant_config());
    const InputSampler in = drive();
    std::vector<PhaseChange> changes;
    plant.advance_to(0.3, in, changes);  // past the start-up transient
    for (auto _ : state) {
        changes.clear();
        plant.advance_to(plant.time() + 1.0, in, changes);
        benchmark::DoNotOptimize(changes.data());
    }
    state.counters["edges_per_s"] = static_cast<double>(changes.size());
}
BENCHMARK_CAPTURE(DrivenSecond, experiment, experiment_drive)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DrivenSecond, full_speed, full_drive)->Unit(benchmark::kMillisecond);

// A driven second called as the simulator calls it: a look-ahead, then an
// advance, at each of the firmware's register accesses. `gap` is the mean
// time between accesses: with busy-waits fast-forwarded there are a few per
// 0.5 ms speed window; without, one every few microseconds.
void DrivenSecondInCalls(benchmark::State &state, double gap)
{
    Plant plant(default_plant_config());
    const InputSampler in = experiment_drive();
    std::vector<PhaseChange> changes;
    plant.advance_to(0.3, in, changes);
    const double spread[] = {0.15, 0.85, 0.35, 2.9, 0.75};  // irregular, mean 1
    std::size_t n = 0;
    for (auto _ : state) {
        const double end = plant.time() + 1.0;
        changes.clear();
        while (plant.time() < end) {
            const double t = plant.time() + gap * spread[n++ % 5];
            benchmark::DoNotOptimize(plant.next_phase_change(t, in));
            plant.advance_to(t, in, changes);
        }
    }
}
BENCHMARK_CAPTURE(DrivenSecondInCalls, fast_forwarded, 100e-6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DrivenSecondInCalls, every_few_us, 2.5e-6)->Unit(benchmark::kMillisecond);

// The same with the inputs answered for the span they hold, as the
// simulator's sampler answers: the plant asks only at changes of drive.
void HeldDrivenSecondInCalls(benchmark::State &state, std::int64_t on_counts, double gap)
{
    Plant plant(default_plant_config());
    const HeldInputSampler in = held_reverse_pwm(on_counts);
    std::vector<PhaseChange> changes;
    plant.advance_to(0.3, in, changes);
    const double spread[] = {0.15, 0.85, 0.35, 2.9, 0.75};  // irregular, mean 1
    std::size_t n = 0;
    for (auto _ : state) {
        const double end = plant.time() + 1.0;
        changes.clear();
        while (plant.time() < end) {
            plant.advance_to(plant.time() + gap * spread[n++ % 5], in, changes);
        }
        benchmark::DoNotOptimize(changes.data());
    }
    state.counters["edges_per_s"] = static_cast<double>(changes.size());
}
BENCHMARK_CAPTURE(HeldDrivenSecondInCalls, fast_forwarded, 52, 100e-6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HeldDrivenSecondInCalls, every_few_us, 52, 2.5e-6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HeldDrivenSecondInCalls, full_speed_fast_forwarded, 500, 100e-6)->Unit(benchmark::kMillisecond);

// The default experiment as the plant sees it: 3 s of drive called at
// fast-forwarded register accesses, then the bridge off, the shaft coasting
// to rest, and the wait for the host's requests until 10.5 s.
void WholeExperiment(benchmark::State &state)
{
    const InputSampler drive = experiment_drive();
    const InputSampler in = [drive](double t) { return t < 3.0 ? drive(t) : BridgeInputs{}; };
    for (auto _ : state) {
        Plant plant(default_plant_config());
        std::vector<PhaseChange> changes;
        while (plant.time() < 3.0) {
            const double t = plant.time() + 100e-6;
            benchmark::DoNotOptimize(plant.next_phase_change(t, in));
            plant.advance_to(t, in, changes);
        }
        while (plant.time() < 10.5) {
            const double t = plant.time() + 0.5;
            benchmark::DoNotOptimize(plant.next_phase_change(t, in));
            plant.advance_to(t, in, changes);
        }
        benchmark::DoNotOptimize(changes.data());
    }
}
BENCHMARK(WholeExperiment)->Unit(benchmark::kMillisecond);

// At rest after the run: a look-ahead over the whole wait, then the advance.
void IdleSecond(benchmark::State &state)
{
    Plant plant(default_plant_config());
    const InputSampler in = [](double) { return BridgeInputs{}; };
    std::vector<PhaseChange> changes;
    for (auto _ : state) {
        const double end = plant.time() + 1.0;
        benchmark::DoNotOptimize(plant.next_phase_change(end, in));
        plant.advance_to(end, in, changes);
    }
}
BENCHMARK(IdleSecond)->Unit(benchmark::kMillisecond);

}  // namespace
