// The exec server as its clients meet it: a `vyro server` with only the
// exec listener, reached with curl over loopback, running real programs,
// fetching from and uploading to a real HTTP peer (tests/execserver/peers.py).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/execserver/sign.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "s3/client.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using base::test::ReadFile;
using base::test::WriteFile;

// Starts one server and one HTTP peer for the whole suite and drives the server through `Call`,
// which signs a request, sends it with curl and gathers status, headers and body. `Job` and
// `Token` are built on `Call`, and the tests read the JSON receipts that come back. The server's
// slots, cache, plugin folder and log are shared state: a token that a test takes holds a slot
// until it is spent or expires, so tests on the one-slot service "solo" must give theirs back. The
// peer serves the input files and records uploads.
constexpr const char* kSecret = "test-secret-of-the-exec-server";

// A program in the background, in its own process group, until the object
// goes.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const fs::path& log) {
    base::test::ChildEnv env;
    std::vector<char*> args;
    // `args` borrows the strings of `argv`, which stay alive during the call; the closing null
    // marks the end of the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The log is opened as descriptor 1 first and then copied to 2, so both streams share one file
    // position and do not overwrite each other.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // On failure the pid is set to 0, which the destructor takes as nothing to stop.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.get()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting after the signal reaps the child and makes sure it no longer uses the temporary
      // folder when that is deleted.
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
};

