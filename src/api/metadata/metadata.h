// metadata: a file's metadata as named groups of tags (the metadata tool's
// tag families and the system's own "_technical_metadata", "_fulltext" and
// "Pages"), their typed getters, merging, JSON and XML forms, and the typed
// record of technical metadata. The server and the helper programs share it,
// so it depends on nothing of the server.
//
// Contract: plain values without locks. A group is used by one task at a
// time, also for reading: GetInt and GetFloat64 store the converted value
// back into the group. Tag values are JSON values (boost::json::value): what
// is read from JSON text, plus integers the system sets. Nothing here stops
// the process on strange values: a value of an unexpected kind reads as the
// empty or zero value of the getter. Failures throw base::Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vyro::metadata {

class MetadataGroup {
 public:
  MetadataGroup() = default;
  explicit MetadataGroup(boost::json::object values) : values_(std::move(values)) {}

  const boost::json::object& Values() const { return values_; }
  boost::json::object& Values() { return values_; }
  bool Empty() const { return values_.empty(); }
  // The value of the key, or nullptr.
  const boost::json::value* Find(std::string_view key) const { return values_.if_contains(key); }
  void Set(std::string_view key, boost::json::value v) { values_[key] = std::move(v); }

  // A text unchanged, any other value in its default text form (shortest
  // decimal, exponent notation below 1e-4 and from 1e21 on; "true"/"false";
  // lists and objects bracketed); a missing key or null gives "".
  std::string GetStr(std::string_view key) const;
  // A text as a list of one; a list as the default text form of each entry;
  // an empty list or null as none; any other value as the list of its
  // default text form.
  std::vector<std::string> GetStrs(std::string_view key) const;
  // A number as its shortest decimal text without exponent; anything else
  // (also a text holding digits) "".
  std::string GetNumber(std::string_view key) const;
  // An integer unchanged; a float cut to its whole part (0 when it is not
  // finite or beyond 64 bits); anything else read from its default text
  // form as a decimal integer, 0 when it does not read. A converted number
  // is stored back as an integer.
  int64_t GetInt(std::string_view key);
  // A float unchanged; anything else read from its default text form, 0
  // when it does not read as a finite number. A converted number is stored
  // back as a float.
  double GetFloat64(std::string_view key);

  // Sets every key of the other group, overwriting.
  void Merge(const MetadataGroup& other);
  void Merge(MetadataGroup&& other);

  // Appends the group as the XML element `name` (with `attrs`, already
  // escaped attribute text such as ` a="1"`, or ""): one child per key,
  // named by the key with the characters an element name may not hold
  // replaced by "_" (and "_" before a leading digit or "xml"), so that the
  // document stays well-formed. A plain object is an element of its keys; a
  // list gives one element per entry; null writes nothing; other values an
  // element with the attribute "type" ("string", "float64", "bool").
  void MarshalXML(std::string& out, std::string_view name, std::string_view attrs = {}) const;

  // The JSON object with the keys in byte order.
  boost::json::value ToJson() const;

  bool operator==(const MetadataGroup&) const = default;

 private:
  boost::json::object values_;
};

// An XML element name for a key: see MarshalXML.
std::string XMLElementName(std::string_view key);

class MetadataFulltext;

// The metadata of a file: group name to group, in byte order of the names.
class Metadata {
 public:
  using Map = std::map<std::string, MetadataGroup, std::less<>>;

  Metadata() = default;
  explicit Metadata(Map groups) : groups_(std::move(groups)) {}

  // Reads the JSON form (an object of objects; a null group is empty).
  // Throws base::Error for anything else.
  static Metadata FromJson(boost::json::value v);
  static Metadata Parse(std::string_view jsonText);
  boost::json::value ToJson() const;
  std::string JsonText() const;

  const Map& Groups() const { return groups_; }
  Map& Groups() { return groups_; }
  bool Empty() const { return groups_.empty(); }
  const MetadataGroup* Find(std::string_view name) const;
  MetadataGroup* Find(std::string_view name);
  // The group of that name, created empty when missing.
  MetadataGroup& Group(std::string_view name);
  void Set(std::string_view name, MetadataGroup group);

