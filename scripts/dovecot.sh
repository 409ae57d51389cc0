#!/usr/bin/env bash
# Starts, fills and stops a private Dovecot instance for the real-server tests, the demo and the
# benchmarks. Everything it makes lives in one folder: the test CA and server certificate, the
# configuration, the users file, the mail homes, the log and the runtime sockets. Nothing under
# /etc/dovecot or /run/dovecot is read or touched.
#
#   dovecot.sh start DIR [--address A] [--port N] [--imap-port N] [--imap-address A]
#                        [--user NAME:PASSWORD]... [--auth-failure-delay SECS]
#                        [--auth-penalty] [--mail-user NAME] [--timeout SECS]
#                        [--set 'KEY = VALUE']... [--debug]
#                        [--oauth2-token TOKEN:USER:STATE]...
#   dovecot.sh add-messages DIR USER COUNT [--mailbox NAME] [--flags FLAGS]
#   dovecot.sh add-file DIR USER FILE [--mailbox NAME] [--flags FLAGS]
#   dovecot.sh add-mailbox DIR USER NAME
#   dovecot.sh stop DIR [--timeout SECS] [--clean]
#
# Mailbox names are UTF-8 with "/" as the hierarchy separator (the namespace separator the
# server announces); INBOX is the Maildir itself, any other mailbox a Maildir++ folder whose name
# is stored in modified UTF-7. FLAGS are Maildir info letters: D draft, F flagged, R answered,
# S seen, T deleted (for example "FS"). As root, the master drops privileges itself and the
# mail store belongs to an unprivileged system user (idimaptest by default). As any other user,
# the whole instance runs as that user (no system users, no chroot, --mail-user ignored); a port
# below 1024 then needs a network namespace that allows it, as the test fixture makes.
#
# With --oauth2-token the instance also takes OAuth 2.0 bearer tokens (XOAUTH2, OAUTHBEARER):
# its oauth2 passdb asks an introspection endpoint on ADDRESS (tests/support/oauth2_token_endpoint.py,
# started here and stopped with the server) about each token. STATE is active, revoked (the
# endpoint calls it inactive) or unavailable (the endpoint answers 503). The endpoint logs each
# request to DIR/oauth2.log.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

prog=dovecot.sh
die() {
  echo "$prog: $*" >&2
  exit 1
}
usage() {
  sed -n '7,15p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Fails unless the option in $1 is followed by a value.
need_value() {
  [ $# -ge 2 ] || die "option $1 needs a value"
}

valid_port() {
  [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ] || die "invalid port: $1"
}

# Accepts only folders this script made, so that --clean can never remove anything else.
require_instance_dir() {
  [ -d "$1" ] || die "no such folder: $1"
  [ -f "$1/dovecot.conf" ] && [ -f "$1/.dovecot-fixture" ] || die "not a fixture folder: $1"
}

read_setting() { # DIR KEY -> value stored at start
  sed -n "s/^$2=//p" "$1/.dovecot-fixture"
}

# Prints the pid recorded for DIR if that process is still alive (a zombie counts as gone).
live_pid() {
  local pid state
  [ -f "$1/dovecot.pid" ] || return 1
  pid=$(cat "$1/dovecot.pid")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null || true)
  [ "$state" != Z ] || return 1
  echo "$pid"
}

log_tail() {
  local f
  for f in "$1/dovecot.out" "$1/dovecot.log"; do
    if [ -s "$f" ]; then
      echo "--- $f (last lines)" >&2
      tail -n 25 "$f" >&2
    fi
  done
}

ensure_mail_user() {
  local name=$1
  if ! id -u "$name" >/dev/null 2>&1; then
    # Two fixtures may race here; the loser's useradd fails but the user exists afterwards.
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$name" 2>/dev/null || true
    id -u "$name" >/dev/null 2>&1 || die "cannot create the system user $name"
  fi
}

make_certificates() {
  local dir=$1
  if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ]; then
    rm -f "$dir/server.pem" "$dir/server.key"
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 3650 -subj "/CN=IMAP test CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$dir/openssl.err" ||
      die "cannot make the test CA: $(cat "$dir/openssl.err")"
  fi
  if [ ! -s "$dir/server.pem" ] || [ ! -s "$dir/server.key" ]; then
    cat >"$dir/server.ext" <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
# 127.0.0.2 serves the strict STARTTLS listener; ::1 an IPv6 loopback listener.
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:127.0.0.2, IP:::1
EOF
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>"$dir/openssl.err" &&
      openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -set_serial "0x$(openssl rand -hex 8)" -out "$dir/server.pem" -days 3650 -extfile "$dir/server.ext" \
        2>"$dir/openssl.err" || die "cannot make the server certificate: $(cat "$dir/openssl.err")"
    rm -f "$dir/server.csr" "$dir/server.ext"
  fi
  rm -f "$dir/openssl.err"
  chmod 600 "$dir/ca.key" "$dir/server.key"
  chmod 644 "$dir/ca.pem" "$dir/server.pem"
}

