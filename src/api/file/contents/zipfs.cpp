/*
 * Presents a ZIP archive as a read-only directory tree, with libzip doing the parsing and a
 * caller's read function supplying the bytes. ZipFS::Open puts that function behind a libzip
 * source; LibZipFS then indexes all entries once, so Stat and ReadDir answer from memory while
 * OpenMember and the member's Read fetch data. ReadAhead can be wrapped around the read function
 * to turn many small reads into few large ones, and a shared hint lets OpenMember tell it how much
 * the next fetch should cover. Opened members borrow the archive's state and must be destroyed
 * before it.
 */
#include "api/file/contents/zipfs.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/sprintf.h"

namespace vyro::file::contents {
namespace {

// The state behind libzip's source callback.
struct Source {
  // May return fewer bytes than asked for, and throws on failure.
  ReadAtFunc readAt;
  int64_t size = 0;
  int64_t pos = 0;
  // The text of the last exception from readAt. It takes precedence over libzip's own message,
  // which would just speak of a read error.
  std::string failure;
  zip_error_t error{};
};

// Called by libzip for each operation on the source; the meaning of data and len depends on cmd.
// Exceptions of readAt are caught here because they must not unwind through C code; they travel on
// as -1, the error state and the failure text.
zip_int64_t SourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Source*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->pos >= s->size) return 0;
      // Cut at the end of the archive: with size 100 and position 90, a request for 64 bytes reads
      // 10.
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), s->size - s->pos));
      try {
        const size_t got = s->readAt(static_cast<char*>(data), n, s->pos);
        s->pos += static_cast<int64_t>(got);
        return static_cast<zip_int64_t>(got);
      } catch (const std::exception& e) {
        s->failure = e.what();
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->size);
      // Tells libzip that the size is the one field filled in.
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      // Nothing to release: the Source belongs to the LibZipFS, or to Open while that is still
      // running.
      return 0;
    case ZIP_SOURCE_SEEK: {
      // Resolves offsets relative to the start, the position or the end, and rejects a target
      // outside the archive.
      const zip_int64_t to = zip_source_seek_compute_offset(
          static_cast<zip_uint64_t>(s->pos), static_cast<zip_uint64_t>(s->size), data, len, &s->error);
      if (to < 0) return -1;
      s->pos = to;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return s->pos;
    case ZIP_SOURCE_SUPPORTS:
      // The list holds reading and seeking but no write command, and -1 ends it.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Delivers the uncompressed bytes of one member; a Read of 0 means its end. Closing the handle
// needs the archive to be still open.
class Member : public ZipMember {
 public:
  Member(zip_file_t* f, Source* src) : f_(f), src_(src) {}
  ~Member() override { zip_fclose(f_); }
  size_t Read(char* buf, size_t n) override {
    const zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) {
      std::string why = zip_error_strerror(zip_file_get_error(f_));
      if (!src_->failure.empty()) why = src_->failure;
      throw base::Error("read zip member: " + why);
    }
    return static_cast<size_t>(got);
  }

 private:
  zip_file_t* f_;
  Source* src_;
};

