# Vorlaine: make deps | build | test | run | bench | fuzz | soak | windows | windows-test
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
HOST ?= 127.0.0.1
PORT ?= 8787

.PHONY: deps build test run bench fuzz soak clean windows windows-test

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Every test, then the unit and integration tests again under ASan+UBSan and
# TSan (build-asan/, build-tsan/), then each fuzz target over its corpus.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@JOBS=$(JOBS) bash scripts/sanitize.sh asan tsan
	@bash scripts/fuzz.sh --corpus

run: build
	@BUILD=$(BUILD) HOST=$(HOST) PORT=$(PORT) bash scripts/run.sh

# make bench, or make bench NAME=file_serving for one
bench: build
	@bash scripts/bench.sh $(NAME)

# Every fuzz target for FUZZ_SECONDS each (clang + libFuzzer, in build-fuzz/)
FUZZ_SECONDS ?= 60
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

# The service against the simulator with 16 cameras and random faults
SOAK_MINUTES ?= 30
soak: build
	@BUILD=$(BUILD) SOAK_MINUTES=$(SOAK_MINUTES) bash scripts/soak.sh

# Windows: build/windows/Vorlaine-Setup.exe, cross compiled with mingw-w64
windows:
	@bash scripts/windows-build.sh

# The installer and the installed service under wine on a private Xvfb display
windows-test:
	@bash scripts/windows-test.sh

clean:
	rm -rf $(BUILD)
