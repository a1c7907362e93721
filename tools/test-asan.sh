#!/usr/bin/env bash
# The test suite against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer, run by the release interpreter of .venv.
#
# The sanitized build goes to build/asan-site (its own build tree in
# build/asan) and is put in front of site-packages with PYTHONPATH, so the
# normal install in .venv is left as it is. The sanitizer runtime is preloaded
# because the interpreter itself is not instrumented.
#
#   bash tools/test-asan.sh [pytest arguments]   (default: the whole tests/ dir)
set -euo pipefail
cd "$(dirname "$0")/.."

VPY=.venv/bin/python
SITE=$PWD/build/asan-site
[ -x "$VPY" ] || { echo "no $VPY: run make setup first" >&2; exit 1; }

start=$(date +%s)
echo "== building the sanitized extension into $SITE"
rm -rf "$SITE"
"$VPY" -m pip install --quiet --no-build-isolation --no-deps --upgrade \
  -Ccmake.define.TAVRIN_SANITIZE=ON -Cbuild-dir=build/asan --target "$SITE" .
so=$(ls "$SITE"/tavrin_strength/_tavrin_formula*.so)
undefined=$(nm -D --undefined-only "$so")
case "$undefined" in
  *__asan_init*) ;;
  *) echo "$so is not instrumented with AddressSanitizer" >&2; exit 1 ;;
esac
built=$(date +%s)

LIBASAN=$(gcc -print-file-name=libasan.so)
LIBUBSAN=$(gcc -print-file-name=libubsan.so)
[ -e "$LIBASAN" ] || { echo "libasan not found ($LIBASAN)" >&2; exit 1; }

# Leak checking is off: the interpreter keeps much alive at exit on purpose.
# The tests measure reference and memory growth themselves.
export LD_PRELOAD="$LIBASAN${LD_PRELOAD:+:$LD_PRELOAD}"
[ -e "$LIBUBSAN" ] && export LD_PRELOAD="$LD_PRELOAD:$LIBUBSAN"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
export PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}"
# Read by tests/test_reliability.py, which fails if another build was imported.
export TAVRIN_EXPECT_MODULE_DIR="$SITE/tavrin_strength"

echo "== the module imported under the sanitizers:"
imported=$("$VPY" -c 'import tavrin_strength._tavrin_formula as m; print(m.__file__)')
echo "$imported"
case "$imported" in
  "$SITE"/*) ;;
  *) echo "the sanitized build was not the one imported" >&2; exit 1 ;;
esac

# In parallel as make test runs them; the xdist workers inherit the preload and
# the options. Under the sanitizers every interpreter holds about 1 GB, and the
# loading and hostile tests start a dozen children at once: one worker for
# every 4 GB available, at most one a core. A -n given after the tests wins
# (-n 0: all in one process).
available_gb=$(( $(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) / 1048576 ))
workers=$(( available_gb / 4 ))
(( workers <= $(nproc) )) || workers=$(nproc)
(( workers >= 1 )) || workers=1

echo "== sanitized build took $((built - start)) s; running the tests (-n $workers, unless the arguments set it)"
# pytest's closing line (with its time) stays the last line of the output.
exec "$VPY" -m pytest -q -p no:cacheprovider -n "$workers" "${@:-tests}"
