# The two commands: `make demo` and `make test`. Both install what is missing first.
# `make test` replays the fuzz targets' seeds in the test tree; `make fuzz`
# builds the coverage-instrumented fuzz tree and runs every target for
# FUZZ_SECONDS each; `make soak` runs the harness under random faults for
# SOAK_MINUTES (neither is part of `make test`).
JOBS ?= $(shell nproc)
# Most interop tests wait on their peers far more than they compute: twice
# as many run at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
FUZZ_SECONDS ?= 60
SOAK_MINUTES ?= 20

.PHONY: deps test fuzz demo bench soak release clean

deps:
	@scripts/install-deps

test: deps
	scripts/check-style format
	scripts/check-style tidy
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(TEST_JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz build/fuzz $(FUZZ_SECONDS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

demo: release
	@scripts/demo build/release

bench: release
	@scripts/bench build/release

soak: release
	@scripts/soak build/release $(SOAK_MINUTES)

clean:
	rm -rf build