// 200 tries with pauses of 50 ms give a process about ten seconds to start listening.
bool WaitPort(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (base::test::PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Encodes byte by byte for use in a query: a brace becomes `%7B`, a space `%20` and not a plus
// sign, and a two-byte UTF-8 letter two escapes. The loop variable is unsigned because `isalnum`
// is undefined for negative values.
std::string PctEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      // Room for the percent sign, two hex digits and the closing zero.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// What curl brought back. `status` is 0 if no HTTP answer came. `curlExit` is kept apart from it,
// since an answer that breaks off midway has a good status and a failed transfer.
struct Answer {
  int curlExit = 0;
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Throws if the body is not JSON, which fails the test that expected a receipt.
  bj::value Json() const { return bj::parse(body); }
};

// How `Call` signs. The defaults give a valid signature of the present moment; each field alone
// spoils one aspect of it.
struct Signing {
  bool sign = true;
  int64_t age = 0;  // seconds before now
  bool tamper = false;
};

class ExecServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::test::TempDir();
    const fs::path d = dir_->path();
    port_ = base::test::FreePort();
    peerPort_ = base::test::FreePort();
    fs::create_directories(d / "www");
    // The inputs must be in place before the processes start: the peer serves "www", and the
    // server cleans its folders at start-up.
    WriteFile(d / "www" / "input.txt", "input file content\n");
    // Plugin archives made with zip: one folder holding the manifest, and
    // one whose entry climbs out of the directory.
    WriteFile(d / "zip" / "plug" / "manifest.yml", "name: plug\n");
    WriteFile(d / "zip" / "plug" / "run.sh", "echo from plugin\n");
    // Zipping from within the parent folder makes the entry names start with "plug/", the one top
    // folder that becomes the plugin's directory.
    base::test::Run({"sh", "-c",
                     "cd '" + (d / "zip").string() + "' && zip -qr '" +
                         (d / "www" / "plugin.zip").string() + "' plug"});
    fs::create_directories(d / "evil" / "a");
    WriteFile(d / "evil" / "x", "outside\n");
    base::test::Run({"sh", "-c",
                     "cd '" + (d / "evil" / "a").string() + "' && zip -q '" +
                         (d / "www" / "evil.zip").string() + "' ../x"});
    // What an earlier run left: entries past the janitor's age (1m) and
    // fresh ones, in each of its folders.
    for (const char* sub : {"job", "cache", "plugin"}) {
      const fs::path t = d / "tmp" / sub;
      fs::create_directories(t / "old-dir");
      WriteFile(t / "old-dir" / "f", "x");
      WriteFile(t / "old-file", "x");
      WriteFile(t / "fresh-file", "x");
      for (const char* old : {"old-dir", "old-file"}) {
        // The time is set after the file inside was written, because creating an entry renews the
        // folder's own time. The file within "old-dir" stays new, so the folder has to be judged
        // by its own age.
        base::test::Run({"touch", "-d", "3 minutes ago", (t / old).string()});
      }
      // Half of the configured minute, so this file tells removal by age from plain emptying.
      base::test::Run({"touch", "-d", "30 seconds ago", (t / "fresh-file").string()});
    }
    // The groups fix what the tests can count on: "solo" has one slot, "a" and "b" draw on the
    // same two, "slow" has four for parallel jobs, and "none" can never give a token. Only the
    // `sh` of "solo" has an environment entry. The server IP setting makes token answers name the
    // server's address.
    WriteFile(d / "c.yml", R"(vyro:
  tempDir: )" + (d / "tmp").string() +
                               R"(
  services:
    execserver:
      addr: "127.0.0.1:)" + std::to_string(port_) +
                               R"("
      secret: ")" + kSecret + R"("
      tokenResponseSendServerIP: 127.0.0.1
      janitorFileAge: 1m
      waitgroups:
        one: {processes: 1}
        shared: {processes: 2}
        slow: {processes: 4}
        none: {processes: 0}
      services:
        solo:
          waitgroup: one
          commands:
            sh: {prog: sh, env: ["FROM_CONFIG=yes"]}
            cat: {prog: cat}
        a: {waitgroup: shared, commands: {sh: {prog: sh}}}
        b: {waitgroup: shared, commands: {sh: {prog: sh}}}
        slow: {waitgroup: slow, commands: {sleep: {prog: sleep}}}
        none: {waitgroup: none, commands: {sh: {prog: sh}}}
)");
    peer_ = new Proc({"python3", std::string(VYRO_SOURCE_DIR) + "/tests/execserver/peers.py",
                      std::to_string(peerPort_), (d / "www").string()},
                     d / "peer.log");
    server_ = new Proc({VYRO_BINARY, "server", "--no-init", "-c", (d / "c.yml").string()},
                       d / "server.log");
    // Both ports must accept before the first test, as no test retries a refused connection.
    ASSERT_TRUE(WaitPort(peerPort_)) << "the HTTP peer did not start";
    ASSERT_TRUE(WaitPort(port_)) << ReadFile(d / "server.log");
  }
  // The server stops first, while the peer it may still be talking to is there, and the folder
  // with the files of both goes last.
  static void TearDownTestSuite() {
    delete server_;
    delete peer_;
    delete dir_;
  }

  static std::string Peer(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(peerPort_) + std::string(path);
  }

  // A request with curl: the path, the raw query, an optional body.
  static Answer Call(const std::string& method, const std::string& path,
                     const std::string& query = "", const std::string& body = "", Signing s = {}) {
    // Numbers the scratch files of each call. It is atomic because the deadline test calls from
    // several threads at once, and two calls with the same number would overwrite each other's
    // answers.
    static std::atomic<int> n{0};
    const fs::path base = dir_->path() / ("call" + std::to_string(++n));
    // Headers and body go to files, so standard output holds nothing but the status code printed
    // by `-w`.
    std::vector<std::string> argv{"curl",       "-s",
                                  "-X",         method,
                                  "-D",         base.string() + ".h",
                                  "-o",         base.string() + ".b",
                                  "-w",         "%{http_code}",
                                  "--max-time", "60"};
    if (s.sign) {
      // A larger `age` moves the timestamp into the past; the signature is made over that same
      // timestamp, so an old request is still correctly signed.
      const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() -
                         s.age;
      // The signature covers the query as text. It must therefore be the same encoded string that
      // goes into the URL below; encoding it anew or reordering it would make the signature wrong.
      std::string sig = vyro::execserver::SignRequest(kSecret, method, path, query, ts);
      // Swaps the first character for another one that differs from it in either case, and leaves
      // the length as it was.
      if (s.tamper) sig[0] = sig[0] == 'a' ? 'b' : 'a';
      argv.insert(
          argv.end(),
          {"-H", std::string(vyro::execserver::kTimestampHeader) + ": " + std::to_string(ts), "-H",
           std::string(vyro::execserver::kSignatureHeader) + ": " + sig});
    }
    // The body travels through a file, as `--data-binary` sends it unchanged, line ends included.
    // An empty body adds no option at all.
    if (!body.empty()) {
      WriteFile(base.string() + ".in", body);
      argv.insert(argv.end(), {"--data-binary", "@" + base.string() + ".in"});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path +
                   (query.empty() ? "" : "?" + query));
    const auto r = base::test::Run(argv);
    Answer a;
    a.curlExit = r.exit;
    a.status = std::atoi(r.out.c_str());
    a.body = ReadFile(base.string() + ".b");
    // Takes apart the header dump. The status line has no colon and is skipped. Splitting at the
    // first colon keeps values such as URLs whole, the carriage return is cut from the end, and a
    // repeated header leaves its last value.
    std::istringstream hs(ReadFile(base.string() + ".h"));
    for (std::string line; std::getline(hs, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers[name] = value;
    }
    // Removing the ".in" file of a call without a body is no error: `fs::remove` just returns
    // false for an absent path.
    for (const char* ext : {".h", ".b", ".in"}) fs::remove(base.string() + ext);
    return a;
  }

  // The job's JSON is percent-encoded into the "job" parameter, which leaves the request body free
  // to be standard input. `extraQuery` is appended raw and must start with "&".
  static Answer Job(const std::string& service, const std::string& jobJson,
                    const std::string& body = "", const std::string& extraQuery = "") {
    return Call("PUT", "/job/" + service, "job=" + PctEncode(jobJson) + extraQuery, body);
  }

  // A successful call takes a slot of the service's group, which stays taken until a job shows the
  // token or the token expires. Without a 200 the result is empty and `status` tells why.
  static std::string Token(const std::string& service, int* status = nullptr) {
    const Answer a = Call("GET", "/token/" + service);
    if (status) *status = a.status;
    if (a.status != 200) return "";
    return std::string(a.Json().at("token").as_string());
  }

  // Static because gtest makes a new fixture object for each test, while the processes and the
  // folder live as long as the suite.
  static inline base::test::TempDir* dir_ = nullptr;
  static inline Proc* server_ = nullptr;
  static inline Proc* peer_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline uint16_t peerPort_ = 0;
};

