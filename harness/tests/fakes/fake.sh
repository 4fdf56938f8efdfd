#!/bin/sh
# A stand-in tool for the harness's own tests: `fake.sh [live] <mode> [args]`.
[ "$1" = live ] && shift
mode=$1
shift
case $mode in
  exit) exit "$1" ;;
  kill) kill -KILL $$ ;;
  ill-formed) printf 'abc\377def' >&2 ;;
  read-stdin)
    # Ends only when stdin reaches end of input.
    n=$(cat | wc -c)
    printf 'read %s bytes\n' "$n" ;;
  flood)
    # 16 MiB on each stream in alternating 64 KiB chunks: far beyond a pipe's
    # capacity, so a caller that drains one stream at a time deadlocks.
    o=$(head -c 65536 /dev/zero | tr '\0' o)
    e=$(head -c 65536 /dev/zero | tr '\0' e)
    i=0
    while [ $i -lt 256 ]; do
      printf '%s' "$o"
      printf '%s' "$e" >&2
      i=$((i + 1))
    done ;;
  linger)
    # Exits at once, leaving a child that keeps stdout open and writes its pid to "$1".
    sleep 30 2>/dev/null &
    echo $! >"$1" ;;
  hang)
    echo $$ >"$1"
    exec sleep 3600 ;;
  hold)
    # Keeps its pipes open until someone opens the FIFO "$1" for writing and closes it.
    cat "$1" >/dev/null ;;
  probe|report)
    printf 'argv0=%s\n' "$0"
    printf 'args=%s\n' "$*"
    printf 'HOME=%s\nUSERPROFILE=%s\nKIV_HOME=%s\n' "$HOME" "$USERPROFILE" "$KIV_HOME"
    printf 'pwd=%s\n' "$(pwd)"
    if [ -e "$KIV_HOME" ]; then echo 'kiv=exists'; else echo 'kiv=absent'; fi ;;
  *) echo "fake.sh: unknown mode '$mode'" >&2; exit 64 ;;
esac
