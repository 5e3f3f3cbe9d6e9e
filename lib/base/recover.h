// base recover: the recovery guard that keeps a failing task from taking
// the process down.
//
// Recover runs a body and catches everything it throws: the failure is
// logged as "Panic: <text>" with a stack trace of the recovery point, and
// handed to an optional handler (to roll back, answer an error, ...).
// Workers, shutdown functions, webhook calls, transactions and request
// handlers run their bodies under it. It acts on the calling thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

enum class RecoverLevel { kDebug, kError };

// Where recovery lines go: a message and the stack trace that belongs to it
// (empty when none). The program connects its logger here; without a
// destination each line is written to standard error, the stack on the
// lines after the message.
using RecoverLog =
    std::function<void(RecoverLevel level, std::string_view message, std::string_view stack)>;

// Replaces the destination of recovery lines (an empty function restores
// standard error). Call at start-up, before other threads run.
void SetRecoverLog(RecoverLog log);
// Writes one line to the current destination.
void WriteRecoverLog(RecoverLevel level, std::string_view message, std::string_view stack = {});

// Receives the failure: an error thrown by the body itself (a base::Error
// or another std::exception), or, for a Panic or a thrown text, the error
// "Panic: <text>" wrapping it.
using RecoverHandler = std::function<void(const Error& err)>;

// Runs body; when it throws, logs and calls the handler (if any), then
// returns normally. A failure inside the handler is stopped too: it is
// logged as "Panic inside recover: <text>" at error level, and its stack
// trace under the message "Panic inside recover" at debug level. Thread
// cancellation is never swallowed.
void Recover(const std::function<void()>& body, const RecoverHandler& handler = {});

// Inside a catch block: the current exception as the handler receives it,
// and the text of the exception itself (without "Panic: ").
std::shared_ptr<const Error> CurrentPanicError();
std::string CurrentPanicText();

// The stack of the calling thread, one frame per line.
std::string StackTrace();

}  // namespace base