// The serializer escapes the script, so it may hold quotes and line breaks. An empty token makes
// the job ask for a slot itself.
std::string ShJob(const std::string& id, const std::string& script, const std::string& token = "") {
  bj::object cmd{{"Prog", "sh"},
                 {"Args", bj::array{bj::object{{"Type", "value"}, {"Value", "-c"}},
                                    bj::object{{"Type", "value"}, {"Value", script}}}}};
  return bj::serialize(bj::object{{"JobID", id}, {"Token", token}, {"Commands", bj::array{cmd}}});
}

TEST_F(ExecServerTest, SignatureIsCheckedBeforeAnything) {
  EXPECT_EQ(Call("GET", "/", "", "", {.sign = false}).body, "execserver\n");
  struct Case {
    // Each case departs from a valid signature in one way. The age of 61 seconds is just beyond
    // what the server accepts.
    const char* name;
    Signing signing;
    const char* error;
  } cases[] = {
      {"missing", {.sign = false}, "Missing request signature"},
      {"wrong", {.tamper = true}, "Invalid request signature"},
      {"too old", {.age = 61}, "Request signature expired"},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/token/solo", "/job/solo"}) {
      // The query holds a complete job for both paths, so the signature is the one thing left to
      // refuse.
      const Answer a = Call("GET", path, "job=" + PctEncode(ShJob("sig", "true")), "", c.signing);
      EXPECT_EQ(a.status, 403) << c.name << " " << path;
      EXPECT_EQ(a.Json().at("Error").as_string(), c.error) << c.name << " " << path;
    }
  }
  // Nothing of the refused requests took the one slot.
  EXPECT_EQ(Job("solo", ShJob("after", "true")).status, 200);
}

TEST_F(ExecServerTest, TokensHoldSlots) {
  // One slot: the second token waits until the first one's job ended.
  int st = 0;
  const std::string t1 = Token("solo", &st);
  ASSERT_EQ(st, 200);
  EXPECT_EQ(t1.size(), 10u);
  const Answer busy = Call("GET", "/token/solo");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "All workers busy\n");
  // A job without a token needs a free slot too. Its refusal is a JSON receipt, where the token
  // page answers in plain text.
  EXPECT_EQ(Job("solo", ShJob("notoken", "true")).Json().at("Error").as_string(),
            "All workers busy");
  EXPECT_EQ(Job("solo", ShJob("t1", "true", t1)).status, 200);
  const std::string t2 = Token("solo", &st);
  EXPECT_EQ(st, 200);
  // The token was used up by its first job, so it is refused even though the slot it stood for has
  // been given out again.
  const Answer reused = Job("solo", ShJob("reuse", "true", t1));
  EXPECT_EQ(reused.status, 500);
  EXPECT_EQ(reused.Json().at("Error").as_string(), "Token not found");
  EXPECT_EQ(Job("solo", ShJob("t2", "true", t2)).status, 200);

  // Two services share two slots; a token shown to the other service is
  // spent and its slot free at once.
  const std::string a1 = Token("a"), b1 = Token("b");
  ASSERT_FALSE(a1.empty());
  ASSERT_FALSE(b1.empty());
  Token("a", &st);
  EXPECT_EQ(st, 503);
  const Answer wrong = Job("b", ShJob("wrong", "true", a1));
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(wrong.Json().at("Error").as_string(), "Token wrong service");
  // Works only if the mismatch gave back the slot of `a1`, since `b1` still holds the other. The
  // two jobs after it then empty the group.
  const std::string a2 = Token("a", &st);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(Job("a", ShJob("a2", "true", a2)).status, 200);
  EXPECT_EQ(Job("b", ShJob("b1", "true", b1)).status, 200);

  Token("none", &st);
  EXPECT_EQ(st, 503);
  // The answer names the server's own address, as configured. The token taken for this check is
  // spent in a job at once, or the following tests would find "solo" busy.
  const Answer token = Call("GET", "/token/solo");
  EXPECT_EQ(token.Json().at("service").as_string(), "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(
      Job("solo", ShJob("free", "true", std::string(token.Json().at("token").as_string()))).status,
      200);
}

