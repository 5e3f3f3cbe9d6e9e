// The inspection pages of files, deliveries, terms and publications.
#include "server/inspectapi/files.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/baseconfig/file_lookup.h"
#include "api/datamodel/datamodel.h"
#include "api/file/file.h"
#include "api/filedownload/filedownload.h"
#include "api/filesync/filesync.h"
#include "api/filesync/metadata_job.h"
#include "api/mapping/mapping.h"
#include "api/object/codec/files.h"
#include "api/object/codec/publish_api.h"
#include "api/object/index/term_index.h"
#include "api/object/model/publish.h"
#include "api/object/store/from_metadata.h"
#include "api/object/store/object_files.h"
#include "archive/gzip.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/utf8.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/logging/log.h"
#include "http/client/httpclient.h"
#include "http/recorder.h"
#include "http/request.h"
#include "json/codec.h"
#include "mime/sniff.h"
#include "server/answer/context.h"

namespace vyro::inspectapi {

namespace bj = boost::json;

namespace {

constexpr size_t kMaxFollowedBody = 100'000'000;

bool Flag(const base::UrlValues& form, std::string_view name) {
  const std::string_view v = base::FirstValue(form, name);
  return v == "true" || v == "1";
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string EncodeQuery(const base::UrlValues& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      base::AppendQueryEscaped(out, k);
      out += '=';
      base::AppendQueryEscaped(out, v);
    }
  }
  return out;
}

// The ids a "resync" value names: JSON when it parses as such, else text
// (which no id list accepts).
std::vector<int64_t> ResyncIds(const base::UrlValues& form) {
  const std::string first(base::FirstValue(form, "resync"));
  return base::WithContext(
      base::Sprintf("Could not unmarshall ids from query: %s", EncodeQuery(form)), [&] {
        boost::system::error_code ec;
        bj::value v = bj::parse(first, ec);
        if (ec) v = bj::string(first);
        std::vector<int64_t> ids;
        json::Decode(v, ids, json::kStrict);
        return ids;
      });
}

// The resync actions of the page, each in a write transaction of its own;
// their failures become lines of the page's message.
std::string ResyncActions(const global::Context& ctx, const base::UrlValues& form) {
  std::vector<std::string> lines;
  if (form.contains("resync")) {
    try {
      const std::vector<int64_t> ids = ResyncIds(form);
      database::ExecWriteTX(ctx, [&](database::Tx& tx) {
        baseconfig::FileList files;
        for (int64_t id : ids) {
          auto f = std::make_shared<baseconfig::File>();
          f->Id = id;
          files.push_back(std::move(f));
        }
        file::LoadList(tx, &files, {.Parent = true, .ForUpdate = true});
        filesync::Resync(tx, files);
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      lines.push_back(base::Sprintf("Resync failed: %q", std::string(e.what())));
    }
  }
  if (form.contains("resync-errors")) {
    try {
      database::ExecWriteTX(ctx, [&](database::Tx& tx) {
        baseconfig::FileList files;
        file::LoadList(
            tx, &files,
            {.Parent = true, .Where = "status = ?", .WhereArgs = {"error"}, .ForUpdate = true});
        filesync::Resync(tx, files);
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      lines.push_back(base::Sprintf("Resync [All Errors] failed: %q", std::string(e.what())));
    }
  }
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

// The ids from the top original down to the file.
std::vector<int64_t> Chain(const baseconfig::File& f) {
  std::vector<int64_t> chain;
  for (const baseconfig::File* p = &f; p != nullptr && chain.size() < 64; p = p->Parent.get())
    chain.push_back(p->Id);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

bj::object FileRow(const baseconfig::File& f, size_t depth) {
  bj::object row;
  row["Id"] = f.Id;
  row["IdParent"] = f.IdParent ? bj::value(*f.IdParent) : bj::value(nullptr);
  row["Filename"] = f.Filename;
  row["VersionName"] = f.GetVersionName();
  row["Extension"] = f.Extension;
  row["Status"] = f.Status;
  row["StatusMessage"] = f.StatusMessage;
  row["Filesize"] = f.Filesize;
  row["Depth"] = static_cast<int64_t>(depth);
  return row;
}

Page FileList(const global::Context& ctx, const base::UrlValues& form, std::string message) {
  Page p{"files", {}};
  const std::string filter(base::FirstValue(form, "filter"));
  int64_t limit = base::GetInt(base::FirstValue(form, "limit"), 100);
  int64_t offset = base::GetInt(base::FirstValue(form, "offset"), 0);
  // A negative window would fail on PostgreSQL and list every row on SQLite.
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  const bool parents = Flag(form, "parents");
  const bool children = Flag(form, "children");
  const std::string version(base::FirstValue(form, "version"));
  const std::string status(base::FirstValue(form, "status"));

  std::string where = "1=1";
  rowsmith::Args args;
  if (version.empty() && status.empty() && filter.empty()) {
    where += " AND id_parent IS NULL";
  } else {
    if (!version.empty()) {
      where += " AND version_name = ?";
      args.push_back(version);
    }
    if (!status.empty()) {
      where += " AND status = ?";
      args.push_back(status);
    }
  }
  const int64_t filterId = base::GetInt(filter, 0);
  std::string tail;
  if (filterId > 0) {
    limit = 100;
    offset = 0;
    where += " AND id = ?";
    args.push_back(filterId);
  } else {
    if (!filter.empty()) {
      const std::string pattern = "%" + Upper(filter) + "%";
      where +=
          " AND (UPPER(filename) LIKE ? OR id IN (SELECT id_parent FROM file WHERE UPPER(filename) "
          "LIKE ?) OR extension = ?)";
      args.push_back(pattern);
      args.push_back(pattern);
      args.push_back(filter);
    }
    tail = " ORDER BY \"id\" DESC LIMIT ? OFFSET ?";
    args.push_back(limit + 1);
    args.push_back(offset);
  }

  baseconfig::FileList files;
  bool more = false;
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    base::WithContext("Files loading error", [&] {
      std::vector<int64_t> ids;
      tx.Query(ids, "SELECT id FROM file WHERE " + where + tail, args);
      if (static_cast<int64_t>(ids.size()) > limit) {
        more = true;
        ids.resize(static_cast<size_t>(limit));
      }
      std::set<int64_t> all(ids.begin(), ids.end());
      if (parents) {
        std::vector<int64_t> level = ids;
        while (!level.empty()) {
          std::vector<int64_t> up;
          tx.Query(up, "SELECT id_parent FROM file WHERE id IN ? AND id_parent IS NOT NULL",
                   {level});
          level.clear();
          for (int64_t id : up)
            if (all.insert(id).second) level.push_back(id);
        }
      }
      for (int64_t id : all) {
        auto f = std::make_shared<baseconfig::File>();
        f->Id = id;
        files.push_back(std::move(f));
      }
      file::LoadList(tx, &files, {.Children = children, .Parent = true});
    });
    std::vector<std::shared_ptr<baseconfig::File>> sorted(files.begin(), files.end());
    std::map<const baseconfig::File*, std::vector<int64_t>> chainOf;
    for (const auto& f : sorted) chainOf[f.get()] = Chain(*f);
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
      const auto& x = chainOf[a.get()];
      const auto& y = chainOf[b.get()];
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] != y[i]) return x[i] > y[i];
      }
      return x.size() < y.size();
    });
    bj::array rows;
    for (const auto& f : sorted) {
      bj::object row = FileRow(*f, chainOf[f.get()].size() - 1);
      if (children) {
        bj::array versions;
        for (const auto& v : f->Versions)
          if (v != nullptr) versions.push_back(FileRow(*v, 0));
        row["Versions"] = std::move(versions);
      }
      rows.push_back(std::move(row));
    }
    p.Data["Files"] = std::move(rows);
    const std::vector<std::string> distinct = base::WithContext(
        "Distinct versions loading error", [&] { return baseconfig::GetDistinctVersions(tx); });
    bj::array dv;
    for (const auto& v : distinct) dv.emplace_back(v);
    p.Data["DistinctVersions"] = std::move(dv);
    std::vector<int64_t> withErrors;
    tx.Query(withErrors, "SELECT id FROM file WHERE status = ? LIMIT 1", {"error"});
    p.Data["FilesWithErrors"] = !withErrors.empty();
  });
  bj::array ds;
  for (const auto& s : baseconfig::GetDistinctStatus()) ds.emplace_back(s);
  p.Data["DistinctStatus"] = std::move(ds);

