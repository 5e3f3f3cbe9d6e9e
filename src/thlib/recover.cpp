/*
 * Wraps the caller's handler in a second guard, so that what it throws is logged instead of
 * leaving Recover.
 */
#include "thlib/recover.h"

#include <cxxabi.h>

namespace vyro::thlib {

void Recover(const std::function<void()>& body, const RecoverHandler& handler) {
  if (!handler) {
    corekit::Recover(body);
    return;
  }
  corekit::Recover(body, [&handler](const corekit::Error& err) {
    try {
      handler(err);
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a cancelled thread with this exception and aborts the process if a catch
      // (...) swallows it.
      throw;
    } catch (...) {
      corekit::WriteRecoverLog(corekit::RecoverLevel::kError,
                               "Panic inside recover: " + corekit::CurrentPanicText());
      corekit::WriteRecoverLog(corekit::RecoverLevel::kDebug, corekit::StackTrace());
    }
  });
}

}  // namespace vyro::thlib
