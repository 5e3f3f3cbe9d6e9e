// The OAI-PMH pages of the inspector.
#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/oaipmh/oaipmh.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/json.h"
#include "server/inspectapi/exports.h"
#include "server/inspectapi/files.h"

namespace vyro::inspectapi {

namespace bj = boost::json;

namespace {

// Serves the inspector's OAI-PMH pages: a summary of formats, example objects and configuration,
// the endpoint itself, and a debug view of it. The debug page passes its request to
// ApiDumpEndpoint, so both go through the same handling. The endpoint answers inside a write
// transaction and, when no user is logged in, reads as a system user loaded in that transaction.
// The summary page works in a transaction that its caller must supply.
bool LoggedIn(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr && s->User != nullptr;
}

// Gives the tag filter sets as a number only; the other settings appear with their values.
bj::object ConfigJson(const baseconfig::OAIpmh& c) {
  bj::array mails;
  for (const std::string& m : c.AdminEmail) mails.emplace_back(m);
  return {{"Enabled", c.Enabled},
          {"RepositoryName", c.RepositoryName},
          {"NamespaceIdentifier", c.NamespaceIdentifier},
          {"Limit", c.Limit},
          {"MergeLinkedObjects", c.MergeLinkedObjects},
          {"MergeMaxDepth", c.MergeMaxDepth},
          {"AdminEmail", std::move(mails)},
          {"TagfilterSets", c.TagfilterSets.size()}};
}

}  // namespace

Page ApiDumpOai(const global::Context& ctx, database::Tx* tx, const base::UrlValues&,
                const std::string&, const std::string&, const std::string&) {
  // The signature allows a null transaction, but the object load below dereferences it.
  if (tx == nullptr) throw base::Panic("ApiDumpOai needs the page's transaction");
  const datamodel::Datamodel& dm = ctx.Get(datamodel::kCurrentKey);
  std::vector<int64_t> tables;
  for (const datamodel::Table* t : dm.TablesByName()) tables.push_back(t->ApiId);
  bj::value examples = bj::array();
  // Without tables the IN list would be empty, so the query is skipped and the examples stay an
  // empty array.
  if (!tables.empty()) {
    object::ObjectList list;
    object::LoadContext lc{.MaxDepth = 1};
    // The order and the limit travel inside the condition, which caps the examples at the 100
    // lowest ids.
    lc.Where = "latest_version IS TRUE AND table_api_id IN ? ORDER BY id LIMIT 100";
    lc.WhereArgs = {tables};
    object::Load(*tx, list, lc);
    if (!list.empty()) {
      vcontext::Output out;
      out.StandardLangs = ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
      // Parsed again so that the objects nest in the page as JSON and not as one long string.
      examples = json::ParseStrict(object::MarshalJSON(ctx, list, out));
    }
  }
  oaipmh::Request empty;
  const oaipmh::MetadataFormats formats = oaipmh::loadMetadataFormats(ctx, empty);
  bj::array fs;
  for (const oaipmh::MetadataFormat& f : formats) {
    fs.push_back(
        bj::object{{"Prefix", f.Prefix}, {"Schema", f.Schema}, {"Namespace", f.Namespace}});
  }
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  return {"oai",
          {{"MetadataFormats", std::move(fs)},
           {"ExampleObjects", std::move(examples)},
           {"OAIpmhConfig", ConfigJson(bc.OAIpmhConfig)}}};
}

void ApiDumpEndpoint(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  // Set before any output, because headers have to precede the body.
  w.Header().Set("x-oaipmh-verb", std::string(base::FirstValue(q, "verb")));
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const bool withUser = LoggedIn(ctx);
      // Starts as the caller's context and is replaced only when nobody is logged in, so a
      // logged-in user reads with their own session.
      global::Context reader = ctx;
      if (!withUser) {
        std::shared_ptr<user::User> u = user::loadUserByCol(tx, "reference", "system:oai_pmh");
        if (u == nullptr) throw acl::ErrUserNotFound();
        reader = user::SessionWithUser(ctx, u);
      }
      oaipmh::Request r = oaipmh::RequestFromHTTPRequest(reader, w, req, withUser);
      r.evInfo.Set("inspect", bj::value(true));
      oaipmh::Output(reader, tx, r);
    });
  } catch (const base::Panic&) {
    // A Panic leaves the endpoint unchanged; other exceptions become a 405 reply with their text.
    throw;
  } catch (const std::exception& e) {
    w.WriteHeader(405);
    w.Write(e.what());
  }
}

Page ApiDumpDebugEndpoint(const global::Context& ctx, database::Tx*, const base::UrlValues& form,
                          const std::string&, const std::string&, const std::string&) {
  const std::string verb(base::FirstValue(form, "verb"));
  return DumpFileDebug(
      ctx, form, "OAI/PMH", "?verb=" + verb,
      [&](http::ResponseWriter& w, http::Request& req) { ApiDumpEndpoint(ctx, req, w); });
}

}  // namespace vyro::inspectapi
