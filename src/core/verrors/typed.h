// verrors typed errors: the one pattern in which every package declares the
// errors it reports to clients.
//
// A typed error has one class per code. Its constructor function takes no
// arguments and gives realm "api" and the type's HTTP status; setters fill
// the parameters; Wrap sets at most one cause. The message is rendered on
// demand from the type's template over the current parameters, and holds
// neither the code nor the cause (the wire record adds both). Typed errors
// of any package compare by code: base::Is(err, "LookupNotFound") or
// base::Is(err, LookupNotFound()).
//
// A package declares its catalogue once, one line per code, at namespace
// scope:
//
//   VYRO_ERR(LocationNotFound, 404, "Location {{ .Location }} not found",
//            (Location, Text))
//
// declares class ErrLocationNotFoundError with GetLocation, SetLocation and
// the chaining Location(...), and the constructor ErrLocationNotFound()
// (code "LocationNotFound"). VYRO_ERROR does the same without the "Err"
// prefix (package verrors only); VYRO_PLAIN_ERR declares the plain variant,
// an internal signal without realm, status or parameters. Every typed code is
// listed in Catalogue() once the program has started.
//
// Parameter kinds are the structs of namespace vyro::verrors::kinds (Text,
// Int, Texts, Json, Time, Err). A package adds a kind of its own by declaring a
// struct in that namespace with the members Type (stored, default value is
// "unset"), Arg (what the setter takes), ToJson(const Type&, value& out)
// (form under "parameters") and ToTemplate(const Type&, value& out) (the
// value the template sees; its text form is what "{{ .Name }}" prints).
// Both write a boost::json::value and are defined in a .cpp file, so that
// this header, which most of the program includes, needs only the JSON
// library's forward declarations.
//
// An error is filled only by the code that creates it, before it is thrown;
// afterwards it is only read, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/error.h"

namespace tmpl {
class Template;
}

namespace vyro::verrors {

using Error = base::Error;
using WrapError = base::WrapError;
using Panic = base::Panic;
template <class Derived, class Base = Error>
using ErrorBase = base::ErrorBase<Derived, Base>;
using base::As;
using base::Capture;
using base::CaptureCurrent;
using base::Is;
using base::Wrap;

namespace detail {
struct Param;
}

// What a typed error type fixes: its code, the name of its constructor (for
// the double-wrap panic), its message template and its default status.
struct ErrorDecl {
  std::string_view code;
  std::string_view constructor;
  std::string_view templateText;
  int64_t status = 0;
};

// The family every typed error of every package belongs to: message, code,
// parameter record, creation trace and parent.
class ErrorGen : public Error {
 public:
  ErrorGen();

  bool IsTyped() const final { return true; }
  // The parameter record: lower-case keys in byte order of the field names,
  // with "realm" and "statuscode" for errors of the HTTP kind; empty for a
  // plain error.
  boost::json::object Params() const;
  // The parameters in declaration order, pointing into this error.
  virtual std::vector<detail::Param> ParamList() const = 0;
  // The call stack captured when the error was made, one frame a line.
  std::string Stack() const;
  // Whether the target is a typed error with this error's code.
  bool Is(const Error& target) const {
    return target.IsTyped() && target.ErrorCode() == ErrorCode();
  }

 protected:
  // Sets the parent; a null cause changes nothing. A second parent is a
  // programming fault: Panic "Unable to wrap <constructor> with already
  // existing parent.".
  void WrapOnce(std::shared_ptr<const Error> cause, std::string_view constructor);

 private:
  std::shared_ptr<const std::vector<void*>> stack_;
};

// A typed error of the HTTP kind: the family plus realm and status.
class HTTPError : public ErrorGen {
 public:
  const std::string& GetRealm() const { return realm_; }
  void SetRealm(std::string realm) {
    realm_ = std::move(realm);
    ResetWhat();
  }
  int64_t GetStatusCode() const { return statusCode_; }
  void SetStatusCode(int64_t status) {
    statusCode_ = status;
    ResetWhat();
  }

 protected:
  explicit HTTPError(int64_t status) : realm_("api"), statusCode_(status) {}

 private:
  std::string realm_;
  int64_t statusCode_;
};

namespace kinds {

// A JSON value kept behind a shared pointer, so that an error holding one
// needs no complete JSON type where it is declared; unset is null.
class JsonParam {
 public:
  JsonParam() = default;
  JsonParam(boost::json::value v);  // NOLINT: the setters take a JSON value
  // The value, or null when unset.
  const boost::json::value& Get() const;

