# A db_pre_save callback: reads {"info", "objects"} from standard input and
# answers by the name of the first author: "refuse" an error record, "sleep"
# nothing before its time-out, "fail" a bare error record or "crash" plain
# text and a failed exit, "keep" {}, "none" no objects, "mask", "twice",
# "unknown" and "nohash" broken objects, "second" only the second object
# changed, "creds" whether the information holds the request's credentials
# (and what it got written to the file that the header "X-Dump" names);
# anything else every name marked. As a transition's callback (its action's
# "mark" in the information) it marks every name, "deny" refused.
import json
import sys
import time

info = json.loads(sys.argv[1])
raw = sys.stdin.read()
data = json.loads(raw)
objects = data["objects"]
name = objects[0]["author"]["name"] if objects else ""
for o in objects:
    o.pop("_current", None)


def answer(doc, code=0):
    json.dump(doc, sys.stdout)
    sys.exit(code)


def record(code, status):
    return {"code": code, "error": "refused by plugin", "parameters": {"name": name},
            "realm": "user", "statuscode": status, "description": ""}


# A transition's callback: its action's "mark" is in the information.
if "mark" in info:
    if name.startswith("deny"):
        answer({"error": record("error.user.transition_refuses", 400)})
    for o in objects:
        o["author"]["name"] += " [" + info["mark"] + "]"
    answer({"objects": objects})
if name.startswith("refuse"):
    answer({"error": record("error.user.plugin_refuses", 400)})
if name.startswith("sleep"):
    time.sleep(30)
if name == "fail":
    answer(record("error.user.plugin_failed", 500), 1)
if name == "crash":
    sys.stdout.write("plain trouble")
    sys.exit(1)
if name == "keep":
    answer({})
if name == "none":
    answer({"objects": []})
if name == "mask":
    objects[0]["_mask"] = "author_all"
if name == "twice":
    objects.append(objects[0])
if name == "unknown":
    objects[0]["_callback_hash"] = "not-a-hash-of-this-save"
if name == "nohash":
    objects[0]["_callback_hash"] = ""
if name == "second":
    objects[1]["author"]["name"] += " (second)"
    answer({"objects": [objects[1]]})
if name == "creds":
    # What the program got, for the test to read: its standard input and
    # its information argument.
    dump = info["request"]["header"].get("X-Dump")
    if dump:
        with open(dump[0], "w") as f:
            json.dump({"stdin": raw, "argument": sys.argv[1]}, f)
    text = json.dumps(info)
    objects[0]["author"]["name"] = "dirty" if "s3cret" in text else "clean"
    url = info["request"]["url"]
    if "%__exec.pluginDir%" in sys.argv[1] and url["RawQuery"] == "format=long":
        objects[0]["author"]["name"] += " " + url["Path"]
    answer({"objects": objects})
if name in ("mask", "twice", "unknown", "nohash"):
    answer({"objects": objects})
for o in objects:
    o["author"]["name"] = o["author"]["name"] + " (checked, " + info["request"]["method"] + ")"
answer({"objects": objects})
