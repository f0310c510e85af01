# fish completion for vorlent

# The PIDs and :PORTs of the candidates that `vorlent list --json` prints. A list that fails,
# takes too long, or is not a JSON array offers nothing.
function __vorlent_targets
    set -l program (commandline -opc)[1]
    set -q program[1]; or set program vorlent
    set -l json (timeout 10 $program list --json </dev/null 2>/dev/null); or return
    string match -q -- '[*' "$json"; or return
    # Keys are matched with their quotes, which a string's own quotes never are in JSON.
    string match -rag -- '"pid":([1-9][0-9]{0,9})[,}]' "$json"
    for ports in (string match -rag -- '"ports":\[([0-9,]*)\]' "$json")
        for port in (string split -n , -- $ports | string match -r -- '^[1-9][0-9]{0,4}$')
            test $port -le 65535; and echo :$port
        end
    end | sort -u
end

set -l commands list clean kill help
complete -c vorlent -f
complete -c vorlent -n "not __fish_seen_subcommand_from $commands" -a list -d 'Scan and print stray candidates'
complete -c vorlent -n "not __fish_seen_subcommand_from $commands" -a clean -d 'Kill what "Clean all" would sweep'
complete -c vorlent -n "not __fish_seen_subcommand_from $commands" -a kill -d 'Kill candidates by PID or :PORT'
complete -c vorlent -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the usage'
complete -c vorlent -n "not __fish_seen_subcommand_from $commands" -l help -d 'Show the usage'
complete -c vorlent -n "not __fish_seen_subcommand_from $commands" -l version -d 'Show the version'

complete -c vorlent -n "__fish_seen_subcommand_from list" -l safe -d 'Only the safe bucket'
complete -c vorlent -n "__fish_seen_subcommand_from list clean" -l json -d 'The rows as one JSON array'
complete -c vorlent -n "__fish_seen_subcommand_from list clean" -l no-headers -d 'The table without its header line'
complete -c vorlent -n "__fish_seen_subcommand_from list clean" -l full -d 'Commands whole'
complete -c vorlent -n "__fish_seen_subcommand_from clean" -l dry-run -d 'Print what clean would end, end nothing'
complete -c vorlent -n "__fish_seen_subcommand_from list clean kill" -s h -l help -d 'Show the help of the command'
complete -c vorlent -n "__fish_seen_subcommand_from kill" -a "(__vorlent_targets)" -d 'Candidate'