TEST_F(ExecServerTest, ReceiptsOfJobs) {
  const std::string work = "%_exec.workDir%";
  // The cases are used again by position further down: 0, 1 and 8. A new case belongs at the end,
  // or those indices must follow. The size case returns 33,554,433 and 33,554,432 bytes, together
  // 67,108,865, one byte more than 64 MiB, so the second file is the one that fails.
  struct Case {
    const char* name;
    std::string job;
    int status;
    std::string error;  // a prefix
  } cases[] = {
      {"exit code 3 stops the job",
       R"({"JobID":"j1","Commands":[
          {"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"echo out; exit 3"}]},
          {"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"true"}]}]})",
       500, "Error executing command #0: exit status 3"},
      {"unknown argument kind",
       R"({"JobID":"j2","Commands":[{"Prog":"sh","Args":[{"Type":"bogus"}]}]})", 500,
       "No valid arg type: \"bogus\""},
      {"unknown program", R"({"JobID":"j3","Commands":[{"Prog":"rm"}]})", 500,
       "Unknown prog \"rm\" in service \"solo\""},
      {"file name with a slash",
       R"({"JobID":"j4","Commands":[{"Prog":"sh","Args":[{"Type":"file_out","File":{"Name":"../x"}}]}]})",
       500, "Invalid file name \"../x\""},
      {"stdout file with a slash",
       R"({"JobID":"j5","Commands":[{"Prog":"sh","Stdout":{"Type":"file","File":"a/b"}}]})", 500,
       "Invalid file name \"a/b\""},
      {"dot dot",
       R"({"JobID":"j6","Commands":[{"Prog":"sh","Args":[{"Type":"file_in","File":{"Name":".."}}]}]})",
       500, "Invalid file name \"..\""},
      {"outfile never written",
       R"({"JobID":"j7","Commands":[{"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"true"},{"Type":"file_out","File":{"Name":"never.txt"}}]}]})",
       500, "Could not read outfile \""},
      {"unknown stdin", R"({"JobID":"j8","Commands":[{"Prog":"sh","Stdin":{"Type":"ftp"}}]})", 500,
       "Stdin type \"ftp\" unknown"},
      {"upload answered 201",
       R"({"JobID":"j9","Commands":[{"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"echo x > up.txt"},{"Type":"file_out","File":{"Name":"up.txt","Url":")" +
           Peer("/201/up") + R"("}}]}]})",
       500, "[PUT]" + Peer("/201/up") + " outfile \""},
      {"returned files beyond 64 MiB together",
       R"({"JobID":"j10","Commands":[{"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"head -c 33554433 /dev/zero > \"$0\"; head -c 33554432 /dev/zero > \"$1\""},{"Type":"file_out","File":{"Name":"a"}},{"Type":"file_out","File":{"Name":"b"}}]}]})",
       500, "Reading outFile \"b\" failed: the files returned exceed 64 MiB"},
  };
  for (const auto& c : cases) {
    Answer a = Job("solo", c.job);
    EXPECT_EQ(a.status, c.status) << c.name;
    const bj::object r = a.Json().as_object();
    // Compared as a prefix, as some messages go on with paths or with the peer's answer.
    EXPECT_EQ(std::string(r.at("Error").as_string()).substr(0, c.error.size()), c.error) << c.name;
    // The header repeats the error of the receipt word for word; the lookup uses lower case
    // because `Call` stores names that way.
    EXPECT_EQ(a.headers["x-execserver-error"], std::string(r.at("Error").as_string())) << c.name;
  }
  // The first case in detail: one result, its code, no files.
  const bj::object r1 = Job("solo", cases[0].job).Json().as_object();
  // One entry for two commands: the failed first command is listed and the second was not started.
  ASSERT_EQ(r1.at("Exec").as_array().size(), 1u);
  const bj::object& e1 = r1.at("Exec").as_array()[0].as_object();
  EXPECT_EQ(e1.at("ExitCode").as_int64(), 3);
  // Null here, while a command of a successful job has an empty object; clients have to cope with
  // both.
  EXPECT_TRUE(e1.at("Files").is_null());
  EXPECT_EQ(e1.at("Stdout").as_string(), "out\n");
  EXPECT_TRUE(fs::exists(std::string(e1.at("WorkDir").as_string())))
      << "a failed job keeps its folder";
  // No command came to run, and then the list itself is null instead of empty.
  EXPECT_TRUE(Job("solo", cases[1].job).Json().at("Exec").is_null());
  // The upload's whole message: status and answer body.
  EXPECT_NE(Job("solo", cases[8].job).body.find("Status: 201. Body: \\\"created\\\""),
            std::string::npos);

  // A job that succeeds: placeholders in Value, not in Key; the command's
  // environment; a file back in the receipt; standard input from the body.
  const std::string ok = R"({"JobID":"ok","Commands":[
      {"Prog":"sh","Args":[{"Type":"value","Value":"-c"},
        {"Type":"value","Value":"echo $FROM_CONFIG; pwd; echo \"$1\" > out.txt"},
        {"Type":"param","Key":")" +
                         work + R"(","Value":")" + work + R"("}],
       "Stdin":{"Type":"http"},"Stdout":{"Type":""}},
      {"Prog":"cat","Stdin":{"Type":"body"}}]})";
  const Answer a = Job("solo", ok, "from the body");
  ASSERT_EQ(a.status, 200) << a.body;
  const bj::object r = a.Json().as_object();
  EXPECT_EQ(r.at("JobID").as_string(), "ok");
  const bj::array& ex = r.at("Exec").as_array();
  ASSERT_EQ(ex.size(), 2u);
  const std::string wd(ex[0].at("WorkDir").as_string());
  EXPECT_TRUE(fs::path(wd).is_absolute());
  // The first line shows the configured environment, the second that the program runs in the very
  // folder the receipt names.
  EXPECT_EQ(ex[0].at("Stdout").as_string(), "yes\n" + wd + "\n");
  EXPECT_EQ(ex[0].at("Args").as_array()[2].as_string(), work);
  EXPECT_EQ(ex[0].at("Args").as_array()[3].as_string(), wd);
  EXPECT_EQ(ex[0].at("Env").as_array()[0].as_string(), "FROM_CONFIG=yes");
  EXPECT_TRUE(ex[0].at("Files").as_object().empty());
  EXPECT_EQ(ex[1].at("Stdout").as_string(), "from the body");
  // The list leaves out the program's name, so a command without arguments has an empty one. Its
  // `Env` is null because the configuration gives `cat` none.
  EXPECT_EQ(ex[1].at("Args").as_array().size(), 0u);
  EXPECT_TRUE(ex[1].at("Env").is_null());
  EXPECT_FALSE(fs::exists(wd)) << "a job that succeeded leaves no folder";
  // Nor anything of it in the job folder once the removal beside the
  // answers is done.
  const std::string name = fs::path(wd).filename().string();
  // Polls for up to five seconds. Matching by prefix also finds a remainder of the folder under a
  // longer name, not just the folder itself.
  bool left = true;
  for (int i = 0; i < 100 && left; ++i) {
    left = false;
    for (const auto& e : fs::directory_iterator(fs::path(wd).parent_path())) {
      left = left || e.path().filename().string().starts_with(name);
    }
    if (left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(left) << name;
  // Each job starts in a folder of its own, new and empty, even when one
  // before it left files in its own.
  std::set<std::string> seen;
  // `ls -A` runs before the file is made, so a folder used twice would print "mine" ahead of its
  // path. The set also catches a path that was emptied and given out again.
  for (int k = 0; k < 3; ++k) {
    const bj::value e =
        Job("solo", ShJob("fresh" + std::to_string(k), "ls -A; touch mine; pwd")).Json().at("Exec");
    const std::string dir(e.as_array()[0].at("WorkDir").as_string());
    EXPECT_EQ(e.as_array()[0].at("Stdout").as_string(), dir + "\n");
    EXPECT_TRUE(seen.insert(dir).second) << dir;
  }

  // "pretty" in any case indents; other values do not.
  EXPECT_NE(Job("solo", ShJob("p1", "true"), "", "&pretty=TRUE").body.find("\n    \"JobID\""),
            std::string::npos);
  EXPECT_EQ(Job("solo", ShJob("p2", "true"), "", "&pretty=2").body.find('\n'), std::string::npos);
  // A GET without query.
  const Answer empty = Call("GET", "/job/solo");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.Json().at("Error").as_string(), "Unable to accept job with empty JobID");
}

