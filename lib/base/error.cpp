/*
 * Renders, captures and searches chains of errors. Wrap turns its cause into a shared copy through
 * Capture and hangs it under a WrapError as parent; the Is functions then walk from the outermost
 * error along Unwrap. The text cached for what() is guarded by one mutex for all errors.
 */
#include "base/error.h"

#include <mutex>

namespace base {

// The cached text is dropped, not copied, so the next what() renders the new message.
Error& Error::operator=(const Error& other) {
  if (this != &other) {
    message_ = other.message_;
    parent_ = other.parent_;
    what_.clear();
    whatSet_ = false;
  }
  return *this;
}

namespace {
std::mutex& WhatMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void Error::ResetWhat() const noexcept {
  std::lock_guard lock(WhatMutex());
  what_.clear();
  whatSet_ = false;
}

const char* Error::what() const noexcept {
  std::lock_guard lock(WhatMutex());
  if (!whatSet_) {
    try {
      // Runs with the mutex held, so a Message() override must not call what() on any error: the
      // mutex is not recursive. Message() may also throw, for instance on allocation, which must
      // not leave a noexcept function.
      what_ = Message();
    } catch (...) {
      what_ = "error while rendering the error message";
    }
    whatSet_ = true;
  }
  return what_.c_str();
}

WrapError::WrapError(std::string context, std::shared_ptr<const Error> cause)
    : context_(std::move(context)) {
  SetParentPtr(std::move(cause));
}

std::string WrapError::Message() const {
  if (Unwrap() == nullptr) return context_;
  return context_ + ": " + Unwrap()->Message();
}

std::shared_ptr<const Error> Capture(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->Clone();
  return std::make_shared<Error>(e.what());
}

std::shared_ptr<const Error> CaptureCurrent() {
  try {
    // Rethrows the current exception to find its type. With no exception being handled this would
    // call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return Capture(e);
  } catch (...) {
    return std::make_shared<Error>("unknown exception");
  }
}

WrapError Wrap(const std::exception& cause, std::string context) {
  return WrapError(std::move(context), Capture(cause));
}

WrapError Wrap(std::shared_ptr<const Error> cause, std::string context) {
  return WrapError(std::move(context), std::move(cause));
}

bool Is(const Error& err, std::string_view code) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    // IsTyped is asked first, so an empty code does not match plain or wrapper errors, whose
    // ErrorCode() is empty too.
    if (e->IsTyped() && e->ErrorCode() == code) return true;
  }
  return false;
}

bool Is(const std::exception& err, std::string_view code) {
  auto* e = dynamic_cast<const Error*>(&err);
  return e != nullptr && Is(*e, code);
}

bool Is(const Error& err, const Error& target) {
  const bool byCode = target.IsTyped();
  // For an untyped target only the address comparison below can succeed.
  const std::string code = byCode ? target.ErrorCode() : std::string();
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (e == &target) return true;
    if (byCode && e->IsTyped() && e->ErrorCode() == code) return true;
  }
  return false;
}

bool Is(const std::exception& err, const Error& target) {
  auto* e = dynamic_cast<const Error*>(&err);
  return e != nullptr && Is(*e, target);
}

}  // namespace base