class LibZipFS : public ZipFS {
 public:
  LibZipFS(std::string name, std::unique_ptr<Source> src, zip_t* za,
           std::shared_ptr<ReadAheadHint> hint)
      : ZipFS(std::move(name)), src_(std::move(src)), za_(za), hint_(std::move(hint)) {
    // Builds the index without reading member data. When a name occurs twice, the later entry
    // replaces the earlier one.
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    // The root exists even in an archive without entries.
    dirs_.insert("/");
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.name == nullptr) continue;
      std::string path = "/" + std::string(st.name);
      bool dir = false;
      // A trailing slash marks a directory in a ZIP, so "0/" becomes the directory "/0".
      while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
        dir = true;
      }
      if (path.size() <= 1) continue;
      // Archives need not have entries for their directories, so the parents are derived from each
      // path: "/a/b/c.txt" adds "/a" and "/a/b".
      for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        dirs_.insert(path.substr(0, at));
      }
      if (dir) {
        dirs_.insert(path);
      } else {
        files_[path] = Item{static_cast<zip_uint64_t>(i), static_cast<int64_t>(st.size),
                            std::chrono::system_clock::from_time_t(st.mtime),
                            static_cast<size_t>(st.comp_size)};
      }
    }
  }
  // Discards before the members are destroyed, as libzip still calls the source callback with src_
  // while it frees the source.
  ~LibZipFS() override { zip_discard(za_); }

  ZipEntry Stat(std::string_view path) const override {
    const std::string p = Clean("stat", path);
    return StatClean("stat", p);
  }

  std::vector<ZipEntry> ReadDir(std::string_view path) const override {
    const std::string p = Clean("readdir", path);
    if (!StatClean("readdir", p).IsDir) throw base::Error(base::Sprintf("readdir %s: not a directory", p));
    // The closing slash keeps "/01.txt" out of the listing of "/0"; the root already ends in one.
    const std::string prefix = p == "/" ? "/" : p + "/";
    std::map<std::string, ZipEntry> out;
    auto add = [&](const std::string& full) {
      if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) return;
      const std::string rest = full.substr(prefix.size());
      // Keeps direct children only: for "/0", the path "/0/x/y" leaves "x/y" and is dropped.
      if (rest.find('/') != std::string::npos) return;
      out.emplace(rest, StatClean("readdir", full));
    };
    // Goes through the whole index on each call; the map then yields the entries sorted by name.
    for (const auto& d : dirs_) add(d);
    for (const auto& [f, item] : files_) add(f);
    std::vector<ZipEntry> list;
    list.reserve(out.size());
    for (auto& [name, e] : out) list.push_back(std::move(e));
    return list;
  }

  std::unique_ptr<ZipMember> OpenMember(std::string_view path) override {
    const std::string p = Clean("open", path);
    const ZipEntry e = StatClean("open", p);
    if (e.IsDir) throw IsDirectoryError();
    // A text left by an earlier failed read would otherwise be reported for this member.
    src_->failure.clear();
    const Item& item = files_.at(p);
    // The local header (30 bytes, the name and an extra field) and the
    // stored bytes in one fetch.
    if (hint_) hint_->Next = item.stored + 1024 + p.size();
    zip_file_t* f = zip_fopen_index(za_, item.index, 0);
    if (f == nullptr) {
      std::string why = zip_error_strerror(zip_get_error(za_));
      if (!src_->failure.empty()) why = src_->failure;
      throw base::Error(base::Sprintf("open %s: %s", p, why));
    }
    return std::make_unique<Member>(f, src_.get());
  }

 private:
  struct Item {
    zip_uint64_t index = 0;
    int64_t size = 0;
    std::chrono::system_clock::time_point mtime{};
    size_t stored = 0;  // compressed size
  };

  // Requires an absolute path and drops trailing slashes: "/0/" becomes "/0", while "0/100.jpg" is
  // an error. Dots and repeated inner slashes are left alone and have to match the index
  // literally.
  static std::string Clean(std::string_view op, std::string_view path) {
    if (path.empty() || path.front() != '/') {
      throw base::Error(base::Sprintf("%s %s: invalid argument", std::string(op), std::string(path)));
    }
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }

  // Expects a path as Clean or the index produces it. Files are looked up first, so a path known
  // as both counts as a file.
  ZipEntry StatClean(std::string_view op, const std::string& p) const {
    ZipEntry e;
    e.Name = p == "/" ? "/" : p.substr(p.rfind('/') + 1);
    if (auto it = files_.find(p); it != files_.end()) {
      e.Size = it->second.size;
      e.Mode = 0444;
      e.ModTime = it->second.mtime;
      return e;
    }
    if (dirs_.contains(p)) {
      e.IsDir = true;
      e.Mode = 040555;
      return e;
    }
    throw base::Error(base::Sprintf("%s %s: file does not exist", std::string(op), p));
  }

  // libzip holds the raw address of this object, so it must live until the archive is discarded.
  std::unique_ptr<Source> src_;
  zip_t* za_;
  std::map<std::string, Item> files_;
  std::set<std::string> dirs_;
  // May be null; works only if the same object was given to ReadAhead.
  std::shared_ptr<ReadAheadHint> hint_;
};

}  // namespace

// Looks at the type of the exception object itself, so it must be caught by reference; an error
// that merely carries the same text does not count.
bool IsDirectory(const std::exception& e) {
  return dynamic_cast<const IsDirectoryError*>(&e) != nullptr;
}