TEST_F(ExecServerTest, OutputsAndInputs) {
  // Standard output as a file, to an HTTP upload while the program runs,
  // and as "s3" uploaded after; an input fetched into the cache once.
  const std::string job = R"({"JobID":"io","Commands":[
      {"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"printf filed"}],
       "Stdout":{"Type":"file","File":"o.txt"}},
      {"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"printf streamed"}],
       "Stdout":{"Type":"http","URL":")" +
                          Peer("/put/streamed") + R"("}},
      {"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"printf '%%PDF-1.4 s3'"}],
       "Stdout":{"Type":"s3","URL":")" +
                          Peer("/put/s3") + R"("}},
      {"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"echo \"$0|$1\"; cat \"${0%#1}\""},
        {"Type":"file_in","File":{"Url":")" +
                          Peer("/input.txt") + R"(","Name":"in.txt","Cache":true,"Suffix":"#1"}},
        {"Type":"file_in","File":{"Url":")" +
                          Peer("/missing") + R"(","Name":"in.txt","Cache":true,"Suffix":"#1"}}]},
      {"Prog":"cat","Stdin":{"URL":")" +
                          Peer("/input.txt") + R"("}}]})";
  const Answer a = Job("solo", job);
  ASSERT_EQ(a.status, 200) << a.body;
  // The receipt has one entry per command, in the order of the job, so the indices below follow
  // the list above.
  const bj::array ex = a.Json().at("Exec").as_array();
  ASSERT_EQ(ex.size(), 5u);
  EXPECT_EQ(ex[0].at("Files").at("o.txt").as_string(), "ZmlsZWQ=");
  // Output that was sent elsewhere is not in the receipt; a fixed text stands in its place.
  EXPECT_EQ(ex[1].at("Stdout").as_string(), "<stdout has type \"http\" and wasn't captured>\n");
  EXPECT_EQ(Call("GET", "/", "", "", {.sign = false}).status, 200);
  const std::string cached = (dir_->path() / "tmp" / "cache" / "in.txt").string();
  // The suffix is added to the argument and not to the file's name, which is why the script cuts
  // "#1" off before reading. The second input names an address that answers 404 but the same
  // cached name, so it succeeds only because the cache is consulted before any download.
  EXPECT_EQ(ex[3].at("Stdout").as_string(), cached + "#1|" + cached + "#1\ninput file content\n");
  // This command gives an input URL without a type, and the content is still fetched.
  EXPECT_EQ(ex[4].at("Stdout").as_string(), "input file content\n");
  const auto recorded = [](const std::string& p) {
    return base::test::Run({"curl", "-s", Peer(p)}).out;
  };
  EXPECT_EQ(recorded("/recorded/put/streamed"), "streamed");
  EXPECT_EQ(recorded("/recorded/put/s3"), "%PDF-1.4 s3");
  // Neither the job nor the address, which has no file ending, states a type, so it has to come
  // from the first bytes of the output.
  EXPECT_EQ(recorded("/type/put/s3"), "application/pdf");

  // A failed download leaves no cache entry.
  const Answer missing =
      Job("solo", R"({"JobID":"miss","Commands":[{"Prog":"sh","Args":[
      {"Type":"file_in","File":{"Url":")" +
                      Peer("/missing") + R"(","Name":"gone.txt","Cache":true}}]}]})");
  EXPECT_EQ(missing.Json().at("Error").as_string(),
            "Could not GET source tmpfile \"" + Peer("/missing") + "\": 404 Not Found");
  // An entry left behind would be handed to the next job that asks for this name, as the cached
  // input above shows.
  EXPECT_FALSE(fs::exists(dir_->path() / "tmp" / "cache" / "gone.txt"));
}

