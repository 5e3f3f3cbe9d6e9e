/*
 * Exercises collection storage end to end against a test database, with the whole suite run once
 * on SQLite and once on PostgreSQL. The fixture inserts users and a group by hand, saves the root
 * collection and has the top-level collections created below it. Tests then post JSON as a chosen
 * user through conversion, ACL validation, rights check, save and mail queueing in one write
 * transaction. Results are read back through a fresh load or by counting rows in SQL. Session
 * contexts derive from one base context, while the external URL and the pin-guess counter live
 * outside the database and are set anew before every test.
 */
#include "api/collection/collection_store.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/acl/rights.h"
#include "api/baseconfig/base_config.h"
#include "api/collection/collection_api.h"
#include "api/collection/collection_rights.h"
#include "api/collection/sharing.h"
#include "api/collection/test_model.h"
#include "api/datamodel/datamodel.h"
#include "api/user/pin_code.h"
#include "api/user/session.h"
#include "api/user/user_api.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::collection {
namespace {

using database::testing::TestDB;
using global::Context;

user::Time Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The text of fn's failure; "" when it passes.
std::string Fault(const std::function<void()>& fn) {
  // Only std::exception is turned into text; anything else passes through and fails the test. When
  // fn wraps a whole Write, the error has already left the transaction before it is caught here.
  // When Fault is called inside a Write, the transaction does not see the error and goes on.
  try {
    fn();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// An instance with root (1), ada (3, e-mail), bob (4, e-mail) and carl (5,
// no e-mail), all three members of group 10; the root collection and the
// users' top-level collections.
class CollectionStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  template <class Fn>
  auto Write(const Context& ctx, Fn&& fn) {
    // Hands back whatever fn returns, so loads and saves share this helper. An exception from fn
    // leaves through ExecWriteTX and reaches the caller.
    return database::ExecWriteTX(ctx, [&](database::Tx& tx) { return fn(tx); });
  }

  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // The counter is reached without a database, so a new TestDB does not clear it. Wrong guesses
    // from one driver's run of PinCodes could otherwise still count for the same user and
    // collection ids in the next run.
    user::PinGuesses().Reset();
    // The WebDAV address and the deep links are built from this URL, so the expected addresses in
    // the tests start with it.
    global::G().Config.Vyro.ExternalURLParsed = config::URL::Parse("https://vyro.example.org");
    bc_ = std::make_shared<baseconfig::BaseConfig>();
    bc_->FrontendLanguages = {loca::LanguageTag::Parse("de-DE")};
    // Carries the configuration and the rights but no session user; As adds one. Setup work runs
    // directly on it.
    base_ = Context()
                .With(baseconfig::kBaseConfigKey, bc_)
                .With(acl::kRightsKey, std::make_shared<acl::Rights>(acl::LoadRights({})));
    // Root goes in first because the rows, its own included, name user 1 as owner. Id 2 stays
    // unused.
    Row(1, "root", "", true);
    Row(3, "ada", "ada@example.org", false);
    Row(4, "bob", "bob@example.org", false);
    Row(5, "carl", "", false);
    // Needs the user rows above: the group is owned by user 1 and its members are 3, 4 and 5.
    db_->Exec(R"(INSERT INTO "group" (id, version, type, name, owner_user_id, created_at)
                 VALUES (10, 1, 'ambrel', 'g10', 1, '2021-05-01 10:00:00'))");
    db_->Exec(R"(INSERT INTO "user_group" (created_at, user_id, group_id, type) VALUES
                 ('2021-05-01 10:00:00', 3, 10, 'api'), ('2021-05-01 10:00:00', 4, 10, 'api'),
                 ('2021-05-01 10:00:00', 5, 10, 'api'))");
    // The root collection must be saved before the sync, which looks up "system:root" to place the
    // users' collections below it. Both happen in one transaction, leaving five collections: the
    // root and one for each of the four users.
    Write(base_, [&](database::Tx& c) {
      auto root = std::make_shared<Collection>();
      root->Version = 1;
      root->Reference = "system:root";
      root->IsSystemCollection = true;
      root->Owner = acl::Who::NewWhoFromId(1, std::nullopt);
      CollectionList{root}.Save(c);
      SyncTopLevelUserCollections(c, user::LoadUsersByIds(c, std::vector<int64_t>{1, 3, 4, 5}));
    });
  }
  void TearDown() override {
    // The database goes first, then the global URL, so that no later test in the process finds a
    // URL it did not set itself.
    db_.reset();
    global::G().Config.Vyro.ExternalURLParsed.reset();
  }

  // Writes straight to the table with an empty context, past the user save. No top-level
  // collection comes from here; SetUp creates those afterwards.
  void Row(int64_t id, const std::string& login, const std::string& email, bool root) {
    user::UserRow u;
    u.Id = id;
    u.OwnerUserId = 1;
    u.Version = 1;
    u.Type = "ambrel";
    u.UUID = "uuid-" + login;
    u.Login = login;
    // Without an address the field stays unset instead of holding an empty string. Carl is the
    // case: he is a group member who gets no share mail.
    if (!email.empty()) u.Email = email;
    if (root) u.SystemRights = acl::SystemRights{{"system.root", {}}};
    // ada may give rows rights of their own; bob and carl only presets.
    if (id == 3)
      u.SystemRights = acl::SystemRights{{"system.allow_custom_in_right_with_preset", {}}};
    u.CreatedAt = u.UpdatedAt = Now();
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { tx.Insert("user", u); });
  }
  // Reads the user from the database on every call, so a session reflects the stored rights at
  // that moment. The id must belong to a stored user, because front() needs a loaded row.
  Context As(int64_t id) {
    return database::ExecReadTX(base_, [&](database::Tx& tx) {
      user::UserList l = user::LoadUsersByIds(tx, std::vector<int64_t>{id});
      return user::SessionWithUser(base_, l.front());
    });
  }
  // The handler's save road: convert, validate the ACL, check the save
  // rights, save, queue the share mails. Returns the failure or "".
  std::string Post(int64_t as, const std::string& body, CollectionList* saved = nullptr) {
    // Stays outside Fault on purpose of the result: a session that cannot be built fails the test
    // instead of being returned as the failure of the post.
    const Context ctx = As(as);
    return Fault([&] {
      Write(ctx, [&](database::Tx& c) {
        CollectionList cols = ApiToObject(c, CollectionApiListFromJson(json::ParseStrict(body)));
        CheckCollections(c.Ctx(), cols);
        // The list to save can be longer than the posted one. Moving "a" with "b" and "c" below it
        // posts one collection and saves three. Mails are still queued from the posted list.
        CollectionList save = CheckCollectionSaveRight(c, cols);
        save.Save(c);
        SendEmailNotification(c, cols);
        // Filled as the last step inside the transaction, so the caller's list stays untouched
        // when any step before it throws.
        if (saved != nullptr) *saved = save;
      });
    });
  }
  // The user matters, since pin flags and compiled rights are worked out for the session. Root is
  // the default.
  std::shared_ptr<Collection> Load(int64_t id, int64_t as = 1) {
    return Write(As(as), [&](database::Tx& c) { return LoadById(c, id); });
  }
  int64_t TopOf(const std::string& login) {
    // Count serves here to fetch one integer: the query selects the id itself, not a number of
    // rows.
    return db_->Count("SELECT id FROM collection WHERE reference = ?", {"user:login:" + login});
  }
  int64_t IdOf(const std::string& ref) {
    return db_->Count("SELECT id FROM collection WHERE reference = ?", {ref});
  }
  // A new collection of ada below the collection of the id.
  std::string New(const std::string& ref, int64_t parent, const std::string& more = "") {
    // The reference doubles as the German display name, which is why paths and name lookups can
    // use it. Extra JSON lands beside "collection", not inside it, so it must start with a comma.
    // New("a", 7) gives [{"collection": {"_version": 1, "reference": "a", "_id_parent": 7,
    // "displayname": {"de-DE": "a"}}}].
    return R"([{"collection": {"_version": 1, "reference": ")" + ref + R"(", "_id_parent": )" +
           std::to_string(parent) + R"(, "displayname": {"de-DE": ")" + ref + R"("}})" + more +
           "}]";
  }

