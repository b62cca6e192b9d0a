#!/usr/bin/env python3
"""Floods brax_server for bench/floods.sh, holding every connection open
until its standard input closes.

  flood.py PORT CA polls COUNT JOB     COUNT /status requests of JOB, each on
                                       a connection of its own, replies unread
  flood.py PORT CA bodies COUNT SIZE   COUNT /compile requests declaring SIZE
                                       bytes each, sending all but the last MiB

Prints one line per flood: "ready" and, for bodies, how many were answered
(and with which status) before their body was sent; then waits."""
import socket
import ssl
import sys
import threading

port, ca, mode, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
context = ssl.create_default_context(cafile=ca)


def connect():
    return context.wrap_socket(socket.create_connection(('127.0.0.1', port)),
                               server_hostname='localhost')


def request(path, length):
    return ('POST %s HTTP/1.1\r\nHost: localhost\r\n'
            'Content-Type: application/json\r\nContent-Length: %d\r\n\r\n'
            % (path, length)).encode()


held = []
if mode == 'polls':
    body = ('{"id":"%s"}' % sys.argv[5]).encode()
    for _ in range(count):
        s = connect()
        s.sendall(request('/status', len(body)) + body)
        held.append(s)
    print('ready', flush=True)
else:
    size = int(sys.argv[5])
    statuses = {}
    lock = threading.Lock()
    piece = b'A' * (1 << 20)

    def send_body():
        s = connect()
        held.append(s)
        status = 'sent'
        try:
            s.sendall(request('/compile', size) + b'{"name":"x","zip":"')
            s.setblocking(False)
            for _ in range(size // len(piece) - 1):
                try:  # an early answer ends the sending
                    head = s.recv(64)
                    status = head.split(b' ')[1].decode() if head else 'closed'
                    break
                except ssl.SSLWantReadError:
                    pass
                s.setblocking(True)
                s.sendall(piece)
                s.setblocking(False)
        except OSError as error:
            status = 'error ' + type(error).__name__
        with lock:
            statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=send_body) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print('ready', ' '.join('%s:%d' % item for item in sorted(statuses.items())),
          flush=True)
sys.stdin.read()
