// The multistatus document of a resource: the "D:" prefix written
// literally, the namespace declared once on the root, no white space
// between elements.
#include <array>
#include <cstdio>
#include <ctime>

#include "api/baseconfig/file.h"
#include "api/exports/export.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
#include "api/webdav/resource.h"
#include "base/text.h"

namespace vyro::webdav {
namespace {

// Only the text goes through AppendHtmlEscaped. The name is written twice as it stands, so callers
// have to pass a valid element name, as the literals here are.
void Element(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  base::AppendHtmlEscaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

void Props(std::string& out, const Resource& r) {
  Element(out, "D:displayname", r.displayname);
  if (!r.IsFile()) {
    out += "<D:resourcetype><D:collection xmlns:D=\"DAV:\"/></D:resourcetype>";
    // An empty path has no last collection to ask, so the date falls back to the epoch, which
    // DateText writes as "Thu, 01 Jan 1970 00:00:00 GMT".
    const Time modified = r.colPath.empty() ? Time{} : r.LastCollection()->LastModified();
    Element(out, "D:getlastmodified", DateText(modified));
    return;
  }
  out += "<D:resourcetype></D:resourcetype>";
  Element(out, "D:getcontentlength", std::to_string(r.size));
  Element(out, "D:getcontenttype", r.ExpFile->ContentType);
  // Either link may be absent. The dates then become the epoch and the object id an empty text, so
  // the set of elements stays the same for each file. ExpFile above has no such fallback and must
  // be set.
  const baseconfig::File* file = r.objFile ? r.objFile->File.get() : nullptr;
  const object::Object* o = r.objFile ? r.objFile->Object : nullptr;
  Element(out, "D:creationdate", DateText(file != nullptr ? file->CreatedAt : Time{}));
  Element(out, "D:getlastmodified", DateText(o != nullptr ? o->CreatedAt : Time{}));
  Element(out, "D:global_object_id", o != nullptr ? o->GlobalObjectId : "");
}

void Response(std::string& out, const Resource& r) {
  out += "<D:response>";
  Element(out, "D:href", r.href);
  out += "<D:propstat><D:prop>";
  // A resource that does not exist keeps an empty prop element and reports its absence through the
  // 404 status.
  if (r.Exists()) Props(out, r);
  out += "</D:prop>";
  Element(out, "D:status", r.Exists() ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
  out += "</D:propstat></D:response>";
}

}  // namespace

std::string DateText(std::chrono::system_clock::time_point t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 1 print as "Feb 2024". The names come
  // from the fixed tables because those of strftime follow the locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string Resource::PropstatXML(int depth) const {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  Response(out, *this);
  // Depth 0 gives the resource alone. A larger value adds the direct children but nothing below
  // them, since Response does not descend, and Children must have been filled beforehand.
  if (IsDir() && depth > 0) {
    for (const Resource& child : Children) Response(out, child);
  }
  out += "</D:multistatus>";
  return out;
}

}  // namespace vyro::webdav
