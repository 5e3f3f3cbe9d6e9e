/*
 * Checks password hashing against two independent tools, openssl and mkpasswd, which RunTool
 * starts as child processes, so both must be on the PATH. Hashes made here must equal the tools'
 * output for the same salt, and hashes made by the tools must verify here. The remaining tests go
 * through the stored methods, malformed crypt values and the handling of submitted texts, mostly
 * by way of User::CheckPassword, whose result separates a match, a match that needs a rehash, and
 * an error.
 */
#include "api/user/password.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/user/user.h"
#include "base/error.h"
#include "core/global/context.h"
#include "crypto/digest.h"

// Hands the parent's environment on to the child.
extern char** environ;

namespace vyro::user {
namespace {

using global::Context;

// Runs a program from an argument vector with `input` on its standard
// input; its standard output without the final newline.
std::string RunTool(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the write end of its own input pipe, or it would never see the end of
  // its input.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // The parent's copy of the write end has to go as well; while it is open, the read loop below
  // cannot reach end of file.
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  (void)!write(in[1], input.data(), input.size());
  // Closing the pipe ends the tool's input. Everything is written before anything is read, which
  // suits the single short line sent here.
  close(in[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool that was killed by a signal or reports failure stops the test here instead of yielding
  // an empty or partial hash.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string OpensslCrypt(const std::string& pw, const std::string& salt) {
  return RunTool({"openssl", "passwd", "-6", "-salt", salt, "-stdin"}, pw + "\n");
}
std::string MkpasswdCrypt(const std::string& pw, const std::string& salt, int rounds = 0) {
  std::vector<std::string> args = {"mkpasswd", "--method=sha-512", "--stdin"};
  // An empty salt leaves the choice to the tool, and rounds of 0 leave its default in place.
  if (!salt.empty()) args.push_back("--salt=" + salt);
  if (rounds > 0) args.push_back("--rounds=" + std::to_string(rounds));
  return RunTool(args, pw + "\n");
}

User WithPassword(std::string stored) {
  User u;
  u.Password = std::move(stored);
  return u;
}

// True only for the WrongPassword code. A match gives false, and so does any other base::Error,
// such as one for an unknown method.
bool Wrong(const User& u, std::string_view pw) {
  try {
    u.CheckPassword(pw);
    return false;
  } catch (const base::Error& e) {
    return e.ErrorCode() == "WrongPassword";
  }
}

TEST(Password, NewHashesMatchOpensslAndMkpasswd) {
  // Covers colons, which also separate method and value, and characters outside ASCII.
  for (const std::string pw : {"secret", "with:colons:in it", "ünïcödé"}) {
    const std::string stored = HashPassword(Context(), pw);
    ASSERT_TRUE(stored.starts_with("crypt:$6$")) << stored;
    const std::string value = stored.substr(6);
    // The value starts with "$6$", so the salt begins at 3. With 16 characters the next '$' is at
    // 19, and 19 - 3 = 16.
    const std::string salt = value.substr(3, value.find('$', 3) - 3);
    EXPECT_EQ(salt.size(), 16u);
    EXPECT_EQ(salt.find_first_not_of("abcdefghijklmnopqrstuvwxyz1234567890"), std::string::npos);
    // Identifier, salt, separator and hash add up to 106 characters.
    EXPECT_EQ(value.size(), 3 + 16 + 1 + 86u);
    EXPECT_EQ(OpensslCrypt(pw, salt), value) << pw;
    EXPECT_EQ(MkpasswdCrypt(pw, salt), value) << pw;

    const User u = WithPassword(stored);
    EXPECT_FALSE(u.CheckPassword(pw)) << "a crypt value needs no rehash";
    EXPECT_TRUE(Wrong(u, pw + "x"));
  }
  // Two hashes of one password differ and both verify.
  const std::string a = HashPassword(Context(), "pw"), b = HashPassword(Context(), "pw");
  EXPECT_NE(a, b);
  EXPECT_NO_THROW(WithPassword(b).CheckPassword("pw"));
}

TEST(Password, HashesOfTheToolsVerify) {
  const std::string pw = "correct horse";
  // Covers a short salt, one the tool chose, and explicit rounds, starting at the accepted minimum
  // of 1000. Explicit rounds put a "rounds=N$" part before the salt.
  const std::string hashes[] = {
      OpensslCrypt(pw, "abc"),
      MkpasswdCrypt(pw, ""),  // a salt of the tool's choice
      MkpasswdCrypt(pw, "saltsaltsalt", 1000),
      MkpasswdCrypt(pw, "0123456789abcdef", 12345),
  };
  for (const std::string& h : hashes) {
    // Both method names stand for the same kind of value.
    for (const char* method : {"crypt:", "sha-512-crypt:"}) {
      const User u = WithPassword(method + h);
      EXPECT_NO_THROW(u.CheckPassword(pw)) << h;
      EXPECT_TRUE(Wrong(u, "correct horse ")) << h;
    }
  }
}

TEST(Password, StoredMethods) {
  const std::string md5 = crypto::Md5Hex("pw");
  struct Case {
    const char* name;
    std::string stored;
    std::string pw;
    const char* want;  // "ok", "rehash", "wrong" or the error text
  } cases[] = {
      {"md5", "md5:" + md5, "pw", "rehash"},
      {"md5 in upper case",
       "md5:" +
           [&] {
             std::string u = md5;
             // Digests are compared as text, so the right digest in upper case must not match.
             for (char& c : u) c = static_cast<char>(toupper(c));
             return u;
           }(),
       "pw", "wrong"},
      {"sha-512", "sha-512:" + crypto::Sha512Hex("pw"), "pw", "rehash"},
      {"sha-512 other password", "sha-512:" + crypto::Sha512Hex("pw"), "pW", "wrong"},
      {"plain", "plain:a:b", "a:b", "rehash"},
      {"plain other password", "plain:a:b", "a", "wrong"},
      {"bcrypt", "bcrypt:$2b$10$abc", "pw", R"(_password_hash: unknown method "bcrypt")"},
      {"no password", "", "", R"(_password_hash: unknown method "")"},
      {"no colon", "secret", "secret", R"(_password_hash: unknown method "secret")"},
      // Crypt values other than well-formed SHA-512-crypt never match.
      {"crypt with md5-crypt",
       "crypt:" + RunTool({"openssl", "passwd", "-1", "-salt", "ab", "-stdin"}, "pw\n"), "pw",
       "wrong"},
      {"crypt without identifier", "crypt:abJnggxhB/yWI", "pw", "wrong"},
      {"crypt rounds below 1000", "crypt:$6$rounds=999$ab$" + std::string(86, 'a'), "pw", "wrong"},
      {"crypt salt of 17", "crypt:$6$" + std::string(17, 'a') + "$" + std::string(86, 'a'), "pw",
       "wrong"},
      {"NUL cuts no crypt password short", HashPassword(Context(), "a"), std::string("a\0b", 3),
       "wrong"},
  };
  for (const Case& c : cases) {
    const User u = WithPassword(c.stored);
    const std::string& pw = c.pw;
    const std::string want = c.want;
    // A wrong password arrives as an exception with its own code, so it is checked apart from the
    // results and messages below.
    if (want == "wrong") {
      EXPECT_TRUE(Wrong(u, pw)) << c.name;
      continue;
    }
    try {
      EXPECT_EQ(u.CheckPassword(pw), want == "rehash") << c.name;
      // Reached only when nothing was thrown, so it fails a case that expected an error text.
      EXPECT_TRUE(want == "ok" || want == "rehash") << c.name;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), want) << c.name;
      // An unknown method carries no error code, which keeps it distinct from a wrong password.
      EXPECT_EQ(e.ErrorCode(), "") << c.name;
    }
  }
}

TEST(Password, NewAndSubmittedHashes) {
  // The explicit length of 3 keeps the NUL and the "b"; without it the view would end after "a".
  for (std::string_view empty : {std::string_view(), std::string_view("a\0b", 3)}) {
    try {
      HashPassword(Context(), empty);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), "Unable to set empty password");
    }
  }
  // An unknown method is a Panic here, while the same name in a stored or submitted text is an
  // ordinary base::Error, as the last check shows.
  EXPECT_THROW(hashPassword("bcrypt", "pw"), base::Panic);
  EXPECT_EQ(hashPassword("plain", "pw"), "plain:pw");

  // A submitted plain value is stored hashed and still verifies.
  const std::string stored = StoredPasswordHash(Context(), "plain:top secret");
  EXPECT_TRUE(stored.starts_with("crypt:$6$")) << stored;
  EXPECT_NO_THROW(WithPassword(stored).CheckPassword("top secret"));
  // The value after the colon is empty, so it meets the same refusal as an empty new password.
  EXPECT_THROW(StoredPasswordHash(Context(), "plain:"), base::Error);
  const std::string md5 = "md5:" + crypto::Md5Hex("x");
  EXPECT_EQ(StoredPasswordHash(Context(), md5), md5);
  EXPECT_THROW(StoredPasswordHash(Context(), "bcrypt:x"), base::Error);
}

}  // namespace
}  // namespace vyro::user
