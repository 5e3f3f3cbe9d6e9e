/*
 * Turns a creation request or a stored definition into an immutable Index, and keeps definitions
 * in a checksummed catalogue file. Create checks the name, flattens the request's settings to
 * dotted keys, validates them and adds the engine's own entries; Load starts from settings already
 * in that form. Both end in Build, which derives limits from the flat settings, builds the
 * analysis registry and then parses the mapping against it. The definition an Index keeps carries
 * the normalised mapping, which is what WriteCatalogue expects and ReadCatalogue hands back.
 */
#include "searchdb/catalog/index.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "searchdb/base/error.h"
#include "searchdb/base/files.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"

namespace searchdb::catalog {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr int kCatalogueFormat = 1;
constexpr const char* kCatalogueFile = "catalogue";
constexpr const char* kCatalogueMagic = "searchdb-catalogue";
// The version Elasticsearch records as "index.version.created" for 7.17.0.
constexpr const char* kVersionCreated = "7170099";

// Walks nested objects and joins their keys with dots: {"index":{"max_ngram_diff":2}} gives
// "index.max_ngram_diff" with the text "2". Keys that already hold dots pass through, so both
// spellings meet under one key and the later one wins. Nulls and empty objects leave no entry.
void Flatten(const json::value& v, const std::string& prefix, json::object& out) {
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      std::string key =
          prefix.empty() ? std::string(kv.key()) : prefix + "." + std::string(kv.key());
      Flatten(kv.value(), key, out);
    }
    return;
  }
  if (v.is_array()) {
    json::array a;
    for (const auto& e : v.get_array()) {
      if (e.is_object() || e.is_array())
        throw base::BadRequest("settings value of [" + prefix +
                               "] must be texts or a list of texts");
      a.push_back(json::string(base::ScalarText(e)));
    }
    out[prefix] = std::move(a);
    return;
  }
  if (v.is_null()) return;
  out[prefix] = json::string(base::ScalarText(v));
}

// Rebuilds nested objects from dotted keys, keeping only keys under prefix and cutting it off.
// With prefix "index.analysis.", the key "index.analysis.filter.f.type" ends up as filter, f,
// type. The values are copied, so the tree does not depend on flat.
json::value Unflatten(const json::object& flat, std::string_view prefix) {
  json::object root;
  for (const auto& kv : flat) {
    std::string_view key = kv.key();
    if (!prefix.empty()) {
      if (key.substr(0, prefix.size()) != prefix) continue;
      key.remove_prefix(prefix.size());
    }
    // Each key walks down from the root again, because an insertion can move an object's members
    // and leave an older pointer into it dangling.
    json::object* at = &root;
    while (true) {
      size_t dot = key.find('.');
      if (dot == std::string_view::npos) break;
      json::value& next = (*at)[key.substr(0, dot)];
      // A text already stored under this name gives way to an object when a longer key needs to
      // pass through it.
      if (!next.is_object()) next = json::object();
      at = &next.get_object();
      key.remove_prefix(dot + 1);
    }
    (*at)[key] = kv.value();
  }
  return root;
}

// The lower bound applies to the default as well as to a given value. A caller that only wants the
// check can ignore the result.
int64_t IntSetting(const json::object& flat, std::string_view key, int64_t deflt, int64_t min) {
  auto v = base::GetInt(flat, key, key).value_or(deflt);
  if (v < min)
    throw base::BadRequest("Failed to parse value [" + std::to_string(v) + "] for setting [" +
                           std::string(key) + "] must be >= " + std::to_string(min));
  return v;
}

bool IsTimeValue(std::string_view s) {
  if (s == "-1" || s == "0") return true;
  size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
  // A unit without a number, such as "ms", is refused here. "30s" stops at i = 2 and leaves the
  // unit "s"; a bare "30" leaves an empty unit and fails the test below.
  if (i == 0) return false;
  std::string_view unit = s.substr(i);
  return unit == "nanos" || unit == "micros" || unit == "ms" || unit == "s" || unit == "m" ||
         unit == "h" || unit == "d";
}

