/*
 * Turns configuration JSON into typed values and back, with the type string of a value's
 * definition mapped to a Kind that selects the branch to take. Reading goes from UnmarshalJSON to
 * Decode, which recurses through tables and forms and carries stored secrets over from the current
 * value; writing goes from MarshalJSON to Marshal, which masks secrets. CleanUp prepares values
 * for use: it checks bounds, decrypts secrets and attaches defaults. FileList has to run before
 * Marshal if the files of a JSON value are to appear in the output. Values hold bare pointers to
 * their definitions, which must outlive them.
 */
#include "api/baseconfig/value.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>

#include "api/baseconfig/custom_data.h"
#include "api/baseconfig/errors.h"
#include "api/baseconfig/file_api.h"
#include "api/baseconfig/mail_address.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "crypto/crypto.h"
#include "json/codec.h"
#include "rowsmith/rowsmith.h"

namespace vyro::baseconfig {

enum class Kind {
  kText,  // "text", "select", "text-multiline"
  kSelect,
  kEmail,
  kStringList,  // "string-list", "string-list-sort"
  kLoca,        // "text-l10n", "text-l10n-multiline"
  kBool,
  kInt,
  kLocationSelect,
  kTagSelect,
  kTable,
  kTagfilterSelect,
  kFile,
  kForm,
  kJSON,
  kSecret,
  kUnknown,
};

// The parts of a value that the kinds' code reaches beyond the public
// members.
struct ValueAccess {
  static std::string& Decrypted(ConfigValue& v) { return v.valueTextDecrypted_; }
  static const std::optional<FileList>& JsonFiles(const ConfigValue& v) { return v.jsonFileList_; }
};

namespace {

// A string outside the table gives kUnknown instead of an error, and the callers decide what that
// means: Decode throws, Marshal logs and writes null, IsZero says true. A new type needs an entry
// here and, if it gets a Kind of its own, a case in those functions.
Kind KindOf(std::string_view type) {
  static const std::map<std::string_view, Kind> kinds{
      {"text", Kind::kText},
      {"select", Kind::kSelect},
      {"text-multiline", Kind::kText},
      {"email", Kind::kEmail},
      {"string-list", Kind::kStringList},
      {"string-list-sort", Kind::kStringList},
      {"text-l10n", Kind::kLoca},
      {"text-l10n-multiline", Kind::kLoca},
      {"bool", Kind::kBool},
      {"int", Kind::kInt},
      {"location-select", Kind::kLocationSelect},
      {"tag-select", Kind::kTagSelect},
      {"table", Kind::kTable},
      {"tagfilter-select", Kind::kTagfilterSelect},
      {"file", Kind::kFile},
      {"form", Kind::kForm},
      {"json", Kind::kJSON},
      {"secret", Kind::kSecret},
  };
  auto it = kinds.find(type);
  return it == kinds.end() ? Kind::kUnknown : it->second;
}

Kind KindOf(const ConfigValue& v) {
  return v.ConfigParam == nullptr ? Kind::kUnknown : KindOf(v.ConfigParam->Type);
}

bool TagfilterZero(const tagfilter::TagfilterApi& f) {
  auto empty = [](const std::optional<base::IntArr>& l) { return !l || l->empty(); };
  return empty(f.Any) && empty(f.All) && empty(f.Not) && empty(f.Changed);
}

const std::string& EncryptionKey() { return global::G().Config.Vyro.EncryptionKey; }

// Decodes with the codec; its failure is prefixed with the parameter's name.
template <class T>
void DecodeAs(const boost::json::value& raw, T& target, const ConfigParam& param) {
  try {
    json::Decode(raw, target);
  } catch (const std::exception& e) {
    throw base::Wrap(e, base::Sprintf("%q", param.Name));
  }
}

int64_t LocationIdByName(database::Tx& tx, const ConfigParam& param, const std::string& name) {
  const std::optional<int64_t> id = tx.Get<int64_t>(
      "SELECT \"id\" FROM \"location\" WHERE \"name\" = ?", {rowsmith::Value(name)});
  if (!id) throw base::Error(base::Sprintf("Storage %q location %q not found", param.Name, name));
  return *id;
}

// v arrives freshly reset by Decode, so an early return leaves just what was copied into it.
// Suppose an encrypted secret is stored: kSecretClear leaves both texts empty and so removes it, a
// mask or the empty text copies the encrypted text from current, and any other text is encrypted
// anew. With nothing stored, a mask yields an empty secret.
void DecodeSecret(const boost::json::value& raw, ConfigValue& v, const ConfigValue* current,
                  bool isDefault) {
  std::string text;
  DecodeAs(raw, text, *v.ConfigParam);
  if (text == kSecretClear) return;
  // The empty text and either mask keep what is stored; a mask is never
  // taken for a new secret.
  if (text.empty() || text == kSecretMask || text == kSecretMaskUnencrypted) {
    if (current == nullptr) return;
    // The encrypted form wins when both are present, and only one is copied. The readable text is
    // not carried over; CleanUp derives it again.
    if (!current->ValueTextEncrypted.empty()) {
      v.ValueTextEncrypted = current->ValueTextEncrypted;
    } else {
      v.ValueText = current->ValueText;
    }
    return;
  }
  const std::string& key = EncryptionKey();
  if (key.empty()) {
    if (!isDefault) {
      throw base::Error(base::Sprintf(
          "Unable to store secret %q: secret values need the encryption key (vyro.encryptionKey)",
          v.ConfigParam->Name));
    }
    // A default is never stored; it stays readable in memory.
    v.ValueText = text;
    ValueAccess::Decrypted(v) = text;
    return;
  }
  try {
    v.ValueTextEncrypted = crypto::EncryptAES(text, key);
  } catch (const std::exception& e) {
    throw base::Wrap(e, base::Sprintf("Encrypt error: %q", v.ConfigParam->Name));
  }
  // The mappers that check a posted document read the clear text.
  ValueAccess::Decrypted(v) = text;
}

// tx: the transaction that looks up a location given by name; nullptr for
// a definition's default read without one.
void Decode(database::Tx* tx, const boost::json::value& raw, ConfigValue& v,
            const ConfigValue* current, bool isDefault);

// Rows are paired with the current rows by position, so that a masked secret in a cell can find
// its stored value. With two current rows and three posted ones, rows 0 and 1 get a counterpart
// and row 2 gets none. The result holds the posted rows alone; further current rows are not kept.
void DecodeTable(database::Tx* tx, const boost::json::value& raw, ConfigValue& v,
                 const ConfigValue* current) {
  const ConfigParam& param = *v.ConfigParam;
  std::vector<boost::json::object> rows;
  DecodeAs(raw, rows, param);
  v.ValueTable.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const ConfigValues* currentRow =
        current != nullptr && i < current->ValueTable.size() ? &current->ValueTable[i] : nullptr;
    ConfigValues row;
    for (const auto& kv : rows[i]) {
      std::string_view key = kv.key();
      const ConfigParam* field = ByName(param.TableFields, key);
      if (field == nullptr) {
        // Names that start with an underscore and have no definition are skipped, while any other
        // unknown name rejects the whole table. A defined field is decoded whatever its first
        // character.
        if (key.starts_with("_")) continue;
        throw base::Error(base::Sprintf("\"%s\" not found in type: table", key));
      }
      const ConfigValue* currentCell = nullptr;
      if (currentRow != nullptr) {
        auto it = currentRow->find(key);
        if (it != currentRow->end()) currentCell = &it->second;
      }
      ConfigValue cell(field);
      Decode(tx, kv.value(), cell, currentCell, false);
      row.insert_or_assign(std::string(key), std::move(cell));
    }
    v.ValueTable.push_back(std::move(row));
  }
}

// Members are paired with those of current by name, not by position, and a name without a
// definition is an error here even when it starts with an underscore. Members that were not posted
// stay absent; nothing is taken over from current for them.
void DecodeForm(database::Tx* tx, const boost::json::value& raw, ConfigValue& v,
                const ConfigValue* current) {
  const ConfigParam& param = *v.ConfigParam;
  boost::json::object members;
  try {
    json::Decode(raw, members);
  } catch (const std::exception& e) {
    throw base::Wrap(e, base::Sprintf("Unmarshal ConfigForm %q failed", param.Name));
  }
  for (const auto& kv : members) {
    std::string_view key = kv.key();
    auto def = param.Parameters.find(key);
    if (def == param.Parameters.end()) {
      throw base::Error(base::Sprintf("\"%s\" not found in type: form", key));
    }
    const ConfigValue* currentMember = nullptr;
    if (current != nullptr) {
      auto it = current->ValueForm.find(key);
      if (it != current->ValueForm.end()) currentMember = &it->second;
    }
    ConfigValue member(&def->second);
    Decode(tx, kv.value(), member, currentMember, false);
    v.ValueForm.insert_or_assign(std::string(key), std::move(member));
  }
}

// Drops the earlier content of v before reading raw, so current must not point to v itself: its
// secret would be gone before DecodeSecret could read it. Only the definition is kept. It lives
// outside v, so param stays valid across the reset.
void Decode(database::Tx* tx, const boost::json::value& raw, ConfigValue& v,
            const ConfigValue* current, bool isDefault) {
  if (v.ConfigParam == nullptr) throw base::Panic("config value without definition");
  const ConfigParam& param = *v.ConfigParam;
  v = ConfigValue(&param);
  switch (KindOf(param.Type)) {
    case Kind::kText:
    case Kind::kSelect:
      DecodeAs(raw, v.ValueText, param);
      return;
    case Kind::kEmail:
      DecodeAs(raw, v.ValueText, param);
      if (!v.ValueText.empty()) {
        try {
          ParseMailAddress(v.ValueText);
        } catch (const base::Error& e) {
          throw ErrBaseConfigInvalidMailAddress()
              .Address(v.ValueText)
              .Err(e.Message())
              .Param(param.Name);
        }
      }
      return;
    case Kind::kStringList:
      DecodeAs(raw, v.ValueStringList, param);
      return;
    case Kind::kTagSelect:
      DecodeAs(raw, v.ValueIntList, param);
      return;
    case Kind::kLoca: {
      std::map<std::string, std::string> texts;
      DecodeAs(raw, texts, param);
      if (!texts.empty())
        v.ValueLoca = loca::LocaValue(loca::LocaValue::Map(texts.begin(), texts.end()));
      return;
    }
    case Kind::kBool:
      DecodeAs(raw, v.ValueBool, param);
      return;
    case Kind::kInt:
      DecodeAs(raw, v.ValueInt, param);
      return;
    case Kind::kLocationSelect:
      // A location may be given by number or by name. A string is looked up and stored as the ID
      // found; anything else goes through the integer decoder. The lookup needs a transaction, so
      // a name without one is treated as a programming error.
      if (raw.is_string()) {
        if (tx == nullptr) throw base::Panic("a location named outside a transaction");
        v.ValueInt = LocationIdByName(*tx, param, std::string(raw.get_string()));
        return;
      }
      DecodeAs(raw, v.ValueInt, param);
      return;
    case Kind::kFile:
      DecodeAs(raw, v.ValueFile, param);
      if (v.ValueFile && v.ValueFile->Id == 0) v.ValueFile.reset();
      return;
    case Kind::kJSON:
      DecodeAs(raw, v.ValueJSON, param);
      return;
    case Kind::kTagfilterSelect:
      DecodeAs(raw, v.ValueTagFilterSelect, param);
      if (v.ValueTagFilterSelect) v.ValueTagFilterSelect = v.ValueTagFilterSelect->SetNilToEmpty();
      return;
    case Kind::kTable:
      DecodeTable(tx, raw, v, current);
      return;
    case Kind::kForm:
      DecodeForm(tx, raw, v, current);
      return;
    case Kind::kSecret:
      DecodeSecret(raw, v, current, isDefault);
      return;
    case Kind::kUnknown:
      break;
  }
  throw base::Error(base::Sprintf("Unknown type to unmarshal \"%s\"", param.Type));
}

boost::json::value Marshal(const global::Context& ctx, const ConfigValue& v);

// One object of the members that have a definition, keys in byte order
// (ConfigValues is sorted), each encoded with its own definition.
template <class Lookup>
boost::json::object MarshalMembers(const global::Context& ctx, const ConfigValues& values,
                                   const Lookup& lookup) {
  boost::json::object out;
  for (const auto& [name, member] : values) {
    const ConfigParam* def = lookup(name);
    if (def == nullptr) continue;
    // The member is const, and its own definition pointer is not relied on, so a copy gets the
    // definition that lookup found.
    ConfigValue withDef = member;
    withDef.ConfigParam = def;
    out[name] = Marshal(ctx, withDef);
  }
  return out;
}

// Zero values keep the shape of their kind: lists and tables give an empty array, translated
// texts, tag filters and forms an empty object, and a file gives null.
boost::json::value Marshal(const global::Context& ctx, const ConfigValue& v) {
  const bool zero = v.IsZero();
  const Kind kind = KindOf(v);
  switch (kind) {
    case Kind::kText:
    case Kind::kSelect:
    case Kind::kEmail:
      return boost::json::value(v.ValueText);
    case Kind::kStringList:
      return zero ? boost::json::value(boost::json::array()) : json::Encode(v.ValueStringList);
    case Kind::kTagSelect:
      return zero ? boost::json::value(boost::json::array()) : json::Encode(v.ValueIntList);
    case Kind::kLoca:
      return zero ? boost::json::value(boost::json::object()) : json::Encode(*v.ValueLoca);
    case Kind::kBool:
      return v.ValueBool;
    case Kind::kInt:
    case Kind::kLocationSelect:
      return json::Encode(v.ValueInt);
    case Kind::kTable: {
      const ConfigParam& param = *v.ConfigParam;
      boost::json::array rows;
      try {
        for (const ConfigValues& row : v.ValueTable) {
          rows.push_back(MarshalMembers(
              ctx, row, [&](const std::string& name) { return ByName(param.TableFields, name); }));
        }
      } catch (const std::exception& e) {
        throw base::Wrap(e, "ConfigTable: MarshalConfigValue failed");
      }
      return rows;
    }
    case Kind::kForm: {
      const ConfigParam& param = *v.ConfigParam;
      try {
        return MarshalMembers(ctx, v.ValueForm, [&](const std::string& name) -> const ConfigParam* {
          auto it = param.Parameters.find(name);
          return it == param.Parameters.end() ? nullptr : &it->second;
        });
      } catch (const std::exception& e) {
        throw base::Wrap(e, "ConfigForm: MarshalConfigValue failed");
      }
    }
    case Kind::kTagfilterSelect:
      if (zero) return boost::json::object();
      return json::Encode(v.ValueTagFilterSelect->SetNilToEmpty());
    case Kind::kFile: {
      const auto& file = v.CollectedFile();
      if (zero || !file) return nullptr;
      FileApi api = ObjectToApi(*file, ApiFlags{.Versions = true});
      api.FrontendPrefs = v.ValueFile->FrontendPrefs;
      return json::Encode(api);
    }
    case Kind::kJSON: {
      const auto& files = ValueAccess::JsonFiles(v);
      // The list is filled by FileList. Without it the JSON goes out as stored; with it the files
      // are merged into a CustomData built from ValueJSON, and the value itself stays unchanged.
      if (!files) return v.ValueJSON;
      CustomData merged(v.ValueJSON);
      return std::move(merged.MergeFiles(*files, ApiFlags{.Versions = true}));
    }
    case Kind::kSecret:
      // The secret itself is never written. The mask tells whether the stored form is encrypted,
      // and DecodeSecret reads either mask as a request to keep what is stored, so a document can
      // be read and posted back without losing its secrets.
      if (!v.ValueTextEncrypted.empty()) return boost::json::value(kSecretMask);
      if (!v.ValueText.empty()) return boost::json::value(kSecretMaskUnencrypted);
      return boost::json::value("");
    case Kind::kUnknown:
      break;
  }
  global::Log(ctx).Error().Msg(base::Sprintf("Unknown config type %q in config %q",
                                             v.ConfigParam ? v.ConfigParam->Type : "",
                                             v.ConfigParam ? v.ConfigParam->Name : ""));
  return nullptr;
}

// Values cleaned against the definitions that lookup yields for each name
// of names.
ConfigValues CleanUpAgainst(const global::Context& ctx, const ConfigValues& values,
                            const std::vector<std::pair<std::string, const ConfigParam*>>& params,
                            bool lenient) {
  ConfigValues out;
  try {
    // The definitions decide which names come out, not the values. With definitions a and b and
    // values a and c, the result holds a and b: c is dropped, and b starts as an empty value.
    for (const auto& [name, def] : params) {
      auto it = values.find(name);
      ConfigValue v = it == values.end() ? ConfigValue() : it->second;
      v.ConfigParam = def;
      v.CleanUp(ctx, lenient);
      out.insert_or_assign(name, std::move(v));
    }
  } catch (const std::exception& e) {
    throw base::Wrap(e, "cleanUp failed");
  }
  return out;
}

std::vector<std::pair<std::string, const ConfigParam*>> Entries(const ConfigParamMap& params) {
  std::vector<std::pair<std::string, const ConfigParam*>> out;
  out.reserve(params.size());
  for (const auto& [name, def] : params) out.emplace_back(name, &def);
  return out;
}

// Going through Map sorts the fields by name and keeps the first of two fields with the same name.
std::vector<std::pair<std::string, const ConfigParam*>> Entries(const ConfigParams& params) {
  std::vector<std::pair<std::string, const ConfigParam*>> out;
  for (const auto& [name, def] : Map(params)) out.emplace_back(name, def);
  return out;
}

}  // namespace