  std::unique_ptr<TestDB> db_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  // A test may replace this to add to the context, as long as it does so before the As, Load or
  // Post calls that need the addition.
  Context base_;
};

TEST_P(CollectionStoreTest, TopLevelCollectionsAndTree) {
  // Four children, for the users 1, 3, 4 and 5.
  EXPECT_EQ(
      db_->Count("SELECT COUNT(*) FROM collection WHERE id_parent = ?", {IdOf("system:root")}), 4);
  // A second run creates nothing for users that have theirs.
  Write(base_, [&](database::Tx& c) {
    SyncTopLevelUserCollections(c, user::LoadUsersByIds(c, std::vector<int64_t>{3, 4}));
  });
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection"), 5);

  ASSERT_EQ(Post(3, New("a", TopOf("ada"))), "");
  // "a" has to be stored by now, because its id is looked up while the body is built.
  ASSERT_EQ(Post(3, New("b", IdOf("a"))), "");
  const auto b = Load(IdOf("b"), 3);
  // The path holds the ancestors only: root, ada's collection and "a". The level counts the
  // collection itself as well, hence 4.
  ASSERT_EQ(b->Path().size(), 3u);
  EXPECT_EQ(b->Path().front()->Reference, "system:root");
  EXPECT_EQ(b->Level(), 4u);
  EXPECT_EQ(b->Owner->UserId, 3) << "a new collection takes its parent's owner";
  EXPECT_FALSE(b->IsSystemCollection);
  EXPECT_TRUE(b->Path()[2]->HasChildren);
  const Context ada = As(3);
  EXPECT_EQ(b->FSName(ada, ""), "//ada/a/b")
      << "root has the empty name, the top level its owner's";
  // The second argument picks where the path starts. A UUID on the path becomes the first segment
  // and everything above it is dropped; the collection's own UUID leaves just that segment. A UUID
  // that is not on the path yields the bare name.
  EXPECT_EQ(b->FSName(ada, b->Path()[1]->UUID), "/" + b->Path()[1]->UUID + "/a/b");
  EXPECT_EQ(b->FSName(ada, b->UUID), "/" + b->UUID);
  EXPECT_EQ(b->FSName(ada, "unknown"), "/b");
  EXPECT_EQ(b->webdavURL, "https://vyro.example.org/api/v1/WebDAV/" + b->UUID);

  Write(ada, [&](database::Tx& c) {
    const auto a = LoadById(c, IdOf("a"));
    auto found = FindByName(c, *a, "b");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Id, IdOf("b"));
    // The name has to match in case too.
    EXPECT_EQ(FindByName(c, *a, "B"), nullptr);
    CollectionList twice{std::make_shared<Collection>(), std::make_shared<Collection>()};
    twice[0]->Id = twice[1]->Id = IdOf("a");
    twice.Load(c);
    EXPECT_EQ(twice[1]->Reference, "a") << "an id listed twice fills both members";
    EXPECT_EQ(Fault([&] { LoadById(c, 999); }), "Object collection:999 was not found");
    // rfind with position 0 tests for a prefix, so the wrapped cause behind it is left open.
    EXPECT_EQ(Fault([&] { LoadByRef(c, "nope"); }).rfind("Error loading by reference", 0), 0u);
  });
}

