#include "core/config/config.h"
#include "core/config/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"
#include "fields/env.h"
#include "fields/yaml.h"
#include "json/codec.h"

namespace vyro::config {

namespace fs = std::filesystem;
namespace {

// The member Vyro of Config: ConfigVyro with the registered sections, whose
// shape changes when a section registers.
class VyroAccess final : public fields::FieldAccess {
 public:
  void* Get(void* config) const override { return config; }
  const void* Get(const void* config) const override { return config; }
  void Copy(void* dst, const void* src) const override {
    for (const fields::FieldInfo& f : VyroShape().Record()->Fields()) f.Copy(dst, src);
  }
  const fields::Shape& MemberShape() const override { return VyroShape(); }
};

}  // namespace

const fields::RecordType& Config::AssembledTable() {
  using T = Config;
  static const auto table = fields::MakeRecordType<T>({
      fields::FieldInfo("Vyro", "vyro", true, std::make_shared<VyroAccess>()),
      fields::PrivateField("cfgFile", &T::cfgFile_),
  });
  return table;
}

boost::json::value ConfigToJson(const Config& config) {
  boost::json::object vyro = json::Encode(config.Vyro).as_object();
  for (const SectionBase* s : RegisteredSections()) {
    // Sections are sorted by path: a section's parent object is there
    // before the sections inside it.
    boost::json::object* at = &vyro;
    std::string_view path = s->Name();
    for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
      boost::json::value& step = (*at)[path.substr(0, dot)];
      if (!step.is_object()) step.emplace_object();
      at = &step.as_object();
      path.remove_prefix(dot + 1);
    }
    boost::json::value encoded = s->ToJson(config.Sections().Get(*s));
    boost::json::value& slot = (*at)[path];
    if (slot.is_object() && encoded.is_object()) {
      // Sections inside this one were placed first (a shorter path sorts
      // first, so this happens only for groups without a section).
      for (auto& kv : slot.as_object()) encoded.as_object()[kv.key()] = kv.value();
    }
    slot = std::move(encoded);
  }
  boost::json::object out;
  out["Vyro"] = std::move(vyro);
  return out;
}

// ---- loading ----------------------------------------------------------------

