// The sample data of the previews over a fixture resource folder: the
// merge of page samples with the merge entries, the mail looks, the names
// the previews accept, the inlined images, the attachments and the preview
// page's choices.
#include "server/inspectapi/previews.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/email/email.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/base64.h"

namespace vyro::inspectapi {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Builds a throwaway resource folder of YAML samples, mail attachments and images, points the
// global Resources setting at it, and checks what the preview functions make of it. A sample entry
// from a page's or mail's own file is combined with an entry of the shared merge file, and the
// tests compare the result with worked values. googletest makes a fresh fixture object per test,
// so a test may overwrite or delete files without touching the next one. The setting is
// process-wide state, which the destructor puts back. Two further tests need no folder and check
// the name rules alone.
class Previews : public ::testing::Test {
 protected:
  Previews() {
    // The process id keeps test processes running side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / ("vyro-previews-" + std::to_string(::getpid()));
    // All listed folders are made, even those without files, because the preview page fails when
    // one is missing.
    for (std::string_view p : kPreviewPages) fs::create_directories(dir_ / "pages" / std::string(p));
    for (std::string_view m : kPreviewMails) fs::create_directories(dir_ / "email" / std::string(m));
    // The shared merge entries. "default" has no login background and carries an input key that
    // must not show up in a page; "bare" sets neither config nor colour, which is what the mail
    // test needs.
    Write("pages/sample_data.yml", R"(
default:
  process: merged-process
  error: merged error
  config: {logo: "http://x.example/logo.png", background_color: "#112233"}
  messages: [{title: from-merge}]
  input:
    merge_only: {name: merge_only}
bare:
  status: bare-status
)");
    // The entries stand unsorted, so a sorted list of names proves that the code orders them.
    // alpha sets process to an empty text while beta leaves it out; the merge treats the two
    // differently.
    Write("pages/login/sample_data.yml", R"(
zeta: {process: login}
alpha:
  process: ""
  input:
    first_name: {name: first_name, require: true}
    __x: {name: x}
  message: {message_key: k1}
  messages: [{title: from-page}]
beta:
  error: own error
  config: {logo: "http://y.example/own.png"}
)");
    // gone.pdf is listed without a file being written for it.
    Write("email/transition_reject/sample_data.yml", R"(
only:
  custom_text: hello
  config: {logo: "http://own.example/logo.png"}
  background_color: "#000000"
  attachments: [a.txt, gone.pdf]
)");
    Write("email/transition_reject/a.txt", "attached");
    // The hex escape ends before "P", which is no hex digit, so the file starts with the single
    // byte 0x89.
    Write("email/transition_reject/pic.png", "\x89PNG-bytes");
    // Must be read before the next line overwrites the setting, or the destructor would restore
    // the fixture's own path.
    old_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = dir_.string();
  }
  ~Previews() override {
    global::G().Config.Vyro.Resources = old_;
    fs::remove_all(dir_);
  }
  // Creates missing parent folders and replaces an existing file. The temporary stream is closed
  // at the end of the statement, so the text is complete on disk before the next read. Binary mode
  // keeps line ends as given.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  // The error text of f, empty when it does not throw.
  template <class F>
  static std::string ErrorOf(F&& f) {
    // Only std::exception is caught; anything else leaves the helper and fails the test. An
    // exception with an empty text would look like success.
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir_;
  // The Resources value from before the test.
  std::string old_;
};

// The marker for an absent or non-text value differs from "", so a check against "" fails when the
// key is missing instead of passing by accident.
std::string Str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "<no text>";
}

TEST(PreviewNames, SnakeCaseToCamelCase) {
  // An underscore before a letter or digit is dropped and the letter raised: "house_number_2"
  // gives "HouseNumber2". The edges are a trailing underscore, which goes, a double one, of which
  // one stays ("a__b" gives "A_b"), and a leading one, which leaves "_x" as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"first_name", "FirstName"}, {"a", "A"},       {"trailing_", "Trailing"},
      {"a__b", "A_b"},             {"_x", "_x"},     {"house_number_2", "HouseNumber2"},
      {"", ""},                    {"x_y_z", "XYZ"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(snakeCaseToCamelCase(in), want) << in;
}

TEST(PreviewNames, OnlyListedTemplatesAndPlainFileNames) {
  EXPECT_TRUE(IsPreviewPage("login"));
  EXPECT_FALSE(IsPreviewPage("../login"));
  EXPECT_FALSE(IsPreviewPage("signOut"));
  EXPECT_TRUE(IsPreviewMail("user_welcome"));
  EXPECT_FALSE(IsPreviewMail("sendmail"));
  // Two dots in a row are refused even inside a name, as in "x..png", and so are both kinds of
  // slash, a line break and the empty name.
  for (const char* bad : {"", "..", "../x.png", "a/b.png", "a\\b.png", "x..png", "a\nb"}) {
    EXPECT_FALSE(PlainFileName(bad)) << bad;
  }
  EXPECT_TRUE(PlainFileName("thumb.png"));
}

TEST_F(Previews, PageSampleOverMergeEntry) {
  // want holds just the keys a case is about; other keys of the result go unchecked. A non-empty
  // error means the call must throw exactly that text, and want is then not looked at.
  struct Case {
    std::string name, sample, merge;
    std::vector<std::pair<std::string, std::string>> want;  // key -> JSON text
    std::string error;
  };
  const Case cases[] = {
      // Empty merge name: "default". Process "" wins over the merge's;
      // unset optional fields keep the merge's; messages page then merge.
      {"alpha over default", "alpha", "",
       {{"Process", R"("")"},
        {"Error", R"("merged error")"},
        {"Config", R"({"LogoURL":"http://x.example/logo.png","LoginBackgroundURL":null,"BackgroundColor":"#112233"})"},
        {"Messages", R"([{"title":"from-page"},{"title":"from-merge"}])"}},
       ""},
      {"own fields win", "beta", "",
       {{"Error", R"("own error")"},
        {"Config", R"({"LogoURL":"http://y.example/own.png","LoginBackgroundURL":null,"BackgroundColor":null})"},
        {"Process", R"("")"},
        {"Messages", R"([{"title":"from-merge"}])"}},
       ""},
      // Input comes from the page alone: the merge's keys do not show.
      {"input keys in both forms", "alpha", "",
       {{"Input",
         R"({"FirstName":{"Name":"first_name","Value":"","Require":true,"Request":false,"Invalid":false,"Message":null},)"
         R"("_X":{"Name":"x","Value":"","Require":false,"Request":false,"Invalid":false,"Message":null},)"
         R"("__x":{"Name":"x","Value":"","Require":false,"Request":false,"Invalid":false,"Message":null},)"
         R"("first_name":{"Name":"first_name","Value":"","Require":true,"Request":false,"Invalid":false,"Message":null}})"},
        {"Message", R"({"message_key":"k1","MessageKey":"k1"})"}},
       ""},
      {"other merge entry", "beta", "bare",
       {{"Status", R"("bare-status")"}, {"Config", R"({"LogoURL":"http://y.example/own.png","LoginBackgroundURL":null,"BackgroundColor":null})"}},
       ""},
      // A merge name the file does not hold: the page sample alone.
      {"unknown merge", "zeta", "nope",
       {{"Process", R"("login")"}, {"Error", "null"}, {"Config", "null"}, {"Messages", "[]"}},
       ""},
      {"unknown sample", "nope", "", {}, "Cannot use nope sample data for page login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the lambda so that the result outlives the call that ErrorOf wraps.
    bj::object got;
    const std::string err = ErrorOf([&] { got = getPageDemoDataEntry("login", c.sample, c.merge); });
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
      continue;
    }
    // Stops here on an unexpected error, whose text then shows in the failure, before the empty
    // result is compared.
    ASSERT_EQ(err, "");
    for (const auto& [key, want] : c.want) {
      ASSERT_TRUE(got.contains(key)) << key;
      // Parsing and serializing the wanted text evens out its spacing. Boost.JSON keeps insertion
      // order, so the order of nested keys counts: "FirstName", "_X", "__x", "first_name" is byte
      // order.
      EXPECT_EQ(bj::serialize(got[key]), bj::serialize(bj::parse(want))) << key;
    }
  }
}

TEST_F(Previews, SampleFilesMissingOrBroken) {
  // A missing file offers no samples; a broken one names its path.
  EXPECT_TRUE(getDemoEntries("pages", "webOnly").empty());
  // The names come back sorted, although the file starts with zeta.
  EXPECT_EQ(getDemoEntries("pages", "login"), (std::vector<std::string>{"alpha", "beta", "zeta"}));
  Write("pages/status/sample_data.yml", "broken: [unclosed\n");
  const std::string file = (dir_ / "pages" / "status" / "sample_data.yml").string();
  // Searching backwards from position 0 can match at the start alone, so the result 0 means that
  // the error text begins with this prefix.
  EXPECT_EQ(ErrorOf([] { getDemoEntries("pages", "status"); })
                .rfind("YAML unmarshal error in file \"" + file + "\"", 0),
            0u);
  // The preview page reads every file.
  EXPECT_NE(ErrorOf([] { pagesDump(global::Context(), nullptr, {}, "", "", ""); }).find(file),
            std::string::npos);
  // Valid YAML of the wrong shape, a list where input needs a mapping, must be reported like a
  // syntax error.
  Write("pages/forgot/sample_data.yml", "one: {input: [not, a, mapping]}\n");
  EXPECT_NE(ErrorOf([] { getPageDemoDataEntry("forgot", "one", ""); }).find("YAML unmarshal error"),
            std::string::npos);
  // A mail without a file: an empty sample, whatever its name.
  emailDemoData d;
  // Set beforehand to show that a missing file leaves the target untouched rather than resetting
  // it.
  d.CustomText = "kept";
  unmarshalSampleDataEntry("user_welcome", "any", "email", d);
  EXPECT_EQ(d.CustomText, "kept");
  EXPECT_EQ(ErrorOf([] { getEmailSampleDataEntry("transition_reject", "nope", ""); }),
            "Could not load selected sample data");
}

TEST_F(Previews, MailSampleTakesTheMergeLookWheneverTheEntryExists) {
  // "default" has a config and no background colour: both replace the
  // sample's, the unset one too.
  emailDemoData d = getEmailSampleDataEntry("transition_reject", "", "");
  // The config is dereferenced next, so the test has to stop here if it is unset.
  ASSERT_TRUE(d.Config.has_value());
  EXPECT_EQ(d.Config->LogoURL, "http://x.example/logo.png");
  EXPECT_FALSE(d.BackgroundColor.has_value());
  EXPECT_EQ(d.CustomText, "hello");
  // "bare" sets neither.
  d = getEmailSampleDataEntry("transition_reject", "only", "bare");
  EXPECT_FALSE(d.Config.has_value());
  EXPECT_FALSE(d.BackgroundColor.has_value());
  // No such merge entry: the sample's own look.
  d = getEmailSampleDataEntry("transition_reject", "only", "nope");
  EXPECT_EQ(d.Config->LogoURL, "http://own.example/logo.png");
  EXPECT_EQ(d.BackgroundColor, "#000000");
  // The map holds entries for unset parts too: Info becomes an object with an empty list,
  // Transition becomes null.
  const bj::object m = structToMap(d);
  EXPECT_EQ(bj::serialize(m.at("Attachments")), R"(["a.txt","gone.pdf"])");
  EXPECT_EQ(bj::serialize(m.at("Info")), R"({"Objects":[]})");
  EXPECT_TRUE(m.at("Transition").is_null());
}

TEST_F(Previews, MergeConfigWorksOnACopy) {
  baseconfig::BaseConfig bc;
  bc.BackgroundColor = baseconfig::BaseConfigColorFromHex("#ffffff");
  // Without a demo config the copy still points to the same colour object; this compares pointers,
  // not hex texts.
  EXPECT_EQ(mergeConfig(bc, std::nullopt).BackgroundColor, bc.BackgroundColor);
  const baseconfig::BaseConfig m =
      mergeConfig(bc, demoConfig{"http://l.example/logo.png", "bg.jpg", "#010203"});
  ASSERT_NE(m.Logo, nullptr);
  EXPECT_EQ(m.Logo->LocalUrl, "http://l.example/logo.png");
  ASSERT_NE(m.LoginBackground, nullptr);
  // A bare file name gets the static page prefix, whereas the full URL of the logo above is kept
  // as it is.
  EXPECT_EQ(m.LoginBackground->LocalUrl, "/inspect/page/static/bg.jpg");
  EXPECT_EQ(m.BackgroundColor->Hex, "#010203");
  // The source must still hold its own colour and no logo after the merge.
  EXPECT_EQ(bc.BackgroundColor->Hex, "#ffffff");
  EXPECT_EQ(bc.Logo, nullptr);
  // A colour that does not parse leaves none.
  EXPECT_EQ(mergeConfig(bc, demoConfig{std::nullopt, std::nullopt, "not a colour"}).BackgroundColor,
            nullptr);
}

TEST_F(Previews, ImagesInlinedAndAttachmentsFromTheMailFolder) {
  // Holds the opening quote but not the closing one, which the wanted texts below add themselves.
  const std::string png = "\"data:image/png;base64," + crypto::Base64Std("\x89PNG-bytes");
  // What follows a second colon is dropped, so "cid:pic.png:part1" finds pic.png. A reference to a
  // missing image stays in place and does not stop the search for later ones, and one without a
  // closing quote is left as text.
  const std::pair<std::string, std::string> cases[] = {
      {R"(<img src="cid:pic.png">)", "<img src=" + png + "\">"},
      {R"(<img src="cid:pic.png:part1">)", "<img src=" + png + "\">"},
      {R"(<img src="cid:missing.png"> "cid:pic.png")", R"(<img src="cid:missing.png"> )" + png + "\""},
      {R"(no "cid:end)", R"(no "cid:end)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(InlineImages("transition_reject", in), want) << in;
  // A path in the reference is an error, unlike a missing image, which is tolerated.
  EXPECT_NE(ErrorOf([] { InlineImages("transition_reject", R"(<img src="cid:../sample_data.yml">)"); }), "");

  const auto list = getAttachments("transition_reject", {"a.txt", "gone.pdf", "pic.png"});
  // gone.pdf has no file and is skipped without an error, so pic.png moves up to index 1.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Filename, "a.txt");
  EXPECT_EQ(list[0]->Bytes, "attached");
  EXPECT_EQ(list[0]->ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(list[1]->ContentType, "image/png");
  // Missing files are skipped, so an error here can come from the path in the name alone.
  EXPECT_NE(ErrorOf([] { getAttachments("transition_reject", {"../transition_resolve/x.txt"}); }), "");
}

TEST_F(Previews, PreviewPageChoices) {
  // The transaction is null, so the page has to be built from the form and the folder without a
  // database.
  auto page = [](const base::UrlValues& form) {
    return pagesDump(global::Context(), nullptr, form, "", "", "").Data;
  };
  // The merge name holds a space and an ampersand to show the escaping in the frame's URL, where
  // it becomes "a+b%26c". It matches no merge entry and is passed on all the same.
  bj::object d = page({{"pageEmail", {"page:login"}}, {"mergeData", {"a b&c"}}});
  EXPECT_EQ(d.at("PageEmails").as_array().size(), kPreviewPages.size() + kPreviewMails.size());
  EXPECT_EQ(bj::serialize(d.at("PageEmails").as_array().front()), R"("page:confirmEmail")");
  EXPECT_EQ(bj::serialize(d.at("PageEmails").as_array().back()), R"("email:user_welcome")");
  EXPECT_EQ(bj::serialize(d.at("SampleDemoData")), R"(["alpha","beta","zeta"])");
  EXPECT_EQ(bj::serialize(d.at("MergeDemoData")), R"(["bare","default"])");
  // No sample was chosen, so the first of the sorted names is taken.
  EXPECT_EQ(Str(d, "SampleData"), "alpha");
  EXPECT_EQ(Str(d, "EmailMode"), "html");
  // The language is not fixed by the test, so it is read from the page and reused in both wanted
  // URLs.
  const std::string lang(d.at("Lang").as_string());
  EXPECT_FALSE(lang.empty());
  EXPECT_EQ(Str(d, "IframeURL"), "/inspect/pages/page/login?emailMode=html&lang=" + lang +
                                   "&mergeData=a+b%26c&sampleData=alpha");
  // A chosen sample stays; a choice without samples leaves it empty; no
  // ":" gives no frame.
  d = page({{"pageEmail", {"email:transition_reject"}}, {"sampleData", {"x"}}, {"emailMode", {"txt"}}});
  EXPECT_EQ(Str(d, "IframeURL"), "/inspect/pages/email/transition_reject?emailMode=txt&lang=" + lang +
                                   "&mergeData=&sampleData=x");
  d = page({{"pageEmail", {"page:webOnly"}}});
  EXPECT_EQ(Str(d, "SampleData"), "");
  d = page({{"pageEmail", {"login"}}});
  EXPECT_EQ(Str(d, "IframeURL"), "");
  // Every listed folder must be there.
  fs::remove_all(dir_ / "email" / "user_welcome");
  EXPECT_NE(ErrorOf([&] { page({}); }).find("user_welcome"), std::string::npos);
}

}  // namespace
}  // namespace vyro::inspectapi
