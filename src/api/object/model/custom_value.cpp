/*
 * Rebuilds the compact JSON of a custom value, names its identity and gathers its fulltext parts.
 * String sends each raw value through AppendCompact, and CompileUUID hashes what String returns
 * when no UUID was parsed, so a change to spacing, escaping or key order also changes that
 * identity.
 */
#include "api/object/model/custom_value.h"

#include <boost/json/value.hpp>

#include "crypto/digest.h"
#include "json/json.h"

namespace vyro::object {

void AppendCompact(std::string& out, std::string_view raw) {
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      // The escaped character is copied along with its backslash, so the quote in "a\"b" does not
      // end the string.
      case '\\':
        out += c;
        if (i + 1 < raw.size()) out += raw[++i];
        break;
      case '"':
        inString = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        // U+2028 and U+2029 end lines in JavaScript.
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

std::string ValueCustomData::String() const {
  std::string out = "{";
  for (const auto& [key, raw] : Data) {
    // The opening brace already counts as one character, so a comma goes in from the second key
    // on.
    if (out.size() > 1) out += ',';
    out += json::Write(boost::json::value(key));
    out += ':';
    AppendCompact(out, raw);
  }
  out += '}';
  return out;
}

std::string ValueCustomData::CompileUUID() const {
  if (!parsedData.UUID.empty()) return Type + "::" + parsedData.UUID;
  // One colon marks a hashed identity, two a given UUID.
  return Type + ":" + crypto::Md5Hex(String());
}

Value::FulltextParts CustomFulltext(const Value& v) {
  Value::FulltextParts parts;
  if (v.ValueCustomData == nullptr) return parts;
  const customValue::FulltextPart& ft = v.ValueCustomData->parsedData.Fulltext;
  parts.Texts.push_back(ft.Text);
  parts.Strings.push_back(ft.String);
  for (const auto& [code, text] : ft.L10nText.Entries()) {
    if (!text.empty()) parts.Loca[code].push_back(text);
  }
  return parts;
}

}  // namespace vyro::object
