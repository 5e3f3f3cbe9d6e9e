// The start-up configuration: the record read from vyro.yml (top-level key
// "vyro"), overridden by environment variables with a prefix and by
// path=value settings, completed with defaults and checked.
//
// Contract: LoadConfig runs once on the start-up thread; afterwards the
// record is only read, by any thread, without a lock. Config.Vyro holds the
// members that belong to the process as a whole; every other part is a
// section that its package registers (core/config/section.h) and reads with
// cfg.Section(kItsSection). Every record publishes a field table
// (fields/fields.h): declared names are matched by environment variables
// and settings (upper-cased), keys by the YAML file. Members marked
// "derived" are set by the loader and never read from the file or from
// overrides. RemoveSensitiveInformation gives the copy that may be shown or
// logged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/config/section.h"
#include "core/config/url.h"
#include "fields/fields.h"

namespace vyro::config {

struct ConfigDebug {
  bool SkipTerms = false;
  bool NoPluginsBundle = false;
  std::string LocalStatus;
  bool UxoDownloadSkipCheckRights = false;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("SkipTerms", &ConfigDebug::SkipTerms).Conf("skipTerms"),
        Field("NoPluginsBundle", &ConfigDebug::NoPluginsBundle).Conf("noPluginsBundle"),
        Field("LocalStatus", &ConfigDebug::LocalStatus).Conf("localStatus"),
        Field("UxoDownloadSkipCheckRights", &ConfigDebug::UxoDownloadSkipCheckRights)
            .Conf("uxoDownloadSkipCheckRights"));
  }
};

// The members below the key "vyro" that no package owns; the sections
// follow them in the file, the overrides and the dump.
struct ConfigVyro {
  std::string EncryptionKey;
  std::string URLSigningKey;
  ConfigDebug Debug;
  std::string Name;
  std::string TempDir;
  std::string Resources;
  bool AllowPurge = false;
  std::string ExternalURL;

  // derived
  std::optional<URL> ExternalURLParsed;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("EncryptionKey", &ConfigVyro::EncryptionKey).Conf("encryptionKey"),
        Field("URLSigningKey", &ConfigVyro::URLSigningKey).Conf("urlSigningKey"),
        Field("Debug", &ConfigVyro::Debug).Conf("debug"),
        Field("Name", &ConfigVyro::Name).Conf("name"),
        Field("TempDir", &ConfigVyro::TempDir).Conf("tempDir"),
        Field("Resources", &ConfigVyro::Resources).Conf("resources"),
        Field("AllowPurge", &ConfigVyro::AllowPurge).Conf("allowpurge"),
        Field("ExternalURL", &ConfigVyro::ExternalURL).Conf("externalURL"));
  }
};

class Config {
 public:
  ConfigVyro Vyro;

  // The section's record; a const Config without it gives the zero record.
  template <class T>
  const T& Section(const config::Section<T>& section) const {
    return *static_cast<const T*>(sections_.Get(section));
  }
  template <class T>
  T& Section(const config::Section<T>& section) {
    return *static_cast<T*>(sections_.Get(section));
  }

  // The configuration file's path as given to LoadConfig.
  const std::string& CfgFile() const { return cfgFile_; }

  // A copy in which every secret reads "***" (the sections' Mask hooks say
  // which) and the DSN is its loggable form. The source is not changed.
  Config RemoveSensitiveInformation() const;

  // The untyped section values, for the loader and the field tables.
  SectionValues& Sections() { return sections_; }
  const SectionValues& Sections() const { return sections_; }

  // The table of the record below "vyro" with the registered sections
  // (assembled at run time).
  static const fields::RecordType& AssembledTable();

 private:
  friend Config ParseConfig(std::string_view, std::string_view, std::span<const std::string>,
                            std::string_view);
  SectionValues sections_;
  std::string cfgFile_;
};

// Reads the file at path, applies the environment (variables whose names
// begin with prefix, default "VYRO_") and then the settings ("path=value",
// path below "vyro." with "." separators), fills defaults, resolves paths
// and checks the result. Throws base::Error with the message of the
// failing step; no partial record is returned.
Config LoadConfig(std::string_view path, std::span<const std::string> settings,
                  std::string_view prefix);

// LoadConfig on file content already read; path names the file for the
// path rule and messages.
Config ParseConfig(std::string_view path, std::string_view yaml,
                   std::span<const std::string> settings, std::string_view prefix);

// The record as a JSON document keyed by declared member names (public
// members only), as printed by the configuration dump.
boost::json::value ConfigToJson(const Config& config);

}  // namespace vyro::config
