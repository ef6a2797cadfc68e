# Everyday commands. `make run` and `make test` install what is missing first.
JOBS     ?= 2
BUILD    ?= build
ASAN     ?= build-asan
TSAN     ?= build-tsan
RUNDIR   ?= run
ARGS     ?=
TSAN_E2E ?= Recording*:Crash*:Stop*:Game*:Accounts*:Operator*:Postgres*:Cluster*
# The optimised build with its tests, for those whose outcome depends on the
# server's pace (floods, stalls, coalescing, liveness, the log's rotation).
REL_TESTS ?= build-release-tests
PACE_E2E  ?= LogLimit.*:LogFaults.*:LobbyFaults.*:Endpoint.PiledUpAnswersShareOneTextMessage:Endpoint.SilentClientIsPingedThenDropped:Liveness.*:Http.*:Slots.*:DatabaseLock.*:RecordOrder.*
FUZZ     ?= build-fuzz
FUZZ_CXX ?= clang++-14
SECONDS  ?= 60
FUZZ_RUNS ?= 3000
FUZZ_TARGETS := lobby game setgame config json admin nodes
# Closes the targets' own output (the game logs every move); libFuzzer and
# the sanitizers keep theirs.
FUZZ_FLAGS := -close_fd_mask=3 -print_final_stats=1
# The words of a target's input, when it has a dictionary.
fuzz_dict = $$(test -f tests/fuzz/$(1).dict && echo -dict=tests/fuzz/$(1).dict)

# ccache keys on paths relative to the checkout, so a fresh clone elsewhere
# reuses the objects of this one.
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build run play cluster test test-asan test-tsan test-web test-fuzz test-release chaos fuzz fuzz-build bench clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLEXADO_TESTS=OFF
	cmake --build $(BUILD) -j$(JOBS) --target LexadoServer lexado-bench lexado-copydb

# The server with its built-in defaults, in a working directory of its own.
run: build
	mkdir -p $(RUNDIR)
	cd $(RUNDIR) && ../$(BUILD)/src/server/LexadoServer $(ARGS)

# The server plus the browser page on a second port, whose origin the server
# is told to allow.
PLAY_PORT ?= 8080
WEB_PORT  ?= 8081
play: build
	mkdir -p $(RUNDIR)
	@echo "Open http://127.0.0.1:$(WEB_PORT)/?server=ws://127.0.0.1:$(PLAY_PORT)/lexado in two browser windows (Ctrl-C stops)."
	cd $(RUNDIR) && trap 'kill $$web 2>/dev/null' EXIT INT TERM; \
	  node ../scripts/serve-web.mjs $(WEB_PORT) & web=$$!; \
	  ../$(BUILD)/src/server/LexadoServer -ServerUrl=ws://127.0.0.1:$(PLAY_PORT)/lexado \
	    -AllowedOrigins=http://127.0.0.1:$(WEB_PORT),http://localhost:$(WEB_PORT) $(ARGS)

# Three nodes sharing one lobby through a private PostgreSQL, behind haproxy
# on PLAY_PORT, with the browser page on WEB_PORT; ARGS go to every node.
cluster: build
	BUILD=$(BUILD) LB_PORT=$(PLAY_PORT) WEB_PORT=$(WEB_PORT) NODE_ARGS="$(ARGS)" bash scripts/cluster.sh

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer; the
# parts with threads of their own also under ThreadSanitizer.
test: deps test-asan test-tsan test-web test-fuzz test-release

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
	# flusher run beside the loop; with accounts, the password hashing thread too.
	TSAN_OPTIONS=halt_on_error=1 $(TSAN)/tests/e2e --gtest_brief=1 --gtest_filter='$(TSAN_E2E)'

