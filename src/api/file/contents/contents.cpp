#include "api/file/contents/contents.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "http/client/httpclient.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/util.h"
#include "json/codec.h"
#include "server/answer/answer.h"
#include "storage/location.h"

namespace vyro::file::contents {
namespace {

// The end of a stored archive as its first fetch read it: the end record
// with the central directory before it.
struct ArchiveEnd {
  int64_t Size = 0;   // of the whole archive
  int64_t Start = 0;  // where Bytes begin in it
  std::shared_ptr<const std::string> Bytes;
};

// The ends of the archives opened last, by location, key and content hash
// (a stored key with other content has another hash): a page viewer asks
// for many members of one archive, and each request would otherwise fetch
// the archive's size and its central directory again. Bounded in entries
// and bytes; the least recently used go first.
class ArchiveEnds {
 public:
  std::optional<ArchiveEnd> Find(const std::string& key) {
    std::lock_guard<std::mutex> hold(mu_);
    const auto at = byKey_.find(key);
    if (at == byKey_.end()) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, at->second);
    return at->second->second;
  }

  void Keep(const std::string& key, ArchiveEnd end) {
    if (end.Bytes == nullptr || end.Bytes->size() > kMaxBytes / 8) return;
    std::lock_guard<std::mutex> hold(mu_);
    if (const auto at = byKey_.find(key); at != byKey_.end()) drop(at->second);
    bytes_ += end.Bytes->size();
    lru_.emplace_front(key, std::move(end));
    byKey_[key] = lru_.begin();
    while (!lru_.empty() && (lru_.size() > kMaxEntries || bytes_ > kMaxBytes)) {
      drop(std::prev(lru_.end()));
    }
  }

  void Clear() {
    std::lock_guard<std::mutex> hold(mu_);
    lru_.clear();
    byKey_.clear();
    bytes_ = 0;
  }

 private:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = 32 * 1024 * 1024;
  using Entries = std::list<std::pair<std::string, ArchiveEnd>>;

  void drop(Entries::iterator it) {
    bytes_ -= it->second.Bytes->size();
    byKey_.erase(it->first);
    lru_.erase(it);
  }

