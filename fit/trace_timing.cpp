#include "fit/trace_timing.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "batch/batch_runner.h"
#include "fit/board_log.h"
#include "fit/fit_refused.h"
#include "host/report.h"
#include "lpc4078/match_counter.h"
#include "lpc4078/pwm1.h"

namespace speedlab::fit {

namespace {

// PWM1 registers whose writes time the drive, and QEI registers that set
// when an edge counts, as the models name them in the trace.
constexpr const char *pwm1_tcr = "PWM1.TCR";
constexpr const char *pwm1_ler = "PWM1.LER";
constexpr const char *pwm1_mr1 = "PWM1.MR1";
constexpr const char *pwm1_mr2 = "PWM1.MR2";
constexpr const char *qei_load = "QEI.LOAD";
constexpr const char *qei_filterpha = "QEI.FILTERPHA";
constexpr const char *qei_filterphb = "QEI.FILTERPHB";
// The firmware's start of the PWM (counter and PWM mode on), and its latch of
// a new drive: LER's EN1 and EN2, MR1 and MR2 at the next period.
constexpr uint32_t pwm_on = MatchCounter::TCR_CEN | Pwm1::TCR_PWMEN;
constexpr uint32_t latch_drive = 1u << 1 | 1u << 2;

}  // namespace

LoopTiming measure_timing(const ElfImage &image, const plant::PlantConfig &motor, std::size_t samples)
{
    BatchJob job = log_job(motor, 0.02 + static_cast<double>(samples + 40) * pwm_period_s);
    job.trace_mmio = true;
    const BatchResult r = run_job(image, job);
    if (!r.error.empty()) throw FitRefused("the simulated board could not run the image: " + r.error);

    LoopTiming t;
    bool pwm_seen = false;
    std::vector<double> ler_s;
    Drive written;
    uint32_t load = 0, filter[2] = {0, 0};
    for (const MmioAccess &a : r.trace) {
        if (!a.write) continue;
        if (a.name == qei_load) {
            load = a.value;
        } else if (a.name == qei_filterpha) {
            filter[0] = a.value;
        } else if (a.name == qei_filterphb) {
            filter[1] = a.value;
        } else if (a.name == pwm1_tcr && a.value == pwm_on && !pwm_seen) {
            t.pwm_start_s = a.seconds;
            pwm_seen = true;
        } else if (a.name == pwm1_mr1) {
            written.mr1 = a.value;
        } else if (a.name == pwm1_mr2) {
            written.mr2 = a.value;
        } else if (a.name == pwm1_ler && a.value == latch_drive) {
            ler_s.push_back(a.seconds);
            t.drives.push_back(written);
        }
    }
    if (!pwm_seen || ler_s.size() < samples) {
        throw FitRefused("the image did not run " + std::to_string(samples) +
                         " control cycles on the simulated board (" + std::to_string(ler_s.size()) +
                         " drive updates by " + host::format_number(job.stop_seconds) +
                         " s): give the image the capture was made with (--image)");
    }
    for (double s : ler_s)
        t.latch_period.push_back(static_cast<long>(std::floor((s - t.pwm_start_s) / pwm_period_s)) + 1);
    t.stop_s = ler_s[samples - 1] + 1e-3;

    // The log's windows among the QEI's: the first offset at which the
    // counts agree throughout.
    const std::vector<double> log = logged_values(r, samples);
    t.log = log;
    for (std::size_t offset = 0; offset < 8 && offset + samples <= r.windows.size(); ++offset) {
        bool agree = true;
        for (std::size_t k = 0; k < samples && agree; ++k) {
            const auto c = edge_count_of(log[k]);
            agree = c && c->edges == r.windows[offset + k].edges;
        }
        if (!agree) continue;
        for (std::size_t k = 0; k < samples; ++k) t.window_end_s.push_back(r.windows[offset + k].seconds);
        // A phase change is seen at the first CPU cycle at or after it,
        // belongs to the PCLK cycle that holds that one, and is accepted
        // FILTERPHx PCLK cycles later; accepted in the cycle a window ends,
        // it counts in the next. So an edge counts in a window if it comes
        // at least FILTERPHx PCLK cycles and one CPU cycle before its end.
        // Both clocks' periods from the windows themselves: LOAD + 1 PCLK
        // cycles each. The phases take turns, so their filters' mean.
        const WindowRecord &a = r.windows[offset];
        const WindowRecord &b = r.windows[offset + 1];
        const double pclk_s = (b.seconds - a.seconds) / (static_cast<double>(load) + 1.0);
        const double cpu_s = (b.seconds - a.seconds) / static_cast<double>(b.cycle - a.cycle);
        t.count_delay_s = 0.5 * (filter[0] + filter[1]) * pclk_s + cpu_s;
        return t;
    }
    throw FitRefused("the simulated board's speed log does not follow its encoder windows; is this the board's image?");
}

}  // namespace speedlab::fit