// Tells whether the value counts as not set, which decides if CleanUp attaches a default. An
// integer 0 is a set value, as only a missing number is zero.
bool ConfigValue::IsZero() const {
  switch (KindOf(*this)) {
    case Kind::kText:
    case Kind::kSelect:
    case Kind::kEmail:
      return ValueText.empty();
    case Kind::kStringList:
      return ValueStringList.empty();
    case Kind::kLoca:
      return !ValueLoca || ValueLoca->Entries().empty();
    case Kind::kBool:
      // A boolean counts as set even when it is false, so CleanUp never attaches a default to it.
      return false;
    case Kind::kInt:
    case Kind::kLocationSelect:
      return !ValueInt.has_value();
    case Kind::kTagSelect:
      return ValueIntList.empty();
    case Kind::kTable:
      return ValueTable.empty();
    case Kind::kTagfilterSelect:
      return !ValueTagFilterSelect || TagfilterZero(*ValueTagFilterSelect);
    case Kind::kFile:
      return !ValueFile || ValueFile->Id == 0;
    case Kind::kForm:
      return ValueForm.empty();
    case Kind::kJSON:
      return ValueJSON.empty();
    case Kind::kSecret:
      return ValueText.empty() && ValueTextEncrypted.empty();
    case Kind::kUnknown:
      break;
  }
  return true;
}

