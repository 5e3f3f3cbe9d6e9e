#include "jsontoxml/jsontoxml.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <boost/json/value.hpp>

#include "base/utf8.h"
#include "json/json.h"

namespace jsontoxml {

namespace {

bool XmlChar(char32_t r) {
  if (r < 0x20) return r == '\t' || r == '\n' || r == '\r';
  return r != 0xFFFE && r != 0xFFFF;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, bool attr) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const base::Rune r = base::DecodeRune(s, i);
      if (r.r == base::kRuneError && r.width == 1) {
        base::AppendRune(out, base::kRuneError);
      } else if (!XmlChar(r.r)) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(s.substr(i, r.width));
      }
      i += r.width;
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      // Quotes are escaped in text too, so that no quote of a value shows
      // raw anywhere in a document.
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
      case '\n':
        if (attr) {
          out += c == '\t' ? "&#9;" : "&#10;";
        } else {
          out += c;
        }
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          base::AppendRune(out, base::kRuneError);
        } else {
          out += c;
        }
    }
  }
}

namespace {

struct Writer {
  std::string& out;
  std::string_view prefix;

  void Open(std::string_view name, std::string_view memberName, bool named,
            const std::string_view* xmlns) {
    out += '<';
    Name(name);
    if (named) {
      out += " name=\"";
      AppendEscaped(out, memberName, true);
      out += '"';
    }
    if (xmlns != nullptr) {
      out += " xmlns=\"";
      AppendEscaped(out, *xmlns, true);
      out += '"';
    }
  }
  void Name(std::string_view name) {
    if (!prefix.empty()) {
      out += prefix;
      out += ':';
    }
    out += name;
  }
  void Close(std::string_view name) {
    out += "</";
    Name(name);
    out += '>';
  }
  void Leaf(std::string_view name, std::string_view text, std::string_view member, bool named,
            const std::string_view* xmlns, bool escape) {
    Open(name, member, named, xmlns);
    out += '>';
    if (escape) {
      AppendEscaped(out, text, false);
    } else {
      out += text;
    }
    Close(name);
  }

  // An open array or object whose children are being written; deep
  // documents are walked without recursion.
  struct Frame {
    const boost::json::array* array = nullptr;
    std::vector<const boost::json::key_value_pair*> members;  // objects, sorted by name
    size_t next = 0;
  };
  std::vector<Frame> stack;

  void Value(const boost::json::value& root, const std::string_view* xmlns) {
    One(root, {}, false, xmlns);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.array != nullptr) {
        if (f.next < f.array->size()) {
          One((*f.array)[f.next++], {}, false, nullptr);
          continue;
        }
        stack.pop_back();
        Close("array");
      } else {
        if (f.next < f.members.size()) {
          const boost::json::key_value_pair* kv = f.members[f.next++];
          One(kv->value(), kv->key(), true, nullptr);
          continue;
        }
        stack.pop_back();
        Close("object");
      }
    }
  }

  // Writes a scalar or an empty container whole; opens a filled container
  // and pushes its frame.
  void One(const boost::json::value& v, std::string_view member, bool named,
           const std::string_view* xmlns) {
    switch (v.kind()) {
      case boost::json::kind::string:
        Leaf("string", v.get_string(), member, named, xmlns, true);
        break;
      case boost::json::kind::int64:
      case boost::json::kind::uint64:
      case boost::json::kind::double_:
        Leaf("number", FormatNumber(v.to_number<double>()), member, named, xmlns, false);
        break;
      case boost::json::kind::bool_:
        Leaf("bool", v.get_bool() ? "true" : "false", member, named, xmlns, false);
        break;
      case boost::json::kind::null:
        Leaf("null", "", member, named, xmlns, false);
        break;
      case boost::json::kind::array: {
        const boost::json::array& a = v.get_array();
        Open("array", member, named, xmlns);
        if (a.empty()) {
          out += "/>";
          break;
        }
        out += '>';
        stack.push_back(Frame{&a, {}, 0});
        break;
      }
      case boost::json::kind::object: {
        const boost::json::object& o = v.get_object();
        Open("object", member, named, xmlns);
        if (o.empty()) {
          out += "/>";
          break;
        }
        out += '>';
        Frame f;
        f.members.reserve(o.size());
        for (const auto& kv : o) f.members.push_back(&kv);
        std::stable_sort(f.members.begin(), f.members.end(),
                         [](const auto* a, const auto* b) { return a->key() < b->key(); });
        stack.push_back(std::move(f));
        break;
      }
    }
  }
};

}  // namespace

std::string FormatNumber(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, sci.ptr - buf);
  const size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf, nan
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

void AnyToXML(std::string& out, const boost::json::value& v, std::string_view prefix) {
  Writer{out, prefix, {}}.Value(v, nullptr);
}

std::string JSONtoXML(std::string_view jsonText, std::string_view namespaceURI) {
  const boost::json::value v = json::ParseStrict(jsonText);
  std::string out;
  Writer{out, {}, {}}.Value(v, &namespaceURI);
  return out;
}

}  // namespace jsontoxml