// Looks only at what the request gave, so it must run before Create adds the private keys that it
// refuses. For the same reason Load does not pass stored settings through it.
void CheckSettings(const json::object& flat) {
  static constexpr std::string_view kIntSettings[] = {"index.max_result_window",
                                                      "index.max_inner_result_window",
                                                      "index.max_ngram_diff",
                                                      "index.max_shingle_diff",
                                                      "index.max_terms_count",
                                                      "index.max_docvalue_fields_search",
                                                      "index.max_script_fields",
                                                      "index.max_regex_length",
                                                      "index.mapping.total_fields.limit",
                                                      "index.mapping.depth.limit",
                                                      "index.mapping.nested_fields.limit",
                                                      "index.mapping.nested_objects.limit",
                                                      "index.analyze.max_token_count",
                                                      "index.highlight.max_analyzed_offset",
                                                      "index.max_rescore_window"};
  static constexpr std::string_view kBoolSettings[] = {
      "index.hidden", "index.mapping.ignore_malformed", "index.mapping.coerce"};
  for (const auto& kv : flat) {
    std::string_view k = kv.key();
    // The analysis settings are checked later, when Build hands them to the registry.
    if (k.substr(0, 15) == "index.analysis.") continue;
    // Create checks these two itself, because shards have a minimum of 1 and replicas a minimum of
    // 0.
    if (k == "index.number_of_shards" || k == "index.number_of_replicas") continue;
    if (k == "index.uuid" || k == "index.version.created" || k == "index.provided_name" ||
        k == "index.creation_date")
      throw base::BadRequest("private index setting [" + std::string(k) +
                             "] can not be set explicitly");
    if (std::find(std::begin(kIntSettings), std::end(kIntSettings), k) != std::end(kIntSettings)) {
      // Called for its exceptions alone. Build may set a stricter bound: a depth limit of 0 passes
      // here and is refused there, where the minimum is 1.
      IntSetting(flat, k, 0, 0);
      continue;
    }
    if (std::find(std::begin(kBoolSettings), std::end(kBoolSettings), k) !=
        std::end(kBoolSettings)) {
      base::GetBool(flat, k, k);
      continue;
    }
    if (k == "index.refresh_interval") {
      std::string v = base::ScalarText(kv.value());
      if (!IsTimeValue(v))
        throw base::BadRequest("failed to parse setting [index.refresh_interval] with value [" + v +
                               "] as a time value: unit is missing or unrecognized");
      continue;
    }
    if (k == "index.codec" || k == "index.auto_expand_replicas" || k == "index.query.default_field")
      continue;
    // Known settings without support get their own error, so they must be caught before the
    // unknown-setting error below.
    if (k.substr(0, 11) == "index.sort." || k.substr(0, 17) == "index.similarity.")
      throw base::NotSupported("index setting [" + std::string(k) + "]");
    throw base::BadRequest("unknown setting [" + std::string(k) +
                           "] please check that any required plugins are installed, or check the "
                           "breaking changes documentation for removed settings");
  }
}

}  // namespace

void CheckIndexName(std::string_view name) {
  // Builds the error and returns it; the throw stays at each check, which keeps the control flow
  // visible there.
  auto bad = [&](const std::string& why) {
    base::Error e(400, "invalid_index_name_exception",
                  "Invalid index name [" + std::string(name) + "], " + why);
    e.With("index_uuid", "_na_").With("index", std::string(name));
    return e;
  };
  if (name.empty()) throw bad("must not be empty");
  if (name == "." || name == "..") throw bad("must not be '.' or '..'");
  for (char c : name) {
    if (std::string_view("\\/*?\"<>| ,#:").find(c) != std::string_view::npos)
      throw bad("must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?, #, :]");
  }
  if (name[0] == '_' || name[0] == '-' || name[0] == '+')
    throw bad("must not start with '_', '-', or '+'");
  // Lower case as the name lowered in the root locale is: any letter with
  // a lower-case form is refused, not only A to Z.
  const std::u16string units = base::Utf8ToUtf16(name);
  // U16_NEXT moves i by one or two units, so the loop has no step of its own and a surrogate pair
  // is tested as one letter.
  for (size_t i = 0; i < units.size();) {
    UChar32 c;
    U16_NEXT(units.data(), i, units.size(), c);
    if (u_tolower(c) != c) throw bad("must be lowercase");
  }
  // The limit counts UTF-8 bytes, not letters: 128 letters of two bytes each make 256 and are
  // refused.
  if (name.size() > 255)
    throw bad("index name is too long, (" + std::to_string(name.size()) + " > 255)");
}