namespace {

std::string Q(std::string_view s) { return base::Sprintf("%q", s); }

[[noreturn]] void Fail(std::string message) { throw base::Error(std::move(message)); }

[[noreturn]] void FailWrap(const std::exception& cause, std::string context) {
  throw base::Wrap(cause, std::move(context));
}

std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$|?*+()[]{}\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

using MemberPath = std::vector<PathPart>;

// Whether a name of the override map designates the member: its parts,
// split at sep, begin with the member's path (parts after a leaf are
// ignored by the writer, so they still designate it).
bool Designated(const fields::EnvMap& overrides, std::string_view sep, const MemberPath& path) {
  for (const auto& [name, value] : overrides) {
    std::vector<std::string_view> parts;
    std::string_view rest = name;
    for (size_t pos = rest.find(sep); pos != std::string_view::npos; pos = rest.find(sep)) {
      parts.push_back(rest.substr(0, pos));
      rest.remove_prefix(pos + sep.size());
    }
    parts.push_back(rest);
    if (parts.size() < path.size()) continue;
    bool match = true;
    for (size_t i = 0; i < path.size() && match; ++i) {
      match = path[i].mapKey ? parts[i] == path[i].text : Upper(parts[i]) == Upper(path[i].text);
    }
    if (match) return true;
  }
  return false;
}

// The file's bytes; failures read "open <path>: <reason>" or "read ...".
std::string ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path + ": " + std::generic_category().message(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      Fail("read " + path + ": " + std::generic_category().message(err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string PlatformTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

}  // namespace

class Loading::Resolver {
 public:
  Resolver(const fields::EnvMap& env, const fields::EnvMap& settings, fs::path workDir,
           fs::path cfgDir)
      : env_(env), settings_(settings), workDir_(std::move(workDir)), cfgDir_(std::move(cfgDir)) {}

  // The path rule for the member at path below Vyro.
  std::string Resolve(const std::string& value, MemberPath path) const {
    if (value.empty() || fs::path(value).is_absolute()) return value;
    path.insert(path.begin(), PathPart{"Vyro"});
    const bool overridden = Designated(env_, "_", path) || Designated(settings_, ".", path);
    return base::FilepathAbs((overridden ? workDir_ : cfgDir_).string(), value);
  }

 private:
  const fields::EnvMap& env_;
  const fields::EnvMap& settings_;
  fs::path workDir_;
  fs::path cfgDir_;
};

std::string Loading::ResolvePath(const std::string& value,
                                 std::initializer_list<PathPart> path) const {
  MemberPath full;
  std::string_view rest = sectionName_;
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    full.push_back(PathPart{rest.substr(0, dot)});
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  full.insert(full.end(), path.begin(), path.end());
  return resolver_.Resolve(value, std::move(full));
}

std::string Loading::AbsPathExecutable(const std::string& p) {
  if (fs::path(p).is_absolute()) return p;
  try {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    return base::FilepathAbs(fs::absolute(exe.parent_path()).string(), p);
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to get path of executable");
  }
}

namespace {

// The external URL, every section's Early check, the other members of
// ConfigVyro, then every section's Defaults and then every section's Check:
// the first failing check ends the load, so that a start without listeners
// or name says so before any complaint about the values it would use.
void SetDefaults(Config& c, const fields::EnvMap& env, const fields::EnvMap& settings) {
  ConfigVyro& v = c.Vyro;
  if (!v.ExternalURL.empty()) {
    try {
      v.ExternalURLParsed = URL::Parse(v.ExternalURL);
    } catch (const std::exception& e) {
      FailWrap(e, "Config.SetDefaults: vyro.externalURL " + Q(MaskURLPassword(v.ExternalURL)));
    }
  }
  const std::vector<const SectionBase*> sections = RegisteredSections();
  for (const SectionBase* s : sections) s->RunEarly(c);
  if (v.Resources.empty()) v.Resources = Loading::AbsPathExecutable("resources");
  if (!v.EncryptionKey.empty() && v.EncryptionKey.size() != 32) {
    Fail(base::Sprintf("vyro.encryptionKey must be 32 bytes long, if set. Current length is %d",
                       v.EncryptionKey.size()));
  }
  if (!v.URLSigningKey.empty() && v.URLSigningKey.size() < kMinURLSigningKey) {
    Fail(base::Sprintf(
        "vyro.urlSigningKey must be at least %d bytes long, if set. Current length is %d",
        kMinURLSigningKey, v.URLSigningKey.size()));
  }

  fs::path workDir;
  try {
    workDir = fs::current_path();
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to get workdir while reading config " + Q(c.CfgFile()));
  }
  fs::path cfgDir = fs::path(c.CfgFile()).parent_path();
  cfgDir = cfgDir.is_absolute() ? cfgDir : workDir / cfgDir;
  cfgDir = cfgDir.lexically_normal();
  const Loading::Resolver paths(env, settings, workDir, cfgDir);
  const auto vyroPath = [&](const std::string& value, const char* member) {
    return paths.Resolve(value, {{member}});
  };
  if (v.TempDir.empty()) v.TempDir = PlatformTempDir();
  v.TempDir = vyroPath(v.TempDir, "TempDir");
  v.Resources = vyroPath(v.Resources, "Resources");

  for (const SectionBase* s : sections) {
    Loading loading(c, paths, s->Name());
    s->RunDefaults(c.Sections().Get(*s), loading);
  }
  for (const SectionBase* s : sections) s->RunCheck(c);
}

}  // namespace

Config ParseConfig(std::string_view path, std::string_view yaml,
                   std::span<const std::string> settings, std::string_view prefix) {
  Config c;
  c.cfgFile_ = std::string(path);
  std::vector<std::string> unknownKeys;
  try {
    fields::YamlIntoRecord(yaml, c, &unknownKeys);
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to unmarshal config");
  }
  // A key that names no setting is refused like an unknown override: a
  // mistyped key would otherwise leave the default in force without a word.
  if (!unknownKeys.empty()) {
    std::string names;
    for (const std::string& key : unknownKeys) names += (names.empty() ? "" : ", ") + Q(key);
    Fail(base::Sprintf("Unable to unmarshal config: %s %s no setting", names,
                       unknownKeys.size() == 1 ? "names" : "name"));
  }

  // The prefix is anchored at the start of the name, so that a variable
  // such as OLDVYRO_NAME is not taken for VYRO_NAME.
  fields::EnvMap env = fields::GetEnv("^(" + RegexEscape(prefix) + ".*)");
  if (prefix != "VYRO_") {
    fields::EnvMap renamed;
    for (auto& [name, value] : env) renamed["VYRO_" + name.substr(prefix.size())] = value;
    env = std::move(renamed);
  }
  // An override that names no setting is refused: a mistyped name would
  // otherwise leave the file's value in force without a word.
  const fields::NameMapper upper = [](std::string_view s) { return Upper(s); };
  std::vector<std::string> unknown;
  try {
    unknown = fields::SetInStruct(env, "_", upper, c);
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to read environment into config");
  }
  if (!unknown.empty()) {
    const std::string variable = std::string(prefix) + unknown.front().substr(5);
    Fail(base::Sprintf(
        "Unable to read environment into config: the environment variable %s names no setting",
        variable));
  }
  const fields::EnvMap sets = fields::MapValues(settings, "");
  try {
    unknown = fields::SetInStruct(sets, ".", upper, c);
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to read environment into config");
  }
  if (!unknown.empty()) {
    Fail(base::Sprintf(
        "Unable to read environment into config: --set %q names no setting (setting paths begin "
        "with \"vyro.\")",
        unknown.front()));
  }
  try {
    SetDefaults(c, env, sets);
  } catch (const std::exception& e) {
    FailWrap(e, "Error setting default for config");
  }
  return c;
}

Config LoadConfig(std::string_view path, std::span<const std::string> settings,
                  std::string_view prefix) {
  std::string content;
  try {
    content = ReadWholeFile(std::string(path));
  } catch (const std::exception& e) {
    FailWrap(e, "Unable to read config file " + Q(path));
  }
  return ParseConfig(path, content, settings, prefix);
}

}  // namespace vyro::config
