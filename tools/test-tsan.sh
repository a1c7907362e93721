#!/usr/bin/env bash
# The tests of what runs on native threads (the pool, a universe in one call,
# one big table's families side by side, the module called from several
# Python threads) against the extension built with ThreadSanitizer, run by the
# release interpreter of .venv.
#
# As tools/test-asan.sh: the build goes to build/tsan-site and is put in front
# of site-packages with PYTHONPATH; the runtime is preloaded because the
# interpreter is not instrumented. Only the extension's own accesses are
# watched; the interpreter's locks (the GIL) are pthread calls, which the
# runtime sees, so a worker touching what the caller also touches without
# the pool's hand-over is reported.
#
#   bash tools/test-tsan.sh [pytest arguments]   (default: the thread tests)
set -euo pipefail
cd "$(dirname "$0")/.."

VPY=.venv/bin/python
SITE=$PWD/build/tsan-site
[ -x "$VPY" ] || { echo "no $VPY: run make setup first" >&2; exit 1; }

echo "== building the thread-sanitized extension into $SITE"
rm -rf "$SITE"
"$VPY" -m pip install --quiet --no-build-isolation --no-deps --upgrade \
  -Ccmake.define.TAVRIN_SANITIZE_THREADS=ON -Cbuild-dir=build/tsan --target "$SITE" .
so=$(ls "$SITE"/tavrin_strength/_tavrin_formula*.so)
case "$(nm -D --undefined-only "$so")" in
  *__tsan_init*) ;;
  *) echo "$so is not instrumented with ThreadSanitizer" >&2; exit 1 ;;
esac

LIBTSAN=$(gcc -print-file-name=libtsan.so)
[ -e "$LIBTSAN" ] || { echo "libtsan not found ($LIBTSAN)" >&2; exit 1; }
export LD_PRELOAD="$LIBTSAN${LD_PRELOAD:+:$LD_PRELOAD}"
# A report fails the run; the interpreter's own races are not ours to judge
# and are outside the instrumented code.
# die_after_fork=0: the fork tests start a pool in a forked child, which the
# runtime otherwise refuses outright.
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:report_signal_unsafe=0:die_after_fork=0${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}"
export TAVRIN_EXPECT_MODULE_DIR="$SITE/tavrin_strength"

imported=$("$VPY" -c 'import tavrin_strength._tavrin_formula as m; print(m.__file__)')
case "$imported" in
  "$SITE"/*) ;;
  *) echo "the sanitized build was not the one imported ($imported)" >&2; exit 1 ;;
esac

# The forked child's test of worker processes is left out by default: each
# of its processes imports the libraries under the runtime, which outlasts
# the test's limit, and it watches processes, not threads.
if (( $# == 0 )); then
  set -- tests/core tests/scoring/test_table_pass.py tests/module/test_threads.py tests/universes/test_many.py \
    --deselect tests/universes/test_many.py::test_a_forked_child_computes_quietly_and_exit_leaves_no_semaphores
fi
exec "$VPY" -m pytest -q -p no:cacheprovider -n 4 "$@"
