// The metadata tool's tag arguments, read back from the mapped XML of one
// object. The one object's document is written into memory and parsed
// there: it is small, and no second task has to be kept in step with the
// reader or stopped when the reading fails.
#include <libxml/tree.h>

#include <map>
#include <sstream>
#include <string>

#include "api/mapping/mapping.h"
#include "api/object/model/object.h"
#include "api/objectexport/mapped_xml.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/run.h"
#include "core/logging/log.h"

namespace vyro::objectexport {

namespace {

std::string_view Str(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// Only ASCII letters, digits, ":", "_" and "-" pass, so a name can bring no blank, "=" or line
// break of its own into an argument. An empty name is refused too.
bool TagNameAllowed(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The element's own text, without that of the elements inside it.
std::string OwnText(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) out += Str(c->content);
  }
  return out;
}

// Flattens n and its following siblings into args, in document order. "objects" and "exiftool" are
// only containers and are descended into; another element becomes one "-tag=text" argument, and
// the elements inside it are not visited.
void Collect(const xmlNode* n, std::map<std::string, std::string, std::less<>>& prefixes,
             std::vector<std::string>& args) {
  for (; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    const std::string_view local = Str(n->name);
    if (local == "objects") {
      Collect(n->children, prefixes, args);
      continue;
    }
    if (local == "exiftool") {
      // The prefixes are taken before the children are visited, because their tags are looked up
      // by namespace URI. A default namespace has no prefix and is left out.
      for (const xmlNs* ns = n->nsDef; ns != nullptr; ns = ns->next) {
        if (ns->prefix != nullptr) prefixes[std::string(Str(ns->href))] = Str(ns->prefix);
      }
      Collect(n->children, prefixes, args);
      continue;
    }
    std::string tag(local);
    // With a namespace declared under the prefix "dc", an element "title" becomes "dc:title". The
    // prefix comes from the map, not from the element.
    if (n->ns != nullptr) {
      const auto it = prefixes.find(Str(n->ns->href));
      tag = (it != prefixes.end() ? it->second : std::string()) + ":" + tag;
    }
    if (!TagNameAllowed(tag)) {
      throw base::Error(base::Sprintf("Tag name %q not allowed", tag));
    }
    args.push_back("-" + tag + "=" + OwnText(n));
  }
}

}  // namespace

std::vector<std::string> ExiftoolArgs(const global::Context& ctx, object::Object& o,
                                      const mapping::Mapping& m, const vcontext::Output& out) {
  global::Log(ctx).Debug().Msg(base::Sprintf("ExiftoolCmd for mapping: %d", m.Id));
  ObjectStream one(1);
  // This pointer shares no ownership: it points to o but has an empty control block, so dropping
  // it never deletes the caller's object. o has to outlive the export below.
  one.Push(std::shared_ptr<object::Object>(std::shared_ptr<object::Object>{}, &o));
  one.Close();
  std::ostringstream text;
  try {
    ExportXMLWithMapping(ctx, one, text, m, nullptr, out);
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Msg("ExiftoolCmds: Export with mapping failed: " +
                                 std::string(e.what()));
    throw;
  }
  std::vector<std::string> args;
  try {
    const object::XmlDocument doc = object::XmlDocument::Parse(text.str());
    std::map<std::string, std::string, std::less<>> prefixes;
    Collect(doc.Root(), prefixes, args);
  } catch (const base::Error& e) {
    // A tag refused by Collect is known by the start of its message and passes on unchanged, so
    // the text there and this prefix have to change together. Other base errors are reported as
    // parse errors.
    if (std::string_view(e.what()).starts_with("Tag name")) throw;
    throw base::Wrap(e, "XML parse error");
  }
  global::Log(ctx).Debug().Msg("Exiftool Cmd done...");
  return args;
}

}  // namespace vyro::objectexport
