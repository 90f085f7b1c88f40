# Sourced by scripts/test-service.sh: what its checks share. They run in
# the booted system of scripts/lib/boot.sh (in_sys, in_net) with the
# runner's settings: root (the booted root, absolute), deb and name (the
# package and its file name), unit (light-dimmer-driver), work (a scratch
# folder), house, expected_exposure, and CHECK_NUM (the number of the
# running check).

# fail MESSAGE: ends the check (or, outside one, the run) as failed; the
# runner's summary names the check and MESSAGE.
fail() {
  echo "test-service: FAILED: $*" >&2
  if [ -n "${work:-}" ] && [ -d "$work" ]; then printf '%s\n' "$*" >"$work/reason"; fi
  exit 1
}
# skip REASON: ends the check as skipped.
skip() {
  echo "skipped: $*"
  printf '%s\n' "$*" >"$work/reason"
  exit 77
}
step() { echo "== $*"; }

# light_id N: the UUID of the running check's light N (its house's too),
# so that no two checks share a unit or its journal; light_prefix: what
# they all start with.
light_prefix() { printf '%08d' "$((10#$CHECK_NUM))"; }
light_id() { printf '%s-0000-4000-8000-%012d' "$(light_prefix)" "$1"; }

# --- dev_core in the booted system's network namespace ---------------------------
# core_up NAME GRPC HTTP: start_core (scripts/lib/core.sh), or the check fails
# with what dev_core wrote.
core_up() {
  start_core "$@" || { cat "$CORE_OUT_DIR/core-$1.out" >&2; fail "dev_core $1 did not start"; }
}
# use_core NAME: the shared settings, /etc/default/light-dimmer-driver as
# installed and then core NAME by "localhost" (resolved from /etc/hosts
# under the unit's address families), as an owner writes them.
use_core() {
  local grpc=CORE_$1_GRPC http=CORE_$1_HTTP
  {
    cat "$work/default.installed"
    printf '\nCORE_GRPC_ADDR=localhost:%s\nCORE_HTTP_ADDR=http://localhost:%s\n' "${!grpc##*:}" "${!http##*:}"
  } >"$root/etc/default/light-dimmer-driver"
}
# write_config UUID INITIAL: the light's configuration file, readable by its
# dynamic user.
write_config() {
  printf '{"initial_brightness":%s}\n' "$2" >"$root/etc/light-dimmer-driver/$1.json"
  chmod 0644 "$root/etc/light-dimmer-driver/$1.json"
}
# feed_seq HTTP: the newest journal sequence number of that dev_core.
feed_seq() {
  in_net curl -sS --max-time 5 "http://$1/dev/feed?kind=telemetry&tail=1&limit=1" | jq -r .next_after
}
# wait_reports HTTP AFTER VALUE SOURCE LIMIT_S DEVICE...: waits until each
# device has a brightness report of VALUE with SOURCE newer than AFTER.
wait_reports() {
  local http=$1 after=$2 value=$3 source=$4 limit=$5
  shift 5
  local want missing deadline=$((SECONDS + limit)) seen=$work/seen
  want=$(printf '%s\n' "$@" | sort -u)
  : >"$seen"
  while :; do
    in_net curl -sS --max-time 5 \
      "http://$http/dev/feed?kind=telemetry&metric=brightness&after=$after&limit=1000&wait_ms=1000" \
      >"$work/feed.json" 2>/dev/null || { sleep 0.5; continue; }
    jq -r --argjson v "$value" --arg s "$source" \
      '.entries[] | select(.value_num == $v and .tags.source == $s) | .device' "$work/feed.json" >>"$seen"
    after=$(jq -r .next_after "$work/feed.json")
    missing=$(comm -23 <(echo "$want") <(sort -u "$seen"))
    [ -z "$missing" ] && return 0
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "no report of $value ($source) within $limit s from: $(echo $missing)" >&2
      return 1
    fi
  done
}
polls_held() { [ "$(in_net curl -sS --max-time 5 "http://$1/dev/bus" | jq .held_polls)" -ge "$2" ]; }

# --- the booted system -----------------------------------------------------------
prop() { in_sys systemctl show -p "$2" --value "$1"; }
# install_package LOG [OPTION...]: apt-get install [OPTION...] ./<the package>
# in the booted root; apt-get's output in $work/LOG, shown when it fails.
install_package() {
  local log=$work/$1
  shift
  cp "$deb" "$root/root/$name"
  in_sys sh -c 'cd /root && apt-get install "$@" -y -q "./$0"' "$name" "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    fail "apt-get install $* ./$name failed"
  }
  rm -f "$root/root/$name"
}
# wait_for LIMIT_S DESCRIPTION COMMAND...: until COMMAND succeeds.
wait_for() {
  local limit=$1 what=$2 deadline=$((SECONDS + $1))
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: not within $limit s"
    sleep 0.2
  done
}
restarts_above() { [ "$(prop "$1" NRestarts)" -gt "$2" ]; }
journal_of() { in_sys journalctl --no-pager -o cat -u "$1"; }
# status_is UNIT REGEX: the unit's status line (STATUS= of the notify
# protocol) matches REGEX.
status_is() { grep -Eq -- "$2" <<<"$(prop "$1" StatusText)"; }
# keep_alive_after UNIT T: systemd took a keep-alive after monotonic time T.
keep_alive_after() { [ "$(prop "$1" WatchdogTimestampMonotonic)" -gt "$2" ]; }
# now_s: seconds since the epoch, with fractions.
now_s() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now_s)" 'BEGIN { printf "%.1f", b - a }'; }
show_unit() {
  in_sys systemctl status --no-pager -n 0 "$1" 2>&1 | head -n 8 || true
  in_sys journalctl --no-pager -o short-precise -n 30 -u "$1" || true
}
# start_light CORE UUID INITIAL: the light's configuration, the shared
# settings naming dev_core CORE, `systemctl start`; active means ready.
start_light() {
  use_core "$1"
  write_config "$2" "$3"
  in_sys systemctl start "$unit@$2"
  in_sys systemctl is-active --quiet "$unit@$2" || { show_unit "$unit@$2"; fail "$unit@$2 is not active"; }
}

