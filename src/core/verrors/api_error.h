// The one client-facing error record, and the confirmation answer that
// travels up the call chain like an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/verrors/typed.h"

namespace vyro::verrors {

// The wire form of every error answer. It is itself an error (its message is
// Err, or Code when Err is empty) but not a typed one.
class APIerror : public ErrorBase<APIerror> {
 public:
  std::string Code;
  std::string Err;
  boost::json::value Params;
  std::string Realm;
  // Empty when built here; holds text only when read back from a peer.
  std::string Description;
  int64_t StatusCode = 0;

  std::string Message() const override { return Err.empty() ? Code : Err; }
  std::string ErrorCode() const override { return Code; }
  int64_t GetStatusCode() const { return StatusCode; }

  // The six keys "code", "error", "parameters", "realm", "description",
  // "statuscode", always all, in this order.
  boost::json::value ToJson() const;
  // Reads a record that a peer sent. Missing keys stay empty; a record that
  // is not an object, or a key of the wrong type, throws Error.
  static APIerror FromJson(const boost::json::value& v);
};

// The record for a typed error: its code, status, realm and parameters, and
// as "error" the parent's message and ": " (when there is a parent), the
// error's own message, " [", the code and "]". Never fails.
APIerror NewAPIerror(const HTTPError& e);

struct TaskOpt {
  std::string Text;
  std::string Value;
  bool Disabled = false;
  boost::json::value ToJson() const;
};

struct TaskField {
  std::string Label;
  std::string Type;
  std::string Name;
  std::vector<TaskOpt> Options;  // written as null when empty
  bool Horizontal = false;
  boost::json::value ToJson() const;
};

struct Button {
  std::string Text;
  std::string ConfirmKey;    // "name", left out when empty
  std::string ConfirmValue;  // "value", left out when empty
  boost::json::value ToJson() const;
};

struct Task {
  std::string Title;
  std::string Msg;
  std::vector<TaskField> Form;  // left out when empty
  std::vector<Button> Buttons;  // written as null when empty
  boost::json::value ToJson() const;
};

// A confirmation answer: the error writer answers it with status 202 and its
// JSON form, but only when it is given the Response202 itself, unwrapped.
class Response202 : public ErrorBase<Response202> {
 public:
  std::vector<Task> Tasks;  // written as null when empty

  std::string Message() const override { return "Response202"; }
  int HTTPStatus() const { return 202; }
  boost::json::value ToJson() const;
};

}  // namespace vyro::verrors