TEST_F(ExecServerTest, BodyOutputBeforeAndAfterTheHeader) {
  // Builds a job that writes the given number of letters to the answer itself and then fails. The
  // backslash is doubled for JSON, so that `tr` receives the octal zero.
  const auto body = [](int bytes) {
    return R"({"JobID":"b","Commands":[{"Prog":"sh","Stdout":{"Type":"body"},"Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"head -c )" +
           std::to_string(bytes) + R"( /dev/zero | tr '\\000' a; exit 1"}]}]})";
  };
  // With 3000 bytes the answer had not begun when the program failed, so status and error header
  // can still report it, and the output follows as the body.
  Answer small = Job("solo", body(3000));
  EXPECT_EQ(small.status, 500);
  EXPECT_EQ(small.body, std::string(3000, 'a'));
  EXPECT_EQ(small.headers["x-execserver-error"], "Error executing command #0: exit status 1");
  // With 10,000 bytes the header with status 200 is already out when the program fails. The one
  // sign left is to break off the transfer, which curl reports through its exit code.
  const Answer big = Job("solo", body(10000));
  EXPECT_EQ(big.status, 200);
  EXPECT_NE(big.curlExit, 0) << "the answer must be cut off";
  EXPECT_LT(big.body.size(), 10000u);
  // The counterpart: a program that ends well may write far more than that and arrives whole, zero
  // bytes included.
  const Answer whole = Job(
      "solo",
      R"({"JobID":"w","Commands":[{"Prog":"sh","Stdout":{"Type":"body"},"Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"head -c 100000 /dev/zero"}]}]})");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, std::string(100000, '\0'));
}

