# Entry points: `make check` builds and runs every test; `make demo` runs the
# plug-in on a private bus against a sandbox root; `make check-sanitize` runs
# every test again with AddressSanitizer and UndefinedBehaviorSanitizer;
# `make bench` runs the side-by-side benchmark on the release build (`make release`);
# `make check-system` boots the installed release build under a real systemd in
# a container (root only).

BUILD ?= build
MESON_TEST_ARGS ?=

.PHONY: all deps build release check check-sanitize check-system bench demo format clean

all: build

deps:
	@./tools/install-deps.sh

$(BUILD)/build.ninja:
	meson setup $(BUILD) -Dwerror=true

build: deps $(BUILD)/build.ninja
	meson compile -C $(BUILD)

# meson's own summary is not what CI reads: the last line is ours. Stale
# GoogleTest reports are removed first, so a crashed test counts as failed.
check: build
	@rm -f $(BUILD)/*.xml; \
	status=0; \
	meson test -C $(BUILD) --print-errorlogs $(MESON_TEST_ARGS) || status=$$?; \
	./tools/test-summary.py $(BUILD)/meson-logs/testlog.junit.xml || status=1; \
	exit $$status

# Our own binaries only are instrumented (dbus-daemon and the python stand-ins
# are not). A report ends the program that makes it with an exit status no test
# expects from ours: 86 for memory errors and leaks, 87 for undefined
# behaviour; the end-to-end tests check the host's exit status.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_ENV = \
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:exitcode=86:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87 \
	LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=$(CURDIR)/tools/lsan.supp

$(SANITIZE_BUILD)/build.ninja:
	meson setup $(SANITIZE_BUILD) -Dwerror=true -Db_sanitize=address,undefined -Db_lundef=false \
		'-Dcpp_args=-fno-omit-frame-pointer -fno-sanitize-recover=all' \
		-Dcpp_link_args=-fno-sanitize-recover=all

check-sanitize: deps $(SANITIZE_BUILD)/build.ninja
	meson compile -C $(SANITIZE_BUILD)
	@rm -f $(SANITIZE_BUILD)/*.xml; \
	status=0; \
	$(SANITIZE_ENV) meson test -C $(SANITIZE_BUILD) --print-errorlogs --timeout-multiplier 3 \
		$(MESON_TEST_ARGS) || status=$$?; \
	./tools/test-summary.py $(SANITIZE_BUILD)/meson-logs/testlog.junit.xml || status=1; \
	exit $$status

# A release build (-O2, no debug info) as a device maker ships it, in a tree
# of its own that the benchmarks, check-system and other release-build checks
# share. Its prefix is /usr, where check-system's image expects it.
RELEASE_BUILD ?= build-release

$(RELEASE_BUILD)/build.ninja:
	meson setup $(RELEASE_BUILD) --prefix=/usr --buildtype=release -Doptimization=2 -Dwerror=true

release: deps $(RELEASE_BUILD)/build.ninja
	meson compile -C $(RELEASE_BUILD)

# Only what is installed is compiled; the tests of that tree are make check's.
# A tree set up earlier with another prefix is given /usr first.
check-system: deps $(RELEASE_BUILD)/build.ninja
	@./tools/install-deps.sh --system
	@meson configure $(RELEASE_BUILD) -Dprefix=/usr
	@ninja -C $(RELEASE_BUILD) build.ninja >/dev/null # a changed tree is configured again first
	meson compile -C $(RELEASE_BUILD) $$(./tools/installed-targets.py $(RELEASE_BUILD))
	./tests/system/system_test.py $(RELEASE_BUILD)

# The release build side by side with two minimal servers (bench/README.md); a few minutes.
bench: release
	meson test -C $(RELEASE_BUILD) --benchmark --verbose side-by-side

demo: build
	./tools/demo.sh $(BUILD) $(if $(KEEP),--keep,)

# The files tools/check-format.sh (the test `format`) checks.
format:
	git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h' | xargs -0 -r clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD)
