# The test's HTTP peer: serves the files of its folder on GET, and records
# the bodies of PUT and POST requests, answering 201 below "/201/" and 200
# elsewhere; GET "/recorded<path>" gives back what was recorded there and
# "/type<path>" its content type.
import http.server, os, sys, threading

recorded = {}
lock = threading.Lock()

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path.startswith("/recorded/") or self.path.startswith("/type/"):
            with lock:
                body = recorded.get(self.path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def _record(self):
        n = self.headers.get("Content-Length")
        if n is not None:
            body = self.rfile.read(int(n))
        else:
            body = b""
            while True:
                line = self.rfile.readline().strip()
                size = int(line, 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        with lock:
            recorded["/recorded" + self.path] = body
            recorded["/type" + self.path] = (self.headers.get("Content-Type") or "").encode()
        status = 201 if self.path.startswith("/201/") else 200
        self.send_response(status)
        self.send_header("Content-Length", "7")
        self.end_headers()
        self.wfile.write(b"created")

    do_PUT = _record
    do_POST = _record

os.chdir(sys.argv[2])
http.server.ThreadingHTTPServer.protocol_version = "HTTP/1.1"
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
