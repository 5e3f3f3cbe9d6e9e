// config sections: a package's part of the start-up configuration, declared
// and registered by the package that owns it.
//
// A package declares its section record (with its field table) and its
// section in its header, and defines the section in its .cpp:
//
//   struct ConfigStorage {
//     std::string Dir;
//     static constexpr auto Fields() {
//       return record::Describe(record::Field("Dir", &ConfigStorage::Dir).Conf("dir"));
//     }
//   };
//   void StorageDefaults(ConfigStorage& s, config::Loading& l);
//   extern const config::Section<ConfigStorage> kStorageSection;
//
//   // storage.cpp
//   const config::Section<ConfigStorage> kStorageSection{
//       "Storage", "storage", {.Defaults = &StorageDefaults}};
//
// (Defined in the header, every file that includes it would compile the
// section's field shape and virtual functions again: about 1.5 CPU-seconds
// a file for the database's section.)
//
// giving the section's declared member path below `Vyro` (matched by
// environment variables and settings, and the keys of the JSON dump) and its
// YAML key path below "vyro", both with "." between the steps; the paths of
// all sections have as many steps as keys. Sections may nest inside each
// other ("Services.API" and "Services.API.OAuth2Server"); steps without a
// section of their own ("Services") group what lies below them. The program
// names every section in its one list (src/cmd/sections.cpp):
//
//   config::RegisterSections({..., &storage::kStorageSection, ...});
//
// The loader reads every registered section from the file, the environment
// and the settings, runs the hooks, and the masked copy and the dump include
// it; a key or name that no registered section declares is refused. A
// package reads its section through the record: cfg.Section(kStorageSection),
// also where it is not registered (a test that sets a value).
//
// Only that list registers; test programs that load a configuration call it
// as well. Registering a section again does nothing. Declaring two sections
// under one path, or a path whose steps disagree in number with its keys, is
// a Panic.
//
// Hooks, all optional, run on the loading thread:
// - Early(config): checks of given values that must fail before the
//   defaults and checks of the members of Config.Vyro and of all sections
//   (such as "no listener configured"), right after the external URL is
//   parsed.
// - Defaults(section, loading): fills defaults, parses derived members,
//   resolves paths through loading.ResolvePath and checks what concerns the
//   section alone; throws base::Error with the message to report.
// - Check(config): consistency with other sections, after every section's
//   Defaults.
// - Mask(section): replaces the secrets of the copy that
//   RemoveSensitiveInformation returns.
// The loader parses the external URL, runs the sections' Early checks, then
// the other members of Config.Vyro, the sections' Defaults and then their
// Checks, each in the order of their declared paths.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "fields/fields.h"
#include "record/record.h"

namespace vyro::config {

class Config;
class Loading;

// One step of a member path: a declared member name, or a map key (matched
// with its case).
struct PathPart {
  std::string_view text;
  bool mapKey = false;
};

class SectionBase {
 public:
  SectionBase(const SectionBase&) = delete;
  SectionBase& operator=(const SectionBase&) = delete;

  // The declared member path below Vyro, e.g. "Services.Webapp".
  const std::string& Name() const { return name_; }
  // The YAML key path below "vyro", e.g. "services.webapp".
  const std::string& Key() const { return key_; }
  // The position in the registry: the slot of the section in a Config.
  std::size_t Index() const { return index_; }

  const fields::Shape& ValueShape() const { return shape_; }
  virtual std::shared_ptr<void> New() const = 0;
  virtual std::shared_ptr<void> Clone(const void* value) const = 0;
  virtual void Assign(void* dst, const void* src) const = 0;
  // The zero value, read where a Config holds no value of the section.
  virtual const void* Zero() const = 0;

  // The section's JSON form (json/codec.h), for the configuration dump.
  boost::json::value ToJson(const void* value) const;

  virtual void RunEarly(const Config& config) const = 0;
  virtual void RunDefaults(void* value, Loading& loading) const = 0;
  virtual void RunCheck(const Config& config) const = 0;
  virtual void RunMask(void* value) const = 0;

 protected:
  using Encoder = boost::json::value (*)(const void* value);
  SectionBase(std::string_view name, std::string_view key, const fields::Shape& shape,
              Encoder encode);
  ~SectionBase() = default;

