/*
 * Cuts, joins and normalises paths as plain text; only abspath and expanduser ask the system for
 * anything, namely the working directory and home folders. Each function returns strings of its
 * own, so a result does not depend on the lifetime of the views passed in. abspath builds on join
 * and normpath, and normpath resolves ".." by text alone, without looking at symbolic links.
 */
#include "support/posixpath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace posixpath {

std::string basename(std::string_view p) {
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string dirname(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return "";
  // The slash is kept at first so that a root survives: "/a" gives "/", while "a//b" gives "a".
  std::string head(p.substr(0, i + 1));
  // Strip trailing slashes unless the head is all slashes.
  if (head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

std::pair<std::string, std::string> split(std::string_view p) {
  return {dirname(p), basename(p)};
}

std::pair<std::string, std::string> splitext(std::string_view p) {
  size_t sep = p.rfind('/');
  size_t dot = p.rfind('.');
  size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
  if (dot == std::string_view::npos || dot < name_start) return {std::string(p), ""};
  // Leading dots of the name do not start an extension.
  size_t first_non_dot = name_start;
  while (first_non_dot < dot && p[first_non_dot] == '.') ++first_non_dot;
  // Equality means that only dots come before this one in the name, so ".bashrc" has no extension,
  // while "a.tar.gz" splits into "a.tar" and ".gz".
  if (first_non_dot == dot) return {std::string(p), ""};
  return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
}

std::string join(std::string_view a, std::string_view b) {
  // An absolute second part replaces the first. An empty one still adds the separator, so "a" and
  // "" give "a/".
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.empty() || out.back() == '/') out += b;
  else {
    out += '/';
    out += b;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  if (parts.empty()) return "";
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out = join(out, parts[i]);
  return out;
}

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  int initial = 0;
  if (p.front() == '/') {
    initial = 1;
    // POSIX allows one implementation-defined "//" root; three or more collapse to one.
    if (p.size() > 1 && p[1] == '/' && (p.size() == 2 || p[2] != '/')) initial = 2;
  }
  std::vector<std::string> comps;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string comp(p.substr(start, end - start));
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept when there is nothing to cancel: "../../a" stays whole, and "a/../.." gives
    // "..". In a rooted path a ".." at the top is dropped, so "/../a" gives "/a".
    if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(initial, '/');
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out.empty() ? "." : out;
}

bool isabs(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string abspath(std::string_view p) {
  if (isabs(p)) return normpath(p);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return normpath(join(cwd, p));
}

std::string expanduser(std::string_view p) {
  if (p.empty() || p.front() != '~') return std::string(p);
  size_t i = p.find('/', 1);
  if (i == std::string_view::npos) i = p.size();
  std::string user(p.substr(1, i - 1));
  std::string home;
  if (user.empty()) {
    const char* h = std::getenv("HOME");
    if (h) home = h;
    else if (passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    else return std::string(p);
  } else {
    passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return std::string(p);
    home = pw->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string rest(p.substr(i));
  // With home "/" and "~/x", joining the two would give "//x", so the rest is returned alone.
  if (home == "/" && !rest.empty()) return rest;
  return home + rest;
}

}  // namespace posixpath
