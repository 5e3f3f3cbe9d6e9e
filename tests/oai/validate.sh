#!/usr/bin/env bash
# Validates OAI-PMH answers: each file must be well-formed with every
# namespace declared (any complaint of xmllint counts), and then, with the
# metadata of formats other than "oai_dc" replaced by a stand-in
# (strip.xsl), valid against the protocol's and the Dublin Core record's
# schemas in schemas/, by xmllint and by Python's xmlschema. No network is
# used: schemas/catalog.xml resolves the published schema addresses.
#
#   validate.sh FILE...
#
# Prints one line for each complaint, naming the file, and exits 1 if any
# file failed, 0 when all are valid. Needs xmllint (libxml2-utils),
# xsltproc and Debian's python3-xmlschema.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -eq 0 ]; then
  echo "usage: validate.sh FILE..." >&2
  exit 2
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XML_CATALOG_FILES="$here/schemas/catalog.xml"
failed=0
stripped=()
n=0
for f in "$@"; do
  # Namespace errors leave xmllint's status at 0: any output counts.
  out="$(xmllint --nonet --noout "$f" 2>&1)"
  if [ $? -ne 0 ] || [ -n "$out" ]; then
    echo "$f: not well-formed: ${out:-xmllint failed}" | head -5
    failed=1
    continue
  fi
  s="$work/$n.xml"
  n=$((n + 1))
  if ! xsltproc --nonet -o "$s" "$here/strip.xsl" "$f" 2>"$work/err"; then
    echo "$f: strip.xsl failed: $(head -3 "$work/err")"
    failed=1
    continue
  fi
  printf '%s\n' "$f" >"$s.name"
  stripped+=("$s")
done
if [ ${#stripped[@]} -gt 0 ]; then
  xmllint --nonet --noout --schema "$here/schemas/answer.xsd" "${stripped[@]}" >"$work/lint" 2>&1
  for s in "${stripped[@]}"; do
    if ! grep -qxF "$s validates" "$work/lint"; then
      echo "$(cat "$s.name"): xmllint: $(grep -F "$s:" "$work/lint" | head -3 | sed "s|$s:||")"
      failed=1
    fi
  done
  /usr/bin/python3 "$here/validate.py" "${stripped[@]}" >"$work/py" 2>&1
  if [ $? -ne 0 ]; then
    while IFS= read -r line; do
      s="${line%%: *}"
      if [ -f "$s.name" ]; then
        echo "$(cat "$s.name"): ${line#*: }"
      else
        echo "validate.py: $line"
      fi
    done <"$work/py"
    failed=1
  fi
fi
exit $failed
