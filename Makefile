# Entry points: `make check` builds and runs every test; `make demo` runs the
# plug-in on a private bus against a sandbox root.

BUILD ?= build
MESON_TEST_ARGS ?=

.PHONY: all deps build check demo format clean

all: build

deps:
	@./tools/install-deps.sh

$(BUILD)/build.ninja:
	meson setup $(BUILD)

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

demo: build
	./tools/demo.sh $(BUILD) $(if $(KEEP),--keep,)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
