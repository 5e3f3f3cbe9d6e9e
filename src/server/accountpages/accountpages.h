// accountpages: the HTML pages under "/api/page" that lead a visitor
// through an account of their own: self-registration ("/register"), which
// saves the user and mails a one-time code, then sends the browser on to
// the set-password page with the code's secret; a forgotten password
// ("/forgot", a code by mail); setting the password with a code
// ("/setPassword") and its confirmation ("/confirmSetPassword"); the
// link of the address-confirmation mail ("/confirmEmail"); the system
// message a user confirms before a login goes on ("/showMessage"), whose
// confirmation returns to this server's authorization endpoint only.
//
// Contract: Register adds the routes to the "/api/page" subrouter of a
// server that has a database; the handlers run on the request's context
// (browser client included) and answer through the hooks. The secret of an
// action code goes only into the browser's redirect, the six-digit code
// only into the mail; neither reaches a log line. A "redirect" parameter is
// kept only when it leads to this server. Register and forgot answer every
// submitted address alike, whether it names an account or not. A code is
// void after five wrong six-digit codes posted with its secret (counted in
// this process).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/global/context_fwd.h"
#include "http/handler.h"
#include "http/router.h"

namespace vyro::accountpages {

// What the pages take from the server: the page renderer and the error
// writer (which shows a browser the error page).
struct PageHooks {
  std::function<void(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                     std::string_view page, boost::json::object data, std::string_view pageBase)>
      RenderTemplate;
  std::function<void(http::ResponseWriter& w, http::Request& req, const std::exception& err)>
      WriteError;
  // The sign-out page: the browser id cookie expired.
  std::function<void(http::ResponseWriter& w, http::Request& req)> SignOut;
};

// The base href of the pages' static files.
inline constexpr std::string_view kPageBase = "/api/page/static/";

void Register(http::Router& router, PageHooks hooks);

// The target kept from a "redirect" parameter: a path of this server
// ("/..." but not "//...") or a URL on the external URL's origin (scheme,
// host and port); anything else gives the empty text.
std::string SafeRedirect(std::string_view target, std::string_view externalURL);

}  // namespace vyro::accountpages
