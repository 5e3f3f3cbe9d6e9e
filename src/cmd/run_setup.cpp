/*
 * Prepares a backup or restore run: it points the logging at standard error or a file, picks and
 * orders the tables, and makes the target directory. setLogger replaces the process logger, so it
 * belongs before the functions that log. The expression from compileInclude goes through getTables
 * to skipTable, where a null pointer lets every table through. Failures are thrown as errors that
 * name the path or the expression.
 */
#include "cmd/run_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <re2/re2.h>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/text_color.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"

namespace vyro::cmd {
namespace {

namespace fs = std::filesystem;

// The run's log file; open until the program ends.
std::ofstream* logFile = nullptr;

// Makes the folders of the path that are missing with the mode; those that
// exist keep theirs.
void makeFolders(const fs::path& dir, mode_t mode) {
  // Grows the path part by part, so "a/b/c" tries "a", "a/b" and "a/b/c". Trying mkdir and
  // accepting EEXIST, instead of checking first, also copes with a folder that another process
  // makes in between.
  fs::path at;
  for (const fs::path& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) {
      throw base::Error(base::Sprintf("mkdir %s: %s", at.string(), std::strerror(errno)));
    }
  }
}

// Handed to the logging as the step before a fatal exit; it does nothing while no log file is set.
void closeLogFile() {
  if (logFile != nullptr) logFile->flush();
  if (logFile != nullptr) logFile->close();
}

}  // namespace

global::Context setLogger(const global::Context& ctx, const BackupRestoreParams& p) {
  global::Global& g = global::G();
  // The verbose switch affects the process logger only; the context loggers below stay at debug.
  const logging::Level level = p.Common.Verbose ? logging::Level::kDebug : logging::Level::kInfo;
  if (p.LogFile.empty()) {
    g.Logger = logging::Logger(logging::NewStderrWriter(), level);
    const auto ctxWriter =
        logging::NewConsoleWriter(std::cerr, logging::ConsoleOptions{.timeFormat = "15:04:05"});
    return global::WithLog(ctx,
                           std::make_shared<logging::Logger>(ctxWriter, logging::Level::kDebug));
  }
  const fs::path file(p.LogFile);
  // A bare name such as "run.log" has no parent path, so there is no folder to make.
  if (file.has_parent_path()) makeFolders(file.parent_path(), 0700);
  // Static, because the writers and logFile refer to this stream long after the function has
  // returned. A second call closes it before opening the new file.
  static std::ofstream out;
  if (out.is_open()) out.close();
  // A file stream cannot set permissions, so open() creates the file with 0600 and, with purge,
  // empties it. The descriptor is then closed and the stream opens the file for appending, which
  // keeps what is there. An existing file keeps its mode.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | (p.Purge ? O_TRUNC : O_APPEND), 0600);
  if (fd < 0) throw base::Error(base::Sprintf("open %s: %s", file.string(), std::strerror(errno)));
  ::close(fd);
  out.open(file, std::ios::out | std::ios::app);
  if (!out) throw base::Error(base::Sprintf("open %s: failed", file.string()));
  logFile = &out;
  logging::SetBeforeFatalExit(closeLogFile);
  base::SetColor(base::ColorFormatter(false));
  // A temporary logger on standard error, so the user still sees on the console where the output
  // goes before the process logger is switched to the file.
  logging::Logger(logging::NewStderrWriter(), level)
      .Info()
      .Msgf("Sending output to %q", file.string());
  const logging::ConsoleOptions options{.timeFormat = "2006-01-02 15:04:05", .noColor = true};
  const auto writer = logging::NewConsoleWriter(out, options);
  g.Logger = logging::Logger(writer, level);
  return global::WithLog(ctx, std::make_shared<logging::Logger>(writer, logging::Level::kDebug));
}

std::shared_ptr<const re2::RE2> compileInclude(std::string_view include) {
  if (include.empty()) return nullptr;
  re2::RE2::Options o;
  // Keeps RE2 from logging the bad expression itself; the thrown error carries its message
  // instead.
  o.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(include, o);
  if (!re->ok()) {
    throw base::Error(base::Sprintf("Invalid --include expression %q: %s", include, re->error()));
  }
  return re;
}

bool skipTable(std::string_view name, const re2::RE2* include, std::string_view includeText) {
  if (include == nullptr) return false;
  if (re2::RE2::PartialMatch(name, *include)) return false;
  const base::ColorFormatter& c = base::Color();
  global::Log({}).Info().Msgf("Skipping objecttype: %s, not matching: \"%s\"", c.Magenta(name),
                              c.Yellow(includeText));
  return true;
}

// The filter runs after the ordering, so links through a left-out table still count: if A depends
// on B and B on C, leaving out B still puts C before A. The returned pointers belong to the data
// model, which has to outlive the list.
std::vector<const datamodel::Table*> getTables(const client::Datamodel& dm, const re2::RE2* include,
                                               std::string_view includeText) {
  std::vector<datamodel::Table*> tables;
  for (const auto& t : dm.Model->Tables) tables.push_back(t.get());
  const auto [ordered, rest] = datamodel::OrderTablesByDependency(tables);
  std::vector<const datamodel::Table*> out;
  for (const auto* list : {&ordered, &rest}) {
    for (const datamodel::Table* t : *list) {
      if (!skipTable(t->Name, include, includeText)) out.push_back(t);
    }
  }
  return out;
}

void requireTargetDir(const std::string& dir, bool purge) {
  std::error_code ec;
  if (purge) {
    // Removing a directory that does not exist is no error for remove_all, so purge also works for
    // a new target.
    fs::remove_all(dir, ec);
    if (ec) {
      throw base::Wrap(base::Error(ec.message()),
                       base::Sprintf("Unable to remove target directory %q", dir));
    }
    global::Log({}).Warn().Msgf("Removed target directory: \"%s\".", dir);
  } else if (fs::exists(dir, ec)) {
    throw base::Error(base::Sprintf(
        "Unable to use target dir: %q. Target exists. Use --purge to overwrite.", dir));
  }
  // Adds the target directory to an mkdir error, which by itself names just the folder that
  // failed.
  base::WithContext(base::Sprintf("Unable to create target directory %q", dir),
                    [&] { makeFolders(dir, 0700); });
  global::Log({}).Info().Msgf("Created target directory: \"%s\".", dir);
}

}  // namespace vyro::cmd