TEST_P(CollectionStoreTest, UpdatesMergeWithTheStoredState) {
  const std::string acl =
      R"(, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 4}}, "_right_preset": 0,
          "rights": {"bag_read": {}}}])";
  ASSERT_EQ(Post(1, New("a", TopOf("ada"), acl)), "");
  const auto before = Load(IdOf("a"));
  ASSERT_EQ(before->RightList.size(), 1u);
  // The new collection and its ACL row were written in one save, yet only one index row results.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'collection' AND "
                       "object_id = ?",
                       {IdOf("a")}),
            1);

  // Only the name: everything else, uuid and ACL included, stays.
  ASSERT_EQ(Post(3, R"([{"collection": {"lookup:_id": {"reference": "a"},
      "displayname": {"de-DE": "neu"}, "uuid": "posted", "is_system_collection": true}}])"),
            "");
  auto after = Load(IdOf("a"));
  // No version was posted, and the stored one still moved from 1 to 2.
  EXPECT_EQ(after->Version, 2);
  EXPECT_EQ(*after->Displayname.Get("de-DE"), "neu");
  EXPECT_EQ(after->UUID, before->UUID);
  EXPECT_EQ(after->RightList.size(), 1u);
  EXPECT_FALSE(after->IsSystemCollection) << "set by the server only";

  // A posted version must be the stored one plus one: the collection is at 2, so 3 would be
  // accepted and 5 is refused.
  EXPECT_EQ(
      Post(3, R"([{"collection": {"_id": )" + std::to_string(after->Id) + R"(, "_version": 5}}])"),
      "Version mismatch, got 5 but expected 3");
  // With neither an id nor a lookup there is nothing to merge with, and a version of 0 does not
  // mark a new collection. The number after # is the position in the posted list, counted from 0.
  EXPECT_EQ(Post(3, R"([{"collection": {"displayname": {}}}])"),
            "Unable to load Collection #0 with version 0 and id 0.");
  // An ACL row with an id must be one the collection already has; a row without an id is a new
  // one.
  EXPECT_NE(Post(3, R"([{"collection": {"lookup:_id": {"reference": "a"}},
      "_acl": [{"_id": 99999, "who": {"_basetype": "user", "user": {"_id": 4}},
                "rights": {"bag_read": {}}}]}])")
                .find("The new ACL contains updated ACL rows which are not available"),
            std::string::npos);
  // An empty list clears the ACL, whereas the post above that left the key out kept it.
  ASSERT_EQ(Post(3, R"([{"collection": {"lookup:_id": {"reference": "a"}}, "_acl": []}])"), "");
  EXPECT_TRUE(Load(IdOf("a"))->RightList.empty());
  EXPECT_EQ(Post(3, R"([{"collection": {"lookup:_id": {"reference": "a"}},
      "_owner": {"_basetype": "group", "group": {"_id": 10}}}])"),
            "CollectionApiList.ApiToObject: collection _owner must be a user");
}

