# The tool plugin's API extension: GET answers a small PNG image, POST the
# size and digest of its body as JSON, and a request with "fail" in its
# query the plugin's error record and a failed exit.
import hashlib
import json
import sys

info = json.loads(sys.argv[1])
request = info["request"]
body = sys.stdin.buffer.read()
if "fail" in (request.get("query") or {}):
    json.dump({"code": "error.user.pwtool_busy", "error": "the tool is busy",
               "parameters": {}, "realm": "user", "statuscode": 409,
               "description": ""}, sys.stdout)
    sys.exit(1)
if request["method"] == "GET":
    sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + bytes(range(256)))
    sys.exit(0)
json.dump({"method": request["method"], "bytes": len(body),
           "sha256": hashlib.sha256(body).hexdigest()}, sys.stdout)
