// The file uploads against the stub server: what each kind sends, the text
// appended to the file's URL (and that it never shows in the clear), the
// put kind's download and multipart body, the answers that are refused,
// and the batches of the bulk put.
#include "client/upload.h"

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/error.h"
#include "client/stub_testing.h"
#include "core/database/db_testing.h"
#include "url/url.h"

namespace vyro::client {
namespace {

namespace bj = boost::json;
using testing::StubServer;

constexpr std::string_view kSecret = "key=s3cr3t-append-91";

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() : conn_(Connection::NewConnection(stub_.Url("v61"), out_, err_)) {
    // As the restore does at its start.
    AddMaskedText(kSecret);
    stub_.Requests();
  }

  std::shared_ptr<baseconfig::File> File(const std::string& path, const std::string& name = "") {
    auto f = std::make_shared<baseconfig::File>();
    f->RemoteUrl = url::URL::Parse(stub_.Url("src") + "/files/" + path);
    f->Filename = name;
    f->Extension = "jpg";
    return f;
  }
  // The requests other than the download of the file.
  bj::array Uploads() {
    bj::array out;
    for (bj::value& r : stub_.Requests()) {
      if (!bj::serialize(r.at("path")).starts_with("\"/src/")) out.push_back(r);
    }
    return out;
  }
  static std::string Query(const bj::value& r) { return std::string(r.at("query").as_string()); }

  StubServer stub_;
  std::ostringstream out_, err_;
  Connection conn_;
};

std::string Decoded(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '%' && i + 2 < q.size()) {
      out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += q[i] == '+' ? ' ' : q[i];
    }
  }
  return out;
}

TEST(UploadApiTest, KindTable) {
  struct Case {
    FileUploadMethod kind;
    std::string path, method;
    bool params;
    Values fixed;
  } cases[] = {
      {FileUploadMethod::FileUploadPut, "uxo/put", "POST", true, {}},
      {FileUploadMethod::FileUploadRput, "uxo/rput", "POST", true, {}},
      {FileUploadMethod::FileUploadRputLeave, "uxo/rput", "POST", true, {{"leave", {"true"}}}},
      {FileUploadMethod::FileUploadUxo, "uxo", "PUT", false, {}},
  };
  for (const Case& c : cases) {
    const UploadApi api = Api(c.kind);
    EXPECT_EQ(api.Path, c.path);
    EXPECT_EQ(api.Method, c.method);
    EXPECT_EQ(api.HasParams, c.params);
    EXPECT_EQ(api.Params, c.fixed);
  }
  try {
    Api(static_cast<FileUploadMethod>(7));
    ADD_FAILURE() << "no panic";
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "FileUploadMethod unknown: 7");
  }
  EXPECT_EQ(AppendToQuery("http://h/f", "a=1"), "http://h/f?a=1");
  EXPECT_EQ(AppendToQuery("http://h/f?x=2", "a=1"), "http://h/f?x=2&a=1");
  EXPECT_EQ(AppendToQuery("http://h/f?x=2", ""), "http://h/f?x=2");
}

// What each kind sends for an original and for a version with its parent.
TEST_F(UploadTest, EachKindSendsItsRequest) {
  struct Case {
    FileUploadMethod kind;
    std::string version;
    std::vector<std::string> inQuery, notInQuery;
    std::string path;
  } cases[] = {
      {FileUploadMethod::FileUploadRput,
       "",
       {"filename=dir/a.jpg", "produce_versions=false",
        "url=" + stub_.Url("src") + "/files/a.jpg?" + std::string(kSecret)},
       {"leave=", "version_name=", "id_parent="},
       "/v61/uxo/rput"},
      {FileUploadMethod::FileUploadRputLeave,
       "preview",
       {"leave=true", "version_name=preview", "id_parent=9", "produce_versions=false"},
       {},
       "/v61/uxo/rput"},
      {FileUploadMethod::FileUploadPut,
       "preview",
       {"version_names=[\"preview\"]", "id_parents=[9]", "produce_versions=[false]"},
       {"url="},
       "/v61/uxo/put"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.version);
    auto f = File("a.jpg");
    acl::UploadParams p;
    p.Filename = "dir/a.jpg";
    p.VersionName = c.version;
    p.FileIDParent = c.version.empty() ? 0 : 9;
    const auto stored = UploadFile(conn_, *f, c.kind, kSecret, p);
    EXPECT_EQ(stored->Id, 41);
    const bj::array sent = Uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].at("path").as_string()), c.path);
    const std::string q = Decoded(Query(sent[0]));
    for (const std::string& want : c.inQuery) EXPECT_NE(q.find(want), std::string::npos) << q;
    for (const std::string& not_ : c.notInQuery) EXPECT_EQ(q.find(not_), std::string::npos) << q;
  }
}

