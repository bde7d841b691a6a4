# Front door. Every target first makes sure the Debian packages are there.
# `make help` lists the targets: a target is listed by the text after its `##`.
BUILD := build
IMAGE := $(BUILD)/firmware/speedlab.elf
ASAN_BUILD := build-asan
FUZZ_BUILD := build-fuzz

# Parallel jobs for builds and tests: the machine's cores unless JOBS=N.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Seconds each fuzz target runs under `make fuzz`; 0 runs every seed once.
FUZZ_SECONDS ?= 30

CMAKE_BUILD = cmake --build --preset $(1) --parallel $(JOBS)

# The experiment's configuration (cmake/experiment.cmake): any of these given
# on the command line, e.g. `make firmware GAINS=0.8,25,6e-06`, sets that
# setting of the build, which keeps it until it is set again; `default`
# brings back the built-in value.
SETTINGS := GAINS FILTER REFERENCE CAPTURE_LENGTH RUN_LENGTH_MS BAUD
SETTING_ARGS := $(foreach s,$(SETTINGS),$(if $(filter command line,$(origin $(s))),$(if $(filter default,$($(s))),-USPEEDLAB_$(s),-DSPEEDLAB_$(s)=$($(s)))))

.PHONY: all help deps configure build firmware test test-asan fuzz lint format run debug fit bench flash flash-serial clean

all: build

help: ## this list
	@echo "make [TARGET] [JOBS=N] [FUZZ_SECONDS=N] [GAINS=Kp,Ki,Kd FILTER=S REFERENCE=RAD_S CAPTURE_LENGTH=N RUN_LENGTH_MS=MS BAUD=N]"
	@awk -F ':[^#]*## ' '/^[a-z][a-z-]*:[^#]*## / { printf "  %-10s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

deps: ## installs the Debian packages that are missing (scripts/install-deps.sh)
	@scripts/install-deps.sh

configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake --preset default
	@$(if $(SETTING_ARGS),cmake --preset default $(SETTING_ARGS) >/dev/null)

build: configure ## builds everything: the image, the tools, the tests, the benchmarks
	$(call CMAKE_BUILD,default)

# The linker prints its figures only when it links; this line comes every
# time, with the flash figure `make bench` gives (the .bin spans the image from
# address 0, the fill before the code-read-protection word included).
firmware: configure ## builds the image and prints its flash and RAM use
	$(call CMAKE_BUILD,default) --target firmware
	@ram=$$(arm-none-eabi-size $(IMAGE) | awk 'NR == 2 { print $$2 + $$3 }'); \
	  echo "$(IMAGE): flash used $$(stat -c %s $(IMAGE:.elf=.bin)) bytes of 524288, RAM $$ram bytes of 65536"

test: configure ## builds the tests and what they need, and runs them
	$(call CMAKE_BUILD,default) --target tests
	ctest --preset default --parallel $(JOBS)