# reset_system: the booted system as the runner installed it, whatever a
# check left: every instance stopped, the links that enabled one, the
# drop-ins and the lights' files removed, failed states and systemd's log
# level reset, the package installed (again) with its settings as
# installed.
reset_system() {
  local left
  in_sys systemctl stop "$unit@*"
  rm -f "$root"/etc/systemd/system/*.wants/"$unit"@*.service
  rm -rf "$root"/etc/systemd/system/"$unit"@*.service.d
  in_sys systemctl log-level info
  in_sys systemctl daemon-reload
  if [ "$(in_sys dpkg-query -W -f '${Status}' "$unit" 2>/dev/null || true)" != "install ok installed" ]; then
    install_package install-after-check.log
  fi
  cp "$work/default.installed" "$root/etc/default/light-dimmer-driver"
  rm -f "$root"/etc/light-dimmer-driver/*
  in_sys systemctl reset-failed "$unit@*" 2>/dev/null || true
  left=$(in_sys systemctl list-units --plain --no-legend "$unit@*" | grep -v ' inactive ' || true)
  [ -z "$left" ] || fail "instances left: $left"
}

# start_enabled_and_house CORE: light_a (light 0, initial 37) started with
# `systemctl enable --now`, then a house of HOUSE_LIGHTS (lights 1 to
# HOUSE_LIGHTS, initial 50, in `lights`) started and not enabled, all
# naming dev_core CORE; all active (ready) when it returns.
start_enabled_and_house() {
  local i active
  use_core "$1"
  light_a=$(light_id 0)
  write_config "$light_a" 37
  in_sys systemctl enable --now "$unit@$light_a" 2>&1
  lights=()
  for i in $(seq 1 "$house"); do
    lights+=("$(light_id "$i")")
    write_config "${lights[-1]}" 50
  done
  in_sys systemctl start "${lights[@]/#/$unit@}"
  active=$(in_sys systemctl list-units --plain --no-legend --state=active "$unit@$(light_prefix)-*" | wc -l)
  [ "$active" -eq $((house + 1)) ] || fail "$active of $((house + 1)) lights active after their start"
}
# stopped_in_order MIN: how many of the running check's lights wrote their
# status line {"status":"stopped"} at least MIN times.
stopped_in_order() {
  in_sys journalctl --no-pager -o json -u "$unit@$(light_prefix)-*" |
    jq -r 'select(.MESSAGE == "{\"status\":\"stopped\"}") | ._SYSTEMD_UNIT' | sort | uniq -c |
    awk -v min="$1" '$1 >= min { n++ } END { print n + 0 }'
}
