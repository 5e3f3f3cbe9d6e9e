/*
 * Converts technical metadata and page archive listings between JSON and typed records. For
 * technical metadata, UnmarshalJSON hands the object to FromGroup, which keeps the whole group and
 * fills the parsed fields from it through getters that also write converted values back; ToGroup
 * builds a new group from the parsed fields alone. Page archives are read level by level with
 * Member and ObjectOf, and each version passes its technical metadata on to UnmarshalJSON. Plain
 * technical fields that do not convert become zero or empty, while a wrong shape of a location,
 * page or version throws.
 */
#include <charconv>
#include <cmath>
#include <utility>

#include "api/metadata/metadata.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::metadata {

namespace {

// A member by its key, exactly or else without regard to ASCII case (the
// rule of record decoding).
const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
  // The exact key wins even if a differently cased one stands earlier: {"page":1,"Page":2} gives 2
  // for "Page". Without an exact match, the first one in object order is taken.
  if (const auto* v = o.if_contains(key)) return v;
  for (const auto& kv : o) {
    if (base::EqualFoldAscii(kv.key(), key)) return &kv.value();
  }
  // A null pointer means the key is missing; a key holding JSON null returns a pointer to that
  // null, and callers have to check for it separately.
  return nullptr;
}

// The result refers into v, so v must outlive its use.
const boost::json::object& ObjectOf(const boost::json::value& v, std::string_view what) {
  const auto* o = v.if_object();
  if (o == nullptr)
    throw base::Error(base::Sprintf("json: cannot unmarshal %s: not an object", what));
  return *o;
}

std::optional<double> DecimalNumber(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text has to be a number, so "12.5s" and " 1" fail. from_chars also accepts "inf" and
  // "nan", which the last test turns away, and it reports a value like 1e999 as out of range.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

boost::json::value GPSlocation::ToJson() const {
  boost::json::object o;
  // The test is for presence and not for zero, so an altitude of 0 is written.
  if (Longitude) o["longitude"] = *Longitude;
  if (Latitude) o["latitude"] = *Latitude;
  if (Altitude) o["altitude"] = *Altitude;
  return o;
}

GPSlocation GPSlocation::FromJson(const boost::json::value& v) {
  const auto& o = ObjectOf(v, "gps_location");
  GPSlocation g;
  if (const auto* m = Member(o, "longitude")) json::Decode(*m, g.Longitude);
  if (const auto* m = Member(o, "latitude")) json::Decode(*m, g.Latitude);
  if (const auto* m = Member(o, "altitude")) json::Decode(*m, g.Altitude);
  return g;
}

std::chrono::seconds TechnicalMetadataParsed::TimeDuration() const {
  auto d = DecimalNumber(Duration);
  // The bound lies just below the largest int64_t (about 9.22e18); beyond it the cast would be
  // undefined behaviour, so such durations count as 0 like unreadable ones.
  if (!d || std::fabs(*d) > 9.2e18) return std::chrono::seconds{0};
  // round takes halves away from zero: "12.5" gives 13 and "-2.5" gives -3.
  return std::chrono::seconds{static_cast<int64_t>(std::round(*d))};
}

// Builds the group from the parsed fields only, so keys without a field of their own do not appear
// in it.
MetadataGroup TechnicalMetadataParsed::ToGroup() const {
  boost::json::object o;
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto integer = [&](std::string_view key, int64_t v) {
    // Zero stands for "not set" and is left out, so an explicit 0 is lost on this way.
    if (v != 0) o[key] = v;
  };
  auto number = [&](std::string_view key, const std::string& v) {
    // Text that is no finite decimal is dropped silently. Unlike the integers, "0" does count as a
    // value and is written as 0.
    if (auto d = DecimalNumber(v)) o[key] = *d;
  };
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) o[key] = json::Encode(v);
  };
  number("aspect_ratio", AspectRatio);
  text("blurhash", Blurhash);
  integer("colordepth", Colordepth);
  text("colorprofile", ColorProfile);
  text("date_time_original", DateTimeOriginal);
  text("create_date", CreateDate);
  text("colorspace", Colorspace);
  integer("dpi", DPI);
  number("duration", Duration);
  integer("filesize", Filesize);
  text("file_type_extension", FileTypeExtension);
  text("format", Format);
  // Inside this method the name means the optional member, not the type.
  if (GPSlocation) o["gps_location"] = GPSlocation->ToJson();
  integer("height", Height);
  integer("max_dimension", MaxDimension);
  text("sha256_hash", SHA256Hash);
  text("mime_type", MimeType);
  text("camera_scanner", CameraScanner);
  // Written as text, so a group that was read with the number 6 gives "6" here.
  text("orientation", Orientation);
  integer("pages", Pages);
  list("audio_codec", AudioCodec);
  list("video_codec", VideoCodec);
  integer("width", Width);
  return MetadataGroup(std::move(o));
}

