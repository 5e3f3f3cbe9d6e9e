// base with_context: one step of work whose failure is rethrown wrapped
// with the step's context text, the one form for "do this, and when it
// fails say which step failed":
//
//   base::WithContext("TransitionList.InsertBulk", [&] { tx.InsertBulk(...); });
//
// The wrapped failure keeps the original as its cause (Wrap of error.h). A
// Panic is a programming fault, not a failed step: it passes unwrapped, so
// that the recovery guard still sees it as one.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Returns what fn returns.
template <class Fn>
decltype(auto) WithContext(std::string_view context, Fn&& fn) {
  try {
    return fn();
  } catch (const Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw Wrap(e, std::string(context));
  }
}

}  // namespace base
