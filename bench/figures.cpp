// speedlab-figures: the image's resource figures, measured on the simulated
// board — flash and RAM use, the "%f" formatter's size, stack high-water,
// control latency against the 0.5 ms window (with and without the flash's
// wait states), upload time against the wire, and the simulator's own speed.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <numeric>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "common/elf_image.h"
#include "emulator_floor.h"
#include "host/experiment.h"
#include "link/scripted_host.h"

namespace {

using speedlab::Board;
using speedlab::BoardOptions;
using speedlab::ElfImage;

constexpr speedlab::MemoryMap kMemory = speedlab::kLpc4078Memory;
constexpr uint32_t kFlashEnd = kMemory.flash_base + kMemory.flash_size;
constexpr uint32_t kLerAddress = 0x40018050;
// The LER write that ends a control cycle latches MR1 and MR2 (bits 1 and 2).
constexpr uint32_t kLerLatchDrive = (1u << 1) | (1u << 2);
// Control cycles are counted during the 3 s run only, not once the motor is stopped.
constexpr double kRunSeconds = 3.0;
// A QEI window is LOAD + 1 = 30001 PCLK cycles of 60 MHz, each two CPU cycles at 120 MHz.
constexpr double kWindowCycles = 30001.0 * 2.0;
// UART0's rate as the firmware programs it: PCLK 60 MHz / (16 x divisor 390).
constexpr double kUartBaud = 60e6 / (16.0 * 390.0);
constexpr double kBitsPerFrame = speedlab::host::experiment::bits_per_byte;
constexpr std::size_t kSpeedLogBytes =
    speedlab::host::experiment::capture_length * speedlab::host::experiment::line_length;
// Runs timed for the simulator's speed, each beside a replay of its emulator
// floor: the median speed and the best of each are reported.
constexpr int kSpeedRuns = 5;

struct Memory {
    uint32_t flash = 0;           // from the start of flash to the image's end, as the linker counts FLASH
    uint32_t flash_sections = 0;  // in sections alone, as arm-none-eabi-size's text + data
    uint32_t ram = 0;
    uint32_t stack = 0;
};

Memory memory_use(const ElfImage &image)
{
    Memory m;
    for (const speedlab::Section &s : image.sections()) {
        if (!s.allocated || s.size == 0) continue;
        if (s.has_bits && s.load_address < kFlashEnd) {
            m.flash = std::max(m.flash, s.load_address + s.size);
            m.flash_sections += s.size;
        }
        if (s.address >= kMemory.sram_base) m.ram += s.size;
        if (s.name == ".stack") m.stack = s.size;
    }
    return m;
}

// Bytes the linker placed from the C library's stdio objects (the printf
// path "%f" needs), read from the map file's memory map.
uint32_t formatter_bytes(const std::string &map_path)
{
    std::ifstream in(map_path);
    std::string line, pending;
    bool in_map = false;
    uint32_t total = 0;
    const std::regex placed(R"(^\s*(\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$)");
    while (std::getline(in, line)) {
        if (line.rfind("Linker script and memory map", 0) == 0) in_map = true;
        if (!in_map) continue;
        std::smatch m;
        if (std::regex_match(line, m, placed)) {
            const std::string section = m[1].str().empty() ? pending : m[1].str();
            const uint32_t address = static_cast<uint32_t>(std::stoul(m[2].str(), nullptr, 16));
            const uint32_t size = static_cast<uint32_t>(std::stoul(m[3].str(), nullptr, 16));
            const bool code_or_data = section.rfind(".text", 0) == 0 || section.rfind(".rodata", 0) == 0;
            if (code_or_data && address != 0 && m[4].str().find("tinystdio") != std::string::npos) total += size;
            pending.clear();
        } else if (line.size() > 1 && line[0] == ' ' && line[1] == '.' && line.find(' ', 1) == std::string::npos) {
            pending = line.substr(1);
        }
    }
    return total;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Latency {
    std::vector<double> cycles;        // window end to the LER write, per control cycle
    std::vector<double> instructions;  // per control cycle
};

// Control latency of a finished traced run: from a window's end to the
// cycle's drive update (the LER write that latches the new match values).
Latency control_latency(const Board &board)
{
    Latency l;
    const auto &accesses = board.trace().accesses();
    size_t a = 0;
    const auto &windows = board.windows();
    for (size_t w = 0; w + 1 < windows.size(); ++w) {
        while (a < accesses.size() && accesses[a].cycle < windows[w].cycle) ++a;
        size_t k = a;
        while (k < accesses.size() && accesses[k].cycle < windows[w + 1].cycle &&
               !(accesses[k].write && accesses[k].address == kLerAddress && accesses[k].value == kLerLatchDrive)) {
            ++k;
        }
        if (k < accesses.size() && accesses[k].cycle < windows[w + 1].cycle && windows[w].seconds < kRunSeconds) {
            l.cycles.push_back(static_cast<double>(accesses[k].cycle - windows[w].cycle));
            l.instructions.push_back(static_cast<double>(windows[w + 1].instructions - windows[w].instructions));
        }
    }
    return l;
}

// A run of the capture script on the board, the host that took the bytes beside it.
struct CaptureRun {
    std::unique_ptr<Board> board;
    const speedlab::ScriptedHost *host = nullptr;
    speedlab::RunResult result;
};

CaptureRun run_capture(const ElfImage &image, const BoardOptions &options)
{
    CaptureRun run;
    run.board = std::make_unique<Board>(image, options);
    auto host = std::make_unique<speedlab::ScriptedHost>(speedlab::capture_script());
    run.host = host.get();
    run.board->set_host(std::move(host));
    run.result = run.board->run();
    run.board->drain();
    return run;
}

// Upload: first to last byte of the speed log on the wire, and the least the
// wire allows for it.
struct Upload {
    double seconds = 0.0;
    double wire_seconds = 0.0;
};

Upload speed_log_upload(const Board &board, const speedlab::ScriptedHost &host)
{
    const auto &bytes = host.received();
    const double first = board.clock().seconds_at(bytes.at(0).cycle);
    const double last = board.clock().seconds_at(bytes.at(kSpeedLogBytes - 1).cycle);
    return {last - first, static_cast<double>(kSpeedLogBytes - 1) * kBitsPerFrame / kUartBaud};
}

// The speed of each run (simulated seconds per wall second), and the best wall
// times of a run and of its emulator floor.
struct Speeds {
    std::vector<double> speed;  // of each run
    double best_run_seconds = 0.0;
    double best_floor_seconds = 0.0;
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// kSpeedRuns untraced runs, as a user runs them, each followed by a replay of
// the same guest execution on the bare core (emulator_floor.h): interleaved,
// so that a machine's load weighs on both alike.
Speeds simulator_speeds(const ElfImage &image)
{
    namespace ef = speedlab::emulator_floor;
    const ef::RecordedRun recorded = ef::record_capture(image, BoardOptions{});
    Speeds s;
    for (int i = 0; i < kSpeedRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        Board b(image, BoardOptions{});
        b.set_host(std::make_unique<speedlab::ScriptedHost>(speedlab::capture_script()));
        b.run();
        b.drain();
        const double wall = seconds_since(t0);
        s.speed.push_back(b.clock().seconds() / wall);
        t0 = std::chrono::steady_clock::now();
        const ef::ReplayResult r = ef::replay(image, recorded);
        const double floor_wall = seconds_since(t0);
        if (!r.same_as(recorded)) {
            throw std::runtime_error("the emulator floor's replay did not execute what the run did (" +
                                     std::to_string(r.blocks) + " blocks of " + std::to_string(recorded.blocks) + ", " +
                                     std::to_string(r.reads) + " register reads of " +
                                     std::to_string(recorded.reads.size()) + ")");
        }
        s.best_run_seconds = i == 0 ? wall : std::min(s.best_run_seconds, wall);
        s.best_floor_seconds = i == 0 ? floor_wall : std::min(s.best_floor_seconds, floor_wall);
    }
    return s;
}

struct Figures {
    Memory memory;
    uint32_t formatter = 0;
    uint32_t stack_high_water = 0;
    uint32_t stack_size = 0;
    Latency with_flash;
    Latency without_flash;
    Upload upload;
    Speeds speed;
    double run_seconds = 0.0;
};

void print_figures(const std::string &path, const ElfImage &image, const Figures &f)
{
    std::printf("image                         %s (build %s)\n", path.c_str(), image.build_id().c_str());
    // The gap before the code-read-protection word is programmed too, so
    // the span is what the image takes; it is the linker's FLASH figure.
    std::printf("flash used                    %u bytes of %u (%.1f %%), the linker's FLASH figure; "
                "%u of them in sections (arm-none-eabi-size's text + data), the rest fill\n",
                f.memory.flash, kMemory.flash_size, 100.0 * f.memory.flash / kMemory.flash_size,
                f.memory.flash_sections);
    std::printf("RAM used                      %u bytes of %u, of which the stack %u\n", f.memory.ram,
                kMemory.sram_size, f.memory.stack);
    std::printf("printf path for \"%%f\"         %u bytes of code and tables\n", f.formatter);
    std::printf("stack high-water              %u of %u bytes\n", f.stack_high_water, f.stack_size);
    const std::pair<const char *, const Latency *> latencies[] = {{"", &f.with_flash},
                                                                  {" (flash at zero wait)", &f.without_flash}};
    for (const auto &[name, l] : latencies) {
        const double worst = *std::max_element(l->cycles.begin(), l->cycles.end());
        const double typical = median(l->cycles);
        std::printf("control latency%-22s %.0f cycles median (%.1f %%), %.0f worst (%.1f %%) of a %.0f-cycle "
                    "window\n",
                    name, typical, 100.0 * typical / kWindowCycles, worst, 100.0 * worst / kWindowCycles,
                    kWindowCycles);
    }
    std::printf("flash wait states add          %.1f %% to the median latency\n",
                100.0 * (median(f.with_flash.cycles) / median(f.without_flash.cycles) - 1.0));
    std::printf("instructions per control cycle %.0f median (%zu cycles measured)\n", median(f.with_flash.instructions),
                f.with_flash.instructions.size());
    std::printf("speed log upload              %.4f s; the wire's limit at %.1f baud: %.4f s\n", f.upload.seconds,
                kUartBaud, f.upload.wire_seconds);
    std::printf("simulator speed               %.1f simulated s per wall s (median of %d; the run is %.2f s)\n",
                median(f.speed.speed), kSpeedRuns, f.run_seconds);
    // The floor: the same guest execution on the bare core, models removed,
    // a block hook kept; the ratio is what the simulator's own code costs.
    std::printf("one run / emulator floor      %.1f ms / %.1f ms = %.2fx (best of %d, interleaved)\n",
                1e3 * f.speed.best_run_seconds, 1e3 * f.speed.best_floor_seconds,
                f.speed.best_run_seconds / f.speed.best_floor_seconds, kSpeedRuns);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: speedlab-figures IMAGE.elf\n";
        return 2;
    }
    try {
        const std::string path = argv[1];
        const ElfImage image = ElfImage::load(path);

        // One traced run for the firmware's figures.
        BoardOptions traced;
        traced.trace_mmio = true;
        const CaptureRun run = run_capture(image, traced);
        if (run.result.reason != speedlab::StopReason::idle) {
            std::cerr << "speedlab-figures: the run did not finish: " << run.result.message << "\n";
            return 1;
        }
        // The same run with flash at zero wait states, for what the flash
        // accelerator's stalls add.
        BoardOptions zero_wait = traced;
        zero_wait.flash_model = false;
        const CaptureRun zero_wait_run = run_capture(image, zero_wait);

        Figures f;
        f.with_flash = control_latency(*run.board);
        f.without_flash = control_latency(*zero_wait_run.board);
        if (f.with_flash.cycles.empty() || f.without_flash.cycles.empty()) {
            std::cerr << "speedlab-figures: no control cycle was found in the trace\n";
            return 1;
        }
        f.memory = memory_use(image);
        f.formatter = formatter_bytes(path.substr(0, path.rfind('.')) + ".map");
        f.stack_high_water = run.board->stack_high_water();
        f.stack_size = run.board->stack_size();
        f.upload = speed_log_upload(*run.board, *run.host);
        f.speed = simulator_speeds(image);
        f.run_seconds = run.board->clock().seconds();
        print_figures(path, image, f);
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "speedlab-figures: " << e.what() << "\n";
        return 2;
    }
}
