#!/usr/bin/env zsh
# zsh-complete.zsh DIR LINE: the words zsh's completion system offers at the end of LINE, one a
# line, with the completion functions of DIR first on fpath. An interactive zsh on a
# pseudo-terminal gets LINE and a Tab, with compadd wrapped to print what it adds.
emulate -L zsh
zmodload zsh/zpty || exit 2
dir=$1 line=$2
zpty z zsh -f -i
# The marks are split in what is typed, so only their output matches.
zpty -w z "PROMPT='' RPROMPT=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "bindkey '^I' complete-word; zstyle ':completion:*' menu no"
zpty -w z "compadd() { local -a hits; builtin compadd -A hits \"\$@\"; print -rl -- '<''<' \$hits '>''>' >/dev/tty; builtin compadd \"\$@\" }"
zpty -w z "print -r -- RE''ADY"
zpty -r z out '*READY*' || exit 2
zpty -w -n z "$line"$'\t'
zpty -w -n z $'\x15'
zpty -w z "print -r -- FIN''ISHED"
zpty -r z out '*FINISHED*' || exit 2
zpty -d z
typeset -a found
integer inside=0
for l in "${(@f)out//$'\r'/}"; do
  case $l in
    *'<<') inside=1 ;;
    '>>') inside=0 ;;
    *) (( inside )) && found+=("$l") ;;
  esac
done
print -rl -- ${(u)found}