  const bool empty = p.Data["Files"].as_array().empty();
  p.Data["Next"] = !empty && more ? offset + limit : -1;
  p.Data["Prev"] = !empty && offset - limit >= 0 ? offset - limit : -1;
  p.Data["Filter"] = filter;
  p.Data["Limit"] = limit;
  p.Data["Offset"] = offset;
  p.Data["Parents"] = parents;
  p.Data["Children"] = children;
  p.Data["Status"] = status;
  p.Data["Version"] = version;
  p.Data["ErrorMessage"] = std::move(message);
  return p;
}

Page OneFile(database::Tx& tx, const base::UrlValues& form, const std::string& path0,
             std::string message) {
  const global::Context& ctx = tx.Ctx();
  Page p{"file", {}};
  const int64_t id = base::GetInt(path0, 0);
  std::shared_ptr<baseconfig::File> f =
      base::WithContext(base::Sprintf("Files: File could not be loaded: %s", path0), [&] {
        auto loaded =
            file::LoadByIdContext(tx, id, {.Children = true, .Events = true, .Parent = true});
        if (loaded == nullptr || !loaded->Loaded) throw base::Error("not found");
        return loaded;
      });
  baseconfig::FileList one{f};
  object::ObjectList holders = base::WithContext("Files: List of Objects could not be loaded", [&] {
    return object::ObjectsForFiles(tx, one, false, false);
  });
  for (const auto& o : holders)
    f->ObjectVersionReplacers.push_back(object::FileVersionReplacer(o.get()));
  const mapping::MappingList mappings =
      base::WithContext("Files: Unable to load mappings.", [&] { return mapping::LoadAll(tx); });

  const int64_t mappingId = base::GetInt(base::FirstValue(form, "mappingId"), 0);
  const std::string otMask(base::FirstValue(form, "otMask"));
  bj::value mapped = nullptr;
  if (mappingId > 0 && !otMask.empty()) {
    for (const auto& m : mappings) {
      if (m == nullptr || m->Id != mappingId) continue;
      const size_t at = otMask.find(" / ");
      if (at == std::string::npos || otMask.find(" / ", at + 3) != std::string::npos) break;
      base::WithContext(base::Sprintf("Files: Unable to map: %d", mappingId), [&] {
        const datamodel::Mask* mask =
            ctx.Get(datamodel::kCurrentKey).MaskByName(otMask.substr(0, at), otMask.substr(at + 3));
        mapped = object::ObjectApiFromMetadata(tx, *f, *m, *mask);
      });
      break;
    }
  }

  bj::array otMasks;
  const datamodel::Datamodel& dm = ctx.Get(datamodel::kCurrentKey);
  for (const auto& t : dm.Tables) {
    if (t == nullptr || t->ColumnInNested() != nullptr) continue;
    otMasks.emplace_back(t->Name + " / _all_fields");
    for (const auto& m : t->Masks)
      if (m != nullptr) otMasks.emplace_back(t->Name + " / " + m->Name);
  }
  bj::array mappingList;
  for (const auto& m : mappings) {
    if (m == nullptr) continue;
    mappingList.push_back(bj::object{
        {"Id", m->Id}, {"Displayname", json::Encode(m->Displayname)}, {"Profile", m->ProfileName}});
  }

  const std::string format(base::FirstValue(form, "format"));
  baseconfig::ApiFlags flags;
  flags.Versions = format.empty() || format == "standard" || format == "long";
  flags.Metadata = format == "long";
  bj::array events;
  for (const auto& e : f->Events) events.push_back(json::Encode(e));
  bj::array versions;
  for (const auto& v : f->Versions)
    if (v != nullptr) versions.push_back(FileRow(*v, 1));

  p.Data["File"] = FileRow(*f, 0);
  p.Data["Versions"] = std::move(versions);
  p.Data["Events"] = std::move(events);
  p.Data["API"] = json::Encode(baseconfig::ObjectToApi(*f, flags));
  p.Data["MappedMetadata"] = std::move(mapped);
  p.Data["DownloadURL"] = "/inspect/files/file/" + std::to_string(f->Id);
  p.Data["ErrorMessage"] = std::move(message);
  p.Data["Select"] = bj::object{{"Mappings", std::move(mappingList)},
                                {"MappingId", mappingId},
                                {"OtMasks", std::move(otMasks)},
                                {"OtMask", otMask},
                                {"Formats", bj::array{"status", "short", "long"}},
                                {"Format", format}};
  return p;
}

