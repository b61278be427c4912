# make run    set up, build and start the program
# make test   set up, build, and run every test: host, page, whole-program and the package
# make bench  run the benchmarks
# make fuzz   fuzz the host's parsers of outside input, FUZZ_SECONDS (600) each
# make package  build the Debian package of the release build into build/release/package
.PHONY: setup web release package test-build fuzz-build run test test-host test-tsan test-fuzz test-web test-e2e \
	test-package bench fuzz clean

BUILD_RELEASE := build/release
BUILD_TEST := build/test
BUILD_FUZZ := build/fuzz
FUZZ_SECONDS ?= 600
EXPORT_ENV := EXPO_OFFLINE=1 EXPO_NO_TELEMETRY=1 CI=1

setup:
	@scripts/setup.sh

# The page's files and folders (a folder changes when a file is added or removed); the export is
# made again only when one of them is newer than the last export.
WEB_INPUTS := $(shell find web -mindepth 1 -path web/node_modules -prune -o -path web/dist -prune -o -path web/.expo -prune \
	-o -path web/public/pdfjs -prune -o -path web/public/linkworker -prune -o -path web/public/openworker -prune -o -print) web/public/pdfjs/load.mjs

web: web/dist/index.html

web/dist/index.html: $(WEB_INPUTS) | setup
	@cd web && node scripts/copy-pdfjs.mjs && node scripts/build-link-worker.mjs && $(EXPORT_ENV) npx expo export --platform web --output-dir dist >/dev/null

release: web
	@cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@ninja -C $(BUILD_RELEASE) bryndlemar-desktop

test-build: web
	@cmake -S . -B $(BUILD_TEST) -G Ninja -DBRYNDLEMAR_TEST_HOOKS=ON -DBRYNDLEMAR_TESTS=ON >/dev/null
	@ninja -C $(BUILD_TEST)

fuzz-build: setup
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DBRYNDLEMAR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@ninja -C $(BUILD_FUZZ)

package: release
	@rm -f $(BUILD_RELEASE)/package/*.deb
	@cd $(BUILD_RELEASE) && cpack -G DEB -B package >/dev/null
	@ls $(BUILD_RELEASE)/package/*.deb

run: release
	$(BUILD_RELEASE)/bryndlemar-desktop

# The whole-program files spend most of their time waiting on the programs they drive: meanwhile
# the fuzz targets and the Debian package are made and run at the lowest priority, and the files
# that time how soon the program answers run once those are done. The page's tests run before,
# at full priority: their own time limits would count the cores the whole-program files take.
test: test-build
	@$(MAKE) --no-print-directory test-host
	@$(MAKE) --no-print-directory test-web
	@mkdir -p test-output
	@nice -n 19 $(MAKE) --no-print-directory test-fuzz package >test-output/beside-e2e.log 2>&1 & beside=$$!; \
	  E2E_PART=shared tests/e2e/run.sh; e2e=$$?; \
	  wait $$beside; rest=$$?; cat test-output/beside-e2e.log; \
	  [ $$rest -eq 0 ] || echo "make test: the fuzz targets or the package failed (above)"; \
	  E2E_PART=alone tests/e2e/run.sh || e2e=1; \
	  [ $$e2e -eq 0 ] && [ $$rest -eq 0 ]
	@$(MAKE) --no-print-directory test-package

test-host:
	cd $(BUILD_TEST) && ctest --output-on-failure -j4

# The transfer and link tests under ThreadSanitizer alone (test-host runs them too).
test-tsan:
	cd $(BUILD_TEST) && ctest --output-on-failure -j4 -L tsan

# A short run of every fuzz target, after its kept crash inputs.
test-fuzz: fuzz-build
	cd $(BUILD_FUZZ) && ctest --output-on-failure -j4

fuzz: fuzz-build
	@fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# At least two workers: the suites are bound by the processor, and jest's own default (one fewer
# than the cores) would leave one of two cores idle.
test-web:
	cd web && npx tsc --noEmit && npx jest --ci --maxWorkers=$$(n=$$(nproc); [ $$n -gt 2 ] && echo $$((n - 1)) || echo 2)

test-e2e:
	tests/e2e/run.sh

test-package:
	tests/package/check.sh $(BUILD_RELEASE)/package/bryndlemar-desktop_*.deb $(BUILD_TEST)/tests/xwin

# Each executable file of bench/ is a benchmark; the others (sources, helpers) are skipped.
bench: test-build
	@for b in bench/*; do if [ -x "$$b" ] && [ -f "$$b" ]; then "$$b" || exit 1; fi; done

clean:
	rm -rf build web/dist test-output
