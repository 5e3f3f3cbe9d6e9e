// oauth endpoints: the authorization server's HTTP face below
// "/api/oauth2". POST "/token" answers the password grant.
//
// Handlers read the request's context (answer::ContextOf), run the grant
// in one write transaction and answer only after it committed; a failed
// commit is an error answer. Failures answer in the OAuth2 error form
// ({"error", "error_description"}) with the error's status; causes,
// passwords and client secrets never appear in an answer.
#pragma once

#include <memory>

#include "http/router.h"

namespace vyro::oauth {

class Provider;

// Adds the endpoints to the router mounted at "/api/oauth2"; the provider
// must outlive the router.
void MountEndpoints(http::Router& router, std::shared_ptr<const Provider> provider);

}  // namespace vyro::oauth
