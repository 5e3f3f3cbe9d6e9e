/*
 * Builds the engine's errors and walks their cause chains. The helper functions fix the status and
 * type for common failures, With and CausedBy then add detail and return the same object so calls
 * can be chained, and RootCause picks the error to present as the origin.
 */
#include "searchdb/base/error.h"

#include <algorithm>

namespace searchdb::base {

// The base gets a copy of reason because it is initialized first; the text is moved into reason_
// only after that.
Error::Error(int status, std::string type, std::string reason)
    : ErrorBase(reason), status_(status), type_(std::move(type)), reason_(std::move(reason)) {}

// Causes that stand for plain exceptions of the JVM rather than
// Elasticsearch's own: an error form names them in "caused_by" but never as
// the root cause.
static bool IsPlainCause(const std::string& type) {
  static const std::string_view kPlain[] = {
      "illegal_argument_exception", "number_format_exception", "json_parse_exception",
      "not_x_content_exception",    "illegal_state_exception", "date_time_parse_exception"};
  return std::find(std::begin(kPlain), std::end(kPlain), type) != std::end(kPlain);
}

// Keeps the deepest cause that is not plain, passing over plain ones in between. A parse_exception
// caused by an illegal_argument_exception is therefore its own root. The reference points into
// this error's chain, so it must not outlive it.
const Error& Error::RootCause() const {
  const Error* root = this;
  // A search's failure names the failure of its shard, plain or not.
  if (type_ == "search_phase_execution_exception" && cause_) {
    root = cause_.get();
    for (const Error* e = root->cause_.get(); e; e = e->cause_.get())
      if (!IsPlainCause(e->type_)) root = e;
    return *root;
  }
  for (const Error* e = cause_.get(); e; e = e->cause_.get())
    if (!IsPlainCause(e->type_)) root = e;
  return *root;
}

Error& Error::With(std::string key, std::string value) {
  extras_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// Stores a copy, so the caller's cause may go out of scope; the same pointer serves as the base's
// parent, keeping both views of the chain alike.
Error& Error::CausedBy(const Error& cause) {
  cause_ = std::make_shared<const Error>(cause);
  SetParentPtr(cause_);
  return *this;
}

Error BadRequest(std::string reason) {
  return Error(400, "illegal_argument_exception", std::move(reason));
}

Error NotSupported(std::string what) {
  return Error(400, "illegal_argument_exception",
               std::move(what) + " is not supported by the embedded engine");
}

Error ParseError(std::string reason) { return Error(400, "parse_exception", std::move(reason)); }

Error IndexNotFound(const std::string& index) {
  Error e(404, "index_not_found_exception", "no such index [" + index + "]");
  e.With("resource.type", "index_or_alias").With("resource.id", index);
  e.With("index_uuid", "_na_").With("index", index);
  return e;
}

Error Internal(std::string reason) { return Error(500, "exception", std::move(reason)); }

Error MethodNotAllowed(std::string_view uri, std::string_view method,
                       std::initializer_list<std::string_view> allowed) {
  // The methods are joined in the order given, as in "allowed: [GET, POST]".
  std::string reason = "Incorrect HTTP method for uri [" + std::string(uri) + "] and method [" +
                       std::string(method) + "], allowed: [";
  bool first = true;
  for (auto m : allowed) {
    if (!first) reason += ", ";
    reason += m;
    first = false;
  }
  return Error(405, "", reason + "]");
}

}  // namespace searchdb::base
