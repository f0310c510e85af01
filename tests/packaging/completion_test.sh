#!/usr/bin/env bash
# The bash completion, sourced from the given file as bash would, with and without the
# bash-completion package's helpers loaded. `kill` offers the PIDs of `vorlent list`, which a
# stand-in `vorlent` prints here, in shapes a real list can take and some it should not.
#   completion_test.sh <completion file>
set -uo pipefail
file=${1:?usage: completion_test.sh <completion file>}
[[ -f $file ]] || { echo "FAIL: no completion file at $file"; exit 1; }

stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
cat >"$stub/vorlent" <<'STUB'
#!/bin/sh
[ "$1" = list ] || exit 2
case $STUB_LIST in
normal)
    printf 'PID    BUCKET   KIND    AGE  RAM     PROJECT  COMMAND\n'
    printf '4242   safe     pytest  2h   12 MB   shop     python3 -m pytest\n'
    printf '17     safe\360\237\224\222  vite    1d   80 MB   web      node vite --port 5173\n'
    printf '987654 review   npm     5m   1 MB    \342\200\224        npm run dev 31337\n' ;;
odd)
    printf 'PID    BUCKET  KIND  AGE  RAM  PROJECT  COMMAND\n'
    printf ' 55    safe    x\n0 safe x\nabc safe x\n12345678901 safe x\n\n77\tsafe  tab\n' ;;
failing)
    printf 'PID    BUCKET  KIND  AGE  RAM  PROJECT  COMMAND\n4242   safe    pytest\n'
    exit 1 ;;
headless)
    printf '4242   safe    pytest  2h   12 MB   shop     python3 -m pytest\n' ;;
empty) ;;
esac
STUB
chmod +x "$stub/vorlent"

failures=0
# complete LOAD_HELPERS LIST_SHAPE WORD...: what the completion offers for the words (the last
# one is being typed), one per line, sorted.
complete_words() {
    local helpers=$1 shape=$2
    shift 2
    PATH="$stub:$PATH" STUB_LIST=$shape bash --norc --noprofile -c '
        helpers=$1 file=$2; shift 2
        if [[ $helpers == yes ]]; then source /usr/share/bash-completion/bash_completion; fi
        source "$file"
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _vorlent vorlent "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$helpers" "$file" "$@"
}

helper_modes=(no)
[[ -f /usr/share/bash-completion/bash_completion ]] && helper_modes+=(yes)
# shape | words | expected (space separated, sorted)
cases=(
    "normal|vorlent c|clean"
    "normal|vorlent |clean help kill list"
    "normal|vorlent list |--safe"
    "normal|vorlent list --safe |"
    "normal|vorlent kill |17 4242 987654"
    "normal|vorlent kill 4|4242"
    "normal|vorlent kill 4242 |"
    "odd|vorlent kill |77"
    "failing|vorlent kill |"
    "headless|vorlent kill |"
    "empty|vorlent kill |"
)
for helpers in "${helper_modes[@]}"; do
    for entry in "${cases[@]}"; do
        IFS='|' read -r shape line expected <<<"$entry"
        read -ra words <<<"$line"
        [[ $line == *" " ]] && words+=("")
        got=$(complete_words "$helpers" "$shape" "${words[@]}" | paste -sd' ')
        got=${got%% }
        if [[ $got == "$expected" ]]; then
            echo "ok: [$helpers helpers, $shape list] '$line' -> '$got'"
        else
            echo "FAIL: [$helpers helpers, $shape list] '$line' offered '$got', expected '$expected'"
            failures=$((failures + 1))
        fi
    done
done
((failures == 0)) || { echo "$failures completion case(s) failed"; exit 1; }
echo "completion checks passed"
