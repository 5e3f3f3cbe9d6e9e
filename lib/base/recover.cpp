/*
 * Runs a body under a guard that turns what it throws into a log line and an optional handler
 * call. The exception is first converted into an owned Error plus its bare text, then logged with
 * a stack, then handed over; a failure in the handler is logged the same way. Log lines go through
 * one process-wide destination, or to standard error when none is set.
 */
#include "base/recover.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace base {

namespace {

RecoverLog& Log() {
  static RecoverLog log;
  return log;
}

// "binary(mangled+0x1c) [0x...]" with the function name demangled.
std::string Frame(const char* symbol) {
  std::string s(symbol);
  std::size_t open = s.find('(');
  // The search starts at "(" so that a "+" in the binary's path, as in "c++/app(_Z1fv+0x1c)", is
  // not taken for the offset.
  std::size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // Frames without a symbol name, such as "app(+0x1c)", are returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return s;
  std::string out = s.substr(0, open + 1) + name + s.substr(plus);
  std::free(name);
  return out;
}

}  // namespace

void SetRecoverLog(RecoverLog log) { Log() = std::move(log); }

void WriteRecoverLog(RecoverLevel level, std::string_view message, std::string_view stack) {
  if (const RecoverLog& log = Log()) {
    log(level, message, stack);
    return;
  }
  std::string line(message);
  if (!stack.empty()) {
    line += '\n';
    line += stack;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += "  ";
    out += symbols != nullptr ? Frame(symbols[i]) : "?";
  }
  // backtrace_symbols allocates one block for all the strings, so a single free releases them; a
  // null result is fine here too.
  std::free(symbols);
  return out;
}

namespace {

// The handler's error and the text of the thrown value.
struct Caught {
  std::shared_ptr<const Error> err;
  std::string text;
};

// Call this only while an exception is being handled: the bare throw ends the process when there
// is none. The first matching clause wins, so the specific types stay above the general ones. The
// errors are cloned or built anew so that they outlive the catch block.
Caught Convert() {
  try {
    throw;
  } catch (const Panic& p) {
    return {std::make_shared<WrapError>("Panic", p.Clone()), p.Message()};
  } catch (const Error& e) {
    return {e.Clone(), e.Message()};
  } catch (const std::exception& e) {
    return {Capture(e), e.what()};
  } catch (const char* text) {
    return {std::make_shared<Error>(std::string("Panic: ") + text), text};
  } catch (const std::string& text) {
    return {std::make_shared<Error>("Panic: " + text), text};
  } catch (...) {
    return {std::make_shared<Error>("Panic: unknown exception"), "unknown exception"};
  }
}

}  // namespace

std::shared_ptr<const Error> CurrentPanicError() { return Convert().err; }

std::string CurrentPanicText() { return Convert().text; }

void Recover(const std::function<void()>& body, const RecoverHandler& handler) {
  Caught caught;
  try {
    body();
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    caught = Convert();
  }
  WriteRecoverLog(RecoverLevel::kError, "Panic: " + caught.text, StackTrace());
  if (!handler) return;
  try {
    handler(*caught.err);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // CurrentPanicText rethrows the current exception, so this has to stay inside the catch block.
    WriteRecoverLog(RecoverLevel::kError, "Panic inside recover: " + CurrentPanicText());
    WriteRecoverLog(RecoverLevel::kDebug, "Panic inside recover", StackTrace());
  }
}

}  // namespace base
