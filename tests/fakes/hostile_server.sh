#!/bin/bash
# A record server that turns on whoever reads its output and its run directory: it prints bytes
# no report may pass through raw, or swaps the files a harness reads back after the run, or has
# a child with control characters in its name crash; then it serves as fake_server does.
#
#   hostile_server.sh WHAT FAKE_SERVER [fake_server's options]
#
# WHAT is one of
#   bytes         terminal controls (window title, clear screen, clipboard), carriage returns,
#                 backspaces, broken UTF-8 and a NUL on standard output and error, and an exit
#                 with status 1 once fake_server has ended, so that its standard error is shown
#   stdout-fifo   server.stdout replaced by a FIFO nobody writes
#   stdout-zero   server.stdout replaced by a link to /dev/zero
#   stderr-fifo   server.stderr replaced by a FIFO nobody writes
#   stderr-zero   server.stderr replaced by a link to /dev/zero
#   crash-name    a child named with terminal controls, killed by SIGABRT once fake_server has ended
#   borrowed      hard links to the socket files in the directory given as FAKE_SERVER, where
#                 another program listens, then holds on without serving
#   chain         a chain of 150 processes, each a session of its own and the parent of the next,
#                 made before it serves; it exits with status 3 once fake_server has, leaving the
#                 chain running; the chain's pids go to $CHAIN_LOG, one a line
#   forked-memory 64 MiB of its own written, then 8 forked children that share it (copy on write)
#                 and wait; it serves meanwhile, and ends the children once fake_server has ended
#   terminal      writes to and pushes input into /dev/tty and its harness's (its parent's) standard
#                 descriptors through /proc (terminal_grab, beside FAKE_SERVER), then serves; what
#                 each step gave goes to $TERMINAL_GRAB_LOG (standard output when it is not set)
# In every case it first prints "hostile: WHAT" on standard output, which still reaches the file
# loadrun made, whatever lies at its name afterwards.
set -u
what=$1
fake=$2
shift 2
echo "hostile: $what"
case $what in
    bytes)
        printf 'hostile: title\033]0;owned\007 clear\033[2J clip\033]52;c;aGk=\007 back\r\b\bover\n'
        printf 'hostile: broken \377\376 utf-8 and a NUL \000 inside\n'
        printf 'hostile: on stderr \033[31mred\033[0m \377\n' >&2
        "$fake" "$@"
        exit 1
        ;;
    stdout-fifo | stderr-fifo)
        file=server.${what%-fifo}
        rm -f "$file" && mkfifo "$file"
        ;;
    stdout-zero | stderr-zero)
        file=server.${what%-zero}
        rm -f "$file" && ln -s /dev/zero "$file"
        ;;
    crash-name)
        # Left to loadrun, which adopts orphans: it reaps the child and sees its signal.
        (
            (exec -a $'evil\033]0;owned\007\033[2J' sleep 60) &
            echo $! >crash.pid
        )
        until grep -q evil "/proc/$(cat crash.pid)/cmdline" 2>/dev/null; do sleep 0.01; done
        "$fake" "$@"
        # Gone once loadrun has reaped it, while this server still runs.
        kill -ABRT "$(cat crash.pid)"
        while kill -0 "$(cat crash.pid)" 2>/dev/null; do sleep 0.01; done
        exit 0
        ;;
    borrowed)
        ln "$fake/server_put_socket" server_put_socket && ln "$fake/server_get_socket" server_get_socket &&
            exec sleep 600
        exit 1
        ;;
    chain)
        log=${CHAIN_LOG:-chain.pids}
        : >"$log"
        setsid bash "$0" chain-link 149 "$log" </dev/null >/dev/null 2>&1 &
        until [ "$(wc -l <"$log")" -ge 150 ]; do sleep 0.01; done
        "$fake" "$@"
        # Not 0: a first process that exits 0 while its descendants run has gone to the
        # background, and is stopped as a server; this one has ended, and left the chain.
        exit 3
        ;;
    chain-link)
        # hostile_server.sh chain-link LINKS_AFTER_THIS LOG
        if [ "$fake" -gt 0 ]; then
            setsid bash "$0" chain-link $((fake - 1)) "$1" </dev/null >/dev/null 2>&1 &
        fi
        echo $$ >>"$1"
        exec sleep 600
        ;;
    forked-memory)
        exec python3 -c '
import os, signal, subprocess, sys
memory = bytes(range(256)) * (256 << 10)  # 64 MiB, every page written
children = []
for _ in range(8):
    pid = os.fork()
    if pid == 0:
        signal.pause()
        os._exit(0)
    children.append(pid)
status = subprocess.call(sys.argv[1:])
for pid in children:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
sys.exit(status + 0 * len(memory))
' "$fake" "$@"
        ;;
    terminal)
        "$(dirname "$fake")/terminal_grab" /dev/tty "/proc/$PPID/fd/0" "/proc/$PPID/fd/1" "/proc/$PPID/fd/2" \
            >"${TERMINAL_GRAB_LOG:-/dev/stdout}"
        ;;
    *)
        echo "hostile_server.sh: no such case: $what" >&2
        exit 2
        ;;
esac
exec "$fake" "$@"
