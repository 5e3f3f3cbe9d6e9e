"""Harvests one list verb of an OAI-PMH provider with Sickle, which follows
the resumption tokens itself, and prints what it got as one JSON line:
the identifiers, the deleted ones, the records with metadata and the set
specs of every header.

    harvest.py BASE_URL VERB TOKEN [ARGUMENT=VALUE ...]

TOKEN is the bearer token of the caller, or "-" for none.
"""
import json
import sys

from sickle import Sickle


def main():
    base, verb, token = sys.argv[1:4]
    args = dict(a.split("=", 1) for a in sys.argv[4:])
    headers = {} if token == "-" else {"Authorization": "Bearer " + token}
    sickle = Sickle(base, headers=headers, max_retries=0, timeout=60)
    if verb == "ListRecords":
        items = sickle.ListRecords(ignore_deleted=False, **args)
    else:
        items = sickle.ListIdentifiers(ignore_deleted=False, **args)
    identifiers, deleted, withMetadata, sets = [], [], 0, {}
    for item in items:
        header = item if verb == "ListIdentifiers" else item.header
        identifiers.append(header.identifier)
        if header.deleted:
            deleted.append(header.identifier)
        if verb == "ListRecords" and not header.deleted and item.metadata:
            withMetadata += 1
        sets[header.identifier] = header.setSpecs
    print(json.dumps({"identifiers": identifiers, "deleted": deleted,
                      "metadata": withMetadata, "sets": sets}))


if __name__ == "__main__":
    main()
