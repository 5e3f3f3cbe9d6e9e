// The one error writer, the redirect and JSON answers, and the error page.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/error.h"
#include "base/query.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/timing/timing.h"
#include "core/verrors/verrors.h"
#include "crypto/random.h"
#include "http/request.h"
#include "http/url.h"
#include "http/util.h"
#include "json/codec.h"
#include "rowsmith/errors.h"
#include "server/answer/answer.h"
#include "server/answer/errors.h"
#include "server/answer/redirect.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

namespace {

// The longest error text sent in "X-Vyro-Error".
constexpr size_t kMaxErrorHeader = 1000;

const logging::Logger& RequestLog(const http::Request& req) {
  const global::Context* ctx = answer::FindContext(req);
  return ctx != nullptr ? global::Log(*ctx) : global::G().Logger;
}

// The first API record or typed error of the chain as the record, else the
// generic record of the error's text.
verrors::APIerror RecordOf(const std::exception& err) {
  if (const auto* e = dynamic_cast<const base::Error*>(&err)) {
    for (const base::Error* link = e; link != nullptr; link = link->Unwrap()) {
      if (const auto* api = dynamic_cast<const verrors::APIerror*>(link)) {
        verrors::APIerror rec = *api;
        if (rec.Realm.empty()) rec.Realm = "api";
        return rec;
      }
      if (const auto* typed = dynamic_cast<const verrors::HTTPError*>(link)) {
        return verrors::NewAPIerror(*typed);
      }
    }
  }
  auto generic = verrors::ServerGeneric();
  generic.Msg(err.what());
  if (const auto* e = dynamic_cast<const base::Error*>(&err)) {
    // A request the engine or the form reader refused (too large, too
    // slow, malformed) keeps the status it was refused with.
    if (const auto* refused = base::As<http::StatusError>(*e)) {
      generic.SetStatusCode(refused->Status());
    }
  }
  return verrors::NewAPIerror(generic);
}

// Whether the error's text may hold what no client is to see: the
// statements and the driver's own texts of database failures, whatever
// typed error wraps them.
bool Internal(const std::exception& err) {
  const auto* e = dynamic_cast<const base::Error*>(&err);
  return e != nullptr && (base::As<rowsmith::DriverError>(*e) != nullptr ||
                          base::As<rowsmith::StatementError>(*e) != nullptr);
}

// Whether the database refused a text of the request for its NUL
// character: bad input, answered without the statement around it.
bool NulText(const std::exception& err) {
  const auto* e = dynamic_cast<const base::Error*>(&err);
  return e != nullptr && base::As<rowsmith::ErrTextHasNulError>(*e) != nullptr;
}

}  // namespace

global::Context RequestContext(const http::Request& req) {
  const global::Context* ctx = answer::FindContext(req);
  return ctx != nullptr ? *ctx : global::Context::Background();
}

std::string SafeHeaderText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxErrorHeader));
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out += c;
  }
  if (out.size() > kMaxErrorHeader) {
    size_t cut = kMaxErrorHeader;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string PageBaseOf(const global::Context& ctx) {
  std::string listener = global::G().LogEnv(ctx);
  if (listener == "api") return "/api/page/static/";
  if (listener == "backend") return "/inspect/page/static/";
  return "/page/static/";
}

void Server::writeError(http::ResponseWriter& w, http::Request& req, const std::exception& given) {
  const logging::Logger& log = RequestLog(req);
  if (NulText(given)) {
    log.Warn().Str("path", req.Path).Msg(given.what());
    return writeError(w, req, verrors::TextHasNul());
  }
  if (Internal(given)) {
    // The client gets a generic record; the details go to the log under an
    // id that the record names.
    std::string id = crypto::GenerateOTP(12, "0123456789abcdef");
    log.Error()
        .Str("errorId", id)
        .Str("path", req.Path)
        .Str("query", global::LogQuery(req.RawQuery))
        .Msg(given.what());
    auto generic = verrors::ServerGeneric();
    generic.Msg("internal error, error id " + id);
    generic.SetStatusCode(500);
    return writeError(w, req, generic);
  }
  const std::exception& err = given;
  w.Header().Set("X-Vyro-Error", SafeHeaderText(err.what()));

  if (const auto* r202 = dynamic_cast<const verrors::Response202*>(&err)) {
    answer::WriteJSON(w, req, 202, *r202);
    return;
  }

  verrors::APIerror rec = RecordOf(err);
  w.Header().Set("X-Vyro-Error-Code", SafeHeaderText(rec.Code));
  log.At(rec.StatusCode < 500 ? logging::Level::kWarn : logging::Level::kError)
      .Int("status", rec.StatusCode)
      .Str("path", req.Path)
      .Str("query", global::LogQuery(req.RawQuery))
      .Msg(err.what());

  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  std::string_view redirect = base::FirstValue(query, "redirectErrorURL");
  if (!redirect.empty()) {
    if (answer::RedirectAllowed(redirect, g.Config.Vyro.ExternalURL)) {
      if (writeRedirect(w, req, redirect, {{"error", rec.Err.empty() ? rec.Code : rec.Err}}))
        return;
    } else {
      log.Warn()
          .Str("path", req.Path)
          .Msg("redirectErrorURL is neither a local path nor on the external URL, ignored");
    }
  }

  const auto status = static_cast<int>(rec.StatusCode);
  std::string_view accept = req.Headers.Get("Accept");
  if (accept.empty()) {
    answer::WriteJSON(w, req, status, rec);
    return;
  }
  for (const http::Accept& a : http::ParseAccept(accept)) {
    std::string type = a.Mediatype();
    if (type == "text/html") {
      renderPageError(w, req, PageBaseOf(RequestContext(req)), rec);
      return;
    }
    if (type == "application/json" || type == "*/*") {
      answer::WriteJSON(w, req, status, rec);
      return;
    }
  }
  auto unsupported = verrors::UnsupportedAccept();
  unsupported.Accept(std::string(accept));
  renderPageError(w, req, "/api/page/static/", unsupported);
}

bool Server::writeRedirect(http::ResponseWriter& w, http::Request& req, std::string_view target,
                           const std::map<std::string, std::string>& params) {
  const logging::Logger& log = RequestLog(req);
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) {
    log.Error().Str("error", parsed.error().message()).Msg("Redirect error");
    return false;
  }
  std::vector<std::string> pairs;
  for (const auto& [name, value] : params) {
    pairs.push_back(name);
    pairs.push_back(value);
  }
  std::string location;
  try {
    location = http::MustBuildURL(target, pairs);
  } catch (const std::exception& e) {
    log.Error().Err(e).Msg("Redirect error");
    return false;
  }
  log.Debug().Msgf("Redirecting to %q", location);
  w.Header().Set("Location", location);
  w.WriteHeader(302);
  return true;
}

void Server::renderPageError(http::ResponseWriter& w, http::Request& req, std::string_view pageBase,
                             const std::exception& err) {
  verrors::APIerror rec = RecordOf(err);
  boost::json::object data;
  data["Error"] = json::Encode(rec);
  renderPage(RequestContext(req), w, req, static_cast<int>(rec.StatusCode), "error",
             std::move(data), pageBase);
}

}  // namespace vyro::apiserver
