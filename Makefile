# The two commands of the README. Both install what is missing, configure and build.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build client run test fuzz sanitize sanitize-address sanitize-thread clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The program and the libraries it links, without the tests, benchmarks and tools.
client: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvel

run: client
	$(BUILD_DIR)/app/quorvel

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -LE fuzz

# libFuzzer targets (clang); bounded runs, not part of `make test`.
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	cd build-fuzz && ctest --output-on-failure -L fuzz

# Sanitizer builds; not part of `make test`. Each has its own build folder and runs its tests
# with the project's suppression files (each file says what it hides and why). The options
# below apply to every test; a test that sets its own (the window tests' LSAN_OPTIONS, the
# GLib and Qt suppressions of some TSAN_OPTIONS) replaces them, and a report still fails it.
SANITIZE_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=OFF
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/api/tsan.supp
# ThreadSanitizer runs the tests whose code runs on several threads: the server clients,
# the sync loop and its services, the outbox, blob transfer and notifications, the store
# and crypto state under concurrent use, device trust over the network, the audio layer's
# capture and playback, the call's state, signaling and audio, and the app's hand-back,
# runtime, sync start, calls, voice notes and read side (start-up loading, rendering and
# the settings writer off the GUI thread), and the start-up log written from several
# threads (label threads).
# The window, QML and process tests are left out: Qt, D-Bus and Mesa are not instrumented,
# so the sanitizer cannot see their locks and reports their internals (QML loader thread,
# libdbus), not our code. So are the tests that start GStreamer (the media stack, the peer
# connection and every test that sets up a call): GStreamer and GLib are not instrumented
# either, and the sanitizer stops inside gst_init already, at GStreamer's own locking
# ("unlock of an unlocked mutex" in libgstreamer).
TSAN_LABELS = ^(api|sync|store|crypto|multi_device|outbox|blobs|notifications|threads)$$

sanitize: sanitize-address sanitize-thread

sanitize-address: deps
	@cmake -S . -B build-asan $(SANITIZE_CMAKE) -DSANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && env $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) -LE fuzz

# -Wno-tsan: GCC warns that the sanitizer does not model atomic_thread_fence, which Asio's
# headers use; nothing to change on our side.
sanitize-thread: deps
	@cmake -S . -B build-tsan $(SANITIZE_CMAKE) -DSANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && env $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)'

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-asan build-tsan
