# Every target sets up what it needs: a virtual environment in .venv with the
# locked dependencies and this package built and installed into it.

SHELL := /bin/bash
VENV := .venv
VPY := $(VENV)/bin/python
LOCK := requirements/lock.txt
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml

# Python 3.13: PYTHON if given, else python3.13 on PATH if it runs, else pyenv's.
PYTHON ?= $(shell \
  if python3.13 -c 'import sys' >/dev/null 2>&1; then command -v python3.13; \
  else ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1; fi)

.PHONY: all setup test test-talib test-asan test-tsan test-faults demo bench fuzz clean

all: test

$(VENV)/.deps: $(LOCK)
	@test -n "$(PYTHON)" || { echo "Python 3.13 not found: run make PYTHON=/path/to/python3.13" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet -r $(LOCK)
	touch $@

$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps .
	$(VPY) -m pip check
	touch $@

setup: $(VENV)/.installed

# In parallel, one worker a core (pyproject's addopts keep the tests that
# start children of their own in one worker). PYTEST_ARGS adds to it, e.g.
# PYTEST_ARGS="-n 0" for one process.
test: setup
	$(VPY) -m pytest -q -n auto $(PYTEST_ARGS)

# The same stack plus TA-Lib in environments of their own, one a release:
# the pinned one (requirements/talib.txt, .venv-talib) and the newest on the
# registry (requirements/talib-newest.txt, .venv-talib-newest). pandas_ta
# then takes its ATR from TA-Lib. Runs the kernel, guard and differential
# tests in each.
TALIB_VENVS := .venv-talib .venv-talib-newest
TALIB_TESTS := tests/kernels tests/libraries tests/test_talib.py tests/test_fuzz.py \
  tests/test_reliability.py tests/test_hostile.py tests/enrichment/test_native_indicators.py \
  tests/streams/test_stream_revisions.py

.venv-%/.deps: $(LOCK) requirements/%.txt
	@test -n "$(PYTHON)" || { echo "Python 3.13 not found: run make PYTHON=/path/to/python3.13" >&2; exit 1; }
	$(PYTHON) -m venv $(@D)
	$(@D)/bin/python -m pip install --quiet --upgrade pip
	$(@D)/bin/python -m pip install --quiet -r $(LOCK) -r requirements/$*.txt
	touch $@

.venv-%/.installed: .venv-%/.deps $(SOURCES)
	$(@D)/bin/python -m pip install --quiet --no-build-isolation --no-deps .
	$(@D)/bin/python -m pip check
	touch $@

# Keeps the environments' stamps: make treats a pattern's intermediate files
# as disposable otherwise.
.PRECIOUS: .venv-%/.deps .venv-%/.installed

test-talib: $(TALIB_VENVS:%=%/.installed)
	@for venv in $(TALIB_VENVS); do \
	  echo "== $$venv: TA-Lib $$($$venv/bin/python -c 'import talib; print(talib.__version__)')"; \
	  $$venv/bin/python -m pytest -q -n auto $(TALIB_TESTS) $(PYTEST_ARGS) || exit 1; \
	done

demo: setup
	$(VPY) examples/demo.py

# The suite again, with the extension built under AddressSanitizer and
# UndefinedBehaviorSanitizer and run by the release interpreter.
test-asan: setup
	bash tools/test-asan.sh

# What runs on native threads (the pool, the universe call, one big table's
# families side by side, calls from several Python threads) with the
# extension built under ThreadSanitizer. Not part of CI: one run after a
# change to the pool or to what its workers touch.
test-tsan: setup
	bash tools/test-tsan.sh

# Fails each allocation of a call in turn, Python's and C's, and checks every
# outcome (tools/faults/run.py says what is checked). FAULTS_ARGS adds to it,
# e.g. FAULTS_ARGS="--every 7" for every 7th point.
FAULTS_LIB := build/faults/libfailmalloc.so
$(FAULTS_LIB): tools/faults/failmalloc.c $(VENV)/.deps
	mkdir -p $(dir $@)
	$(CC) -O2 -shared -fPIC -Wall -Wextra \
	  -I"$$($(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" $< -o $@

test-faults: setup $(FAULTS_LIB)
	LD_PRELOAD=$(CURDIR)/$(FAULTS_LIB) OPENBLAS_NUM_THREADS=1 $(VPY) tools/faults/run.py $(FAULTS_ARGS)

# Also times the whole call with each TA-Lib release installed.
bench: setup $(TALIB_VENVS:%=%/.installed)
	$(VPY) benchmarks/bench.py

# Longer differential fuzzing, outside the suite: atheris for FUZZ_SECONDS,
# or FUZZ_INPUTS random inputs over FUZZ_PROCS processes, e.g.
#   make fuzz FUZZ_INPUTS=100000 FUZZ_PROCS=8
# then STREAM_SEQUENCES generated sequences of stream calls (the suite runs
# 3,000), over FUZZ_PROCS processes.
FUZZ_SECONDS ?= 60
FUZZ_PROCS ?= 4
STREAM_SEQUENCES ?= 30000
fuzz: setup
	FUZZ_INPUTS="$(FUZZ_INPUTS)" FUZZ_PROCS="$(FUZZ_PROCS)" bash tools/fuzz.sh $(FUZZ_SECONDS)
	TAVRIN_STREAM_SEQUENCES=$(STREAM_SEQUENCES) $(VPY) -m pytest -q -p no:cacheprovider -n $(FUZZ_PROCS) \
	  tests/streams/test_stream_sequences.py

clean:
	rm -rf build $(VENV) $(TALIB_VENVS)