// Nothing is built until the name, the body's shape and the settings have passed. A null body
// pointer or a JSON null means defaults throughout. The settings and mappings pointers refer into
// body, which must outlive the call.
std::shared_ptr<const Index> Index::Create(std::string_view name, const json::value* body,
                                           std::string uuid, int64_t creationDateMs) {
  CheckIndexName(name);
  const json::value* settings = nullptr;
  const json::value* mappings = nullptr;
  if (body && !body->is_null()) {
    if (!body->is_object()) throw base::ParseError("request body must be an object");
    for (const auto& kv : body->get_object()) {
      if (kv.key() == "settings") {
        settings = &kv.value();
      } else if (kv.key() == "mappings") {
        mappings = &kv.value();
      } else if (kv.key() == "aliases") {
        // An empty aliases object asks for nothing and is accepted; one with content is refused
        // rather than ignored.
        if (!kv.value().is_object() || !kv.value().get_object().empty())
          throw base::NotSupported("index aliases");
      } else {
        throw base::ParseError("unknown key [" + std::string(kv.key()) + "] for create index");
      }
    }
  }
  json::object given;
  if (settings && !settings->is_null()) {
    if (!settings->is_object()) throw base::BadRequest("[settings] must be an object");
    Flatten(*settings, "", given);
  }
  json::object flat;
  // A second pass gives short names their prefix: "number_of_shards" and "index.number_of_shards"
  // become the same key, and the later one wins. The checks below rely on seeing prefixed keys
  // only.
  for (const auto& kv : given) {
    std::string key(kv.key());
    if (key.substr(0, 6) != "index.") key = "index." + key;
    flat[key] = kv.value();
  }
  CheckSettings(flat);
  // The two results are dropped, since Build reads the numbers again. The defaults are then
  // written into the settings as texts, so they are stored and shown even when the request left
  // them out.
  IntSetting(flat, "index.number_of_shards", 1, 1);
  IntSetting(flat, "index.number_of_replicas", 1, 0);
  if (!flat.contains("index.number_of_shards")) flat["index.number_of_shards"] = "1";
  if (!flat.contains("index.number_of_replicas")) flat["index.number_of_replicas"] = "1";
  flat["index.creation_date"] = json::string(std::to_string(creationDateMs));
  // Copies uuid, which must happen before it is moved into the definition below.
  flat["index.uuid"] = json::string(uuid);
  flat["index.version.created"] = kVersionCreated;
  flat["index.provided_name"] = json::string(name);
  IndexDefinition d;
  d.name = std::string(name);
  d.uuid = std::move(uuid);
  d.creationDateMs = creationDateMs;
  d.settings = std::make_shared<json::object>(std::move(flat));
  return Build(std::move(d), mappings);
}

// Runs the stored mapping through the same parser as a new one, so a stored definition that no
// longer meets the limits or the mapping rules throws here as well.
std::shared_ptr<const Index> Index::Load(const IndexDefinition& definition) {
  return Build(definition, definition.mappings.get());
}

// The definition must have its settings set; its mappings are replaced by the normalised form. The
// registry comes before the mapping because fields look up their analyzers in it. All of this
// happens on a local Index, so an exception leaves no half-built one behind.
std::shared_ptr<const Index> Index::Build(IndexDefinition definition, const json::value* mappings) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Index> index(new Index());
  const json::object& flat = *definition.settings;
  analysis::Limits limits;
  limits.maxNgramDiff = IntSetting(flat, "index.max_ngram_diff", 1, 0);
  limits.maxShingleDiff = IntSetting(flat, "index.max_shingle_diff", 3, 0);
  limits.maxTokenCount = IntSetting(flat, "index.analyze.max_token_count", 10000, 0);
  json::value analysisTree = Unflatten(flat, "index.analysis.");
  bool hasAnalysis = !analysisTree.get_object().empty();
  // The registry gets a null pointer, not an empty tree, when no analysis settings were given.
  index->analysis_ = analysis::Registry::Build(hasAnalysis ? &analysisTree : nullptr, limits);
  MappingLimits ml;
  ml.totalFields = IntSetting(flat, "index.mapping.total_fields.limit", 1000, 0);
  ml.depth = IntSetting(flat, "index.mapping.depth.limit", 20, 1);
  ml.nestedFields = IntSetting(flat, "index.mapping.nested_fields.limit", 50, 0);
  try {
    index->mapping_ = Mapping::Parse(mappings, *index->analysis_, ml, definition.name);
  } catch (const base::Error& e) {
    // Two kinds of error are wrapped: mapper parsing errors and the missing-analyzer error, which
    // is recognised by the end of its text. Others, such as an exceeded field limit, go on
    // unchanged. The original stays attached as the cause.
    if (e.Type() != "mapper_parsing_exception" &&
        !e.Reason().ends_with("has not been configured in mappings"))
      throw;
    base::Error wrapped(400, "mapper_parsing_exception",
                        "Failed to parse mapping [_doc]: " + e.Reason());
    wrapped.CausedBy(e);
    throw wrapped;
  }
  index->shards_ = IntSetting(flat, "index.number_of_shards", 1, 1);
  index->replicas_ = IntSetting(flat, "index.number_of_replicas", 1, 0);
  // Keeps the parsed mapping written back as JSON instead of the caller's text, so equal mappings
  // in different spellings are stored alike.
  definition.mappings = std::make_shared<json::value>(index->mapping_->ToJson());
  index->definition_ = std::move(definition);
  return index;
}

