# The export plugin of the tests, one program for both callbacks; the
# callback info is the first argument.
#
# As transport ("transport" in the info) it answers the state that the
# transport's option "state" names ("crash" fails the job). As export
# callback of a run it answers the export by its produce option "mode":
# "ok" and "failed" that "_state" with a plugin log and two files produced
# by the plugin (the action "broken" fails), "version" another "_version", "nointernal" a file without
# its internal record, "crash" a failed job. On delivery it writes the
# file's content, which names the export, the action and whether the info
# carried the session's token. The callbacks "quiet" and "archive" keep the
# program's output out of the answer, so that a failed job answers its
# receipt.
import json
import sys

info = json.loads(sys.argv[1])
export = info["export"]
token = info["api_callback"]["token"]
sane = token == info["info"]["api_user_access_token"] and info["api_callback"]["url"] == info["info"]["api_url"]


def answer(doc):
    json.dump(doc, sys.stdout)
    sys.exit(0)


def crash():
    sys.stderr.write("plugin crashed, token " + token + "\n")
    sys.stdout.write("crashed with " + token)
    sys.exit(1)


if "transport" in info:
    state = info["transport"]["options"].get("state", "done")
    if state == "crash":
        crash()
    answer({"_state": state, "_transport_log": ["delivered " + str(export["export"]["_id"]) + " as " + state]})

if info["plugin_action"] == "broken":
    crash()
if info["plugin_action"]:
    sys.stdout.write("report of export %d by %s, token %s, request %s\n" % (
        export["export"]["_id"], info["plugin_action"], "given" if token else "none",
        "given" if "request" in info["info"] else "none"))
    sys.exit(0)

mode = export["export"]["produce_options"].get("mode", "ok")
if mode == "crash":
    crash()
first = dict(export["_files"][0]["export_file_internal"])
first.update({"Path": "plugin/report.txt", "ContentType": "text/plain", "PluginAction": "report",
              "FileID": None, "FileSize": 0, "Producer": ""})
broken = dict(first, Path="plugin/broken.txt", PluginAction="broken")
export["_files"] = [{"path": "plugin/report.txt", "export_file_internal": first},
                    {"path": "plugin/broken.txt", "export_file_internal": broken}]
export["_plugin_log"] = ["reported %d files" % len(export["_files"]),
                         "info sane" if sane else "info broken", "token " + token]
export["_state"] = "failed" if mode == "failed" else "done"
if mode == "version":
    export["export"]["_version"] += 1
if mode == "nointernal":
    export["_files"] = [{"path": "plugin/report.txt"}]
answer(export)