TEST_F(ExecServerTest, PluginsInstalledOnceAndContained) {
  const std::string plugin =
      R"({"JobID":"pl","PluginURL":")" + Peer("/plugin.zip") +
      R"(","Commands":[{"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"echo %_exec.pluginDir%; cat %_exec.pluginDir%/run.sh"}]}]})";
  const Answer first = Job("solo", plugin);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string out(first.Json().at("Exec").as_array()[0].at("Stdout").as_string());
  // The placeholder leads to the folder from the archive, not to the directory around it.
  EXPECT_TRUE(out.ends_with("/plug\necho from plugin\n")) << out;
  // The second job fetches nothing: the archive is gone from the peer.
  fs::rename(dir_->path() / "www" / "plugin.zip", dir_->path() / "www" / "plugin.moved");
  const Answer second = Job("solo", plugin);
  // Put back before the result is checked, so that a failing check does not leave the archive
  // missing for other tests.
  fs::rename(dir_->path() / "www" / "plugin.moved", dir_->path() / "www" / "plugin.zip");
  ASSERT_EQ(second.status, 200) << second.body;
  // Equal output also means an equal path: the second job used the installed copy.
  EXPECT_EQ(second.Json().at("Exec").as_array()[0].at("Stdout").as_string(), out);

  const Answer evil = Job("solo", R"({"JobID":"ev","PluginURL":")" + Peer("/evil.zip") +
                                      R"(","Commands":[{"Prog":"sh"}]})");
  EXPECT_EQ(evil.status, 500);
  const std::string err(evil.Json().at("Error").as_string());
  EXPECT_TRUE(err.starts_with("Install plugin \"" + Peer("/evil.zip") +
                              "\" failed: Error installing plugin"))
      << err;
  EXPECT_NE(err.find("Illegal file path in ZIP"), std::string::npos) << err;
  // The entry "../x" would have landed here, one level above the plugin's own directory.
  EXPECT_FALSE(fs::exists(dir_->path() / "tmp" / "plugin" / "x"));
}

TEST_F(ExecServerTest, DeadlinesAndTokenExpiry) {
  // The run time of the killed program, from its receipt.
  const auto ran = [](const Answer& a) {
    // Taken from the receipt and not from a clock around the call, so the time for curl and the
    // request does not count.
    return std::chrono::nanoseconds(a.Json().at("Exec").as_array()[0].at("Duration").as_int64());
  };
  // The two sleeping jobs and the token below hold three of the four slots in this group at the
  // same time, so none of them has to wait for another. This one sets no limit of its own and
  // would run 15 seconds; the default ends it after 10.
  auto byDefault = std::async(std::launch::async, [] {
    return Job(
        "slow",
        R"({"JobID":"d10","Commands":[{"Prog":"sleep","Args":[{"Type":"value","Value":"15"}]}]})");
  });
  // The job allows 5 seconds and its command 60. The shorter limit ends the program, yet the
  // message names the command's own limit, one minute.
  auto byJob = std::async(std::launch::async, [] {
    return Job(
        "slow",
        R"({"JobID":"d5","Timeout":5000000000,"Commands":[{"Prog":"sleep","Timeout":60000000000,"Args":[{"Type":"value","Value":"30"}]}]})");
  });
  const std::string token = Token("slow");
  // Long enough for the unused token to expire. The service does not know `sh`, so the error also
  // shows that the token is looked at before the program.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const Answer late = Job("slow", ShJob("late", "true", token));
  EXPECT_EQ(late.Json().at("Error").as_string(), "Token not found");

  const Answer d10 = byDefault.get();
  EXPECT_EQ(d10.Json().at("Error").as_string(),
            "Error executing command #0 [Timeout 10s]: signal: killed");
  EXPECT_GE(ran(d10), std::chrono::seconds(10));
  EXPECT_LT(ran(d10), std::chrono::seconds(11));
  const Answer d5 = byJob.get();
  EXPECT_EQ(d5.Json().at("Error").as_string(),
            "Error executing command #0 [Timeout 1m0s]: signal: killed");
  // The job's deadline counts from the job's start, so its command, which
  // begins a little later, runs a little less than the five seconds.
  EXPECT_GE(ran(d5), std::chrono::milliseconds(4500));
  EXPECT_LT(ran(d5), std::chrono::seconds(6));
}

