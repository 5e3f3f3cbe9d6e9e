// global: the state that the whole vyro process shares (configuration,
// database handles, localization, logger, search client, storage locations,
// shutdown handler), and the external and internal URL builders. Code that
// only logs, or reads and writes the context values of this package, needs
// no more than core/global/run.h, which does not parse the configuration.
//
// Contract: one Global exists per process (G()). It is written only on the
// start-up thread and during an instance purge, while no request work runs;
// at all other times every thread reads it without a lock. Members that are
// not connected yet are null. Code logs through Log(ctx), which takes the
// run's logger from the context, else the process logger.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "core/global/run.h"
#include "core/logging/log.h"

namespace loca {
class Localization;
}

namespace rowsmith {
class DB;
}
namespace vyro::timing {
class Timers;
}

namespace vyro::global {

struct Global {
  config::Config Config;
  // The main database handle and, on PostgreSQL, the small second one used
  // by the id sequences; set when the database is connected.
  std::shared_ptr<::rowsmith::DB> DB;
  std::shared_ptr<::rowsmith::DB> DB2;
  // The localization table; set by LoadLoca.
  std::shared_ptr<loca::Localization> Loca;
  // The process logger and the writer it was built on.
  logging::Logger Logger = DefaultLogger();
  std::shared_ptr<logging::LogWriter> LogWriter;

  // Process-wide values owned by packages above this one (the storage
  // locations, the search client, ...), each under its package's key. Set
  // on the start-up thread (or during an instance purge), read by all.
  template <class T>
  std::shared_ptr<T> Find(const Key<T>& key) const {
    if (key.Index() >= values_.size()) return nullptr;
    return std::static_pointer_cast<T>(values_[key.Index()]);
  }
  template <class T>
  void Set(const Key<T>& key, std::shared_ptr<T> value) {
    if (values_.size() <= key.Index()) values_.resize(key.Index() + 1);
    values_[key.Index()] = std::move(value);
  }

  // The run's logger from the context, else the process logger; the
  // reference stays valid while the context (or this record) lives.
  const logging::Logger& Log(const Context& ctx) const;
  // A context with a run logger derived from the context's logger (else the
  // process logger) that adds "Env" = name and "RunID" = 6 random letters,
  // a new empty timer list, and the name as the context's environment name.
  Context LogContext(const Context& ctx, std::string_view name) const;
  // The environment name stored by LogContext or WithLogEnv, or empty.
  std::string LogEnv(const Context& ctx) const;
  // At trace level only: one line with the process's memory use and the
  // caller's file and line.
  void LogMem(const Context& ctx,
              std::source_location where = std::source_location::current()) const;
  // Replaces Loca with the tables "vyro.csv" and "resources.csv" of the
  // resources directory (missing files are skipped). Throws "Unable to open
  // localization file: ..." or "Unable to read loca: ...".
  void LoadLoca();

  // A copy of the parsed externalURL. Requires it (webapp or API on).
  config::URL ExtUrl() const;
  // The external URL with the path appended to its path.
  std::string BuildExternalUrl(std::string_view path) const;
  // The external URL followed by "/api/v1".
  std::string APIprefix() const;
  // The backend callback URL with its path replaced by the path. Requires
  // it (API on).
  std::string BuildBackendUrl(std::string_view path) const;

  // The logger used until start-up sets one: console lines on standard
  // error at level info.
  static logging::Logger DefaultLogger();

 private:
  std::vector<std::shared_ptr<void>> values_;
};

// The process-wide state.
Global& G();

}  // namespace vyro::global
