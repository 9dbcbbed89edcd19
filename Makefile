# The README's commands. Each target installs what it needs and skips what is
# already done, saying what it does while it works.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q
# What drem builds against; the C++ tests need GoogleTest besides.
SYSTEM_PACKAGES := libarmadillo-dev libopenblas-dev g++ make
TEST_SYSTEM_PACKAGES := $(SYSTEM_PACKAGES) libgtest-dev
SOURCES := $(shell git ls-files -co --exclude-standard core bindings python CMakeLists.txt pyproject.toml 2>/dev/null)
# Installed with the extras the demo needs, or with those every test needs.
DEMO_STAMP := $(VENV)/.drem-demo
TEST_STAMP := $(VENV)/.drem-test
BUILD_LOG := build/install.log
CPP_BUILD := build/cpp

.PHONY: demo test test-cpp test-python test-browser install system test-system browser-system \
	python-packages bench sanitize sanitize-python stubs fuzz clean

demo: $(DEMO_STAMP)
	$(PY) -m drem.demo

test: test-cpp test-python

test-python: $(TEST_STAMP)
	$(PY) -m pytest -q -m "not browser"

# The interactive report opened in headless Chromium: Debian's chromium and its
# driver, and Selenium, installed first.
BROWSER_PACKAGES := chromium chromium-driver
test-browser: $(TEST_STAMP) browser-system
	@$(PY) -c "import selenium" 2>/dev/null || { echo "Installing Selenium with pip"; \
	  $(PIP) install $$($(PY) -c 'import tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["browser"]))'); }
	$(PY) -m pytest -q -m browser tests/test_report_browser.py

browser-system:
	@$(MAKE) --no-print-directory system SYSTEM_PACKAGES="$(BROWSER_PACKAGES)"

test-cpp: test-system
	@echo "Building the C++ tests (log: build/cpp.log)"
	@mkdir -p build; cmake -S . -B $(CPP_BUILD) -DDREM_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Release >build/cpp.log 2>&1 \
	  && cmake --build $(CPP_BUILD) -j2 >>build/cpp.log 2>&1 || { tail -40 build/cpp.log; exit 1; }
	ctest --test-dir $(CPP_BUILD) --output-on-failure

sanitize: test-system
	@cmake -S . -B build/sanitize -DDREM_CPP_TESTS=ON -DDREM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build/sanitize -j2 >/dev/null
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/sanitize --output-on-failure

# The extension itself built with AddressSanitizer and UBSan, installed apart
# from .venv, and the Python tests run against it. The sanitizer runtime must
# be loaded before the interpreter's own libraries, hence LD_PRELOAD, and with
# it the C++ runtime, whose exception throwing it intercepts (the interpreter
# itself does not load it). Python's allocator steps aside so that its objects
# are checked too. Leak checking is off: the interpreter keeps memory until exit.
SANITIZE_PY := build/sanitize-python
sanitize-python: $(TEST_STAMP)
	@$(PIP) install --no-build-isolation --no-deps --upgrade --target $(SANITIZE_PY)/site \
	  -C build-dir=$(SANITIZE_PY)/build -C cmake.build-type=RelWithDebInfo \
	  -C cmake.define.DREM_SANITIZE=ON . >/dev/null
	DREM_SANITIZED=1 PYTHONPATH=$(SANITIZE_PY)/site PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  $(PY) -m pytest -q -p no:cacheprovider -m "not browser"

# The reference stubs under tests/stubs, refreshed from the installed build
# (review the difference first: the stub test shows it).
stubs: $(TEST_STAMP)
	@for f in $$($(PY) -c 'import _drem, pathlib; print(pathlib.Path(_drem.__file__).parent / "_drem")')/*.pyi; do \
	  cp "$$f" tests/stubs/$$(basename "$$f").ref; done

# The fuzz tests with many more examples than `make test` runs.
fuzz: $(TEST_STAMP)
	DREM_HYPOTHESIS_PROFILE=long $(PY) -m pytest -q tests/test_fuzz.py

bench: $(TEST_STAMP)
	$(PY) benchmarks/bench.py
	$(PY) benchmarks/memory.py

install: $(TEST_STAMP)

system:
	@dpkg -s $(SYSTEM_PACKAGES) >/dev/null 2>&1 || { \
	  echo "Installing system packages with apt-get: $(SYSTEM_PACKAGES)"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $(SYSTEM_PACKAGES) >/dev/null \
	  && echo "System packages installed"; }

test-system:
	@$(MAKE) --no-print-directory system SYSTEM_PACKAGES="$(TEST_SYSTEM_PACKAGES)"

$(PY):
	$(PYTHON) -m venv $(VENV)

# The Python packages drem is built with and runs with, with the extras given
# (EXTRAS, read from pyproject.toml), installed before drem itself.
EXTRAS ?= plot
python-packages: | $(PY)
	@echo "Installing Python packages (build tools, numpy, pandas and the extras $(EXTRAS)) with pip"
	@$(PIP) install cmake ninja $$($(PY) -c 'import sys, tomllib; p = tomllib.load(open("pyproject.toml", "rb")); \
	  extras = [e for e in sys.argv[1].split(",") if e]; \
	  print(" ".join(p["build-system"]["requires"] + p["project"]["dependencies"] \
	                 + [r for e in extras for r in p["project"]["optional-dependencies"][e]]))' "$(EXTRAS)")
	@echo "Python packages installed"

# drem compiled and installed into .venv, showing each C++ file as it is compiled
# (the whole compiler output goes to build/install.log). The system packages and
# the Python packages are fetched at the same time. Building without isolation
# keeps the CMake build directory, so a rebuild compiles only what changed.
define install_drem
	@$(MAKE) --no-print-directory -j2 system python-packages SYSTEM_PACKAGES="$(2)" EXTRAS="$(1)"
	@mkdir -p build
	@echo "Compiling drem's C++ kernel and its two extension modules (a minute or two)"
	@set -o pipefail; $(PY) -m pip --disable-pip-version-check install -v --no-build-isolation --no-deps . 2>&1 | tee $(BUILD_LOG) \
	  | sed -nuE 's#^ *\[([0-9]+/[0-9]+)\] Building CXX object .*/([^ /]+/[^ /]+)\.o$$#  [\1] \2#p' \
	  || { echo "The build failed; the end of $(BUILD_LOG):"; tail -40 $(BUILD_LOG); exit 1; }
	@echo "drem installed into $(VENV)"
endef

DEMO_EXTRAS := plot,report
$(DEMO_STAMP): $(SOURCES) | $(PY)
	$(call install_drem,$(DEMO_EXTRAS),$(SYSTEM_PACKAGES))
	@touch $@

TEST_EXTRAS := test,plot,dask,report
$(TEST_STAMP): $(SOURCES) | $(PY)
	$(call install_drem,$(TEST_EXTRAS),$(TEST_SYSTEM_PACKAGES))
	@touch $@ $(DEMO_STAMP)

clean:
	rm -rf build $(VENV)
