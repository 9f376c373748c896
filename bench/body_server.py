#!/usr/bin/env python3
"""A small HTTP server that answers every GET with one body held in memory, for the benchmarks.

  body_server.py BODY_FILE MODE [PIECE_BYTES]

MODE is how the body is sent:
  length   Content-Length, then the body in writes of PIECE_BYTES (default: one write)
  chunked  Transfer-Encoding: chunked, one chunk per write of PIECE_BYTES (default 16384)
  close    HTTP/1.0 without a length: the body ends when the connection closes
The server listens on 127.0.0.1 on a free port and prints "listening on http://127.0.0.1:PORT"
once it accepts connections. It ignores the request's path and headers.
"""

import http.server
import sys


def main():
    path, mode = sys.argv[1], sys.argv[2]
    if mode not in ("length", "chunked", "close"):
        sys.exit("body_server.py: MODE is length, chunked or close")
    with open(path, "rb") as f:
        body = f.read()
    default_piece = 16384 if mode == "chunked" else len(body) or 1
    piece = int(sys.argv[3]) if len(sys.argv) > 3 else default_piece
    view = memoryview(body)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0" if mode == "close" else "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if mode == "length":
                self.send_header("Content-Length", str(len(body)))
            elif mode == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(body), piece):
                part = view[start:start + piece]
                if mode == "chunked":
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                else:
                    self.wfile.write(part)
            if mode == "chunked":
                self.wfile.write(b"0\r\n\r\n")
            if mode == "close":
                self.close_connection = True

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("listening on http://127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
