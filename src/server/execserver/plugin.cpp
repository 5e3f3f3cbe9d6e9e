#include <sys/stat.h>

#include <cstring>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "archive/zip.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "base/with_context.h"
#include "crypto/digest.h"
#include "http/client/httpclient.h"
#include "http/status.h"
#include "json/json.h"
#include "server/execserver/internal.h"

namespace vyro::execserver {

namespace fs = std::filesystem;

std::optional<InstallInfo> Server::InstallPlugin(const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::lock_guard lock(PluginMu);
  const std::string dir = PluginDir + "/" + crypto::MD5(url);
  const std::string infoPath = dir + "/installInfo.json";
  InstallInfo info{
      url, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      dir};
  std::error_code ec;
  if (fs::exists(infoPath, ec)) {
    return base::WithContext("Error installing plugin", [&] {
      std::ifstream in(infoPath, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) throw base::Error("read " + infoPath + " failed");
      const boost::json::value v = json::ParseStrict(text);
      const auto& o = v.as_object();
      InstallInfo stored;
      for (const auto& kv : o) {
        const std::string key = base::AsciiLower(std::string_view(kv.key()));
        if (!kv.value().is_string()) continue;
        const std::string val(kv.value().as_string());
        if (key == "url") stored.URL = val;
        if (key == "pluginpath") stored.PluginPath = val;
        if (key == "createdat") {
          if (auto t = base::ParseRecordTime(val)) stored.CreatedAt = *t;
        }
      }
      return stored;
    });
  }
  base::WithContext("Error installing plugin", [&] { fs::create_directories(dir); });
  {
    // The archive goes to a file first: unpacking reads it from a stream.
    const std::string zipPath = dir + "/.download.zip";
    struct Remove {
      std::string p;
      ~Remove() {
        std::error_code ec;
        fs::remove(p, ec);
      }
    } remove{zipPath};
    int status = 0;
    base::WithContext("Error installing plugin", [&] {
      std::ofstream zf(zipPath, std::ios::binary | std::ios::trunc);
      const http::client::Client client = NoDeadlineClient();
      client.Stream(
          GetRequest(url), [&](const http::client::Response& r) { status = r.Status; },
          [&](std::string_view d) {
            if (status == 200) zf.write(d.data(), std::streamsize(d.size()));
          });
      zf.close();
      if (!zf) throw base::Error("write " + zipPath + " failed");
    });
    if (status != 200) {
      throw base::Error(
          base::Sprintf("Error installing plugin: %q",
                        std::to_string(status) + " " + std::string(http::StatusText(status))));
    }
    base::WithContext("Error installing plugin", [&] {
      std::ifstream zin(zipPath, std::ios::binary);
      archive::UnpackZipFile(dir, zin);
    });
  }
  base::WithContext("Error finding manifest.yml", [&] {
    std::vector<std::string> manifests;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_directory() && !entry.is_symlink() &&
          fs::is_regular_file(entry.path() / "manifest.yml")) {
        manifests.push_back(entry.path().string());
      }
    }
    if (manifests.size() == 1) info.PluginPath = manifests[0];
  });
  base::WithContext("Error installing plugin", [&] {
    boost::json::object o;
    o["URL"] = info.URL;
    o["CreatedAt"] = base::FormatRecordTime(info.CreatedAt);
    o["PluginPath"] = info.PluginPath;
    std::ofstream outf(infoPath, std::ios::binary | std::ios::trunc);
    outf << json::Write(o);
    outf.close();
    if (!outf) throw base::Error("write " + infoPath + " failed");
    ::chmod(infoPath.c_str(), 0644);
  });
  Log.Info().Msg(base::Sprintf("Installed plugin %q", MaskURL(url)));
  return info;
}

void Server::CleanupDir(const std::string& name, std::chrono::nanoseconds age,
                        const logging::Logger& log) {
  const fs::path dir = fs::path(TempDir) / name;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log.Error().Msg(ec.message());
    return;
  }
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : it) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) {
      log.Error().Msg(base::Sprintf("Unable to read dir entry: %s", std::strerror(errno)));
      continue;
    }
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    const auto entryAge = std::chrono::system_clock::now() - mtime;
    (void)now;
    if (entryAge <= age) continue;
    const std::string ageText =
        base::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(entryAge));
    std::lock_guard pl(PluginMu);
    std::lock_guard cl(CacheMu);
    std::error_code rec;
    fs::remove_all(entry.path(), rec);
    if (rec) {
      log.Error().Msg(base::Sprintf("Removing old [%s] %q failed: %s", ageText,
                                    entry.path().string(), rec.message()));
    } else {
      log.Debug().Msg(base::Sprintf("Removed old [%s] %q", ageText, entry.path().string()));
    }
  }
}

}  // namespace vyro::execserver
