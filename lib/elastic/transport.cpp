/*
 * Sends a request either to an in-process engine or over HTTP to the configured addresses in turn.
 * The constructor settles which, and prepares the authorization header when there is a user name;
 * Send only reads that state.
 */
#include "elastic/transport.h"

#include "base/error.h"
#include "crypto/base64.h"
#include "http/client/httpclient.h"
#include "searchdb/engine.h"

namespace elastic {

struct Transport::Impl {
  // Fixed after construction.
  TransportOptions options;
  std::shared_ptr<searchdb::Engine> engine;  // set for an embedded address
  http::client::Client http;
  std::string authorization;  // "Basic ..." or empty

  // The lambda reads options, not the moved-from o, so options must stay declared before http:
  // members are built in declaration order.
  explicit Impl(TransportOptions o)
      : options(std::move(o)), http([&] {
          http::client::Options h;
          h.VerifyTls = options.verifyTls;
          h.Timeout = options.timeout;
          return h;
        }()) {}
};

Transport::Transport(TransportOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  const auto& addresses = impl_->options.addresses;
  if (addresses.empty()) throw base::Error("No search engine address is configured");
  for (const auto& a : addresses) {
    if (!searchdb::IsEmbeddedAddress(a)) continue;
    // Checked for each embedded entry, so its place in the list does not matter, and before the
    // engine is opened.
    if (addresses.size() > 1)
      throw base::Error("The embedded search engine address " + a +
                        " cannot be combined with other addresses");
    try {
      impl_->engine = searchdb::OpenEmbedded(a);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to open the embedded search engine " + a);
    }
  }
  if (!impl_->options.username.empty())
    impl_->authorization =
        "Basic " + crypto::Base64Std(impl_->options.username + ":" + impl_->options.password);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Transport::~Transport() = default;

bool Transport::Embedded() const { return impl_->engine != nullptr; }

Reply Transport::Send(std::string_view method, std::string_view target,
                      std::string_view body) const {
  if (impl_->engine) {
    searchdb::Response r = impl_->engine->Handle(method, target, body);
    return {r.status, std::move(r.body)};
  }
  http::client::Request req;
  req.Method = std::string(method);
  req.Body = std::string(body);
  // The test looks anywhere in the target, so "/objects/_bulk?refresh=true" counts as NDJSON too.
  bool ndjson = target.find("/_bulk") != std::string_view::npos;
  req.Headers.push_back({"Content-Type", ndjson ? "application/x-ndjson" : "application/json"});
  if (!impl_->authorization.empty()) req.Headers.push_back({"Authorization", impl_->authorization});
  const auto& addresses = impl_->options.addresses;
  // The loop needs no end condition: the last address returns or throws, and the constructor has
  // refused an empty list.
  for (size_t i = 0;; ++i) {
    std::string_view a = addresses[i];
    while (!a.empty() && a.back() == '/') a.remove_suffix(1);
    // The target brings its own leading slash: "host/prefix/" and "/objects" join to
    // "host/prefix/objects".
    req.Url = std::string(a) + std::string(target);
    // The last address's failure is the caller's.
    if (i + 1 == addresses.size()) {
      http::client::Response r = impl_->http.Do(req);
      return {r.Status, std::move(r.Body)};
    }
    try {
      http::client::Response r = impl_->http.Do(req);
      return {r.Status, std::move(r.Body)};
    } catch (const http::client::Error&) {
    }
  }
}

}  // namespace elastic
