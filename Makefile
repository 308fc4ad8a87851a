# Vorlaine: make deps | build | test | run | bench
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
HOST ?= 127.0.0.1
PORT ?= 8787

.PHONY: deps build test run bench clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@BUILD=$(BUILD) HOST=$(HOST) PORT=$(PORT) bash scripts/run.sh

# make bench, or make bench NAME=file_serving for one
bench: build
	@bash scripts/bench.sh $(NAME)

clean:
	rm -rf $(BUILD)