TEST_P(CollectionStoreTest, MovesHandTheOwnerDownAndNeverIntoTheOwnTree) {
  ASSERT_EQ(Post(3, New("a", TopOf("ada"))), "");
  ASSERT_EQ(Post(3, New("b", IdOf("a"))), "");
  ASSERT_EQ(Post(3, New("c", IdOf("b"))), "");
  const std::string a = std::to_string(IdOf("a"));
  // Covers a descendant two levels down and the collection itself. Root posts, so the refusal
  // comes from the tree rule and not from a missing right.
  for (const std::string& below : {std::to_string(IdOf("c")), a}) {
    EXPECT_EQ(Post(1, R"([{"collection": {"lookup:_id": {"reference": "a"}, "_id_parent": )" +
                          below + "}}]"),
              "Collection " + a + " cannot be moved below itself or one of its sub-collections.");
  }
  // Below bob's top level: a and everything below it become bob's.
  CollectionList saved;
  ASSERT_EQ(Post(1,
                 R"([{"collection": {"lookup:_id": {"reference": "a"}, "_id_parent": )" +
                     std::to_string(TopOf("bob")) + "}}]",
                 &saved),
            "");
  // Only "a" was posted; "b" and "c" join the save because their owner changes with it.
  EXPECT_EQ(saved.size(), 3u);
  for (const char* ref : {"a", "b", "c"}) {
    const auto c = Load(IdOf(ref));
    EXPECT_EQ(c->Owner->UserId, 4) << ref;
    // The refused moves left the versions at 1, so this single save brings all three to 2.
    EXPECT_EQ(c->Version, 2) << ref;
  }
  // Carl owns this collection, but his row names no preset and he lacks the system right that Row
  // gives to ada.
  EXPECT_EQ(
      Post(5, R"([{"collection": {"lookup:_id": {"reference": "user:login:carl"}},
      "_acl": [{"who": {"_basetype": "user", "user": {"_id": 4}}, "rights": {"bag_read": {}}}]}])"),
      R"(One of the system rights ["system.root, system.allow_custom_in_right_with_preset"] is required.)")
      << "an owner needs the system right for rows without a preset";
  // ada may no longer create below b, and no-one may give a child another
  // owner than its parent's.
  EXPECT_EQ(Post(3, New("d", IdOf("b"))), R"(Current user is missing permission "bag_create".)");
  // Root may create here, so what stops the post is the owner: "b" now belongs to bob (4) and the
  // body names ada (3).
  EXPECT_EQ(
      Post(1, New("d", IdOf("b"), R"(, "_owner": {"_basetype": "user", "user": {"_id": 3}})")),
      "Owner of a collection cannot be changed.");
}

