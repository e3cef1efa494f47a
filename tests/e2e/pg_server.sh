#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests, listening on 127.0.0.1 only.
#
#   pg_server.sh start DIR     initialises a cluster the first time, then
#                              starts the server (again on the same port)
#   pg_server.sh stop DIR      stops it; the cluster stays for a later start
#   pg_server.sh destroy DIR   stops it and removes the cluster
#   pg_server.sh standby DIR PRIMARY
#                              makes DIR a streaming-replication hot standby
#                              of the server running in PRIMARY the first
#                              time (pg_basebackup -R: standby.signal and
#                              primary_conninfo), then starts it; start,
#                              stop and destroy then work on DIR as above
#
# DIR receives:
#   dsquery   the DSQUERY value: postgresql://cheby@127.0.0.1:PORT (no password)
#   pgpass    a libpq password file for it (point PGPASSFILE here)
#   port, datadir, runas, log
#
# PostgreSQL refuses to run as root, so under root the server runs as the
# unprivileged user "nobody" from a cluster directory under /tmp that only
# that user owns. The superuser "cheby" logs in with a random password
# (scram-sha-256); nothing listens on a Unix socket.
set -euo pipefail

PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
[ -x "$PGBIN/initdb" ] || { echo "pg_server.sh: no PostgreSQL server binaries found" >&2; exit 2; }

usage() {
  echo "usage: pg_server.sh start|stop|destroy DIR | standby DIR PRIMARY" >&2
  exit 2
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || usage
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$(cat "$dir/runas")" -- "$@"
  else
    "$@"
  fi
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

init_cluster() {
  local data runas password
  data=$(mktemp -d /tmp/cheby-pg.XXXXXX)
  runas=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then runas=nobody; fi
  echo "$runas" > "$dir/runas"
  echo "$data" > "$dir/datadir"
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password" > "$data/pwfile"
  chmod 755 "$data"
  if [ "$(id -u)" -eq 0 ]; then chown -R "$runas" "$data"; fi
  as_server "$PGBIN/initdb" -D "$data/cluster" -U cheby --pwfile="$data/pwfile" \
    --auth-local=reject --auth-host=scram-sha-256 -E UTF8 --no-instructions >"$dir/log" 2>&1 \
    || { cat "$dir/log" >&2; exit 1; }
  rm -f "$data/pwfile"
  echo "$password" > "$dir/password"
  chmod 600 "$dir/password"
}

# A copy of the primary's cluster, taken over the replication protocol, that
# starts as a hot standby following the primary.
init_standby() {
  local primary=$1 data runas
  [ -f "$primary/port" ] && [ -f "$primary/password" ] || {
    echo "pg_server.sh: no running server in $primary" >&2; exit 1; }
  data=$(mktemp -d /tmp/cheby-pg.XXXXXX)
  runas=$(cat "$primary/runas")
  echo "$runas" > "$dir/runas"
  echo "$data" > "$dir/datadir"
  cp "$primary/password" "$dir/password"
  chmod 600 "$dir/password"
  # The server's user reads the password for the copy, and the standby
  # keeps reading it to reach the primary.
  printf '127.0.0.1:%s:*:cheby:%s\n' "$(cat "$primary/port")" "$(cat "$primary/password")" \
    > "$data/primary.pgpass"
  chmod 600 "$data/primary.pgpass"
  chmod 755 "$data"
  if [ "$(id -u)" -eq 0 ]; then chown -R "$runas" "$data"; fi
  as_server env PGPASSFILE="$data/primary.pgpass" "$PGBIN/pg_basebackup" \
    -h 127.0.0.1 -p "$(cat "$primary/port")" -U cheby -D "$data/cluster" -R -X stream \
    -d "passfile=$data/primary.pgpass" >"$dir/log" 2>&1 \
    || { cat "$dir/log" >&2; rm -rf "$data"; rm -f "$dir/datadir"; exit 1; }
}

start_server() {
  local data port fixed tries
  data=$(cat "$dir/datadir")
  # A restart keeps the port, so clients of the first start reach it again.
  fixed=0
  if [ -f "$dir/port" ]; then fixed=1; fi
  tries=0
  while :; do
    if [ $fixed -eq 1 ]; then
      port=$(cat "$dir/port")
    else
      port=$((20000 + RANDOM % 40000))
      if port_in_use "$port"; then continue; fi
    fi
    if as_server "$PGBIN/pg_ctl" -D "$data/cluster" -w -t 60 -l "$data/server.log" \
         -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=''" \
         start >>"$dir/log" 2>&1; then
      break
    fi
    tries=$((tries + 1))
    # A port of our own choosing may have been taken meanwhile: try another.
    if [ $fixed -eq 1 ] || [ $tries -ge 5 ]; then
      tail -n 20 "$data/server.log" >&2 2>/dev/null || true
      echo "pg_server.sh: server did not start" >&2
      exit 1
    fi
  done
  echo "$port" > "$dir/port"
  echo "postgresql://cheby@127.0.0.1:$port" > "$dir/dsquery"
  printf '127.0.0.1:%s:*:cheby:%s\n' "$port" "$(cat "$dir/password")" > "$dir/pgpass"
  chmod 600 "$dir/pgpass"
}

stop_server() {
  [ -f "$dir/datadir" ] || return 0
  local data
  data=$(cat "$dir/datadir")
  if [ -f "$data/cluster/postmaster.pid" ]; then
    as_server "$PGBIN/pg_ctl" -D "$data/cluster" -m fast -w stop >>"$dir/log" 2>&1 || true
  fi
}

case "$cmd" in
  start)
    # A cluster whose directory vanished (a cleaned /tmp) is made afresh.
    if [ -f "$dir/datadir" ] && [ ! -d "$(cat "$dir/datadir")/cluster" ]; then
      rm -f "$dir/datadir" "$dir/port"
    fi
    [ -f "$dir/datadir" ] || init_cluster
    if as_server "$PGBIN/pg_ctl" -D "$(cat "$dir/datadir")/cluster" status >/dev/null 2>&1; then
      exit 0  # already running, left by an earlier run
    fi
    start_server
    ;;
  stop)
    stop_server
    ;;
  destroy)
    stop_server
    if [ -f "$dir/datadir" ]; then rm -rf "$(cat "$dir/datadir")"; fi
    rm -f "$dir/datadir" "$dir/port" "$dir/dsquery" "$dir/pgpass" \
          "$dir/password" "$dir/runas"
    ;;
  standby)
    primary=${3:-}
    [ -n "$primary" ] || usage
    primary=$(cd "$primary" && pwd)
    [ -f "$dir/datadir" ] || init_standby "$primary"
    if as_server "$PGBIN/pg_ctl" -D "$(cat "$dir/datadir")/cluster" status >/dev/null 2>&1; then
      exit 0
    fi
    start_server
    ;;
  *)
    usage
    ;;
esac
