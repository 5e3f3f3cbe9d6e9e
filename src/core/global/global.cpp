/*
 * Provides the process-wide record behind G() and the helpers that put per-run values on a Context
 * and read them back. Logging goes through Log, which prefers the context's logger; LogContext
 * starts a run by deriving a logger from that one and attaching fresh timers and a name. The URL
 * builders work from the parsed configuration and panic when the URL they need is absent.
 * IPAddrStr and LogQuery turn request data into text, the latter with secret-looking values
 * masked.
 */
#include "core/global/global.h"

#include <arpa/inet.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include <boost/url/url.hpp>

#include "base/count_writer.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/random.h"
#include "base/recover.h"
#include "base/text.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/logging/terminal.h"
#include "core/timing/timing.h"
#include "loca/localization.h"

namespace vyro::global {

Global& G() {
  // Built on the first call, which the language makes thread-safe, so code running during static
  // initialization can already use it.
  static Global instance;
  return instance;
}

void InstallRecoverLog() {
  base::SetRecoverLog(
      [](base::RecoverLevel level, std::string_view message, std::string_view stack) {
        // The logger is looked up at each report instead of being captured, so replacing
        // G().Logger or its level later also affects recovered panics.
        logging::LogEvent event = G().Logger.At(
            level == base::RecoverLevel::kError ? logging::Level::kError : logging::Level::kDebug);
        if (!stack.empty()) event.Str("stack", stack);
        event.Msg(message);
      });
}

logging::Logger Global::DefaultLogger() {
  // Shared by all default loggers; whether standard error is a terminal is therefore decided once,
  // at the first call.
  static const std::shared_ptr<logging::LogWriter> writer =
      logging::NewConsoleWriter(std::cerr, {.noColor = !logging::StderrIsTerminal()});
  return logging::Logger(writer, logging::Level::kInfo);
}

const logging::Logger& Log(const Context& ctx) { return G().Log(ctx); }

const logging::Logger& Global::Log(const Context& ctx) const {
  if (const logging::Logger* l = ctx.Find(kLoggerKey)) return *l;
  return this->Logger;
}

namespace {

// The environment name as a shared value: every request of a listener
// carries the same few names, so each thread keeps those it made.
std::shared_ptr<std::string> SharedEnvName(std::string_view name) {
  // Being per thread, the list needs no lock. The strings are shared by many contexts, so changing
  // one through a context would rename the others as well.
  thread_local std::vector<std::shared_ptr<std::string>> made;
  for (const auto& m : made) {
    if (*m == name) return m;
  }
  auto fresh = std::make_shared<std::string>(name);
  // The cap bounds both memory and the linear search: once eight names are kept, a further name
  // gets a new string at each call.
  if (made.size() < 8) made.push_back(fresh);
  return fresh;
}

}  // namespace

// The fields are added to those of the logger in effect, so a run nested in another logs both
// pairs, the outer Env and RunID first. The timer list is replaced, not extended, which keeps the
// timings of nested runs apart.
Context Global::LogContext(const Context& ctx, std::string_view name) const {
  auto runLogger = std::make_shared<logging::Logger>(
      Log(ctx).With({{"Env", name}, {"RunID", base::RandLetters(6)}}));
  return WithTimers(WithLog(ctx, std::move(runLogger))).With(kLogEnvKey, SharedEnvName(name));
}

std::string Global::LogEnv(const Context& ctx) const {
  const std::string* env = ctx.Find(kLogEnvKey);
  return env ? *env : std::string();
}

void Global::LogMem(const Context& ctx, std::source_location where) const {
  const logging::Logger& log = Log(ctx);
  // Checked first so that the heap query and the path handling cost nothing at the usual levels.
  if (!log.Enabled(logging::Level::kTrace)) return;
  // The allocator counts no calls, so Mallocs and Frees stay 0.
  const base::HeapStat heap = base::Heap();
  const uint64_t heapAlloc = heap.InUse;
  const uint64_t sys = heap.FromSystem;
  const std::string file = std::filesystem::path(where.file_name()).filename().string();
  log.Trace()
      .Uint("HeapAlloc", heapAlloc)
      .Uint("Mallocs", 0)
      .Uint("Frees", 0)
      .Uint("Sys", sys)
      .Msgf("Memory: Heap: %s Sys: %s @ %s:%d", base::HumanByteSize(heapAlloc),
            base::HumanByteSize(sys), file, static_cast<int64_t>(where.line()));
}

void Global::LoadLoca() {
  auto loca = std::make_shared<loca::Localization>();
  // A new table is installed instead of refilling the old one, so whoever still holds the earlier
  // shared pointer keeps its contents unchanged.
  Loca = loca;
  // The order matters: both files load into one table and the later one wins. With k1 in both, the
  // text from resources.csv is what remains.
  for (const char* name : {"vyro.csv", "resources.csv"}) {
    const std::filesystem::path path = std::filesystem::path(Config.Vyro.Resources) / name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // Taken before the message is put together, since later calls may overwrite errno.
      const std::string reason = std::generic_category().message(errno);
      throw base::Wrap(base::Error("open " + path.string() + ": " + reason),
                       "Unable to open localization file");
    }
    try {
      loca->Load(in);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to read loca");
    }
  }
}

