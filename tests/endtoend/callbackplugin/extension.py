# An API extension: reads the request body from standard input and
# answers what it got as JSON ("echo"), or a small PNG image ("sub/image").
import hashlib
import json
import sys

info = json.loads(sys.argv[1])
request = info["request"]
digest = hashlib.sha256()
size = 0
while True:
    chunk = sys.stdin.buffer.read(1 << 16)
    if not chunk:
        break
    digest.update(chunk)
    size += len(chunk)
if request["url"]["Path"].rstrip("/ ").endswith("image"):
    sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
    sys.exit(0)
json.dump({"method": request["method"], "bytes": size, "sha256": digest.hexdigest(),
           "plugin": info["plugin"]["manifest"]["Plugin"]["name"],
           "query": request["query"]}, sys.stdout)