 private:
  std::shared_ptr<const boost::json::value> value_;
};

struct Text {
  using Type = std::string;
  using Arg = std::string;
  static void ToJson(const Type& v, boost::json::value& out);
  static void ToTemplate(const Type& v, boost::json::value& out);
};

struct Int {
  using Type = int64_t;
  using Arg = int64_t;
  static void ToJson(const Type& v, boost::json::value& out);
  static void ToTemplate(const Type& v, boost::json::value& out);
};

// A list of texts; unset is null under "parameters" and "[]" in messages.
struct Texts {
  using Type = std::optional<std::vector<std::string>>;
  using Arg = std::vector<std::string>;
  static void ToJson(const Type& v, boost::json::value& out);
  static void ToTemplate(const Type& v, boost::json::value& out);
};

// Any JSON value; null when unset.
struct Json {
  using Type = JsonParam;
  using Arg = JsonParam;
  static void ToJson(const Type& v, boost::json::value& out);
  static void ToTemplate(const Type& v, boost::json::value& out);
  // The text "sample".
  static Type Sample();
};

// A point in time. Templates print "2006-01-02 15:04:05.5 +0000 UTC" (the
// fraction only when not zero, without trailing zeros); the parameter record
// holds its RFC 3339 text. Unset is the zero time.
struct Time {
  using Type = std::chrono::system_clock::time_point;
  using Arg = std::chrono::system_clock::time_point;
  static void ToJson(const Type& v, boost::json::value& out);
  static void ToTemplate(const Type& v, boost::json::value& out);
};

// An error; templates print its message. Unset is null.
struct Err {
  using Type = std::shared_ptr<const base::Error>;
  using Arg = std::shared_ptr<const base::Error>;
  static void ToJson(const Type& v, boost::json::value& out);
  static void ToTemplate(const Type& v, boost::json::value& out);
};

}  // namespace kinds

namespace detail {

// One parameter of an error: its name, the member that holds its value and
// the writers of its kind for that member.
struct Param {
  std::string_view name;
  const void* value;
  void (*toJson)(const void* value, boost::json::value& out);
  void (*toTemplate)(const void* value, boost::json::value& out);
};

template <class Kind>
Param MakeParam(std::string_view name, const typename Kind::Type& value) {
  using T = typename Kind::Type;
  return {
      name, &value,
      [](const void* v, boost::json::value& out) { Kind::ToJson(*static_cast<const T*>(v), out); },
      [](const void* v, boost::json::value& out) {
        Kind::ToTemplate(*static_cast<const T*>(v), out);
      }};
}

// The parsed message template of an error declaration; a template that does not parse is a Panic.
std::shared_ptr<const tmpl::Template> Compile(const ErrorDecl& decl);
// Executes the template over the parameters (their template forms, with
// Realm and StatusCode), with Unwrap yielding parent's message.
std::string RenderMessage(const tmpl::Template* t, const std::vector<Param>& params,
                          const std::string& realm, int64_t status, const Error* parent);

}  // namespace detail

// The base of the classes that VYRO_ERROR and VYRO_ERR declare. Derived
// supplies kDecl and ForEachParam(visit), which calls visit(name, kind{},
// value) for each parameter.
template <class Derived>
class TypedError : public ErrorBase<Derived, HTTPError> {
 public:
  TypedError() : ErrorBase<Derived, HTTPError>(Derived::kDecl.status) {}

  std::string ErrorCode() const override { return std::string(Derived::kDecl.code); }

  std::string Message() const override {
    return detail::RenderMessage(CompiledTemplate(), ParamList(), this->GetRealm(),
                                 this->GetStatusCode(), this->Unwrap());
  }

  std::vector<detail::Param> ParamList() const override {
    std::vector<detail::Param> params;
    self().ForEachParam([&params](std::string_view name, auto kind, const auto& value) {
      params.push_back(detail::MakeParam<decltype(kind)>(name, value));
    });
    return params;
  }

  // Sets the parent once (a null cause changes nothing) and returns the error.
  Derived& Wrap(std::shared_ptr<const Error> cause) {
    this->WrapOnce(std::move(cause), Derived::kDecl.constructor);
    return self();
  }
  Derived& Wrap(const std::exception& cause) { return Wrap(Capture(cause)); }

