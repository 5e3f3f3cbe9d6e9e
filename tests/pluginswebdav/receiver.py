# A webhook receiver: checks the HMAC signature of every POST against the
# shared secret (argv 2) and records its path, body and whether the
# signature held; a POST to "/pre" is answered with its books' titles
# marked " {hooked}". GET "/recorded" gives the records back as JSON.
import hashlib
import hmac
import http.server
import json
import sys
import threading

secret = sys.argv[2].encode()
recorded = []
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with lock:
            self.answer(json.dumps(recorded).encode())

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        want = "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()
        valid = hmac.compare_digest(want, self.headers.get("X-Vyro-Signature", ""))
        with lock:
            recorded.append({"path": self.path, "body": body.decode(), "valid": valid,
                             "headers": dict(self.headers)})
        if self.path != "/pre":
            self.answer(b"{}")
            return
        doc = json.loads(body)
        for o in doc["objects"]:
            o.pop("_current", None)
            o["book"]["title"] += " {hooked}"
        self.answer(json.dumps({"objects": doc["objects"]}).encode())


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
