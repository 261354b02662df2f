# The two commands: `make demo` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: deps test demo bench release clean

deps:
	@scripts/install-deps

test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

demo: release
	@scripts/demo build/release

bench: release
	@scripts/bench build/release

clean:
	rm -rf build
