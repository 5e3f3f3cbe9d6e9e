#include "api/exports/export_api.h"

#include <chrono>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <boost/json/serialize.hpp>

#include "api/acl/right_api.h"
#include "api/baseconfig/file.h"
#include "api/collection/collection_store.h"
#include "api/datamodel/datamodel.h"
#include "api/exports/errors.h"
#include "api/exports/internal.h"
#include "api/search/query_type.h"
#include "api/search/request.h"
#include "api/search/search_field.h"
#include "api/user/user.h"
#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "api/user/who_user.h"
#include "api/group/group.h"
#include "api/group/group_api.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"
#include "crypto/uuid.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::exports {
namespace {

const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// A whole number of a JSON value, or none.
std::optional<int64_t> wholeNumber(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v.get_uint64());
  if (v.is_double()) {
    const double d = v.get_double();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return int64_t(d);
  }
  return std::nullopt;
}

int64_t intOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = member(o, key);
  if (v == nullptr) return 0;
  if (auto n = wholeNumber(*v)) return *n;
  throw base::Error(base::Sprintf("export: %q must be an integer", key));
}

bool boolOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = member(o, key);
  if (v == nullptr) return false;
  if (!v->is_bool()) throw base::Error(base::Sprintf("export: %q must be true or false", key));
  return v->get_bool();
}

std::string textOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = member(o, key);
  if (v == nullptr) return "";
  if (!v->is_string()) throw base::Error(base::Sprintf("export: %q must be a text", key));
  return std::string(v->get_string());
}

const boost::json::object* objectOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) throw base::Error(base::Sprintf("export: %q must be an object", key));
  return &v->get_object();
}

boost::json::value timeOrNull(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return json::Encode(*t);
}

boost::json::value timeOf(const Time& t) { return timeOrNull(t); }

// ---- custom versions: only values the image production accepts ----------

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

[[noreturn]] void refuseCustom(std::string_view key, const std::string& value) {
  throw base::Error(base::Sprintf("export.classes.versions.custom.%s: %q is not allowed", key,
                                  value));
}

constexpr int64_t kMaxPixels = 20000;

void checkPixels(std::string_view key, int64_t v, int64_t min) {
  if (v == 0) return;
  if (v < min || v > kMaxPixels) refuseCustom(key, std::to_string(v));
}

void checkCustom(const ExportCustomVersion& c) {
  if (!c.Format.empty() &&
      !oneOf(c.Format, {"keep", "jpg", "jpeg", "png", "gif", "tif", "tiff", "webp"})) {
    refuseCustom("format", c.Format);
  }
  if (!c.Colorspace.empty() && !oneOf(c.Colorspace, {"keep", "sRGB", "RGB", "CMYK", "Gray"})) {
    refuseCustom("colorspace", c.Colorspace);
  }
  if (!c.Size.empty() && c.Size != "custom") refuseCustom("size", c.Size);
  if (!c.CustomSize.empty() &&
      !oneOf(c.CustomSize, {"cover", "width", "height", "dimension_max", "dimension_min"})) {
    refuseCustom("custom_size", c.CustomSize);
  }
  if (!c.JpegQuality.empty()) {
    const int64_t q = base::GetInt(c.JpegQuality, 0);
    if (q < 1 || q > 100 || std::to_string(q) != c.JpegQuality) {
      refuseCustom("jpeg_quality", c.JpegQuality);
    }
  }
  checkPixels("custom_size_pixel", c.CustomSizePixel, 1);
  checkPixels("custom_width_pixel", c.CustomWidthPixel, 1);
  checkPixels("custom_height_pixel", c.CustomHeightPixel, 1);
  if (c.Transform) {
    const file::types::Transform& t = *c.Transform;
    for (auto [key, r] : {std::pair<std::string_view, int64_t>{"rotate-x", t.RotateX},
                          {"rotate-y", t.RotateY},
                          {"rotate-z", t.RotateZ}}) {
      if (r != 0 && r != 90 && r != 180 && r != 270) {
        refuseCustom(std::string("transform.") + std::string(key), std::to_string(r));
      }
    }
    if (t.Crop) {
      for (auto [key, v] : {std::pair<std::string_view, int64_t>{"top", t.Crop->Top},
                            {"left", t.Crop->Left}}) {
        if (v < 0 || v > kMaxPixels) {
          refuseCustom("transform.crop." + std::string(key), std::to_string(v));
        }
      }
      for (auto [key, v] : {std::pair<std::string_view, int64_t>{"width", t.Crop->Width},
                            {"height", t.Crop->Height}}) {
        if (v < 1 || v > kMaxPixels) {
          refuseCustom("transform.crop." + std::string(key), std::to_string(v));
        }
      }
    }
  }
}

