# What the scripts share for their command line. Sourced by the scripts (bash).

# script_help USAGE ARGS...: prints USAGE and ends the script on -h or --help;
# refuses any other argument (the scripts that take one parse it themselves).
script_help() {
  local usage=$1
  shift
  case "${1:-}" in
    -h | --help)
      printf '%s\n' "$usage"
      exit 0
      ;;
    "") ;;
    *)
      printf '%s: unknown argument: %s\n%s\n' "$(basename "$0")" "$1" "$usage" >&2
      exit 2
      ;;
  esac
}

# output_has PATTERN COMMAND...: true when COMMAND ends with status 0 and a
# line of what it writes matches PATTERN (grep's basic expression). The whole
# output is read before matching: with "COMMAND | grep -q" under pipefail,
# grep ends at the first match and a later write of COMMAND dies of SIGPIPE,
# failing the pipeline now and then.
output_has() {
  local pattern=$1 out
  shift
  out=$("$@") || return 1
  grep -q -- "$pattern" <<<"$out"
}

# The assistant's data folder, as the program finds it: GLib's user data
# folder ($XDG_DATA_HOME, else $HOME/.local/share) and the identifier.
assistant_data_dir() {
  local home=${HOME:-}
  [ -n "$home" ] || home=$(getent passwd "$(id -u)" | cut -d: -f6)
  echo "${XDG_DATA_HOME:-$home/.local/share}/app.kestrova.assistant"
}

# True when an assistant runs on that data folder: its single-instance lock
# is held. Only asks; a folder or lock file that does not exist means none.
assistant_running() {
  local lock
  lock="$(assistant_data_dir)/assistant.lock"
  [ -e "$lock" ] || return 1
  local status=0
  flock -n -E 75 "$lock" true || status=$?
  # One that is stopping has no window left to bring forward: the program
  # waits for it to end and then needs a display of its own.
  [ "$status" -eq 75 ] && [ "$(head -c 8 "$lock" 2>/dev/null)" != stopping ]
}

# True when Avahi, the mDNS responder the assistant announces itself
# through, is on the system bus now. Only asks the bus whether the name has
# an owner: never starts the daemon.
avahi_running() {
  output_has '^ *boolean true$' timeout 5 dbus-send --system --print-reply --reply-timeout=2000 \
    --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.Avahi 2>/dev/null
}

# serving_line PORT ADDRESSES: what scripts/run says once the assistant
# serves: the port, the computer's addresses (one a line; none when it has no
# network yet) and whether the tablets can find it by mDNS.
serving_line() {
  local port=$1 where mdns
  where=$(awk 'NF { printf "%s%s", sep, $1; sep = ", " }' <<<"$2")
  if avahi_running; then
    mdns="mDNS by Avahi on UDP 5353"
  else
    mdns="mDNS not announced: Avahi is not running"
  fi
  echo "run: serving the tablets on TCP and UDP port $port at ${where:-no network address yet} ($mdns)"
}