TEST_F(UploadTest, PutStreamsTheDownloadAsOneFilePart) {
  auto f = File("big.jpg?v=1");
  acl::UploadParams p;
  p.Filename = "some/dir/big.jpg";
  p.ProduceVersions = true;
  const auto stored = UploadFile(conn_, *f, FileUploadMethod::FileUploadPut, kSecret, p);
  const bj::array all = stub_.Requests();
  ASSERT_EQ(all.size(), 2u);
  // The download carries the appended text after "&".
  EXPECT_EQ(Query(all[0]), "v=1&" + std::string(kSecret));
  const bj::value& up = all[1];
  const std::string type(up.at("headers").at("content-type").as_string());
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string body(up.at("body").as_string());
  EXPECT_TRUE(body.starts_with("--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"big.jpg\"\r\n"))
      << body.substr(0, 200);
  EXPECT_NE(body.find("\r\n\r\n" + std::string(1500, 'x') + "\r\n--" + boundary + "--\r\n"),
            std::string::npos);
  EXPECT_NE(Decoded(Query(up)).find("produce_versions=[true]"), std::string::npos);
  EXPECT_EQ(stored->Filesize, static_cast<int64_t>(body.size()));
}

// Every road a failure or a trace takes: the appended text never in the
// clear, also URL-encoded inside "url".
TEST_F(UploadTest, FailuresAndRefusedAnswers) {
  database::testing::ScopedLogCapture logs;
  const Connection traced = conn_.Debug();
  struct Case {
    FileUploadMethod kind;
    std::string file, name, error;
  } cases[] = {
      {FileUploadMethod::FileUploadPut, "missing.jpg", "m.jpg",
       "UploadFiles: Error Get: " + stub_.Url("src") + "/files/missing.jpg?*****: 404 Not Found"},
      {FileUploadMethod::FileUploadRput, "a.jpg", "twice.jpg",
       "UploadFileFromUrl: File could not be uploaded, expected 1 file in response, got: 2"},
      {FileUploadMethod::FileUploadRputLeave, "fail.jpg", "a.jpg", "Error received: 500"},
      {FileUploadMethod::FileUploadUxo, "drop.jpg", "a.jpg", "expected 1 file in response, got: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.name);
    auto f = File(c.file);
    acl::UploadParams p;
    p.Filename = c.name;
    std::string error;
    try {
      UploadFile(traced, *f, c.kind, kSecret, p);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  }
  // The put kind sends nothing when the download fails.
  for (const bj::value& r : stub_.Requests()) {
    EXPECT_NE(std::string(r.at("path").as_string()), "/v61/uxo/put");
  }
  std::string logged = out_.str() + err_.str();
  for (const std::string& m : logs->Messages()) logged += m + "\n";
  EXPECT_EQ(logged.find("s3cr3t"), std::string::npos) << logged;
  EXPECT_NE(logged.find("*****"), std::string::npos);
}

TEST_F(UploadTest, UxoSendsTheRecordWithItsOriginalMark) {
  auto f = File("a.jpg");
  f->VersionName = "original";
  f->IsOriginal = false;
  acl::UploadParams p;
  p.Filename = "new.jpg";
  p.FileIDParent = 0;
  p.ProduceVersions = true;
  UploadFile(conn_, *f, FileUploadMethod::FileUploadUxo, kSecret, p);
  const bj::array sent = Uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Query(sent[0]), "");
  const bj::value body = bj::parse(std::string(sent[0].at("body").as_string()));
  const bj::object& entry = body.at("files").as_array().at(0).as_object();
  EXPECT_EQ(entry.at("version_name"), "");
  EXPECT_EQ(entry.at("is_original"), true);
  EXPECT_EQ(entry.at("original_filepath"), "new.jpg");
  EXPECT_EQ(entry.at("produce_versions"), true);
  // The URL as it is: the bulk put does not take the appended text.
  EXPECT_EQ(std::string(entry.at("url").as_string()), stub_.Url("src") + "/files/a.jpg");
  EXPECT_TRUE(f->IsOriginal);
}

TEST_F(UploadTest, BulkPutInBatches) {
  const auto files = [&](std::vector<std::string> names) {
    std::vector<std::shared_ptr<baseconfig::File>> out;
    for (const std::string& n : names) out.push_back(File(n, n));
    return out;
  };
  struct Case {
    std::vector<std::string> names;
    int64_t batch;
    bool ignore;
    std::vector<size_t> requests;
    std::vector<int64_t> ids;
    std::string error;
  } cases[] = {
      {{"a", "b", "c"}, 0, false, {3}, {100, 101, 102}, ""},
      {{"a", "b", "c"}, 2, false, {2, 1}, {100, 101, 100}, ""},
      {{"a", "b", "c"}, 5, false, {3}, {100, 101, 102}, ""},
      {{"a", "fail", "c"}, 2, true, {2, 1}, {100}, ""},
      {{"a", "fail", "c"}, 2, false, {2}, {}, "Error received: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.batch) + " " + c.names[1]);
    std::vector<int64_t> ids;
    std::string error;
    try {
      for (const auto& f : UploadFilesUxoPUT(conn_, files(c.names), c.batch, c.ignore)) {
        ids.push_back(f->Id);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::vector<size_t> requests;
    for (const bj::value& r : stub_.Requests()) {
      EXPECT_EQ(r.at("method"), "PUT");
      requests.push_back(
          bj::parse(std::string(r.at("body").as_string())).at("files").as_array().size());
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(ids, c.ids);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vyro::client