TEST_P(CollectionStoreTest, DeleteTakesTheSubTreeWithItsRows) {
  ASSERT_EQ(Post(3, New("a", TopOf("ada"))), "");
  // The ACL row on "b" and the pin code inserted below give the delete dependent rows to clear one
  // level under the deleted collection.
  ASSERT_EQ(Post(3, New("b", IdOf("a"),
                        R"(, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 4}},
                         "rights": {"bag_read": {}}}])")),
            "");
  const int64_t a = IdOf("a"), b = IdOf("b"), top = TopOf("ada");
  db_->Exec("INSERT INTO user_collection_pin_code (user_id, collection_id, pin_code) VALUES (4, " +
            std::to_string(b) + ", '1234')");
  // Drops the rows queued by the saves above, so the counts at the end see the delete alone.
  db_->Exec("DELETE FROM index_queue");
  const Context ada = As(3);
  // Ada owns her top-level collection and is refused all the same, because it is a system
  // collection.
  EXPECT_EQ(Fault([&] {
              Write(ada, [&](database::Tx& c) {
                CheckCollectionDeleteRight(c, CollectionList{LoadById(c, top)});
              });
            }),
            "Unable to delete system collection.");
  Write(ada, [&](database::Tx& c) {
    // Only "a" is listed; "b" has to go as part of its sub-tree.
    CollectionList l{LoadById(c, a)};
    CheckCollectionDeleteRight(c, l);
    l.Delete(c);
  });
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection WHERE id IN (?, ?)", {a, b}), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"right\" WHERE collection_id = ?", {b}), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM user_collection_pin_code"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE action = 'delete' AND "
                       "object_id IN (?, ?)",
                       {a, b}),
            2);
  // The surviving parent is indexed again, once, after losing its child.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE action = 'index' AND object_id = ?",
                       {top}),
            1);
}