config::URL Global::ExtUrl() const {
  if (!Config.Vyro.ExternalURLParsed) throw base::Panic("vyro.externalURL is not configured");
  return *Config.Vyro.ExternalURLParsed;
}

// The path is joined as it stands, with no slash added: base path "/base" and "/p" give "/base/p".
// It is expected unescaped, because set_path does the percent-encoding and would encode a '%'
// again.
std::string Global::BuildExternalUrl(std::string_view path) const {
  boost::urls::url u(ExtUrl().String());
  u.set_path(std::string(u.path()) + std::string(path));
  return std::string(u.buffer());
}

std::string Global::APIprefix() const { return ExtUrl().String() + "/api/v1"; }

std::string Global::BuildBackendUrl(std::string_view path) const {
  const auto& parsed =
      Config.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed;
  if (!parsed) throw base::Panic("vyro.execserver.callbackBackendInternalURL is not configured");
  boost::urls::url u(parsed->String());
  // Replaces the whole configured path, unlike BuildExternalUrl: "/base" is dropped and
  // "/fileblob/main" stands alone.
  u.set_path(path);
  return std::string(u.buffer());
}

Context WithLog(const Context& ctx, std::shared_ptr<logging::Logger> logger) {
  return ctx.With(kLoggerKey, std::move(logger));
}

Context WithLogEnv(const Context& ctx, std::string name) {
  return ctx.WithValue(kLogEnvKey, std::move(name));
}

// Each call makes an empty list, so contexts derived from the result share it while the parent
// keeps its own.
Context WithTimers(const Context& ctx) {
  return ctx.With(kTimersKey, std::make_shared<timing::Timers>());
}

Context WithIPAddr(const Context& ctx, IPAddr ip) {
  return ctx.WithValue(kIPAddrKey, std::move(ip));
}

Context WithSkipApiErrors(const Context& ctx, bool skip) {
  return ctx.WithValue(kSkipApiErrorsKey, skip);
}

std::string IPAddrStr(const Context& ctx) {
  const IPAddr* ip = ctx.Find(kIPAddrKey);
  if (ip == nullptr || ip->empty()) return {};
  const IPAddr& b = *ip;
  // Large enough for either address family, so the inet_ntop calls below have room for their
  // result.
  char buf[INET6_ADDRSTRLEN];
  if (b.size() == 4) return inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  if (b.size() == 16) {
    // The prefix of an IPv4 address mapped into IPv6. Such an address prints in dotted form, so
    // one client reads the same whichever form its address arrived in.
    static constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b.begin(), b.begin() + 12, kV4Mapped)) {
      return inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
    }
    return inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  // Not an address: its bytes in hexadecimal after a question mark.
  std::string out = "?";
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t c : b) {
    // High half first, two digits a byte: the bytes 1, 2, 3 become "?010203".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool SkipApiErrors(const Context& ctx) {
  const bool* skip = ctx.Find(kSkipApiErrorsKey);
  // Unset and false read the same.
  return skip != nullptr && *skip;
}

namespace {

// By pattern, not by a list of exact names: a parameter that carries a
// secret under a name nobody thought of is masked all the same (and a
// harmless one that looks like a secret as well).
bool IsSecretParam(std::string_view name) {
  static constexpr std::string_view kParts[] = {
      "token",     "secret",  "passwd", "pass", "pw",  "key", "code", "verifier",  "assertion",
      "signature", "session", "auth",   "jwt",  "otp", "pin", "saml", "credential"};
  // Lower-casing first lets ACCESS_TOKEN match "token". The parts match anywhere in the name, so
  // "author" is masked too, through "auth".
  std::string lower = base::AsciiLower(name);
  if (lower.starts_with("x-amz-")) return true;
  for (std::string_view part : kParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string LogQuery(std::string_view rawQuery) {
  std::string err;
  const base::UrlValues values = base::ParseQuery(rawQuery, &err);
  // Only the parser's message is returned, not the raw query, as no parameter could be masked
  // reliably in text that failed to parse.
  if (!err.empty()) return "parse query: " + err;
  std::string out;
  for (const auto& [name, list] : values) {
    const bool secret = IsSecretParam(name);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      base::AppendQueryEscaped(out, name);
      out += '=';
      // The mask is escaped like any value and so appears as %2A%2A%2A. A secret given twice
      // yields two masked pairs, so the number of values stays visible.
      base::AppendQueryEscaped(out, secret ? std::string_view("***") : std::string_view(value));
    }
  }
  return out;
}

}  // namespace vyro::global
