# Front door. Every target first makes sure the Debian packages are there.
BUILD := build
IMAGE := $(BUILD)/firmware/speedlab.elf

.PHONY: all deps configure build firmware test run debug fit bench flash clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake --preset default

build: configure
	cmake --build --preset default

firmware: configure
	cmake --build $(BUILD) --target firmware

test: build
	ctest --preset default

# The experiment on the simulated board, collected and analysed as from a real one.
run: build
	$(BUILD)/bin/speedlab-capture --sim $(IMAGE)

# The image on the simulated board, halted at reset, with gdb-multiarch
# connected and the symbols loaded; SIM_ARGS go to the simulator (e.g. --pty).
debug: build
	@scripts/debug.sh $(BUILD)/bin/speedlab-sim $(IMAGE) $(SIM_ARGS)

# The simulated board's motor fitted to a capture, a run with it, and the
# two compared: make fit RUN=results/2026-05-03_14-07-55
fit: build
	@test -n "$(RUN)" || { echo "fit: name the capture's folder: make fit RUN=results/..."; exit 2; }
	$(BUILD)/bin/speedlab-fit $(RUN)
	rm -rf $(RUN)/fit/simulated
	$(BUILD)/bin/speedlab-capture --sim $(IMAGE) --motor $(RUN)/fit/motor.toml --out $(RUN)/fit/simulated
	$(BUILD)/bin/speedlab-compare $(RUN) $(RUN)/fit/simulated --labels capture,fitted --out $(RUN)/fit/compare

bench: build
	$(BUILD)/bin/speedlab-figures $(IMAGE)
	$(BUILD)/bin/speedlab-bench
	$(BUILD)/bin/plant_bench
	$(BUILD)/bin/speedlab-digit-changes
	$(BUILD)/bin/speedlab-fit-bench $(IMAGE)

# Flashes the image through a CMSIS-DAP probe with OpenOCD (Debian: openocd).
flash: firmware
	@command -v openocd >/dev/null || { echo "flash: OpenOCD is missing; install it with: apt-get install openocd"; exit 1; }
	openocd -f interface/cmsis-dap.cfg -f target/lpc40xx.cfg \
	  -c "program $(BUILD)/firmware/speedlab.hex verify reset exit"

clean:
	rm -rf $(BUILD)
