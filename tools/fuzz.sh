#!/usr/bin/env bash
# Longer differential fuzzing of the module against the plain pandas reading.
#
#   bash tools/fuzz.sh [SECONDS] [libFuzzer options...]     (default: 60 s)
#   FUZZ_INPUTS=100000 FUZZ_PROCS=8 [FUZZ_SEED=1] bash tools/fuzz.sh
#
# With FUZZ_INPUTS, a given number of random inputs (the same draws as the
# atheris harness) run over FUZZ_PROCS processes, and the run reports inputs,
# disagreements and crashes (tests/fuzz/driver.py; each input replays alone
# by its number). Otherwise atheris runs for SECONDS:
# atheris is installed here only, into build/fuzz-site, and is not part of the
# locked environment. The corpus is kept in build/fuzz-corpus between runs and
# an input that makes the two disagree is saved in build/fuzz-artifacts/;
# replay it with
#   PYTHONPATH=build/fuzz-site .venv/bin/python tests/fuzz/harness.py FILE
# Where atheris cannot be installed or imported, the Hypothesis fuzzer of the
# suite runs instead, with random examples for about as long.
set -euo pipefail
cd "$(dirname "$0")/.."

VPY=.venv/bin/python
SECONDS_GIVEN=${1:-60}
shift || true
case "$SECONDS_GIVEN" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS] [libFuzzer options...]" >&2; exit 2 ;;
esac
[ -x "$VPY" ] || { echo "no $VPY: run make setup first" >&2; exit 1; }

if [ -n "${FUZZ_INPUTS:-}" ]; then
  exec "$VPY" tests/fuzz/driver.py --inputs "$FUZZ_INPUTS" --procs "${FUZZ_PROCS:-4}" \
    --seed "${FUZZ_SEED:-1}"
fi

SITE=build/fuzz-site
CORPUS=build/fuzz-corpus
ARTIFACTS=build/fuzz-artifacts
mkdir -p "$SITE" "$CORPUS" "$ARTIFACTS"

have_atheris() { PYTHONPATH="$SITE" "$VPY" -c 'import atheris' >/dev/null 2>&1; }

if ! have_atheris; then
  echo "== installing atheris into $SITE"
  "$VPY" -m pip install --quiet --disable-pip-version-check --target "$SITE" atheris ||
    echo "atheris did not install" >&2
fi

if have_atheris; then
  echo "== atheris for ${SECONDS_GIVEN} s (corpus $CORPUS)"
  exec env PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}" "$VPY" tests/fuzz/harness.py \
    -max_total_time="$SECONDS_GIVEN" -max_len=64 -len_control=0 -print_final_stats=1 \
    -artifact_prefix="$ARTIFACTS/" "$@" "$CORPUS"
fi

# About twenty examples a second.
EXAMPLES=$((SECONDS_GIVEN * 20))
echo "== atheris is not available: the Hypothesis fuzzer with $EXAMPLES random examples"
exec env TAVRIN_FUZZ_EXAMPLES="$EXAMPLES" TAVRIN_FUZZ_RANDOM=1 \
  "$VPY" -m pytest -q -p no:cacheprovider tests/test_fuzz.py