ExportVersions decodeVersions(const boost::json::value& v, std::string_view what) {
  ExportVersions versions;
  base::WithContext(std::string(what), [&] { json::Decode(v, versions); });
  return versions;
}

// The %v text of a decoded JSON value: numbers as Go prints a float64.
std::string valueText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_number()) return base::Sprintf("%v", v.to_number<double>());
  return boost::json::serialize(v);
}

// A recipient given as a user record without id and with a type: the
// e-mail user it names, to be found by its address or made. Only e-mail
// users with an address may be given so; none for any other record.
std::shared_ptr<user::User> inlineEmailUser(const global::Context& ctx,
                                            const boost::json::value& who) {
  std::shared_ptr<user::User> out = user::InlineUserOf(ctx, who);
  if (out == nullptr) return nullptr;
  if (out->Type != user::kTypeEmail || !out->Email || out->Email->empty()) {
    throw base::Error("a recipient given as a new user must be of type \"email\" with an e-mail");
  }
  return out;
}

}  // namespace

void CheckVersions(ExportVersions& versions) {
  for (ExportVersion& v : versions) {
    v.MetadataMappingId = 0;
    v.MetadataFormat.clear();
    if (!v.Metadata || v.Metadata->is_null()) {
      v.MetadataFormat = "standard";
    } else if (v.Metadata->is_string() &&
               oneOf(v.Metadata->get_string(), {"keep", "remove", "standard"})) {
      v.MetadataFormat = std::string(v.Metadata->get_string());
    } else if (auto id = wholeNumber(*v.Metadata)) {
      v.MetadataMappingId = *id;
    } else {
      throw base::Error(base::Sprintf(
          "Unable to parse classes.versions.Metadata: \"%v\". Allowed are \"keep\", \"remove\", "
          "\"standard\", <profile-id>",
          valueText(*v.Metadata)));
    }
    if (v.Custom) checkCustom(*v.Custom);
  }
}

boost::json::value VersionsToApi(const ExportVersions& versions) {
  boost::json::array out;
  for (ExportVersion v : versions) {
    v.MetadataMappingId = 0;
    v.MetadataFormat.clear();
    out.push_back(json::Encode(v));
  }
  return out;
}

void exportNames::addExport(const Export& e) {
  if (!e.Name) return;
  if (!names_[e.UserId].insert(*e.Name).second) {
    throw ErrExportDuplicateName().Name(*e.Name);
  }
}

// ---- transports ----------------------------------------------------------

ExportTransport TransportApiToObject(const global::Context& ctx, const boost::json::value& api) {
  if (!api.is_object()) throw base::Error("export transport: a transport must be an object");
  const boost::json::object& o = api.get_object();
  ExportTransport t;
  t.UUID = textOf(o, "uuid");
  t.Plugin = textOf(o, "plugin");
  if (!t.Plugin.empty()) {
    t.setPlugin(ctx);
  } else if (t.UUID.empty()) {
    t.UUID = crypto::NewUUID();
  }
  if (const boost::json::object* opts = objectOf(o, "options")) t.Options = *opts;
  if (const boost::json::object* email = objectOf(o, "email")) {
    t.Email.Message = textOf(*email, "message");
    base::WithContext("Unable to read who list", [&] {
      if (const boost::json::value* r = member(*email, "recipients")) {
        if (!r->is_array()) throw base::Error("recipients must be a list");
        for (const boost::json::value& who : r->get_array()) {
          if (auto u = inlineEmailUser(ctx, who)) {
            auto w = std::make_shared<acl::Who>();
            t.Email.inlineRecipients.push_back({u, w});
            t.Email.whoList.push_back(std::move(w));
            continue;
          }
          std::shared_ptr<acl::Who> w = acl::WhoFromApi(who);
          if (w == nullptr) throw base::Error("Who.ApiToObject: who must not be null");
          t.Email.whoList.push_back(std::move(w));
        }
      }
    });
  }
  return t;
}

