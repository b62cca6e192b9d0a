#!/usr/bin/env python3
"""Holds connections open against a TLS server on loopback, as a slowloris
client does: half never start their TLS handshake, half finish it and send
part of a request header, then nothing more. Prints "ready N" once all N are
held (or once every further attempt failed) and holds them until its standard
input closes or SECONDS pass, whichever comes first.

Usage: slowloris.py PORT CA_FILE COUNT SECONDS
"""
import resource
import select
import socket
import ssl
import sys
import time

PARTIAL_HEADER = b"POST /status HTTP/1.1\r\nHost: localhost\r\n"


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    port, ca_file = int(sys.argv[1]), sys.argv[2]
    count, seconds = int(sys.argv[3]), float(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    context = ssl.create_default_context(cafile=ca_file)
    held = []
    failed = 0
    for i in range(count):
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=30)
            if i % 2 == 1:
                tls = context.wrap_socket(raw, server_hostname="localhost")
                tls.sendall(PARTIAL_HEADER)
                held.append(tls)
            else:
                held.append(raw)
        except OSError as error:
            failed += 1
            print(f"connection {i}: {error}", file=sys.stderr)
    print(f"ready {len(held)} held, {failed} failed", flush=True)

    # Held until stdin closes or time runs out; a connection the server
    # closed is counted at the end.
    select.select([sys.stdin], [], [], seconds)
    closed = 0
    for connection in held:
        try:
            connection.setblocking(False)
            if connection.recv(1) == b"":
                closed += 1
        except (BlockingIOError, ssl.SSLWantReadError):
            pass
        except OSError:
            closed += 1
    print(f"closed by the server while held: {closed}", flush=True)


if __name__ == "__main__":
    main()
