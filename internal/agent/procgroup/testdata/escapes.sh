# The ways a pane's processes leave its tree, for tests: run as "sh escapes.sh BASE" with
# KEVRO_PANE_ID set. Each long-lived process names itself with an empty file
# BASE/$KEVRO_PANE_ID/<what>.<pid>, then becomes a sleep of that pid; 8 in all.
d="$1/$KEVRO_PANE_ID"
mkdir -p "$d"
rec=': > "$0.$$"; exec sleep 1000'
setsid sh -c "$rec" "$d/setsid" &
(setsid sh -c "$rec" "$d/double-setsid" &)
(sh -c "$rec" "$d/double" &)
sh -c "$rec" "$d/pipe1" | sh -c "$rec" "$d/pipe2" | sh -c "$rec" "$d/pipe3" &
nohup sh -c "$rec" "$d/nohup" >/dev/null 2>&1 &
: > "$d/root.$$"
exec sleep 1000
