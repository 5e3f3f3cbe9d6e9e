// oauth callback tokens: the issuer of the access tokens that plugin
// callbacks and webhooks get for their run (baseconfig::CallbackToken),
// minted by the provider in this process only.
//
// Contract: safe from any thread; a token is of the context's session user
// with the scopes of the request's own token, never that token itself.
#pragma once

#include <memory>

#include "api/baseconfig/plugin_callback.h"

namespace vyro::oauth {

class Provider;

std::shared_ptr<baseconfig::CallbackTokenIssuer> NewCallbackTokenIssuer(
    std::shared_ptr<const Provider> provider);

}  // namespace vyro::oauth
