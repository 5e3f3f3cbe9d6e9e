// The deep-link handler: the switch, one read transaction with the
// caller's (or the deep-link user's) session, the path selection and the
// delivery after the commit.
#include "server/deeplinkapi/deeplinkapi.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/exports/deeplink.h"
#include "api/file/contents/contents.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::deeplinkapi {
namespace {

constexpr std::string_view kDeepLinkUser = "system:deep_link";

std::shared_ptr<user::User> UserByRef(database::Tx& tx, std::string_view reference) {
  std::shared_ptr<user::User> u = base::WithContext(
      base::Sprintf("Unable to get user %q", reference),
      [&] { return user::loadUserByCol(tx, "reference", std::string(reference)); });
  if (u == nullptr) throw acl::ErrUserNotFound();
  return u;
}

void objectsGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // 1.
  w.Header().Set("Cache-Control", "no-cache, must-revalidate");
  // 2.
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  if (!bc.DeepLink.Enabled) throw answer::ErrDeepLinkAccessDisabled();
  // 3.
  global::Context callCtx = ctx;
  const std::string matched = answer::Route(req, req.Route);
  const std::string rest = req.Path.size() > matched.size() ? req.Path.substr(matched.size()) : "";
  exports::ExportFile file;
  exports::PathSelect sel;
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    database::Tx run = tx;
    const user::Session* session = user::SessionFromContext(tx.Ctx());
    if (session == nullptr || session->User == nullptr) {
      std::shared_ptr<user::User> u = UserByRef(tx, kDeepLinkUser);
      callCtx = user::SessionWithUser(ctx, u);
      run = tx.For(user::SessionWithUser(tx.Ctx(), u));
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      const size_t slash = rest.find('/', start);
      parts.push_back(rest.substr(start, slash == std::string::npos ? slash : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    parts.emplace_back();
    sel = exports::ApiObjectsPathSelect(run.Ctx(), parts);
    file = sel.CompileExportFile(run);
  });
  // 5. The delivery runs on the request as the same user.
  answer::ScopedContext scope(req, callCtx);
  file::contents::DeliverContext dc;
  dc.DispositionAttachment = sel.Disposition == "attachment";
  dc.Download = true;
  dc.ForceCopy = true;
  file.Serve(callCtx, w, req, std::move(dc));
}

}  // namespace

global::Context SessionWithUserByRef(database::Tx& tx, std::string_view reference) {
  return user::SessionWithUser(tx.Ctx(), UserByRef(tx, reference));
}

void RegisterDeepLinkRoutes(http::Router& router) {
  router.Handle("GET,HEAD", "/objects", answer::Bind(objectsGET));
  router.HandlePrefix("GET,HEAD", "/objects/", answer::Bind(objectsGET));
}

}  // namespace vyro::deeplinkapi
