#!/usr/bin/env python3
"""A small HTTPS file server for the update tests: serves a folder on 127.0.0.1 with a given
certificate and logs every request line (path and query) to a file, one line each, flushed.

usage: https_server.py ROOT CERT KEY LOG PORT_FILE
The chosen port is written to PORT_FILE once the server listens.
"""
import functools
import http.server
import os
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    log_file = None

    def log_request(self, code="-", size="-"):
        Handler.log_file.write(self.requestline + "\n")
        Handler.log_file.flush()

    def log_message(self, format, *args):
        pass


def main():
    root, cert, key, log, port_file = sys.argv[1:6]
    Handler.log_file = open(log, "a", encoding="utf-8")
    handler = functools.partial(Handler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w", encoding="utf-8") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
