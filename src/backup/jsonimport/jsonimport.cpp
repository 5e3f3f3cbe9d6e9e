/*
 * Turns the manifest and payload records of a backup directory into JSON and back, and renders
 * them as text. On the way out, ToJson builds an ordered object and WriteFile stores it and
 * returns the path written. On the way in, readText loads plain or gzip text, json::ParseStrict
 * parses it and FromJson fills the struct; FromFile then adds the location and the data model.
 * Dump relies on the Dir set there to find the payload files, which it reads again for their
 * summaries.
 */
#include "backup/jsonimport/jsonimport.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/core/demangle.hpp>

#include "archive/gzip.h"
#include "backup/filewriter/filewriter.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "client/datamodel.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::jsonimport {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The local zone's offset east of UTC at the instant, in seconds.
long localOffset(base::TimeNs t) {
  // The offset is looked up for this instant, not for now, so summer time counts: with Berlin as
  // the zone, 2026-07-01 gives 7200 and 2026-01-01 gives 3600.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

// A missing key and a value of another type both read as the empty string, so callers cannot tell
// them from a stored empty text.
std::string text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Stricter than text(): a missing key or null is 0, but a string, a bool or a number with a
// fraction throws and ends the reading of the record.
int64_t integer(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_null()) return 0;
  throw base::Error(base::Sprintf("json: key %q: not an integer", key));
}

// Empty text and the zero time both come back as unset, which undoes what FormatLocalTime writes
// for a time that was not set.
std::optional<base::TimeNs> timeOf(const bj::object& o, std::string_view key) {
  const std::string t = text(o, key);
  if (t.empty() || t == base::kZeroTimeText) return std::nullopt;
  return base::ParseTime(t).Time;
}

// Go's time.String form: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string timeString(const std::optional<base::TimeNs>& t) {
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  return logging::FormatTimeLayout(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t),
      "2006-01-02 15:04:05.999999999 -0700 MST");
}

// Payload::ToJson and FromJson walk this table instead of the map, so it fixes both the output
// order and the accepted keys. A list stored under a key not named here is neither written nor
// read.
const char* const kListKeys[] = {"pools",       "groups",  "tags",     "transitions",
                                 "collections", "users",   "messages", "objecttypes",
                                 "presets",     "objects", "publishs"};

