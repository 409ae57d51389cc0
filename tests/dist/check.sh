#!/usr/bin/env bash
# check.sh CHECK WORK BUILD PROGRAM: checks of inbox-count's man pages, completions and user unit
# as they are installed.
#
#   install  cmake --install of BUILD into WORK/prefix (what the other checks read), and of its
#            tool component alone into WORK/tool: each file where its reader looks, the unit
#            naming the program by its installed path
#   unit     systemd-analyze verify of the installed unit (skipped without systemd)
#   man      man -l renders each page, without a warning from man or groff -man -ww -z
#   bash, zsh, fish
#            a table of command lines, each completed by the installed completion in its own
#            shell (skipped where the shell is not installed; under CI=true that fails)
#   options  every option of PROGRAM --help is in the man page and in each completion, and
#            nothing else; the values of --auth, --format and --show that PROGRAM takes are the
#            ones each completion offers, and the man page has an entry for each method and format
#
# Exit status 77: skipped, with the reason on standard output.
set -euo pipefail
check=$1 build=$3 program=$4
work=$(mkdir -p "$2" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
share=$prefix/share
zsh_dir=$(sed -n 's/^ID_ZSH_COMPLETION_DIR:STRING=//p' "$build/CMakeCache.txt")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  command -v "$1" >/dev/null && return 0
  if [ "${CI:-}" = "true" ] && [ "$1" != systemd-analyze ]; then
    fail "$1 is not installed (scripts/setup.sh installs it)"
  fi
  echo "SKIPPED: $1 is not installed here"
  exit 77
}

check_install() {
  rm -rf "$prefix" "$work/tool"
  mkdir -p "$work"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
  cmake --install "$build" --prefix "$work/tool" --component tool >"$work/install-tool.log"
  local file
  for file in share/man/man1/inbox-count.1.gz share/man/man5/inbox-count.toml.5.gz \
    share/bash-completion/completions/inbox-count "$zsh_dir/_inbox-count" \
    share/fish/vendor_completions.d/inbox-count.fish lib/systemd/user/inbox-count.service; do
    [ -s "$work/tool/$file" ] || fail "the tool component has no $file"
    [ -s "$prefix/$file" ] || fail "the install has no $file"
  done
  local exec
  exec=$(sed -n 's/^ExecStart=//p' "$work/tool/lib/systemd/user/inbox-count.service")
  [ "$exec" = "$work/tool/bin/inbox-count --watch --notify" ] || fail "the unit starts: $exec"
  [ -x "$prefix/bin/inbox-count" ] || fail "the install has no bin/inbox-count"
}