  Derived& Realm(std::string realm) {
    this->SetRealm(std::move(realm));
    return self();
  }
  Derived& StatusCode(int64_t status) {
    this->SetStatusCode(status);
    return self();
  }

 private:
  static const tmpl::Template* CompiledTemplate() {
    static const std::shared_ptr<const tmpl::Template> compiled = detail::Compile(Derived::kDecl);
    return compiled.get();
  }
  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// The base of the classes that VYRO_PLAIN_ERR declares: the family with an
// empty parameter record and the code as message.
template <class Derived>
class PlainError : public ErrorBase<Derived, ErrorGen> {
 public:
  std::string ErrorCode() const override { return std::string(Derived::kDecl.code); }
  std::string Message() const override { return std::string(Derived::kDecl.code); }
  std::vector<detail::Param> ParamList() const override { return {}; }

  Derived& Wrap(std::shared_ptr<const Error> cause) {
    this->WrapOnce(std::move(cause), Derived::kDecl.constructor);
    return static_cast<Derived&>(*this);
  }
  Derived& Wrap(const std::exception& cause) { return Wrap(Capture(cause)); }
};

// The catalogue: one entry for each typed error code declared by a header
// that some part of the program includes, listed when the program starts.
struct CatalogueEntry {
  const ErrorDecl* decl;
  // The parameter names, in declaration order.
  std::vector<std::string_view> params;
  // A new error of the code with every parameter set to a sample of its kind.
  std::shared_ptr<const HTTPError> (*sample)();
};
// The entries in the order the program listed them.
const std::vector<CatalogueEntry>& Catalogue();

namespace detail {

bool ListCode(CatalogueEntry entry);

// A value of each kind that renders to a visible, non-empty text.
template <class Kind>
typename Kind::Type SampleOf() {
  if constexpr (std::is_same_v<Kind, kinds::Text>) {
    // Quotes and markup that a message must show as they are.
    return R"(sample "<&>')";
  } else if constexpr (std::is_same_v<Kind, kinds::Int>) {
    return 7;
  } else if constexpr (std::is_same_v<Kind, kinds::Texts>) {
    return std::vector<std::string>{"a", "b"};
  } else if constexpr (std::is_same_v<Kind, kinds::Json>) {
    return kinds::Json::Sample();
  } else if constexpr (std::is_same_v<Kind, kinds::Time>) {
    return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  } else if constexpr (std::is_same_v<Kind, kinds::Err>) {
    return std::make_shared<const Error>("sample cause");
  } else {
    return typename Kind::Type{};
  }
}

template <class E>
bool ListTyped() {
  CatalogueEntry entry{&E::kDecl, {}, [] {
                         auto e = std::make_shared<E>();
                         e->ForEachParam([](std::string_view, auto kind, auto& value) {
                           value = SampleOf<decltype(kind)>();
                         });
                         return std::shared_ptr<const HTTPError>(std::move(e));
                       }};
  E().ForEachParam(
      [&entry](std::string_view name, auto, const auto&) { entry.params.push_back(name); });
  return ListCode(std::move(entry));
}

}  // namespace detail

}  // namespace vyro::verrors

// ---- declaration macros ----------------------------------------------------

#define VYRO_PP_STR_(x) #x
#define VYRO_PP_STR(x) VYRO_PP_STR_(x)

#define VYRO_PP_PARENS ()
#define VYRO_PP_EXPAND(...) VYRO_PP_EXPAND3(VYRO_PP_EXPAND3(VYRO_PP_EXPAND3(__VA_ARGS__)))
#define VYRO_PP_EXPAND3(...) VYRO_PP_EXPAND2(VYRO_PP_EXPAND2(VYRO_PP_EXPAND2(__VA_ARGS__)))
#define VYRO_PP_EXPAND2(...) VYRO_PP_EXPAND1(VYRO_PP_EXPAND1(VYRO_PP_EXPAND1(__VA_ARGS__)))
#define VYRO_PP_EXPAND1(...) __VA_ARGS__
// Applies macro to each argument (up to 27).
#define VYRO_PP_FOR_EACH(macro, ...) \
  __VA_OPT__(VYRO_PP_EXPAND(VYRO_PP_FOR_EACH_(macro, __VA_ARGS__)))
#define VYRO_PP_FOR_EACH_(macro, first, ...) \
  macro(first) __VA_OPT__(VYRO_PP_FOR_EACH_AGAIN_ VYRO_PP_PARENS(macro, __VA_ARGS__))
#define VYRO_PP_FOR_EACH_AGAIN_() VYRO_PP_FOR_EACH_

#define VYRO_ERROR_KIND_(Kind) ::vyro::verrors::kinds::Kind

#define VYRO_ERROR_ACCESSORS_(p) VYRO_ERROR_ACCESSORS_I_ p
#define VYRO_ERROR_ACCESSORS_I_(Name, Kind)                                 \
  const VYRO_ERROR_KIND_(Kind)::Type& Get##Name() const { return Name##_; } \
  void Set##Name(VYRO_ERROR_KIND_(Kind)::Arg value) {                       \
    Name##_ = std::move(value);                                             \
    this->ResetWhat();                                                      \
  }                                                                         \
  Self& Name(VYRO_ERROR_KIND_(Kind)::Arg value) {                           \
    Set##Name(std::move(value));                                            \
    return *this;                                                           \
  }

