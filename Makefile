# The project's two commands: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= 2
STAMP := $(BUILD_DIR)/.setup-done

.PHONY: demo test format

$(STAMP): scripts/setup.sh
	./scripts/setup.sh
	mkdir -p $(BUILD_DIR) && touch $(STAMP)

$(BUILD_DIR)/CMakeCache.txt: $(STAMP)
	cmake -S . -B $(BUILD_DIR)

# The demo runs the operator tool, which loads the module and starts the
# utility process; the kit's programs need no build. Tests and benchmarks
# are left for `make test`.
DEMO_TARGETS := kaxrun mongodbagent VADeverOREzuz

demo: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j$(JOBS) --target $(DEMO_TARGETS)
	./scripts/demo.sh $(BUILD_DIR)

# A test that fails is run once more before it counts as failed: a few
# end-to-end tests race real processes and servers on a loaded machine, and
# every retry is shown in the output.
test: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j$(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS) --timeout 600 --repeat until-pass:2; \
	status=$$?; $(CURDIR)/scripts/check-no-leftover-processes.sh $(abspath $(BUILD_DIR)) || status=1; exit $$status

# Formats the sources with the house style (.clang-format).
format:
	./scripts/format.sh