check_unit() {
  need systemd-analyze
  local unit=$prefix/lib/systemd/user/inbox-count.service
  # A user manager of its own for the check, and the man pages the unit names from the install.
  mkdir -p -m 700 "$work/runtime"
  local out man=--man=yes
  command -v man >/dev/null || man=--man=no
  out=$(XDG_RUNTIME_DIR=$work/runtime MANPATH=$share/man systemd-analyze --user verify $man "$unit" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  grep -qx 'PartOf=graphical-session.target' "$unit" || fail "the unit is not part of the session"
  grep -qx 'After=graphical-session.target' "$unit" || fail "the unit is not after the session"
  grep -qx 'WantedBy=graphical-session.target' "$unit" || fail "nothing wants the unit"
  grep -qx 'Restart=on-failure' "$unit" || fail "the unit is not restarted on failure"
}

# man_text PAGE: the page as man shows it, wide enough that no option's line is broken.
man_text() {
  MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$1"
}

check_man() {
  need man
  need groff
  local page warnings
  for page in "$share/man/man1/inbox-count.1.gz" "$share/man/man5/inbox-count.toml.5.gz"; do
    man_text "$page" | grep -q '^NAME' || fail "man -l shows no NAME in $page"
    warnings=$(zcat "$page" | groff -man -ww -z 2>&1) || fail "groff: $warnings"
    [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns on $page: $warnings"
  done
  local text section
  text=$(man_text "$share/man/man1/inbox-count.1.gz")
  for section in SYNOPSIS OPTIONS FORMATS 'EXIT STATUS' EXAMPLES; do
    grep -qx "$section" <<<"$text" || fail "inbox-count(1) has no $section"
  done
  for example in custom/mail 'interval=persist' 'type = custom/script' \
    'systemctl --user enable --now inbox-count'; do
    grep -qF -- "$example" <<<"$text" || fail "inbox-count(1) has no example with $example"
  done
  text=$(man_text "$share/man/man5/inbox-count.toml.5.gz")
  for key in host port user auth password_command mailboxes notify interval liveness \
    connections timeout; do
    grep -qE "^       $key \(" <<<"$text" || fail "inbox-count.toml(5) has no key $key"
  done
  grep -q 'password.*refused' <<<"$text" || fail "inbox-count.toml(5) does not refuse password"
}

# complete_in SHELL LINE: what the installed completion offers at the end of LINE, one a line,
# as the words typed would stand (a shell's quoting removed, fish's --name= before the value too).
complete_in() {
  case $1 in
  bash)
    bash --norc --noprofile -c '
      source "$1"
      line=$2
      # The words as bash splits them: at blanks and after --name at "=" (COMP_WORDBREAKS).
      words=()
      for part in $line; do
        if [[ $part == --*=* ]]; then
          words+=("${part%%=*}" "=")
          [[ -n ${part#*=} ]] && words+=("${part#*=}")
        else
          words+=("$part")
        fi
      done
      [[ $line == *" " ]] && words+=("")
      COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1))
      COMP_LINE=$line COMP_POINT=${#line}
      _inbox_count
      printf "%s\n" "${COMPREPLY[@]}"' - "$share/bash-completion/completions/inbox-count" "$2"
    ;;
  # A pseudo-terminal that never shows the end mark fails this line, not the whole test.
  zsh) timeout 30 zsh "$here/zsh-complete.zsh" "$prefix/$zsh_dir" "$2" ;;
  fish)
    # fish loads the completion itself from the prefix's share (on XDG_DATA_DIRS) once the
    # program is on PATH; a home of the check's own keeps a user's completions out.
    mkdir -p "$own/home"
    HOME=$own/home XDG_DATA_HOME=$own/home/.local/share XDG_DATA_DIRS=$share:/usr/share \
      PATH=$prefix/bin:$PATH fish -c 'complete -C$argv[1]' "$2" |
      cut -f1 | sed -E 's/^--[a-z-]+=//'
    ;;
  esac | sed -E 's/\\(.)/\1/g' | sort -u
}

# Each line: what is typed, then what must be offered, each after a "|".
completion_cases() {
  cat <<CASES
inbox-count --for|--format
inbox-count --no-|--no-tooltip-messages
inbox-count --hide-zero --wat|--watch
inbox-count --auth |login|plain|xoauth2|oauthbearer
inbox-count --format=|text|json|waybar|i3blocks|polybar
inbox-count --show |unseen|total|both
inbox-count --account |work|my home|x\$(touch $own/ran)
inbox-count --account w|work
inbox-count --config $own/other.toml --account |solo
inbox-count --config=$own/other.toml --account=|solo
CASES
}

# The accounts files the table reads. A name that holds a command substitution shows whether
# anything in the file is run: it would make $own/ran.
write_accounts() {
  rm -rf "$own"
  mkdir -p "$own/config/inbox-count"
  cat >"$own/config/inbox-count/config.toml" <<TOML
[accounts.work]
host = "imap.example.org"
user = "ann"
  [ accounts . "my home" ]   # a quoted name
[accounts."x\$(touch $own/ran)"]
[accounts.work.folders]
[other.table]
TOML
  printf '[accounts.solo]\nhost = "h"\n' >"$own/other.toml"
}

check_completion() {
  need "$1"
  local line expected got failed=0
  while IFS='|' read -r line expected; do
    expected=$(tr '|' '\n' <<<"$expected" | sort -u)
    got=$(complete_in "$1" "$line")
    if [ "$got" != "$expected" ]; then
      echo "$1: '$line' offers [$(echo $got)], not [$(echo $expected)]" >&2
      failed=1
    fi
  done < <(completion_cases)
  [ ! -e "$own/ran" ] || fail "$1 ran a command from the accounts file"
  [ $failed -eq 0 ] || fail "$1 completes the lines above wrongly"
}

check_bash() { check_completion bash; }
check_zsh() { check_completion zsh; }
check_fish() { check_completion fish; }

# options_of SOURCE: the long options SOURCE lists, one a line, sorted.
options_of() {
  case $1 in
  help) "$program" --help | sed -n -E 's/^  (--[a-z][a-z-]*).*/\1/p' ;;
  man) man_text "$share/man/man1/inbox-count.1.gz" |
    sed -n -E '/^OPTIONS$/,/^[A-Z]/s/^       (--[a-z][a-z-]*).*/\1/p' ;;
  *) complete_in "$1" 'inbox-count --' ;;
  esac | sort -u
}

# values_of OPTION: the values OPTION takes, one a line, sorted, from the program's own refusal
# of another one ("... (text, json, waybar, i3blocks or polybar)").
values_of() {
  { "$program" "$1" not-a-value host 993 user </dev/null 2>&1 >/dev/null || true; } |
    sed -n -E '1s/.*\((.*)\)$/\1/p' | sed -E 's/,? or /\n/; s/, /\n/g' | sort -u
}

# The values of --auth, --format and --show that the program takes are the ones each completion
# offers; the man page has an entry for each method (under --auth) and each format (FORMATS).
check_values() {
  local option accepted shell listed
  for option in --auth --format --show; do
    accepted=$(values_of "$option")
    [ -n "$accepted" ] || fail "$program names no values for $option"
    for shell in bash zsh fish; do
      listed=$(complete_in "$shell" "inbox-count $option ")
      [ "$listed" = "$accepted" ] ||
        fail "$shell offers [$(echo $listed)] for $option, which takes [$(echo $accepted)]"
    done
  done
  local text
  text=$(man_text "$share/man/man1/inbox-count.1.gz")
  listed=$(sed -n -E '/^       --auth /,/^       --/s/^           ([a-z0-9]+)$/\1/p' <<<"$text" | sort -u)
  [ "$listed" = "$(values_of --auth)" ] || fail "the man page's methods are [$(echo $listed)]"
  listed=$(sed -n -E '/^FORMATS$/,/^[A-Z]/s/^       ([a-z0-9]+)$/\1/p' <<<"$text" | sort -u)
  [ "$listed" = "$(values_of --format)" ] || fail "the man page's formats are [$(echo $listed)]"
}

check_options() {
  need man
  local help source listed
  help=$(options_of help)
  [ -n "$help" ] || fail "no option in $program --help"
  local expected
  expected=$(sed '/^$/d' <<<"$help" | sort -u)
  for source in man bash zsh fish; do
    [ "$source" = man ] || need "$source"
    listed=$(options_of "$source")
    if [ "$listed" != "$expected" ]; then
      fail "the options of $source differ from --help:" \
        "$(diff <(echo "$expected") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
    fi
  done
  check_values
}

# The completions read the check's own accounts file (each check has a folder of its own, since
# they run side by side), never the user's.
own=$work/$check
write_accounts
export XDG_CONFIG_HOME=$own/config
case $check in
install | unit | man | bash | zsh | fish | options) "check_$check" ;;
*) fail "unknown check $check" ;;
esac