# Succeeds once a TCP connection to ADDRESS:PORT is accepted.
port_open() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# Succeeds once process PID holds a listening socket on PORT; without this, another server on
# the same port would pass for ours while our master is still failing to bind.
listens() {
  command -v ss >/dev/null || return 0
  ss -Hltnp "sport = :$2" 2>/dev/null | grep -q "pid=$1,"
}

cmd_start() {
  [ $# -ge 1 ] || usage
  local dir=$1
  shift
  local address=127.0.0.1 port=993 imap_port="" imap_address="" delay=0 mail_user=idimaptest
  local timeout=10 debug=no penalty=no pid
  local -a users=() extra=() oauth2_tokens=()
  while [ $# -gt 0 ]; do
    case "$1" in
    --address) need_value "$@"; address=$2; shift 2 ;;
    --port) need_value "$@"; port=$2; shift 2 ;;
    --imap-port) need_value "$@"; imap_port=$2; shift 2 ;;
    --imap-address) need_value "$@"; imap_address=$2; shift 2 ;;
    --user) need_value "$@"; users+=("$2"); shift 2 ;;
    --auth-failure-delay) need_value "$@"; delay=$2; shift 2 ;;
    --mail-user) need_value "$@"; mail_user=$2; shift 2 ;;
    --timeout) need_value "$@"; timeout=$2; shift 2 ;;
    --set) need_value "$@"; extra+=("$2"); shift 2 ;;
    --oauth2-token) need_value "$@"; oauth2_tokens+=("$2"); shift 2 ;;
    --auth-penalty) penalty=yes; shift ;;
    --debug) debug=yes; shift ;;
    *) die "unknown option for start: $1" ;;
    esac
  done
  valid_port "$port"
  [ -z "$imap_port" ] || valid_port "$imap_port"
  [ -n "$imap_address" ] || imap_address=$address
  [[ "$delay" =~ ^[0-9]+$ ]] || die "invalid auth failure delay (whole seconds): $delay"
  [[ "$timeout" =~ ^[0-9]+$ ]] || die "invalid timeout: $timeout"
  command -v dovecot >/dev/null || die "dovecot is not installed (apt-get install dovecot-imapd)"
  local rootless=no
  [ "$(id -u)" -eq 0 ] || rootless=yes
  [ $rootless = yes ] || { id -u dovecot >/dev/null 2>&1 && id -u dovenull >/dev/null 2>&1; } ||
    die "the system users dovecot and dovenull are missing (reinstall dovecot-core)"

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if pid=$(live_pid "$dir"); then die "already running in $dir (pid $pid)"; fi
  # Unix sockets live in base_dir; their paths must stay below the 108-byte limit.
  [ ${#dir} -le 60 ] || die "folder path too long for Dovecot's sockets: $dir"
  chmod 755 "$dir"
  : >"$dir/.dovecot-fixture"

  local uid gid
  if [ $rootless = yes ]; then
    mail_user=$(id -un) || die "the user $(id -u) has no name; Dovecot needs one"
    uid=$(id -u)
    gid=$(id -g)
  else
    ensure_mail_user "$mail_user"
    uid=$(id -u "$mail_user")
    gid=$(id -g "$mail_user")
    setpriv --reuid="$uid" --regid="$gid" --clear-groups test -x "$dir" ||
      die "$dir is not reachable by $mail_user; every parent folder must be traversable"
  fi

  make_certificates "$dir"
  mkdir -p "$dir/home" "$dir/run" "$dir/state"
  chmod 755 "$dir/home"

  # passwd-file lines: user:{PLAIN}password:uid:gid::home::
  local entry name password
  : >"$dir/users"
  for entry in ${users[@]+"${users[@]}"}; do
    [[ "$entry" == *:* ]] || die "--user wants NAME:PASSWORD, got: $entry"
    name=${entry%%:*}
    password=${entry#*:}
    [[ "$name" =~ ^[A-Za-z0-9._@+-]+$ ]] && [ "$name" != . ] && [ "$name" != .. ] ||
      die "invalid user name: $name"
    [[ "$password" != *:* && "$password" != *$'\n'* ]] ||
      die "a password may not contain ':' or a line break (user $name)"
    printf '%s:{PLAIN}%s:%s:%s::%s::\n' "$name" "$password" "$uid" "$gid" "$dir/home/$name" \
      >>"$dir/users"
    make_maildir "$dir/home/$name" "$uid" "$gid"
    make_maildir "$dir/home/$name/Maildir" "$uid" "$gid"
  done
  if [ $rootless = yes ]; then
    chmod 600 "$dir/users"
  else
    chown root:dovecot "$dir/users"
    chmod 640 "$dir/users"
  fi

  local mechanisms="plain login" oauth2_passdb="" plain_only=""
  if [ ${#oauth2_tokens[@]} -gt 0 ]; then
    # A start that fails from here on must not leave the endpoint running.
    trap "stop_oauth2_endpoint $(printf %q "$dir")" EXIT
    start_oauth2_endpoint "$dir" "$timeout" "${oauth2_tokens[@]}"
    mechanisms="plain login xoauth2 oauthbearer"
    oauth2_passdb="passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/oauth2.conf.ext
}"
    plain_only="  mechanisms = plain login"
  fi

  local listeners
  listeners="  inet_listener imaps {
    address = $address
    port = $port
    ssl = yes
  }
  inet_listener imap {
    address = $imap_address
    port = ${imap_port:-0}
  }"
  {
    cat <<EOF
# Private test instance written by scripts/dovecot.sh; no part of the system configuration.
instance_name = idimaptest-$(basename "$dir")
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = imap
listen = $address
shutdown_clients = yes

ssl = required
ssl_cert = <$dir/server.pem
ssl_key = <$dir/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = $mechanisms
auth_failure_delay = $delay secs
auth_debug = $debug
auth_verbose = $debug
mail_debug = $debug

first_valid_uid = $uid
last_valid_uid = $uid
first_valid_gid = $gid
last_valid_gid = $gid
mail_location = maildir:~/Maildir

$oauth2_passdb
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
$plain_only
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/users
}
namespace inbox {
  inbox = yes
  separator = /
}

service imap-login {
$listeners
  service_count = 0
  process_min_avail = 2
}
EOF
    [ ! -f /usr/share/dovecot/dh.pem ] || echo "ssl_dh = </usr/share/dovecot/dh.pem"
    if [ $rootless = yes ]; then
      # Without root nothing can change user or chroot: every process runs as the caller.
      cat <<EOF
default_internal_user = $mail_user
default_internal_group = $(id -gn)
default_login_user = $mail_user
service imap-login {
  chroot =
}
service anvil {
  chroot =
}
EOF
    fi
    if [ $penalty = no ]; then
      # After a failed login Dovecot delays the next login from the same address by 2 s and
      # more, which makes every following test slow. With the penalty socket closed to the auth
      # process the penalty is off; auth logs one "net_connect_unix(anvil-auth-penalty) failed"
      # error at start-up for it.
      cat <<'EOF'
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
    fi
    for entry in ${extra[@]+"${extra[@]}"}; do printf '%s\n' "$entry"; done
  } >"$dir/dovecot.conf"
  printf 'uid=%s\ngid=%s\naddress=%s\nport=%s\nimap_address=%s\nimap_port=%s\n' \
    "$uid" "$gid" "$address" "$port" "$imap_address" "$imap_port" >"$dir/.dovecot-fixture"

  doveconf -c "$dir/dovecot.conf" -n >/dev/null 2>"$dir/dovecot.out" ||
    die "Dovecot rejects the configuration: $(cat "$dir/dovecot.out")"

  rm -f "$dir/dovecot.pid" "$dir/dovecot.log"
  # setsid gives the master a session of its own, so it outlives this script and signals sent
  # to the caller's process group do not reach it; its output goes to a file so that it holds
  # none of the caller's pipes open.
  setsid dovecot -F -c "$dir/dovecot.conf" </dev/null >"$dir/dovecot.out" 2>&1 &
  local child=$!
  echo "$child" >"$dir/dovecot.pid"

  local deadline=$((SECONDS + timeout)) ready=no
  while [ $SECONDS -le $deadline ]; do
    if ! live_pid "$dir" >/dev/null; then
      log_tail "$dir"
      die "Dovecot exited during start-up"
    fi
    if listens "$child" "$port" && port_open "$address" "$port" &&
      { [ -z "$imap_port" ] || { listens "$child" "$imap_port" && port_open "$imap_address" "$imap_port"; }; }; then
      ready=yes
      break
    fi
    sleep 0.02
  done
  if [ $ready != yes ]; then
    log_tail "$dir"
    cmd_stop "$dir" --timeout 5 >/dev/null 2>&1 || true
    die "Dovecot did not accept connections on $address:$port within $timeout s"
  fi
  trap - EXIT
}

# Starts the token introspection endpoint for the oauth2 passdb and writes the passdb's settings:
# start_oauth2_endpoint DIR TIMEOUT TOKEN:USER:STATE...
start_oauth2_endpoint() {
  local dir=$1 timeout=$2 entry token user state port
  shift 2
  command -v python3 >/dev/null || die "python3 is not installed (scripts/setup.sh installs it)"
  : >"$dir/oauth2-tokens"
  chmod 600 "$dir/oauth2-tokens"
  for entry in "$@"; do
    IFS=: read -r token user state <<<"$entry"
    [[ "$token" =~ ^[A-Za-z0-9._~+/=-]+$ ]] || die "invalid token (RFC 6750 characters only): $token"
    [[ "$user" =~ ^[A-Za-z0-9._@+-]+$ ]] || die "invalid user name for token $token: $user"
    [[ "$state" =~ ^(active|revoked|unavailable)$ ]] ||
      die "token state must be active, revoked or unavailable: $state"
    printf '%s %s %s\n' "$token" "$user" "$state" >>"$dir/oauth2-tokens"
  done
  rm -f "$dir/oauth2.port"
  local server
  server=$(cd "$(dirname "$0")/../tests/support" && pwd)/oauth2_token_endpoint.py
  setsid python3 "$server" --tokens "$dir/oauth2-tokens" \
    --log "$dir/oauth2.log" --port-file "$dir/oauth2.port" </dev/null >"$dir/oauth2.out" 2>&1 &
  echo $! >"$dir/oauth2.pid"
  local deadline=$((SECONDS + timeout))
  while [ ! -s "$dir/oauth2.port" ]; do
    kill -0 "$(cat "$dir/oauth2.pid")" 2>/dev/null ||
      die "the introspection endpoint exited: $(cat "$dir/oauth2.out")"
    [ $SECONDS -le $deadline ] || die "the introspection endpoint did not start within $timeout s"
    sleep 0.02
  done
  port=$(cat "$dir/oauth2.port")
  # Dovecot asks the endpoint with a POST of token=TOKEN and takes the user from "username";
  # an inactive token and a user other than the one the client names are both refused.
  cat >"$dir/oauth2.conf.ext" <<EOF
introspection_url = http://127.0.0.1:$port/introspect
introspection_mode = post
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
timeout_msecs = 5000
EOF
}

# Ends the introspection endpoint of DIR, if one runs.
stop_oauth2_endpoint() {
  local pid
  [ -f "$1/oauth2.pid" ] || return 0
  pid=$(cat "$1/oauth2.pid")
  if [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + 5))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -le $deadline ]; do sleep 0.02; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$1/oauth2.pid"
}

