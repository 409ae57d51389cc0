# fish completion for inbox-count: its options, their values, and with --account the account
# names of the accounts file (read as text, nothing in it is run).

# The accounts file the command line names with --config (the last one), else
# $XDG_CONFIG_HOME/inbox-count/config.toml.
function __inbox_count_config
    set -l file (set -q XDG_CONFIG_HOME; and echo $XDG_CONFIG_HOME; or echo $HOME/.config)/inbox-count/config.toml
    set -l words (commandline -opc)
    for i in (seq (count $words))
        switch $words[$i]
            case --config
                set -q words[(math $i + 1)]; and set file $words[(math $i + 1)]
            case '--config=*'
                set file (string replace -- --config= '' $words[$i])
        end
    end
    string replace -r -- '^~/' "$HOME/" $file
end

# The NAME of each [accounts.NAME] table, bare or quoted.
function __inbox_count_accounts
    set -l file (__inbox_count_config)
    test -r "$file"; or return 0
    string replace -r -f -- '^\s*\[\s*accounts\s*\.\s*(?:"([^"]*)"|([A-Za-z0-9_-]+))\s*\]\s*(?:#.*)?$' '$1$2' <$file
end

complete -c inbox-count -f
complete -c inbox-count -l config -r -F -d 'accounts file'
complete -c inbox-count -l account -x -a '(__inbox_count_accounts)' -d 'account of the accounts file'
complete -c inbox-count -l auth -x -a 'login plain xoauth2 oauthbearer' -d 'how to sign in'
complete -c inbox-count -l status -d 'STATUS instead of SELECT'
complete -c inbox-count -l watch -d 'stay connected, print every change'
complete -c inbox-count -l interval -x -d 'with --watch: seconds between polls'
complete -c inbox-count -l liveness -x -d 'with --watch: seconds a silent connection stays fresh'
complete -c inbox-count -l connections -x -d 'with --watch: most IDLE connections'
complete -c inbox-count -l notify -d 'with --watch: desktop notifications'
complete -c inbox-count -l on-click -x -a '(__fish_complete_command)' -d 'with --notify: command run on a click'
complete -c inbox-count -l no-tooltip-messages -d 'Waybar tooltip without messages'
complete -c inbox-count -l format -x -a 'text json waybar i3blocks polybar' -d 'output format'
complete -c inbox-count -l show -x -a 'unseen total both' -d 'figure the bars show'
complete -c inbox-count -l hide-zero -d 'empty text while nothing is there'
complete -c inbox-count -l password-command -x -a '(__fish_complete_command)' -d 'command that prints the password'
complete -c inbox-count -l timeout -x -d 'seconds to wait for each step'
complete -c inbox-count -l list -d 'list the mailboxes'
complete -c inbox-count -l save-attachments -x -a '(__fish_complete_directories)' -d 'save attachments into a folder'
complete -c inbox-count -l message -x -d 'with --save-attachments: message number'
complete -c inbox-count -l help -d 'show the help'
complete -c inbox-count -l version -d 'show the version'
