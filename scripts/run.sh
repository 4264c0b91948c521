#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the server with
# the given arguments, speaking MCP on stdin/stdout. The database is the one
# the arguments or TARNWICK_DB name, as the server reads them; ./tarnwick.db
# when neither names one.
#   scripts/run.sh [DB | --db DB | --db=DB] [other server arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# True when $1 is empty or only Unicode white space, as the server judges it.
blank() {
  local LC_ALL=C s=$1 space
  for space in $'\t' $'\n' $'\v' $'\f' $'\r' ' ' $'\xc2\x85' $'\xc2\xa0' $'\xe1\x9a\x80' \
               $'\xe2\x80\x80' $'\xe2\x80\x81' $'\xe2\x80\x82' $'\xe2\x80\x83' $'\xe2\x80\x84' $'\xe2\x80\x85' \
               $'\xe2\x80\x86' $'\xe2\x80\x87' $'\xe2\x80\x88' $'\xe2\x80\x89' $'\xe2\x80\x8a' $'\xe2\x80\xa8' \
               $'\xe2\x80\xa9' $'\xe2\x80\xaf' $'\xe2\x81\x9f' $'\xe3\x80\x80'; do
    s=${s//"$space"/}
  done
  [ -z "$s" ]
}

# True when $1 is strict UTF-8: no overlong forms, surrogates or code points
# above U+10FFFF.
valid_utf8() {
  local LC_ALL=C
  local char=$'([\x01-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf][\x80-\xbf]|'
  char+=$'\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]|'
  char+=$'\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf])'
  [[ $1 =~ ^$char*$ ]]
}

# The database path the server will take from these arguments, by its rules:
# the first of "--db X", "--db=X" (every leading "--db=" removed) and an
# argument not starting with "-"; a final "--db" ends the search. Then
# TARNWICK_DB when it is valid UTF-8 and not blank. Fails when there is none.
db_path() {
  while [ $# -gt 0 ]; do
    case $1 in
      --db)
        [ $# -gt 1 ] || break
        printf '%s' "$2"
        return ;;
      --db=*)
        local path=$1
        while [[ $path == --db=* ]]; do path=${path#--db=}; done
        printf '%s' "$path"
        return ;;
      -*) shift ;;
      *)
        printf '%s' "$1"
        return ;;
    esac
  done
  local env=${TARNWICK_DB-}
  valid_utf8 "$env" && ! blank "$env" || return 1
  printf '%s' "$env"
}

bash "$root/scripts/build.sh"

# The "x" keeps a path's final newlines from the command substitution.
if db=$(db_path "$@" && printf x); then
  db=${db%x}
else
  db=./tarnwick.db
  set -- "$@" "$db"
fi
# A first run gets a database with the application's tables, so that it is
# useful at once: a missing file, or an empty one such as the server leaves
# behind. The engine's special names and URIs and a directory that does not
# exist are left to the server to report.
case $db in
  "" | :memory: | file:*) ;;
  *)
    # "./" keeps a name starting with "-" from reading as an option.
    [[ $db == -* ]] && db=./$db
    if { [ ! -e "$db" ] && [ -d "$(dirname -- "$db")" ]; } || { [ -f "$db" ] && [ ! -s "$db" ]; }; then
      sqlite3 "$db" <"$root/tests/fixtures/schema.sql" >&2
    fi ;;
esac
exec "$root/build-release/tarnwick_mcp" "$@"
