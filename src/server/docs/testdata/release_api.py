#!/usr/bin/env python3
"""A release API on loopback for the documentation site's tests.

    release_api.py PORTFILE

listens on a free port of 127.0.0.1 and writes it to PORTFILE. It answers
GET /repos/acme/vyro/releases with recorded release JSON (releases.json
beside this file), in the mode last posted to /_mode as JSON:
{"status": 200, "etag": "...", "delay": seconds, "body": "..."}. GET /_count
gives how many list requests came. The assets: /assets/<n> answers the
bytes "asset <n>" as application/zip, /assets/missing answers 404,
/assets/redirect sends the client to /assets/auth on the host name
"localhost", and /assets/auth answers the Authorization header it got.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
state = {"mode": {"status": 200, "etag": 'W/"abc"', "delay": 0}, "count": 0}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        mode = json.loads(self.rfile.read(n) or b"{}")
        with lock:
            state["mode"] = mode
        self.send(200, "{}")

    def do_GET(self):
        port = self.server.server_address[1]
        if self.path == "/_count":
            with lock:
                self.send(200, str(state["count"]))
            return
        if self.path == "/repos/acme/vyro/releases":
            with lock:
                state["count"] += 1
                mode = dict(state["mode"])
            time.sleep(mode.get("delay", 0))
            if self.headers.get("Authorization") != "Bearer t0ken":
                self.send(401, '{"message":"Bad credentials"}')
                return
            status = mode.get("status", 200)
            if "body" in mode:
                body = mode["body"]
            else:
                with open(os.path.join(HERE, "releases.json")) as f:
                    body = f.read().replace("PORT", str(port))
            headers = [("ETag", mode["etag"])] if mode.get("etag") is not None else []
            self.send(status, body, headers=headers)
            return
        if self.path == "/assets/missing":
            self.send(404, '{"message":"Not Found"}')
            return
        if self.path == "/assets/redirect":
            self.send(302, "", headers=[("Location", "http://localhost:%d/assets/auth" % port)])
            return
        if self.path == "/assets/auth":
            self.send(200, "auth [%s]" % self.headers.get("Authorization", ""), "text/plain")
            return
        if self.path.startswith("/assets/"):
            if self.headers.get("Accept") != "application/octet-stream":
                self.send(415, "wrong accept")
                return
            self.send(200, "asset " + self.path[len("/assets/"):], "application/zip")
            return
        self.send(404, "{}")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