// An empty prefix keeps the outer "index" object: "index.number_of_shards" is shown as
// {"index":{"number_of_shards":"1"}}.
json::value Index::SettingsTree() const { return Unflatten(*definition_.settings, ""); }

Catalogue ReadCatalogue(const fs::path& dir) {
  fs::path file = dir / kCatalogueFile;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Only a file that does not exist counts as a fresh directory. One that exists but cannot be
    // opened must throw, or the engine would start as if it had no indices.
    if (!fs::exists(file)) return {};
    throw base::Internal("cannot read the catalogue " + file.string());
  }
  std::string header;
  std::getline(in, header);
  std::istringstream h(header);
  std::string magic;
  int format = 0;
  size_t length = 0;
  unsigned long crc = 0;
  h >> magic >> format >> length >> std::hex >> crc;
  if (magic != kCatalogueMagic)
    throw base::Internal("the catalogue " + file.string() + " is not a searchdb catalogue");
  // The format is compared before the length and checksum are used, since their meaning depends on
  // it.
  if (format != kCatalogueFormat)
    throw base::Internal("the catalogue " + file.string() + " has format " +
                         std::to_string(format) + ", this engine reads format " +
                         std::to_string(kCatalogueFormat));
  std::error_code sizeError;
  // Checked before the buffer is allocated, so a damaged length cannot ask for more memory than
  // the file is large.
  if (length > fs::file_size(file, sizeError) || sizeError)
    throw base::Internal("the catalogue " + file.string() + " is damaged (truncated)");
  std::string body(length, '\0');
  in.read(body.data(), static_cast<std::streamsize>(length));
  if (static_cast<size_t>(in.gcount()) != length ||
      base::Crc32(std::string_view(body).substr(0, length)) != crc)
    throw base::Internal("the catalogue " + file.string() + " is damaged (checksum mismatch)");
  Catalogue out;
  // The at and as_ calls throw on a missing key or a wrong kind of value, and the handler turns
  // these and JSON syntax errors into one error naming the file.
  try {
    json::value doc = json::parse(body);
    out.clusterUuid = std::string(doc.at("cluster_uuid").as_string());
    for (const auto& e : doc.at("indices").as_array()) {
      const json::object& o = e.as_object();
      IndexDefinition d;
      d.name = std::string(o.at("name").as_string());
      d.uuid = std::string(o.at("uuid").as_string());
      d.creationDateMs = o.at("creation_date").as_int64();
      d.settings = std::make_shared<json::object>(o.at("settings").as_object());
      d.mappings = std::make_shared<json::value>(o.at("mappings"));
      out.indices.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    throw base::Internal("the catalogue " + file.string() + " is damaged: " + e.what());
  }
  return out;
}

// Each definition must have both its settings and its mappings set, as both pointers are followed.
// The keys written here are the ones ReadCatalogue requires.
void WriteCatalogue(const fs::path& dir, const Catalogue& catalogue) {
  json::array list;
  for (const auto& d : catalogue.indices) {
    json::object o;
    o["name"] = d.name;
    o["uuid"] = d.uuid;
    o["creation_date"] = d.creationDateMs;
    o["settings"] = *d.settings;
    o["mappings"] = *d.mappings;
    list.push_back(std::move(o));
  }
  json::object doc;
  doc["cluster_uuid"] = catalogue.clusterUuid;
  doc["indices"] = std::move(list);
  std::string body = json::serialize(doc);
  char header[128];
  // Length and checksum are taken from the very bytes that follow the header. A body of 42 bytes
  // with checksum beef gets the line "searchdb-catalogue 1 42 0000beef"; the reader parses the
  // last number as hexadecimal.
  std::snprintf(header, sizeof header, "%s %d %zu %08x\n", kCatalogueMagic, kCatalogueFormat,
                body.size(), base::Crc32(body));
  base::WriteFileAtomic(dir, kCatalogueFile, std::string(header) + body);
}

}  // namespace searchdb::catalog
