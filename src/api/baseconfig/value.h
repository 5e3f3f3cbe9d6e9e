// ConfigValue: the value of one base configuration parameter, held in the
// one field that the parameter's kind selects, with its JSON forms for the
// API, its clean-up and its default.
//
// The eighteen kinds: "text", "select", "text-multiline", "email",
// "string-list", "string-list-sort", "text-l10n", "text-l10n-multiline",
// "bool", "int", "location-select", "tag-select", "table",
// "tagfilter-select", "file", "form", "json" and "secret". Any other text is
// an unrecognised kind.
//
// Stored form (json::Encode of a value): an object of the stored fields
// below, each left out when empty; false, absent and empty are left out,
// while an integer 0 is kept. Values come from the database (lenient
// clean-up: a stored configuration loads even when it no longer passes
// every check) or from API posts (UnmarshalJSON, then a strict clean-up).
//
// Secrets: with the start-up setting vyro.encryptionKey (the raw 16, 24 or
// 32 bytes of an AES key) a posted secret is stored only encrypted, its
// readable text is kept in memory by the clean-up, and the API form is a
// mask. A value belongs to whoever decoded or loaded it; once cleaned, it
// may be shared for reading. It refers to its ConfigParam by address: the
// definitions must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/param.h"
#include "api/tagfilter/tagfilter.h"
#include "core/global/context_fwd.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::baseconfig {

// The masks that the API shows for a stored secret.
inline constexpr std::string_view kSecretMask = "*****";           // stored encrypted
inline constexpr std::string_view kSecretMaskUnencrypted = "***";  // stored in the clear
// Posted as a secret: clears it.
inline constexpr std::string_view kSecretClear = "-";

// The stored reference of a "file" value.
struct ConfigValueFile {
  int64_t Id = 0;
  boost::json::object FrontendPrefs;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Id", &ConfigValueFile::Id).Json("_id,omitempty"),
        Field("FrontendPrefs", &ConfigValueFile::FrontendPrefs).Json("frontend_prefs,omitempty"));
  }
};

class ConfigValue;
// Parameter name to value: a group's values, a table row, a form.
using ConfigValues = std::map<std::string, ConfigValue, std::less<>>;

class ConfigValue {
 public:
  // Stored fields.
  std::optional<int64_t> ValueInt;  // "int", "location-select"
  std::string ValueText;            // text kinds; a "secret" stored in the clear
  std::string ValueTextEncrypted;   // "secret"
  std::vector<std::string> ValueStringList;
  std::vector<int64_t> ValueIntList;  // "tag-select"
  bool ValueBool = false;
  // "text-l10n", "text-l10n-multiline"; none while no language has a text.
  std::optional<loca::LocaValue> ValueLoca;
  boost::json::object ValueJSON;
  std::vector<ConfigValues> ValueTable;
  ConfigValues ValueForm;
  std::optional<tagfilter::TagfilterApi> ValueTagFilterSelect;
  std::optional<ConfigValueFile> ValueFile;

  // Not stored: the definition, set by decoding and by the clean-up.
  const baseconfig::ConfigParam* ConfigParam = nullptr;

  ConfigValue() = default;
  explicit ConfigValue(const baseconfig::ConfigParam* param) : ConfigParam(param) {}

  // Whether the value holds nothing for its kind; a value without
  // definition, and one of an unrecognised kind, is zero. A "bool" never is,
  // an "int" only while absent.
  bool IsZero() const;
  // The API form. A secret is a mask ("*****" encrypted, "***" in the
  // clear, "" none); an unrecognised kind is null, logged at error level.
  boost::json::value MarshalJSON(const global::Context& ctx) const;
  // Checks and completes the value in place: bounds of "int" (unless
  // lenient), the first option for a "select" that is none of them,
  // decrypting a "secret" (a failure is an error unless lenient; lenient, the
  // readable text stays empty), forms and table rows against their
  // definitions, and a default beside a value that was zero.
  void CleanUp(const global::Context& ctx, bool lenient);
  // Decodes the definition's Default into a new value of the same
  // definition; nullptr when the definition has none.
  std::shared_ptr<const ConfigValue> DecodeDefault(const global::Context& ctx) const;
  // The default that the clean-up attached, or nullptr.
  const ConfigValue* DefaultValue() const { return defaultValue_.get(); }
  // The readable text of a "secret", set by the clean-up.
  const std::string& ValueTextDecrypted() const { return valueTextDecrypted_; }
  // The integer, 0 when absent.
  int64_t CompileValueInt() const { return ValueInt.value_or(0); }

  // The file records the value refers to, collected in place: a "file"
  // value's record (made from its id at the first collection and kept), the
  // records inside a "json" value (found once and kept), those of every
  // table row; none for a zero value and for other kinds. Forms are not
  // descended into. The records are shared with the value, so loading them
  // changes what the value's API form shows. Throws
  // CustomDataFileWrongFormat for a "json" value with a broken reference.
  baseconfig::FileList FileList();
  // The record of a "file" value once collected, or nullptr.
  const std::shared_ptr<File>& CollectedFile() const { return file_; }

  static constexpr auto Fields() {
    using record::Field;
    using V = ConfigValue;
    return record::Describe(
        Field("ValueInt", &V::ValueInt).Json("ValueInt,omitempty"),
        Field("ValueText", &V::ValueText).Json("ValueText,omitempty"),
        Field("ValueTextEncrypted", &V::ValueTextEncrypted).Json("ValueTextEncrypted,omitempty"),
        Field("ValueStringList", &V::ValueStringList).Json("ValueStringList,omitempty"),
        Field("ValueIntList", &V::ValueIntList).Json("ValueIntList,omitempty"),
        Field("ValueBool", &V::ValueBool).Json("ValueBool,omitempty"),
        Field("ValueLoca", &V::ValueLoca).Json("ValueLoca,omitempty"),
        Field("ValueJSON", &V::ValueJSON).Json("ValueJSON,omitempty"),
        Field("ValueTable", &V::ValueTable).Json("ValueTable,omitempty"),
        Field("ValueForm", &V::ValueForm).Json("ValueForm,omitempty"),
        Field("ValueTagFilterSelect", &V::ValueTagFilterSelect)
            .Json("ValueTagFilterSelect,omitempty"),
        Field("ValueFile", &V::ValueFile).Json("ValueFile,omitempty"));
  }

 private:
  friend struct ValueAccess;

  std::string valueTextDecrypted_;
  // Collected file records (FileList); copies share them.
  std::shared_ptr<File> file_;
  std::optional<baseconfig::FileList> jsonFileList_;
  std::shared_ptr<const ConfigValue> defaultValue_;
};

// Fills value (whose ConfigParam is set) from the API form of its kind; the
// value starts empty. current is the value stored so far for the same
// parameter (nullptr: none): secrets posted as "" or as a mask keep it, and
// table rows and form members take their own current values from it. A
// "location-select" posted by name is looked up on tx.
// Throws base::Error: the decoder's error behind the parameter's name in
// double quotes, the typed BaseConfigInvalidMailAddress for an "email", and
// the messages of the kinds.
void UnmarshalJSON(database::Tx& tx, const boost::json::value& raw, ConfigValue& value,
                   const ConfigValue* current = nullptr);

// A new map with one cleaned value for each parameter of params (the
// existing one, or an empty one), referring to its definition; values of
// unknown names are dropped. Failures are wrapped "cleanUp failed".
ConfigValues CleanUp(const global::Context& ctx, const ConfigValues& values,
                     const ConfigParamMap& params, bool lenient);

}  // namespace vyro::baseconfig
