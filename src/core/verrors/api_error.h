// The one client-facing error record, and the confirmation answer that
// travels up the call chain like an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "record/record.h"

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
  // "statuscode", always all, in this order. A record read back from a peer
  // (json::Decode) keeps missing keys empty; a record that is not an
  // object, or a key of the wrong type, throws Error.
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Code", &APIerror::Code).Json("code"),
                            Field("Err", &APIerror::Err).Json("error"),
                            Field("Params", &APIerror::Params).Json("parameters"),
                            Field("Realm", &APIerror::Realm).Json("realm"),
                            Field("Description", &APIerror::Description).Json("description"),
                            Field("StatusCode", &APIerror::StatusCode).Json("statuscode"));
  }
};

// The record for a typed error: its code, status, realm and parameters, and
// as "error" the parent's message and ": " (when there is a parent), the
// error's own message, " [", the code and "]". Never fails.
APIerror NewAPIerror(const HTTPError& e);

struct TaskOpt {
  std::string Text;
  std::string Value;
  bool Disabled = false;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Text", &TaskOpt::Text).Json("text"),
                            Field("Value", &TaskOpt::Value).Json("value"),
                            Field("Disabled", &TaskOpt::Disabled).Json("disabled"));
  }
};

struct TaskField {
  std::string Label;
  std::string Type;
  std::string Name;
  std::vector<TaskOpt> Options;  // written as null when empty
  bool Horizontal = false;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Label", &TaskField::Label).Json("label"),
                            Field("Type", &TaskField::Type).Json("type"),
                            Field("Name", &TaskField::Name).Json("name"),
                            Field("Options", &TaskField::Options).Json("options,nullempty"),
                            Field("Horizontal", &TaskField::Horizontal).Json("horizontal"));
  }
};

struct Button {
  std::string Text;
  std::string ConfirmKey;    // "name", left out when empty
  std::string ConfirmValue;  // "value", left out when empty

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Text", &Button::Text).Json("text"),
                            Field("ConfirmKey", &Button::ConfirmKey).Json("name,omitempty"),
                            Field("ConfirmValue", &Button::ConfirmValue).Json("value,omitempty"));
  }
};

struct Task {
  std::string Title;
  std::string Msg;
  std::vector<TaskField> Form;  // left out when empty
  std::vector<Button> Buttons;  // written as null when empty

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Title", &Task::Title).Json("title"),
                            Field("Msg", &Task::Msg).Json("message"),
                            Field("Form", &Task::Form).Json("form,omitempty"),
                            Field("Buttons", &Task::Buttons).Json("buttons,nullempty"));
  }
};

// A confirmation answer: the error writer answers it with status 202 and its
// JSON form, but only when it is given the Response202 itself, unwrapped.
class Response202 : public ErrorBase<Response202> {
 public:
  std::vector<Task> Tasks;  // written as null when empty

  std::string Message() const override { return "Response202"; }
  int HTTPStatus() const { return 202; }

  static constexpr auto Fields() {
    return record::Describe(record::Field("Tasks", &Response202::Tasks).Json("tasks,nullempty"));
  }
};

}  // namespace vyro::verrors
