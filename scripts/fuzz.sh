#!/usr/bin/env bash
# Runs the libFuzzer harnesses of the fuzz preset, each for a given time on a copy of its corpus, then merges
# what the run found back into fuzz/corpus/<harness> in minimised form (only inputs that add coverage).
#
#   scripts/fuzz.sh [-t seconds] [-j parallel] [-b] [harness ...]
#     -t  seconds per harness (default 600)
#     -j  harnesses run at once (default 1)
#     -b  build the fuzz preset first
#   no harness named: every fuzz_* binary of build/fuzz/fuzz
#
# Crashes, leaks and time-outs land in build/fuzz/findings/<harness>/ (never in the corpus); the script exits
# non-zero when any harness found one. Each harness's executions and coverage (edges, "cov:") are printed at
# the end and kept in build/fuzz/findings/<harness>/run.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
parallel=1
build=0
while getopts "t:j:bh" option; do
    case $option in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    b) build=1 ;;
    *)
        sed -n '2,13p' "$0"
        exit 2
        ;;
    esac
done
shift $((OPTIND - 1))

if ((build)); then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz --parallel "$parallel"
fi

bin=build/fuzz/fuzz
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
    for binary in "$bin"/fuzz_*; do
        [[ -f $binary && -x $binary ]] && harnesses+=("${binary##*/fuzz_}")
    done
fi
if ((${#harnesses[@]} == 0)); then
    echo "no harnesses in $bin: build the fuzz preset first (-b)" >&2
    exit 2
fi

# One harness: fuzz a scratch copy of the corpus, then merge the new inputs into the committed corpus.
fuzz_one() {
    local name=$1 binary=$bin/fuzz_$1
    local corpus=fuzz/corpus/$name findings=build/fuzz/findings/$name
    [[ -x $binary ]] || { echo "$name: no binary $binary" >&2; return 2; }
    rm -rf "$findings"
    mkdir -p "$corpus" "$findings/scratch" "$findings/artifacts"
    cp -a "$corpus/." "$findings/scratch/"
    local status=0
    # A generous -timeout: a slow input on a loaded machine is not a finding; a hang still is.
    "$binary" "$findings/scratch" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$findings/artifacts/" >"$findings/run.log" 2>&1 || status=$?
    # -merge keeps only inputs that add coverage to what the corpus already reaches.
    "$binary" -merge=1 "$corpus" "$findings/scratch" >"$findings/merge.log" 2>&1 || status=$?
    rm -rf "$findings/scratch"
    local executions edges
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$findings/run.log" | tail -n 1)
    edges=$(grep -o 'cov: [0-9]*' "$findings/run.log" | tail -n 1 | cut -d' ' -f2)
    printf '%-24s %12s executions %7s edges %5s corpus files%s\n' "$name" "${executions:-?}" "${edges:-?}" \
        "$(find "$corpus" -type f | wc -l)" "$( ((status)) && echo "  FINDING: see $findings" || true)"
    return "$status"
}
export -f fuzz_one
export bin seconds

printf '%s\n' "${harnesses[@]}" | xargs -P "$parallel" -I{} bash -c 'fuzz_one "$@"' _ {}
