# bash completion for inbox-count: its options, their values, and with --account the account
# names of the accounts file (read as text, nothing in it is run).

# The accounts file the command line names with --config (the last one before the cursor), else
# $XDG_CONFIG_HOME/inbox-count/config.toml.
_inbox_count_config() {
    local file=${XDG_CONFIG_HOME:-$HOME/.config}/inbox-count/config.toml i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == --config ]]; then
            if [[ ${COMP_WORDS[i + 1]} == = ]]; then
                file=${COMP_WORDS[i + 2]}
            else
                file=${COMP_WORDS[i + 1]}
            fi
        fi
    done
    [[ $file == "~/"* ]] && file=$HOME/${file#"~/"}
    printf '%s\n' "$file"
}

# The NAME of each [accounts.NAME] table, bare or quoted.
_inbox_count_accounts() {
    local file
    file=$(_inbox_count_config)
    [[ -r $file ]] || return 0
    sed -n -E 's/^[[:space:]]*\[[[:space:]]*accounts[[:space:]]*\.[[:space:]]*("([^"]*)"|([A-Za-z0-9_-]+))[[:space:]]*\][[:space:]]*(#.*)?$/\2\3/p' \
        -- "$file" 2>/dev/null
}

# The account names that start with $1, quoted for the shell. They are matched here rather than
# through compgen -W, which would expand what a name holds.
_inbox_count_account_names() {
    local name
    while IFS= read -r name; do
        [[ -n $name && $name == "$1"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
    done < <(_inbox_count_accounts)
}

_inbox_count() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    # --name=VALUE: bash splits it at '=' (COMP_WORDBREAKS).
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    COMPREPLY=()
    case $prev in
    --auth) mapfile -t COMPREPLY < <(compgen -W 'login plain xoauth2 oauthbearer' -- "$cur") ;;
    --format) mapfile -t COMPREPLY < <(compgen -W 'text json waybar i3blocks polybar' -- "$cur") ;;
    --show) mapfile -t COMPREPLY < <(compgen -W 'unseen total both' -- "$cur") ;;
    --account) _inbox_count_account_names "$cur" ;;
    --config)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    --save-attachments)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        ;;
    --password-command | --on-click) mapfile -t COMPREPLY < <(compgen -c -- "$cur") ;;
    --interval | --liveness | --connections | --timeout | --message) ;;
    *)
        [[ $cur == -* ]] || return 0
        mapfile -t COMPREPLY < <(compgen -W '--config --account --auth --status --watch --interval
            --liveness --connections --notify --on-click --no-tooltip-messages --format --show
            --hide-zero --password-command --timeout --list --save-attachments --message --help
            --version' -- "$cur")
        ;;
    esac
}
complete -F _inbox_count inbox-count