ExportTransportList TransportApiToObjectList(const global::Context& ctx,
                                             const boost::json::value& list) {
  ExportTransportList out;
  if (list.is_null()) return out;
  if (!list.is_array()) throw base::Error("export: \"_transports\" must be a list");
  for (const boost::json::value& t : list.get_array()) out.push_back(TransportApiToObject(ctx, t));
  return out;
}

boost::json::value TransportToApi(const ExportTransport& t) {
  boost::json::object o;
  o["plugin"] = t.Plugin;
  o["options"] = t.Options ? *t.Options : boost::json::object{};
  if (!t.Email.Message.empty() || !t.Email.Recipient.empty()) {
    boost::json::array recipients;
    for (const boost::json::value& r : t.Email.Recipient) recipients.push_back(r);
    o["email"] = boost::json::object{{"message", t.Email.Message}, {"recipients", recipients}};
  }
  if (!t.externalURL.empty()) o["external_url"] = t.externalURL;
  if (!t.UUID.empty()) o["uuid"] = t.UUID;
  return o;
}

// ---- one export ----------------------------------------------------------

std::shared_ptr<Export> ApiToObject(const global::Context& ctx, const boost::json::value& record,
                                    std::vector<int64_t>* xsltIds, bool plugin) {
  if (!record.is_object()) throw base::Error("export: a record must be a JSON object");
  const boost::json::object& r = record.get_object();
  const boost::json::object* dp = objectOf(r, "export");
  if (dp == nullptr) throw base::Error("export: the record has no \"export\" object");
  const boost::json::object& d = *dp;

  // 1. The record.
  auto e = std::make_shared<Export>();
  if (const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey)) e->DatamodelId = dm->Id;
  e->Version = intOf(d, "_version");
  e->Id = intOf(d, "_id");
  if (const user::Session* s = user::SessionFromContext(ctx); s != nullptr && s->User) {
    e->UserId = s->User->Id;
  }
  e->Status = "new";

  // 2. Type.
  e->Type = textOf(d, "type");
  if (e->Type.empty()) e->Type = "export";
  if (!oneOf(e->Type, {"export", "download", "export_incremental"})) {
    throw base::Error(base::Sprintf("Unknown export type \"%s\"", e->Type));
  }

  // 3. Name.
  const std::string name(base::TrimSpace(textOf(d, "name")));
  const boost::json::value* schedules = member(r, "_schedules");
  if (!name.empty()) {
    e->Name = name;
  } else if (schedules != nullptr && schedules->is_array() && !schedules->get_array().empty()) {
    throw base::Error("export with \"_schedules\" requires \"name\"");
  }

  // 4. Mapping.
  if (const boost::json::value* m = member(d, "mapping")) {
    if (m->is_string() && oneOf(m->get_string(), {"ambrel", "ambrel_flat"})) {
      e->XMLFormat = std::string(m->get_string());
    } else if (auto id = wholeNumber(*m); id && !m->is_bool()) {
      e->XMLMappingId = *id;
    } else {
      throw base::Error(base::Sprintf("export.mapping needs to be \"%s\" or \"%s\" or <mapping-id>. %v[%s]",
                                      "ambrel", "ambrel_flat",
                                      valueText(*m), jsonTypeName(*m)));
    }
  } else {
    e->XMLFormat = "ambrel";
  }

  // 5. Assets.
  if (const boost::json::object* assets = objectOf(d, "assets")) {
    for (const auto& kv : *assets) {
      const boost::json::value& v = kv.value();
      ExportAsset a;
      if (v.is_bool()) {
        a.ExportType = v.get_bool() ? "export_default" : "dont_export";
      } else {
        const std::string raw = boost::json::serialize(v);
        base::WithContext(base::Sprintf("export.assets does not match spec: \"%s\"", raw), [&] {
          if (!v.is_object()) throw base::Error("an asset must be true, false or an object");
          json::Decode(v, a);
        });
        a.ExportType = "export_versions";
        CheckVersions(a.Versions);
      }
      e->Assets[std::string(kv.key())] = std::move(a);
    }
  }

  // 6. Search.
  const boost::json::value* search = member(d, "search");
  if (search == nullptr) throw base::Error("export needs search parameter to be set.");
  search::SearchRequest request;
  base::WithContext("export.search cannot be read.", [&] {
    if (!search->is_object()) throw base::Error("the search must be an object");
    json::Decode(*search, request);
    search::CompileSearchFields(ctx, request);
  });
  e->Search = *search;

  // 7. Produce options.
  if (const boost::json::object* po = objectOf(d, "produce_options")) e->ProduceOptions = *po;
  e->setPlugin(ctx);

  // 8. File names.
  e->FilenameTemplate = textOf(d, "filename_template");
  e->FilenameOriginal = boolOf(d, "filename_original");
  if (e->FilenameOriginal && !e->FilenameTemplate.empty()) {
    throw base::Error(
        "export.filename_original cannot be set together with export.filename_template");
  }

  // 9, 10. Merging and flags.
  e->MergeLinkedObjects = textOf(d, "merge_linked_objects");
  if (!oneOf(e->MergeLinkedObjects, {"", "all", "none", "not_in_main_search",
                                     "not_in_main_search_unless_reverse"})) {
    throw base::Error(base::Sprintf("export.merge_vcontext.linked_objects cannot be set to %q",
                                    e->MergeLinkedObjects));
  }
  e->MergeMaxDepth = intOf(d, "merge_max_depth");
  e->XML = boolOf(d, "xml");
  e->XMLOneFilePerObject = boolOf(d, "xml_one_file_per_object");
  e->JSON = boolOf(d, "json");
  e->JSONOneFilePerObject = boolOf(d, "json_one_file_per_object");
  e->AllLanguages = boolOf(d, "all_languages");
  e->NoInheritance = boolOf(d, "no_inheritance");

  // 11. XSLT.
  if (const boost::json::object* x = objectOf(d, "xslt_xml_post_processing")) {
    e->XSLTFileId = intOf(*x, "_id");
    if (xsltIds != nullptr) xsltIds->push_back(*e->XSLTFileId);
  }

  // 12. CSV.
  if (const boost::json::value* csv = d.if_contains("csv");
      csv != nullptr && !(csv->is_bool() && !csv->get_bool())) {
    vcontext::CSVExportOpts opts;
    base::WithContext("Unable to read CSV paramater.", [&] {
      if (!csv->is_null()) {
        if (!csv->is_object()) throw base::Error("the CSV options must be an object");
        json::Decode(*csv, opts);
      }
    });
    if (opts.Hierarchy && opts.Hierarchy->empty()) opts.Hierarchy.reset();
    if (opts.Hierarchy && !oneOf(*opts.Hierarchy, {"column", ">", "/"})) {
      throw base::Error(base::Sprintf("csv.hierarchy must be \"column\", \">\" or \"/\", not %q",
                                      *opts.Hierarchy));
    }
    e->CSV = std::move(opts);
  }

  // 13. Batch size.
  if (const boost::json::value* b = member(d, "batch_size")) {
    auto n = wholeNumber(*b);
    if (!n || *n < 0 || *n > 10000) {
      throw base::Error("Batch size needs to between 0 and 10000 or null.");
    }
    e->BatchSize = *n;
  }

  // 14. Classes.
  if (const boost::json::object* classes = objectOf(d, "classes")) {
    for (const auto& kv : *classes) {
      ExportVersions versions = decodeVersions(kv.value(), "export.classes");
      CheckVersions(versions);
      e->Classes[std::string(kv.key())] = std::move(versions);
    }
  }

  // 15, 16. Fields.
  const search::SearchFields* searchFields =
      request.RequestFields ? &request.RequestFields->Fields : nullptr;
  auto lookup = [&](const std::string& key) -> const search::SearchField& {
    if (searchFields == nullptr) throw base::Error(base::Sprintf("Field %q not found", key));
    return searchFields->Get(key, search::QueryType::EXPORT);
  };
  if (const boost::json::object* fields = objectOf(d, "fields")) {
    for (const auto& kv : *fields) {
      const std::string key(kv.key());
      lookup(key);
      e->FieldList.push_back(ExportField{.Type = "field", .ColumnApiName = key});
    }
  }
  if (const boost::json::object* uxo = objectOf(d, "uxo_fields")) {
    for (const auto& kv : *uxo) {
      const std::string key(kv.key());
      const search::SearchField& f = lookup(key);
      const datamodel::Field* mf = f.Field();
      if (mf == nullptr || mf->Column == nullptr || mf->Column->Type != "files") {
        throw base::Error(base::Sprintf("export.uxo_fields %q is not type %q", key, "files"));
      }
      ExportField field{.Type = "uxo_field", .ColumnApiName = key};
      if (!kv.value().is_object()) {
        throw base::Error(base::Sprintf("export.uxo_fields %q must be an object", key));
      }
      const boost::json::object& fo = kv.value().get_object();
      field.Files = boolOf(fo, "files");
      field.Data.emplace();
      if (const boost::json::value* data = member(fo, "data")) {
        base::WithContext("export.uxo_fields", [&] { json::Decode(*data, *field.Data); });
      }
      e->FieldList.push_back(std::move(field));
    }
  }

  // 17. Transports.
  if (const boost::json::value* t = member(r, "_transports")) {
    e->Transports = TransportApiToObjectList(ctx, *t);
  }

  // 18. Schedules.
  if (schedules != nullptr) {
    std::vector<schedule::Schedule> posted;
    base::WithContext("export._schedules", [&] { json::Decode(*schedules, posted); });
    schedule::Schedules list;
    for (schedule::Schedule& s : posted) list.push_back(std::move(s));
    list.Check();
    if (!list.empty()) {
      e->NextRunAt = list.NextAfter(std::chrono::system_clock::now());
      e->Schedules.emplace(list.begin(), list.end());
    }
  }

  // 19. What a plugin's answer carries.
  if (plugin) {
    e->Status = textOf(r, "_state");
    if (const boost::json::value* log = member(r, "_plugin_log")) {
      json::Decode(*log, e->pluginLog);
    }
    if (const boost::json::value* files = member(r, "_files"); files && files->is_array()) {
      for (const boost::json::value& f : files->get_array()) {
        if (!f.is_object()) continue;
        const boost::json::value* internal = member(f.get_object(), "export_file_internal");
        if (internal == nullptr) continue;
        ExportFile file;
        json::Decode(*internal, file);
        file.Export = e.get();
        file.ExportId = e->Id;
        if (file.DateCreated == Time{}) file.DateCreated = std::chrono::system_clock::now();
        e->Files.push_back(std::move(file));
      }
    }
  }
  return e;
}