// The file object and the list taken from JSON are created on the first call and kept, so later
// calls return the same shared objects, and what a caller fills into them can be seen through this
// value. Table cells are searched in turn; a cell without a definition counts as zero and adds
// nothing.
FileList ConfigValue::FileList() {
  if (IsZero()) return {};
  baseconfig::FileList out;
  switch (KindOf(*this)) {
    case Kind::kTable:
      for (ConfigValues& row : ValueTable) {
        for (auto& [name, cell] : row) {
          baseconfig::FileList cellFiles = cell.FileList();
          out.insert(out.end(), cellFiles.begin(), cellFiles.end());
        }
      }
      break;
    case Kind::kFile:
      if (!file_) {
        file_ = std::make_shared<File>();
        file_->Id = ValueFile->Id;
      }
      out.push_back(file_);
      break;
    case Kind::kJSON:
      if (!jsonFileList_) jsonFileList_ = CustomData(ValueJSON).Files();
      out = *jsonFileList_;
      break;
    default:
      break;
  }
  return out;
}

boost::json::value ConfigValue::MarshalJSON(const global::Context& ctx) const {
  return Marshal(ctx, *this);
}

void ConfigValue::CleanUp(const global::Context& ctx, bool lenient) {
  // Taken before the switch, which can turn a zero value into a set one. An empty select with the
  // options a and b gets the text a below, yet zero stays true and the default is still attached.
  const bool zero = IsZero();
  if (ConfigParam != nullptr) {
    const baseconfig::ConfigParam& param = *ConfigParam;
    switch (KindOf(param.Type)) {
      case Kind::kInt:
        // Both bounds are inclusive: with Min 1, the value 1 passes and 0 throws. A missing number
        // is not checked, and lenient cleaning lets any number through.
        if (!lenient && ValueInt) {
          if (param.Min && *ValueInt < *param.Min) {
            throw base::Error(base::Sprintf("config %q.%q out of bounds: %d, expected >= %d",
                                            param.Name, param.Name, *ValueInt, *param.Min));
          }
          if (param.Max && *ValueInt > *param.Max) {
            throw base::Error(base::Sprintf("config %q.%q out of bounds: %d, expected <= %d",
                                            param.Name, param.Name, *ValueInt, *param.Max));
          }
        }
        break;
      case Kind::kForm:
        ValueForm = CleanUpAgainst(ctx, ValueForm, Entries(param.Parameters), lenient);
        break;
      case Kind::kTable: {
        const auto fields = Entries(param.TableFields);
        for (ConfigValues& row : ValueTable) row = CleanUpAgainst(ctx, row, fields, lenient);
        break;
      }
      case Kind::kSecret:
        valueTextDecrypted_.clear();
        if (!ValueTextEncrypted.empty()) {
          try {
            valueTextDecrypted_ = crypto::DecryptAES(ValueTextEncrypted, EncryptionKey());
          } catch (const std::exception& e) {
            // Lenient, the value loads without a readable text: the
            // encrypted text is never handed on in its place.
            if (!lenient) throw base::Wrap(e, "Unable to decrypt config value");
          }
        } else {
          valueTextDecrypted_ = ValueText;
        }
        break;
      case Kind::kSelect:
        // A text that is not among the options is replaced by the first one. A definition without
        // options accepts any text.
        if (!param.Options.empty() && std::find(param.Options.begin(), param.Options.end(),
                                                ValueText) == param.Options.end()) {
          ValueText = param.Options.front();
        }
        break;
      default:
        break;
    }
  }
  // The default goes into defaultValue_, not into the value's own members. If the definition has
  // no default, an empty value with the same definition is put there, so the pointer is set
  // whenever the value was zero.
  if (zero) {
    try {
      defaultValue_ = DecodeDefault(ctx);
      if (!defaultValue_) defaultValue_ = std::make_shared<const ConfigValue>(ConfigParam);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "SetDefault failed");
    }
  }
}

