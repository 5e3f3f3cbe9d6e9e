// The documents of the resource model, built from resources made by hand:
// the multistatus of folders, files and missing names, the lock discovery
// and the token comparison.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/baseconfig/file.h"
#include "api/exports/export.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
#include "api/webdav/errors.h"
#include "api/webdav/lock.h"
#include "api/webdav/resource.h"
#include "base/error.h"

namespace vyro::webdav {
namespace {

using namespace std::chrono_literals;

// 2026-01-01 10:00:00 UTC, a Thursday.
const Time kNewYear = Time{} + 1767261600s;

// A file resource with the few parts the property document reads. objFile holds the object by raw
// pointer, so the fixture must outlive r and every copy of r, such as the one placed in a folder's
// children.
struct FileFixture {
  std::shared_ptr<object::Object> object = std::make_shared<object::Object>();
  std::shared_ptr<baseconfig::File> file = std::make_shared<baseconfig::File>();
  Resource r;
  FileFixture(const std::string& name, const std::string& type) {
    // The object is created one hour after the file, so the expected text shows which time goes
    // where: 10:00 from the file as creationdate, 11:00 from the object as getlastmodified.
    object->CreatedAt = kNewYear + 3600s;
    object->GlobalObjectId = "7@inst";
    file->CreatedAt = kNewYear;
    r.href = "/api/v1/WebDAV/u/x";
    r.displayname = name;
    r.size = 12;
    r.ExpFile = std::make_shared<exports::ExportFile>();
    r.ExpFile->ContentType = type;
    r.objFile = std::make_shared<object::ObjectFile>();
    r.objFile->Object = object.get();
    r.objFile->File = file;
  }
};

// The collection in colPath is what makes this a folder. Its update time is left unset, so the
// last-modified date falls back to the creation time unless a test sets one.
Resource Folder(const std::string& name) {
  Resource r;
  r.href = "/api/v1/WebDAV/u";
  r.displayname = name;
  auto c = std::make_shared<collection::Collection>();
  c->CreatedAt = kNewYear;
  r.colPath.push_back(c);
  return r;
}

constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Most documents are compared as whole strings, so a changed order of properties or an added space
// fails here as well.
TEST(WebDAVProps, FoldersFilesAndMissingNames) {
  Resource folder = Folder("");
  // The ampersand in the name must come out escaped as "&amp;", and the empty content type must
  // still give an empty element instead of none.
  FileFixture f("a&b.xyz", "");
  folder.Children.push_back(f.r);
  Resource sub = Folder("sub");
  sub.href = "/api/v1/WebDAV/u/sub";
  // One day is 86400 seconds, so the update falls on Friday, 2 January at the same hour, a date
  // that occurs nowhere else in the document.
  sub.LastCollection()->UpdatedAt = kNewYear + 86400s;
  // The child is copied in, so the sub-folder's href has to be set before this.
  folder.Children.push_back(sub);

  const std::string folderProps =
      "<D:response><D:href>/api/v1/WebDAV/u</D:href><D:propstat><D:prop>"
      "<D:displayname></D:displayname>"
      "<D:resourcetype><D:collection xmlns:D=\"DAV:\"/></D:resourcetype>"
      "<D:getlastmodified>Thu, 01 Jan 2026 10:00:00 GMT</D:getlastmodified>"
      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  const std::string fileProps =
      "<D:response><D:href>/api/v1/WebDAV/u/x</D:href><D:propstat><D:prop>"
      "<D:displayname>a&amp;b.xyz</D:displayname><D:resourcetype></D:resourcetype>"
      "<D:getcontentlength>12</D:getcontentlength><D:getcontenttype></D:getcontenttype>"
      "<D:creationdate>Thu, 01 Jan 2026 10:00:00 GMT</D:creationdate>"
      "<D:getlastmodified>Thu, 01 Jan 2026 11:00:00 GMT</D:getlastmodified>"
      "<D:global_object_id>7@inst</D:global_object_id>"
      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  const std::string open = std::string(kHead) + "<D:multistatus xmlns:D=\"DAV:\">";

  // Depth 0: the folder alone, a never-updated one with its creation time.
  EXPECT_EQ(folder.PropstatXML(0), open + folderProps + "</D:multistatus>");
  // Depth 1: its children follow, an updated sub-folder with its update.
  const std::string deep = folder.PropstatXML(1);
  // rfind with position 0 tests for a prefix: the folder comes first and its file follows at once.
  // The sub-folder is checked by the two searches after it.
  EXPECT_EQ(deep.rfind(open + folderProps + fileProps, 0), 0u) << deep;
  EXPECT_NE(deep.find("<D:displayname>sub</D:displayname>"), std::string::npos) << deep;
  EXPECT_NE(deep.find("Fri, 02 Jan 2026 10:00:00 GMT"), std::string::npos) << deep;
  // The search starts behind the opening element. The text ends in ">", so the declaration inside
  // each resourcetype, which ends in "/>", is not counted.
  EXPECT_EQ(deep.find("xmlns:D=\"DAV:\">", open.size()), std::string::npos)
      << "one namespace declaration: " << deep;
  // A file at depth 1 is one response.
  EXPECT_EQ(f.r.PropstatXML(1), open + fileProps + "</D:multistatus>");

  // A missing name is answered inside the multistatus, with an empty prop and status 404, and
  // depth 1 adds nothing to it.
  Resource missing;
  missing.href = "/api/v1/WebDAV/nothing";
  missing.doesntExist = true;
  EXPECT_EQ(missing.PropstatXML(1),
            open +
                "<D:response><D:href>/api/v1/WebDAV/nothing</D:href><D:propstat><D:prop></D:prop>"
                "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>"
                "</D:multistatus>");
  // The suffix tells the three states apart: new for a missing name, file and dir for what exists.
  EXPECT_EQ(missing.String(), "/api/v1/WebDAV/nothing [new]");
  EXPECT_EQ(f.r.String(), "/api/v1/WebDAV/u/x [file]");
  EXPECT_EQ(folder.String(), "/api/v1/WebDAV/u [dir]");
}

TEST(WebDAVLock, TokensAndTheDiscoveryDocument) {
  Lock l;
  l.Token = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e";
  // "urn:uuid:" has 9 characters and the identifier 36, which makes 45.
  ASSERT_EQ(l.Token.size(), 45u);
  // Angle brackets around the token are ignored, even doubled ones, while the token itself is
  // compared with regard to case. An empty string does not match.
  struct Case {
    std::string given;
    bool match;
  } cases[] = {
      {l.Token, true},
      {"<" + l.Token + ">", true},
      {"<<" + l.Token + ">>", true},
      {"", false},
      {"URN:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"(<" + l.Token + ">)", false},  // the handler trims the parentheses
  };
  for (const Case& c : cases) EXPECT_EQ(l.MatchToken(c.given), c.match) << c.given;

  // Only the token was set on the lock, so the depth of 0 and the time-out of 600 seconds appear
  // without any action by the caller.
  const std::string doc = l.ToXML();
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "\t<D:prop xmlns:D=\"DAV:\">\n"
            "\t\t<D:lockdiscovery>\n"
            "\t\t\t<D:activelock>\n"
            "\t\t\t\t<D:locktype><D:write/></D:locktype>\n"
            "\t\t\t\t<D:lockscope><D:exclusive/></D:lockscope>\n"
            "\t\t\t\t<D:depth>0</D:depth>\n"
            "\t\t\t\t<D:timeout>Second-600</D:timeout>\n"
            "\t\t\t\t<D:locktoken>\n"
            "\t\t\t\t\t<D:href>" +
                l.Token +
                "</D:href>\n"
                "\t\t\t\t</D:locktoken>\n"
                "\t\t\t</D:activelock>\n"
                "\t\t</D:lockdiscovery>\n"
                "\t</D:prop>");
}

// Clients see these status codes, so they are fixed here along with the text of the locked error.
TEST(WebDAVErrors, CodesStatusesAndOneParent) {
  EXPECT_EQ(ErrResourceLocked().GetStatusCode(), 423);
  EXPECT_EQ(ErrResourceNotFound().GetStatusCode(), 404);
  EXPECT_EQ(ErrDotFilenameNotAllowed().GetStatusCode(), 400);
  EXPECT_EQ(std::string(ErrResourceLocked().what()), "Resource is locked");
  // The not-exist signal is told by its code through a wrapping.
  try {
    try {
      throw ErrNotExist();
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to resolve");
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, "NotExist"));
  }
  // An error takes one parent. The first Wrap is accepted and the second panics, so an earlier
  // cause cannot be replaced unnoticed.
  auto locked = ErrResourceLocked();
  locked.Wrap(base::Error("first"));
  EXPECT_THROW(locked.Wrap(base::Error("second")), base::Panic);
}

// The extension is given without its dot, and the dot goes with it: "photo.jpg" loses four
// characters and leaves "photo". An empty name is shorter than that and must give an empty result.
TEST(WebDAVResource, NameWithoutExt) {
  Resource r;
  EXPECT_EQ(r.NameWithoutExt("jpg"), "");
  r.displayname = "photo.jpg";
  EXPECT_EQ(r.NameWithoutExt("jpg"), "photo");
  // A default Time is the epoch, which pins the date format and the GMT zone.
  EXPECT_EQ(DateText(Time{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace vyro::webdav
