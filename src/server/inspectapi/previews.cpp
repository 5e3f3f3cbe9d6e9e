// The previews of the user-facing pages and the mails with sample data, and
// the test send.
#include "server/inspectapi/previews.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/email/email.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/base64.h"
#include "fields/yaml.h"
#include "http/form.h"
#include "http/recorder.h"
#include "http/request.h"
#include "loca/language.h"
#include "mime/sniff.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/oauth/browser_client.h"
#include "url/url.h"

namespace vyro::inspectapi {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The link prefix of the pages' static files as the inspector serves them.
constexpr std::string_view kStaticBase = "/inspect/page/static/";
// A sample data file larger than this is refused (they are a few KiB).
constexpr uintmax_t kMaxSampleFile = uintmax_t{1} << 20;
// An inlined image or an attachment larger than this is left out.
constexpr uintmax_t kMaxMailFile = uintmax_t{8} << 20;

fs::path PreviewResources() { return fs::path(global::G().Config.Vyro.Resources); }

// The file's bytes, or none when it is no readable regular file of at most
// limit bytes.
std::optional<std::string> ReadSmallFile(const fs::path& file, uintmax_t limit) {
  // The error_code overloads turn file system errors, such as a folder without access, into an
  // empty result instead of an exception.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const uintmax_t size = fs::file_size(file, ec);
  // The size is checked before reading, so that an oversized file is never loaded into memory. ec
  // has to be tested too, because file_size returns no usable size on failure.
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file counts as read: streaming nothing sets the fail bit on out, not on in, and the
  // result is an empty string rather than none.
  if (in.bad()) return std::nullopt;
  return out.str();
}

// ---- reading the sample records ------------------------------------------

[[noreturn]] void SampleMismatch(std::string_view key, std::string_view want) {
  // Being noreturn lets the readers below call this as their last statement without returning a
  // value. A list under "user" gives the text "user": a mapping expected, to which ReadSamples
  // adds the sample and the file.
  throw base::Error("\"" + std::string(key) + "\": " + std::string(want) + " expected");
}

// Treats a missing key and an explicit YAML null alike, so the readers below need only one test.
// The pointer refers into o and is valid only as long as o is neither changed nor destroyed.
const bj::value* NonNull(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// None means "not given" and differs from an empty text: structToMap writes none as null, and
// getPageDemoDataEntry lets only null fall back to the merge entry.
std::optional<std::string> OptText(const bj::object& o, std::string_view key) {
  const bj::value* v = NonNull(o, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return std::string(v->as_string());
  // A plain scalar such as 42 or true is a text for a text field.
  if (v->is_number() || v->is_bool()) return bj::serialize(*v);
  SampleMismatch(key, "a text");
}

// For fields where "not given" and "empty" mean the same.
std::string TextMember(const bj::object& o, std::string_view key) {
  return OptText(o, key).value_or("");
}

bool FlagMember(const bj::object& o, std::string_view key) {
  const bj::value* v = NonNull(o, key);
  if (v == nullptr) return false;
  // Only a real boolean counts; a quoted "true" or the number 1 is refused rather than converted.
  if (!v->is_bool()) SampleMismatch(key, "true or false");
  return v->as_bool();
}

// Returns a copy, so a caller may move parts out of it without touching the parsed document.
std::optional<bj::object> OptMapping(const bj::object& o, std::string_view key) {
  const bj::value* v = NonNull(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) SampleMismatch(key, "a mapping");
  return v->as_object();
}

// Returns a pointer into o, not a copy, so o has to outlive the use of the list.
const bj::array* ListMember(const bj::object& o, std::string_view key) {
  const bj::value* v = NonNull(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) SampleMismatch(key, "a list");
  return &v->as_array();
}

std::vector<std::string> TextList(const bj::object& o, std::string_view key) {
  std::vector<std::string> out;
  if (const bj::array* a = ListMember(o, key)) {
    for (const bj::value& e : *a) {
      // Stricter than OptText: a number such as 42 as a list element is an error, not converted to
      // text.
      if (!e.is_string()) SampleMismatch(key, "a list of texts");
      out.emplace_back(e.as_string());
    }
  }
  return out;
}

// A "config" that is an empty mapping still yields a demoConfig, one with every field unset, and
// mergeConfig then changes nothing.
std::optional<demoConfig> ConfigOf(const bj::object& o) {
  std::optional<bj::object> c = OptMapping(o, "config");
  if (!c) return std::nullopt;
  return demoConfig{OptText(*c, "logo"), OptText(*c, "login_background"),
                    OptText(*c, "background_color")};
}

const bj::object& SampleEntry(const bj::value& v) {
  if (!v.is_object()) throw base::Error("a sample must be a mapping");
  return v.as_object();
}

// Fills d field by field and throws at the first mismatch, which leaves d half filled. Callers
// therefore decode into a fresh record and hand it on only when this returns.
void DecodeSample(const bj::value& v, pageDemoData& d) {
  const bj::object& o = SampleEntry(v);
  d.Config = ConfigOf(o);
  d.User = OptMapping(o, "user");
  d.Error = OptText(o, "error");
  d.Process = TextMember(o, "process");
  d.Status = OptText(o, "status");
  // The message is kept whatever its JSON type; only a mapping gets its keys converted later, in
  // fixPageDemoDataEntry.
  if (const bj::value* m = NonNull(o, "message")) d.Message = *m;
  if (std::optional<bj::object> input = OptMapping(o, "input")) {
    for (const auto& [key, state] : *input) {
      // The error names the input field itself, for example "login", rather than "input", which
      // points to the entry to correct.
      if (!state.is_object()) SampleMismatch(key, "a field state");
      const bj::object& s = state.as_object();
      demoInputField f;
      f.Name = TextMember(s, "name");
      f.Require = FlagMember(s, "require");
      f.Request = FlagMember(s, "request");
      f.Invalid = FlagMember(s, "invalid");
      f.Message = OptMapping(s, "message");
      // The key stays as written in the file; fixPageDemoDataEntry adds the camel case form beside
      // it.
      d.Input[std::string(key)] = std::move(f);
    }
  }
  if (const bj::array* a = ListMember(o, "messages")) {
    for (const bj::value& m : *a) {
      if (!m.is_object()) SampleMismatch("messages", "a list of messages");
      d.Messages.push_back(m);
    }
  }
  d.Servers = TextList(o, "servers");
  d.Forgot = OptText(o, "forgot");
}

// The counterpart for mails. Optional values stay unset, while Info is always built in full, down
// to the nested names.
void DecodeSample(const bj::value& v, emailDemoData& d) {
  const bj::object& o = SampleEntry(v);
  d.Config = ConfigOf(o);
  d.BackgroundColor = OptText(o, "background_color");
  d.User = OptMapping(o, "user");
  d.Error = OptText(o, "error");
  d.Collection = OptMapping(o, "collection");
  d.CustomText = OptText(o, "custom_text");
  d.CollectionURL = OptText(o, "collection_url");
  d.ForgotEmailURL = OptText(o, "forgot_email_url");
  d.Action = OptMapping(o, "action");
  d.Transition = OptMapping(o, "transition");
  // Declared outside the test for "info" so that Info has an "Objects" list, possibly empty, in
  // every case.
  bj::array objects;
  if (std::optional<bj::object> info = OptMapping(o, "info")) {
    if (const bj::array* a = ListMember(*info, "objects")) {
      for (const bj::value& e : *a) {
        if (!e.is_object()) SampleMismatch("objects", "a list of mappings");
        bj::object standard;
        if (std::optional<bj::object> s = OptMapping(e.as_object(), "standard")) {
          std::optional<bj::object> one = OptMapping(*s, "one");
          // The snake case names of the file become the names the templates read: "one" turns into
          // "One" and "browser_thumb" into "BrowserThumb". A missing "one" becomes null and a
          // missing thumb gets an empty file name.
          standard["One"] = one ? bj::value(std::move(*one)) : nullptr;
          std::optional<bj::object> thumb = OptMapping(*s, "browser_thumb");
          standard["BrowserThumb"] =
              bj::object{{"Filename", thumb ? TextMember(*thumb, "filename") : std::string()}};
        } else {
          // The same shape as above without any content, so that a template can reach
          // Standard.BrowserThumb.Filename for each object, even one without "standard".
          standard = {{"One", nullptr}, {"BrowserThumb", bj::object{{"Filename", ""}}}};
        }
        objects.push_back(bj::object{{"Standard", std::move(standard)}});
      }
    }
  }
  d.Info = {{"Objects", std::move(objects)}};
  d.Attachments = TextList(o, "attachments");
}

// An empty name selects the file shared by the whole folder: "" in "pages" is
// pages/sample_data.yml, "login" in "pages" is pages/login/sample_data.yml.
fs::path SampleFile(std::string_view name, std::string_view folder) {
  fs::path dir = PreviewResources() / std::string(folder);
  if (!name.empty()) dir /= std::string(name);
  return dir / "sample_data.yml";
}

std::string YamlError(const fs::path& file) {
  return base::Sprintf("YAML unmarshal error in file %q", file.string());
}

// The file as a mapping from sample name to sample; none for a missing
// file, an empty mapping for an empty one.
std::optional<bj::object> ReadSampleFile(const fs::path& file) {
  std::error_code ec;
  // Existence is tested apart from reading, because a missing file is normal and gives none, while
  // one that exists but is unreadable or too large is an error below.
  if (!fs::exists(file, ec)) return std::nullopt;
  const std::optional<std::string> text = ReadSmallFile(file, kMaxSampleFile);
  return base::WithContext(YamlError(file), [&] {
    if (!text) throw base::Error("no readable file of at most 1 MiB");
    const bj::value doc = fields::YamlToJson(*text);
    if (doc.is_null()) return bj::object();
    if (!doc.is_object()) throw base::Error("the file must be a mapping of samples");
    return doc.as_object();
  });
}

// The type of Record picks the DecodeSample overload. Samples are added to target, replacing those
// of the same name and keeping the others. If one sample fails, those decoded before it stay in
// target.
template <class Record>
void ReadSamples(std::string_view name, std::string_view folder,
                 std::map<std::string, Record>& target) {
  const fs::path file = SampleFile(name, folder);
  const std::optional<bj::object> doc = ReadSampleFile(file);
  if (!doc) return;
  base::WithContext(YamlError(file), [&] {
    for (const auto& [sample, value] : *doc) {
      Record r;
      // The inner context adds the sample's name and the outer one the file, so that a mismatch
      // can be found in a file with many samples.
      base::WithContext("sample " + std::string(sample), [&] { DecodeSample(value, r); });
      target[std::string(sample)] = std::move(r);
    }
  });
}

bj::value OptJson(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}
bj::value OptJson(const std::optional<bj::object>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

bj::value ConfigMap(const std::optional<demoConfig>& c) {
  if (!c) return nullptr;
  return bj::object{{"LogoURL", OptJson(c->LogoURL)},
                      {"LoginBackgroundURL", OptJson(c->LoginBackgroundURL)},
                      {"BackgroundColor", OptJson(c->BackgroundColor)}};
}

bj::value FileJson(const std::shared_ptr<baseconfig::File>& f) {
  if (f == nullptr) return nullptr;
  return bj::object{{"LocalUrl", OptJson(f->LocalUrl)}};
}

bj::value ColorJson(const std::shared_ptr<baseconfig::baseConfigColor>& c) {
  if (c == nullptr) return nullptr;
  return bj::object{{"Hex", c->Hex}, {"H", c->H}, {"S", c->S}, {"L", c->L}};
}

bool ParsesAsURL(std::string_view text) {
  // Used as a test only; the parsed URL is dropped. A parse failure means false, but a panic still
  // passes through.
  try {
    (void)url::URL::Parse(text);
    return true;
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- request helpers -------------------------------------------------------

const global::Context& PreviewCtx(const http::Request& req) {
  const global::Context* ctx = answer::FindContext(req);
  // A request without a context is a fault in the set-up of the server, not in the input. It is
  // raised as a panic, which the handlers here rethrow instead of answering.
  if (ctx == nullptr) throw base::Panic("nil context");
  return *ctx;
}

void RefuseRequest(http::ResponseWriter& w, const http::Request& req, const std::string& text) {
  // For requests that are wrong in themselves, answered with status 400. Failures while loading or
  // rendering mostly go through hooks->WriteError instead.
  answer::WriteJSON(w, req, 400, base::Error(text));
}

// The session's languages, the language "lang" first when it is one of the
// configured front-end languages.
user::PrefLang PreviewLanguages(const global::Context& ctx, std::string_view lang) {
  // A language that can't be parsed or isn't configured is ignored without an error. With the
  // languages [de] and "en" configured, "en" gives [en, de], so the session's own languages remain
  // as fallbacks.
  user::PrefLang p = user::PrefLangOf(ctx, user::SessionFromContext(ctx));
  if (lang.empty()) return p;
  const loca::LanguageTag tag = loca::LanguageTag::Make(lang);
  if (tag.IsUndetermined()) return p;
  for (const loca::LanguageTag& t : p.FrontendConfig) {
    if (t == tag) {
      // The insertion goes into Frontend while the loop runs over FrontendConfig, so the iterators
      // of the loop remain valid.
      p.Frontend.insert(p.Frontend.begin(), tag);
      break;
    }
  }
  return p;
}

std::string PreviewValue(const base::UrlValues& v, std::string_view name) {
  return std::string(base::FirstValue(v, name));
}

}  // namespace

// ---- names -------------------------------------------------------------------

bool IsPreviewPage(std::string_view name) {
  // The handlers check the name from the request here before it becomes part of a path under the
  // resources folder. A new page must be in this list, and pagesDump then also demands its folder.
  return std::find(kPreviewPages.begin(), kPreviewPages.end(), name) != kPreviewPages.end();
}
bool IsPreviewMail(std::string_view name) {
  return std::find(kPreviewMails.begin(), kPreviewMails.end(), name) != kPreviewMails.end();
}
// Tells whether a name stays within its folder when appended to it. "logo.png" passes; "a/b.png",
// "..", and control characters don't. The test for ".." is broad and also refuses a name such as
// "a..b".
bool PlainFileName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would count as
    // control characters. The conversion keeps such names allowed.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// ---- sample data ---------------------------------------------------------------

void unmarshalDemoData(std::string_view name, std::string_view folder,
                       std::map<std::string, pageDemoData>& target) {
  ReadSamples(name, folder, target);
}
void unmarshalDemoData(std::string_view name, std::string_view folder,
                       std::map<std::string, emailDemoData>& target) {
  ReadSamples(name, folder, target);
}

void unmarshalSampleDataEntry(std::string_view name, std::string_view sample,
                              std::string_view folder, emailDemoData& target) {
  const fs::path file = SampleFile(name, folder);
  const std::optional<bj::object> doc = ReadSampleFile(file);
  // Without a file or samples the target keeps what it held and nothing is thrown, so a mail
  // without sample data is still rendered. Only a named sample that is absent from an existing,
  // non-empty set is an error.
  if (!doc || doc->empty()) return;
  const bj::value* entry = nullptr;
  if (sample.empty()) {
    // Without a name the first entry of the document is used.
    entry = &doc->begin()->value();
  } else {
    entry = doc->if_contains(sample);
  }
  if (entry == nullptr) throw base::Error("Could not load selected sample data");
  // Decoding goes into a local record, so that a failure leaves target unchanged.
  emailDemoData d;
  base::WithContext(YamlError(file), [&] { DecodeSample(*entry, d); });
  target = std::move(d);
}

// The samples are decoded in full just to list their names, so one faulty sample makes the whole
// call fail. The names come out sorted and without duplicates, as they are the keys of a map.
std::vector<std::string> getDemoEntries(std::string_view folder, std::string_view name) {
  std::vector<std::string> names;
  auto collect = [&](const auto& samples) {
    for (const auto& [n, _] : samples) names.push_back(n);
  };
  if (folder == "email") {
    std::map<std::string, emailDemoData> samples;
    unmarshalDemoData(name, folder, samples);
    collect(samples);
  } else {
    std::map<std::string, pageDemoData> samples;
    unmarshalDemoData(name, folder, samples);
    collect(samples);
  }
  return names;
}

// Turns "login_background" into "LoginBackground". An underscore is dropped and the character
// after it raised, so "name_" gives "Name" and "a__b" gives "A_b". A leading underscore is kept,
// and only the letters a to z are raised.
std::string snakeCaseToCamelCase(std::string_view text) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 0) {
      out += upper(text[0]);
    } else if (text[i] == '_') {
      if (i + 1 < text.size()) out += upper(text[++i]);
    } else {
      out += text[i];
    }
  }
  return out;
}

pageDemoData fixPageDemoDataEntry(pageDemoData entry) {
  // The new keys are collected first and added afterwards, so that the container isn't changed
  // while the loop runs over it. The original keys stay, and a template can use "new_password" as
  // well as "NewPassword".
  std::vector<std::pair<std::string, demoInputField>> added;
  for (const auto& [key, state] : entry.Input) added.emplace_back(snakeCaseToCamelCase(key), state);
  for (auto& [key, state] : added) entry.Input[key] = std::move(state);
  if (entry.Message && entry.Message->is_object()) {
    bj::object& m = entry.Message->as_object();
    // Collected first for the same reason: adding a key to a JSON object can move its elements and
    // invalidate the iterators of the loop.
    std::vector<std::pair<std::string, bj::value>> keys;
    for (const auto& [key, value] : m) keys.emplace_back(snakeCaseToCamelCase(key), value);
    for (auto& [key, value] : keys) m[key] = std::move(value);
  }
  return entry;
}

// Gives the sample the key names the templates use. Every key is present, with null for an unset
// optional field; getPageDemoDataEntry relies on that null when it lays one entry over another.
bj::object structToMap(const pageDemoData& d) {
  bj::object input;
  for (const auto& [key, f] : d.Input) {
    // "Value" is what a visitor typed, none in a sample.
    input[key] = bj::object{{"Name", f.Name},
                            {"Value", ""},
                              {"Require", f.Require},
                              {"Request", f.Request},
                              {"Invalid", f.Invalid},
                              {"Message", OptJson(f.Message)}};
  }
  bj::array servers;
  for (const std::string& s : d.Servers) servers.emplace_back(s);
  return {{"Config", ConfigMap(d.Config)},
          {"User", OptJson(d.User)},
          {"Error", OptJson(d.Error)},
          {"Process", d.Process},
          {"Status", OptJson(d.Status)},
          {"Message", d.Message ? *d.Message : bj::value(nullptr)},
          {"Input", std::move(input)},
          {"Messages", d.Messages},
          {"Servers", std::move(servers)},
          {"Forgot", OptJson(d.Forgot)}};
}

bj::object structToMap(const emailDemoData& d) {
  bj::array attachments;
  for (const std::string& a : d.Attachments) attachments.emplace_back(a);
  return {{"Config", ConfigMap(d.Config)},
          {"BackgroundColor", OptJson(d.BackgroundColor)},
          {"User", OptJson(d.User)},
          {"Error", OptJson(d.Error)},
          {"Collection", OptJson(d.Collection)},
          {"CustomText", OptJson(d.CustomText)},
          {"CollectionURL", OptJson(d.CollectionURL)},
          {"ForgotEmailURL", OptJson(d.ForgotEmailURL)},
          {"Action", OptJson(d.Action)},
          {"Transition", OptJson(d.Transition)},
          {"Info", d.Info},
          {"Attachments", std::move(attachments)}};
}

// Builds the data in three layers: the merge entry from the file shared by all pages, the page's
// own sample over it, and empty values for what is still missing. An unknown merge name just
// leaves out the first layer, while an unknown sample is an error.
bj::object getPageDemoDataEntry(std::string_view page, std::string_view sample,
                                  std::string_view merge) {
  std::map<std::string, pageDemoData> merges;
  unmarshalDemoData("", "pages", merges);
  // Without a choice the shared entry named "default" is used, if there is one.
  const auto m = merges.find(merge.empty() ? std::string("default") : std::string(merge));
  std::optional<pageDemoData> mergeEntry;
  bj::object result;
  if (m != merges.end()) {
    mergeEntry = fixPageDemoDataEntry(m->second);
    result = structToMap(*mergeEntry);
  }
  std::map<std::string, pageDemoData> samples;
  unmarshalDemoData(page, "pages", samples);
  const auto s = samples.find(std::string(sample));
  if (s == samples.end()) {
    throw base::Error(base::Sprintf("Cannot use %s sample data for page %s", std::string(sample),
                                    std::string(page)));
  }
  pageDemoData entry = fixPageDemoDataEntry(s->second);
  if (mergeEntry) {
    // The messages have to be joined here, because the loop below replaces the whole list. The
    // sample's own messages come first.
    for (const bj::value& msg : mergeEntry->Messages) entry.Messages.push_back(msg);
  }
  for (auto& [key, value] : structToMap(entry)) {
    // An unset optional field falls back to the merge entry.
    if (value.is_null()) continue;
    // Only null falls back. Process, Input, Messages and Servers are never null, so the sample's
    // values replace those of the merge entry even when they are empty.
    result[key] = std::move(value);
  }
  // Keys the merge entry did not give either stay present, empty.
  for (auto& [key, value] : structToMap(pageDemoData{})) {
    // Adds keys only when no merge entry was found, since a merge entry already brings every key.
    if (!result.contains(key)) result[key] = std::move(value);
  }
  return result;
}

// Starts from an empty record, so a mail without a sample file still yields usable data. The look
// comes from the merge entry, everything else from the mail's own sample.
emailDemoData getEmailSampleDataEntry(std::string_view mail, std::string_view sample,
                                      std::string_view merge) {
  emailDemoData d;
  unmarshalSampleDataEntry(mail, sample, "email", d);
  std::map<std::string, emailDemoData> merges;
  // Mails take their merge entries from the shared file of the pages as well, read here with the
  // decoder for mails. Its entries must therefore fit both layouts.
  unmarshalDemoData("", "pages", merges);
  const auto m = merges.find(merge.empty() ? std::string("default") : std::string(merge));
  if (m != merges.end()) {
    // Both values are replaced as soon as the merge entry exists, even by unset ones; the mail's
    // own config counts only without a merge entry.
    d.Config = m->second.Config;
    d.BackgroundColor = m->second.BackgroundColor;
  }
  return d;
}

// Lays the sample's look over a copy of the base config; bc itself stays as it is.
baseconfig::BaseConfig mergeConfig(const baseconfig::BaseConfig& bc,
                                   const std::optional<demoConfig>& look) {
  baseconfig::BaseConfig out = bc;
  if (!look) return out;
  if (look->LogoURL && ParsesAsURL(*look->LogoURL)) {
    // The copy shares its File objects with bc through the pointers, so a new one is made. Writing
    // to the existing one would change the look in the configuration the request uses.
    out.Logo = std::make_shared<baseconfig::File>();
    out.Logo->LocalUrl = *look->LogoURL;
  }
  if (look->LoginBackgroundURL) {
    // The background is a name below the static files, so "bg.jpg" becomes
    // "/inspect/page/static/bg.jpg". The logo above is taken as a complete URL. If either doesn't
    // parse, the one from bc stays.
    const std::string link = std::string(kStaticBase) + *look->LoginBackgroundURL;
    if (ParsesAsURL(link)) {
      out.LoginBackground = std::make_shared<baseconfig::File>();
      out.LoginBackground->LocalUrl = link;
    }
  }
  if (look->BackgroundColor) {
    try {
      out.BackgroundColor = baseconfig::BaseConfigColorFromHex(*look->BackgroundColor);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // Unlike the two images, a colour that can't be read doesn't fall back to the one in bc: it
      // is cleared, and LookJson writes null.
      out.BackgroundColor = nullptr;
    }
  }
  return out;
}

// Only these four values of the base config are passed on to the templates, with the files reduced
// to their URL.
bj::value LookJson(const baseconfig::BaseConfig& bc) {
  return bj::object{{"Logo", FileJson(bc.Logo)},
                      {"LoginBackground", FileJson(bc.LoginBackground)},
                      {"BackgroundColor", ColorJson(bc.BackgroundColor)},
                      {"BrandColor", ColorJson(bc.BrandColor)}};
}

std::string MediaTypeOfName(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"css", "text/css; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
      {"gif", "image/gif"},              {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"}, {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},             {"json", "application/json"},
      {"pdf", "application/pdf"},        {"png", "image/png"},
      {"svg", "image/svg+xml"},          {"txt", "text/plain; charset=utf-8"},
      {"webp", "image/webp"},            {"xml", "text/xml; charset=utf-8"},
      {"zip", "application/zip"},
  };
  // The last dot decides, and case doesn't matter: "Logo.PNG" gives "image/png", while "a.tar.gz"
  // is looked up as "gz" and gives the empty text, as does a name without a dot.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (const Type& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "";
}

std::vector<std::shared_ptr<email::Attachment>> getAttachments(
    std::string_view mail, const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<email::Attachment>> out;
  const fs::path dir = PreviewResources() / "email" / std::string(mail);
  for (const std::string& name : names) {
    // A name with a path in it ends the whole call, while a file that is missing or above the size
    // limit is merely left out of the mail below.
    if (!PlainFileName(name)) throw base::Error("attachment name not allowed: " + name);
    std::optional<std::string> bytes = ReadSmallFile(dir / name, kMaxMailFile);
    if (!bytes) continue;
    auto a = std::make_shared<email::Attachment>();
    a->Bytes = std::move(*bytes);
    a->Filename = name;
    a->ContentType = MediaTypeOfName(name);
    out.push_back(std::move(a));
  }
  return out;
}

// A browser can't resolve "cid:" links, which point to parts of a mail, so the preview carries the
// images inside the HTML. With a readable logo.png, src="cid:logo.png" becomes
// src="data:image/png;base64,…". Only references in double quotes are found.
std::string InlineImages(std::string_view mail, std::string_view html) {
  constexpr std::string_view kRef = "\"cid:";
  const fs::path dir = PreviewResources() / "email" / std::string(mail);
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t ref = html.find(kRef, at);
    if (ref == std::string_view::npos) break;
    const size_t start = ref + kRef.size();
    const size_t end = html.find('"', start);
    // A reference without a closing quote ends the search; the rest of the text, that reference
    // included, is copied after the loop.
    if (end == std::string_view::npos) break;
    std::string_view file = html.substr(start, end - start);
    // Whatever follows a further colon isn't part of the file name: "logo.png:abc" reads logo.png.
    if (const size_t colon = file.find(':'); colon != std::string_view::npos) {
      file = file.substr(0, colon);
    }
    if (!PlainFileName(file)) throw base::Error("image name not allowed: " + std::string(file));
    out.append(html.substr(at, ref - at));
    if (std::optional<std::string> bytes = ReadSmallFile(dir / std::string(file), kMaxMailFile)) {
      out += "\"data:" + MediaTypeOfName(file) + ";base64," + crypto::Base64Std(*bytes);
    } else {
      // Without a usable file the reference stays as it was, and the rest of the mail is still
      // shown.
      out.append(html.substr(ref, end - ref));
    }
    // Copying resumes at the closing quote, which neither branch has written yet. As end lies
    // behind ref, each round makes progress.
    at = end;
  }
  out.append(html.substr(at));
  return out;
}

// ---- the pages -------------------------------------------------------------------

Page pagesDump(const global::Context& ctx, database::Tx*, const base::UrlValues& form,
               const std::string&, const std::string&, const std::string&) {
  const std::string sampleForm = PreviewValue(form, "sampleData");
  const std::string merge = PreviewValue(form, "mergeData");
  const std::string pageEmail = PreviewValue(form, "pageEmail");
  std::string emailMode = PreviewValue(form, "emailMode");
  if (emailMode.empty()) emailMode = "html";
  // The session's languages; "lang" picks another configured one.
  const user::PrefLang langs = PreviewLanguages(ctx, PreviewValue(form, "lang"));

  struct Choice {
    std::string kind, name;
  };
  // Holds pages and mails in one list with their kind, which selects the resource folder and forms
  // the "page:login" or "email:…" value that the form sends back.
  std::vector<Choice> choices;
  for (std::string_view p : kPreviewPages) choices.push_back({"page", std::string(p)});
  for (std::string_view m : kPreviewMails) choices.push_back({"email", std::string(m)});
  bj::array pageEmails;
  for (const Choice& c : choices) {
    const fs::path dir = PreviewResources() / (c.kind == "page" ? "pages" : "email") / c.name;
    std::error_code ec;
    // One missing folder fails the whole page, so an incomplete set of resources shows up here and
    // not only when that preview is opened.
    if (!fs::is_directory(dir, ec)) {
      throw base::Error("open " + std::string(c.kind == "page" ? "pages/" : "email/") + c.name +
                        ": not a readable folder");
    }
    pageEmails.emplace_back(c.kind + ":" + c.name);
  }
  std::vector<std::string> samples;
  for (const Choice& c : choices) {
    // The samples of every choice are read, although only those of the selected one are kept. A
    // faulty sample file is thus reported whichever preview is selected.
    std::vector<std::string> names = getDemoEntries(c.kind == "page" ? "pages" : "email", c.name);
    if (pageEmail == c.kind + ":" + c.name) samples = std::move(names);
  }
  std::vector<std::string> merges = getDemoEntries("pages", "");
  std::sort(merges.begin(), merges.end());
  std::sort(samples.begin(), samples.end());
  std::string sample = sampleForm;
  // Has to follow the sorting, so that the preselected sample is the first in the displayed list.
  // Without samples it stays empty, and dumpPageGET then answers with an empty frame.
  if (!pageEmail.empty() && sample.empty() && !samples.empty()) sample = samples.front();

  const std::string lang = langs.Frontend.empty() ? "" : langs.Frontend.front().String();
  std::string iframe;
  // Without a colon nothing is selected and the frame URL stays empty. "page:login" with language
  // "en" and sample "default" gives
  // /inspect/pages/page/login?emailMode=html&lang=en&mergeData=&sampleData=default.
  if (const size_t colon = pageEmail.find(':'); colon != std::string::npos) {
    iframe = "/inspect/pages/";
    base::AppendPathEscaped(iframe, pageEmail.substr(0, colon), false);
    iframe += "/";
    base::AppendPathEscaped(iframe, pageEmail.substr(colon + 1), false);
    iframe += "?";
    const std::pair<std::string_view, const std::string*> params[] = {
        {"emailMode", &emailMode}, {"lang", &lang}, {"mergeData", &merge}, {"sampleData", &sample}};
    bool firstParam = true;
    for (const auto& [name, value] : params) {
      if (!firstParam) iframe += "&";
      firstParam = false;
      iframe += name;
      iframe += "=";
      base::AppendQueryEscaped(iframe, *value);
    }
  }

  bj::array sampleNames, mergeNames, langCodes;
  for (const std::string& s : samples) sampleNames.emplace_back(s);
  for (const std::string& m : merges) mergeNames.emplace_back(m);
  for (const auto& code : loca::NewLanguages(langs.FrontendConfig)) {
    langCodes.emplace_back(std::string_view(code));
  }
  bj::object sess;
  // A context without a session, or a session without a user, is allowed; both keys are then
  // present with null.
  if (const user::Session* s = user::SessionFromContext(ctx); s != nullptr && s->User != nullptr) {
    sess["UserId"] = s->User->Id;
    sess["Login"] = s->User->Login ? bj::value(*s->User->Login) : nullptr;
  } else {
    sess["UserId"] = nullptr;
    sess["Login"] = nullptr;
  }
  sess["Lang"] = lang;

  Page page;
  page.Template = "pages";
  page.Data = {{"PageEmails", std::move(pageEmails)},
               {"SampleDemoData", std::move(sampleNames)},
               {"MergeDemoData", std::move(mergeNames)},
               {"IframeURL", iframe},
               {"Langs", std::move(langCodes)},
               {"PageEmail", pageEmail},
               {"SampleData", sample},
               {"MergeData", merge},
               {"EmailMode", emailMode},
               {"Lang", lang},
               {"Sess", std::move(sess)}};
  return page;
}

http::Handler dumpPageGET(std::shared_ptr<const Hooks> hooks) {
  // The handler holds its own shared pointer to the hooks, which keeps them alive for as long as
  // the handler exists.
  return [hooks](http::Request& req, http::ResponseWriter& w) {
    const global::Context& ctx = PreviewCtx(req);
    const std::string page(req.Var("template"));
    if (!IsPreviewPage(page)) {
      RefuseRequest(w, req, "no page preview " + base::Sprintf("%q", page));
      return;
    }
    const base::UrlValues q = base::ParseQuery(req.RawQuery);
    const std::string sample = PreviewValue(q, "sampleData");
    // Without a chosen sample there is nothing to show, so the frame gets an empty page instead of
    // an error.
    if (sample.empty()) {
      w.WriteHeader(200);
      return;
    }
    bj::object data;
    try {
      data = getPageDemoDataEntry(page, sample, PreviewValue(q, "mergeData"));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      hooks->WriteError(w, req, base::Wrap(e, "Getting sample data failed"));
      return;
    }
    if (data.contains("Config")) {
      const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
      std::optional<demoConfig> look;
      if (const bj::value& c = data["Config"]; c.is_object()) {
        const bj::object& o = c.as_object();
        // The keys here are those written by structToMap, not the snake case ones of the file, so
        // ConfigOf can't be used for them.
        look = demoConfig{OptText(o, "LogoURL"), OptText(o, "LoginBackgroundURL"),
                          OptText(o, "BackgroundColor")};
      }
      // Without a base config the sample's look is laid over a default one, so a page can be
      // previewed anyway. The mail handlers refuse that case.
      data["Config"] = LookJson(mergeConfig(bc != nullptr ? *bc : baseconfig::BaseConfig{}, look));
    }
    // What the account pages give the templates beside the sample's
    // fields: the pages link to each other, and in the frame those links
    // lead to the previews of the linked pages; the forms' own values are
    // empty (a preview's form posts nowhere).
    bj::object urls;
    for (const char* linked : {"login", "forgot", "register"}) {
      urls[linked] = std::string("/inspect/pages/?pageEmail=page:") + linked;
    }
    const std::pair<const char*, bj::value> pageKeys[] = {
        {"urls", std::move(urls)},
        {"PageLoginURL", "/inspect/pages/?pageEmail=page:login"},
        {"Action", ""},
        {"AuthMethod", ""},
        {"CSRFToken", ""},
        {"Subject", ""},
        {"SAML", bj::array()},
    };
    for (const auto& [key, value] : pageKeys) {
      // Only missing keys are added, so a sample that sets "Action" or "Subject" itself keeps its
      // value.
      if (!data.contains(key)) data[key] = value;
    }
    // The language of the frame as the browser client's, which the page
    // renderer puts first.
    global::Context pageCtx = ctx;
    const user::PrefLang langs = PreviewLanguages(ctx, PreviewValue(q, "lang"));
    if (!langs.Frontend.empty()) {
      // The client is copied before its language is changed, because the one in ctx is shared with
      // the rest of the request. The copy is put into pageCtx only.
      auto client = std::make_shared<oauth::BrowserClient>();
      if (const auto* current = ctx.Find(oauth::kBrowserClientKey)) *client = *current;
      client->Language = langs.Frontend.front();
      pageCtx = ctx.With(oauth::kBrowserClientKey, std::move(client));
    }
    // The page renderer forbids every frame; the preview is shown in the
    // inspector's own frame, so only this origin may frame it.
    http::Recorder rec;
    // The page is rendered into a recorder, so that its headers can still be changed before
    // anything is sent to the browser.
    hooks->RenderPage(pageCtx, rec, req, page, std::move(data), kStaticBase);
    for (const http::HeaderField& f : rec.headers.All()) w.Header().Add(f.Name, f.Value);
    // Set has to follow the copying above, since it replaces the renderer's values, and precede
    // WriteHeader, since headers changed later no longer reach the browser.
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    w.Header().Set("Content-Security-Policy", "frame-ancestors 'self'");
    // A status of 0 means the renderer wrote none, which counts as 200.
    w.WriteHeader(rec.status == 0 ? 200 : rec.status);
    w.Write(rec.body);
  };
}

http::Handler dumpEmailGET(std::shared_ptr<const Hooks> hooks) {
  return [hooks](http::Request& req, http::ResponseWriter& w) {
    const global::Context& ctx = PreviewCtx(req);
    const std::string mail(req.Var("template"));
    if (!IsPreviewMail(mail)) {
      RefuseRequest(w, req, "no mail preview " + base::Sprintf("%q", mail));
      return;
    }
    const base::UrlValues q = base::ParseQuery(req.RawQuery);
    std::string mode = PreviewValue(q, "emailMode");
    if (mode.empty()) mode = "html";
    const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
    if (bc == nullptr) {
      hooks->WriteError(w, req, base::Error("Could not load baseconfig"));
      return;
    }
    const user::PrefLang langs = PreviewLanguages(ctx, PreviewValue(q, "lang"));
    std::string body;
    try {
      const emailDemoData sample =
          getEmailSampleDataEntry(mail, PreviewValue(q, "sampleData"), PreviewValue(q, "mergeData"));
      bj::object data = structToMap(sample);
      // Replaces the sample's bare config by the complete look, so that the mail shows the base
      // config wherever the sample sets nothing.
      data["Config"] = LookJson(mergeConfig(*bc, sample.Config));
      // Rendering takes a transaction; a read one will do here, whereas dumpEmailSend needs a
      // write one. The text leaves the lambda through body.
      database::ExecReadTX(ctx, [&](database::Tx& tx) {
        body = email::Render(tx, mail, mode, data, langs);
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      hooks->WriteError(w, req, e);
      return;
    }
    try {
      // Done in a separate step after rendering, because the references are found in the finished
      // HTML. A refused image name is answered with 400, while a rendering error goes through the
      // hooks.
      body = InlineImages(mail, body);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      RefuseRequest(w, req, e.what());
      return;
    }
    // The type of the first bytes, as for the inspector's own pages.
    w.Header().Set("Content-Type", mime::DetectContentType(body));
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    w.Header().Set("Content-Security-Policy", "frame-ancestors 'self'");
    w.WriteHeader(200);
    w.Write(body);
  };
}

http::Handler dumpEmailSend(std::shared_ptr<const Hooks> hooks) {
  return [hooks](http::Request& req, http::ResponseWriter& w) {
    const global::Context& ctx = PreviewCtx(req);
    http::Form form;
    try {
      form = http::ParseForm(req);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      RefuseRequest(w, req, base::Wrap(e, "ParseForm error").what());
      return;
    }
    const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
    if (bc == nullptr) {
      hooks->WriteError(w, req, base::Error("Could not load baseconfig"));
      return;
    }
    const std::string pageEmail(form.Value("pageEmail"));
    const size_t colon = pageEmail.find(':');
    // Only the part after the first colon counts; the kind before it isn't looked at. Whether this
    // is a mail is decided by IsPreviewMail below.
    const std::string mail = colon == std::string::npos ? "" : pageEmail.substr(colon + 1);
    if (!IsPreviewMail(mail)) {
      RefuseRequest(w, req, "no mail to send " + base::Sprintf("%q", pageEmail));
      return;
    }
    // One recipient, the one the administrator typed.
    const std::string to(form.Value("emailTo"));
    // A line break could start a further header line in the mail, and a comma or semicolon could
    // add recipients. Beyond that only an "@" is required; the address isn't checked any further.
    if (to.empty() || to.find_first_of("\r\n,;") != std::string::npos ||
        to.find('@') == std::string::npos) {
      RefuseRequest(w, req, "emailTo must be one address");
      return;
    }
    const user::PrefLang langs = PreviewLanguages(ctx, form.Value("lang"));
    try {
      const emailDemoData sample =
          getEmailSampleDataEntry(mail, form.Value("sampleData"), form.Value("mergeData"));
      std::vector<std::shared_ptr<email::Attachment>> attachments;
      // The inner try separates a refused attachment name, answered with 400, from the errors of
      // loading and sending, which go through the hooks.
      try {
        attachments = getAttachments(mail, sample.Attachments);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        RefuseRequest(w, req, e.what());
        return;
      }
      email::SendOpts opts;
      opts.Tmpl = mail;
      opts.To = {to};
      opts.From = bc->Email.From;
      opts.Attachments = std::move(attachments);
      opts.PrefLang = langs;
      opts.Data = structToMap(sample);
      // The same replacement as in dumpEmailGET, so that the mail sent has the look of its
      // preview. The images aren't inlined here; their "cid:" references stay for the mail.
      opts.Data["Config"] = LookJson(mergeConfig(*bc, sample.Config));
      // opts is moved out inside the lambda, so the lambda can run only once. Anything still
      // needed from opts would have to be read before this line.
      database::ExecWriteTX(ctx, [&](database::Tx& tx) { email::SendMail(tx, std::move(opts)); });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      hooks->WriteError(w, req, e);
      return;
    }
    // Reached only when the write transaction has returned without an exception; the answer has no
    // body.
    w.WriteHeader(200);
  };
}

}  // namespace vyro::inspectapi