# The binary as shipped (optimised, on jemalloc where installed): games,
# recorded full games and idle connections over WebSocket for two seconds
# each, every answer checked by the load generator, which fails on any error;
# then the end-to-end tests that depend on the server's pace, against it.
test-release: build
	@for mode in "-sessions 10" "-sessions 10 -turns full -record" "-idle 500"; do \
	  port=$$((20000 + RANDOM % 20000)); \
	  while (exec 3<>/dev/tcp/127.0.0.1/$$port) 2>/dev/null; do port=$$((20000 + RANDOM % 20000)); done; \
	  echo "lexado-bench $$mode:"; \
	  $(BUILD)/bench/lexado-bench -server $(BUILD)/src/server/LexadoServer -port $$port $$mode -duration 2 \
	    >$(BUILD)/release-check.log 2>&1; rc=$$?; tail -n 3 $(BUILD)/release-check.log; \
	  [ $$rc -eq 0 ] || { echo "test-release FAILED"; exit 1; }; \
	done
	cmake -S . -B $(REL_TESTS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLEXADO_TESTS=ON
	cmake --build $(REL_TESTS) -j$(JOBS) --target e2e
	$(REL_TESTS)/tests/e2e --gtest_brief=1 --gtest_filter='$(PACE_E2E)'

# The cluster under a long random schedule of faults (the test suite runs a
# short one): three nodes, haproxy and PostgreSQL, on the optimised build.
# CHAOS_SEED replays a run whose seed a failure printed.
CHAOS_FAULTS ?= 60
CHAOS_SEED   ?=
chaos: deps
	cmake -S . -B $(REL_TESTS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLEXADO_TESTS=ON
	cmake --build $(REL_TESTS) -j$(JOBS) --target e2e
	LEXADO_CHAOS_FAULTS=$(CHAOS_FAULTS) LEXADO_CHAOS_SEED=$(CHAOS_SEED) \
	  $(REL_TESTS)/tests/e2e --gtest_filter='Chaos.*' --gtest_also_run_disabled_tests

# The browser page in headless Chromium and the JavaScript client library,
# both against a server binary: by default the sanitizer build's (built here
# if missing), or WEB_SERVER=build/src/server/LexadoServer after `make build`.
WEB_SERVER    ?= $(ASAN)/src/server/LexadoServer
WEB_ARTEFACTS ?= $(ASAN)/web-artefacts
test-web: deps
	@if [ "$(WEB_SERVER)" = "$(ASAN)/src/server/LexadoServer" ]; then \
	  cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DLEXADO_TESTS=ON -DLEXADO_SANITIZE=address,undefined && \
	  cmake --build $(ASAN) -j$(JOBS) --target LexadoServer; fi
	cd tests/web && LEXADO_SERVER=$(abspath $(WEB_SERVER)) LEXADO_WEB_ARTEFACTS=$(abspath $(WEB_ARTEFACTS)) npm test

fuzz-build: deps
	cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLEXADO_TESTS=OFF -DLEXADO_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	cmake --build $(FUZZ) -j$(JOBS) --target fuzz-targets

# Regression: every target from its seed corpus for a fixed number of runs
# with a fixed seed. New inputs go to a scratch directory, never the seeds.
test-fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ)/regress/$$t && mkdir -p $(FUZZ)/regress/$$t || exit 1; \
	  if $(FUZZ)/tests/fuzz/fuzz_$$t -runs=$(FUZZ_RUNS) -seed=1 $(FUZZ_FLAGS) $(call fuzz_dict,$$t) \
	       -artifact_prefix=$(FUZZ)/regress/$$t- $(FUZZ)/regress/$$t tests/fuzz/corpus/$$t \
	       >$(FUZZ)/regress/$$t.log 2>&1; then \
	    echo "fuzz_$$t: $$(grep -E '^Done' $(FUZZ)/regress/$$t.log)"; \
	  else \
	    tail -n 60 $(FUZZ)/regress/$$t.log; echo "fuzz_$$t FAILED (input kept as $(FUZZ)/regress/$$t-*)"; exit 1; \
	  fi; \
	done

# Fuzzing proper: each target in turn for SECONDS seconds, one process. The
# working corpus grows in $(FUZZ)/corpus/<name>; a finding is written to
# $(FUZZ)/findings/ and stops the run.
fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ)/corpus/$$t $(FUZZ)/findings && \
	  $(FUZZ)/tests/fuzz/fuzz_$$t -max_total_time=$(SECONDS) $(FUZZ_FLAGS) $(call fuzz_dict,$$t) \
	    -artifact_prefix=$(FUZZ)/findings/$$t- $(FUZZ)/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLEXADO_TESTS=OFF -DLEXADO_BENCH=ON
	cmake --build build-bench -j$(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ) build-bench
