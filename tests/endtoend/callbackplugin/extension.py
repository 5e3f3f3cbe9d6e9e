# An API extension: reads the request body from standard input and
# answers what it got as JSON ("echo"), a small PNG image ("sub/image"), or
# the token of its information and how the API answered it ("whoami").
import hashlib
import json
import sys
import urllib.error
import urllib.request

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
if request["url"]["Path"].rstrip("/ ").endswith("whoami"):
    token = info["api_user_access_token"]
    call = urllib.request.Request(info["api_url"] + "/user/session",
                                  headers={"Authorization": "Bearer " + token})
    try:
        with urllib.request.urlopen(call, timeout=10) as r:
            status = r.status
    except urllib.error.HTTPError as e:
        status = e.code
    json.dump({"token": token, "during": status}, sys.stdout)
    sys.exit(0)
if request["url"]["Path"].rstrip("/ ").endswith("image"):
    sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
    sys.exit(0)
json.dump({"method": request["method"], "bytes": size, "sha256": digest.hexdigest(),
           "plugin": info["plugin"]["manifest"]["Plugin"]["name"],
           "query": request["query"]}, sys.stdout)
