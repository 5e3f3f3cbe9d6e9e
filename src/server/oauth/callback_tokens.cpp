/*
 * Mints access tokens for the user whose request is being served: a grant is built from the
 * session and scopes in the context and handed to the Provider. Revocation goes to the same
 * Provider, which the issuer keeps alive by sharing its ownership.
 */
#include "server/oauth/callback_tokens.h"

#include <string>
#include <utility>
#include <vector>

#include "api/user/user.h"
#include "core/global/context.h"
#include "crypto/uuid.h"
#include "server/oauth/provider.h"
#include "server/oauth/session.h"

namespace vyro::oauth {

namespace {

class Issuer : public baseconfig::CallbackTokenIssuer {
 public:
  explicit Issuer(std::shared_ptr<const Provider> p) : provider_(std::move(p)) {}

  std::string Mint(const global::Context& ctx, std::chrono::seconds life) override {
    const user::Session* session = user::SessionFromContext(ctx);
    const std::vector<std::string>* scopes = ctx.Find(kGrantedScopesKey);
    // Without a token of the request there are no scopes to hand on.
    if (session == nullptr || session->User == nullptr || scopes == nullptr) return {};
    Request grant;
    grant.ID = crypto::NewUUID();
    grant.RequestedScope = *scopes;
    // Requested and granted scopes are the same list, so nothing is asked for beyond what the
    // request already holds.
    grant.GrantedScope = *scopes;
    grant.Session = NewSession("");
    // The session starts with an empty subject; this call is what ties the grant to the user.
    SetUserInSession(grant.Session, *session->User);
    return provider_->MintAccessToken(std::move(grant), life);
  }
  void Revoke(std::string_view token) override { provider_->RevokeMinted(token); }

 private:
  std::shared_ptr<const Provider> provider_;
};

}  // namespace

std::shared_ptr<baseconfig::CallbackTokenIssuer> NewCallbackTokenIssuer(
    std::shared_ptr<const Provider> provider) {
  return std::make_shared<Issuer>(std::move(provider));
}

}  // namespace vyro::oauth
