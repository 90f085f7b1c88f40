# Sourced: dev_core, the stand-in core, started on the loopback and stopped,
# for the scripts that run the driver against it (the demo, the package
# tests' driver check, the service test).
#
#   start_core NAME GRPC HTTP [ARG...]
#     starts CORE_BIN (default build/bin/dev_core) with --grpc-addr GRPC
#     --http-addr HTTP and ARG... (port 0: a free one), through the command
#     prefix CORE_RUN (an array, empty by default; the service test's is an
#     nsenter into its network namespace) and in the background, its
#     standard output and error in CORE_OUT_DIR (default .)/core-NAME.out;
#     waits up to 10 s for its "dev_core listening" line and sets
#     CORE_<NAME>_PID, CORE_<NAME>_GRPC and CORE_<NAME>_HTTP (the addresses
#     it got) and adds the PID to CORE_PIDS. When it does not start, the
#     process is ended and it returns 1, its output left in the file.
#   stop_core NAME
#     SIGTERM to that dev_core, and waits for it.
#
# The caller's shell must be dev_core's parent when it stops it (not a
# subshell of the one that started it).

start_core() {
  local name=$1 grpc=$2 http=$3
  shift 3
  local out=${CORE_OUT_DIR:-.}/core-$name.out listening="" i
  # A core of the same name started before left its line here.
  rm -f "$out"
  ${CORE_RUN[@]+"${CORE_RUN[@]}"} "${CORE_BIN:-build/bin/dev_core}" --grpc-addr "$grpc" \
    --http-addr "$http" "$@" >"$out" 2>&1 </dev/null &
  local pid=$!
  for i in $(seq 1 100); do
    listening=$(grep -m1 '^dev_core listening ' "$out" 2>/dev/null || true)
    [ -n "$listening" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$listening" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 1
  fi
  CORE_PIDS+=("$pid")
  printf -v "CORE_${name}_PID" %s "$pid"
  printf -v "CORE_${name}_GRPC" %s "$(sed -n 's/.* grpc=\([^ ]*\).*/\1/p' <<<"$listening")"
  printf -v "CORE_${name}_HTTP" %s "$(sed -n 's/.* http=\([^ ]*\).*/\1/p' <<<"$listening")"
}

stop_core() {
  local pid_var=CORE_$1_PID
  kill -TERM "${!pid_var}" 2>/dev/null || true
  wait "${!pid_var}" 2>/dev/null || true
}
