// thlib recover: the program's recovery guard.
//
// Like corekit::Recover (which logs "Panic: <text>" with a stack trace and
// hands the failure to the handler), but a failure inside the handler is
// stopped too: it is logged as "Panic inside recover: <text>" at error level
// with its stack trace at debug level, and the guard returns normally. Used
// by the periodic workers, shutdown functions, webhook calls, request
// transactions and handlers.
#pragma once

#include <functional>

#include "corekit/recover.h"

namespace vyro::thlib {

using corekit::RecoverHandler;

void Recover(const std::function<void()>& body, const RecoverHandler& handler = {});

}  // namespace vyro::thlib
