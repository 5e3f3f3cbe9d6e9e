#include "server/uxoapi/endpoints.h"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/baseconfig/file_lookup.h"
#include "api/file/file.h"
#include "api/object/rights/file_rights.h"
#include "base/error.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::uxoapi {
namespace {

// The access function of the file store: the original of the file is asked
// for the class version; a refusal (a throw) denies; "asset_download" gets
// the download flag, every other right the show decision.
baseconfig::HasRightFunc AccessFunc(database::Tx& tx) {
  return [&tx](const baseconfig::File& file, std::string_view classVersion, std::string_view right) {
    const baseconfig::File* original = file.IsOriginal ? &file : file.Parent.get();
    if (original == nullptr) return false;
    bool download = false;
    try {
      download = object::AccessFile(tx, *original, classVersion);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      return false;
    }
    return right == "asset_download" ? download : true;
  };
}

void uxoGet(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  const std::string_view idsText = base::FirstValue(query, "ids");
  if (idsText.empty()) throw base::Error("No ids given");
  std::vector<int64_t> ids;
  json::Decode(json::ParseStrict(idsText), ids, json::kStrict);
  const std::string_view dup = base::FirstValue(query, "check_for_duplicates");
  const bool duplicates = dup == "true" || dup == "1";
  const std::string_view format = base::FirstValue(query, "format");

  boost::json::object out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    baseconfig::FileList files;
    for (int64_t id : ids) {
      auto f = std::make_shared<baseconfig::File>();
      f->Id = id;
      files.push_back(std::move(f));
    }
    file::LoadList(tx, &files, baseconfig::FileLoadContext{.Children = true, .Parent = true});
    baseconfig::ApiFlags flags;
    flags.Versions = format.empty() || format == "standard" || format == "long";
    flags.Metadata = format == "long";
    flags.HasRightFunc = AccessFunc(tx);
    boost::json::object answer;
    for (const auto& f : files) {
      if (!flags.HasRightFunc(*f, object::FileVersionText(*f), "asset_show")) {
        throw answer::ErrInsufficientRights().Resource("File");
      }
      baseconfig::FileApi api = baseconfig::ObjectToApi(*f, flags);
      if (duplicates) {
        const baseconfig::Duplicates d = baseconfig::FindDuplicates(tx, *f);
        api.Duplicates = d.Items();
      }
      const std::vector<baseconfig::FileApi> pages =
          api.PagesAllowed ? api.Pages : std::vector<baseconfig::FileApi>{};
      const std::vector<std::string> children = api.Children;
      answer[std::to_string(f->Id)] = json::Encode(api);
      for (size_t i = 0; i < children.size() && i < pages.size(); ++i) {
        answer[children[i]] = json::Encode(pages[i]);
      }
    }
    return answer;
  });
  answer::Reply(ctx, w, req, boost::json::value(std::move(out)));
}

void iiifRedirect(http::Request& req, http::ResponseWriter& w) {
  std::string location = req.Path;
  if (location.empty() || location.back() != '/') location += '/';
  location += "info.json";
  if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

}  // namespace

void registerIIIFRoutes(http::Router& router, std::string_view prefix, http::Handler tile,
                        http::Handler info) {
  const std::string p(prefix);
  if (tile) router.Handle("GET,HEAD", p + "/{region}/{size}/{rotation}/{qualityformat}", tile);
  if (info) router.Handle("GET,HEAD", p + "/info.json", info);
  router.Handle("GET,HEAD", p, iiifRedirect);
  router.Handle("GET,HEAD", p + "/", iiifRedirect);
}

void RegisterUxoRoutes(http::Router& router) {
  // The download prefix route comes first once its handler exists.
  router.Get("/uxo", answer::Bind(uxoGet));
  // The zoom routes join here.
  registerIIIFRoutes(router, "/uxo/iiif/{fileId}/{hash}/{version}", nullptr, nullptr);
  // The upload, put, remote put and produce routes join here.
}

}  // namespace vyro::uxoapi