bj::object HeaderMap(const http::Headers& headers) {
  bj::object out;
  for (const auto& h : headers.All()) out[h.Name] = h.Value;
  return out;
}

}  // namespace

Page ApiFileDump(http::ResponseWriter&, http::Request& req, const global::Context& ctx,
                 database::Tx*, const base::UrlValues& form, const std::string& path0,
                 const std::string&, const std::string&) {
  // Actions change data only from the page's form (a POST with the
  // anti-forgery token the root check verified); links only show.
  const std::string message = req.Method == "POST" ? ResyncActions(ctx, form) : std::string();
  if (path0.empty()) return FileList(ctx, form, message);
  // Mapping reads the metadata through a job, which records its event.
  if (base::GetInt(base::FirstValue(form, "mappingId"), 0) > 0) {
    return database::ExecWriteTX(
        ctx, [&](database::Tx& tx) { return OneFile(tx, form, path0, message); });
  }
  return database::ExecReadTX(ctx,
                              [&](database::Tx& tx) { return OneFile(tx, form, path0, message); });
}

Page ApiDumpFile(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                 const std::string& path0, const std::string&, const std::string&) {
  if (tx == nullptr) throw base::Panic("ApiDumpFile needs the page's transaction");
  std::shared_ptr<baseconfig::File> f =
      base::WithContext(base::Sprintf("file could not be loaded: %s", path0), [&] {
        auto loaded =
            file::LoadByIdContext(*tx, base::GetInt(path0, 0), {.Children = true, .Parent = true});
        if (loaded == nullptr || !loaded->Loaded) throw base::Error("not found");
        return loaded;
      });
  return DumpFileDebug(ctx, form, "File", path0, [&](http::ResponseWriter& w, http::Request& req) {
    try {
      filedownload::Deliver(ctx, w, req, *f, {});
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("DeliverFile failed");
    }
  });
}

