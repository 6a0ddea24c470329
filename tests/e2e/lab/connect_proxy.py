#!/usr/bin/env python3
"""A small HTTP proxy for the network lab that only tunnels: CONNECT, nothing else.

    connect_proxy.py ADDRESS PORT [NAME=ADDRESS...]

Answers each CONNECT HOST:PORT by connecting to that address (a NAME given here: its ADDRESS, as
the proxy of a school network resolves names the client may not) and relaying bytes both ways until
either side closes; any other request, or a head larger than 8 KiB, gets 405 or 400 and the
connection is closed. Prints "ready" once listening, then one line "CONNECT HOST:PORT" for each
tunnel it opened, so that a test can count them; runs until killed.
"""
import socket
import socketserver
import sys
import threading

MAX_HEAD = 8192


NAMES = {}


def relay(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Tunnel(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(1024)
            if not data or len(head) + len(data) > MAX_HEAD:
                self.request.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        method, target = (head.split(b"\r\n", 1)[0].split(b" ") + [b"", b""])[:2]
        if method != b"CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n")
            return
        host, _, port = target.decode("ascii", "replace").rpartition(":")
        try:
            address = NAMES.get(host, host.strip("[]"))
            upstream = socket.create_connection((address, int(port)), timeout=10)
        except (OSError, ValueError):
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n")
            return
        print("CONNECT %s:%s" % (host, port), flush=True)
        with upstream:
            upstream.settimeout(None)
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            back = threading.Thread(target=relay, args=(upstream, self.request), daemon=True)
            back.start()
            relay(self.request, upstream)
            back.join()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    for pair in sys.argv[3:]:
        name, _, address = pair.partition("=")
        NAMES[name] = address
    server = Server((sys.argv[1], int(sys.argv[2])), Tunnel)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
