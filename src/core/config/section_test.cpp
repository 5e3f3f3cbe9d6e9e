/*
 * Drives sections through whole configuration loads, using two sample sections, one nested below
 * the other, whose hooks set defaults, compare the sections and mask secrets. The fixture
 * registers the program's sections and then the samples, so loads made through it cover both. The
 * tests follow values from file, environment and settings into the records, and on into the masked
 * copy and the JSON dump. Failures are compared by message, while bad registrations must already
 * throw in the constructor of the section.
 */
#include "core/config/section.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "core/config/config.h"
#include "core/config/section_json.h"
#include "core/config/testutil_test.h"

namespace vyro::config {
namespace {

// A package of this test: a section with every hook, and one nested below it.
struct ConfigSampleInner {
  // No hook touches this, so a load that leaves it out keeps 0, as the dump test expects.
  int Level = 0;
  static constexpr auto Fields() {
    // The first name shows up in the dump and in error paths (Vyro.Sample.Inner.Level), the Conf
    // name in the file and in settings (vyro.sample.inner.level).
    return record::Describe(record::Field("Level", &ConfigSampleInner::Level).Conf("level"));
  }
};

struct ConfigSample {
  std::string Dir;
  int Workers = 0;
  std::string Token;
  std::map<std::string, std::string> Users;
  static constexpr auto Fields() {
    using record::Field;
    using T = ConfigSample;
    return record::Describe(
        Field("Dir", &T::Dir).Conf("dir"), Field("Workers", &T::Workers).Conf("workers"),
        Field("Token", &T::Token).Conf("token"), Field("Users", &T::Users).Conf("users"));
  }
};

void SampleDefaults(ConfigSample& s, Loading& loading) {
  // Zero counts as not set, so a written 0 becomes 3 as well; -1 passes this line and is refused
  // by the next.
  if (s.Workers == 0) s.Workers = 3;
  if (s.Workers < 0) throw base::Error("vyro.sample.workers must not be negative");
  // The second argument names the field below the section. The base directory depends on where the
  // value came from: etc for the file, the working directory for a setting.
  s.Dir = loading.ResolvePath(s.Dir, {{"Dir"}});
}
// Declared ahead because the section object needs its address, while its body needs both section
// objects.
void SampleCheck(const Config& c);
void MaskSample(ConfigSample& s) {
  MaskSecret(s.Token);
  // Only the passwords are overwritten; the user names are map keys and stay readable.
  for (auto& [user, password] : s.Users) MaskSecret(password);
}

const Section<ConfigSample> kSampleSection{
    "Sample", "sample", {.Defaults = &SampleDefaults, .Check = &SampleCheck, .Mask = &MaskSample}};
const Section<ConfigSampleInner> kSampleInnerSection{"Sample.Inner", "sample.inner"};

// Reads another section, which has its defaults by now.
void SampleCheck(const Config& c) {
  // Equal values pass. With Workers left at its default of 3, a level of 3 loads and 4 throws.
  if (c.Section(kSampleInnerSection).Level > c.Section(kSampleSection).Workers) {
    throw base::Error("vyro.sample.inner.level above the workers");
  }
}

// Enough for the listener checks of the sections linked into this program.
constexpr const char* kBase = "vyro:\n  services: {execserver: {addr: \":1\"}}\n";

class SectionTest : public testutil::LoadTest {
 protected:
  // Runs once per test in the same process, so registering the same sections again has to be
  // accepted.
  SectionTest() { RegisterSections({&kSampleSection, &kSampleInnerSection}); }
};

TEST_F(SectionTest, ReadsFileEnvironmentAndSettingsIntoTheSection) {
  const Config c = Load(std::string(kBase) +
                            "  sample:\n    dir: data\n    token: file\n    users: {ann: a}\n"
                            "    inner: {level: 1}\n",
                        {"vyro.sample.inner.level=2", "vyro.sample.users.Bob=b"},
                        {{"VYRO_SAMPLE_TOKEN", "env"}, {"VYRO_SAMPLE_WORKERS", "5"}});
  const ConfigSample& s = c.Section(kSampleSection);
  EXPECT_EQ(s.Token, "env");
  EXPECT_EQ(s.Workers, 5);
  // The setting adds Bob beside ann from the file instead of replacing the map, and the key keeps
  // its capital letter.
  EXPECT_EQ(s.Users, (std::map<std::string, std::string>{{"Bob", "b"}, {"ann", "a"}}));
  EXPECT_EQ(c.Section(kSampleInnerSection).Level, 2);
  EXPECT_EQ(s.Dir, (dir_.Path() / "etc/data").string()) << "a path from the file";
}

TEST_F(SectionTest, RunsDefaultsAndChecks) {
  const Config c = Load(kBase, {"vyro.sample.dir=d"});
  EXPECT_EQ(c.Section(kSampleSection).Workers, 3);
  EXPECT_EQ(c.Section(kSampleSection).Dir, (dir_.Path() / "work/d").string())
      << "a path from a setting";

  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  const Case cases[] = {
      {"defaults hook",
       std::string(kBase) + "  sample: {workers: -1}\n",
       {},
       "Error setting default for config: vyro.sample.workers must not be negative"},
      {"check across sections",
       std::string(kBase) + "  sample: {inner: {level: 4}}\n",
       {},
       "Error setting default for config: vyro.sample.inner.level above the workers"},
      {"environment into a section",
       kBase,
       {{"VYRO_SAMPLE_INNER_LEVEL", "high"}},
       "Unable to read environment into config: SetInStruct: Path: \"Vyro.Sample.Inner.Level\": "
       "Unable to unmarshal \"high\""},
      {"file into a section",
       std::string(kBase) + "  sample: {inner: {level: high}}\n",
       {},
       "Unable to unmarshal config: line 3: cannot unmarshal !!str `high` into int32"},
  };
  for (const Case& c : cases) {
    const std::string got = Message(c.yaml, {}, c.env);
    // Only the beginning is compared, so a message may go on after the expected text; a load that
    // succeeds yields "<loaded>" and fails here.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
}

TEST_F(SectionTest, MasksTheCopyAndDumpsEverySection) {
  Config c = Load(std::string(kBase) + "  sample: {token: secret-token, users: {ann: secret-a}}\n");
  const Config masked = c.RemoveSensitiveInformation();
  EXPECT_EQ(masked.Section(kSampleSection).Token, "***");
  EXPECT_EQ(masked.Section(kSampleSection).Users.at("ann"), "***");
  EXPECT_EQ(c.Section(kSampleSection).Token, "secret-token") << "the source is not changed";

  const boost::json::value dump = ConfigToJson(masked);
  const boost::json::object& sample = dump.at("Vyro").at("Sample").as_object();
  EXPECT_EQ(sample.at("Token").as_string(), "***");
  EXPECT_EQ(sample.at("Workers").as_int64(), 3);
  EXPECT_EQ(sample.at("Inner").at("Level").as_int64(), 0)
      << "a nested section sits inside its parent";
  // The program's own sections appear in the dump too, next to the samples.
  EXPECT_EQ(dump.at("Vyro").at("Services").at("Execserver").at("Addr").as_string(), ":1");

  // A Config without a value of the section reads the zero record; writing
  // creates it, and copies are deep.
  Config fresh;
  // The const view selects the reading overload. Workers is 0 and not 3 because no load has run
  // the defaults hook.
  EXPECT_EQ(std::as_const(fresh).Section(kSampleSection).Workers, 0);
  fresh.Section(kSampleSection).Workers = 9;
  Config copy = fresh;
  copy.Section(kSampleSection).Workers = 1;
  EXPECT_EQ(fresh.Section(kSampleSection).Workers, 9);
}

TEST(SectionRegistry, RefusesConflictingRegistrations) {
  EXPECT_THROW(Section<ConfigSampleInner>("Sample", "sample"), base::Panic) << "twice";
  // The two paths must have equally many steps: Other.Part has two, other has one.
  EXPECT_THROW(Section<ConfigSampleInner>("Other.Part", "other"), base::Panic) << "steps";
  EXPECT_THROW(Section<ConfigSampleInner>("", ""), base::Panic) << "no path";
}

}  // namespace
}  // namespace vyro::config
