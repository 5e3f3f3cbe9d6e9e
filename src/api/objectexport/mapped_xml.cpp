// Objects in the shape of a metadata mapping profile.
#include "api/objectexport/mapped_xml.h"

#include <ostream>
#include <sstream>
#include <string>

#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/mapping/mapping.h"
#include "api/object/codec/custom_data.h"
#include "api/object/model/crawl.h"
#include "api/object/model/object.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/run.h"
#include "core/logging/log.h"

namespace vyro::objectexport {

namespace {

using datamodel::types::ValueType;
using object::XmlElement;
using object::XmlElements;

std::string Join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

// Splits at the first colon only: "XMP-dc:Title" gives the prefix "XMP-dc" and the tag "Title", a
// name without a colon gives the tag alone.
XmlElement NewElement(std::string_view name) {
  XmlElement e;
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    e.Prefix = std::string(name.substr(0, colon));
    e.Tag = std::string(name.substr(colon + 1));
  } else {
    e.Tag = std::string(name);
  }
  return e;
}

// Turns a problem into output: a copy of the rule element, attributes included, with the message
// as an XML comment inside. The template itself stays as it was, because the rule's next source is
// built from it too.
XmlElement WithComment(const XmlElement& tmpl, std::string text) {
  XmlElement e = tmpl;
  XmlElement c;
  c.Comment = true;
  c.Text = std::move(text);
  e.Children.push_back(std::move(c));
  return e;
}

// An absent or non-boolean setting counts as false, so a rule that says nothing about "list"
// merges its values into one element.
bool Flag(const std::optional<boost::json::value>& v) { return v && v->is_bool() && v->as_bool(); }

// Overwrites an attribute of the same prefix and name instead of adding a second one. A rule can
// get back an element that an earlier rule already gave attributes, and XML allows each attribute
// name once per element.
void SetAttr(XmlElement& e, std::string_view name, std::string value) {
  base::XmlName n;
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    n = base::XmlName{std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
  } else {
    n = base::XmlName{{}, std::string(name)};
  }
  for (auto& a : e.Attr) {
    if (a.Name.Space == n.Space && a.Name.Local == n.Local) {
      a.Value = std::move(value);
      return;
    }
  }
  e.Attr.push_back(base::XmlAttr{std::move(n), std::move(value)});
}

// The base names and the implicit prefix of the base path.
struct Base {
  // Never empty after BaseOf. The last name is the element written for an object, the names before
  // it are the wrappers around all objects.
  std::vector<std::string> names;
  std::string prefix;  // "/objects/object/", "/objects/" or ""
  const std::string& Object() const { return names.back(); }
};

// Fills up a short base to at least two names. An empty base becomes objects/object, "record"
// becomes objects/record, and "/a/b/c" is kept as given with an empty prefix, so that absolute
// rule paths must then spell out the whole base.
Base BaseOf(std::string_view xmlBase) {
  Base b;
  const std::vector<std::string> given = splitPath(xmlBase);
  if (given.empty()) {
    b.names = {"objects", "object"};
    b.prefix = "/objects/object/";
  } else if (given.size() == 1) {
    b.names = {"objects"};
    b.prefix = "/objects/";
  }
  b.names.insert(b.names.end(), given.begin(), given.end());
  return b;
}

// Answers the path from the object element down, without the wrappers. With the base "record", the
// relative "fixed" gives "/record/fixed"; the absolute "/record/joined" is first prefixed to
// "/objects//record/joined", matched name by name against objects/record and cut to
// "/record/joined". "/other/title" differs at the second name and throws.
std::string ElementPath(const Base& base, std::string_view rulePath) {
  std::vector<std::string> rest;
  if (rulePath.starts_with("/")) {
    const std::string prefixed = base.prefix + std::string(rulePath);
    // The doubled slash between prefix and rule path does no harm here, since splitPath drops
    // empty names.
    const std::vector<std::string> names = splitPath(prefixed);
    for (size_t i = 0; i < names.size(); ++i) {
      if (i < base.names.size()) {
        if (names[i] != base.names[i]) {
          throw base::Error(base::Sprintf("Unable to map path \"%s\" into xml_base \"%s\"",
                                          prefixed, Join(base.names, "/")));
        }
        continue;
      }
      rest.push_back(names[i]);
    }
  } else {
    rest = splitPath(rulePath);
  }
  std::string path = "/" + base.Object();
  for (const auto& n : rest) path += "/" + n;
  return path;
}

bool IsTopSystemSource(std::string_view name) {
  return name == "_standard.1.text" || name == "_standard.2.text" || name == "_standard.3.text" ||
         name == "_system_object_id";
}

// The elements of one "text" or "custom" source found in the mask.
XmlElements SourceElements(object::Object& o, const datamodel::MappingField& src,
                           std::string_view sourceName, const XmlElement& tmpl,
                           const vcontext::Output& ruleOut) {
  // These names are read from the object itself, without a crawl through its values. A failure
  // gives no elements and no comment, so if no other source adds one, ObjectDocument puts the
  // plain rule element in place.
  if (src.LinkedObjectColumn == nullptr && IsTopSystemSource(src.MappingApiName)) {
    try {
      return object::systemXMLCreateElement(o, src.MappingApiName, tmpl, ruleOut);
    } catch (const std::exception&) {
      return {};
    }
  }
  XmlElements els;
  // A link column without a field name asks for system data of the linked object, not for a value
  // of the record.
  const bool linkSystem = src.LinkedObjectColumn != nullptr && src.FieldApiName.empty();
  const std::string linkName =
      src.LinkedObjectColumn != nullptr ? src.LinkedObjectColumn->FullApiName() : "";
  try {
    object::CrawlWithLinked(
        o,
        [&](object::Value& v) {
          if (linkSystem && v.Type == ValueType::kLinked && v.Column() == src.LinkedObjectColumn) {
            if (v.LinkedObject == nullptr) return object::Step::kContinue;
            // The part of the mapping name behind the link column and one separator. With the link
            // column "photo.person", 12 characters long, "photo.person._x" gives "_x"; a name with
            // nothing behind the separator gives "".
            const std::string rest = src.MappingApiName.size() > linkName.size() + 1
                                         ? src.MappingApiName.substr(linkName.size() + 1)
                                         : "";
            vcontext::Output lo = ruleOut;
            // The linked object is rendered with the mask that the value's field sets for the
            // link, or with none, and not with the mask in ruleOut. The copy keeps this change
            // away from the other values of the crawl.
            lo.Mask = v.context_.Field != nullptr ? v.context_.Field->LinkMask : nullptr;
            for (auto& e : object::systemXMLCreateElement(*v.LinkedObject, rest, tmpl, lo)) {
              els.push_back(std::move(e));
            }
            return object::Step::kContinue;
          }
          // Matching does not stop the crawl: a column in a nested table matches once per row, and
          // each row adds its own elements. Whether they end up joined or listed is decided later
          // in Insert.
          if (src.FieldApiName.empty() || v.FullApiName() != src.FieldApiName) {
            return object::Step::kContinue;
          }
          XmlElements got;
          switch (v.Type) {
            case ValueType::kText:
            case ValueType::kString:
            case ValueType::kTextLoca:
            case ValueType::kDaterange:
            case ValueType::kDate:
            case ValueType::kDatetime:
            case ValueType::kBoolean:
            case ValueType::kNumber:
            case ValueType::kInteger2:
              got = object::XMLCreateElementValue(v, tmpl, ruleOut);
              break;
            case ValueType::kCustom:
              got = object::CustomXMLCreateElement(v, src.SubField, tmpl, ruleOut);
              break;
            // A file value is passed over silently, while the types under default end in a comment
            // in the output.
            case ValueType::kFile:
              break;
            default:
              throw base::Error(base::Sprintf("Unsupported %q in xml with mapping %q",
                                              datamodel::types::String(v.Type),
                                              std::string(sourceName)));
          }
          for (auto& e : got) els.push_back(std::move(e));
          return object::Step::kContinue;
        },
        ruleOut);
  } catch (const std::exception& e) {
    // The unsupported type thrown above ends here as well. The comment stands for the whole
    // source: elements collected from earlier values are not returned.
    return {WithComment(tmpl, e.what())};
  }
  return els;
}

// Puts one source's elements into the parent; answers whether one became
// a new child.
bool Insert(XmlElement& parent, XmlElements els, const std::string& tag, bool list) {
  bool appended = false;
  // The target is looked up anew for each element. The one appended for the first value is what
  // the second must find, and a pointer kept across push_back could dangle.
  for (size_t m = 0; m < els.size(); ++m) {
    XmlElement* into = nullptr;
    if (!list) {
      for (auto& c : parent.Children) {
        if (!c.Comment && c.Name() == tag) {
          into = &c;
          break;
        }
      }
    }
    if (into == nullptr) {
      parent.Children.push_back(std::move(els[m]));
      appended = true;
      continue;
    }
    if (!els[m].Text.empty()) {
      // The separator goes only between values of one source, as m starts at 0 for each source.
      // Rows "A" and "B" become "A, B", while a fixed text " (9)" after a title "T" becomes "T
      // (9)". Elements with children get no separator.
      if (m > 0 && !into->Text.empty() && into->Children.empty()) into->Text += ", ";
      into->Text += els[m].Text;
    }
    for (auto& c : els[m].Children) into->Children.push_back(std::move(c));
  }
  return appended;
}

// The object's document: a root whose children are the top-level
// elements.
XmlElement ObjectDocument(const global::Context& ctx, object::Object& o, const mapping::Mapping& m,
                          const Base& base, const vcontext::Output& out) {
  // Without a mask there are no sources, so every text or custom source of the mapping ends in an
  // "is unsupported" comment.
  const datamodel::Mask* mask = o.Mask();
  const datamodel::MappingFields sources =
      mask != nullptr ? mask->CompileMappingFields() : datamodel::MappingFields{};
  XmlElement doc;
  for (const mapping::MappingField& field : m.MappingFields) {
    for (const xmlmapping::XMLExport& rule : field.XMLExport) {
      if (rule.Path.empty()) continue;
      const std::string path = ElementPath(base, rule.Path);
      const std::vector<std::string> names = splitPath(path);
      XmlElement* parent = &doc;
      // A single name is the object element itself, whose parent is the document root. Longer
      // paths get their missing parents created here.
      if (names.size() > 1) {
        std::string parentPath;
        for (size_t i = 0; i + 1 < names.size(); ++i) parentPath += "/" + names[i];
        try {
          parent = requireElementInDoc(doc, parentPath);
        } catch (const std::exception& e) {
          throw base::Wrap(e, "ExportXMLWithMapping failed");
        }
      }
      // The rule element: found or made under the parent, then taken out.
      size_t idx = parent->Children.size();
      // An index equal to the number of children means not found. A found element has to leave the
      // parent because it serves as the template: left in place, Insert would merge the copies
      // into it and repeat its own children. It returns as the last child, with what earlier rules
      // put into it.
      for (size_t i = 0; i < parent->Children.size(); ++i) {
        if (!parent->Children[i].Comment && parent->Children[i].Name() == names.back()) {
          idx = i;
          break;
        }
      }
      XmlElement ruleEl = idx < parent->Children.size() ? std::move(parent->Children[idx])
                                                        : NewElement(names.back());
      if (idx < parent->Children.size()) {
        parent->Children.erase(parent->Children.begin() + static_cast<std::ptrdiff_t>(idx));
      }
      if (rule.Attributes && rule.Attributes->is_object()) {
        for (const auto& kv : rule.Attributes->as_object()) {
          // A value that is not a string still sets the attribute, with an empty value.
          SetAttr(ruleEl, kv.key(),
                  kv.value().is_string() ? std::string(kv.value().as_string()) : "");
        }
      }
      global::Log(ctx).Trace().Msg(base::Sprintf("xml export into %q parent %q", path,
                                                 parent == &doc ? "" : parent->Name()));
      vcontext::Output ruleOut = out;
      ruleOut.XML.ExportList = Flag(rule.List);
      ruleOut.XML.ExportLocaForExiftool = Flag(rule.L10n);
      const std::string tag = ruleEl.Name();
      bool appended = false;
      for (const mapping::MappingFieldAmbrel& src : field.Ambrel) {
        if (src.Type == "text" || src.Type == "custom") {
          const auto it = sources.find(src.Column);
          XmlElements els;
          if (it == sources.end()) {
            els.push_back(WithComment(ruleEl, base::Sprintf("%q is unsupported", src.Column)));
          } else if (!it->second.Export) {
            els.push_back(
                WithComment(ruleEl, base::Sprintf("%q not supported for export", src.Column)));
          } else {
            global::Log(ctx).Trace().Msg(base::Sprintf("xml export matching field %q, type %q",
                                                       it->second.RootColumn() != nullptr
                                                           ? it->second.RootColumn()->FullApiName()
                                                           : std::string(),
                                                       src.Type));
            els = SourceElements(o, it->second, src.Column, ruleEl, ruleOut);
          }
          // Insert stands before the "||" so that it runs even when an earlier source has already
          // set appended; the other way round, later sources would be skipped.
          appended = Insert(*parent, std::move(els), tag, ruleOut.XML.ExportList) || appended;
        } else if (src.Type == "text_fixed") {
          XmlElement e = ruleEl;
          std::string text = src.Text;
          const std::string sid = std::to_string(o.SystemObjectId);
          // 19 is the length of the placeholder. The search goes on behind the inserted id: in "
          // (%_system_object_id%)" with id 9 the match is at 2, the text becomes " (9)" and the
          // next search starts at 3.
          for (size_t at = text.find("%_system_object_id%"); at != std::string::npos;
               at = text.find("%_system_object_id%", at + sid.size())) {
            text.replace(at, 19, sid);
          }
          e.Text = std::move(text);
          XmlElements one;
          one.push_back(std::move(e));
          appended = Insert(*parent, std::move(one), tag, ruleOut.XML.ExportList) || appended;
        } else {
          // This leaves appended unchanged, so when no other source adds an element the plain rule
          // element follows the commented one.
          parent->Children.push_back(WithComment(
              ruleEl,
              base::Sprintf("Unsupported ambrel mapping field %q type %q", src.Column, src.Type)));
        }
      }
      // Keeps a rule without values visible, for example as an element with only its attributes,
      // and puts back an element that was taken out by a rule without sources.
      if (!appended) parent->Children.push_back(std::move(ruleEl));
    }
  }
  // A mapping without usable rules still gives one empty element per object.
  if (doc.Children.empty()) doc.Children.push_back(NewElement(base.Object()));
  return doc;
}

void Put(std::ostream& dst, std::string_view text) {
  const std::streampos before = dst.tellp();
  if (!dst.write(text.data(), static_cast<std::streamsize>(text.size()))) {
    const std::streamoff written = before >= 0 && dst.tellp() >= 0 ? dst.tellp() - before : 0;
    throw base::Error(base::Sprintf("ExportXMLWithMapping: Error writing, only %d bytes written",
                                    static_cast<int64_t>(written)));
  }
}

}  // namespace

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  // The bound includes the end of the path, where the last round finds nothing and stops. Empty
  // pieces are dropped: "//a/b//c/" gives a, b and c, while "/" gives no names.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

