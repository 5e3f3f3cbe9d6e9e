# A db_pre_save callback: reads {"info", "objects"} from standard input and
# answers by the name of the first author: "refuse ..." an error record,
# "sleep ..." nothing before its time-out, else every name marked.
import json
import sys
import time

info = json.loads(sys.argv[1])
data = json.load(sys.stdin)
objects = data["objects"]
name = objects[0]["author"]["name"] if objects else ""
if name.startswith("refuse"):
    json.dump({"error": {"code": "error.user.plugin_refuses", "error": "refused by plugin",
                         "parameters": {"name": name}, "realm": "user", "statuscode": 400,
                         "description": ""}}, sys.stdout)
    sys.exit(0)
if name.startswith("sleep"):
    time.sleep(30)
for o in objects:
    o["author"]["name"] = o["author"]["name"] + " (checked, " + info["request"]["method"] + ")"
    o.pop("_current", None)
json.dump({"objects": objects}, sys.stdout)
