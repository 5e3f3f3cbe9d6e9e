/*
 * Moves a data model between a server, its API form and memory, and reads pages of objects.
 * Datamodel::Load fetches the schema, then the masks, then the localization, and applies each to
 * Model before fetching the next, with Enrich last. ModelApi goes the other way and serves both
 * Save and ObjectToApi. A step that fails throws and nothing is rolled back, so a failed Load
 * leaves Model with the parts already applied.
 */
#include "client/datamodel.h"

#include <chrono>
#include <ostream>

#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/text_color.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "json/codec.h"

namespace vyro::client {
namespace {

namespace bj = boost::json;

// The context of the conversions: the environment "go-client", checks that
// log their failures.
global::Context ConversionContext() {
  return global::WithSkipApiErrors(global::WithLogEnv(global::Context(), "go-client"), true);
}

// The model's three parts; a conversion failure throws with its text.
DatamodelApi ModelApi(const datamodel::Datamodel& m) {
  DatamodelApi api;
  base::WithContext("Error SchemaObjectToApi", [&] { api.Schema = m.SchemaObjectToApi(); });
  base::WithContext("Error MaskObjectToApi", [&] { api.Mask = m.MaskObjectToApi("", false); });
  api.Keys = m.GetLoca();
  return api;
}

}  // namespace

void Datamodel::Load(const Connection& c, std::string_view key) {
  const global::Context ctx = ConversionContext();
  // The match is exact and comes before the first request: "head" in lower case throws and Model
  // stays untouched.
  if (key != "CURRENT" && key != "HEAD") {
    throw base::Error(base::Sprintf("loadDatamodel: key must be CURRENT or HEAD not %s", key));
  }
  const std::string k(key);
  datamodel::SchemaApi schema;
  base::WithContext("LoadDatamodel schema/user/" + k + " failed", [&] {
    bj::value v;
    c.Get(&v, "schema/user/" + k + "?format=json", nullptr);
    json::Decode(v, schema);
  });
  // Whatever version numbers the answer carried are replaced here, so this must stay between the
  // decoding and SchemaApiToObject, which takes the schema as it is then.
  schema.Version = 1;
  schema.BasedOnVersion = 0;
  base::WithContext("LoadDatamodel failed in SchemaApiToObject",
                    [&] { Model->SchemaApiToObject(ctx, schema); });
  datamodel::MaskSchemaApi masks;
  base::WithContext("LoadDatamodel mask/" + k + " failed", [&] {
    bj::value v;
    c.Get(&v, "mask/" + k + "?format=json", nullptr);
    json::Decode(v, masks);
  });
  base::WithContext("LoadDatamodel failed in MaskApiToObject",
                    [&] { Model->MaskApiToObject(ctx, masks); });
  datamodel::LocaApi loca;
  base::WithContext("LoadDatamodel failed loading localization", [&] {
    bj::value v;
    c.Get(&v, "l10n/user/" + k, nullptr);
    json::Decode(v, loca);
  });
  try {
    Model->SetLoca(ctx, loca);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("LoadDatamodel failed in SetLoca %s", e.what()));
  }
  // Runs once schema, masks and localization are all in Model; a failure in any of them skips it.
  Model->Enrich(ctx);
}

void Datamodel::Save(const Connection& c) const {
  // All three parts are converted before the first post, so a model that cannot be converted sends
  // nothing. The posts themselves are separate requests: if the mask post fails, the schema has
  // already been posted.
  const DatamodelApi api = ModelApi(*Model);
  base::WithContext("Error Post Schema", [&] {
    c.Post({}, "schema/user/HEAD", nullptr, JsonBody{json::Encode(api.Schema)});
  });
  base::WithContext("Error Post Mask",
                    [&] { c.Post({}, "mask/HEAD", nullptr, JsonBody{json::Encode(api.Mask)}); });
  base::WithContext("Error Post Localization", [&] {
    c.Post({}, "l10n/user/HEAD", nullptr, JsonBody{json::Encode(api.Keys)});
  });
}

DatamodelApi Datamodel::ObjectToApi() const {
  try {
    return ModelApi(*Model);
  } catch (const std::exception& e) {
    // A failed conversion becomes a Panic here, while Save passes on what ModelApi throws.
    throw base::Panic(e.what());
  }
}

Datamodel DatamodelApi::ApiToObject(const global::Context& ctx) {
  // The new Datamodel starts with its own empty Model, and a failure discards it whole. Copies of
  // the result share that Model through the shared_ptr. Unlike Load, this does not call Enrich.
  Datamodel out;
  out.Model->SchemaApiToObject(ctx, Schema);
  out.Model->MaskApiToObject(ctx, Mask);
  out.Model->SetLoca(ctx, Keys);
  return out;
}

std::string Datamodel::String() const {
  return base::Sprintf("%d tables", static_cast<int64_t>(Model->Tables.size()));
}

void Datamodel::Dump(std::ostream& err) const {
  err << "Datamodel Dump\n";
  for (const auto& t : Model->Tables) {
    err << base::Sprintf("Table: %d %s\n", t->Id, t->Name);
  }
}

void Bucket::Load(const global::Context& ctx, const Connection& c, std::string_view objecttype,
                  int64_t offset, int64_t limit, bool allVersions) {
  const auto started = std::chrono::steady_clock::now();
  Values q{{"offset", {std::to_string(offset)}},
           {"limit", {std::to_string(limit)}},
           {"format", {"long"}},
           {"skip_reverse_nested", {"1"}}};
  if (allVersions) q["all_versions"] = {"1"};
  // Taking "/" out of the allowed characters keeps the type name a single path segment: "a/b"
  // gives "db/a%2Fb/_all_fields/list".
  const std::string path =
      "db/" + boost::urls::encode(objecttype, boost::urls::pchars - '/') + "/_all_fields/list";
  bj::value list;
  base::WithContext("Bucket.Load: Error GET objects", [&] { c.Get(&list, path, &q); });
  const auto got = std::chrono::steady_clock::now();
  base::WithContext("Bucket.Load: ApiToObject", [&] {
    if (!list.is_array()) throw base::Error("the answer is no JSON list");
    // Room is made on top of what the list already holds, because repeated calls collect several
    // pages in one Bucket.
    ObjectList.reserve(ObjectList.size() + list.as_array().size());
    for (const bj::value& entry : list.as_array()) {
      object::ObjectApi o;
      o.UnmarshalJSON(entry);
      // One object of another type ends the load with an error; the objects read before it stay in
      // ObjectList.
      if (o.ObjecttypeName != objecttype) {
        throw base::Error(
            base::Sprintf("object %s is of object type %q", o.String(), o.ObjecttypeName));
      }
      ObjectList.push_back(std::move(o));
    }
  });
  const auto done = std::chrono::steady_clock::now();
  const base::ColorFormatter& col = base::Color();
  // The bracketed range is the one asked for, not the one received: offset 100 and limit 50 print
  // [100-149] even if the count before it is 3.
  global::Log(ctx).Info().Msgf(
      "Bucket \"%s\": %d objects [%d-%d]. Get: %s Process: %s Total: %s.", col.Magenta(objecttype),
      static_cast<int64_t>(list.as_array().size()), offset, offset + limit - 1,
      col.Blue(base::FormatDuration(got - started)), col.Blue(base::FormatDuration(done - got)),
      col.Blue(base::FormatDuration(done - started)));
}

}  // namespace vyro::client
