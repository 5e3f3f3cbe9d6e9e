// searchdb base: durable file writes and the checksum every engine file
// carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace searchdb::base {

// CRC-32 (zlib's polynomial) of data, continuing from crc.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// Writes content to <dir>/<name>.tmp, syncs it, renames it over
// <dir>/<name> and syncs the directory: a crash leaves the old file or the
// new one, never a torn one. Throws base::Error 500.
void WriteFileAtomic(const std::filesystem::path& dir, std::string_view name,
                     std::string_view content);

// Syncs a directory's entries (after creating, renaming or removing files).
void SyncDirectory(const std::filesystem::path& dir);

// Writes all of data at the file's current position; throws base::Error
// 500 naming what on failure.
void WriteAll(int fd, std::string_view data, std::string_view what);

}  // namespace searchdb::base
