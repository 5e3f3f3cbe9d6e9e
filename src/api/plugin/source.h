// plugin source: where a plugin's files come from (its folder on disk, a ZIP
// archive stored as a file record, a ZIP archive at an https address),
// preparing plugins from them, their checksums, packing a folder as ZIP,
// and serving a plugin's static web files.
//
// Contract: every call opens its own readers and requests on the calling
// task; nothing is kept between calls. Network failures are retried with a
// pause of a second (30 attempts); reading failures throw ErrPluginInvalid
// (baseconfig/errors.h) with the plugin's path, file name or URL, other
// failures base::Error with the texts named below. A name that a manifest
// gives, and the rest of a static-file request, stay inside the plugin: no
// absolute name, no ".." element, no link of a disk plugin leading out of
// its folder.
//
// Addresses of "url" plugins are https only. One may pin the archive in its
// fragment, "#sha256=" and 64 hexadecimal digits (never sent): such an
// archive is fetched whole (at most kMaxPinnedArchive bytes) and compared
// before anything of it is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "api/baseconfig/plugin.h"
#include "api/file/contents/zipfs.h"
#include "core/global/context_fwd.h"
#include "http/client/httpclient.h"

namespace http {
struct Request;
class ResponseWriter;
}  // namespace http

namespace vyro::plugin {

// Checks the type and update policy ("URL not found for type \"url\"",
// "Type \"zip\" does not support update_policy %q only %q", "Unsupported
// type for plugin.check %q"), reads the files by type (a "url" plugin from
// its stored archive when it has one) and gives an empty display name an
// empty localized text.
void Prepare(const global::Context& ctx, baseconfig::Plugin& p);
// Each plugin in order. Without disable the first failure is thrown; with
// it a failing plugin is logged at warning level ("Unable to prepare plugin
// %q. Disabling it"), disabled, and the next one follows.
void Prepare(const global::Context& ctx, baseconfig::PluginList& list, bool disable);

// The readers by source, filling the record through ReadData: the folder
// of Path ("Path not found for type \"disk\""), the stored archive File
// ("File required for type %q", "File %q is no ZIP file, required for type
// %q, have %q", "Could not GetZipDirectoryInfo: ...") and the archive at
// URL ("URL not found for type \"url\"").
void ReadFromDisk(const global::Context& ctx, baseconfig::Plugin& p);
void ReadFromFile(const global::Context& ctx, baseconfig::Plugin& p);
void ReadFromURL(const global::Context& ctx, baseconfig::Plugin& p);
// The folder of the first "manifest.yml" of the archive (depth first, names
// in order) as the plugin's files: "Walk failed: ...", "manifest.yml not
// found in ZIP".
void ReadFromZipFS(const global::Context& ctx, baseconfig::Plugin& p, file::contents::ZipFS& fs);

// The archive at the https address as a file system read through range
// requests (HEAD for its size, then "Range: bytes=a-b"), or fetched whole
// and compared when the address is pinned. Throws ErrPluginInvalid for an
// address that is not https or a pin that does not match, the status text
// of a HEAD answer other than 2xx, "Could not create zip reader: ...", and
// the last transport failure after 30 attempts; a range read that gets no
// answer holding the requested bytes in 30 attempts fails.
std::unique_ptr<file::contents::ZipFS> ZipFSFromURL(const global::Context& ctx,
                                                    std::string_view url);

// The largest archive a pinned address may hold.
inline constexpr int64_t kMaxPinnedArchive = int64_t{256} << 20;
// The lower-case digest that the address's fragment pins, if any. Throws
// ErrPluginInvalid for a fragment that starts "sha256=" without 64
// hexadecimal digits.
std::optional<std::string> PinnedDigest(std::string_view url);
// Throws ErrPluginInvalid naming both digests when the bytes' SHA-256 (in
// lower-case hex) is not the address's pin; an address without one passes.
void CheckPinned(std::string_view url, std::string_view sha256Hex);

// The text by which the updater tells a change: "url" the ETag, replaced
// by Last-Modified, of a HEAD answer of any status ("plugin update url:
// ..." after the attempts); "zip" the stored archive's hash; "disk" "h1:"
// and the Base64 SHA-256 of the folder's summary ("Plugin calc checksum:
// ..."); other types empty.
std::string CalcChksum(const global::Context& ctx, const baseconfig::Plugin& p);

// Writes a disk plugin's folder as a ZIP archive, entries "<name>/<path>";
// "Error zipping plugin: ...".
void ZIP(const baseconfig::Plugin& p, std::ostream& out);

using Writer = std::function<void(std::string_view)>;

// Copies the plugin's static file over the server's external address
// ("%s: unable to load", "%s: unable to load: %s", "%s: error copying"),
// the whole transfer bounded by kCopyURLTimeout.
inline constexpr std::chrono::seconds kCopyURLTimeout{30};
void CopyURL(const global::Context& ctx, const baseconfig::Plugin& p, std::string_view name,
             const Writer& w);
// Copies one whole member of the plugin's archive, stored or at its
// address ("Could not load ZipFS: ...", "CopyFromZip: Unsupported type %q").
void CopyFromZip(const global::Context& ctx, const baseconfig::Plugin& p, std::string_view member,
                 const Writer& w);

// Answers the static file the request names below the plugin's static base
// ("Cache-Control: no-cache, must-revalidate"): a disk plugin's from its
// delivery folder, answering every case itself; another's the member
// "/<name>/<prefix>/<rest>" with status 200, throwing a failure for the
// caller to answer.
void ServeFile(const global::Context& ctx, const baseconfig::Plugin& p, http::ResponseWriter& w,
               const http::Request& req);

// The client of every fetch of a plugin: no overall time-out, TLS verified
// with the authorities of the system and of the setting "ca_file".
http::client::Client ArchiveClient(int64_t maxBody = int64_t{1} << 30);

// The pause between attempts (a second); tests shorten it.
void SetRetryPause(std::chrono::milliseconds pause);
std::chrono::milliseconds RetryPause();

}  // namespace vyro::plugin