#define VYRO_ERROR_VISIT_(p) VYRO_ERROR_VISIT_I_ p
#define VYRO_ERROR_VISIT_I_(Name, Kind) visit(#Name, VYRO_ERROR_KIND_(Kind){}, Name##_);

#define VYRO_ERROR_FIELD_(p) VYRO_ERROR_FIELD_I_ p
#define VYRO_ERROR_FIELD_I_(Name, Kind) VYRO_ERROR_KIND_(Kind)::Type Name##_{};

#define VYRO_TYPED_ERROR_(Prefix, Code, Status, Template, ...)                                    \
  class Prefix##Code##Error final : public ::vyro::verrors::TypedError<Prefix##Code##Error> {     \
   public:                                                                                        \
    using Self = Prefix##Code##Error;                                                             \
    static constexpr ::vyro::verrors::ErrorDecl kDecl{#Code, VYRO_PP_STR(Prefix##Code), Template, \
                                                      Status};                                    \
    VYRO_PP_FOR_EACH(VYRO_ERROR_ACCESSORS_, __VA_ARGS__)                                          \
    template <class Visit>                                                                        \
    void ForEachParam(Visit&& visit) const {                                                      \
      (void)visit;                                                                                \
      VYRO_PP_FOR_EACH(VYRO_ERROR_VISIT_, __VA_ARGS__)                                            \
    }                                                                                             \
    template <class Visit>                                                                        \
    void ForEachParam(Visit&& visit) {                                                            \
      (void)visit;                                                                                \
      VYRO_PP_FOR_EACH(VYRO_ERROR_VISIT_, __VA_ARGS__)                                            \
    }                                                                                             \
                                                                                                  \
   private:                                                                                       \
    VYRO_PP_FOR_EACH(VYRO_ERROR_FIELD_, __VA_ARGS__)                                              \
  };                                                                                              \
  inline Prefix##Code##Error Prefix##Code() { return Prefix##Code##Error(); }                     \
  inline const bool Prefix##Code##Listed_ =                                                       \
      ::vyro::verrors::detail::ListTyped<Prefix##Code##Error>();

#define VYRO_PLAIN_ERROR_(Prefix, Code)                                                            \
  class Prefix##Code##Error final : public ::vyro::verrors::PlainError<Prefix##Code##Error> {      \
   public:                                                                                         \
    static constexpr ::vyro::verrors::ErrorDecl kDecl{#Code, VYRO_PP_STR(Prefix##Code), #Code, 0}; \
  };                                                                                               \
  inline Prefix##Code##Error Prefix##Code() { return Prefix##Code##Error(); }

// VYRO_ERROR(Code, Status, Template, (Param, Kind)...): a typed error of
// package verrors (class CodeError, constructor Code()).
#define VYRO_ERROR(Code, Status, Template, ...) \
  VYRO_TYPED_ERROR_(, Code, Status, Template __VA_OPT__(, ) __VA_ARGS__)
// VYRO_ERR(Code, Status, Template, (Param, Kind)...): a typed error of any
// other package (class ErrCodeError, constructor ErrCode()).
#define VYRO_ERR(Code, Status, Template, ...) \
  VYRO_TYPED_ERROR_(Err, Code, Status, Template __VA_OPT__(, ) __VA_ARGS__)
// VYRO_PLAIN_ERR(Code): the plain variant (class ErrCodeError, constructor
// ErrCode()).
#define VYRO_PLAIN_ERR(Code) VYRO_PLAIN_ERROR_(Err, Code)
