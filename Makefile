# The README's commands. Each target installs what it needs and skips what is
# already done, quietly.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q
SYSTEM_PACKAGES := libarmadillo-dev libopenblas-dev libgtest-dev g++ make
SOURCES := $(shell git ls-files -co --exclude-standard core bindings python CMakeLists.txt pyproject.toml 2>/dev/null)
INSTALLED := $(VENV)/.drem-installed
CPP_BUILD := build/cpp

.PHONY: demo test test-cpp test-python install system bench sanitize sanitize-python stubs fuzz clean

demo: install
	$(PY) -m drem.demo

test: test-cpp test-python

test-python: install
	$(PY) -m pytest -q

test-cpp: system
	@cmake -S . -B $(CPP_BUILD) -DDREM_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(CPP_BUILD) -j2 >/dev/null
	ctest --test-dir $(CPP_BUILD) --output-on-failure

sanitize: system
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
sanitize-python: install
	@$(PIP) install --no-build-isolation --no-deps --upgrade --target $(SANITIZE_PY)/site \
	  -C build-dir=$(SANITIZE_PY)/build -C cmake.build-type=RelWithDebInfo \
	  -C cmake.define.DREM_SANITIZE=ON . >/dev/null
	DREM_SANITIZED=1 PYTHONPATH=$(SANITIZE_PY)/site PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  $(PY) -m pytest -q -p no:cacheprovider

# The reference stubs under tests/stubs, refreshed from the installed build
# (review the difference first: the stub test shows it).
stubs: install
	@for f in $$($(PY) -c 'import _drem, pathlib; print(pathlib.Path(_drem.__file__).parent / "_drem")')/*.pyi; do \
	  cp "$$f" tests/stubs/$$(basename "$$f").ref; done

# The fuzz tests with many more examples than `make test` runs.
fuzz: install
	DREM_HYPOTHESIS_PROFILE=long $(PY) -m pytest -q tests/test_fuzz.py

bench: install
	$(PY) benchmarks/bench.py
	$(PY) benchmarks/memory.py

install: $(INSTALLED)

system:
	@dpkg -s $(SYSTEM_PACKAGES) >/dev/null 2>&1 || { \
	  echo "Installing system packages: $(SYSTEM_PACKAGES)"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq $(SYSTEM_PACKAGES) >/dev/null; }

$(PY):
	$(PYTHON) -m venv $(VENV)

# Build requirements come from pyproject.toml; building without isolation keeps
# the CMake build directory, so a rebuild compiles only what changed.
$(INSTALLED): $(PY) $(SOURCES) | system
	@$(PIP) install cmake ninja $$($(PY) -c 'import tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
	@echo "Building and installing drem into $(VENV)"
	@$(PIP) install --no-build-isolation ".[test,plot,dask]"
	@touch $@

clean:
	rm -rf build $(VENV)