std::unique_ptr<ZipFS> ZipFS::Open(ReadAtFunc readAt, int64_t size, std::string name,
                                   std::shared_ptr<ReadAheadHint> hint) {
  auto src = std::make_unique<Source>();
  src->readAt = std::move(readAt);
  src->size = size;
  zip_error_init(&src->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* zs = zip_source_function_create(SourceCallback, src.get(), &err);
  if (zs == nullptr) {
    const std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw base::Error(why);
  }
  // Reads the end record and the central directory through readAt, so storage failures can already
  // surface here.
  zip_t* za = zip_open_from_source(zs, ZIP_RDONLY, &err);
  if (za == nullptr) {
    std::string why = zip_error_strerror(&err);
    if (!src->failure.empty()) why = src->failure;
    zip_error_fini(&err);
    // libzip takes over the source only when opening succeeds; after a failure it is still ours to
    // free.
    zip_source_free(zs);
    throw base::Error(why);
  }
  zip_error_fini(&err);
  return std::make_unique<LibZipFS>(std::move(name), std::move(src), za, std::move(hint));
}

// Keeps one window of the archive in memory and fetches only when a read does not fit into it
// completely. Copies of the returned function share that window without locking, so they must not
// run concurrently.
ReadAtFunc ReadAhead(ReadAtFunc readAt, int64_t size, std::shared_ptr<ReadAheadHint> hint,
                     size_t minWindow, size_t maxWindow) {
  struct Window {
    int64_t start = 0;
    std::string data;
    size_t next = 0;
    bool fetched = false;
  };
  auto w = std::make_shared<Window>();
  w->next = minWindow;
  return [readAt = std::move(readAt), size, minWindow, maxWindow, w, hint](char* buf, size_t n,
                                                                           int64_t offset) -> size_t {
    if (offset >= size || n == 0) return 0;
    const int64_t end = w->start + static_cast<int64_t>(w->data.size());
    const auto want = static_cast<int64_t>(std::min<int64_t>(static_cast<int64_t>(n), size - offset));
    if (offset >= w->start && offset + want <= end) {
      std::memcpy(buf, w->data.data() + (offset - w->start), static_cast<size_t>(want));
      return static_cast<size_t>(want);
    }
    // A read that goes on from the window is part of a sequential read.
    const bool sequential = !w->data.empty() && offset >= w->start && offset <= end;
    int64_t from = offset;
    if (!w->fetched) {
      // The first read of an archive looks for its end record: take the
      // end with the central directory before it in one fetch.
      w->fetched = true;
      w->next = 4 * minWindow;
      // With size 1000000 and minWindow 16384, a first read at 999978 starts at 934464 and takes
      // the last 65536 bytes. A first read further to the front starts at its own offset.
      from = std::max<int64_t>(0, std::min<int64_t>(offset, size - static_cast<int64_t>(w->next)));
    } else {
      // Sequential reads double the window up to maxWindow; a jump elsewhere falls back to
      // minWindow, so scattered small reads stay cheap.
      w->next = sequential ? std::min(maxWindow, w->next * 2) : minWindow;
    }
    // A hint can only enlarge the window, and waits until a read misses it.
    if (hint && hint->Next > 0) {
      w->next = std::max(w->next, std::min(hint->Next, maxWindow));
      hint->Next = 0;
    }
    // Covers the caller's read even where that exceeds maxWindow, but stops at the end of the
    // archive.
    const int64_t len = std::min<int64_t>(
        size - from, std::max<int64_t>(offset - from + want, static_cast<int64_t>(w->next)));
    // Filled separately, so that a throwing readAt leaves the old window's data usable.
    std::string data(static_cast<size_t>(len), '\0');
    size_t got = 0;
    while (got < data.size()) {
      const size_t r = readAt(data.data() + got, data.size() - got, from + static_cast<int64_t>(got));
      if (r == 0) break;
      got += r;
    }
    data.resize(got);
    w->start = from;
    w->data = std::move(data);
    // The wanted bytes start later than the window when the first fetch reached back; a source
    // that ended before them gives 0.
    const int64_t skip = offset - from;
    if (static_cast<int64_t>(got) <= skip) return 0;
    const size_t give = std::min(static_cast<size_t>(want), got - static_cast<size_t>(skip));
    std::memcpy(buf, w->data.data() + skip, give);
    return give;
  };
}

}  // namespace vyro::file::contents
