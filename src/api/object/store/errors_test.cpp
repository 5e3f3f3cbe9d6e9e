/*
 * Pins down the code, status, message text and serialized parameters that the object package's
 * errors give a client. A table of builders drives the main test: each row is built once without a
 * parent and once with one, turned into a wire record by NewAPIerror, and compared with literal
 * text. Two shorter tests cover what the table leaves out: how a parent's message enters the text
 * and that a second parent is refused, and that base::Is matches by code even between types from
 * different namespaces.
 */
#include "api/object/model/errors.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "api/object/codec/custom_data.h"
#include "api/object/model/merge.h"
#include "api/object/model/value_check.h"
#include "api/object/store/object_save.h"
#include "api/object/store/unique.h"
#include "core/verrors/api_error.h"
#include "core/verrors/catalogue.h"
#include "json/codec.h"

// The same code as another package would declare it.
namespace vyro::objecterrorstest {
// Same code and status as the object package's error but a different text, so a match in
// IsComparesCodesAcrossPackages can come neither from the C++ type nor from the message.
VYRO_ERR(PoolNotAllowed, 403, "elsewhere {{ .Pool }}", (Pool, Text))
}  // namespace vyro::objecterrorstest

namespace vyro::object {
namespace {

namespace other = vyro::objecterrorstest;

using verrors::HTTPError;

using Cause = std::shared_ptr<const base::Error>;

// One row of the table. The builder is a function and not a finished error because the test needs
// two separate instances, one without and one with a parent.
struct Case {
  // Builds the error with the given parent (none for null).
  std::function<std::shared_ptr<HTTPError>(Cause)> make;
  // Without the Err prefix of the class name; it is also the suffix in square brackets of the wire
  // message.
  const char* code;
  int64_t status;
  // The error's own text, without the parent's message in front and without the code suffix, which
  // the test adds itself.
  const char* message;
  // Compared as serialized text, so key order and value types count: a systemobjectid of 4 and one
  // of "4" are different results. The realm and statuscode entries appear although no setter names
  // them, and a number that was not set still appears, as objectnumber 0 does for TagDuplicate.
  const char* params;
};

// E is deduced as the concrete error class, so the shared pointer owns the full object and nothing
// is sliced off when it is returned as an HTTPError.
template <class E>
std::shared_ptr<HTTPError> Own(const Cause& cause, E e) {
  // Called for a null cause too; the test relies on Unwrap still giving null afterwards.
  e.Wrap(cause);
  return std::make_shared<E>(std::move(e));
}

// Every error of the package's catalogue as a client sees it.
TEST(ObjectErrors, WireRecordOfEveryCode) {
  // Each expected text is written out in full and not built from the catalogue, so a changed
  // template, status or parameter name shows up as a failure of its row.
  const Case cases[] = {
      {[](Cause c) { return Own(c, ErrAclNotWritable().Mask("m").SystemObjectID(4)); },
       "AclNotWritable", 400, R"(Object #4 with mask "m" cannot update acl.")",
       R"({"mask":"m","realm":"api","statuscode":400,"systemobjectid":4})"},
      {[](Cause c) { return Own(c, ErrAclRemoveAllNotSupportedWithAcl()); },
       "AclRemoveAllNotSupportedWithAcl", 400,
       R"(_acl:group_mode "acl_remove_all" not supported with _acl)",
       R"({"realm":"api","statuscode":400})"},
      {[](Cause c) { return Own(c, ErrCannotUpdateUUID().Current("a").New("b").Object("o")); },
       "CannotUpdateUUID", 400, R"(Cannot update UUID from "a" to "b" for object o)",
       R"({"current":"a","new":"b","object":"o","realm":"api","statuscode":400})"},
      {[](Cause c) {
         return Own(c, ErrCustomDataTypeFormat().Column("t.c").Type("date").Data("<type unknown>"));
       },
       "CustomDataTypeFormat", 400,
       R"(Custom data for column "t.c" has unparsable data for type "date": "<type unknown>")",
       R"({"column":"t.c","data":"<type unknown>","realm":"api","statuscode":400,"type":"date"})"},
      {[](Cause c) {
         // The allowed fields are one ready-made string, so the message and the parameter both
         // show "_id, a" as given and not a JSON array.
         return Own(
             c, ErrFieldNotAllowed().Field("x").Objecttype("ot").Mask("m").FieldsAllowed("_id, a"));
       },
       "FieldNotAllowed", 400,
       R"(The field "x" in "ot" with mask "m" is not allowed. Allowed fields are: "_id, a".)",
       R"({"field":"x","fieldsallowed":"_id, a","mask":"m","objecttype":"ot","realm":"api","statuscode":400})"},
      {[](Cause c) { return Own(c, ErrIdsMustBePositive().Object("sid: 1 id: -1 [v0]")); },
       "IdsMustBePositive", 400, "All Ids must be positive integer: sid: 1 id: -1 [v0]",
       R"({"object":"sid: 1 id: -1 [v0]","realm":"api","statuscode":400})"},
      {[](Cause c) { return Own(c, ErrIllegalPathForObject().SystemObjectID(9).Uuid("u")); },
       "IllegalPathForObject", 400,
       "The object #9 [_uuid: u] contains itself as parent and cannot be saved",
       R"({"realm":"api","statuscode":400,"systemobjectid":9,"uuid":"u"})"},
      {[](Cause c) {
         // Mixes value types on purpose of the check: len is expected as the number 3, while
         // minmax stays the text "2-10".
         return Own(
             c, ErrLengthViolation().SystemObjectID(3).Column("t.c.de-DE").Len(3).MinMax("2-10"));
       },
       "LengthViolation", 400,
       "The object #3 has a t.c.de-DE with a value of length 3 not matching the required length "
       "2-10",
       R"({"column":"t.c.de-DE","len":3,"minmax":"2-10","realm":"api","statuscode":400,"systemobjectid":3})"},
      // Lookups raise the shared error of this code.
      {[](Cause c) { return Own(c, verrors::LookupNotFound().Lookup("x")); }, "LookupNotFound", 400,
       "Lookup x not found.", R"({"lookup":"x","realm":"api","statuscode":400})"},
      {[](Cause c) { return Own(c, ErrMaskHasTagfilter().Mask("m")); }, "MaskHasTagfilter", 400,
       "The mask m has a configured tagfilter and thus is read-only.",
       R"({"mask":"m","realm":"api","statuscode":400})"},
      {[](Cause c) { return Own(c, ErrNotNullViolation().SystemObjectID(2).Column("t.c")); },
       "NotNullViolation", 400, "The object #2 cannot have no value in t.c",
       R"({"column":"t.c","realm":"api","statuscode":400,"systemobjectid":2})"},
      {[](Cause c) { return Own(c, ErrObjectNeedsOwner().Object("o")); }, "ObjectNeedsOwner", 400,
       "The object o needs an _owner set", R"({"object":"o","realm":"api","statuscode":400})"},
      {[](Cause c) { return Own(c, ErrObjecttypeHasNoPoolManagement().Objecttype("ot")); },
       "ObjecttypeHasNoPoolManagement", 400,
       R"(Objecttype "ot" has no pool management, unable to accept _pool)",
       R"({"objecttype":"ot","realm":"api","statuscode":400})"},
      {[](Cause c) { return Own(c, ErrObjecttypeHasPoolManagement().Objecttype("ot")); },
       "ObjecttypeHasPoolManagement", 400,
       R"(Objecttype "ot" has pool management, unable to save without _pool)",
       R"({"objecttype":"ot","realm":"api","statuscode":400})"},
      {[](Cause c) { return Own(c, ErrOwnerNotWritable().Mask("m").SystemObjectID(4)); },
       "OwnerNotWritable", 400, R"(Object #4 with mask "m" cannot update owner)",
       R"({"mask":"m","realm":"api","statuscode":400,"systemobjectid":4})"},
      {[](Cause c) { return Own(c, ErrParentNotWritable().Mask("m").SystemObjectID(4)); },
       "ParentNotWritable", 400, R"(Object #4 with mask "m" cannot update hierarchy information)",
       R"({"mask":"m","realm":"api","statuscode":400,"systemobjectid":4})"},
      {[](Cause c) { return Own(c, ErrPoolNotAllowed().Pool("Archive")); }, "PoolNotAllowed", 403,
       R"(The pool "Archive" is not allowed)",
       R"({"pool":"Archive","realm":"api","statuscode":403})"},
      {[](Cause c) { return Own(c, ErrTagDuplicate().TagID(12)); }, "TagDuplicate", 400,
       "The object #0 has a duplicate tag id 12, which is not allowed",
       R"({"objectnumber":0,"realm":"api","statuscode":400,"tagid":12})"},
      {[](Cause c) { return Own(c, ErrTagsNotWritable().Mask("m").SystemObjectID(4)); },
       "TagsNotWritable", 400, R"(Object #4 with mask "m" cannot update tags)",
       R"({"mask":"m","realm":"api","statuscode":400,"systemobjectid":4})"},
      {[](Cause c) { return Own(c, ErrTagsRemoveAllNotSupportedWithTags()); },
       "TagsRemoveAllNotSupportedWithTags", 400,
       R"(_tags:group_mode "tag_remove_all" not supported with _tags)",
       R"({"realm":"api","statuscode":400})"},
      {[](Cause c) { return Own(c, ErrTimestampParse().Timestamp("yesterday")); }, "TimestampParse",
       400, "Unable to parse timestamp yesterday",
       R"({"realm":"api","statuscode":400,"timestamp":"yesterday"})"},
      {[](Cause c) { return Own(c, ErrUniqueKeyViolation().SystemObjectID(5).Value("a;b")); },
       "UniqueKeyViolation", 400, "The object #5 violates unique value a;b",
       R"({"realm":"api","statuscode":400,"systemobjectid":5,"value":"a;b"})"},
      {[](Cause c) { return Own(c, ErrUniqueKeyViolationDB()); }, "UniqueKeyViolationDB", 400,
       "Insert caused a unique key to violation: <no value>",
       R"({"realm":"api","statuscode":400})"},
  };
  // Guards against a row being lost; adding or removing a row means changing this number as well.
  // ASSERT ends the test here, before the loop runs.
  ASSERT_EQ(std::size(cases), 23u);
  for (const auto& c : cases) {
    // Puts the code into the failure output, since the checks below share the same lines for all
    // rows.
    SCOPED_TRACE(c.code);
    const auto e = c.make(nullptr);
    EXPECT_EQ(e->ErrorCode(), c.code);
    EXPECT_EQ(e->GetStatusCode(), c.status);
    const auto rec = verrors::NewAPIerror(*e);
    EXPECT_EQ(rec.Code, c.code);
    EXPECT_EQ(rec.StatusCode, c.status);
    EXPECT_EQ(rec.Realm, "api");
    // The text of this one code contains its parent's message, so it is compared further down,
    // where a parent is present.
    if (std::string(c.code) != "UniqueKeyViolationDB") {
      // For LookupNotFound with lookup x this expects "Lookup x not found. [LookupNotFound]".
      EXPECT_EQ(rec.Err, std::string(c.message) + " [" + c.code + "]");
    }
    // Parameters always present, in byte order of their lower-case names.
    EXPECT_EQ(boost::json::serialize(rec.Params), c.params);

    // With a parent, its message and ": " go first.
    EXPECT_EQ(e->Unwrap(), nullptr);
    // Builds a fresh error, as a parent is given once per instance.
    const auto wrapped = c.make(std::make_shared<const base::Error>("cause"));
    // With the parent "cause", the database error shows that word in place of its placeholder; the
    // other rows keep their own text unchanged.
    const std::string own = std::string(c.code) == "UniqueKeyViolationDB"
                                ? "Insert caused a unique key to violation: cause"
                                : c.message;
    // For LookupNotFound the full text is "cause: Lookup x not found. [LookupNotFound]".
    EXPECT_EQ(verrors::NewAPIerror(*wrapped).Err, "cause: " + own + " [" + c.code + "]");
  }
}

TEST(ObjectErrors, ParentAndWrapOnce) {
  // The database's message shows twice: as parent and in place of Unwrap.
  auto db = ErrUniqueKeyViolationDB().Wrap(std::make_shared<const base::Error>("duplicate key"));
  EXPECT_EQ(verrors::NewAPIerror(db).Err,
            "duplicate key: Insert caused a unique key to violation: duplicate key "
            "[UniqueKeyViolationDB]");

  // The first Wrap is accepted and sets the parent, so the next one meets an error that already
  // has one.
  auto twice = ErrTagDuplicate();
  twice.Wrap(std::make_shared<const base::Error>("one"));
  // FAIL returns from the test if the second Wrap does not throw. An exception of another type is
  // not caught here and fails the test as well.
  try {
    twice.Wrap(std::make_shared<const base::Error>("two"));
    FAIL() << "second Wrap passed";
  } catch (const base::Panic& p) {
    // The text names the class, ErrTagDuplicate, and not the wire code TagDuplicate.
    EXPECT_STREQ(p.what(), "Unable to wrap ErrTagDuplicate with already existing parent.");
  }
}

TEST(ObjectErrors, IsComparesCodesAcrossPackages) {
  const auto a = ErrPoolNotAllowed().Pool("a");
  // Differing parameters and a differing status, 400 against 403, do not stop the match.
  EXPECT_TRUE(base::Is(a, ErrPoolNotAllowed().Pool("b").StatusCode(400)));
  // Checked in both directions, since the two sides are unrelated types and a comparison by type
  // could succeed one way only.
  EXPECT_TRUE(base::Is(a, other::ErrPoolNotAllowed()));
  EXPECT_TRUE(base::Is(other::ErrPoolNotAllowed(), a));
  // The same message in a plain base::Error is not enough, because it carries no such code.
  EXPECT_FALSE(base::Is(a, base::Error(a.Message())));
  EXPECT_FALSE(base::Is(a, ErrTagDuplicate()));
}

}  // namespace
}  // namespace vyro::object
