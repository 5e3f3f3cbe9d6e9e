#include "api/filesync/filesync.h"

#include <memory>

#include <boost/url/parse.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/catalogue.h"
#include "storage/location.h"

namespace vyro::filesync {

namespace {

// The operating system and processor the server was built for, as lower
// case names.
constexpr const char* kGOOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif
constexpr const char* kGOARCH =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

const baseconfig::BaseConfig& baseConfigOf(const global::Context& ctx) {
  return ctx.Get(baseconfig::kBaseConfigKey);
}

// The host (and port) of an address, empty when it does not parse.
std::string hostPort(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return "";
  std::string host(parsed->encoded_host());
  if (parsed->has_port()) host += ":" + std::string(parsed->port());
  return host;
}

bool onS3Endpoint(std::string_view address) {
  const std::string host = hostPort(address);
  if (host.empty()) return false;
  const auto locations = storage::StorageLocations().Snapshot();
  if (!locations) return false;
  for (const auto& loc : *locations) {
    if (loc == nullptr || loc->Kind != "s3" || !loc->Config.S3) continue;
    if (loc->Config.S3->Endpoint == host) return true;
  }
  return false;
}

fileexec::ArgFile replaceFile(const base::Replacer& repl, const fileexec::ArgFile& f) {
  fileexec::ArgFile out;
  out.Url = repl.Replace(f.Url);
  if (out.Url.starts_with("s3:")) out.Url.erase(0, 3);
  out.Name = repl.Replace(f.Name);
  out.Cache = f.Cache;
  out.Suffix = f.Suffix;
  return out;
}

// The argument of its own kind, without looking at its condition or its
// alternatives.
fileexec::Arg buildArg(const base::Replacer& repl, const fileexec::Arg& arg) {
  fileexec::Arg out;
  out.Type = arg.Type;
  if (arg.Type == "param") {
    out.Key = repl.Replace(arg.Key);
    out.Value = repl.Replace(arg.Value);
  } else if (arg.Type == "value" || arg.Type == "int") {
    out.Value = repl.Replace(arg.Value);
    fileexec::ResolveInt(out);
  } else if (arg.Type == "file_in" || arg.Type == "file_out") {
    if (arg.File) out.File = replaceFile(repl, *arg.File);
  } else if (arg.Type == "metadata" || arg.Type == "progress") {
    out.File = arg.File;
  } else {
    throw base::Error(base::Sprintf("Unknown arg type: %q", arg.Type));
  }
  return out;
}

bool matches(const fileexec::CommandMatch& m, const base::Replacer& repl, const char* context) {
  return base::WithContext(context, [&] { return m.Matches(repl); });
}

}  // namespace

const NoExecFoundError& ErrNoExecFound() {
  static const NoExecFoundError kErr("No exec found to produce");
  return kErr;
}

bool IsNoExecFound(const std::exception& e) {
  const auto* err = dynamic_cast<const base::Error*>(&e);
  return err != nullptr && base::As<NoExecFoundError>(*err) != nullptr;
}

std::optional<fileexec::Arg> getExecArg(const base::Replacer& repl, const fileexec::Arg& arg) {
  if (arg.Match && !matches(*arg.Match, repl, "Unable to match command parameter.")) {
    return std::nullopt;
  }
  fileexec::Arg out = buildArg(repl, arg);
  for (const fileexec::Arg& alt : arg.Select) {
    if (std::optional<fileexec::Arg> chosen = getExecArg(repl, alt)) return chosen;
  }
  return out;
}

fileexec::Exec createExec(const global::Context& ctx, const baseconfig::Recipe& recipe,
                          base::Replacer& repl, int64_t, const baseconfig::File*) {
  repl.Set("%_exec.GOOS%", kGOOS);
  repl.Set("%_exec.GOARCH%", kGOARCH);
  for (size_t i = 0; i < recipe.Execs.size(); ++i) {
    const fileexec::Exec& e = recipe.Execs[i];
    if (!matches(e.Match, repl, "Unable to match exec service")) {
      global::Log(ctx).Trace().Msgf("Recipe %q: Skipping exec %d, not matching", recipe.RecipeName,
                                    int64_t(i));
      continue;
    }
    if (!e.Commands || e.Commands->empty()) {
      throw base::Error(
          base::Sprintf("Exec.Commands is empty: %s Exec #%d ", recipe.RecipeName, int64_t(i)));
    }
    fileexec::Exec out;
    out.Service = e.Service;
    out.TimeoutSec = e.TimeoutSec;
    out.Extension = repl.Replace(e.Extension);
    out.Commands.emplace();
    for (const fileexec::Command& c : *e.Commands) {
      if (!matches(c.Match, repl, "Unable to match exec service command")) continue;
      fileexec::Command rc;
      rc.Prog = c.Prog;
      rc.TimeoutSec = c.TimeoutSec;
      rc.Stdin.Type = repl.Replace(c.Stdin.Type);
      if (rc.Stdin.Type != "body") {
        std::string address = repl.Replace(c.Stdin.URL);
        if (!address.empty()) rc.Stdin.URL = std::move(address);
      }
      rc.Stdout.Type = repl.Replace(c.Stdout.Type);
      rc.Stdout.File = repl.Replace(c.Stdout.File);
      if (rc.Stdout.Type != "file" && rc.Stdout.Type != "body" && !c.Stdout.URL.empty()) {
        rc.Stdout.URL = repl.Replace(c.Stdout.URL);
        rc.Stdout.Type = onS3Endpoint(rc.Stdout.URL) ? "s3" : "http";
      }
      if (c.Args) {
        rc.Args.emplace();
        for (const fileexec::Arg& a : *c.Args) {
          std::optional<fileexec::Arg> resolved = base::WithContext(
              "Unable to match command parameter.", [&] { return getExecArg(repl, a); });
          if (resolved) rc.Args->push_back(std::move(*resolved));
        }
      }
      out.Commands->push_back(std::move(rc));
    }
    return out;
  }
  throw ErrNoExecFound();
}

ProduceExec CreateProduceExec(const global::Context& ctx, baseconfig::VersionReplacer& repl,
                              const baseconfig::ProduceVersionConfig& version,
                              const baseconfig::Recipe** recipeOut) {
  const baseconfig::BaseConfig& bc = baseConfigOf(ctx);
  const baseconfig::Recipe* recipe =
      bc.Cookbooks ? bc.Cookbooks->Recipe(version.Base.RecipeName) : nullptr;
  if (recipe == nullptr) {
    throw base::Error(base::Sprintf("Recipe not found %q", version.Base.RecipeName.Text()));
  }
  if (recipeOut != nullptr) *recipeOut = recipe;
  base::WithContext(base::Sprintf("Error filling replacers from recipe %q", recipe->RecipeName),
                    [&] { recipe->Replace(repl, version.Base.Params); });
  ProduceExec out{.Recipe = recipe};
  out.Exec = base::WithContext("Error create exec", [&] {
    return createExec(ctx, *recipe, repl, repl.ObjectId, repl.Watermark.get());
  });
  if (out.Exec.Service.empty()) {
    throw base::Error(base::Sprintf("No command matches for recipe: %q", recipe->Name));
  }
  if (out.Exec.Extension.empty()) {
    throw base::Error(base::Sprintf("Extension not set in command declaration: %q",
                                    version.Base.RecipeName.Text()));
  }
  return out;
}

ClassExtensionMaxSize CompileClassExtensionMaxSize(const global::Context& ctx,
                                                   std::string_view filename) {
  const std::string name(base::TrimSpace(filename));
  const baseconfig::BaseConfig& bc = baseConfigOf(ctx);
  static const baseconfig::ProduceConfig kNone;
  const baseconfig::ProduceConfig& pc = bc.ProduceConfigCompiled ? *bc.ProduceConfigCompiled : kNone;
  const baseconfig::FileClass found = pc.ClassExtension(name);
  if (name.empty() || name == "." + found.Extension) throw verrors::UxoEmptyFilename();
  if (found.Extension.empty()) throw verrors::UxoInvalidFilename().Filename(name);
  ClassExtensionMaxSize out{found.Class, found.Extension, int64_t(found.MaxFilesize.Bytes())};
  if (out.MaxSize == 0) out.MaxSize = int64_t(pc.UploadMaxFilesize.Bytes());
  if (out.Class == "unknown" && !pc.UploadAllowUnknown) {
    throw UnknownFiletype(
        base::Sprintf("Filetype \"%s\" is unknown and not allowed", out.Extension), out);
  }
  return out;
}

std::optional<baseconfig::ProduceVersionConfig> getOriginalProduceConfig(
    const global::Context& ctx, const baseconfig::File& file) {
  const baseconfig::BaseConfig& bc = baseConfigOf(ctx);
  if (!bc.ProduceConfigCompiled) return std::nullopt;
  const baseconfig::ProduceConfig& pc = *bc.ProduceConfigCompiled;
  const baseconfig::FileClass found = pc.ClassExtension(base::TrimSpace(file.Filename));
  if (found.Class == "unknown") return std::nullopt;
  const std::optional<baseconfig::ClassProduceConfig> cls =
      pc.ProduceClass(ctx, found.Class, found.Extension);
  const baseconfig::ProduceVersionConfigs versions = baseconfig::ClassProduceConfig::ProduceVersions(
      ctx, cls ? &*cls : nullptr, found.Extension);
  if (const baseconfig::ProduceVersionConfig* v = versions.ByName("original")) return *v;
  return std::nullopt;
}

}  // namespace vyro::filesync
