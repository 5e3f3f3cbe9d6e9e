// global run: what code reads while it runs, without the process state's
// configuration: the logger Log(ctx), the context values of this package
// (run logger, environment name, client address, timers) and the query
// text for logs. core/global/global.h holds the process state itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "core/logging/log.h"

namespace vyro::timing {
class Timers;
}

namespace vyro::global {

// The run's logger from the context, else the process logger (G().Log).
const logging::Logger& Log(const Context& ctx);

// Sends the recovery guard's lines (base::SetRecoverLog) to the process
// logger as it is when each line is written: the message at error or debug
// level, with the stack trace in the field "stack". Start-up calls it once,
// before other threads run; so do test fixtures that check recovered
// panics (and restore standard error with base::SetRecoverLog({})).
void InstallRecoverLog();

// The client's IP address in its 4- or 16-byte form.
using IPAddr = std::vector<uint8_t>;

// The context values of this package.
inline const Key<logging::Logger> kLoggerKey{"Logger"};
inline const Key<std::string> kLogEnvKey{"LogEnv"};
inline const Key<IPAddr> kIPAddrKey{"IPAddr"};
// API-to-record conversions skip their API errors.
inline const Key<bool> kSkipApiErrorsKey{"SkipApiErrors"};
// The run's timer list.
inline const Key<timing::Timers> kTimersKey{"Timers"};

Context WithLog(const Context& ctx, std::shared_ptr<logging::Logger> logger);
Context WithLogEnv(const Context& ctx, std::string name);
// A context with a new empty timer list.
Context WithTimers(const Context& ctx);
Context WithIPAddr(const Context& ctx, IPAddr ip);
Context WithSkipApiErrors(const Context& ctx, bool skip);

// The client's address as text (dotted decimal for IPv4, RFC 5952 for
// IPv6), or empty when none is stored.
std::string IPAddrStr(const Context& ctx);
// The "skip API errors" flag; false when none is stored.
bool SkipApiErrors(const Context& ctx);

// The raw query with the values of secret-like parameters (token,
// access_token, refresh_token, password, client_secret, code, secret,
// signature, X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token,
// apikey, pw; any letter case) replaced by "***", re-encoded sorted by name. A malformed
// query gives "parse query: <reason>".
std::string LogQuery(std::string_view rawQuery);

}  // namespace vyro::global