Page DumpFileDebug(const global::Context& ctx, const base::UrlValues& query,
                   const std::string& path, const std::string& fileName,
                   const DumpHandler& handler) {
  http::Request r;
  r.Method = "GET";
  r.Path = "/";
  r.RawQuery = EncodeQuery(query);
  r.Target = "/" + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
  answer::SetContext(r, ctx);
  http::Recorder rec;
  handler(rec, r);
  int status = rec.status == 0 ? 200 : rec.status;
  http::Headers headers = rec.headers;
  std::string body = std::move(rec.body);
  std::string location(headers.Get("Location"));
  if (!location.empty() && base::FirstValue(query, "follow") == "1") {
    // Only web addresses are fetched, never another scheme the client
    // knows (file:, ftp:, ...).
    if (!location.starts_with("http://") && !location.starts_with("https://")) {
      throw base::Error(
          base::Sprintf("error reading location: %s: only http and https are fetched", location));
    }
    http::client::Options o;
    o.MaxBody = kMaxFollowedBody;
    o.Timeout = std::chrono::seconds(120);
    http::client::Client client(o);
    http::client::Request get;
    get.Url = location;
    // The body comes whole with the answer: a transfer that breaks off in
    // the body fails like one that finds no peer.
    const http::client::Response got = base::WithContext(
        base::Sprintf("error reading location: %s", location), [&] { return client.Do(get); });
    status = got.Status;
    headers = http::Headers{};
    for (const auto& h : got.Headers) headers.Add(h.Name, h.Value);
    body = std::move(got.Body);
    location.clear();
  }
  std::string contentType(headers.Get("Content-Type"));
  if (const size_t semi = contentType.find(';'); semi != std::string::npos)
    contentType.resize(semi);
  if (contentType.empty()) contentType = mime::DetectContentType(body);

  Page p{"", {}};
  p.Data["Path"] = path;
  p.Data["FileName"] = fileName;
  p.Data["StatusCode"] = status;
  p.Data["ContentType"] = contentType;
  p.Data["Headers"] = HeaderMap(headers);
  bj::object q;
  for (const auto& [k, values] : query) {
    bj::array vs;
    for (const auto& v : values) vs.emplace_back(v);
    q[k] = std::move(vs);
  }
  p.Data["Query"] = std::move(q);
  p.Data["Location"] = location;

  if (contentType == "text/csv") {
    const CSVTable t =
        base::WithContext("error reading csv", [&] { return CSVtoHeaderAndRows(body); });
    bj::array header;
    for (const auto& h : t.Header) header.emplace_back(h);
    bj::array rows;
    for (const auto& row : t.Rows) {
      bj::array cells;
      for (const auto& c : row) cells.emplace_back(c);
      rows.push_back(std::move(cells));
    }
    p.Data["Header"] = std::move(header);
    p.Data["Rows"] = std::move(rows);
    p.Template = "exports/csv";
    return p;
  }
  if (contentType == "image/png" || contentType == "image/jpeg") {
    baseconfig::File named;
    named.Filename = fileName;
    bj::value md;
    try {
      const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
      static const baseconfig::ProduceVersionConfigMetadata kNone;
      md = filesync::Metadata(
               ctx, named,
               bc.ProduceConfigCompiled ? bc.ProduceConfigCompiled->Metadata.Read : kNone)
               .ToJson();
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      md = bj::object{{"Error", bj::object{{"Error", e.what()}}}};
    }
    p.Data["Metadata"] = std::move(md);
    p.Template = "exports/image";
    return p;
  }
  if (contentType == "application/x-gzip") {
    try {
      std::istringstream in(body);
      archive::GzipReader gz(in);
      std::string unpacked((std::istreambuf_iterator<char>(gz)), std::istreambuf_iterator<char>());
      body = std::move(unpacked);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // no valid gzip header: the body stays as it came
    }
  }
  if (base::InvalidUTF8Offset(body) == std::string_view::npos) {
    p.Data["Body"] = body;
  } else {
    p.Data["Body"] = base::Sprintf("Binary data not displayed. %d bytes.", body.size());
  }
  p.Template = "exports/other";
  return p;
}

