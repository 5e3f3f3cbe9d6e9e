# The copy and page tests' HTTP peer on loopback: answers GET below /src/
# with fixed bodies (a PNG given as the first argument, an empty body, a 404
# with a body, 100000 bytes, a stall of 6 s inside the body, a wait of 12 s
# before the headers); answers PUT /put201 with 201 Created; records the
# bodies of POST /progress (POST /progress500 answers 500 to its first post)
# and gives them back on GET /posts/<name>. Prints its port, then serves.
import http.server, json, socketserver, sys, threading, time

png = open(sys.argv[1], "rb").read()
posts = {}
lock = threading.Lock()
failed = set()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, body, ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = self.path
        if p == "/src/png":
            self.send(200, png, "image/png")
        elif p == "/src/empty":
            self.send(200, b"")
        elif p == "/src/missing":
            self.send(404, b"<html>not here</html>", "text/html")
        elif p == "/src/big":
            self.send(200, b"x" * 100000)
        elif p == "/src/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"y" * 40000)
            self.wfile.flush()
            time.sleep(6)
            self.wfile.write(b"y" * 60000)
        elif p == "/src/slowheaders":
            time.sleep(12)
            self.send(200, b"late")
        elif p.startswith("/posts/"):
            with lock:
                body = json.dumps(posts.get(p[len("/posts/"):], [])).encode()
            self.send(200, body, "application/json")
        else:
            self.send(404, b"no such path")

    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(n)
        if self.path == "/put201":
            self.send(201, b"")
        else:
            self.send(404, b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        name = self.path.lstrip("/").split("?")[0]
        with lock:
            posts.setdefault(name, []).append(
                {"type": self.headers.get("Content-Type"), "body": body.decode()})
            fail = name == "progress500" and name not in failed
            failed.add(name)
        if fail:
            self.send(500, b"not now")
        else:
            self.send(200, b"ok")

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