object::XmlElement* requireElementInDoc(object::XmlElement& doc, std::string_view path) {
  if (!path.starts_with("/")) {
    throw base::Error("requireElementInDoc: path starting with '/' required.");
  }
  // A path without names, such as "/", answers the document root itself.
  XmlElement* cur = &doc;
  for (const std::string& name : splitPath(path)) {
    XmlElement* next = nullptr;
    for (auto& c : cur->Children) {
      if (!c.Comment && c.Name() == name) {
        next = &c;
        break;
      }
    }
    if (next == nullptr) {
      cur->Children.push_back(NewElement(name));
      // Taken after the push_back, which may move the siblings in memory.
      next = &cur->Children.back();
    }
    cur = next;
  }
  return cur;
}

// Writes the head, then one block of text per object, then the closing wrappers. The base is
// checked before the first byte goes out, rule paths only when an object is built: a path that
// does not fit fails after the head is written, and goes unnoticed on an empty stream.
void ExportXMLWithMapping(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
                          const mapping::Mapping& m, ObjectStream* done,
                          const vcontext::Output& out) {
  // Set up before anything can throw, so that the reader of done is released even when the base is
  // refused.
  CloseOnExit closeDone(done);
  const Base base = BaseOf(m.XMLBase);
  std::string head;
  if (!out.XML.ForOAIpmh) head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  // The name goes between the double quotes of the basePath instruction, where a quote would end
  // the value early.
  if (base.Object().find_first_of("\"\\") != std::string::npos) {
    throw base::Error(
        base::Sprintf("XMLExportBase \"%s\" contains invalid characters \" or \\", base.Object()));
  }
  // Cannot wrap below zero, as BaseOf leaves at least one name. "/a/b/c" gives two wrappers, a and
  // b, and objects indented by two levels.
  const size_t wrappers = base.names.size() - 1;
  if (!out.XML.ForOAIpmh) {
    head += "<?vyro basePath=\"" + base.Object() + "\"?>\n";
    for (size_t i = 0; i < wrappers; ++i) {
      head += "<" + base.names[i] + ">\n";
    }
  }
  Put(dst, head);
  dst.flush();
  const int depth = out.XML.ForOAIpmh ? 0 : static_cast<int>(wrappers);
  while (auto o = stream.Pop()) {
    // The object's text is complete before any of it is written, so an object whose mapping fails
    // leaves no partial element behind.
    const XmlElement doc = ObjectDocument(ctx, *o, m, base, out);
    std::string text;
    for (const auto& e : doc.Children) object::AppendIndented(text, e, depth);
    Put(dst, text);
    if (done != nullptr) done->Push(o);
  }
  if (!out.XML.ForOAIpmh) {
    std::string tail;
    // Closes in reverse order, "</b>" before "</a>". The test before the decrement ends the
    // unsigned count at 0 and skips the loop when there are no wrappers.
    for (size_t i = wrappers; i-- > 0;) tail += "</" + base.names[i] + ">\n";
    Put(dst, tail);
  }
  dst.flush();
}

}  // namespace vyro::objectexport
