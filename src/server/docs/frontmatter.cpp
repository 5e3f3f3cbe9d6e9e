// Front matter of rendered page sources: YAML, TOML or JSON.
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "server/docs/page.h"

namespace vyro::docs {

namespace {

// Recurses through tables and arrays to build the JSON that ApplyPageFields takes. Numbers and
// booleans keep their kind here, unlike in YamlNodeToJson, so the code that fills the page has to
// accept both forms.
boost::json::value TomlToJson(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    boost::json::object o;
    for (const auto& [k, v] : *t) o[std::string(k.str())] = TomlToJson(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    boost::json::array out;
    for (const auto& e : *a) out.push_back(TomlToJson(e));
    return out;
  }
  if (const auto* s = n.as_string()) return boost::json::value(s->get());
  if (const auto* i = n.as_integer()) return boost::json::value(i->get());
  if (const auto* f = n.as_floating_point()) return boost::json::value(f->get());
  if (const auto* b = n.as_boolean()) return boost::json::value(b->get());
  return nullptr;  // dates and times: no field of the page takes them
}

// Leaves each scalar as its text: true arrives as the string "true" and 5 as "5", and
// ApplyPageFields does the reading. A key without a value becomes JSON null. A key that does not
// convert to a string throws YAML::Exception, which Apply catches because the conversion runs
// inside its try.
boost::json::value YamlNodeToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      boost::json::object o;
      for (const auto& kv : n) o[kv.first.as<std::string>()] = YamlNodeToJson(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      boost::json::array a;
      for (const auto& e : n) a.push_back(YamlNodeToJson(e));
      return a;
    }
    case YAML::NodeType::Scalar:
      return boost::json::value(n.Scalar());
    default:
      return nullptr;
  }
}

// The first line of text (without its line end) and where the next begins.
std::string_view FirstLine(std::string_view text, size_t& next) {
  size_t end = text.find('\n');
  // next counts from the start of text, so a caller that passes a substring has to add its own
  // offset, as Block does.
  next = end == std::string_view::npos ? text.size() : end + 1;
  std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Splits a block up to the line close; false when it never closes.
bool Block(std::string_view text, size_t from, std::string_view close, std::string& block,
           std::string& rest) {
  size_t at = from;
  while (at <= text.size()) {
    size_t next;
    std::string_view line = FirstLine(text.substr(at), next);
    // With the lines "---", "a: 1", "---", "rest", from is 4. The line at 4 does not match and has
    // next 5, so at becomes 9. There the close matches: block is the 5 characters from 4, line end
    // included, and rest starts at 9 + 4 = 13.
    if (line == close) {
      block = std::string(text.substr(from, at - from));
      rest = std::string(text.substr(at + next));
      return true;
    }
    // The last line has been compared. Without this break an unclosed block would loop forever,
    // since next is 0 once at reaches the end of text.
    if (at + next >= text.size()) break;
    at += next;
  }
  return false;
}

enum class Kind { kYaml, kToml, kJson };

void Apply(Page& page, Kind kind, const std::string& block) {
  boost::json::value v;
  switch (kind) {
    case Kind::kYaml:
      try {
        v = YamlNodeToJson(YAML::Load(block));
      } catch (const YAML::Exception& e) {
        throw base::Error(base::Sprintf("front matter: yaml: %s", std::string(e.what())));
      }
      break;
    case Kind::kToml:
      try {
        v = TomlToJson(toml::parse(block));
      } catch (const toml::parse_error& e) {
        throw base::Error(base::Sprintf("front matter: toml: %s", std::string(e.description())));
      }
      break;
    case Kind::kJson:
      try {
        v = boost::json::parse(block);
      } catch (const std::exception& e) {
        throw base::Error(base::Sprintf("front matter: json: %s", std::string(e.what())));
      }
      break;
  }
  // An empty YAML block loads as null and leaves the page as it was.
  if (v.is_null()) return;
  if (!v.is_object()) throw base::Error("front matter: not a map");
  ApplyPageFields(page, v.get_object(), kind != Kind::kYaml);
}

}  // namespace

std::string readFrontMatter(Page& page, const std::string& text) {
  size_t next = 0;
  const std::string_view first = FirstLine(text, next);
  struct Form {
    std::string_view open, close;
    Kind kind;
  };
  static constexpr Form kForms[] = {{"---", "---", Kind::kYaml}, {"---yaml", "---", Kind::kYaml},
                                    {"+++", "+++", Kind::kToml}, {"---toml", "---", Kind::kToml},
                                    {";;;", ";;;", Kind::kJson}, {"---json", "---", Kind::kJson}};
  for (const Form& f : kForms) {
    // The whole first line has to equal the opening, so "---" with a blank after it starts no
    // front matter.
    if (first != f.open) continue;
    std::string block, rest;
    if (!Block(text, next, f.close, block, rest)) {
      throw base::Error(base::Sprintf("front matter: no closing %q", std::string(f.close)));
    }
    Apply(page, f.kind, block);
    return rest;
  }
  if (!text.empty() && text.front() == '{') {
    // A leading JSON object: the front matter ends with it.
    boost::json::stream_parser p;
    boost::system::error_code ec;
    // write_some stops after the first complete value and accepts text behind it, where parse
    // would fail. If the input ends inside the object, ec stays clear and done() is false, so both
    // are checked.
    const size_t used = p.write_some(text.data(), text.size(), ec);
    if (ec || !p.done()) throw base::Error("front matter: json: the object does not end");
    Apply(page, Kind::kJson, text.substr(0, used));
    std::string rest = text.substr(used);
    if (rest.starts_with("\r\n"))
      rest.erase(0, 2);
    else if (rest.starts_with("\n"))
      rest.erase(0, 1);
    return rest;
  }
  // No known opening: the text, which may be empty, goes back whole and the page keeps its fields.
  return text;
}

}  // namespace vyro::docs