  std::mutex mu_;
  Entries lru_;
  std::unordered_map<std::string, Entries::iterator> byKey_;
  size_t bytes_ = 0;
};

ArchiveEnds& archiveEnds() {
  static ArchiveEnds ends;
  return ends;
}

std::shared_ptr<storage::Location> ConnectedLocation(const baseconfig::File& file) {
  if (!file.LocationID) throw base::Error(base::Sprintf("Location not set in file %d", file.Id));
  const auto locations = storage::StorageLocations().Snapshot();
  return storage::ByID(*locations, *file.LocationID, storage::kStatusConnected);
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool AcceptsJSON(std::string_view accept) {
  size_t start = 0;
  while (start <= accept.size()) {
    const size_t comma = accept.find(',', start);
    const std::string_view part = accept.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part == "application/json") return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

}  // namespace

ProduceParams ProduceParams::FromQuery(const base::UrlValues& query,
                                       std::vector<std::string>& given) {
  boost::json::object obj;
  for (const char* key : {"size", "width", "height", "format"}) {
    const auto it = query.find(key);
    if (it == query.end() || it->second.empty()) continue;
    given.emplace_back(key);
    const std::string& first = it->second.front();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(first, ec);
    obj[key] = ec ? boost::json::value(boost::json::string(first)) : std::move(v);
  }
  ProduceParams p;
  json::Decode(boost::json::value(std::move(obj)), p, json::kStrict);
  return p;
}

std::string ProduceParams::GetDimensions(int64_t w, int64_t h) const {
  if (Size <= 0 && Width <= 0 && Height <= 0) return {};
  if (w == 0 || h == 0) throw base::Error("GetDimension: no width or height provided");
  int64_t width = Width;
  int64_t height = Height;
  if (width <= 0 && height <= 0) {
    if (h > w) {
      height = Size;
    } else {
      width = Size;
    }
  }
  const double ratio = static_cast<double>(w) / static_cast<double>(h);
  if (width > 0 && height <= 0) {
    height = RoundHalfAway(static_cast<double>(width) / ratio);
  } else if (height > 0 && width <= 0) {
    width = RoundHalfAway(ratio * static_cast<double>(height));
  }
  return base::Sprintf("%dx%d", width, height);
}

std::string LoadBytes(const global::Context& ctx, const baseconfig::File& file) {
  const std::string url = base::WithContext(
      base::Sprintf("Problems getting file %d with status %q", file.Id, file.Status),
      [&] { return file.GETUrl(ctx); });
  const std::string context = base::Sprintf("Problems getting file over HTTP from URL %q", url);
  http::client::Response resp = base::WithContext(context, [&] {
    http::client::Request req;
    req.Url = url;
    return http::client::Client().Do(req);
  });
  // An error page is no content of the file.
  if (resp.Status != 200) throw base::Error(base::Sprintf("%s: status %d", context, resp.Status));
  return std::move(resp.Body);
}

std::unique_ptr<ZipFS> LoadZipFS(const global::Context& ctx, const baseconfig::File& file) {
  return LoadZipFS(ctx, file, nullptr);
}

std::unique_ptr<ZipFS> LoadZipFS(const global::Context& ctx, const baseconfig::File& file,
                                 const RangeHook& onRange) {
  std::shared_ptr<storage::Location> loc = ConnectedLocation(file);
  const std::string key = file.LocationKey;
  const std::string endKey = file.Hash.empty()
                                 ? std::string()
                                 : std::to_string(*file.LocationID) + "\n" + key + "\n" + file.Hash;
  const std::optional<ArchiveEnd> known =
      endKey.empty() ? std::nullopt : archiveEnds().Find(endKey);
  const int64_t size = known ? known->Size : base::WithContext("Unable to stat file", [&] {
    return loc->Attributes(ctx, key).Size;
  });
  // The first fetch that reaches the end of the archive, kept once the
  // archive opened.
  auto fetchedEnd = std::make_shared<std::optional<ArchiveEnd>>();
  ReadAtFunc fromStore = [&ctx, loc, key, onRange, size, known, fetchedEnd](
                             char* buf, size_t n, int64_t offset) -> size_t {
    if (known && offset >= known->Start &&
        offset + static_cast<int64_t>(n) <=
            known->Start + static_cast<int64_t>(known->Bytes->size())) {
      std::memcpy(buf, known->Bytes->data() + (offset - known->Start), n);
      return n;
    }
    if (onRange) onRange(offset, static_cast<int64_t>(n));
    std::unique_ptr<storage::Reader> r = base::WithContext("Could not load from store", [&] {
      return loc->NewRangeReader(ctx, key, offset, static_cast<int64_t>(n));
    });
    size_t got = 0;
    while (got < n) {
      r->read(buf + got, static_cast<std::streamsize>(n - got));
      const std::streamsize c = r->gcount();
      if (c <= 0) break;
      got += static_cast<size_t>(c);
    }
    if (r->bad()) throw base::Error("read from store failed");
    if (!known && !*fetchedEnd && offset + static_cast<int64_t>(got) == size) {
      *fetchedEnd = ArchiveEnd{size, offset, std::make_shared<const std::string>(buf, got)};
    }
    return got;
  };
  std::unique_ptr<ZipFS> fs = base::WithContext("Could not create zip reader", [&] {
    auto hint = std::make_shared<ReadAheadHint>();
    return ZipFS::Open(ReadAhead(std::move(fromStore), size, hint), size, file.Filename, hint);
  });
  if (!known && !endKey.empty() && *fetchedEnd) archiveEnds().Keep(endKey, std::move(**fetchedEnd));
  return fs;
}

void ForgetArchiveEnds() { archiveEnds().Clear(); }

void CopyFromZipFS(const global::Context&, ZipFS& fs, std::string_view path, int64_t offset,
                   int64_t length, const Writer& w) {
  const ZipEntry e =
      base::WithContext("Could not stat zip inner file", [&] { return fs.Stat(path); });
  if (e.IsDir) throw IsDirectoryError();
  std::unique_ptr<ZipMember> m =
      base::WithContext("Could not open zip inner file", [&] { return fs.OpenMember(path); });
  std::string buf(64 * 1024, '\0');
  base::WithContext(base::Sprintf("Could not skip to offset %d in zip inner file", offset), [&] {
    int64_t left = offset;
    while (left > 0) {
      const size_t got =
          m->Read(buf.data(),
                  static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (got == 0) throw base::Error("unexpected EOF");
      left -= static_cast<int64_t>(got);
    }
  });
  base::WithContext("Could not copy data from zip into writer", [&] {
    int64_t left = length;
    while (length < 0 || left > 0) {
      const size_t want =
          length < 0
              ? buf.size()
              : static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      const size_t got = m->Read(buf.data(), want);
      if (got == 0) {
        if (length < 0) return;
        throw base::Error("unexpected EOF");
      }
      w(std::string_view(buf.data(), got));
      left -= static_cast<int64_t>(got);
    }
  });
}

void CopyFromZip(const global::Context& ctx, const baseconfig::File& file, std::string_view path,
                 int64_t offset, int64_t length, const Writer& w) {
  std::unique_ptr<ZipFS> fs =
      base::WithContext("Could not load ZipFS", [&] { return LoadZipFS(ctx, file); });
  CopyFromZipFS(ctx, *fs, path, offset, length, w);
}

std::vector<ZipEntry> ReadDir(const global::Context& ctx, const baseconfig::File& file,
                              std::string_view path) {
  std::unique_ptr<ZipFS> fs =
      base::WithContext("Could not load ZipFS", [&] { return LoadZipFS(ctx, file); });
  return fs->ReadDir(path);
}

void DeliverZIPFile(const global::Context& ctx, const baseconfig::File& file,
                    http::ResponseWriter& w, const http::Request& req, const DeliverContext& dc) {
  w.Header().Set("Accept-Ranges", "bytes");
  const bool json = AcceptsJSON(req.Headers.Get("Accept"));
  int64_t start = 0;
  int64_t length = -1;
  std::unique_ptr<ZipFS> fs;
  if (const std::string_view range = req.Headers.Get("Range"); req.Headers.Has("Range")) {
    try {
      fs = LoadZipFS(ctx, file);
      const ZipEntry e = fs->Stat(dc.ZipPath);
      const std::vector<http::HttpRange> ranges = http::ParseRange(range, e.Size);
      if (!ranges.empty()) {
        start = ranges.front().Start;
        length = ranges.front().Length;
        w.Header().Set("Content-Range",
                       base::Sprintf("bytes %d-%d/%d", start, start + length - 1, e.Size));
        w.WriteHeader(206);
      }
    } catch (const std::exception& e) {
      answer::WriteJSON(w, req, 406, e);
      return;
    }
  }
  const bool copied = base::WithContext("Could not CopyFromZip.", [&] {
    const Writer out = [&w](std::string_view data) { w.Write(data); };
    try {
      if (fs) {
        CopyFromZipFS(ctx, *fs, dc.ZipPath, start, length, out);
      } else {
        CopyFromZip(ctx, file, dc.ZipPath, start, length, out);
      }
    } catch (const IsDirectoryError&) {
      return false;
    }
    return true;
  });
  if (copied) return;
  const std::vector<ZipEntry> entries = base::WithContext("Could not GetZipDirectoryInfo", [&] {
    return fs ? fs->ReadDir(dc.ZipPath) : ReadDir(ctx, file, dc.ZipPath);
  });
  if (json) {
    boost::json::array list;
    for (size_t i = 0; i < entries.size(); ++i) list.emplace_back(boost::json::object());
    answer::WriteJSON(w, req, 200, boost::json::value(std::move(list)));
    return;
  }
  std::string prefix = req.Path;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::string body;
  for (const ZipEntry& e : entries) {
    body += base::Sprintf("<br><a href=\"%s%s\">%s</a>", EscapeHTML(prefix), EscapeHTML(e.Name),
                          EscapeHTML(e.Name));
  }
  w.Write(body);
}

std::string XMLTechnicalMetadata(baseconfig::File& file) {
  metadata::MetadataGroup& g = file.TechnicalMetadata.Metadata;
  g.Set("original_filename", boost::json::string(file.BaseFilename()));
  g.Set("original_filename_basename", boost::json::string(file.BaseFilenameWithoutExt()));
  g.Set("original_filepath", boost::json::string(file.Filename));
  std::string compact = "<system>";
  file.TechnicalMetadata.MarshalXML(compact, "asset");
  compact += "</system>";
  xmlDocPtr doc = xmlReadMemory(compact.data(), static_cast<int>(compact.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  if (doc == nullptr) throw base::Error("XMLTechnicalMetadata: the XML does not encode");
  xmlBufferPtr buf = xmlBufferCreate();
  const char* saved = xmlTreeIndentString;
  xmlTreeIndentString = "    ";
  const int n = xmlNodeDump(buf, doc, xmlDocGetRootElement(doc), 0, 1);
  xmlTreeIndentString = saved;
  std::string out =
      n < 0 ? std::string() : std::string(reinterpret_cast<const char*>(xmlBufferContent(buf)));
  xmlBufferFree(buf);
  xmlFreeDoc(doc);
  if (n < 0) throw base::Error("XMLTechnicalMetadata: the XML does not encode");
  return out;
}

}  // namespace vyro::file::contents
