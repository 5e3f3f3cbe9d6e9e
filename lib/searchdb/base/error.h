// searchdb base: the engine's one error type, carried as an exception.
//
// Every failure the engine reports to a caller of its REST surface is an
// Error: an HTTP status, an Elasticsearch error type ("index_not_found_
// exception", ...) and a reason text, plus optional extra keys that the
// error form carries beside "type" and "reason" (such as "index") and at most
// one cause. Errors are values: throw by value, catch by const&.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace searchdb::base {

class Error : public std::exception {
 public:
  Error(int status, std::string type, std::string reason);

  int Status() const { return status_; }
  const std::string& Type() const { return type_; }
  const std::string& Reason() const { return reason_; }
  // Extra keys written beside "type" and "reason", in insertion order.
  const std::vector<std::pair<std::string, std::string>>& Extras() const { return extras_; }
  const Error* Cause() const { return cause_.get(); }
  // The innermost cause, or this error when it has none.
  const Error& RootCause() const;

  Error& With(std::string key, std::string value);
  Error& CausedBy(const Error& cause);

  const char* what() const noexcept override { return reason_.c_str(); }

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

}  // namespace searchdb::base