  // For each group of the other: "_fulltext" appended to the existing one
  // (replacing it whole when either does not read as fulltext),
  // "_technical_metadata" merged key by key, any other group replacing the
  // group of that name whole.
  void Merge(const Metadata& other);
  // The same, taking the other's groups instead of copying them.
  void Merge(Metadata&& other);
  // For each group of the other: merged key by key into the existing group
  // of that name, or added.
  void MergeGroups(const Metadata& other);

  // The fulltext of the "_fulltext" group (empty without one). Throws
  // "Unable to parse metadata _fulltext: <group indented>: <cause>" for a
  // group that does not read as fulltext.
  MetadataFulltext FileFulltext() const;

  // The server's compilation of technical fields from the tool groups, as
  // the group it is read back as (see compile.h).
  MetadataGroup TechnicalMetadataCompat() const;

  bool operator==(const Metadata&) const = default;

 private:
  Map groups_;
};

inline constexpr std::string_view kGroupTechnical = "_technical_metadata";
inline constexpr std::string_view kGroupFulltext = "_fulltext";
inline constexpr std::string_view kGroupPages = "Pages";

struct GPSlocation {
  std::optional<double> Longitude;
  std::optional<double> Latitude;
  std::optional<double> Altitude;

  bool IsEmpty() const { return !Longitude && !Latitude && !Altitude; }
  boost::json::value ToJson() const;
  // Reads {"longitude", "latitude", "altitude"}; throws for a value that is
  // not such an object.
  static GPSlocation FromJson(const boost::json::value& v);
  bool operator==(const GPSlocation&) const = default;
};

// The typed fields of "_technical_metadata". Numbers as decimal text
// (AspectRatio, Duration) are written into JSON as number tokens. Every key
// is left out when empty or zero.
struct TechnicalMetadataParsed {
  std::string AspectRatio;
  std::string Blurhash;
  int64_t Colordepth = 0;
  std::string ColorProfile;
  std::string DateTimeOriginal;
  std::string CreateDate;
  std::string Colorspace;
  int64_t DPI = 0;
  std::string Duration;
  int64_t Filesize = 0;
  std::string FileTypeExtension;
  std::string Format;
  std::optional<metadata::GPSlocation> GPSlocation;
  int64_t Height = 0;
  int64_t MaxDimension = 0;
  std::string SHA256Hash;
  std::string MimeType;
  std::string CameraScanner;
  std::string Orientation;
  int64_t Pages = 0;
  std::vector<std::string> AudioCodec;
  std::vector<std::string> VideoCodec;
  int64_t Width = 0;

  // Duration read as seconds, rounded to whole seconds (halves away from
  // zero); 0 when it does not read.
  std::chrono::seconds TimeDuration() const;
  // The fields as a group (the helper program's "_technical_metadata").
  MetadataGroup ToGroup() const;
  bool operator==(const TechnicalMetadataParsed&) const = default;
};

// "_technical_metadata" as read (Metadata) and typed (Parsed). Its JSON and
// XML forms are those of the group alone.
struct TechnicalMetadata {
  TechnicalMetadataParsed Parsed;
  MetadataGroup Metadata;

  // Reads the JSON object into Metadata and fills Parsed key by key; a
  // "gps_location" that does not read is a failure.
  void UnmarshalJSON(boost::json::value v);
  // The same from a group already read.
  static TechnicalMetadata FromGroup(MetadataGroup group);
  boost::json::value MarshalJSON() const { return Metadata.ToJson(); }
  void MarshalXML(std::string& out, std::string_view name, std::string_view attrs = {}) const {
    Metadata.MarshalXML(out, name, attrs);
  }
};

struct PageVersion {
  std::string Version;  // the page height in pixels, decimal
  std::string Path;
  metadata::TechnicalMetadata TechnicalMetadata;
};

struct PageInfo {
  int64_t Page = 0;
  std::vector<PageVersion> Versions;
};

// A page archive's "info.json" (also the text of "Pages"/"ZipInfo"); JSON
// keys are the field names.
struct PagesZipInfo {
  std::string Source;
  metadata::Metadata Metadata;
  std::vector<PageInfo> Pages;

  boost::json::value ToJson() const;
  // Throws base::Error for a text or value of another shape.
  static PagesZipInfo FromJson(const boost::json::value& v);
  static PagesZipInfo Parse(std::string_view jsonText);
};

// The default text form of a value (GetStr of a group).
std::string ValueText(const boost::json::value& v);
// The shortest decimal text of a finite number without exponent.
std::string DecimalText(double d);

}  // namespace vyro::metadata
