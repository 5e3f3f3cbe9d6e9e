#include "server/oaiapi/endpoints.h"

#include <memory>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/oaipmh/oaipmh.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::oaiapi {

namespace {

bool loggedIn(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr && s->User != nullptr;
}

void oaiPMHget(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr || !bc->OAIpmhConfig.Enabled) throw answer::ErrOAIpmhNotEnabled();
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    const bool withUser = loggedIn(ctx);
    global::Context reader = tx.Ctx();
    if (!withUser) {
      std::shared_ptr<user::User> u = user::loadUserByCol(tx, "reference", "system:oai_pmh");
      if (u == nullptr) throw acl::ErrUserNotFound();
      reader = user::SessionWithUser(tx.Ctx(), u);
    }
    // The items are read for the reader's session in this transaction.
    database::Tx readerTx = tx.For(reader);
    oaipmh::Request r = oaipmh::RequestFromHTTPRequest(reader, w, req, withUser);
    oaipmh::Output(readerTx.Ctx(), readerTx, r);
  });
}

}  // namespace

void RegisterOAIRoutes(http::Router& router) {
  router.Handle("GET,HEAD", "/oai", answer::Bind(oaiPMHget));
}

}  // namespace vyro::oaiapi