TEST_P(CollectionStoreTest, SharingQueuesMailsInTheSavingTransaction) {
  ASSERT_EQ(Post(3, New("a", TopOf("ada"))), "");
  const std::string share =
      R"([{"collection": {"lookup:_id": {"reference": "a"}}, "_acl": [
           {"who": {"_basetype": "group", "group": {"_id": 10}}, "rights": {"bag_read": {}},
            "send_email_notification": {"text": "Look"}},
           {"who": {"_basetype": "user", "user": {"_id": 4}}, "rights": {"bag_read": {}}}]}])";
  ASSERT_EQ(Post(3, share), "");
  // Two of the three group members have an address; the plain row sends
  // nothing.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification WHERE type = 'collection'"), 2);
  // Ada receives one of the mails although she is the one sharing, since she belongs to the group.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification_user WHERE user_id IN (3, 4)"), 2);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification WHERE notifier LIKE "
                       "'%\"CustomText\":\"Look\"%' AND notifier LIKE '%collection_share%'"),
            2);

  // A save that fails after the mails were queued leaves none behind.
  const Context ada = As(3);
  // Runs the same share again and throws once its mails are queued. The count staying at 2 instead
  // of reaching 4 shows that they went with the transaction.
  EXPECT_NE(Fault([&] {
              Write(ada, [&](database::Tx& c) {
                CollectionList cols =
                    ApiToObject(c, CollectionApiListFromJson(json::ParseStrict(share)));
                cols.Save(c);
                SendEmailNotification(c, cols);
                throw base::Error("later failure");
              });
            }),
            "");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification"), 2);

  // The deep link of an address recipient names the address and uuid.
  auto col = Load(IdOf("a"));
  // Built in memory only; the link needs the type, address and UUID, not a stored user. The @ of
  // the address appears as %40 in the query.
  user::User mail;
  mail.Type = "email";
  mail.Email = "x@example.org";
  mail.UUID = "u-1";
  EXPECT_EQ(col->DeepLinkURL(ada, mail),
            "https://vyro.example.org/collection/" + col->UUID + "?email=x%40example.org&uuid=u-1");
  // Without an address the whole query is dropped, even though the UUID is still set.
  mail.Email.reset();
  EXPECT_EQ(col->DeepLinkURL(ada, mail), "https://vyro.example.org/collection/" + col->UUID);
}

TEST_P(CollectionStoreTest, InlineUsersOfSharedCollections) {
  ASSERT_EQ(Post(3, New("a", TopOf("ada"))), "");
  const std::string uuid = Load(IdOf("a"))->UUID;
  // Wraps the JSON of one user into a post that shares "a" with that user. The text is inserted as
  // it is, so it must be a complete JSON object.
  auto shareTo = [](const std::string& user) {
    return R"([{"collection": {"lookup:_id": {"reference": "a"}}, "_acl": [{"who":
        {"_basetype": "user", "user": )" +
           user + R"(}, "rights": {"bag_read": {}}}]}])";
  };
  // The error is compared as a prefix, so a case may give just the start of the message.
  struct Case {
    const char* name;
    std::string user;
    std::string error;
  };
  const Case refused[] = {
      {"another type", R"({"type": "ambrel", "login": "eve"})",
       "CollectionApiList.ApiToObject: A user given inline in an ACL row must be of type"},
      {"address missing", R"({"type": "email", "login": "eve"})",
       "CollectionApiList.ApiToObject: A user of type \"email\" given inline in an ACL row needs "
       "an e-mail "
       "address."},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Post(3, shareTo(c.user)).rfind(c.error, 0), 0u) << c.name;
  }
  // Still the four users of SetUp: the refused posts stored none.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"user\""), 4);

  ASSERT_EQ(Post(3, shareTo(R"({"type": "collection", "login": "guest"})")), "");
  const auto a = Load(IdOf("a"));
  EXPECT_EQ(a->UUID, uuid) << "a collection login keeps the collection's uuid";
  // The new user takes over the UUID of the collection it was created for and is owned by ada, who
  // posted the row.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE login = 'guest' AND uuid = ?
                          AND owner_user_id = 3)",
                       {uuid}),
            1);
  EXPECT_EQ(TopOf("guest") > 0, true) << "the new user has a top-level collection";
  ASSERT_EQ(a->RightList.size(), 1u);
  // The inline user had no id when posted, so the saved ACL row must carry the one assigned during
  // the save.
  EXPECT_EQ(a->RightList[0]->Who->UserId,
            db_->Count(R"(SELECT id FROM "user" WHERE login = 'guest')"));
}