TechnicalMetadata TechnicalMetadata::FromGroup(MetadataGroup group) {
  TechnicalMetadata tm;
  tm.Metadata = std::move(group);
  // The getters must run on the stored group because they write back what they convert: a height
  // of 768.9 becomes 768 in the field and in the group alike.
  MetadataGroup& g = tm.Metadata;
  TechnicalMetadataParsed& p = tm.Parsed;
  p.Blurhash = g.GetStr("blurhash");
  p.ColorProfile = g.GetStr("colorprofile");
  p.Colorspace = g.GetStr("colorspace");
  p.Format = g.GetStr("format");
  p.FileTypeExtension = g.GetStr("file_type_extension");
  p.SHA256Hash = g.GetStr("sha256_hash");
  p.MimeType = g.GetStr("mime_type");
  p.CameraScanner = g.GetStr("camera_scanner");
  p.DateTimeOriginal = g.GetStr("date_time_original");
  p.CreateDate = g.GetStr("create_date");
  p.Orientation = g.GetStr("orientation");
  p.Colordepth = g.GetInt("colordepth");
  p.MaxDimension = g.GetInt("max_dimension");
  p.DPI = g.GetInt("dpi");
  p.Height = g.GetInt("height");
  p.Pages = g.GetInt("pages");
  p.Width = g.GetInt("width");
  p.Filesize = g.GetInt("filesize");
  // GetNumber takes JSON numbers only: a duration given as the text "12.5" leaves this field
  // empty, though the group keeps the text.
  p.Duration = g.GetNumber("duration");
  p.AspectRatio = g.GetNumber("aspect_ratio");
  p.AudioCodec = g.GetStrs("audio_codec");
  p.VideoCodec = g.GetStrs("video_codec");
  // Null counts as missing. The pointer refers into the group, so the group must not change before
  // the location is read.
  if (const auto* gps = g.Find("gps_location"); gps != nullptr && !gps->is_null()) {
    p.GPSlocation = base::WithContext("Unable to read gps_location",
                                      [&] { return GPSlocation::FromJson(*gps); });
  }
  return tm;
}

void TechnicalMetadata::UnmarshalJSON(boost::json::value v) {
  // Null clears whatever the record held before.
  if (v.is_null()) {
    *this = TechnicalMetadata{};
    return;
  }
  // The object can be moved out because v is the method's own value. The record is assigned only
  // once FromGroup has returned, so a bad location leaves the old content in place.
  auto* o = v.if_object();
  if (o == nullptr) throw base::Error("json: cannot unmarshal technical metadata: not an object");
  *this = FromGroup(MetadataGroup(std::move(*o)));
}

// ---- page archives

boost::json::value PagesZipInfo::ToJson() const {
  // The object keeps its keys in the order of insertion, so the order of these assignments is the
  // order in the written JSON.
  boost::json::object o;
  o["Source"] = Source;
  o["Metadata"] = Metadata.ToJson();
  boost::json::array pages;
  pages.reserve(Pages.size());
  for (const auto& p : Pages) {
    boost::json::object po;
    po["Page"] = p.Page;
    boost::json::array versions;
    for (const auto& v : p.Versions) {
      boost::json::object vo;
      vo["Version"] = v.Version;
      vo["Path"] = v.Path;
      vo["TechnicalMetadata"] = v.TechnicalMetadata.MarshalJSON();
      versions.emplace_back(std::move(vo));
    }
    // An empty list is written as null, not as []; FromJson reads both as empty.
    po["Versions"] = p.Versions.empty() ? boost::json::value() : boost::json::value(versions);
    pages.emplace_back(std::move(po));
  }
  o["Pages"] = Pages.empty() ? boost::json::value() : boost::json::value(std::move(pages));
  return o;
}

PagesZipInfo PagesZipInfo::FromJson(const boost::json::value& v) {
  PagesZipInfo out;
  if (v.is_null()) return out;
  const auto& o = ObjectOf(v, "PagesZipInfo");
  if (const auto* m = Member(o, "Source")) json::Decode(*m, out.Source);
  if (const auto* m = Member(o, "Metadata")) out.Metadata = Metadata::FromJson(*m);
  const auto* pages = Member(o, "Pages");
  // A missing or null list ends the reading normally with no pages; any other value that is no
  // array throws.
  if (pages == nullptr || pages->is_null()) return out;
  if (!pages->is_array())
    throw base::Error("json: cannot unmarshal PagesZipInfo.Pages: not a list");
  for (const auto& pv : pages->get_array()) {
    // The page is added before the null check, so a null entry still takes its place as a default
    // page: [null, {"Page":2}] gives two pages.
    PageInfo& page = out.Pages.emplace_back();
    if (pv.is_null()) continue;
    const auto& po = ObjectOf(pv, "PageInfo");
    if (const auto* m = Member(po, "Page")) json::Decode(*m, page.Page);
    const auto* versions = Member(po, "Versions");
    if (versions == nullptr || versions->is_null()) continue;
    if (!versions->is_array()) {
      throw base::Error("json: cannot unmarshal PageInfo.Versions: not a list");
    }
    for (const auto& vv : versions->get_array()) {
      // Null entries count here too, as versions with default fields.
      PageVersion& version = page.Versions.emplace_back();
      if (vv.is_null()) continue;
      const auto& vo = ObjectOf(vv, "PageVersion");
      if (const auto* m = Member(vo, "Version")) json::Decode(*m, version.Version);
      if (const auto* m = Member(vo, "Path")) json::Decode(*m, version.Path);
      if (const auto* m = Member(vo, "TechnicalMetadata")) {
        // An error in one version's technical metadata ends the reading of the whole listing.
        version.TechnicalMetadata.UnmarshalJSON(*m);
      }
    }
  }
  return out;
}

PagesZipInfo PagesZipInfo::Parse(std::string_view jsonText) {
  return FromJson(json::ParseStrict(jsonText));
}

}  // namespace vyro::metadata
