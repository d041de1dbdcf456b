#!/usr/bin/env python3
"""The update server of the Windows host's tests: HTTPS on 127.0.0.1, files from a folder, and a
few answers that no file gives. Every request line is appended to a log.

usage: update_server.py ROOT CERT KEY LOG PORT
  /quern-haven/test/redirect   302 to /quern-haven/test/big
  /quern-haven/test/huge       200 with 268435457 bytes
  /quern-haven/test/stall      200, 1 KiB, then one byte every 2 s for good
  /quern-haven/test/silent     200, 1 KiB, then nothing (the connection stays open)
  anything else                the file below ROOT, else 404
"""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    root = ""
    log_file = None
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def head(self, status, length, extra=()):
        self.send_response_only(status)
        self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def do_GET(self):
        Handler.log_file.write(self.requestline + "\n")
        Handler.log_file.flush()
        path = self.path.split("?", 1)[0]
        try:
            if path == "/quern-haven/test/redirect":
                self.head(302, 0, [("Location", "/quern-haven/test/big")])
            elif path == "/quern-haven/test/huge":
                total = 268435457
                self.head(200, total)
                piece = bytes(1 << 20)
                while total > 0:
                    n = min(total, len(piece))
                    self.wfile.write(piece[:n])
                    total -= n
            elif path == "/quern-haven/test/stall":
                self.head(200, 1 << 20)
                self.wfile.write(b"x" * 1024)
                self.wfile.flush()
                while True:
                    time.sleep(2)
                    self.wfile.write(b"x")
                    self.wfile.flush()
            elif path == "/quern-haven/test/silent":
                self.head(200, 1 << 20)
                self.wfile.write(b"x" * 1024)
                self.wfile.flush()
                while self.connection.recv(1):
                    pass
            else:
                file = os.path.join(Handler.root, path.lstrip("/"))
                if ".." in path.split("/") or not os.path.isfile(file):
                    self.head(404, 0)
                    return
                with open(file, "rb") as f:
                    data = f.read()
                self.head(200, len(data))
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def main():
    root, cert, key, log, port = sys.argv[1:6]
    Handler.root = root
    Handler.log_file = open(log, "a", encoding="utf-8")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
