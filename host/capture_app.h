// One capture from start to end: the source, the exchange, the run's files
// and the summary.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/diagnosis.h"
#include "host/exchange.h"
#include "host/experiment.h"
#include "host/metrics.h"
#include "host/modem_lines.h"
#include "host/run_diagnosis.h"

namespace speedlab::host {

class SerialPort;
class SimulatorProcess;

// What the capture asks of the world beside the bytes of its line: the
// port's modem lines and the waits around a reset. Tests record them.
struct CaptureSeams {
    ModemLinesMaker make_lines = tty_modem_lines;
    Pause pause = pause_unless_interrupted;
};

namespace exit_status {
constexpr int clean = 0;
constexpr int damaged = 1;        // incomplete or damaged capture, or an output not written
constexpr int not_started = 2;    // bad command line, port, image, simulator or folder
constexpr int bad_run = 3;        // a clean capture of a run that is no step response: see its diagnosis
constexpr int interrupted = 130;  // as a shell reports SIGINT
}  // namespace exit_status

class CaptureApp {
public:
    explicit CaptureApp(Options options, std::FILE *out = stdout, std::FILE *err = stderr, CaptureSeams seams = {});
    ~CaptureApp();
    CaptureApp(const CaptureApp &) = delete;
    CaptureApp &operator=(const CaptureApp &) = delete;

    int run();

private:
    Options options_;
    std::FILE *out_;
    std::FILE *err_;
    CaptureSeams seams_;
    std::time_t start_ = 0;
    LinkContext context_;
    std::string source_;               // for the CSV header and the plot's title
    experiment::Constants constants_;  // the image's where it names them, else the host's copy
    std::filesystem::path folder_;
    std::unique_ptr<SimulatorProcess> simulator_;
    std::unique_ptr<SerialPort> port_;

    // The exit status when nothing can be captured.
    std::optional<int> open_source();
    // Throws SerialError when --reset cannot work on this port.
    void check_modem_lines() const;
    // The reset before the first S, with its run waited out; an ending when
    // the capture cannot go on.
    std::optional<Ending> reset_board() const;
    CaptureRecord capture();
    void let_simulator_go(const CaptureRecord &record);
    void tell_deviations(CaptureRecord &record) const;
    struct Saved {
        std::vector<std::string> names;  // the files written, in the order written
        bool plotted = false;
        bool all = true;  // false when a file, or the plot, could not be written
    };
    Saved save(const CaptureRecord &record, const StepMetrics &metrics, const RunDiagnosis &diagnosis) const;
    void tell_saved(const Saved &saved) const;
    void say(const std::string &text) const;
};

}  // namespace speedlab::host