TEST_F(ExecServerTest, MetricsPage) {
  // Run first so that the counter for this service is sure to exist on the page.
  Job("solo", ShJob("m", "true"));
  // The metrics page answers without a signature, unlike the token and job paths.
  const Answer m = Call("GET", "/metrics", "", "", {.sign = false});
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("vyro_execserver_jobs_done{service=\"solo\"}"), std::string::npos)
      << m.body;
  const fs::path file = dir_->path() / "metrics.txt";
  WriteFile(file, m.body);
  // The counters keep their names without "_total": only that lint may
  // be reported (exit 3), never a format fault (exit 1).
  const auto check =
      base::test::Run({"sh", "-c", "promtool check metrics < '" + file.string() + "'"});
  EXPECT_TRUE(check.exit == 0 || check.exit == 3) << check.out;
  std::istringstream lines(check.out);
  // Exit code 3 covers any lint finding, so each line is checked as well: a new kind of complaint
  // fails the test even if the exit code stays the same.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_NE(line.find("should have \"_total\" suffix"), std::string::npos) << line;
  }
}

TEST_F(ExecServerTest, JanitorRemovesWhatPassedItsAge) {
  // The janitor's first pass runs at start-up.
  const fs::path tmp = dir_->path() / "tmp";
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Starts from true in each round and is cleared by any old entry that is still there, so the
    // loop ends once all three folders are done, or after about five seconds.
    gone = true;
    for (const char* sub : {"job", "cache", "plugin"}) {
      gone = gone && !fs::exists(tmp / sub / "old-dir") && !fs::exists(tmp / sub / "old-file");
    }
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  // Checked after the old entries are gone; before that, a file still present would prove nothing.
  for (const char* sub : {"job", "cache", "plugin"}) {
    EXPECT_TRUE(fs::exists(tmp / sub / "fresh-file")) << sub;
  }
}

// A variable that is not set counts as empty. Building a string straight from the null pointer
// would be undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

TEST_F(ExecServerTest, PresignedUploadsToS3) {
  ASSERT_FALSE(Env("VYRO_TEST_S3_ENDPOINT").empty())
      << "VYRO_TEST_S3_ENDPOINT is not set (scripts/test-servers start)";
  s3::ClientOptions o;
  o.endpoint = Env("VYRO_TEST_S3_ENDPOINT");
  o.region = Env("VYRO_TEST_S3_REGION");
  o.credentials = {Env("VYRO_TEST_S3_ACCESS_KEY"), Env("VYRO_TEST_S3_SECRET_KEY")};
  o.ssl = false;
  const s3::Client s3(o);
  const std::string bucket = Env("VYRO_TEST_S3_BUCKET");
  // The process id keeps the objects of separate runs apart when they share a bucket.
  const std::string prefix = "execserver-test-" + std::to_string(::getpid()) + "/";
  // The server gets nothing but these addresses; the credentials stay in the test, which signs
  // each upload for one hour.
  const auto put = [&](const std::string& key) {
    return s3.PresignURL("PUT", bucket, prefix + key, std::chrono::hours(1));
  };
  // The two ways to the store: a file the program writes at the path it gets as `$0`, and captured
  // standard output.
  const std::string job = R"({"JobID":"s3","Commands":[
      {"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"printf '%%PDF-1.4 out' > \"$0\""},
        {"Type":"file_out","File":{"Url":")" +
                          put("out.pdf") + R"(","Name":"o.pdf"}}]},
      {"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"printf stdout-bytes"}],
       "Stdout":{"Type":"s3","URL":")" +
                          put("stdout.txt") + R"("}}]})";
  const Answer a = Job("solo", job);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto get = [&](const std::string& key) {
    std::string body;
    // Asks for the object from its first byte to its end. The data may come in several pieces, so
    // they are appended.
    s3.GetObjectRange(bucket, prefix + key, 0, -1, "", [&](std::string_view d) { body += d; });
    return body;
  };
  EXPECT_EQ(get("out.pdf"), "%PDF-1.4 out");
  EXPECT_EQ(get("stdout.txt"), "stdout-bytes");
  // The PDF start that the program printed decides the type here as well, although no type was
  // given in the job.
  EXPECT_EQ(s3.HeadObject(bucket, prefix + "out.pdf")->contentType, "application/pdf");
  // An address the store refuses (expired) fails the job.
  const std::string bad = s3.PresignURL("PUT", bucket, prefix + "bad.txt", std::chrono::seconds(1),
                                        std::chrono::system_clock::now() - std::chrono::hours(1));
  const Answer refused = Job(
      "solo",
      R"({"JobID":"bad","Commands":[{"Prog":"sh","Args":[{"Type":"value","Value":"-c"},{"Type":"value","Value":"true"}],
       "Stdout":{"Type":"s3","URL":")" +
          bad + R"("}}]})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.Json().at("Error").as_string().find("Status: 403"), std::string::npos)
      << refused.body;
  // The failed job went to the log with its signed address masked.
  const std::string sig = bad.substr(bad.find("X-Amz-Signature=") + 16, 64);
  EXPECT_EQ(ReadFile(dir_->path() / "server.log").find(sig), std::string::npos);
}

}  // namespace