TEST_P(CollectionStoreTest, PinCodes) {
  ASSERT_EQ(Post(3, New("a", TopOf("ada"),
                        R"(, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 4}},
                         "rights": {"bag_read": {}}}])")),
            "");
  const int64_t a = IdOf("a");
  ASSERT_EQ(Post(3, R"([{"collection": {"lookup:_id": {"reference": "a"}, "pin_code": "4711"}}])"),
            "");
  // Bob can read the collection through his ACL row but has not entered the pin. Root needs no
  // entry and also sees the pin itself.
  auto asBob = Load(a, 4);
  EXPECT_FALSE(asBob->pinOK);
  EXPECT_FALSE(asBob->revealPin);
  auto asRoot = Load(a, 1);
  EXPECT_TRUE(asRoot->revealPin);
  EXPECT_TRUE(asRoot->pinOK);
  EXPECT_EQ(json::Encode(ObjectToApi(*asRoot)).at("collection").at("pin_code"), "4711");
  const auto out = json::Encode(ObjectToApi(*asBob)).as_object();
  // Without the right to see it, the key is missing from the output altogether; the flag beside it
  // tells the client that a pin is still needed.
  EXPECT_FALSE(out.at("collection").as_object().contains("pin_code"));
  EXPECT_EQ(out.at("_pin_ok"), false);

  // bob enters pin codes through his own user record.
  const Context bob = As(4);
  // Follows the version of bob's user row, which Row stored as 1. Each post sends the next one:
  // the first entry sends 2, and after it and five wrong guesses the counter stands at 7.
  int64_t version = 1;
  auto enter = [&](const std::string& pin) {
    return Fault([&] {
      Write(bob, [&](database::Tx& c) {
        const std::string body = R"([{"user": {"_id": 4, "_version": )" +
                                 std::to_string(version + 1) +
                                 R"(}, "_collection_pin_codes": [{"collection_id": )" +
                                 std::to_string(a) + R"(, "pin_code": ")" + pin + R"("}]}])";
        user::UserList l =
            user::ApiToObjectList(c, user::UserApiListFromJson(json::ParseStrict(body)));
        l.Save(c);
      });
      // Reached only when the save went through. The refused entry leaves the counter at 7, so the
      // last post of the test correctly sends 8.
      ++version;
    });
  };
  ASSERT_EQ(enter("4711"), "");
  EXPECT_TRUE(Load(a, 4)->pinOK);
  // A wrong pin is no error: the user is saved and the version moves on, while the guess is
  // counted.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(enter("000" + std::to_string(i)), "") << i;
  EXPECT_EQ(enter("4711"),
            "Too many wrong pin codes for collection " + std::to_string(a) + ". Try again later.")
      << "after five wrong guesses even the right pin waits";
  // The conversion alone refuses an unknown collection, so no save is needed here.
  EXPECT_EQ(Fault([&] {
              Write(bob, [&](database::Tx& c) {
                user::UserList l = user::ApiToObjectList(
                    c, user::UserApiListFromJson(json::ParseStrict(
                           R"([{"user": {"_id": 4, "_version": )" + std::to_string(version + 1) +
                           R"(}, "_collection_pin_codes": [{"collection_id": 99999,
                               "pin_code": "1"}]}])")));
              });
            }),
            "Pin code for not existing collection was provided");
}