ExportList ApiToObjectList(database::Tx& tx, const boost::json::value& records) {
  if (!records.is_array()) throw base::Error("export: the body must be a list of records");
  const global::Context& ctx = tx.Ctx();
  std::vector<int64_t> xsltIds;
  ExportList list;
  base::WithContext("ExportApiList.ApiToObject", [&] {
    for (const boost::json::value& rec : records.get_array()) {
      list.push_back(ApiToObject(ctx, rec, &xsltIds, false));
    }
  });

  exportNames names;
  ExportList current;
  std::vector<int64_t> updateIds{-1};
  for (size_t i = 0; i < list.size(); ++i) {
    Export& e = *list[i];
    names.addExport(e);
    if (e.Version == 1) continue;
    if (e.Version < 1) {
      throw base::Error(base::Sprintf("Unable to load Export #%d with version <= 0.", i));
    }
    if (e.Id == 0) {
      throw base::Error(
          base::Sprintf("Unable to load Export with version %d and id 0.", e.Version));
    }
    e.currentExport = std::make_shared<Export>();
    e.currentExport->Id = e.Id;
    current.push_back(e.currentExport);
    updateIds.push_back(e.Id);
  }
  base::WithContext("ExportApiList.ApiToObject: Error loading",
                    [&] { current.Load(tx, LoadContext{}); });

  if (!xsltIds.empty()) {
    baseconfig::FileList files;
    for (int64_t id : xsltIds) {
      auto f = std::make_shared<baseconfig::File>();
      f->Id = id;
      files.push_back(std::move(f));
    }
    base::WithContext("Unable to load files in exports.", [&] { baseconfig::Load(tx, files); });
    for (const auto& f : files) {
      const std::string ext = f->Extension;
      if (ext != "xslt") {
        throw base::Error(
            base::Sprintf("Files in exports must have the .xslt extension. Found: \"%s\"", ext));
      }
    }
  }

  for (const auto& e : list) {
    if (!e->currentExport) continue;
    const Export& cur = *e->currentExport;
    // An update keeps the stored owner: an administrator's edit must not
    // take the export away from the user it belongs to.
    e->UserId = cur.UserId;
    e->CreatedAt = cur.CreatedAt;
    if (e->Status.empty()) e->Status = cur.Status;
    if (e->Version != cur.Version + 1) {
      throw verrors::VersionMismatch().Expected(cur.Version + 1).Got(e->Version);
    }
  }

  if (!names.empty()) {
    std::string cond;
    rowsmith::Args args;
    for (const auto& [owner, set] : names.byOwner()) {
      if (!cond.empty()) cond += " OR ";
      cond += "(\"user_id\" = ? AND \"name\" IN ?)";
      args.push_back(owner);
      args.push_back(std::vector<std::string>(set.begin(), set.end()));
    }
    args.push_back(updateIds);
    struct Row {
      int64_t Id = 0;
      std::optional<std::string> Name;
      static constexpr auto Fields() {
        return record::Describe(record::Field("Id", &Row::Id).Column("id"),
                                record::Field("Name", &Row::Name).Column("name"));
      }
    };
    std::vector<Row> rows;
    tx.Query(rows,
             "SELECT \"id\", \"name\" FROM \"export\" WHERE (" + cond + ") AND NOT id IN ?", args);
    if (!rows.empty()) throw ErrExportDuplicateName().Name(rows[0].Name.value_or(""));
  }

  // Recipients given as new e-mail users: a user of that address already
  // stored serves, the others are made.
  std::vector<ExportTransportEmail::InlineRecipient*> inlines;
  std::vector<std::string> emails;
  for (const auto& e : list) {
    for (ExportTransport& t : e->Transports) {
      for (auto& in : t.Email.inlineRecipients) {
        inlines.push_back(&in);
        emails.push_back(*in.User->Email);
      }
    }
  }
  if (!inlines.empty()) {
    struct Known {
      int64_t Id = 0;
      std::string Email;
      static constexpr auto Fields() {
        return record::Describe(record::Field("Id", &Known::Id).Column("id"),
                                record::Field("Email", &Known::Email).Column("email"));
      }
    };
    std::vector<Known> known;
    base::WithContext("ExportApiList.ApiToObject: Unable to find recipients", [&] {
      tx.Query(known, R"(SELECT id, email FROM "user" WHERE email IN ? ORDER BY id)", {emails});
    });
    std::map<std::string, int64_t> byEmail;
    for (const Known& k : known) byEmail.emplace(k.Email, k.Id);
    user::UserList adhoc;
    std::map<std::string, std::shared_ptr<user::User>> made;
    for (auto* in : inlines) {
      const std::string& email = *in->User->Email;
      if (auto it = byEmail.find(email); it != byEmail.end()) {
        in->User->Id = it->second;
        continue;
      }
      auto& first = made[email];
      if (first) {
        in->User = first;  // one user per address, however often it is named
        continue;
      }
      first = in->User;
      adhoc.push_back(in->User);
    }
    base::WithContext("ExportApiList.ApiToObject: Unable to create recipients",
                      [&] { collection::CreateAdhocUsers(tx, adhoc); });
    for (auto* in : inlines) {
      if (in->User->Id == 0) throw base::Error("ExportApiList.ApiToObject: recipient not created");
      in->Who->UserId = in->User->Id;
    }
  }

  // The stored recipients are the resolved principals' records.
  std::vector<ExportTransport*> transports;
  for (const auto& e : list) {
    for (ExportTransport& t : e->Transports) transports.push_back(&t);
  }
  resolveRecipients(tx, transports, true);
  return list;
}

