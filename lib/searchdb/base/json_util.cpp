/*
 * Reads loosely typed values out of boost::json objects and writes JSON answers. The readers share
 * one lookup in which a missing key and an explicit null look alike, then take the native JSON
 * form or its text. A value that fits neither becomes an error quoting the value and the setting
 * name passed as what. For output, WriteJson picks between the library's compact serializer and
 * the recursive WritePretty.
 */
#include "searchdb/base/json_util.h"

#include <boost/json.hpp>

#include "searchdb/base/error.h"

namespace searchdb::base {

namespace json = boost::json;

namespace {

// The result points into obj, so it holds only while obj is alive and unchanged.
const json::value* Find(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

Error WrongForm(std::string_view what, std::string_view expected, const json::value& v) {
  return BadRequest("Failed to parse value [" + ScalarText(v) + "] as " + std::string(expected) +
                    " for setting [" + std::string(what) + "]");
}

void Indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// Arrays stay on one line and pass level on unchanged, so an object inside an array is indented
// from the object around that array. {"a":[1,2]} becomes "{", a line holding "a" : [ 1, 2 ] behind
// two blanks, then "}".
void WritePretty(std::string& out, const json::value& v, int level) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{ }";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      Indent(out, level + 1);
      out += json::serialize(json::string_view(kv.key()));
      out += " : ";
      WritePretty(out, kv.value(), level + 1);
    }
    Indent(out, level);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[ ]";
      return;
    }
    out += "[ ";
    bool first = true;
    for (const auto& e : a) {
      if (!first) out += ", ";
      first = false;
      WritePretty(out, e, level);
    }
    out += " ]";
  } else {
    out += json::serialize(v);
  }
}

}  // namespace

std::optional<int64_t> GetInt(const json::object& obj, std::string_view key,
                              std::string_view what) {
  const json::value* v = Find(obj, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // A count above INT64_MAX falls through to the error at the end instead of wrapping to a
  // negative number.
  if (v->is_uint64() && v->get_uint64() <= INT64_MAX) return static_cast<int64_t>(v->get_uint64());
  if (v->is_string()) {
    const auto& s = v->get_string();
    try {
      size_t used = 0;
      int64_t n = std::stoll(std::string(s), &used);
      // stoll stops at the first character that is not a digit, so "5x" gives 5 with used at 1;
      // comparing with the full size refuses it. Empty and out-of-range texts throw inside stoll
      // and end in the same WrongForm.
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw WrongForm(what, "an integer", *v);
}

std::optional<bool> GetBool(const json::object& obj, std::string_view key, std::string_view what) {
  const json::value* v = Find(obj, key);
  if (!v) return std::nullopt;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) {
    if (v->get_string() == "true") return true;
    if (v->get_string() == "false") return false;
  }
  throw BadRequest("Failed to parse value [" + ScalarText(*v) +
                   "] as only [true] or [false] are allowed. for setting [" + std::string(what) +
                   "]");
}

std::optional<std::string> GetString(const json::object& obj, std::string_view key,
                                     std::string_view what) {
  const json::value* v = Find(obj, key);
  if (!v) return std::nullopt;
  // Numbers and booleans are accepted here and come back as their JSON text, 5 as "5".
  if (v->is_object() || v->is_array()) throw WrongForm(what, "a text", *v);
  return ScalarText(*v);
}

std::optional<std::vector<std::string>> GetStringList(const json::object& obj, std::string_view key,
                                                      std::string_view what) {
  const json::value* v = Find(obj, key);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  if (v->is_array()) {
    for (const auto& e : v->get_array()) {
      if (e.is_object() || e.is_array()) throw WrongForm(what, "a list of texts", *v);
      out.push_back(ScalarText(e));
    }
    return out;
  }
  if (v->is_object()) throw WrongForm(what, "a list of texts", *v);
  std::string s = ScalarText(*v);
  size_t start = 0;
  // The bound includes s.size() so that the part after a last comma is looked at too; the next
  // start is then past the end and the loop stops. "a, b," splits into "a", " b" and "", which
  // yields a and b, because blank parts are dropped. An empty text gives an empty list, not
  // nullopt.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string part = s.substr(start, comma - start);
    size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    start = comma + 1;
  }
  return out;
}

std::string ScalarText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

json::value ParseBody(std::string_view body) {
  boost::system::error_code ec;
  // The error_code overload reports bad syntax through ec, which is turned into the engine's own
  // error type here.
  json::value v = json::parse(body, ec);
  if (ec) throw ParseError("request body is not valid JSON: " + ec.message());
  return v;
}

std::string WriteJson(const json::value& v, bool pretty) {
  if (!pretty) return json::serialize(v);
  std::string out;
  WritePretty(out, v, 0);
  out.push_back('\n');
  return out;
}

}  // namespace searchdb::base
