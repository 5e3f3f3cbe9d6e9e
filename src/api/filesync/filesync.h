// filesync: a recipe resolved for one file into the one exec definition a
// job is made from, and the decisions that upload, remote files and resync
// take from the produce configuration (class, extension and size limit of
// a file name; the "original" version of a file).
//
// Contract: runs in its caller's task; the recipes, cookbooks and the
// produce configuration of the context's base configuration are only read.
// Resolution writes only the placeholder set it is given (the two
// "%_exec.*" entries), which must not be shared with another task
// resolving at the same time. Failures throw base::Error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "api/fileexec/fileexec.h"
#include "base/error.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}
namespace http::client {
struct Header;
}
namespace vyro::baseconfig {
struct File;
class FileList;
}
namespace vyro::filesync {

// "No exec found to produce": no exec of the recipe matches. Callers tell
// it by its type (IsNoExecFound), also through wrapping; ErrNoExecFound is
// the one value, made once.
class NoExecFoundError : public base::ErrorBase<NoExecFoundError> {
 public:
  using ErrorBase::ErrorBase;
};
const NoExecFoundError& ErrNoExecFound();
bool IsNoExecFound(const std::exception& e);

// The recipe named by the version configuration (from the context's base
// configuration) fills the set with the version's parameters and is
// resolved (createExec). Throws "Recipe not found %q" (recipe nullptr),
// "Error filling replacers from recipe %q: ...", "Error create exec: ...",
// "No command matches for recipe: %q", "Extension not set in command
// declaration: %q". The recipe found is also given to recipeOut (when not
// null) before any later failure, so that callers can report it.
struct ProduceExec {
  fileexec::Exec Exec;
  const baseconfig::Recipe* Recipe = nullptr;
};
ProduceExec CreateProduceExec(const global::Context& ctx, baseconfig::VersionReplacer& repl,
                              const baseconfig::ProduceVersionConfig& version,
                              const baseconfig::Recipe** recipeOut = nullptr);

// The first exec of the recipe whose conditions hold, with the commands
// and arguments whose conditions hold, placeholders replaced, and each
// command's output kind settled ("http", or "s3" for an address on the
// endpoint of a connected S3 location). Adds "%_exec.GOOS%" and
// "%_exec.GOARCH%" to repl. Throws ErrNoExecFound, "Exec.Commands is
// empty: %s Exec #%d ", "Unable to match exec service: ...", "Unable to
// match exec service command: ...", "Unable to match command parameter.:
// ...". objectId and watermark are carried for the callers.
fileexec::Exec createExec(const global::Context& ctx, const baseconfig::Recipe& recipe,
                          base::Replacer& repl, int64_t objectId = 0,
                          const baseconfig::File* watermark = nullptr);

// One argument resolved: none when its own condition does not hold; else
// a new argument of its kind, replaced by the first of its alternatives
// that resolves. Throws "Unknown arg type: %q".
std::optional<fileexec::Arg> getExecArg(const base::Replacer& repl, const fileexec::Arg& arg);

// Class, extension and size limit of a file name (trimmed): the class's
// limit, else the configuration's. Throws verrors UxoEmptyFilename (an
// empty name, or "." and the extension found), UxoInvalidFilename (no
// extension), and "Filetype \"%s\" is unknown and not allowed" for class
// "unknown" unless unknown types are allowed; that failure still carries
// the class, the extension and the limit (UnknownFiletype).
struct ClassExtensionMaxSize {
  std::string Class;
  std::string Extension;
  int64_t MaxSize = 0;
};
class UnknownFiletype : public base::Error {
 public:
  UnknownFiletype(std::string message, ClassExtensionMaxSize found)
      : base::Error(std::move(message)), Found(std::move(found)) {}
  ClassExtensionMaxSize Found;
};
ClassExtensionMaxSize CompileClassExtensionMaxSize(const global::Context& ctx,
                                                   std::string_view filename);

// The version configuration named "original" for the file: the first such
// entry to produce for its class and extension, when the class lists the
// extension among its upload extensions; else none.
std::optional<baseconfig::ProduceVersionConfig> getOriginalProduceConfig(
    const global::Context& ctx, const baseconfig::File& file);

// Puts the files back into processing in the caller's write transaction:
// each gets the status and file-queue action its kind calls for (an
// original by its produce options, remote address and "original" version;
// a produced version "produce"), an empty status message and no metadata,
// is saved, and all queue rows (priority background) are inserted at the
// end. An uploaded version is skipped (logged). Throws "Unable to produce
// original for file with leave = true", the save's failure and "Re-sync
// files queuing failed: ..."; the caller's rollback undoes the saves.
void Resync(database::Tx& tx, const baseconfig::FileList& files);

// Asks the file's remote address with HEAD (redirects followed, each hop
// checked) whether the file is there; completes its Filename and takes its
// Filesize from Content-Length. Only "http" and "https" addresses whose
// hosts resolve to no loopback, link-local, unspecified or multicast
// address and to none of the system's own listeners are asked, and the peer
// that answered is checked the same way ("address not allowed"). Throws
// verrors UxoRputError, UxoEmptyFilename and UxoRputErrorContentLength.
void CheckRemoteFile(const global::Context& ctx, baseconfig::File& file);

// The addresses ("host:port") of the system's own listeners, refused by
// CheckRemoteFile. Set at start-up, before requests run.
void SetOwnListenerAddresses(std::vector<std::string> addresses);

// The download's name: the "filename" of Content-Disposition, else the last
// element of the path when it has a dot, else that element with the last
// extension the MIME table lists for Content-Type. Throws "Could not get
// extension for content type: <cause>" and "No Content-Type in Header".
std::string GetFilenameFromHeader(const std::vector<http::client::Header>& headers,
                                  std::string_view path);

}  // namespace vyro::filesync
