/*
 * Turns a dropped URI list into local paths: each line is trimmed, decoded by GLib and checked for
 * its host, with an empty string standing for an entry to skip.
 */
#include "shell/gtk/file_drop.h"

#include <glib.h>

#include <algorithm>

#include "core/strings.h"

namespace drovelin {
namespace {

// A file URI naming another machine is not a local path.
bool LocalHost(const gchar* host) {
  if (!host || !*host) return true;
  std::string h = host;
  return h == "localhost" || h == g_get_host_name();
}

std::string LocalPath(const std::string& uri) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
  std::string out = path && LocalHost(host) ? path : "";
  g_free(path);
  g_free(host);
  return out;
}

}  // namespace

std::vector<std::string> UriListToPaths(const std::string& uri_list) {
  std::vector<std::string> paths;
  for (const std::string& line : Split(uri_list, '\n')) {
    // Lines of a text/uri-list end in CRLF, so splitting at '\n' leaves a '\r' that would
    // otherwise stay in the path.
    std::string uri = TrimSpace(line);
    if (uri.empty() || uri[0] == '#') continue;
    std::string path = LocalPath(uri);
    if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace drovelin