 private:
  Encoder encode_;
  std::string name_;
  std::string key_;
  const fields::Shape& shape_;
  std::size_t index_;
};

// Adds the sections to those the loader, the masked copy and the dump
// cover; at start-up, before the first load.
void RegisterSections(std::initializer_list<const SectionBase*> sections);
// Every registered section, sorted by declared path.
std::vector<const SectionBase*> RegisteredSections();

// The JSON form of a section record of type T (json::Encode). Defined in
// core/config/section_json.h, so that the codec is compiled where a section
// is defined, not in every file that reads one: the .cpp of the header that
// declares a section instantiates it once,
//   template boost::json::value vyro::config::SectionJson<ConfigStorage>(const void*);
// (a section without it is an undefined reference at link time).
template <class T>
boost::json::value SectionJson(const void* value);

template <class T>
class Section final : public SectionBase {
 public:
  struct Hooks {
    void (*Early)(const Config& config) = nullptr;
    void (*Defaults)(T& section, Loading& loading) = nullptr;
    void (*Check)(const Config& config) = nullptr;
    void (*Mask)(T& section) = nullptr;
  };

  Section(std::string_view name, std::string_view key, Hooks hooks = {})
      : SectionBase(name, key, fields::ShapeOf<T>(), &SectionJson<T>), hooks_(hooks) {}

  std::shared_ptr<void> New() const override { return std::make_shared<T>(); }
  std::shared_ptr<void> Clone(const void* value) const override {
    return std::make_shared<T>(*static_cast<const T*>(value));
  }
  void Assign(void* dst, const void* src) const override {
    *static_cast<T*>(dst) = *static_cast<const T*>(src);
  }
  const void* Zero() const override { return &zero_; }

  void RunEarly(const Config& config) const override {
    if (hooks_.Early != nullptr) hooks_.Early(config);
  }
  void RunDefaults(void* value, Loading& loading) const override {
    if (hooks_.Defaults != nullptr) hooks_.Defaults(*static_cast<T*>(value), loading);
  }
  void RunCheck(const Config& config) const override {
    if (hooks_.Check != nullptr) hooks_.Check(config);
  }
  void RunMask(void* value) const override {
    if (hooks_.Mask != nullptr) hooks_.Mask(*static_cast<T*>(value));
  }

 private:
  Hooks hooks_;
  const T zero_{};
};

// The section values of one Config, one slot per registered section,
// created on first write. Copies are deep.
class SectionValues {
 public:
  SectionValues() = default;
  SectionValues(const SectionValues& other);
  SectionValues& operator=(const SectionValues& other);
  SectionValues(SectionValues&&) = default;
  SectionValues& operator=(SectionValues&&) = default;

  // The section's value, created (zero) when absent.
  void* Get(const SectionBase& section);
  // The section's value, or its zero value when absent.
  const void* Get(const SectionBase& section) const;
  // The value when present, else nullptr.
  void* Find(const SectionBase& section);

 private:
  std::vector<std::shared_ptr<void>> values_;
};

// The loader's services to the Defaults hook of one section.
class Loading {
 public:
  // The record being loaded; sections earlier in the order already hold
  // their defaults.
  Config& Cfg() { return config_; }

  // The path rule for the member at `path` below the section: empty and
  // absolute values stay; a relative value is joined with the working
  // directory when an environment variable or setting gave it, else with
  // the configuration file's directory, and cleaned.
  std::string ResolvePath(const std::string& value, std::initializer_list<PathPart> path) const;

  // An absolute path unchanged; a relative one joined with the directory of
  // the running program. Throws "Unable to get path of executable: ...".
  static std::string AbsPathExecutable(const std::string& path);

  class Resolver;
  Loading(Config& config, const Resolver& resolver, std::string_view sectionName)
      : config_(config), resolver_(resolver), sectionName_(sectionName) {}

 private:
  Config& config_;
  const Resolver& resolver_;
  std::string_view sectionName_;
};

// For Mask hooks: a non-empty secret becomes "***"; an empty one stays
// empty, so that a display shows what is not set.
void MaskSecret(std::string& secret);

// The shape of the record below the key "vyro": the members of ConfigVyro
// followed by the registered sections. Rebuilt when a section registers;
// earlier shapes stay valid.
const fields::Shape& VyroShape();

}  // namespace vyro::config
