// file/contents: the bytes of stored files without whole-file copies:
// all bytes of a small file, stored ZIP archives (page archives, plugin
// archives) opened as read-only file systems over range reads of their
// storage location, members copied or delivered over HTTP, the technical
// metadata as XML, and the size arithmetic of versions resized on request.
//
// Contract: each call opens its own readers on the calling task; an
// archive file system is not shared between requests. Storage and network
// failures are thrown wrapped with the texts below; nothing is retried.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/baseconfig/file.h"
#include "api/file/contents/zipfs.h"
#include "base/query.h"
#include "core/global/context_fwd.h"
#include "db/event/event.h"
#include "record/record.h"

namespace http {
class Request;
class ResponseWriter;
}  // namespace http

namespace vyro::file::contents {

// The requested form of a version produced on request.
struct ProduceParams {
  int64_t Size = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Format;

  // Size, Width or Height is positive.
  bool HaveResize() const { return Size > 0 || Width > 0 || Height > 0; }
  bool HasCustomProduce() const { return HaveResize() || !Format.empty(); }
  // "<w>x<h>" for a source of w by h, "" without a resize. Throws
  // "GetDimension: no width or height provided" when a resize is asked for
  // a source dimension of 0.
  std::string GetDimensions(int64_t w, int64_t h) const;
  // The parameters of a request's query: each one's first value as JSON
  // when it parses as such, else as a text; given gets the names present.
  // Throws the strict decoder's error for a value of the wrong kind.
  static ProduceParams FromQuery(const base::UrlValues& query, std::vector<std::string>& given);

  static constexpr auto Fields() {
    using record::Field;
    using P = ProduceParams;
    return record::Describe(Field("Size", &P::Size).Json("size,omitempty"),
                            Field("Width", &P::Width).Json("width,omitempty"),
                            Field("Height", &P::Height).Json("height,omitempty"),
                            Field("Format", &P::Format).Json("format,omitempty"));
  }
};

// How a stored file is delivered to an HTTP client; DeliverZIPFile reads
// only ZipPath.
struct DeliverContext {
  // The absolute path of a member inside the stored file, which is then a
  // ZIP archive; empty for the whole file.
  std::string ZipPath;
  // Details for the download event, filled by the caller.
  event::Info EventInfo;
  // Send the file as an attachment.
  bool DispositionAttachment = false;
  // The caller stores a download event.
  bool Download = false;
  // Tag assignments of the metadata tool written into the delivered file.
  std::vector<std::string> ExiftoolArgs;
  // Never redirect.
  bool ForceCopy = false;
  // The size, width, height and format of a version produced on request.
  file::contents::ProduceParams ProduceParams;
  // The file name offered to the client.
  std::string Filename;
  // Days that clients and proxies may cache the answer; 0 or less: no
  // cache header.
  int64_t AllowCacheDays = 0;
};

// All bytes of the file through its signed URL. Throws "Problems getting
// file <id> with status <q>: ..." when there is no URL, "Problems getting
// file over HTTP from URL <q>: ..." for a transport failure and "Problems
// getting file over HTTP from URL <q>: status <n>" for an answer other than
// 200.
std::string LoadBytes(const global::Context& ctx, const baseconfig::File& file);

// The archive file system of a stored ZIP file, named after its Filename,
// read through ranges of the storage location with a read-ahead window.
// The end of an archive with a content hash (its central directory) is
// kept in memory for the next opening of the same stored content, which
// then fetches neither the size nor the directory again.
// Throws "Location not set in file <id>", the location's errors, "Unable
// to stat file: ...", "Could not load from store: ..." and "Could not
// create zip reader: ...".
std::unique_ptr<ZipFS> LoadZipFS(const global::Context& ctx, const baseconfig::File& file);

// The storage read function LoadZipFS uses, called once per range request
// (for the benchmark's and the tests' counts; empty: none).
using RangeHook = std::function<void(int64_t offset, int64_t length)>;
std::unique_ptr<ZipFS> LoadZipFS(const global::Context& ctx, const baseconfig::File& file,
                                 const RangeHook& onRange);

// Drops the kept archive ends (the next opening of each fetches again).
void ForgetArchiveEnds();

// Writes bytes somewhere; throws on failure.
using Writer = std::function<void(std::string_view)>;

// Copies the member, or `length` bytes of it from `offset` (-1: to the
// end), to the writer. Throws "Could not stat zip inner file: ...",
// IsDirectoryError, "Could not open zip inner file: ...", "Could not skip
// to offset <n> in zip inner file: ..." and "Could not copy data from zip
// into writer: ...".
void CopyFromZipFS(const global::Context& ctx, ZipFS& fs, std::string_view path, int64_t offset,
                   int64_t length, const Writer& w);
// LoadZipFS ("Could not load ZipFS: ...") and CopyFromZipFS.
void CopyFromZip(const global::Context& ctx, const baseconfig::File& file, std::string_view path,
                 int64_t offset, int64_t length, const Writer& w);
// LoadZipFS ("Could not load ZipFS: ...") and the directory's entries.
std::vector<ZipEntry> ReadDir(const global::Context& ctx, const baseconfig::File& file,
                              std::string_view path);

// Answers a request for the member ZipPath or a directory of the archive:
// "Accept-Ranges: bytes"; with a "Range" header, 206 with "Content-Range"
// for the first range, or 406 with a JSON error when the archive, the
// member or the range fails; a directory as a JSON list (one empty object
// per entry) when "application/json" is among the "Accept" parts, else as
// HTML links. Throws "Could not GetZipDirectoryInfo: ..." and "Could not
// CopyFromZip.: ..." for the caller to answer.
void DeliverZIPFile(const global::Context& ctx, const baseconfig::File& file,
                    http::ResponseWriter& w, const http::Request& req, const DeliverContext& dc);

// The technical metadata with "original_filename", "original_filename_basename"
// and "original_filepath" added (to the record's TechnicalMetadata, which
// keeps them) as XML: <system><asset>...</asset></system>, indented by four
// blanks.
std::string XMLTechnicalMetadata(baseconfig::File& file);

}  // namespace vyro::file::contents