std::string readText(const std::string& path) {
  if (path.size() > 3 && path.ends_with(".gz")) return archive::ReadGzipFile(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Shifts the instant by the zone offset, then splits it with plain calendar arithmetic.
// 10:00:00.25Z in July in Berlin has the offset 7200, so the clock part becomes 12:00:00, followed
// by ".25" and "+02:00".
std::string FormatLocalTime(const std::optional<base::TimeNs>& t) {
  if (!t) return std::string(base::kZeroTimeText);
  const long off = localOffset(*t);
  const auto local = *t + std::chrono::seconds(off);
  // floor rounds down before 1970 as well, which keeps the time of day from going negative: one
  // second before the epoch falls on 1969-12-31 at 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);
  std::string out =
      base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  base::AppendFraction(out, hms.subseconds().count(), 9, true);
  base::AppendZoneOffset(out, off, true, true, false, false);
  return out;
}

bj::object ManifestContinue::ToJson() const {
  bj::object counts;
  // JSON keys are text, so depths are turned into strings; the map hands them over in numeric
  // order, -1 before 0.
  for (const auto& [depth, count] : CountByDepth) counts[std::to_string(depth)] = count;
  bj::object o{{"objecttype", Table}, {"offset", Offset}, {"count_by_depth", counts}};
  if (!OpenFiles.empty()) {
    bj::array files;
    for (const std::string& f : OpenFiles) files.emplace_back(f);
    o["open_files"] = std::move(files);
  }
  return o;
}

ManifestContinue ManifestContinue::FromJson(const bj::value& v) {
  const bj::object& o = v.as_object();
  ManifestContinue c;
  c.Table = text(o, "objecttype");
  c.Offset = integer(o, "offset");
  if (const auto* counts = o.if_contains("count_by_depth"); counts && counts->is_object()) {
    for (const auto& kv : counts->as_object()) {
      // Undoes the to_string of ToJson, "-1" becoming -1 again. A count that is no number throws
      // here rather than reading as 0.
      c.CountByDepth[std::stoll(std::string(kv.key()))] = kv.value().to_number<int64_t>();
    }
  }
  if (const auto* files = o.if_contains("open_files"); files && files->is_array()) {
    for (const bj::value& f : files->as_array()) {
      if (f.is_string()) c.OpenFiles.emplace_back(f.as_string());
    }
  }
  return c;
}

std::string String(const std::optional<ManifestContinue>& c) {
  if (!c) return "<no info>";
  std::string counts = "map[";
  bool first = true;
  for (const auto& [depth, count] : c->CountByDepth) {
    if (!first) counts += ' ';
    first = false;
    counts += std::to_string(depth) + ":" + std::to_string(count);
  }
  counts += "]";
  return base::Sprintf("Table: \"%s\" Offset: %d Count: %s", c->Table, c->Offset, counts);
}

// The object keeps its keys in the order of insertion, so the order of these statements is the
// order in the file.
bj::value Manifest::ToJson() const {
  bj::object o;
  o["started_at"] = FormatLocalTime(StartedAt);
  o["finished_at"] = FormatLocalTime(FinishedAt);
  o["server"] = ServerURL;
  o["source"] = Source;
  o["source_settings"] = SourceSettings;
  o["all_versions"] = AllVersions;
  o["batch_size"] = BatchSize;
  o["uxo_type"] = UxoType;
  bj::array payloads;
  for (const std::string& p : Payloads) payloads.emplace_back(p);
  o["payloads"] = std::move(payloads);
  // Left out at 0; FromJson reads the missing key as 0 again.
  if (Compression != 0) o["compression"] = Compression;
  o["datamodel"] = Datamodel;
  if (!BaseConfig.empty()) o["base_config"] = BaseConfig;
  if (Continue) o["continue"] = Continue->ToJson();
  return o;
}

// Missing fields keep their defaults, so a manifest with few keys still loads. Wrong types are
// passed over for texts, flags and lists, but integer() throws for batch_size and compression.
Manifest Manifest::FromJson(const bj::value& v) {
  if (!v.is_object()) throw base::Error("json: cannot unmarshal a non-object into Manifest");
  const bj::object& o = v.as_object();
  Manifest m;
  m.StartedAt = timeOf(o, "started_at");
  m.FinishedAt = timeOf(o, "finished_at");
  m.ServerURL = text(o, "server");
  m.Source = text(o, "source");
  if (const auto* s = o.if_contains("source_settings"); s && s->is_object()) {
    m.SourceSettings = s->as_object();
  }
  if (const auto* a = o.if_contains("all_versions"); a && a->is_bool())
    m.AllVersions = a->as_bool();
  m.BatchSize = integer(o, "batch_size");
  m.UxoType = text(o, "uxo_type");
  if (const auto* p = o.if_contains("payloads"); p && p->is_array()) {
    for (const bj::value& name : p->as_array()) {
      if (name.is_string()) m.Payloads.emplace_back(name.as_string());
    }
  }
  m.Compression = static_cast<int>(integer(o, "compression"));
  m.Datamodel = text(o, "datamodel");
  m.BaseConfig = text(o, "base_config");
  if (const auto* c = o.if_contains("continue"); c && c->is_object()) {
    m.Continue = ManifestContinue::FromJson(*c);
  }
  return m;
}

std::string Manifest::Dump() const {
  const std::string rule(60, '-');
  std::string out = "\n";
  out += "Source: " + Source + "\n" + rule + "\n";
  out += base::Sprintf("%-16s%d\n", "Batch size:", BatchSize);
  out += base::Sprintf("%-16s%d\n", "Compression:", Compression);
  out += base::Sprintf("%-16s%s [%s]\n", "Datamodel:", Datamodel,
                       LoadedDatamodel ? LoadedDatamodel->String() : std::string("<nil>"));
  out += base::Sprintf("%-16s%s\n", "Started:", timeString(StartedAt));
  out += base::Sprintf("%-16s%s\n", "Finished:", timeString(FinishedAt));
  const auto elapsed =
      StartedAt && FinishedAt ? *FinishedAt - *StartedAt : std::chrono::nanoseconds(0);
  out += base::Sprintf("%-16s%s\n", "Elapsed:", base::DurationString(elapsed));
  out += base::Sprintf("%-16s%s\n", "Continue:", String(Continue));
  out += rule + "\n\nPayloads:\n\n";
  for (const std::string& name : Payloads) {
    std::string summary;
    // A payload is read and parsed in full just to count its records. The try stands inside the
    // loop so that one unreadable file costs only its own line.
    try {
      summary =
          Payload::FromJson(json::ParseStrict(readText((fs::path(Dir) / name).string()))).String();
    } catch (const std::exception& e) {
      summary = base::Sprintf("<unreadable: %s>", e.what());
    }
    out += base::Sprintf("%-50s: %s\n", name, summary);
  }
  out += "\n";
  return out;
}

bj::value Payload::ToJson() const {
  bj::object o;
  o["import_type"] = ImportType;
  if (!PresetContext.empty()) o["presets_context"] = PresetContext;
  if (!Objecttype.empty()) o["objecttype"] = Objecttype;
  for (const char* key : kListKeys) {
    if (auto it = Lists.find(key); it != Lists.end()) o[key] = it->second;
  }
  return o;
}

Payload Payload::FromJson(const bj::value& v) {
  if (!v.is_object()) throw base::Error("json: cannot unmarshal a non-object into Payload");
  const bj::object& o = v.as_object();
  Payload p;
  p.ImportType = text(o, "import_type");
  p.PresetContext = text(o, "presets_context");
  p.Objecttype = text(o, "objecttype");
  for (const char* key : kListKeys) {
    if (const auto* l = o.if_contains(key); l && l->is_array()) p.Lists[key] = l->as_array();
  }
  return p;
}

// Replaces the earlier content: clearing Lists keeps one list per payload when an object is filled
// again, and the default empty context removes one left by a preset.
void Payload::set(std::string_view importType, std::string_view listKey, const bj::array& items,
                  std::string_view presetContext) {
  ImportType = std::string(importType);
  PresetContext = std::string(presetContext);
  Lists.clear();
  Lists[std::string(listKey)] = items;
}

// The first text has to match a branch in String(), the second an entry of kListKeys, or the list
// would be missing from the JSON. The two can differ: "group" goes with "groups", but "tags" with
// "tags".
void Payload::SetPayload(const TransitionList& l) { set("transitions", "transitions", l.Items); }
void Payload::SetPayload(const MessageList& l) { set("message", "messages", l.Items); }
// Both preset overloads store the same type and key; the context alone tells them apart.
void Payload::SetPayload(const PresetCollectionList& l) {
  set("preset", "presets", l.Items, "collection");
}
void Payload::SetPayload(const PresetObjectList& l) { set("preset", "presets", l.Items, "object"); }
void Payload::SetPayload(const PublishList& l) { set("publish", "publishs", l.Items); }
void Payload::SetPayload(const UserList& l) { set("user", "users", l.Items); }
void Payload::SetPayload(const TagGroupList& l) { set("tags", "tags", l.Items); }
void Payload::SetPayload(const ObjecttypeList& l) { set("objecttype", "objecttypes", l.Items); }
void Payload::SetPayload(const GroupList& l) { set("group", "groups", l.Items); }

// Reached through the template overload, which is chosen when the argument is not exactly one of
// the list structs; a bj::array is reported as "boost::json::array".
void Payload::setUnknown(const std::type_info& t) {
  throw base::Error(base::Sprintf("Payload.SetUnknown type: %s", boost::core::demangle(t.name())));
}

std::string Payload::String() const {
  // An absent list counts as 0, so {"import_type": "pool"} still gives a summary, "    0 Pools".
  const auto count = [&](const char* key) {
    auto it = Lists.find(key);
    return it == Lists.end() ? int64_t{0} : static_cast<int64_t>(it->second.size());
  };
  const std::string& t = ImportType;
  if (t.empty()) return "<no import type>";
  if (t == "db") return base::Sprintf("%5d Objects. Objecttype: %s", count("objects"), Objecttype);
  if (t == "pool") return base::Sprintf("%5d Pools", count("pools"));
  if (t == "tags") return base::Sprintf("%5d Taggroups", count("tags"));
  if (t == "user") return base::Sprintf("%5d Users", count("users"));
  if (t == "group") return base::Sprintf("%5d Groups", count("groups"));
  if (t == "preset") {
    return base::Sprintf("%5d Presets. Context: %s", count("presets"), PresetContext);
  }
  if (t == "message") return base::Sprintf("%5d Messages", count("messages"));
  if (t == "publish") return base::Sprintf("%5d Publishs", count("publishs"));
  if (t == "collection") return base::Sprintf("%5d Collections", count("collections"));
  if (t == "objecttype") return base::Sprintf("%5d Objecttypes", count("objecttypes"));
  if (t == "transitions") return base::Sprintf("%5d Transitions", count("transitions"));
  return "<unknown import type: " + t + ">";
}

std::string WriteFile(std::string_view name, std::string_view dir, const bj::value& value,
                      int compression) {
  const std::string path = (fs::path(dir) / (std::string(name) + ".json")).string();
  std::unique_ptr<filewriter::Writer> w = base::WithContext(
      base::Sprintf("filewriter.New failed for filename %q", path),
      [&] { return filewriter::Writer::Open(path, compression, filewriter::OpenMode::kTruncate); });
  {
    // The file is closed when the value does not encode or write.
    struct CloseOnFailure {
      filewriter::Writer& w;
      bool written = false;
      // Runs while the encoding error is on its way out. An exception leaving a destructor then
      // would end the program, so a failing Close is swallowed and the first error reaches the
      // caller.
      ~CloseOnFailure() {
        if (written) return;
        try {
          w.Close();
        } catch (const std::exception&) {
        }
      }
    } guard{*w};
    base::WithContext(base::Sprintf("WriteJSON failed for filename %q", w->Filename),
                      [&] { w->WriteJSON(value); });
    // Disarms the guard, which is destroyed at the end of this block; otherwise the file would be
    // closed there and again below.
    guard.written = true;
  }
  global::Log({}).Debug().Msgf("Saved File %s", w->Filename);
  // Closed outside the guard, so a failure to close is thrown to the caller instead of being
  // dropped.
  w->Close();
  return w->Filename;
}

Manifest FromFile(const std::string& path) {
  Manifest m = Manifest::FromJson(json::ParseStrict(readText(path)));
  m.Filename = path;
  // Dir has to be known before the data model is read, because m.Datamodel is looked up in it. A
  // path without a directory part gives an empty Dir.
  m.Dir = fs::path(path).parent_path().string();
  if (!m.Datamodel.empty()) {
    try {
      client::DatamodelApi api;
      json::Decode(json::ParseStrict(readText((fs::path(m.Dir) / m.Datamodel).string())), api);
      m.LoadedDatamodel = std::make_shared<client::Datamodel>(api.ApiToObject({}));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Error(base::Sprintf("Problem reading manifest.Datamodel: %s", e.what()));
    }
  }
  return m;
}

}  // namespace vyro::jsonimport
