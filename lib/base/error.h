// base errors: the base of every exception vyro throws, with a cause chain.
//
// Contract: an Error carries a message and at most one parent (its cause).
// Errors are thrown by value and caught by const reference; the parent is
// held as a shared immutable copy, so a caught error can be wrapped and
// rethrown without slicing. Typed errors (one class per code) derive from
// Error and override ErrorCode() and Message(). Any thread may read an error;
// only its creator changes it, before it is thrown.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const Error& other)
      : std::exception(other), message_(other.message_), parent_(other.parent_) {}
  Error& operator=(const Error& other);
  ~Error() override = default;

  // The full message of this error (for a context wrapper this includes the
  // causes' messages). Rendered on demand.
  virtual std::string Message() const { return message_; }
  // The code of a typed error; empty for plain and wrapper errors.
  virtual std::string ErrorCode() const { return {}; }
  // Whether this error itself is the kind that carries a code of its own
  // (typed errors), so that callers pass it on unchanged.
  virtual bool IsTyped() const { return false; }

  // The text of Message(), computed at the first call and then kept.
  const char* what() const noexcept override;

  // The cause, or nullptr.
  const Error* Unwrap() const noexcept { return parent_.get(); }
  const std::shared_ptr<const Error>& Parent() const noexcept { return parent_; }

  // A heap copy of the dynamic type, used to keep an error as a cause.
  virtual std::shared_ptr<const Error> Clone() const { return std::make_shared<Error>(*this); }
  // Throws a copy of the dynamic type.
  [[noreturn]] virtual void Rethrow() const { throw *this; }

 protected:
  void SetParentPtr(std::shared_ptr<const Error> parent) { parent_ = std::move(parent); }
  void SetMessage(std::string message) { message_ = std::move(message); }
  // Forgets the text kept by what(), for errors whose Message() depends on
  // values that changed after it was first asked for.
  void ResetWhat() const noexcept;

 private:
  std::string message_;
  std::shared_ptr<const Error> parent_;
  mutable std::string what_;
  mutable bool whatSet_ = false;
};

// Base for error classes: supplies Clone and Rethrow for the derived type.
template <class Derived, class Base = Error>
class ErrorBase : public Base {
 public:
  using Base::Base;
  std::shared_ptr<const Error> Clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
  [[noreturn]] void Rethrow() const override { throw static_cast<const Derived&>(*this); }
};

// A context wrapper: its message is "<context>: <cause message>".
class WrapError : public ErrorBase<WrapError> {
 public:
  WrapError(std::string context, std::shared_ptr<const Error> cause);
  std::string Message() const override;
  const std::string& Context() const { return context_; }

 private:
  std::string context_;
};

// A programming fault (a missing context value, a nested transaction, ...).
// The recovery guard catches it like any other error and logs it.
class Panic : public ErrorBase<Panic> {
 public:
  using ErrorBase::ErrorBase;
};

// Keeps any exception as an Error: our errors are cloned with their
// dynamic type, other std::exceptions become a plain Error with their what().
std::shared_ptr<const Error> Capture(const std::exception& e);
// The same for the exception being handled (inside a catch block); unknown
// exception types become "unknown exception".
std::shared_ptr<const Error> CaptureCurrent();

// Wraps a cause with a context text: Wrap(e, "Unable to load pools").
WrapError Wrap(const std::exception& cause, std::string context);
WrapError Wrap(std::shared_ptr<const Error> cause, std::string context);

// Chain test: true when the error or one of its causes has the code.
bool Is(const Error& err, std::string_view code);
bool Is(const std::exception& err, std::string_view code);
// Chain test against a target error: true when an element of the chain is
// the target object itself, or when the target is typed and an element is
// typed with the same code (a freshly made typed error asks for its code).
bool Is(const Error& err, const Error& target);
bool Is(const std::exception& err, const Error& target);

// Chain search: the first element of the chain of dynamic type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e)) return t;
  }
  return nullptr;
}

}  // namespace base
