#!/usr/bin/env python3
"""Compares two backup directories of the vyro backup command.

Reads the manifest and every payload file of both (through gzip for
".gz"), removes what must differ between a backup of an instance and one
of its restored copy, and prints the differences, one per line, with the
path of the value. Exit status 0 when they are equal, 1 otherwise.

Removed: the times of the manifest and of the records, the manifest's
"server", "source_settings" and "started_at"/"finished_at", the ids that
a target assigns (record ids, system object ids, global object ids, the
ids inside references made from ids), and the order of the payload file
names within one depth."""
import gzip
import json
import os
import re
import sys

# Keys whose values the target assigns or stamps.
DROPPED = {
    "_id", "_id_parent", "_system_object_id", "_created",
    "_last_modified", "_create_time", "_last_seen_at", "last_modified", "created",
    "timestamp", "_changelog", "startup_time", "finished_at", "started_at", "date_created",
    "_uuid_collection", "_created_at", "_updated_at",
}
# Keys dropped only inside a record of the kind: a collection's own UUID
# is drawn by the target.
DROPPED_IN = {"collection": {"uuid"}}
# Values that a target stores for an empty text it is sent, where the
# source, which was never sent the key, shows the empty text: the group's
# pseudonymisation rules ("keep"), a user's front-end language (the
# target's first), the mail transport ("off"). (path pattern, value of the
# first, value of the second).
SERVER_DEFAULTS = [
    (re.compile(r"\._pseudonymization\.user\.[a-z_]+$"), "", "keep"),
    (re.compile(r"\.user\.frontend_language$"), "", None),
    (re.compile(r"\.base_config\.system\.config\.email\.type$"), "", "off"),
]
# Ids inside texts: "user:12", "pool:3", "group:7", "collection:5",
# "12@local".
ID_TEXT = re.compile(r"^(user|group|pool|collection|tag):\d+$")
GLOBAL_ID = re.compile(r"^\d+@(.+)$")
# The system UUID of an instance, which each target draws for itself.
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def load(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return json.load(f)


# The presets of the directory being read, by id: a right row names its
# preset by the id the instance assigned, compared by the preset's
# context and display name.
PRESETS = {}


def normalise(value, kind=""):
    if kind == "_right_preset" and isinstance(value, int) and value in PRESETS:
        return PRESETS[value]
    if isinstance(value, dict):
        drop = DROPPED | DROPPED_IN.get(kind, set())
        # ":info" keys describe whether a configuration value is the
        # default; a posted configuration stores every value.
        return {k: normalise(v, k) for k, v in value.items()
                if k not in drop and not k.endswith(":info")}
    if isinstance(value, list):
        return [normalise(v) for v in value]
    if isinstance(value, str) and ID_TEXT.match(value):
        return ID_TEXT.sub(lambda m: m.group(1) + ":<id>", value)
    if isinstance(value, str) and GLOBAL_ID.match(value):
        instance = GLOBAL_ID.match(value).group(1)
        return "<id>@" + ("<instance>" if UUID.match(instance) else instance)
    return value


def sort_key(value):
    return json.dumps(value, sort_keys=True)


def records(value):
    """A payload with its record lists in a stable order: ids are gone,
    so records that a target assigns other ids may come in another
    order."""
    value = normalise(value)
    for key, items in list(value.items()):
        if isinstance(items, list):
            value[key] = sorted(items, key=sort_key)
    return value


def depth_group(name):
    # "basetype_pool.depth-1.offset-2.json" -> "basetype_pool.depth-1"
    return re.sub(r"\.offset-\d+\.json(\.gz)?$", "", name)


def directory(path):
    manifest = load(os.path.join(path, "manifest.json"))
    PRESETS.clear()
    for name in manifest.get("payloads") or []:
        payload = load(os.path.join(path, name))
        for r in payload.get("presets") or []:
            rp = r.get("right_preset") or {}
            if "_id" in rp:
                PRESETS[rp["_id"]] = "preset:%s:%s" % (
                    payload.get("presets_context"), json.dumps(rp.get("displayname"),
                                                               sort_keys=True))
    groups = {}
    for name in manifest.get("payloads") or []:
        payload = load(os.path.join(path, name))
        groups.setdefault(depth_group(name), []).append(records(payload))
    for key in groups:
        merged = {}
        for p in groups[key]:
            for k, v in p.items():
                if isinstance(v, list):
                    merged.setdefault(k, []).extend(v)
                else:
                    merged[k] = v
        for k, v in merged.items():
            if isinstance(v, list):
                merged[k] = sorted(v, key=sort_key)
        groups[key] = merged
    order = []
    for name in manifest.get("payloads") or []:
        g = depth_group(name)
        if g not in order:
            order.append(g)
    rest = {k: v for k, v in manifest.items()
            if k not in ("server", "source_settings", "started_at", "finished_at", "payloads",
                         "source")}
    extra = {}
    for key in ("datamodel", "base_config"):
        name = manifest.get(key)
        if name:
            extra[key] = normalise(load(os.path.join(path, name)))
    return {"manifest": rest, "order": order, "payloads": groups, "files": extra}


def diff(a, b, path, out):
    if type(a) is not type(b):
        out.append("%s: %s != %s" % (path, json.dumps(a)[:300], json.dumps(b)[:300]))
    elif isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a:
                # A posted configuration lists values the source never set.
                if not path.startswith(".files.base_config"):
                    out.append("%s.%s: missing in the first" % (path, k))
            elif k not in b:
                out.append("%s.%s: missing in the second" % (path, k))
            else:
                diff(a[k], b[k], "%s.%s" % (path, k), out)
    elif isinstance(a, list):
        if len(a) != len(b):
            out.append("%s: %d != %d entries" % (path, len(a), len(b)))
        for i, (x, y) in enumerate(zip(a, b)):
            diff(x, y, "%s[%d]" % (path, i), out)
    elif a != b and not any(p.search(path) and a == x and (y is None or b == y)
                            for p, x, y in SERVER_DEFAULTS):
        out.append("%s: %s != %s" % (path, json.dumps(a)[:300], json.dumps(b)[:300]))


def main():
    first, second = directory(sys.argv[1]), directory(sys.argv[2])
    out = []
    diff(first, second, "", out)
    for line in out[:200]:
        print(line)
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
