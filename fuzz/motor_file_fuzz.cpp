// The motor parameter file against any text: the reader takes it or throws
// ConfigError; what it takes the plant accepts too, and a few milliseconds
// of the plant at full drive stay a few milliseconds of work.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory_file.h"
#include "plant/config.h"
#include "plant/plant.h"

namespace {

using namespace speedlab::plant;

void run_briefly(PlantConfig config)
{
    // The load comes at once, so that its torque is exercised as well.
    config.scenario = Scenario::load_step;
    config.load_step_time_s = 0.0;
    Plant plant(config);
    const InputSampler full_drive = [](double) { return BridgeInputs{true, false}; };
    std::vector<PhaseChange> changes;
    for (int k = 1; k <= 20; ++k) {
        plant.next_phase_change(k * 2.5e-4, full_drive);
        plant.advance_to(k * 2.5e-4, full_drive, changes);
        changes.clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const speedlab::fuzz::MemoryFile file(data, size);
    PlantConfig config;
    try {
        config = load_plant_config(file.path());
    } catch (const ConfigError &) {
        return 0;  // refused with its reason
    }
    // Throws (and so ends the run as a finding) if the reader let through
    // what the plant's own checks refuse.
    validate_plant_config(config, "the configuration the reader returned");
    run_briefly(config);
    return 0;
}