CSVTable CSVtoHeaderAndRows(std::string_view data) {
  CSVTable t;
  std::vector<std::vector<std::string>> records;
  size_t i = 0;
  int line = 1;
  while (i < data.size()) {
    std::vector<std::string> rec;
    std::string field;
    bool quoted = false;
    bool fieldStart = true;
    for (;;) {
      if (i >= data.size()) {
        if (quoted)
          throw base::Error(
              base::Sprintf("record on line %d: extraneous or missing \" in quoted-field", line));
        rec.push_back(std::move(field));
        break;
      }
      const char c = data[i];
      if (quoted) {
        if (c == '"') {
          if (i + 1 < data.size() && data[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          quoted = false;
          ++i;
          if (i < data.size() && data[i] != ',' && data[i] != '\n' && data[i] != '\r') {
            throw base::Error(base::Sprintf(
                "parse error on line %d: extraneous or missing \" in quoted-field", line));
          }
          continue;
        }
        if (c == '\n') ++line;
        field += c;
        ++i;
        continue;
      }
      if (c == '"' && fieldStart) {
        quoted = true;
        fieldStart = false;
        ++i;
        continue;
      }
      if (c == '"') {
        throw base::Error(
            base::Sprintf("parse error on line %d: bare \" in non-quoted-field", line));
      }
      if (c == ',') {
        rec.push_back(std::move(field));
        field.clear();
        fieldStart = true;
        ++i;
        continue;
      }
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      if (c == '\n' || c == '\r') {
        ++i;
        ++line;
        rec.push_back(std::move(field));
        break;
      }
      field += c;
      fieldStart = false;
      ++i;
    }
    // Empty lines hold no record.
    if (rec.size() == 1 && rec[0].empty()) continue;
    records.push_back(std::move(rec));
  }
  if (!records.empty()) {
    t.Header = std::move(records.front());
    t.Rows.assign(std::make_move_iterator(records.begin() + 1),
                  std::make_move_iterator(records.end()));
  }
  return t;
}

Page ApiDumpTerm(const global::Context&, database::Tx* tx, const base::UrlValues& form,
                 const std::string& path0, const std::string&, const std::string&) {
  if (tx == nullptr) throw base::Panic("ApiDumpTerm needs the page's transaction");
  if (!path0.empty()) {
    const std::string context = base::Sprintf("Term could not be loaded: %s", path0);
    const std::vector<int64_t> ids{base::GetInt(path0, 0)};
    std::vector<object::DumpTerm> found =
        base::WithContext(context, [&] { return object::loadTermsByIds(*tx, ids, true, true); });
    if (found.empty()) throw base::Error(context);
    const object::DumpTerm& t = found.front();
    bj::array uses;
    for (const auto& u : t.ObjectTerms) {
      bj::object use = json::Encode(u.Use).as_object();
      use["count"] = u.CountObj;
      uses.push_back(std::move(use));
    }
    Page p{"term", {}};
    p.Data["Term"] = bj::object{{"Api", json::Encode(object::ObjectToApiDump(t))},
                                {"CountObj", t.CountObj},
                                {"Uses", std::move(uses)}};
    return p;
  }
  const std::string filter(base::FirstValue(form, "filter"));
  int64_t limit = base::GetInt(base::FirstValue(form, "limit"), 100);
  int64_t offset = base::GetInt(base::FirstValue(form, "offset"), 0);
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  std::string where = "1=1";
  rowsmith::Args args;
  const int64_t filterId = base::GetInt(filter, 0);
  if (filterId > 0) {
    where = "term LIKE ? OR id = ?";
    args = {filter, filterId};
  } else if (!filter.empty()) {
    where = "term LIKE ?";
    args = {filter};
  }
  args.push_back(limit + 1);
  args.push_back(offset);
  std::vector<int64_t> ids;
  tx->Query(ids, "SELECT id FROM term WHERE " + where + " ORDER BY term ASC LIMIT ? OFFSET ?",
            args);
  const bool more = static_cast<int64_t>(ids.size()) > limit;
  if (more) ids.resize(static_cast<size_t>(limit));
  const std::vector<object::DumpTerm> terms = object::loadTermsByIds(*tx, ids, false, false);
  bj::array list;
  for (const auto& t : terms) list.push_back(json::Encode(object::ObjectToApiDump(t)));
  Page p{"terms", {}};
  const bool empty = list.empty();
  p.Data["Terms"] = std::move(list);
  p.Data["Filter"] = filter;
  p.Data["Offset"] = offset;
  p.Data["Limit"] = limit;
  p.Data["Next"] = !empty && more ? offset + limit : -1;
  p.Data["Prev"] = !empty && offset - limit >= 0 ? offset - limit : -1;
  return p;
}

Page ApiPublishDump(const global::Context&, database::Tx* tx, const base::UrlValues&,
                    const std::string& path0, const std::string&, const std::string&) {
  if (tx == nullptr) throw base::Panic("ApiPublishDump needs the page's transaction");
  if (!path0.empty()) {
    std::shared_ptr<object::Publish> pub =
        base::WithContext(base::Sprintf("pubs: publication could not be loaded: %s", path0),
                          [&] { return object::PublishLoadById(*tx, base::GetInt(path0, 0)); });
    Page p{"publish", {}};
    p.Data["Pub"] = object::ObjectToApiDump(*pub);
    return p;
  }
  std::vector<int64_t> ids;
  tx->Query(ids, "SELECT id FROM object_publish ORDER BY id DESC");
  object::PublishList list;
  for (int64_t id : ids) {
    auto pub = std::make_shared<object::Publish>();
    pub->Id = id;
    list.push_back(std::move(pub));
  }
  object::Load(*tx, list);
  bj::array pubs;
  for (const auto& pub : list)
    if (pub != nullptr && pub->Object != nullptr) pubs.push_back(object::ObjectToApiDump(*pub));
  Page p{"publishs", {}};
  p.Data["Pubs"] = std::move(pubs);
  return p;
}

}  // namespace vyro::inspectapi