# The host side built with AddressSanitizer and UBSan, its own tree. Reports
# go to files, so that one from a child process (the capture tool, the
# simulator) is seen even when the test that started it expected a failing
# exit status; any report fails the target. Unicorn and the other Debian
# libraries are not instrumented: Unicorn's JIT maps its code buffers itself
# and needs no ASAN_OPTIONS.
test-asan: deps ## the tests again with AddressSanitizer and UBSan (in build-asan/)
	@test -f $(ASAN_BUILD)/CMakeCache.txt || cmake --preset asan
	$(call CMAKE_BUILD,asan) --target tests
	@rm -rf $(ASAN_BUILD)/sanitizer-reports && mkdir -p $(ASAN_BUILD)/sanitizer-reports
	@status=0; ctest --preset asan --parallel $(JOBS) || status=$$?; \
	  if [ -n "$$(ls -A $(ASAN_BUILD)/sanitizer-reports)" ]; then \
	    cat $(ASAN_BUILD)/sanitizer-reports/*; \
	    echo "test-asan: the sanitizers reported the above (kept in $(ASAN_BUILD)/sanitizer-reports/)"; status=1; \
	  fi; exit $$status

# libFuzzer targets, built with clang in their own tree; what they find goes
# to build-fuzz/findings/.
fuzz: deps ## runs each fuzz target FUZZ_SECONDS s (30 by default; 0: each seed once)
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || cmake --preset fuzz
	$(call CMAKE_BUILD,fuzz) --target fuzz
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The host code's layout and clang-tidy's checks (.clang-format, .clang-tidy).
# clang-tidy reads the compile commands of the default tree; a tree
# configured before they were written is configured again.
lint: configure ## checks the host code's layout and runs clang-tidy over it
	@test -f $(BUILD)/compile_commands.json || cmake --preset default
	scripts/lint.sh $(BUILD) $(JOBS)

format: deps ## rewrites the host code in the layout lint checks
	scripts/lint.sh --format

# The experiment on the simulated board, collected and analysed as from a real one.
run: configure ## builds the image, the simulator and the capture tool, and runs the experiment
	$(call CMAKE_BUILD,default) --target firmware speedlab-sim speedlab-capture
	$(BUILD)/bin/speedlab-capture --sim $(IMAGE)

# The image on the simulated board, halted at reset, with gdb-multiarch
# connected and the symbols loaded; SIM_ARGS go to the simulator (e.g. --pty).
debug: configure ## the image on the simulated board under gdb-multiarch (SIM_ARGS=--pty for a serial port too)
	$(call CMAKE_BUILD,default) --target firmware speedlab-sim
	@scripts/debug.sh $(BUILD)/bin/speedlab-sim $(IMAGE) $(SIM_ARGS)

# The simulated board's motor fitted to a capture, a run with it, and the
# two compared: make fit RUN=results/2026-05-03_14-07-55
fit: configure ## fits the simulated motor to a capture and compares: make fit RUN=results/...
	@test -n "$(RUN)" || { echo "fit: name the capture's folder: make fit RUN=results/..."; exit 2; }
	$(call CMAKE_BUILD,default) --target firmware speedlab-sim speedlab-capture speedlab-fit speedlab-compare
	$(BUILD)/bin/speedlab-fit $(RUN) --jobs $(JOBS)
	rm -rf $(RUN)/fit/simulated
	$(BUILD)/bin/speedlab-capture --sim $(IMAGE) --motor $(RUN)/fit/motor.toml --out $(RUN)/fit/simulated
	$(BUILD)/bin/speedlab-compare $(RUN) $(RUN)/fit/simulated --labels capture,fitted --out $(RUN)/fit/compare

bench: configure ## the image's figures on the simulated board, and the benchmarks
	$(call CMAKE_BUILD,default) --target firmware speedlab-figures speedlab-bench plant_bench speedlab-digit-changes speedlab-fit-bench
	$(BUILD)/bin/speedlab-figures $(IMAGE)
	$(BUILD)/bin/speedlab-bench
	$(BUILD)/bin/plant_bench
	$(BUILD)/bin/speedlab-digit-changes
	$(BUILD)/bin/speedlab-fit-bench $(IMAGE)

# Flashes the image through a CMSIS-DAP probe with OpenOCD (Debian: openocd).
flash: firmware ## programs the board through a CMSIS-DAP probe with OpenOCD
	@command -v openocd >/dev/null || { echo "flash: OpenOCD is missing; install it with: apt-get install openocd"; exit 1; }
	openocd -f interface/cmsis-dap.cfg -f target/lpc40xx.cfg \
	  -c "program $(BUILD)/firmware/speedlab.hex verify reset exit"

# Flashes the image through the chip's boot ROM over the serial cable
# (UART0) with Debian's lpc21isp: the board must be in its ISP (P2.10 low at
# reset, by hand or with CONTROL=1 through DTR and RTS). BAUD is the ISP's
# rate; HEX=FILE flashes another .hex as it is, building nothing.
BAUD ?= 38400
CONTROL ?=
HEX ?=
flash-serial: ## programs the board through its boot ROM with lpc21isp: make flash-serial PORT=/dev/ttyUSB0
	@test -n "$(PORT)" || { echo "flash-serial: name the board's serial port: make flash-serial PORT=/dev/ttyUSB0"; exit 2; }
	@$(if $(HEX),true,$(MAKE) --no-print-directory firmware && $(call CMAKE_BUILD,default) --target speedlab-port-check)
	@scripts/flash-serial.sh $(BUILD)/bin/speedlab-port-check "$(or $(HEX),$(BUILD)/firmware/speedlab.hex)" "$(PORT)" "$(BAUD)" "$(CONTROL)"

clean: ## removes the build trees
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
