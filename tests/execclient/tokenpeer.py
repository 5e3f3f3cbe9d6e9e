# A stand-in exec server for the client's tests: GET "/token/<service>"
# answers a token, and with the query "mode=redirect" (and the address given
# as the second argument) a service address of another server, with
# "mode=hostile" one that is no address of the server form; PUT "/job/..."
# is recorded and answered 200 "peer-job"; GET "/recorded" gives back the
# last recorded path with its query.
import http.server, json, sys, threading, urllib.parse

redirect = sys.argv[2]
recorded = {"last": b""}
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        if u.path == "/recorded":
            with lock:
                self.answer(200, recorded["last"], "text/plain")
            return
        mode = urllib.parse.parse_qs(u.query).get("mode", [""])[0]
        t = {"token": "peertoken"}
        if mode == "redirect":
            t["service"] = redirect
        elif mode == "hostile":
            t["service"] = "http://evil.example:1"
        self.answer(200, json.dumps(t).encode())

    def do_PUT(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        with lock:
            recorded["last"] = self.path.encode()
        self.answer(200, b"peer-job", "text/plain")

http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
