/*
 * Converts ExifTool's XML tag listing into one JSON object as a stream. libxml2 pulls input
 * through the read function, and each tag element becomes a record that goes to write at once,
 * while namespaces and the tool version are gathered on the side and written after the last tag. A
 * table element sets the group and namespace parts for the tags that follow it, so document order
 * matters. An XML error throws base::Error, by which time earlier records have already gone out.
 */
#include <libxml/xmlreader.h>
#include <re2/re2.h>

#include <boost/json/object.hpp>
#include <map>

#include "base/error.h"
#include "base/with_context.h"
#include "json/json.h"
#include "vyro_metadata/helper.h"

namespace vyro::vyro_metadata {

namespace {

struct ReadContext {
  const std::function<size_t(char*, size_t)>* read;
};

// libxml2 is C code that exceptions must not pass through, so a throwing read function becomes -1,
// which the parser takes as an input error.
int readCallback(void* ctx, char* buf, int len) {
  auto* c = static_cast<ReadContext*>(ctx);
  try {
    return static_cast<int>((*c->read)(buf, static_cast<size_t>(len)));
  } catch (const std::exception&) {
    return -1;
  }
}

int closeCallback(void*) { return 0; }

// The reader's first message, kept for the failure text.
void errorHandler(void* arg, const char* msg, xmlParserSeverities, xmlTextReaderLocatorPtr) {
  auto* out = static_cast<std::string*>(arg);
  if (!out->empty() || msg == nullptr) return;
  *out = msg;
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
}

// Copies the value so that libxml2's buffer can be freed here. A missing attribute and an empty
// one both come back as an empty string.
std::string attr(xmlTextReaderPtr r, const char* name) {
  xmlChar* v = xmlTextReaderGetAttribute(r, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

// The view borrows a string that belongs to the reader, so it must not outlive the reader.
std::string_view nameOf(xmlTextReaderPtr r) {
  const xmlChar* n = xmlTextReaderConstLocalName(r);
  return n != nullptr ? std::string_view(reinterpret_cast<const char*>(n)) : std::string_view();
}

// A null result tells the caller to drop the description in that language.
const char* descLanguage(std::string_view lang) {
  if (lang == "en") return "en-US";
  if (lang == "de") return "de-DE";
  if (lang == "it") return "it-IT";
  if (lang == "es") return "es-ES";
  return nullptr;
}

// Frees the libxml2 reader on each way out of ExiftoolTagInfo, throws included. Copying is deleted
// because two owners would free it twice.
class Reader {
 public:
  explicit Reader(xmlTextReaderPtr r) : r_(r) {}
  ~Reader() { xmlFreeTextReader(r_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  xmlTextReaderPtr get() const { return r_; }

 private:
  xmlTextReaderPtr r_;
};

}  // namespace

void ExiftoolTagInfo(const std::function<size_t(char*, size_t)>& read,
                     const std::function<void(std::string_view)>& write) {
  static const RE2 kVersion(R"(ExifTool\s+(.*?)\s*$)");
  // Has to be declared before the reader: libxml2 keeps its address, and locals are destroyed in
  // reverse order.
  ReadContext ctx{&read};
  // No network, no DTD loading, no entity substitution.
  Reader reader(
      xmlReaderForIO(readCallback, closeCallback, &ctx, nullptr, nullptr, XML_PARSE_NONET));
  if (reader.get() == nullptr) throw base::Error("XML parse error: unable to start the XML reader");
  xmlTextReaderPtr r = reader.get();
  std::string parseError;
  xmlTextReaderSetErrorHandler(r, errorHandler, &parseError);

  const json::WriteOptions recordOptions{.Indent = "   ", .EscapeHtml = true};
  write("{\"tags\": [");
  std::map<std::string, std::string> xmlns;
  std::string version, group, tableG0;
  bool first = true;
  auto fail = [&] {
    throw base::Error("XML parse error: " +
                      (parseError.empty() ? std::string("malformed document") : parseError));
  };
  int rc;
  while ((rc = xmlTextReaderRead(r)) == 1) {
    const int type = xmlTextReaderNodeType(r);
    if (type == XML_READER_TYPE_COMMENT) {
      const xmlChar* v = xmlTextReaderConstValue(r);
      std::string found;
      // A comment ending in "ExifTool 12.40 " yields "12.40", since the lazy group leaves trailing
      // blanks to the pattern after it. A later match replaces an earlier one.
      if (v != nullptr && RE2::PartialMatch(reinterpret_cast<const char*>(v), kVersion, &found)) {
        version = found;
      }
      continue;
    }
    if (type != XML_READER_TYPE_ELEMENT) continue;
    const std::string_view name = nameOf(r);
    if (name == "table") {
      const std::string tname = attr(r, "name"), g0 = attr(r, "g0"), g1 = attr(r, "g1");
      // With g0 "EXIF" and g1 "IFD0", the key IFD0 maps to the base plus "EXIF/IFD0/1.0/". Without
      // g1, the key EXIF maps to the base plus "EXIF/1.0/".
      if (!g0.empty()) {
        if (!g1.empty()) {
          xmlns[g1] = std::string(kExiftoolNamespaceBase) + g0 + "/" + g1 + "/1.0/";
        } else {
          xmlns[g0] = std::string(kExiftoolNamespaceBase) + g0 + "/1.0/";
        }
      }
      tableG0 = g0;
      group = !g1.empty() ? g1 : !g0.empty() ? g0 : tname;
      continue;
    }
    if (name != "tag") continue;
    const std::string tagName = attr(r, "name"), tagType = attr(r, "type"),
                      writable = attr(r, "writable"), tagG1 = attr(r, "g1");
    boost::json::object desc;
    std::map<std::string, std::string> descs;
    // A self-closing tag has no end element, so without this test the inner loop would run on
    // through the tags that follow.
    if (!xmlTextReaderIsEmptyElement(r)) {
      const int depth = xmlTextReaderDepth(r);
      while ((rc = xmlTextReaderRead(r)) == 1) {
        const int t = xmlTextReaderNodeType(r);
        // The depth tells this tag's own end from the ends of elements nested in it.
        if (t == XML_READER_TYPE_END_ELEMENT && xmlTextReaderDepth(r) == depth) break;
        if (t != XML_READER_TYPE_ELEMENT || nameOf(r) != "desc") continue;
        const char* lang = descLanguage(attr(r, "lang"));
        xmlChar* text = xmlTextReaderReadString(r);
        if (lang != nullptr)
          descs[lang] = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (text != nullptr) xmlFree(text);
      }
      // Any value but 1 means the input ended or broke inside the tag, so the half-read record is
      // not written.
      if (rc != 1) fail();
    }
    for (const auto& [k, v] : descs) desc[k] = v;
    boost::json::object rec;
    rec["writable"] = writable == "true";
    rec["path"] = group + ":" + tagName;
    rec["group"] = group;
    rec["description"] = std::move(desc);
    rec["type"] = tagType;
    // The comma leads each record but the first, so none is left before the closing bracket.
    std::string text = first ? "" : ",";
    first = false;
    base::WithContext("Error writing", [&] {
      json::WriteTo(text, rec, recordOptions);
      text += '\n';
      write(text);
    });
    if (!tableG0.empty() && !tagG1.empty()) {
      xmlns[tagG1] = std::string(kExiftoolNamespaceBase) + tableG0 + "/" + tagG1 + "/1.0/";
    }
  }
  // 0 is the regular end of the document, a negative value a parse error.
  if (rc != 0) fail();
  boost::json::object ns;
  for (const auto& [k, v] : xmlns) ns[k] = v;
  write("],\"xmlns\":");
  std::string nsText = json::Write(ns, recordOptions) + "\n";
  write(nsText);
  write(",\"exiftool_version\":");
  write(json::Write(boost::json::value(version), recordOptions) + "\n");
  write("}");
}

}  // namespace vyro::vyro_metadata
