// inspectapi previews: the user-facing pages and the mails rendered with
// sample data from the "sample_data.yml" files of the resource directory
// ("pages" holds the merge data with the looks, each page folder below
// "pages" and each mail folder below "email" its own samples), and the test
// send of a mail with its attachments.
//
// Contract: nothing is kept between requests; every call reads the files
// anew. A page or mail name is accepted only when it is one of the fixed
// lists below, and an image or attachment name only when it is a plain file
// name, so no request reads outside the mail's folder. The request's base
// configuration is never changed (mergeConfig works on a copy).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/query.h"
#include "core/global/context_fwd.h"
#include "http/handler.h"
#include "server/inspectapi/inspect.h"

namespace vyro::baseconfig {
struct BaseConfig;
}
namespace vyro::email {
struct Attachment;
}

namespace vyro::inspectapi {

// The previewable pages (folders below "pages") and mails (folders below
// "email"), in their order.
inline constexpr std::array<std::string_view, 12> kPreviewPages = {
    "confirmEmail", "confirmSetPassword", "error",      "forgot",      "login",
    "notFound",     "register",           "serviceUnavailable", "setPassword", "showMessage",
    "status",       "webOnly"};
inline constexpr std::array<std::string_view, 6> kPreviewMails = {
    "collection_share",   "confirm_email",      "export_transport",
    "transition_reject",  "transition_resolve", "user_welcome"};

bool IsPreviewPage(std::string_view name);
bool IsPreviewMail(std::string_view name);
// A file name without "/", "\", ".." or control characters, not empty.
bool PlainFileName(std::string_view name);

// The look of a sample ("logo", "login_background", "background_color").
struct demoConfig {
  std::optional<std::string> LogoURL;
  std::optional<std::string> LoginBackgroundURL;
  std::optional<std::string> BackgroundColor;
};

// The state of one form field of a page sample.
struct demoInputField {
  std::string Name;
  bool Require = false;
  bool Request = false;
  bool Invalid = false;
  std::optional<boost::json::object> Message;  // text by language
};

// One page sample. User, Message and the messages are JSON records as the
// page renderer gets them from the API.
struct pageDemoData {
  std::optional<demoConfig> Config;
  std::optional<boost::json::object> User;
  std::optional<std::string> Error;
  std::string Process;
  std::optional<std::string> Status;
  std::optional<boost::json::value> Message;
  std::map<std::string, demoInputField> Input;
  boost::json::array Messages;
  std::vector<std::string> Servers;
  std::optional<std::string> Forgot;
};

// One mail sample. The records (user, collection, transition and its mail
// action, the objects' standard records) are JSON as their API writes them.
struct emailDemoData {
  std::optional<demoConfig> Config;
  std::optional<std::string> BackgroundColor;
  std::optional<boost::json::object> User;
  std::optional<std::string> Error;
  std::optional<boost::json::object> Collection;
  std::optional<std::string> CustomText;
  std::optional<std::string> CollectionURL;
  std::optional<std::string> ForgotEmailURL;
  std::optional<boost::json::object> Action;
  std::optional<boost::json::object> Transition;
  // "Objects": [{"Standard": {"One": record, "BrowserThumb": {"Filename"}}}]
  boost::json::object Info{{"Objects", boost::json::array()}};
  std::vector<std::string> Attachments;
};

// Reads the sample data file of folder (of its sub-folder name when name is
// given) into target. A missing file gives no entries; a file that does not
// fit the records throws "YAML unmarshal error in file %q: ...".
void unmarshalDemoData(std::string_view name, std::string_view folder,
                       std::map<std::string, pageDemoData>& target);
void unmarshalDemoData(std::string_view name, std::string_view folder,
                       std::map<std::string, emailDemoData>& target);
// One sample of that file (any one when sample is empty) into target; a
// missing or empty file leaves it unchanged; a sample the file does not
// hold throws "Could not load selected sample data".
void unmarshalSampleDataEntry(std::string_view name, std::string_view sample,
                              std::string_view folder, emailDemoData& target);
// The sample names of the file (folder "pages" reads page samples, "email"
// mail samples), sorted.
std::vector<std::string> getDemoEntries(std::string_view folder, std::string_view name);

// The template data of a page preview: the merge entry (merge, "default"
// when empty) as the base, the page's sample over it; optional fields that
// the sample leaves unset keep the merge entry's, Process, Input, Messages
// and Servers always come from the sample. Throws "Cannot use %s sample
// data for page %s" for a sample the page's file does not hold.
boost::json::object getPageDemoDataEntry(std::string_view page, std::string_view sample,
                                         std::string_view merge);
// The mail sample with the merge entry's look (Config and BackgroundColor,
// also when unset there) whenever that entry exists.
emailDemoData getEmailSampleDataEntry(std::string_view mail, std::string_view sample,
                                      std::string_view merge);
// The sample with the camel-case form of every Input key and, when Message
// is a mapping, of every Message key added (the keys as written stay).
pageDemoData fixPageDemoDataEntry(pageDemoData entry);
// First character upper-cased; every later "_" dropped and the character
// after it upper-cased (kept even when it is "_"); a trailing "_" goes.
std::string snakeCaseToCamelCase(std::string_view text);
// A copy of the configuration with the sample's look.
baseconfig::BaseConfig mergeConfig(const baseconfig::BaseConfig& bc,
                                   const std::optional<demoConfig>& look);
// The look of a configuration as the templates read it under "Config":
// "Logo" and "LoginBackground" ({"LocalUrl"}), "BackgroundColor" and
// "BrandColor" ({"Hex", "H", "S", "L"}), null where unset.
boost::json::value LookJson(const baseconfig::BaseConfig& bc);
// The records by field name; unset optional fields are null.
boost::json::object structToMap(const pageDemoData& d);
boost::json::object structToMap(const emailDemoData& d);
// The files of the names in the mail's folder; a file that cannot be read
// is left out. Every name must be a plain file name (else base::Error).
std::vector<std::shared_ptr<email::Attachment>> getAttachments(
    std::string_view mail, const std::vector<std::string>& names);
// Every `"cid:<file>[:...]` whose file the mail's folder holds becomes
// `"data:<type>;base64,<bytes>`; other references stay. A reference that is
// no plain file name throws base::Error.
std::string InlineImages(std::string_view mail, std::string_view html);
// The media type of a file name's extension, empty when unknown.
std::string MediaTypeOfName(std::string_view name);

// The preview page: template "pages" with the choices, samples and the
// address of the preview frame, in the session's first front-end language
// or the configured one that "lang" names.
Page pagesDump(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
               const std::string& path0, const std::string& path1, const std::string& path2);

// The handlers of "/pages/page/{template}", "/pages/email/{template}" and
// the POST of "/pages/sendmail".
http::Handler dumpPageGET(std::shared_ptr<const Hooks> hooks);
http::Handler dumpEmailGET(std::shared_ptr<const Hooks> hooks);
http::Handler dumpEmailSend(std::shared_ptr<const Hooks> hooks);

}  // namespace vyro::inspectapi
