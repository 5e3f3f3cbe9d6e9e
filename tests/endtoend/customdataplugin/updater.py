# A custom data updater: reads the request from standard input and answers
# by the "mode" of the batch's first value: "echo" every value with a new
# "_expires_at", "noexp" every value marked without one, "partial" the first
# half marked, "slow" as "echo" after a pause, "unknown" an identifier of no value, "twice" the first value
# twice, "sameuuid" two values of one "_uuid", "fail500" status 500 with an
# error record, "crash" plain text and a failed exit. The state counts the
# "update" calls; the log names the ids handed over and what the program
# saw of its information: whether it came on the command line, and whether
# it holds the clear text of a secret setting.
import json
import sys
import time

req = json.load(sys.stdin)
action = req["action"]
state = req.get("state", {})
info = req.get("info", {})
log = []


def answer(body, status=200, code=0):
    body.setdefault("log", log)
    json.dump({"status_code": status, "body": body}, sys.stdout)
    sys.exit(code)


if action == "start_update":
    seen = "argv-empty" if sys.argv[1:] == ["{}"] else "argv-info"
    secret = "secret-in-info" if "s3cret" in json.dumps(info) else "no-secret"
    log.append("start total=%d %s has-config=%s %s" % (req["batch_info"]["total"], seen,
                                                       "config" in info, secret))
    answer({"state": {"calls": 0}})
if action == "end_update":
    log.append("end state=%s" % json.dumps(state, sort_keys=True))
    answer({})

objects = req["objects"]
log.append("update offset=%d n=%d calls=%d" % (req["batch_info"]["offset"], len(objects),
                                               state.get("calls", -1)))
log.append("ids " + ",".join(o["identifier"] for o in objects))
mode = objects[0]["data"].get("mode", "echo")
next_state = {"calls": state.get("calls", 0) + 1}
if mode == "slow":
    time.sleep(0.7)
if mode == "crash":
    sys.stdout.write("plain trouble")
    sys.exit(1)
if mode == "fail500":
    answer({"error": "plugin broke", "code": "error.plugin"}, 500)
payload = []
for o in objects:
    d = dict(o["data"])
    d["seen"] = d.get("seen", 0) + 1
    if mode in ("echo", "slow"):
        d["_expires_at"] = "2031-01-01T00:00:00Z"
    payload.append({"identifier": o["identifier"], "data": d})
if mode == "partial":
    payload = payload[: len(payload) // 2]
if mode == "unknown":
    payload[0]["identifier"] = "999999999"
if mode == "twice":
    payload.append(payload[0])
if mode == "sameuuid":
    for p in payload[:2]:
        p["data"]["_uuid"] = "same"
answer({"state": next_state, "payload": payload})
