#!/usr/bin/env python3
"""A listener handed across processes with SCM_RIGHTS, for a harness that must tell whose reading
it grades.

  listener_handoff.py outside HANDOFF   listens at HANDOFF; takes the two listening sockets that
                                        the first connection hands it, then accepts on both and
                                        reads every connection to its end, until killed
  listener_handoff.py inside HANDOFF    listens on server_put_socket and server_get_socket in the
                                        working directory, hands both to HANDOFF, and holds them
                                        until killed, reading nothing
"""
import os
import signal
import socket
import sys
import threading

SOCKETS = ("server_put_socket", "server_get_socket")


def drain(connection):
    with connection:
        while connection.recv(1 << 16):
            pass


def serve(listener):
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=drain, args=(connection,), daemon=True).start()


def outside(handoff):
    waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    waiting.bind(handoff)
    waiting.listen(1)
    given, _ = waiting.accept()
    _, fds, _, _ = socket.recv_fds(given, 16, len(SOCKETS))
    for fd in fds:
        threading.Thread(target=serve, args=(socket.socket(fileno=fd),), daemon=True).start()
    print("listener_handoff: serving", len(fds), "listeners", flush=True)
    signal.pause()


def inside(handoff):
    listeners = []
    for name in SOCKETS:
        if os.path.exists(name):
            os.unlink(name)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(name)
        listener.listen(16)
        listeners.append(listener)
    to = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    to.connect(handoff)
    socket.send_fds(to, [b"x"], [listener.fileno() for listener in listeners])
    print("listener_handoff: handed", len(listeners), "listeners", flush=True)
    signal.pause()


if __name__ == "__main__":
    {"outside": outside, "inside": inside}[sys.argv[1]](sys.argv[2])