void resolveRecipients(database::Tx& tx, std::span<ExportTransport* const> transports,
                       bool strict) {
  std::map<int64_t, std::shared_ptr<user::User>> users;
  std::map<int64_t, std::shared_ptr<group::Group>> groups;
  user::UserList userList;
  group::GroupList groupList;
  for (const ExportTransport* t : transports) {
    for (const auto& who : t->Email.whoList) {
      if (who->UserId && !users.contains(*who->UserId)) {
        auto u = std::make_shared<user::User>();
        u->Id = *who->UserId;
        users[u->Id] = u;
        userList.push_back(u);
      } else if (who->GroupId && !groups.contains(*who->GroupId)) {
        auto g = std::make_shared<group::Group>();
        g->Id = *who->GroupId;
        groups[g->Id] = g;
        groupList.push_back(g);
      }
    }
  }
  // Read by condition, so that a principal without row is seen, not thrown.
  if (!userList.empty()) {
    user::UserList found;
    std::vector<int64_t> ids;
    for (const auto& u : userList) ids.push_back(u->Id);
    found.Load(tx, user::LoadContext{.Where = "id IN ?", .WhereArgs = {ids}});
    for (const auto& u : found) users[u->Id] = u;
  }
  if (!groupList.empty()) {
    group::GroupList found;
    std::vector<int64_t> ids;
    for (const auto& g : groupList) ids.push_back(g->Id);
    group::LoadContext lc;
    lc.Where = "id IN ?";
    lc.WhereArgs = {ids};
    found.Load(tx, lc);
    for (const auto& g : found) groups[g->Id] = g;
  }
  for (ExportTransport* t : transports) {
    t->Email.Recipient.clear();
    for (const auto& who : t->Email.whoList) {
      const bool userFound = who->UserId && users.at(*who->UserId)->Version != 0;
      const bool groupFound = who->GroupId && groups.at(*who->GroupId)->Version != 0;
      if (strict && ((who->UserId && !userFound) || (who->GroupId && !groupFound))) {
        throw base::Error(base::Sprintf("Unable to read who list: %s %d not found",
                                        who->UserId ? "user" : "group",
                                        who->UserId ? *who->UserId : *who->GroupId));
      }
      if (userFound) {
        t->Email.Recipient.push_back(boost::json::object{
            {"_basetype", "user"}, {"user", user::WhoUserApi(*users.at(*who->UserId))}});
      } else if (groupFound) {
        t->Email.Recipient.push_back(
            json::Encode(group::ObjectToApiShort(*groups.at(*who->GroupId))));
      } else {
        t->Email.Recipient.push_back(acl::WhoToApi(who.get()));
      }
    }
  }
}

