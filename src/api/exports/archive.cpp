// Export archives: the files of an export, or those below a path, as one
// streamed ZIP or tar.gz answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/exports/delivery.h"
#include "api/exports/export.h"
#include "api/file/contents/contents.h"
#include "archive/stream.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/util.h"
#include "server/answer/answer.h"

namespace vyro::exports {
namespace {

namespace fs = std::filesystem;

std::vector<const exports::ExportFile*> Members(const ExportFiles& files,
                                                const std::string& prefix) {
  std::vector<const exports::ExportFile*> out;
  for (const exports::ExportFile& f : files) {
    if (f.Path.compare(0, prefix.size(), prefix) == 0) out.push_back(&f);
  }
  return out;
}

void ArchiveNotFound(http::ResponseWriter& w, const http::Request& req, const std::string& prefix) {
  answer::WriteJSON(w, req, 404,
                    base::Error(base::Sprintf("ExportFile: \"%s\" not found.", prefix)));
}

// Each name below the folder of the archive; the folder's name and the
// path are cleaned segment by segment, so no name climbs out of it.
std::string MemberName(const std::string& top, const exports::ExportFile& f) {
  return top + "/" + SafeAssetName(f.Path, f.FileID.value_or(0));
}

// The temporary files of one archive, removed at its end.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const std::string& p : paths_) ::unlink(p.c_str());
  }
  // A new file "export_file<random>" in the configured temporary directory,
  // open for reading and writing.
  int Create() {
    std::string dir = global::G().Config.Vyro.TempDir;
    if (dir.empty()) dir = fs::temp_directory_path().string();
    std::string path = (fs::path(dir) / "export_fileXXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
      throw base::Error(base::Sprintf("export: unable to create a temporary file in %q: %s", dir,
                                      std::string(std::strerror(errno))));
    }
    paths_.push_back(path);
    return fd;
  }

 private:
  std::vector<std::string> paths_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw base::Error(
          base::Sprintf("export: writing a temporary file: %s", std::string(std::strerror(errno))));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// An asset delivered with metadata-tool arguments can differ in size from
// its record, as does every data file: those pass through a temporary file.
bool SizeKnown(const exports::ExportFile& f) {
  if (f.FileSize < 1) return false;
  return !(f.Producer == "file" && f.Info && !f.Info->ExiftoolArgs.empty());
}

time_t EntrySeconds(const rowsmith::Time& t) {
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

}  // namespace

void Export::ExportZIPfile(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                           const std::string& prefix, const file::contents::DeliverContext& dc) {
  global::Log(ctx).Debug().Msgf("ExportZIPfile... %s", prefix);
  const std::vector<const exports::ExportFile*> members = Members(Files, prefix);
  if (members.empty()) return ArchiveNotFound(w, req, prefix);
  const std::string top = SafeAssetName(CompileName(), Id);
  bool began = false;
  archive::ZipStreamWriter zip([&](std::string_view d) {
    began = true;
    w.Write(d);
  });
  size_t count = 0;
  try {
    for (const exports::ExportFile* member : members) {
      if (count == 0) {
        w.Header().Set("Content-Type", "application/zip");
        const auto [name, value] = http::ContentDisposition("attachment", top + ".zip");
        w.Header().Set(name, value);
      }
      zip.StartEntry(MemberName(top, *member));
      exports::ExportFile f = *member;
      f.Export = this;
      file::contents::DeliverContext opts = dc;
      opts.ForceCopy = true;
      opts.Download = true;
      resWriter rw([&zip](std::string_view d) { zip.Write(d); }, w);
      f.Serve(ctx, rw, req, std::move(opts));
      ++count;
    }
    global::Log(ctx).Debug().Msgf("ZIPped %d files", count);
    zip.Finish();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    zip.Discard();
    if (!began && !w.HeadersSent()) {
      w.Header().Del("Content-Disposition");
      answer::WriteJSON(w, req, 500, e);
      return;
    }
    // The client keeps an archive that is cut off.
    throw;
  }
}

void Export::ExportTARfile(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                           const std::string& prefix, const file::contents::DeliverContext& dc) {
  global::Log(ctx).Debug().Msgf("ExportTARfile... %s", prefix);
  const std::vector<const exports::ExportFile*> members = Members(Files, prefix);
  if (members.empty()) return ArchiveNotFound(w, req, prefix);
  const std::string top = SafeAssetName(CompileName(), Id);
  TempFiles temps;
  archive::TarGzWriter tar([&w](std::string_view d) { w.Write(d); });
  size_t count = 0;
  try {
    for (const exports::ExportFile* member : members) {
      if (count == 0) {
        w.Header().Set("Content-Type", "application/x-gzip");
        const auto [name, value] = http::ContentDisposition("attachment", top + ".tar.gz");
        w.Header().Set(name, value);
        w.WriteHeader(200);
      }
      const std::string name = MemberName(top, *member);
      exports::ExportFile f = *member;
      f.Export = this;
      if (SizeKnown(f)) {
        tar.StartEntry(name, f.FileSize, 0644, EntrySeconds(f.DateCreated));
        file::contents::DeliverContext opts;
        opts.ForceCopy = true;
        opts.Download = true;
        resWriter rw([&tar](std::string_view d) { tar.Write(d); }, w);
        f.Serve(ctx, rw, req, std::move(opts));
      } else {
        Fd out(temps.Create());
        file::contents::DeliverContext opts = dc;
        opts.ForceCopy = true;
        opts.Download = true;
        resWriter rw([fd = out.Get()](std::string_view d) { WriteAll(fd, d); }, w);
        f.Serve(ctx, rw, req, std::move(opts));
        struct stat st {};
        if (::fstat(out.Get(), &st) != 0 || ::lseek(out.Get(), 0, SEEK_SET) != 0) {
          throw base::Error(base::Sprintf("export: reading a temporary file: %s",
                                          std::string(std::strerror(errno))));
        }
        tar.StartEntry(name, st.st_size, 0644, EntrySeconds(f.DateCreated));
        char buf[64 * 1024];
        for (;;) {
          const ssize_t n = ::read(out.Get(), buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            throw base::Error(base::Sprintf("export: reading a temporary file: %s",
                                            std::string(std::strerror(errno))));
          }
          if (n == 0) break;
          tar.Write(std::string_view(buf, static_cast<size_t>(n)));
        }
      }
      ++count;
    }
    global::Log(ctx).Debug().Msgf("TARred %d files", count);
    tar.Finish();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Warn().Err(e).Msg("Error during TAR write");
    // The status went out with the first member: the client keeps an
    // archive that is cut off.
    throw;
  }
}

}  // namespace vyro::exports
