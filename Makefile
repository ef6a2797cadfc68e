# Everyday commands. `make run` and `make test` install what is missing first.
JOBS     ?= 2
BUILD    ?= build
ASAN     ?= build-asan
TSAN     ?= build-tsan
RUNDIR   ?= run
ARGS     ?=
TSAN_E2E ?= Recording*:Crash*:Stop*:Game*

# ccache keys on paths relative to the checkout, so a fresh clone elsewhere
# reuses the objects of this one.
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build run test test-asan test-tsan bench clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLEXADO_TESTS=OFF
	cmake --build $(BUILD) -j$(JOBS) --target LexadoServer lexado-bench

# The server with its built-in defaults, in a working directory of its own.
run: build
	mkdir -p $(RUNDIR)
	cd $(RUNDIR) && ../$(BUILD)/src/server/LexadoServer $(ARGS)

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer; the
# parts with threads of their own also under ThreadSanitizer.
test: deps test-asan test-tsan

test-asan:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DLEXADO_TESTS=ON \
	  -DLEXADO_SANITIZE=address,undefined
	cmake --build $(ASAN) -j$(JOBS)
	ctest --test-dir $(ASAN) -j$(JOBS) --output-on-failure --timeout 600

test-tsan:
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DLEXADO_TESTS=ON \
	  -DLEXADO_SANITIZE=thread
	cmake --build $(TSAN) -j$(JOBS) --target unit_logging unit_lexado unit_protocoldb unit_server e2e
	$(TSAN)/tests/unit_logging --gtest_brief=1
	$(TSAN)/tests/unit_lexado --gtest_brief=1
	$(TSAN)/tests/unit_protocoldb --gtest_brief=1
	$(TSAN)/tests/unit_server --gtest_brief=1
	# The server itself with recording on: the database thread and the log
	# flusher run beside the loop.
	TSAN_OPTIONS=halt_on_error=1 $(TSAN)/tests/e2e --gtest_brief=1 --gtest_filter='$(TSAN_E2E)'

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLEXADO_TESTS=OFF -DLEXADO_BENCH=ON
	cmake --build build-bench -j$(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) build-bench
