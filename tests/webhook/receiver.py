# A webhook receiver for the tests: records the body and headers of every
# POST by path; a path starting "/500" is answered 500, "/wait" only after
# three seconds; GET "/recorded<path>" gives back the record as JSON.
import http.server, json, sys, threading, time

recorded = {}
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with lock:
            rec = recorded.get(self.path[len("/recorded"):])
        self.answer(200 if rec else 404, json.dumps(rec).encode())

    def do_POST(self):
        n = self.headers.get("Content-Length")
        if n is not None:
            body = self.rfile.read(int(n))
        else:
            body = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        with lock:
            recorded[self.path] = {"body": body.decode("utf-8", "replace"),
                                   "headers": {k.lower(): v for k, v in self.headers.items()}}
        if self.path.startswith("/wait"):
            time.sleep(3)
        self.answer(500 if self.path.startswith("/500") else 200, b'{"ok":true}')

http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