std::shared_ptr<const ConfigValue> ConfigValue::DecodeDefault(const global::Context& ctx) const {
  if (ConfigParam == nullptr || ConfigParam->Default.is_null()) return nullptr;
  auto d = std::make_shared<ConfigValue>(ConfigParam);
  // Cleaning gets only a context: its transaction, when it has one.
  std::optional<database::Tx> tx;
  // A transaction matters only for a location given by name: Decode panics on such a default
  // without one, while the other kinds are read without touching the database.
  if (database::FindTX(ctx) != nullptr) tx.emplace(database::TX(ctx));
  try {
    Decode(tx ? &*tx : nullptr, ConfigParam->Default, *d, nullptr, true);
  } catch (const std::exception& e) {
    throw base::Wrap(e, base::Sprintf("Reading default %q failed", ConfigParam->Name));
  }
  return d;
}

// value must already carry its definition, or Decode panics. current may be null; what it holds is
// used only for secrets posted empty or masked.
void UnmarshalJSON(database::Tx& tx, const boost::json::value& raw, ConfigValue& value,
                   const ConfigValue* current) {
  Decode(&tx, raw, value, current, false);
}

ConfigValues CleanUp(const global::Context& ctx, const ConfigValues& values,
                     const ConfigParamMap& params, bool lenient) {
  return CleanUpAgainst(ctx, values, Entries(params), lenient);
}

// The pointers lead into params, which must outlive the map and stay unchanged. Because emplace
// does not overwrite, the first of two definitions with the same name wins, as it does in ByName.
std::map<std::string, const ConfigParam*, std::less<>> Map(const ConfigParams& params) {
  std::map<std::string, const ConfigParam*, std::less<>> out;
  for (const ConfigParam& p : params) out.emplace(p.Name, &p);
  return out;
}

const ConfigParam* ByName(const ConfigParams& params, std::string_view name) {
  for (const ConfigParam& p : params) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// Copies each map key into its definition's Name, which the error messages use, and descends into
// nested forms. Table fields are looked up by a Name they already have, so only the parameters
// below them are named here.
void SetParamNames(ConfigParamMap& params) {
  for (auto& [name, p] : params) {
    p.Name = name;
    SetParamNames(p.Parameters);
    for (ConfigParam& field : p.TableFields) SetParamNames(field.Parameters);
  }
}

}  // namespace vyro::baseconfig