# Creates a Maildir (cur, new, tmp) owned by the mail user, if it is not there yet.
make_maildir() {
  local path=$1 uid=$2 gid=$3
  [ -d "$path/cur" ] && return 0
  mkdir -p "$path/cur" "$path/new" "$path/tmp"
  chown "$uid:$gid" "$path" "$path/cur" "$path/new" "$path/tmp"
  chmod 700 "$path" "$path/cur" "$path/new" "$path/tmp"
}

# Prints the Maildir folder of MAILBOX for USER, creating it when missing.
mailbox_dir() {
  local dir=$1 user=$2 mailbox=$3 uid gid home encoded path
  uid=$(read_setting "$dir" uid)
  gid=$(read_setting "$dir" gid)
  home=$dir/home/$user
  [ -d "$home/Maildir" ] || die "no such user in $dir: $user"
  if [ "${mailbox^^}" = INBOX ]; then
    echo "$home/Maildir"
    return 0
  fi
  [ -n "$mailbox" ] && [[ "$mailbox" != /* && "$mailbox" != */ && "$mailbox" != *//* ]] ||
    die "invalid mailbox name: $mailbox"
  [[ "$mailbox" != *.* ]] || die "a mailbox name may not contain '.' (Maildir++ uses it): $mailbox"
  # Maildir++ keeps folders as ".A.B" for the mailbox A/B, names in modified UTF-7.
  encoded=$(printf '%s' "$mailbox" | iconv -f UTF-8 -t UTF-7-IMAP) ||
    die "mailbox name is not UTF-8: $mailbox"
  path=$home/Maildir/.${encoded//\//.}
  if [ ! -d "$path/cur" ]; then
    make_maildir "$path" "$uid" "$gid"
    : >"$path/maildirfolder"
    chown "$uid:$gid" "$path/maildirfolder"
  fi
  echo "$path"
}

valid_flags() {
  [[ "$1" =~ ^[DFRST]*$ ]] || die "invalid flags (letters D F R S T): $1"
  # Maildir wants the letters sorted.
  printf '%s' "$1" | fold -w1 | sort -u | tr -d '\n'
}

# Moves the staged files into cur/ one rename each, so the server never sees a partial file.
deliver_staged() {
  local stage=$1 cur=$2 uid=$3 gid=$4
  chown -R "$uid:$gid" "$stage"
  find "$stage" -mindepth 1 -maxdepth 1 -type f -exec mv -t "$cur" {} +
  rmdir "$stage"
}

parse_mailbox_options() { # sets mailbox and flags from the remaining arguments
  mailbox=INBOX
  flags=""
  while [ $# -gt 0 ]; do
    case "$1" in
    --mailbox) need_value "$@"; mailbox=$2; shift 2 ;;
    --flags) need_value "$@"; flags=$2; shift 2 ;;
    *) die "unknown option: $1" ;;
    esac
  done
}

cmd_add_messages() {
  [ $# -ge 3 ] || usage
  local dir=$1 user=$2 count=$3 mailbox flags
  shift 3
  parse_mailbox_options "$@"
  require_instance_dir "$dir"
  [[ "$count" =~ ^[0-9]+$ ]] || die "invalid message count: $count"
  flags=$(valid_flags "$flags")
  local box uid gid
  box=$(mailbox_dir "$dir" "$user" "$mailbox")
  uid=$(read_setting "$dir" uid)
  gid=$(read_setting "$dir" gid)

  # One time stamp and pid per call and a zero-padded counter: Dovecot orders new files by
  # time stamp, then microseconds, then name, so the messages get their UIDs in this order.
  local now usec stage i base date
  now=$(date +%s.%N)
  usec=${now#*.}
  usec=${usec:0:6}
  now=${now%.*}
  date=$(date -u -d "@$now" '+%a, %d %b %Y %H:%M:%S +0000')
  base="$now.M${usec}P$$"
  stage=$box/tmp/stage.$$
  mkdir "$stage"
  local seq
  for ((i = 1; i <= count; i++)); do
    printf -v seq '%08d' "$i"
    printf 'Date: %s\nFrom: Test Sender <sender@example.com>\nTo: %s <%s@example.com>\nSubject: Test message %d\nMessage-ID: <%s.%d@example.com>\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\nThis is test message %d.\n' \
      "$date" "$user" "$user" "$i" "$base" "$i" "$i" >"$stage/${base}Q$seq.idimaptest:2,$flags"
  done
  deliver_staged "$stage" "$box/cur" "$uid" "$gid"
}

cmd_add_file() {
  [ $# -ge 3 ] || usage
  local dir=$1 user=$2 file=$3 mailbox flags
  shift 3
  parse_mailbox_options "$@"
  require_instance_dir "$dir"
  [ -f "$file" ] && [ -r "$file" ] || die "cannot read message file: $file"
  flags=$(valid_flags "$flags")
  local box uid gid now usec name stage
  box=$(mailbox_dir "$dir" "$user" "$mailbox")
  uid=$(read_setting "$dir" uid)
  gid=$(read_setting "$dir" gid)
  now=$(date +%s.%N)
  usec=${now#*.}
  name="${now%.*}.M${usec:0:6}P$$.idimaptest:2,$flags"
  stage=$box/tmp/stage.$$
  mkdir "$stage"
  cp "$file" "$stage/$name"
  deliver_staged "$stage" "$box/cur" "$uid" "$gid"
}

cmd_add_mailbox() {
  [ $# -eq 3 ] || usage
  require_instance_dir "$1"
  mailbox_dir "$1" "$2" "$3" >/dev/null
}

cmd_stop() {
  [ $# -ge 1 ] || usage
  local dir=$1 clean=no timeout=10
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
    --clean) clean=yes; shift ;;
    --timeout) need_value "$@"; timeout=$2; shift 2 ;;
    *) die "unknown option for stop: $1" ;;
    esac
  done
  [[ "$timeout" =~ ^[0-9]+$ ]] || die "invalid timeout: $timeout"
  require_instance_dir "$dir"
  local pid status=0
  if pid=$(live_pid "$dir"); then
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + timeout))
    while live_pid "$dir" >/dev/null && [ $SECONDS -le $deadline ]; do sleep 0.02; done
    if live_pid "$dir" >/dev/null; then
      # The master ignored SIGTERM: end its whole process group (setsid made it the leader).
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
      echo "$prog: Dovecot (pid $pid) did not stop within $timeout s; killed" >&2
      status=1
    fi
  fi
  rm -f "$dir/dovecot.pid"
  stop_oauth2_endpoint "$dir"
  if [ $clean = yes ]; then
    rm -rf -- "$dir"
  fi
  return $status
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
start) cmd_start "$@" ;;
stop) cmd_stop "$@" ;;
add-messages) cmd_add_messages "$@" ;;
add-file) cmd_add_file "$@" ;;
add-mailbox) cmd_add_mailbox "$@" ;;
-h | --help | help) usage ;;
*) die "unknown command: $command" ;;
esac
