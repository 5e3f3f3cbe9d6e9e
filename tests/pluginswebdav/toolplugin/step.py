# The tool plugin's save steps. As the "db_pre_save" step it marks the
# title of every posted book " (stepped)", and refuses the save with its
# error record when a title begins with "refuse". As the transition's
# action (the action's "mark" in the information) it adds " [<mark>]", and
# refuses a title beginning with "deny".
import json
import sys

info = json.loads(sys.argv[1])
objects = json.load(sys.stdin)["objects"]
for o in objects:
    o.pop("_current", None)


def refuse(code, title):
    json.dump({"error": {"code": code, "error": "refused by the tool plugin",
                         "parameters": {"title": title}, "realm": "user",
                         "statuscode": 400, "description": ""}}, sys.stdout)
    sys.exit(0)


for o in objects:
    title = o["book"].get("title", "")
    if "mark" in info:
        if title.startswith("deny"):
            refuse("error.user.pwtool_denies", title)
        o["book"]["title"] = title + " [" + info["mark"] + "]"
    else:
        if title.startswith("refuse"):
            refuse("error.user.pwtool_refuses", title)
        o["book"]["title"] = title + " (stepped)"
json.dump({"objects": objects}, sys.stdout)
