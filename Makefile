# make run: install what is missing, build, launch.
# make test: the same set-up, then every test through ctest.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
# Empty: a fresh random seed each run.
FUZZ_SEED ?=
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# A compiler cache where one is installed: rebuilds of other checkouts on the
# same machine reuse what was compiled before. Nothing needs it.
CCACHE := $(shell command -v ccache 2>/dev/null)
# Paths below the checkout hash alike, whichever folder it is in.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
LAUNCHER := $(if $(CCACHE),-DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))
PACKAGES := $(shell grep -v '^\#' .ci/debian-packages.txt)
FUZZ_PACKAGES := $(shell grep -v '^\#' .ci/debian-packages-fuzz.txt)

.PHONY: deps deps-fuzz install-packages npm-deps bench-deps configure build run test build-sanitize test-sanitize build-fuzzers fuzz clean

deps:
	@$(MAKE) --no-print-directory install-packages LIST="$(PACKAGES)"
	@# Node.js with npm may come from elsewhere than Debian; only fill the gap.
	@command -v npm >/dev/null || { $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm; }
	@# libvterm is built from Debian's source package, fetched once into .deps/.
	@third_party/libvterm/fetch.sh .deps/libvterm

deps-fuzz:
	@$(MAKE) --no-print-directory install-packages LIST="$(FUZZ_PACKAGES)"

# sudo resets the environment, so the non-interactive front end is set inside it.
install-packages:
	@missing=$$(for p in $(LIST); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

# tests/peers/claude-agent-acp is the real agent package (about 185 MB to
# download, 400 MB installed), kept apart so the other peers install without it.
NPM_DIRS ?= resources/npm tests/peers tests/peers/claude-agent-acp

npm-deps: deps
	@for d in $(NPM_DIRS); do \
	  if [ -f $$d/package-lock.json ] && [ ! -f $$d/node_modules/.package-lock.json -o $$d/package-lock.json -nt $$d/node_modules/.package-lock.json ]; then \
	    (cd $$d && npm ci --no-audit --no-fund --loglevel=error) || exit 1; \
	  fi; \
	done

# The desktop terminals bench/terminal_peers measures ours against (tests do not need them).
bench-deps: deps
	@$(MAKE) --no-print-directory install-packages LIST="xfce4-terminal stterm"

configure: npm-deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/corvanta

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Second build folder with AddressSanitizer and UndefinedBehaviorSanitizer;
# suites that load the web engine stay out of it. Any report fails the suite,
# leaks included.
build-sanitize: npm-deps
	@[ -f $(ASAN_BUILD)/build.ninja ] || cmake -S . -B $(ASAN_BUILD) -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DCORVANTA_SANITIZE=ON -DCORVANTA_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-sanitize: build-sanitize
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE webengine

# libFuzzer build with clang (ASan and UBSan), then every harness for
# FUZZ_SECONDS each, FUZZ_JOBS at a time. New corpus entries and crashing
# inputs stay in $(FUZZ_BUILD); a crash or a broken invariant fails.
build-fuzzers: deps deps-fuzz
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja $(LAUNCHER) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_FUZZ=ON -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz: build-fuzzers
	FUZZ_SEED=$(FUZZ_SEED) fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
