// inspectapi backup directory: the pages of the configured backup
// directory ("/inspect/backup/"), the instance information they and the
// run starter use as defaults, the form that starts backup and restore
// runs as child processes of this program, takes uploads and restores a
// database dump, and the runs themselves with their run logs.
//
// Contract: a run's child process belongs to a background task; the
// registry of running runs (api/utils) holds one entry per backup name
// from the reservation until the child has ended and its output is in the
// run log. Passwords and client secrets reach a child through its
// environment only (VYROCTL_PASSWORD, VYROCTL_CLIENT_SECRET,
// VYROCTL_SERVER_PASSWORD for the URL's user, PGPASSWORD),
// and every command line logged or written is masked. Every backup name
// and file name taken from a request is one plain folder or file name.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "api/utils/backups.h"
#include "server/inspectapi/inspect.h"

namespace vyro::inspectapi {

// The configured backup directory; empty when none is configured.
std::string BackupDir();

// This instance as the defaults of a run that backs it up or restores it.
struct instanceInfo {
  std::string Name;
  std::string Url;
  std::string Login;
  std::string Password;
  std::string DBdriver;
  std::string ClientId;
  std::string ClientSecret;
  boost::json::object Json() const;
};
// With mask, the URL's basic-auth password, Password and ClientSecret read
// "***".
instanceInfo InstanceInfo(const global::Context& ctx, bool mask);

// The backup pages: "/backup/" (the list; a POST of its forms with
// "delete" or "stop" in the query deletes a folder or stops its run; a GET
// only shows the page), "/backup/{name}/" and "/backup/{name}/{file}/"
// ("raw=true" sends the file itself, "offset" from its start or, negative,
// from its end; gzip files decompressed). "zip" in the query downloads a
// folder as a ZIP archive.
Page ApiBackup(http::ResponseWriter& w, http::Request& req, const global::Context& ctx,
               database::Tx* tx, const base::UrlValues& form, const std::string& path0,
               const std::string& path1, const std::string& path2);

// POST "/backup": the actions "Backup", "Restore", "Upload" and
// "RestoreDB" of the pages' form.
void inspectBackupPOST(const Hooks& h, const global::Context& ctx, http::Request& req,
                       http::ResponseWriter& w);

// ---- runs ------------------------------------------------------------------
// The command line as text with the password, the client secret and the
// password of the URL's user information replaced by "***".
std::string MaskedCommandLine(std::string_view exe, const std::vector<std::string>& args,
                              const utils::BackupOpts& opts);
// The argument lists of the backup and the restore child (without the
// secrets, which go through the environment).
std::vector<std::string> BackupArgs(const utils::BackupOpts& opts);
std::vector<std::string> RestoreArgs(const utils::BackupOpts& opts);
// The name, or the next numbered one while a backup of that name exists.
std::string FreeBackupName(std::string name, const utils::Backups& backups);

// Runs this program with args in the backup directory for opts.Name and
// appends its output and outcome to the run log; throws only when the
// child could not be set up. A stop request of the task stops the child.
void runVyroCLI(const global::Context& ctx, const std::vector<std::string>& args,
                const utils::BackupOpts& opts, std::stop_token stop = {});
void apiBackupStart(const global::Context& ctx, utils::BackupOpts opts, std::stop_token stop = {});
void apiRestoreStart(const global::Context& ctx, utils::BackupOpts opts, std::stop_token stop = {});
// Appends the line and a line feed to the file (created 0644) and logs it;
// a failure is logged "Error appending to %q" only.
void appendToLog(const global::Context& ctx, const std::string& path, std::string_view line);

// The restore step of the purge: the backup's dump through gzip into psql.
std::function<void()> setupDBCallbackRestore(const global::Context& ctx,
                                             const utils::Backup& backup);
// Purges the instance with that step, then raises the cache id and
// reindexes with the front end blocked; the outcome is logged.
void apiRestoreDBStart(const Hooks& h, const utils::Backup& backup);

// The connection text without its password, and the password (for
// PGPASSWORD); key=value and URL forms.
std::pair<std::string, std::string> SplitDSNPassword(std::string_view dsn);

}  // namespace vyro::inspectapi
