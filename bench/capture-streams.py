#!/usr/bin/env python3
"""Captures the real clients' streams once, for bench/feed: listens on server_put_socket and
server_get_socket in DIR, writes the first connection of each to DIR/store.bin and
DIR/lookup.bin, and ends when both have closed. Start storeload and fetchload with DIR as their
working directory.

    bench/capture-streams.py DIR
"""
import os
import socket
import sys
import threading


def take(dir_, socket_name, out_name):
    path = os.path.join(dir_, socket_name)
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    conn, _ = listener.accept()
    total = 0
    with open(os.path.join(dir_, out_name), "wb") as out:
        while True:
            data = conn.recv(1 << 20)
            if not data:
                break
            out.write(data)
            total += len(data)
    conn.close()
    listener.close()
    os.unlink(path)
    print(f"{out_name} {total} bytes", flush=True)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: capture-streams.py DIR")
    dir_ = sys.argv[1]
    os.makedirs(dir_, exist_ok=True)
    threads = [threading.Thread(target=take, args=(dir_, s, o))
               for s, o in (("server_put_socket", "store.bin"), ("server_get_socket", "lookup.bin"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


main()
