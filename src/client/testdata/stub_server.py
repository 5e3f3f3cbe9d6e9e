#!/usr/bin/env python3
"""A small HTTP server for the client tests: what a server of this system
cannot show (older versions, odd statuses, answers that never come).

The first path segment picks the server: its "settings" answer and its
session. Every request is kept; GET /_log answers them as JSON and forgets
them. Prints the port it listens on, then serves until killed."""
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VERSIONS = {
    "v5": {"version": "v5.12.0", "name": "old-five", "solution": "sol", "startup_time": "t0"},
    "none": {"name": "unversioned"},
    "nov": {"version": "6.2.0", "name": "no-v"},
    "v60": {"version": "v6.0.3", "name": "six-zero"},
    "v61": {"version": "v6.1.0", "name": "six-one"},
}
OLD_TOKEN = "t5-oldsecret-77"
NEW_TOKEN = "t6-accesssecret-88"

LOG = []
LOCK = threading.Lock()
# "settings/purgeall" answers as a server busy with its purge: a 502 page,
# then this many 500 answers without message to "session".
PURGE_BUSY = {"left": 0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.headers.get("Transfer-Encoding") == "chunked":
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        if url.path == "/_log":
            with LOCK:
                out = list(LOG)
                LOG.clear()
            return self.answer(200, out)
        with LOCK:
            LOG.append({"method": self.command, "path": url.path, "query": url.query,
                        "headers": {k.lower(): v for k, v in self.headers.items()},
                        "body": body.decode("latin-1")})
        parts = url.path.strip("/").split("/")
        mode, rest = parts[0], "/".join(parts[1:])
        query = urllib.parse.parse_qs(url.query)
        if rest == "settings" and mode in VERSIONS:
            return self.answer(200, VERSIONS[mode])
        if rest == "settings/purgeall":
            PURGE_BUSY["left"] = int(query.get("busy", ["1"])[0])
            return self.answer(502, b"<html><body>Bad Gateway</body></html>", "text/html")
        if rest == "session" and self.command == "GET" and PURGE_BUSY["left"] > 0:
            PURGE_BUSY["left"] -= 1
            return self.answer(500, {"code": "", "error": "", "description": ""})
        if rest == "session":
            return self.answer(200, {"token": OLD_TOKEN, "user": {"login": ""}})
        if rest == "session/authenticate":
            form = urllib.parse.parse_qs(body.decode())
            if form.get("password") != ["pw-old-99"]:
                return self.answer(401, {"code": "error.user.login", "error": "bad login",
                                         "description": ""})
            return self.answer(200, {"token": OLD_TOKEN, "authenticated": {"method": "ambrel"}})
        if rest == "user/session":
            return self.answer(200, {"access_token": NEW_TOKEN,
                                     "authenticated": {"method": "password"}})
        if rest == "config":
            return self.answer(200, {"system": {
                "name": {"value": "old-config-name"},
                "languages": {"database": ["de-DE", "en-US"]},
                "oai_pmh": {"admin_email": "admin@example.org"}}})
        if rest == "st/201":
            return self.answer(201, {"code": "created"})
        if rest == "st/204":
            self.send_response(204)
            self.end_headers()
            return
        if rest == "st/empty":
            return self.answer(200, b"")
        if rest == "st/500":
            return self.answer(500, {"code": "error.server.broken", "error": "",
                                     "description": "it broke",
                                     "parameters": {"token": NEW_TOKEN}})
        if rest == "st/502":
            return self.answer(502, b"<html><body>Bad Gateway</body></html>", "text/html")
        if rest == "st/slow":
            time.sleep(float(query.get("sleep", ["3"])[0]))
            return self.answer(200, {})
        if rest.startswith("db/") and rest.endswith("/_all_fields/list"):
            return self.objects(urllib.parse.unquote(rest[3:-len("/_all_fields/list")]), query)
        if rest.startswith("files/"):
            return self.file(rest[len("files/"):])
        if rest in ("uxo/put", "uxo/rput"):
            return self.uploaded(rest, query, body)
        if rest == "uxo" and self.command == "PUT":
            return self.bulk(json.loads(body or b"{}").get("files", []))
        if rest == "system/purgeall" or rest == "schema/commit":
            return self.answer(200, {"status": "ok"})
        return self.answer(200, {"echo": True, "token": NEW_TOKEN})

    def objects(self, objecttype, query):
        """Object pages: "n<count>" holds count objects; "-slow" sleeps
        on pages of more than one object, "-stuck" on every page; "missing"
        is unknown; "-versions" answers every object in two versions."""
        offset, limit = int(query["offset"][0]), int(query["limit"][0])
        if objecttype == "missing":
            return self.answer(400, {"code": "error.user.object_not_found", "error": "",
                                     "description": ""})
        if "-stuck" in objecttype or ("-slow" in objecttype and limit > 1):
            time.sleep(2)
        count = int(objecttype.split("-")[0].lstrip("n") or 0)
        if "-versions" in objecttype:
            count *= 2
        out = [{"_objecttype": objecttype, "_mask": "_all_fields",
                objecttype: {"_id": i + 1, "_version": 1}}
               for i in range(offset, min(count, offset + limit))]
        return self.answer(200, out)

    def file(self, name):
        """A file of the source: "missing" is not there; any other name
        answers its bytes (1500 of them for "big")."""
        if name.startswith("missing"):
            return self.answer(404, b"not here", "text/plain")
        data = b"x" * 1500 if name.startswith("big") else ("bytes of " + name).encode()
        return self.answer(200, data, "application/octet-stream")

    def uploaded(self, rest, query, body):
        """One stored record per upload; a file name or URL with "twice"
        answers two, with "fail" a server error."""
        name = query.get("filename", [""])[0]
        url = query.get("url", [""])[0]
        if "fail" in name or "fail" in url:
            return self.answer(500, {"code": "error.server.upload", "error": "", "description": ""})
        size = len(body) if rest == "uxo/put" else 1500
        record = {"_id": 41, "original_filename": name.split("/")[-1] or "upload.bin",
                  "original_filepath": name, "filesize": size, "hash": "h41",
                  "extension": name.rsplit(".", 1)[-1] if "." in name else "",
                  "versions": {}}
        return self.answer(200, [record, dict(record, _id=42)] if "twice" in name + url else [record])

    def bulk(self, entries):
        """Stored records for the entries of a bulk put, ids from 100 in
        order; an entry whose URL holds "fail" fails the request, one with
        "drop" is not stored."""
        if any("fail" in (e.get("url") or "") for e in entries):
            return self.answer(500, {"code": "error.server.put", "error": "", "description": ""})
        out = []
        for i, e in enumerate(entries):
            if "drop" in (e.get("url") or ""):
                continue
            out.append({"_id": 100 + i, "original_filepath": e.get("original_filepath", ""),
                        "hash": e.get("hash", ""), "uxo_parent_id": e.get("uxo_parent_id", 0),
                        "extension": e.get("extension", ""),
                        "versions": {"original": {"url": e.get("url", "")}}})
        return self.answer(200, {"files": out})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
