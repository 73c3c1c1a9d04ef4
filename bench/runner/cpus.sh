# CPU pinning for run.sh (sourced): server and client on separate physical
# cores so neither steals the other's cycles or caches.

# Expands "0-3,8,10-11" into one CPU number per line.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

core_key() {
  local t=/sys/devices/system/cpu/cpu$1/topology
  echo "$(cat "$t/physical_package_id" 2>/dev/null || echo 0):$(cat "$t/core_id" 2>/dev/null || echo "c$1")"
}

# Sets PICKED to up to $1 CPUs from ALLOWED whose physical cores are not in
# USED_CORES, and marks their cores used. CPU 0 goes last: it takes most
# interrupts. Not called through $(...), which would lose USED_CORES.
pick_cpus() {
  local want=$1 out=() cpu key
  for cpu in "${ALLOWED[@]:1}" "${ALLOWED[0]}"; do
    (( ${#out[@]} < want )) || break
    key=$(core_key "$cpu")
    [[ " $USED_CORES " == *" $key "* ]] && continue
    USED_CORES+=" $key"
    out+=("$cpu")
  done
  PICKED=$(IFS=,; echo "${out[*]}")
}

# Sets SRV1 (one CPU: every line server runs one loop) and CLI1 (up to three
# CPUs for the load client, so that the client is not what is measured), and
# SRV4/CLI4 (up to four each, HTTP); all empty when the machine is too small
# to pin usefully.
plan_cpus() {
  SRV1='' CLI1='' SRV4='' CLI4=''
  if (( NPROC <= 2 )) || ! command -v taskset >/dev/null; then
    note "no CPU pinning (nproc=$NPROC)"
    return 0
  fi
  mapfile -t ALLOWED < <(expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")
  local per=$(( (${#ALLOWED[@]} - 1) / 2 ))
  (( per > 4 )) && per=4
  USED_CORES=""
  pick_cpus 1 && SRV1=$PICKED
  pick_cpus 3 && CLI1=$PICKED
  USED_CORES=""
  pick_cpus "$per" && SRV4=$PICKED
  pick_cpus "$per" && CLI4=$PICKED
  if [[ -z $CLI1 ]]; then  # every CPU shares one core: settle for another thread
    CLI1=${ALLOWED[1]}
    [[ $CLI1 == "$SRV1" ]] && CLI1=${ALLOWED[2]}
  fi
  log "pinning: line server cpu $SRV1, client cpus $CLI1; http server cpus $SRV4, wrk cpus $CLI4"
}

# The number of CPUs in a list such as "3,4" (1 for an empty list).
cpu_count() { [[ -n $1 ]] && tr ',' '\n' <<<"$1" | wc -l || echo 1; }

# First N CPUs of a list.
first_cpus() { echo "$2" | cut -d, -f"1-$1"; }
