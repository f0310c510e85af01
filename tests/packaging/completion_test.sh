#!/usr/bin/env bash
# The bash completion, sourced from the given file as bash would, with and without the
# bash-completion package's helpers loaded. `kill` offers the PIDs and ports of
# `vorlent list --json`, which a stand-in `vorlent` prints here, in shapes a real list can take
# and some it should not. With a fish and a zsh completion given, fish is asked the same
# questions, and zsh checks its file's syntax and that it defines the completion.
#   completion_test.sh <bash completion> [<fish completion> <zsh completion>]
set -uo pipefail
file=${1:?usage: completion_test.sh <bash completion> [<fish completion> <zsh completion>]}
fish_file=${2:-}
zsh_file=${3:-}
[[ -f $file ]] || { echo "FAIL: no completion file at $file"; exit 1; }

stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
cat >"$stub/vorlent" <<'STUB'
#!/bin/sh
[ "$1" = list ] && [ "$2" = --json ] || exit 2
case $STUB_LIST in
normal)
    printf '%s\n' '[{"bucket":"safe","command":"python3 -m pytest","members":[],"pid":4242,"ports":[],"ppid":1},{"bucket":"safe","command":"node vite --port 5173 \"pid\":99 \"ports\":[22]","members":[18],"pid":17,"ports":[5173,24678],"ppid":1},{"bucket":"review","command":"npm run dev","members":[],"pid":987654,"ports":[5173],"ppid":300}]' ;;
odd)
    printf '%s\n' '[{"pid":0,"ports":[0,65536,80]},{"pid":12345678901,"ports":[]},{"pid":77,"ports":[]}]' ;;
failing)
    printf '%s\n' '[{"pid":4242,"ports":[3000]}]'
    exit 1 ;;
table)
    printf 'PID    BUCKET  KIND    AGE  RAM  PROJECT  COMMAND\n4242   safe    pytest  2h   12 MB  shop  python3 -m pytest\n' ;;
empty) printf '[]\n' ;;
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
    "normal|vorlent |--help --version clean help kill list"
    "normal|vorlent --v|--version"
    "normal|vorlent list |--full --help --json --no-headers --safe"
    "normal|vorlent list --safe |--full --help --json --no-headers"
    "normal|vorlent list --json |--help --safe"
    "normal|vorlent list --full |--help --no-headers --safe"
    "normal|vorlent clean |--dry-run --help"
    "normal|vorlent clean --dry-run |--full --help --json --no-headers"
    "normal|vorlent kill |17 4242 987654 :24678 :5173"
    "normal|vorlent kill 4|4242"
    "normal|vorlent kill 4242 |17 987654 :24678 :5173"
    "normal|vorlent kill -|--help"
    "normal|vorlent kill :|24678 5173"
    "normal|vorlent kill :5|5173"
    "normal|vorlent kill 17 :5173 |4242 987654 :24678"
    "odd|vorlent kill |77 :80"
    "failing|vorlent kill |"
    "table|vorlent kill |"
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

# fish: the same lines, through fish's own `complete -C`, which prints each candidate with its
# description after a tab.
if [[ -n $fish_file ]]; then
    if [[ ! -f $fish_file ]]; then
        echo "FAIL: no fish completion at $fish_file"; failures=$((failures + 1))
    elif ! command -v fish >/dev/null; then
        echo "skip: fish is not installed"
    else
        fish_cases=(
            "normal|vorlent |clean help kill list"
            "normal|vorlent list --|--full --help --json --no-headers --safe"
            "normal|vorlent clean --d|--dry-run"
            "normal|vorlent kill |17 4242 987654 :24678 :5173"
            "odd|vorlent kill |77 :80"
            "failing|vorlent kill |"
            "table|vorlent kill |"
        )
        for entry in "${fish_cases[@]}"; do
            IFS='|' read -r shape line expected <<<"$entry"
            got=$(PATH="$stub:$PATH" STUB_LIST=$shape fish --no-config -c '
                source $argv[1]; complete -C "$argv[2]"' "$fish_file" "$line" |
                cut -f1 | sort | paste -sd' ')
            if [[ $got == "$expected" ]]; then
                echo "ok: [fish, $shape list] '$line' -> '$got'"
            else
                echo "FAIL: [fish, $shape list] '$line' offered '$got', expected '$expected'"
                failures=$((failures + 1))
            fi
        done
    fi
fi
if [[ -n $zsh_file ]]; then
    if [[ ! -f $zsh_file ]]; then
        echo "FAIL: no zsh completion at $zsh_file"; failures=$((failures + 1))
    elif ! command -v zsh >/dev/null; then
        echo "skip: zsh is not installed"
    elif [[ $(head -n1 "$zsh_file") != "#compdef vorlent" ]] || ! zsh -n "$zsh_file" ||
        ! zsh -fc 'autoload -Uz compinit && compinit -u -d "$1/zcompdump" &&
                   fpath=("${2:h}" $fpath) && autoload -Uz _vorlent && whence -w _vorlent' \
                   _ "$stub" "$zsh_file" >/dev/null; then
        echo "FAIL: the zsh completion does not load"; failures=$((failures + 1))
    else
        echo "ok: the zsh completion loads"
        # What kill offers, with zsh's completion builtins standing in: compadd prints the
        # words of the array it is given.
        zsh_cases=(
            "normal|17 4242 987654 :24678 :5173"
            "odd|77 :80"
            "failing|"
            "table|"
        )
        for entry in "${zsh_cases[@]}"; do
            IFS='|' read -r shape expected <<<"$entry"
            got=$(PATH="$stub:$PATH" STUB_LIST=$shape zsh -fc '
                fpath=("${1:h}" $fpath); autoload -Uz _vorlent
                _describe() { :; }; _arguments() { :; }
                compadd() { local name=${@[-1]}; print -l -- ${(P)name}; }
                words=(vorlent kill ""); CURRENT=3; _vorlent
                words=(vorlent kill ""); CURRENT=3; _vorlent_targets' _ "$zsh_file" |
                sort | paste -sd' ')
            if [[ $got == "$expected" ]]; then
                echo "ok: [zsh, $shape list] 'vorlent kill ' -> '$got'"
            else
                echo "FAIL: [zsh, $shape list] 'vorlent kill ' offered '$got', expected '$expected'"
                failures=$((failures + 1))
            fi
        done
    fi
fi
((failures == 0)) || { echo "$failures completion case(s) failed"; exit 1; }
echo "completion checks passed"