// ---- output --------------------------------------------------------------

boost::json::value ObjectToApi(const Export& e, bool plugin) {
  boost::json::object d;
  if (e.Id != 0) d["_id"] = e.Id;
  if (e.Version != 0) d["_version"] = e.Version;
  d["type"] = e.Type;
  d["name"] = e.CompileName();
  d["search"] = e.Search;
  d["batch_size"] = e.BatchSize ? boost::json::value(*e.BatchSize) : nullptr;
  d["produce_options"] = e.ProduceOptions ? boost::json::value(*e.ProduceOptions) : nullptr;
  d["csv"] = e.CSV ? json::Encode(*e.CSV) : boost::json::value(false);
  if (!e.MergeLinkedObjects.empty()) d["merge_linked_objects"] = e.MergeLinkedObjects;
  if (e.MergeMaxDepth != 0) d["merge_max_depth"] = e.MergeMaxDepth;
  d["filename_original"] = e.FilenameOriginal;
  d["filename_template"] =
      e.FilenameTemplate.empty() ? boost::json::value(nullptr) : boost::json::value(e.FilenameTemplate);
  d["xslt_xml_post_processing"] =
      e.XSLTFileId ? boost::json::value{{"_id", *e.XSLTFileId}} : boost::json::value(nullptr);
  d["xml"] = e.XML;
  d["xml_one_file_per_object"] = e.XMLOneFilePerObject;
  if (e.XMLMappingId) {
    d["mapping"] = *e.XMLMappingId;
  } else if (!e.XMLFormat.empty()) {
    d["mapping"] = e.XMLFormat;
  } else {
    d["mapping"] = nullptr;
  }
  d["all_languages"] = e.AllLanguages;
  d["no_inheritance"] = e.NoInheritance;
  d["json"] = e.JSON;
  d["json_one_file_per_object"] = e.JSONOneFilePerObject;
  d["flat"] = false;

  boost::json::object assets;
  for (const auto& [id, a] : e.Assets) {
    if (a.ExportType == "dont_export") {
      assets[id] = false;
    } else if (a.ExportType == "export_default") {
      assets[id] = true;
    } else {
      ExportAsset copy = a;
      copy.ExportType.clear();
      copy.Versions.clear();
      boost::json::value v = json::Encode(copy);
      v.as_object()["versions"] = VersionsToApi(a.Versions);
      assets[id] = std::move(v);
    }
  }
  d["assets"] = std::move(assets);
  boost::json::object classes;
  for (const auto& [cls, versions] : e.Classes) classes[cls] = VersionsToApi(versions);
  d["classes"] = std::move(classes);
  boost::json::object fields, uxo;
  for (const ExportField& f : e.FieldList) {
    if (f.Type == "field") {
      fields[f.ColumnApiName] = boost::json::object{};
    } else if (f.Type == "uxo_field") {
      uxo[f.ColumnApiName] = boost::json::object{
          {"files", f.Files}, {"data", f.Data ? json::Encode(*f.Data) : boost::json::value()}};
    }
  }
  d["fields"] = std::move(fields);
  d["uxo_fields"] = std::move(uxo);

  boost::json::object o;
  o["_basetype"] = "export";
  o["export"] = std::move(d);
  o["_date_created"] = timeOf(e.CreatedAt);
  o["_last_updated_at"] = timeOf(e.UpdatedAt);
  o["_last_run_at"] = timeOrNull(e.LastRunAt);
  o["_last_relevant_object_count"] = e.LastRelevantObjectCount;
  o["_last_relevant_run_at"] = timeOrNull(e.LastRelevantRunAt);
  o["_next_run_at"] = timeOrNull(e.NextRunAt);
  o["_state"] = e.Status;
  o["_plugin_log"] = nullptr;
  boost::json::array files;
  for (const ExportFile& f : e.Files) {
    if (f.Hidden && !plugin) continue;
    boost::json::object fo;
    fo["path"] = f.Path;
    if (f.FileSize != 0) fo["size"] = f.FileSize;
    fo["date_created"] = timeOf(f.DateCreated);
    if (plugin) fo["export_file_internal"] = json::Encode(f);
    files.push_back(std::move(fo));
  }
  o["_files"] = std::move(files);
  if (!e.Events.empty()) {
    boost::json::array log;
    for (const userevent::Event& ev : e.Events) log.push_back(userevent::ObjectToApi(ev).ToJson());
    o["_log"] = std::move(log);
  }
  boost::json::array transports;
  for (const ExportTransport& t : e.Transports) transports.push_back(TransportToApi(t));
  o["_transports"] = std::move(transports);
  o["_schedules"] = e.Schedules ? json::Encode(*e.Schedules) : boost::json::array{};
  return o;
}

boost::json::value ObjectToApi(const ExportList& list, bool plugin) {
  boost::json::array objects;
  for (const auto& e : list) objects.push_back(ObjectToApi(*e, plugin));
  return boost::json::object{{"limit", 0}, {"offset", 0}, {"count", 0}, {"objects", objects}};
}

}  // namespace vyro::exports
