// Placeholders of the error writer, pages and middleware until they are
// built.
#include <boost/json/serialize.hpp>

#include "http/router.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

// Answers 500 for every kind of error, with the text of what() as the body. renderPageError ends
// here too, so pages and API calls fail alike.
void Server::writeError(http::ResponseWriter& w, http::Request&, const std::exception& err) {
  http::WritePlainError(w, err.what(), 500);
}
// Writes nothing and returns false, which leaves the response to the caller.
bool Server::writeRedirect(http::ResponseWriter&, http::Request&, std::string_view,
                           const std::map<std::string, std::string>&) {
  return false;
}
void Server::writeJSON(http::ResponseWriter& w, http::Request&, const boost::json::value& value) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(boost::json::serialize(value));
}
void Server::renderPageError(http::ResponseWriter& w, http::Request& req, std::string_view,
                             const std::exception& err) {
  writeError(w, req, err);
}
// The string argument is not used: the handler answers 404 with the same text for every path.
http::Handler Server::renderPageNotFound(std::string) {
  return [](http::Request&, http::ResponseWriter& w) { http::WritePlainError(w, "not found", 404); };
}
// Here status is text and becomes the body, while the code is fixed at 503. In renderPageStatus
// below, status is the numeric code and text is the body.
void Server::renderPageServiceUnavailable(http::ResponseWriter& w, http::Request&, std::string_view,
                                          std::string_view status) {
  http::WritePlainError(w, status, 503);
}
void Server::renderPageStatus(http::ResponseWriter& w, http::Request&, std::string_view, int status,
                              std::string_view text) {
  http::WritePlainError(w, text, status);
}
void Server::renderPageSignOut(http::ResponseWriter& w, http::Request&, std::string_view) {
  w.WriteHeader(200);
}
// Sends the page argument itself as the body; the object with the values is ignored and no content
// type is set.
void Server::renderTemplate(const global::Context&, http::ResponseWriter& w, http::Request&,
                            std::string_view page, boost::json::object, std::string_view) {
  w.Write(page);
}

// This and the wrappers down to recover hand back next itself, so they add no step to the chain
// and their order has no effect.
http::Handler Server::logResponse(http::Handler next) { return next; }
http::Handler Server::allowAllOrigin(http::Handler next) { return next; }
http::Handler Server::cacheControl(http::Handler next) { return next; }
http::Handler Server::setBrowserClientCookie(http::Handler next) { return next; }
http::Handler Server::setIP(http::Handler next) { return next; }
http::Handler Server::recover(http::Handler next) { return next; }
http::Middleware Server::basicAuth(std::map<std::string, std::string>, std::string) {
  return [](http::Handler next) { return next; };
}
http::Handler Server::setSessionFromToken(http::Handler next) { return next; }
// A counter of 7 gives "0-7"; the part before the dash is fixed, so only the counter tells two ids
// apart.
std::string Server::vyroCacheId(int64_t counter) const { return "0-" + std::to_string(counter); }
void Server::setVyroCacheIdHeader(http::Headers&) const {}

}  // namespace vyro::apiserver
