// The OAI-PMH request's arguments: any input is the query of a GET
// "/api/v1/oai", read as from an anonymous and from a logged-in caller;
// then the token, the set spec and the dates are read as the verbs read
// them. Each either is read or fails with an error, never otherwise; a
// token read with the list's arguments is written back as the same text.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "api/oaipmh/oaipmh.h"
#include "api/oaipmh/set_filter.h"
#include "api/search/search_field.h"
#include "base/error.h"
#include "core/global/context.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace {

class Discard : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  void Write(std::string_view) override {}
  void Flush() override {}
  bool HeadersSent() const override { return false; }
  int Status() const override { return status_; }

 private:
  http::Headers headers_;
  int status_ = 200;
};

// Runs fn; its errors are expected, a programming fault is not.
template <class Fn>
void tolerate(Fn&& fn) {
  try {
    fn();
  } catch (const base::Panic&) {
    throw;
  } catch (const base::Error&) {
  }
}

void readArguments(const vyro::oaipmh::Request& r) {
  (void)boost::json::serialize(r.JSON());
  if (!r.ResumptionToken.empty()) {
    tolerate([&] {
      const vyro::oaipmh::TokenState t = vyro::oaipmh::NewResumptionToken(r.ResumptionToken);
      if (t.Carried &&
          (t.Position <= 0 || vyro::oaipmh::EncodeResumptionToken(t) != r.ResumptionToken)) {
        std::abort();
      }
    });
  }
  if (!r.Set.empty()) {
    tolerate([&] { (void)vyro::oaipmh::SetFilter(r.Set, vyro::baseconfig::OAIpmh{}); });
  }
  tolerate([&] {
    std::optional<boost::json::value> from, until;
    if (!r.From.empty()) from = boost::json::string(r.From);
    if (!r.Until.empty()) until = boost::json::string(r.Until);
    (void)vyro::search::ParseDates(from, until);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Request req;
  req.Method = "GET";
  req.Path = "/api/v1/oai";
  req.RawQuery.assign(reinterpret_cast<const char*>(data), size);
  req.Target = req.Path + "?" + req.RawQuery;
  for (bool loggedIn : {false, true}) {
    Discard w;
    tolerate([&] {
      const vyro::oaipmh::Request r =
          vyro::oaipmh::RequestFromHTTPRequest(vyro::global::Context(), w, req, loggedIn);
      readArguments(r);
    });
  }
  return 0;
}