TEST_P(CollectionStoreTest, CreateObjectSettingsAreStoredAndInherited) {
  // The settings posted below refer to these rows by number: mask 101 of object type 1, tag 7 and
  // pool 5.
  db_->Exec(
      "INSERT INTO objecttype (id, version, created_at) VALUES (1, 1, CURRENT_TIMESTAMP);"
      "INSERT INTO current_mask (objecttype_id, mask_api_id) VALUES (1, 101);"
      "INSERT INTO taggroup (id, created_at, displayname, type) VALUES (1, CURRENT_TIMESTAMP, "
      "'{}', 'checkbox');"
      "INSERT INTO tag (id, created_at, taggroup_id, displayname, description, type, "
      "displaytype, frontend_prefs) VALUES (7, CURRENT_TIMESTAMP, 1, '{}', '{}', 'individual', "
      "'facet', '{}');"
      "INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool, "
      "owner_user_id, private_transitions, private_tags, private_acl) VALUES (5, 1, "
      "CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, 1, FALSE, FALSE, FALSE)");
  // Must come before the posts and loads, whose sessions are derived from base_ and need the data
  // model to resolve names such as "book" and "file".
  base_ = base_.With(datamodel::kCurrentKey, testing::Model());
  ASSERT_EQ(Post(3, New("a", TopOf("ada"))), "");
  const std::string settings =
      R"({"objecttype": "book", "mask_id": 101, "pool_id": 5, "uxo_field": "file",
          "update_mode": "upsert", "update_search_field": "book.isbn", "update_policy": "replace",
          "tags": [{"_id": 7}]})";
  ASSERT_EQ(Post(3, R"([{"collection": {"lookup:_id": {"reference": "a"}, "create_object": )" +
                        settings + "}}]"),
            "");
  ASSERT_EQ(Post(3, New("b", IdOf("a"))), "");
  const auto a = Load(IdOf("a"), 3);
  ASSERT_NE(a->CreateObject, nullptr);
  // The field was posted as the name "file" and comes back resolved to a field of the data model.
  EXPECT_NE(a->CreateObject->UxoField, nullptr);
  ASSERT_EQ(a->CreateObject->TagList.size(), 1u);
  const auto b = json::Encode(ObjectToApi(*Load(IdOf("b"), 3))).as_object();
  // The compiled settings fall back to the parent, while the collection's own block stays empty,
  // so a client can tell inherited settings from stored ones.
  EXPECT_EQ(b.at("_create_object_compiled").at("update_search_field"), "book.isbn")
      << "a collection without settings shows its parent's";
  EXPECT_EQ(b.at("collection").at("create_object").at("objecttype"), "") << "its own are empty";

  // An index document carries the readers, not the settings or the ACL.
  const auto doc = IndexDocument(*a).as_object();
  EXPECT_TRUE(doc.at("collection").at("create_object").is_null());
  for (const char* key : {"_acl", "_create_object_compiled", "_generated_rights",
                          "_hotfolder_upload_urls"}) {
    EXPECT_FALSE(doc.contains(key)) << key;
  }
  // "a" has no ACL rows, which leaves its owner as the one reader. Root's access through the
  // system right is not listed.
  EXPECT_EQ(json::Write(doc.at("__who_bag_read")), R"(["user:3"])");

  // Pool 5 is the one inserted above; 6 does not exist.
  EXPECT_NE(Post(3, R"([{"collection": {"lookup:_id": {"reference": "a"}, "create_object":
      {"objecttype": "book", "mask_id": 101, "pool_id": 6}}}])")
                .find("Not all pools found"),
            std::string::npos);

  // Removing the settings removes their rows.
  ASSERT_EQ(Post(3, R"([{"collection": {"lookup:_id": {"reference": "a"},
      "create_object": {"objecttype": ""}}}])"),
            "");
  // An empty object type stands for no settings at all, so the tag rows go too and the next load
  // yields a null pointer.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection_create_object"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection_create_object_tag"), 0);
  EXPECT_EQ(Load(IdOf("a"), 3)->CreateObject, nullptr);
}

// The values reach the fixture through GetParam, which selects both the database and the schema.
INSTANTIATE_TEST_SUITE_P(Drivers, CollectionStoreTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::collection
