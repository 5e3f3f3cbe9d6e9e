"""The second validator of the OAI-PMH answers: Python's xmlschema against
the same schemas as xmllint, every published address resolved to the copy
in schemas/ (no network). Prints one line per invalid file and exits 1 if
there was one.

    validate.py FILE...
"""
import os
import sys

import xmlschema

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "schemas")
LOCATIONS = {
    "http://www.openarchives.org/OAI/2.0/": os.path.join(HERE, "OAI-PMH.xsd"),
    "http://www.openarchives.org/OAI/2.0/oai_dc/": os.path.join(HERE, "oai_dc.xsd"),
    "http://purl.org/dc/elements/1.1/": os.path.join(HERE, "simpledc20021212.xsd"),
    "urn:x-vyro-test:removed": os.path.join(HERE, "removed.xsd"),
}


def main():
    schema = xmlschema.XMLSchema(os.path.join(HERE, "answer.xsd"), locations=LOCATIONS,
                                 allow="local")
    bad = 0
    for path in sys.argv[1:]:
        errors = list(schema.iter_errors(path))
        if errors:
            bad += 1
            print("%s: xmlschema: %s" % (path, errors[0].reason or errors[0].message))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
