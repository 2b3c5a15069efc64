#!/usr/bin/env python3
"""python_server: a record server written as a Python programmer would write a first one, for what
loadrun tells of a server run by CPython: a thread per socket reading its connection in 64 KiB
chunks, every stored name in one dict behind one lock, every requested key looked up. It makes
server_put_socket and server_get_socket in its working directory, ends once a connection on each
has closed, and prints what it holds and found.

    python_server.py [good|sleep] [EVERY]

    good   nothing more (the default)
    sleep  sleeps 1 ms after every EVERY lookup chunks (default 1): the thread that reads the
           lookups naps while its connection fills

Exit status: 0 once both connections closed, 2 for a usage or set-up error.
"""
import os
import socket
import sys
import threading
import time

KEY_WIDTH, NAME_WIDTH = 8, 15
STORE_BYTES, LOOKUP_BYTES = 33, 24


class Table:
    def __init__(self):
        self.lock = threading.Lock()
        self.names = {}
        self.matched = 0
        self.missing = 0

    def store(self, records):
        with self.lock:
            for at in range(0, len(records), STORE_BYTES):
                self.names[records[at:at + KEY_WIDTH]] = records[at + KEY_WIDTH + 1:at + KEY_WIDTH + 1 + NAME_WIDTH]

    def lookup(self, records):
        with self.lock:
            for at in range(0, len(records), LOOKUP_BYTES):
                name = self.names.get(records[at:at + KEY_WIDTH])
                if name is not None and name == records[at + KEY_WIDTH + 1:at + KEY_WIDTH + 1 + NAME_WIDTH]:
                    self.matched += 1
                else:
                    self.missing += 1


def listen(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    return listener


def serve(listener, size, handle, nap_every):
    conn, _ = listener.accept()
    held = b""
    chunks = 0
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            held += data
            whole = len(held) - len(held) % size
            handle(held[:whole])
            held = held[whole:]
            chunks += 1
            if nap_every and chunks % nap_every == 0:
                time.sleep(0.001)


def main(args):
    how = args[0] if args else "good"
    try:
        every = int(args[1]) if len(args) > 1 else 1
    except ValueError:
        every = 0
    if how not in ("good", "sleep") or every < 1 or len(args) > 2:
        print("usage: python_server.py [good|sleep] [EVERY]", file=sys.stderr)
        return 2
    table = Table()
    try:
        put, get = listen("server_put_socket"), listen("server_get_socket")
    except OSError as error:
        print(f"python_server: {error}", file=sys.stderr)
        return 2
    threads = [
        threading.Thread(target=serve, args=(put, STORE_BYTES, table.store, 0)),
        threading.Thread(target=serve, args=(get, LOOKUP_BYTES, table.lookup, every if how == "sleep" else 0)),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for path in ("server_put_socket", "server_get_socket"):
        os.unlink(path)
    print(f"stored {len(table.names)}, lookups {table.matched} matched, {table.missing} not")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
