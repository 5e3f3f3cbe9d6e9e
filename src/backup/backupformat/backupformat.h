// backupformat: the backup directory laid out for the API test tool: its
// manifest, the fixed test files carried by the program, the test case
// records every payload file holds, and the file test cases that upload a
// stored file's version to the target (downloading it first for "put").
//
// Contract: plain values used by the backup's one thread. A stored file is
// its API record as the source answers it ("_id", "original_filepath",
// "versions" by version name with their "url"). Failures throw base::Error
// with the texts given below.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vyro::backupformat {

// The fixed test files, in the order the manifest runs them first.
inline constexpr const char* kFixedFiles[] = {"login_from_store.json", "purge.json",
                                              "POST_purge.json",       "setup_datamodel_BASE.json",
                                              "reindex.json",          "setup_config_BASE.json"};

// What the manifest's "store" starts with in place of the root user's
// password: the test tool fills it from its own environment, so the
// directory never carries the password.
inline constexpr const char* kPasswordPlaceholder = "{{env:VYRO_ROOT_PASSWORD}}";

struct UxoTestQueryParams {
  std::string URL;
  std::string Filename;
  std::string Reference;
  std::vector<std::string> References;
  std::string Leave;

  // Every key left out when empty.
  boost::json::object ToJson() const;
};

struct ProbataRequest {
  std::string Method;
  std::string Endpoint;
  std::string BodyType;
  std::optional<UxoTestQueryParams> QueryParams;
  std::optional<boost::json::value> Body;

  boost::json::object ToJson() const;
};

struct ProbataCase {
  std::string Name;
  ProbataRequest Request;

  boost::json::object ToJson() const;
};

struct ProbataManifest {
  std::string Name;
  std::string Description;
  struct HeaderFromStore {
    std::string Authorization;
  } HeaderFromStore;
  struct Store {
    std::string Login;
    std::string Password;
  } Store;
  std::vector<std::string> Tests;

  // Keys in the order "name", "description", "header_from_store",
  // "store", "tests".
  boost::json::object ToJson() const;
};

// Writes the six fixed files into the directory (0600). Throws "Init
// probata manifest: Unable to open probata json file from resource:
// \"/resources/%s\": %s" and "Init probata manifest: Unable to write
// probata json file %s: %s".
void InitializeProbata(const std::string& targetDir);

// A manifest of the source text finished at the time, with the six fixed
// tests; the store's password is kPasswordPlaceholder.
ProbataManifest InitProbataManifest(std::string_view source,
                                    std::chrono::system_clock::time_point finished);

// The source server's base URL and its session's access token: a
// download from the source's own origin carries the token, as the source
// hands out its files only to a session; a URL of any other origin gets
// no token.
struct SourceAccess {
  std::string BaseUrl;
  std::string Token;
};

struct UxoCase {
  std::string Reference;
  ProbataCase Case;
};

// The test case that uploads the file's version through the file API
// ("uxo", "put", "rput", "rput_leave"); "put" downloads the version into
// targetDir/assets first. Throws "no file given", "version '%s' not
// found", "could not create test case for asset %s: %s" and "unknown file
// API for UXO: %s".
UxoCase NewUxoProbataCase(const boost::json::object* file, std::string_view fileApi,
                          std::string_view version, const std::string& targetDir,
                          const SourceAccess& source = {});

// Copies the URL (GET, 300 s) into dir/name, creating dir (0700). Throws
// "invalid url: nil", "Could open source targetFile: %s", "Could not copy
// to file: %s" and "Could not copy to file: status code: %d".
void downloadFile(const std::optional<std::string>& url, const std::string& dir,
                  const std::string& name, const SourceAccess& source = {});

// Whether the URL is on the origin (scheme, host and port) of the base URL.
bool SameOrigin(std::string_view url, std::string_view baseUrl);

// The text after the last "/" of the name, a trailing "/" ignored.
std::string BaseName(std::string_view name);

}  // namespace vyro::backupformat
