/*
 * Cleans and joins slash-separated paths by text alone and words system call failures; FilepathAbs
 * passes its joined text to CleanPath, which collects views into its input and copies them only
 * into the result.
 */
#include "base/filepath.h"

#include <cstring>

#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels a named part but never an earlier "..", so "../../a" keeps both. With
      // nothing left to cancel, it is kept in a relative path and dropped at the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string FilepathAbs(std::string_view base, std::string_view path) {
  // Returned as given, without cleaning: "/abs/../kept" keeps its "..".
  if (!path.empty() && path.front() == '/') return std::string(path);
  if (base.empty()) return path.empty() ? std::string() : CleanPath(path);
  if (path.empty()) return CleanPath(base);
  std::string joined(base);
  joined.push_back('/');
  joined.append(path);
  return CleanPath(joined);
}

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return base::Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

}  // namespace base
