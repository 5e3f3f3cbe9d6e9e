// searchdb base: the engine's one error type, carried as an exception.
//
// Every failure the engine reports to a caller of its REST surface is an
// Error: an HTTP status, an Elasticsearch error type ("index_not_found_
// exception", ...) and a reason text, plus optional extra keys that the
// error form carries beside "type" and "reason" (such as "index") and at most
// one cause. Errors are values: throw by value, catch by const&. They
// derive from ::base::Error, the program's one error root; Message() is the
// reason and the cause is also the parent of the chain.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace searchdb::base {

class Error : public ::base::ErrorBase<Error> {
 public:
  Error(int status, std::string type, std::string reason);

  int Status() const { return status_; }
  const std::string& Type() const { return type_; }
  const std::string& Reason() const { return reason_; }
  // Extra keys written beside "type" and "reason", in insertion order.
  const std::vector<std::pair<std::string, std::string>>& Extras() const { return extras_; }
  const Error* Cause() const { return cause_.get(); }
  // The innermost cause that is an engine error of its own (plain causes
  // such as number_format_exception are not), or this error.
  const Error& RootCause() const;

  Error& With(std::string key, std::string value);
  Error& CausedBy(const Error& cause);

 private:
  int status_;
  std::string type_;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> extras_;
  std::shared_ptr<const Error> cause_;
};

// Constructor functions for the errors most requests can meet.
Error BadRequest(std::string reason);  // 400 illegal_argument_exception
Error NotSupported(std::string what);  // 400 "<what> is not supported by the embedded engine"
Error ParseError(std::string reason);  // 400 parse_exception
Error IndexNotFound(const std::string& index);
Error Internal(std::string reason);  // 500 exception
// 405 for a known path asked with a method it does not take; its answer is
// the plain form {"error": "<reason>", "status": 405} (an empty Type()).
Error MethodNotAllowed(std::string_view uri, std::string_view method,
                       std::initializer_list<std::string_view> allowed);

}  // namespace searchdb::base
