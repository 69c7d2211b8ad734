/*
 * Runs path, listing, copy, move and removal operations on host files or S3 objects, picking the
 * side from the argument. Most operations turn their argument into a File variant through
 * arg_to_file and to_file, then branch on the record it holds. The S3 branches build a client for
 * the call and answer folder questions by walking listing pages. Local copies, and moves across
 * file systems, are built under a temporary name beside the target, registered with the cleanup
 * tracker and renamed into place. The transfer functions check bucket and key before the first
 * request.
 */
#include "storage/pellam.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "storage/cleanup.h"
#include "support/pyformat.h"
#include "support/posixpath.h"
#include "support/subprocess.h"
#include "support/text.h"
#include "support/walk.h"

namespace pellam {

namespace fs = std::filesystem;

namespace {

constexpr auto is_space = text::is_byte_space;

std::string strip(std::string_view s) { return std::string(text::strip_bytes(s)); }
using text::lower;

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A text made of slashes alone comes back empty, which _s3_exists then reads as a key directly at
// the root.
std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void replace_backslashes(std::string& s) {
  for (char& c : s)
    if (c == '\\') c = '/';
}

// Gives 0 to 15, or -1 for any other character, which tells percent_decode to leave the "%" as it
// stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one per maximal invalid subpart.
std::string repair_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const std::string replacement = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // need is the number of continuation bytes the lead byte calls for. It stays 0 for bytes that
    // cannot start a sequence: stray continuation bytes, 0xC0, 0xC1 and 0xF5 upwards.
    int need = 0;
    // The range of the first continuation byte is narrower after four lead bytes: 0xE0 and 0xF0
    // shut out overlong forms, 0xED shuts out surrogates and 0xF4 shuts out values above U+10FFFF.
    // Later bytes use the full 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    if (need == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // The bytes E2 82 41 show a broken sequence: E2 needs two more, 82 fits and 41 does not, so E2
    // 82 becomes one U+FFFD and the scan resumes at 41, which is kept as "A".
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < in.size()) {
      unsigned char d = static_cast<unsigned char>(in[j]);
      unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++j;
      ++got;
    }
    if (got == need) out.append(in, i, j - i);
    else out += replacement;
    // j is at least i + 1, so the loop moves forward even when no continuation byte was accepted.
    i = j;
  }
  return out;
}

// Decodes in one pass, so "%2525" gives "%25" and not "%". A "%" without two hex digits after it
// is copied as is. The decoded bytes may form no valid text, hence the repair of the whole result
// at the end.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4" is
    // kept literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]);
      int l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    bytes += s[i];
  }
  return repair_utf8(bytes);
}

// The parent of an S3 key read as a POSIX path, as a folder key: "a/b/c" gives "a/b/",
// "a/./b/c" gives "a/b/", a key of one component gives "" (the bucket's root).
std::string parent_folder_key(const std::string& key) {
  std::string root;
  size_t pos = 0;
  // Exactly two leading slashes are kept as a root of their own, as POSIX allows, while three or
  // more count as one: "///a/b" gives "/a/".
  if (starts_with(key, "//") && !starts_with(key, "///")) root = "//";
  else if (starts_with(key, "/")) root = "/";
  while (pos < key.size() && key[pos] == '/') ++pos;
  std::vector<std::string> parts;
  while (pos < key.size()) {
    size_t next = key.find('/', pos);
    if (next == std::string::npos) next = key.size();
    std::string part = key.substr(pos, next - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = next + 1;
  }
  if (!parts.empty()) parts.pop_back();
  std::string parent = root;
  for (size_t i = 0; i < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
  if (parent.empty()) return "";
  return parent + "/";
}

// Trailing slashes go first, so the folder key "a/b/" gives "b". Unlike key_name it does not drop
// "." components, so a listing shows the name the key really has.
std::string last_segment(const std::string& key) {
  std::string k = rstrip_slashes(key);
  size_t slash = k.rfind('/');
  return slash == std::string::npos ? k : k.substr(slash + 1);
}

// The name a download takes from its key: the last component read as a POSIX path, with
// empty and "." components dropped ("a/b/" gives "b", "a/b/." gives "b").
std::string key_name(const std::string& key) {
  std::string name;
  size_t pos = 0;
  // The bound includes key.size() so that the empty part after a final slash is visited too. That
  // part is ignored, and the last real component stays in name.
  while (pos <= key.size()) {
    size_t next = key.find('/', pos);
    if (next == std::string::npos) next = key.size();
    std::string part = key.substr(pos, next - pos);
    if (!part.empty() && part != ".") name = part;
    pos = next + 1;
  }
  return name;
}

// Only an empty text gives none, since a record passes through unchanged. Callers must test the
// result before they read the variant.
std::optional<File> arg_to_file(const FileArg& f) {
  if (auto* s = std::get_if<Uri>(&f)) return to_file(*s);
  if (auto* l = std::get_if<LocalFile>(&f)) return File{*l};
  return File{std::get<S3File>(f)};
}

// The store's own answers name the URI; an empty bucket never reaches it.
void require_bucket(const S3File& f) {
  if (f.bucket.empty()) throw S3Error("InvalidBucketName", 0, to_uri(f), "the URI names no bucket");
}

bool has_nul(const std::string& p) { return p.find('\0') != std::string::npos; }

// The error number is a parameter because callers may have to save errno before a cleanup call
// changes it.
[[noreturn]] void throw_errno(const std::string& what, const std::string& path, int err) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(err, std::generic_category()));
}

// Every listing page of a prefix, in the store's order; `visit` returns false to stop.
void for_each_page(S3Client& client, const S3File& f, const std::string& delimiter,
                   const std::function<bool(const ListPage&)>& visit) {
  // An empty token asks for the first page. The loop ends on a page that is not truncated, or on a
  // truncated one that carries no token, which would otherwise start the listing again from the
  // beginning.
  std::string token;
  do {
    ListPage page = client.list_objects_v2(f.bucket, f.key, delimiter, token);
    if (!visit(page)) return;
    token = page.is_truncated ? page.next_continuation_token : "";
  } while (!token.empty());
}

// Warnings of the folder walks (a folder that cannot be listed, a link cycle or a link out
// of the folder walked), which pass over what they cannot use.
void walk_warning(const std::string& message) { LOG_WARNING(logging::get_logger("pellam"), "{}", message); }

// Has any file or directory below `dir` (at any depth, hidden names and hidden folders
// left out, as a "**" glob does) a name matching `pattern`? Unreadable folders are skipped.
bool glob_any(walk::Walker& walker, const std::string& dir, const std::string& pattern) {
  auto entries = walker.enter(dir);
  if (!entries) return false;
  std::vector<std::string> subdirs;
  for (const walk::Entry& e : *entries) {
    if (e.name.empty() || e.name[0] == '.') continue;
    // The name is tested whatever the entry's kind, so a folder whose name matches counts as well.
    // Every name of this level is tried before the walk goes deeper.
    if (::fnmatch(pattern.c_str(), e.name.c_str(), FNM_PERIOD) == 0) return true;
    if (e.kind == walk::Kind::Folder) subdirs.push_back(e.path);
  }
  for (const auto& s : subdirs)
    if (glob_any(walker, s, pattern)) return true;
  return false;
}

// The name stays in the target's own folder so that the final rename does not cross file systems:
// "a.bin" may give "a.bin.1a2b3c4d.part".
std::string temp_name_beside(const std::string& path) {
  std::random_device rd;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(rd()));
  return path + suffix;
}

// Copies the content only (as a plain copy of bytes would), under a temporary name that is
// renamed when complete: a failure never leaves a partial file under the final name.
void copy_local_file(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("cannot open", src, errno);
  struct stat st {};
  // Opening a directory read-only succeeds, so it has to be refused here, before a temporary file
  // is made for it.
  if (::fstat(in, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(in);
    throw_errno("cannot copy", src, EISDIR);
  }
  std::string tmp;
  int out = -1;
  // O_EXCL refuses a name that is already taken, and only that failure earns a new random name, up
  // to 100 tries. Any other error, such as a missing folder, ends the loop at once.
  for (int i = 0; i < 100 && out < 0; ++i) {
    tmp = temp_name_beside(dst);
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(in);
    throw_errno("cannot create", dst, err);
  }
  // The temporary name stays registered from before the first byte is written until the rename has
  // been tried.
  uint64_t tracked = track_temp_file(tmp);
  std::vector<char> buf(1 << 20);
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest of the buffer is offered again from done
    // until all n bytes are out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  // close can be the first call to report a failed write, so its result counts. An earlier error
  // is kept, being the real cause.
  if (::close(out) != 0 && !err) err = errno;
  // The rename is reached only without an error, and it replaces an existing dst in one step.
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = errno;
  untrack(tracked);
  if (err) {
    ::unlink(tmp.c_str());
    throw_errno("cannot copy " + src + " to", dst, err);
  }
}

}  // namespace

std::string repr(const LocalFile& f) { return "LocalFile(path=" + pyformat::str_repr(f.path, '\'') + ")"; }
std::string repr(const S3File& f) {
  return "S3File(bucket=" + pyformat::str_repr(f.bucket, '\'') + ", key=" + pyformat::str_repr(f.key, '\'') + ")";
}
std::string repr(const File& f) {
  return std::visit([](const auto& r) { return repr(r); }, f);
}
std::string repr(const FileArg& f) {
  if (auto* s = std::get_if<Uri>(&f)) return *s;
  if (auto* l = std::get_if<LocalFile>(&f)) return repr(*l);
  return repr(std::get<S3File>(f));
}

void PrintTo(const ListEntry& e, std::ostream* os) {
  *os << "(" << pyformat::str_repr(e.name, '\'') << ", " << pyformat::str_repr(e.location, '\'') << ", " << (e.is_dir ? "True" : "False") << ")";
}

// Only a text of no characters gives none. One made of blanks alone becomes a LocalFile with an
// empty path, which is why exists, is_file and is_dir test for an empty path again.
std::optional<File> to_file(std::string_view uri) {
  if (uri.empty()) return std::nullopt;
  // Both the trimmed text and its lower-case copy are needed: the copy decides the scheme, while
  // the path is cut from the text that keeps its case.
  std::string text = strip(uri);
  std::string low = lower(text);
  for (const auto& prefix : S3_PREFIXES) {
    if (starts_with(low, prefix)) {
      // A key is bytes, kept as given: only the blanks before the scheme go.
      size_t lead = 0;
      while (lead < uri.size() && is_space(uri[lead])) ++lead;
      std::string rest(uri.substr(lead + prefix.size()));
      size_t slash = rest.find('/');
      if (slash == std::string::npos) return File{S3File{rest, ""}};
      return File{S3File{rest.substr(0, slash), rest.substr(slash + 1)}};
    }
  }
  // Only "file://" is the scheme: what follows is the path, so "file:///data/a.elf" names
  // the absolute path "/data/a.elf" and to_uri's output reads back unchanged.
  if (starts_with(low, "file://")) {
    std::string path = percent_decode(std::string_view(text).substr(7));
    replace_backslashes(path);
    return File{LocalFile{path}};
  }
  replace_backslashes(text);
  return File{LocalFile{text}};
}

std::string to_uri(const FileArg& file) {
  // A text comes back as it was given, a plain host path included; no scheme is added to it.
  if (auto* s = std::get_if<Uri>(&file)) return *s;
  if (auto* l = std::get_if<LocalFile>(&file)) return "file://" + uri_encode(l->path, true);
  const auto& f = std::get<S3File>(file);
  // The key is written without encoding, which matches to_file, where an S3 key is not decoded.
  return "s3://" + f.bucket + "/" + f.key;
}

std::string Path::sep(const FileArg&) {
  // "/" for object storage and on every host this runs on.
  return "/";
}

bool Path::is_s3(std::string_view uri) {
  if (uri.empty()) return false;
  // Trims and lower-cases just as to_file does. The two must agree, since several methods test a
  // text here and then convert it there.
  std::string low = lower(strip(uri));
  for (const auto& prefix : S3_PREFIXES)
    if (starts_with(low, prefix)) return true;
  return false;
}

std::string Path::dirname(const FileArg& file) {
  auto f = arg_to_file(file);
  if (!f) return "";
  if (auto* s = std::get_if<S3File>(&*f)) {
    std::string key = ends_with(s->key, "/") ? rstrip_slashes(s->key) : parent_folder_key(s->key);
    return to_uri(S3File{s->bucket, key});
  }
  return posixpath::dirname(std::get<LocalFile>(*f).path);
}

std::optional<std::string> Path::join(const FileArg& f1, const std::vector<std::string>& f2) {
  for (const auto& part : f2)
    if (is_s3(part)) return std::nullopt;
  std::string base;
  if (auto* l = std::get_if<LocalFile>(&f1)) {
    std::vector<std::string> parts{l->path};
    parts.insert(parts.end(), f2.begin(), f2.end());
    return posixpath::join(parts);
  }
  if (auto* s = std::get_if<Uri>(&f1)) {
    if (!is_s3(*s)) {
      std::vector<std::string> parts{*s};
      parts.insert(parts.end(), f2.begin(), f2.end());
      return posixpath::join(parts);
    }
    base = *s;
  } else {
    base = to_uri(f1);
  }
  std::string out = rstrip_slashes(base) + "/";
  for (size_t i = 0; i < f2.size(); ++i) out += (i ? "/" : "") + f2[i];
  return out;
}

std::string Path::expanduser(const FileArg& file) {
  if (std::holds_alternative<S3File>(file)) return to_uri(file);
  // S3 texts are caught before conversion so that the caller gets back the exact spelling, blanks
  // and scheme case included. From here on the record can only be a LocalFile.
  if (auto* s = std::get_if<Uri>(&file); s && is_s3(*s)) return *s;
  auto f = arg_to_file(file);
  if (!f) return "";
  return posixpath::expanduser(std::get<LocalFile>(*f).path);
}

std::string Path::abspath(const FileArg& file) {
  if (std::holds_alternative<S3File>(file)) return to_uri(file);
  if (auto* s = std::get_if<Uri>(&file); s && is_s3(*s)) return *s;
  auto f = arg_to_file(file);
  if (!f) return "";
  return posixpath::abspath(std::get<LocalFile>(*f).path);
}

std::optional<bool> Path::isabs(const FileArg& file) {
  auto f = arg_to_file(file);
  if (!f) return std::nullopt;
  // An S3 location has no working folder to be relative to, so it counts as absolute.
  if (std::holds_alternative<S3File>(*f)) return true;
  return posixpath::isabs(std::get<LocalFile>(*f).path);
}

bool Path::_s3_exists(const S3File& file) {
  require_bucket(file);
  if (file.key.empty() || ends_with(file.key, "/")) {
    // A folder is sought among the common prefixes of its parent: for "a/b/" the parent is "a/",
    // and listing that with the delimiter "/" reports "a/b/" if any key lies below it. For "a/"
    // the parent is empty and the answer comes without a request.
    std::string parent = parent_folder_key(rstrip_slashes(file.key));
    // The bucket's root and the folders directly under it count as existing unasked.
    if (parent.empty()) return true;
    // Any error of the listing (a missing bucket, a refused listing) is raised: it says
    // nothing about whether the folder exists.
    S3Client client;
    bool found = false;
    try {
      for_each_page(client, S3File{file.bucket, parent}, "/", [&](const ListPage& page) {
        for (const auto& p : page.common_prefixes)
          if (p == file.key) {
            found = true;
            return false;
          }
        return true;
      });
    } catch (const S3Error& e) {
      // The listing was made for the parent, so the error is rebuilt with the same code and status
      // but with the URI the caller asked about.
      throw S3Error(e.code(), e.http_status(), to_uri(file), e.service_message());
    }
    return found;
  }
  S3Client client;
  try {
    client.head_object(file.bucket, file.key);
    return true;
  } catch (const S3Error& e) {
    // Only a missing object is "false"; a missing bucket or a refusal is raised.
    if (e.code() == "404") return false;
    throw;
  }
}

bool Path::exists(const FileArg& file) {
  auto f = arg_to_file(file);
  if (!f) return false;
  if (auto* s = std::get_if<S3File>(&*f)) return _s3_exists(*s);
  const std::string& p = std::get<LocalFile>(*f).path;
  // A path with a NUL byte is refused because the system calls would stop at that byte and test a
  // shorter name.
  if (p.empty() || has_nul(p)) return false;
  // With the error code overload, a path that cannot be examined answers false instead of
  // throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<bool> Path::is_file(const FileArg& file) {
  // A trailing "/" names a folder, so the answer is false without asking the store.
  if (auto* s = std::get_if<Uri>(&file); s && is_s3(*s)) return ends_with(*s, "/") ? false : exists(*s);
  auto f = arg_to_file(file);
  if (!f) return std::nullopt;
  if (auto* s = std::get_if<S3File>(&*f)) return ends_with(s->key, "/") ? false : _s3_exists(*s);
  const std::string& p = std::get<LocalFile>(*f).path;
  if (p.empty() || has_nul(p)) return false;
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<bool> Path::is_dir(const FileArg& file) {
  // A text has to end with "/" itself to count as a folder, while a record with an empty key
  // counts as the bucket's root.
  if (auto* s = std::get_if<Uri>(&file); s && is_s3(*s)) return exists(*s) && ends_with(*s, "/");
  auto f = arg_to_file(file);
  if (!f) return std::nullopt;
  if (auto* s = std::get_if<S3File>(&*f))
    return (s->key.empty() || ends_with(s->key, "/")) ? _s3_exists(*s) : false;
  const std::string& p = std::get<LocalFile>(*f).path;
  if (p.empty() || has_nul(p)) return false;
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A local failure is thrown, and unlink refuses a directory. An S3 failure, an empty bucket name
// included, is caught here and goes to the logger if there is one.
void Path::rm(const FileArg& file, logging::Logger* logger) {
  auto f = arg_to_file(file);
  if (!f) return;
  if (auto* l = std::get_if<LocalFile>(&*f)) {
    if (::unlink(l->path.c_str()) != 0) throw_errno("cannot remove", l->path, errno);
    return;
  }
  try {
    const auto& s = std::get<S3File>(*f);
    require_bucket(s);
    S3Client client;
    client.delete_object(s.bucket, s.key);
  } catch (const std::exception& e) {
    if (logger) LOG_ERROR(*logger, "Couldn't delete: {}. Reason: {}", repr(file), e.what());
  }
}

void Path::rmtree(const FileArg& file, logging::Logger* logger) {
  auto f = arg_to_file(file);
  if (!f) return;
  if (auto* l = std::get_if<LocalFile>(&*f)) {
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link to a folder is told apart from a real
    // folder and refused.
    if (::lstat(l->path.c_str(), &st) != 0) throw_errno("cannot remove tree", l->path, errno);
    if (S_ISLNK(st.st_mode)) throw_errno("cannot remove tree (a symbolic link)", l->path, ENOTDIR);
    if (!S_ISDIR(st.st_mode)) throw_errno("cannot remove tree", l->path, ENOTDIR);
    fs::remove_all(l->path);
    return;
  }
  try {
    S3File folder = std::get<S3File>(*f);
    require_bucket(folder);
    // The argument names a folder: "run1" must not take "run10/..." with it.
    if (!folder.key.empty() && !ends_with(folder.key, "/")) folder.key += "/";
    S3Client client;
    // Failures are gathered over all pages, so an object that cannot be deleted does not keep the
    // later ones from being tried.
    std::vector<DeleteFailure> failures;
    size_t total = 0;
    // The empty delimiter lists keys at every depth. An empty key is left empty above, so the call
    // then covers the whole bucket.
    for_each_page(client, folder, "", [&](const ListPage& page) {
      if (!page.keys.empty()) {
        auto failed = client.delete_objects(folder.bucket, page.keys);
        failures.insert(failures.end(), failed.begin(), failed.end());
        total += page.keys.size();
      }
      return true;
    });
    if (!failures.empty()) {
      std::string detail = std::to_string(failures.size()) + " of " + std::to_string(total) + " objects not deleted:";
      // The message names at most ten objects: with 12 failures it lists ten and ends with "...".
      for (size_t i = 0; i < failures.size() && i < 10; ++i)
        detail += " " + s3_uri(folder.bucket, failures[i].key) + " (" + failures[i].code + ")";
      if (failures.size() > 10) detail += " ...";
      throw S3Error(failures.front().code, 0, to_uri(folder), detail);
    }
  } catch (const std::exception& e) {
    // Callers go on after a failed removal, so the failure is reported through their
    // logger; without one it is raised, never dropped.
    if (!logger) throw;
    LOG_ERROR(*logger, "Couldn't delete: {}. Reason: {}", repr(file), e.what());
  }
}

void Path::makedirs(const FileArg& file, bool exist_ok) {
  auto f = arg_to_file(file);
  if (!f) return;
  if (auto* s = std::get_if<S3File>(&*f)) {
    require_bucket(*s);
    // The marker is an empty object whose key ends with "/", so "run1" is written as "run1/".
    // exist_ok plays no part for S3, where the marker is simply put again.
    std::string marker = ends_with(s->key, "/") ? s->key : s->key + "/";
    S3Client client;
    client.put_object(s->bucket, marker, "");
    return;
  }
  const std::string& p = std::get<LocalFile>(*f).path;
  std::error_code ec;
  if (!exist_ok && fs::exists(p, ec)) throw_errno("cannot create directory", p, EEXIST);
  fs::create_directories(p);
  // Something other than a directory that already holds the name must not pass as success.
  if (!fs::is_directory(p, ec)) throw_errno("cannot create directory", p, EEXIST);
}

std::vector<ListEntry> Path::list_files(const Uri& uri, bool dirs, bool files) {
  std::vector<ListEntry> out;
  auto f = to_file(uri);
  if (!f) return out;
  if (!is_dir(to_arg(*f)).value_or(false)) return out;
  if (!dirs && !files) return out;
  if (auto* l = std::get_if<LocalFile>(&*f)) {
    for (const walk::Entry& entry : walk::list(l->path, walk_warning)) {
      std::string location = posixpath::abspath(posixpath::join(l->path, entry.name));
      // An entry that is neither a folder nor a file in the walk's terms is left out.
      if (dirs && entry.kind == walk::Kind::Folder) out.push_back({entry.name, location + "/", true});
      if (files && entry.kind == walk::Kind::File) out.push_back({entry.name, location, false});
    }
    return out;
  }
  const auto& s = std::get<S3File>(*f);
  S3Client client;
  // The delimiter keeps the listing to one level: under "run1/", "run1/a.bin" arrives as a key,
  // while "run1/logs/x" is folded into the prefix "run1/logs/".
  for_each_page(client, s, "/", [&](const ListPage& page) {
    if (dirs)
      for (const auto& p : page.common_prefixes) out.push_back({last_segment(p), s3_uri(s.bucket, p), true});
    if (files)
      for (const auto& k : page.keys) {
        if (k == s.key) continue;  // the folder's own marker
        out.push_back({last_segment(k), s3_uri(s.bucket, k), ends_with(k, "/")});
      }
    return true;
  });
  return out;
}

bool Path::contains_ext(const Uri& uri, const std::string& ext) {
  // An extension without its dot is a caller's mistake and throws, even for a location that does
  // not exist.
  if (ext.empty() || ext[0] != '.') throw std::invalid_argument("Incorrect extension provided: " + ext);
  auto f = to_file(uri);
  if (!f) return false;
  if (!is_dir(to_arg(*f)).value_or(false)) return false;
  if (auto* l = std::get_if<LocalFile>(&*f)) {
    const std::string root = l->path.empty() ? "." : l->path;
    walk::Walker walker(root, walk_warning);
    // The extension becomes part of a glob pattern here, so wildcard characters in it would be
    // interpreted. The S3 branch compares it literally as a suffix of the key.
    return glob_any(walker, root, "*" + ext);
  }
  const auto& s = std::get<S3File>(*f);
  S3Client client;
  bool found = false;
  for_each_page(client, s, "", [&](const ListPage& page) {
    for (const auto& k : page.keys)
      if (k != s.key && ends_with(k, ext)) {
        found = true;
        return false;
      }
    return true;
  });
  return found;
}

namespace {

// Progress of one transfer, logged as a percentage of the whole.
ProgressFn progress_logger(uint64_t file_size, logging::Logger* logger) {
  // The count is held through a shared pointer because a std::function can be copied, and all
  // copies must add to the same total. With 20 bytes in all, a call with 5 logs 25.00.
  auto bytes_cnt = std::make_shared<uint64_t>(0);
  return [bytes_cnt, file_size, logger](uint64_t n_bytes) {
    *bytes_cnt += n_bytes;
    // An empty file is complete as soon as it starts.
    double perc = file_size == 0 ? 100.0 : static_cast<double>(*bytes_cnt) / static_cast<double>(file_size) * 100.0;
    if (logger) LOG_DEBUG(*logger, "perc: {:6.2f}%", perc);
  };
}

void require_object_key(const S3File& f) {
  require_bucket(f);
  if (f.key.empty()) throw S3Error("InvalidObjectKey", 0, to_uri(f), "the URI names a bucket, not an object");
}

}  // namespace

// FileArg is a wider variant than File and does not take one directly, so the record is unpacked
// and wrapped again.
FileArg to_arg(const File& f) {
  if (auto* l = std::get_if<LocalFile>(&f)) return *l;
  return std::get<S3File>(f);
}

LocalFile download_file_s3(const S3File& f, const std::string& directory, const std::string& basename,
                           logging::Logger* logger) {
  if (logger) LOG_DEBUG(*logger, "downloading from s3. bucket: {}. key: {}", f.bucket, f.key);
  require_object_key(f);
  S3Client client;
  // Asking for the size first: a missing or forbidden object fails before anything local
  // is touched.
  uint64_t file_size = client.head_object(f.bucket, f.key).content_length;
  // An empty basename leaves the name to the key: "run1/a.bin" is stored as "a.bin" in the
  // directory.
  std::string name = basename.empty() ? key_name(f.key) : basename;
  std::string target = posixpath::abspath(posixpath::join(directory, name));
  client.download_to_file(f.bucket, f.key, target, progress_logger(file_size, logger));
  return LocalFile{target};
}

void upload_file_s3(const LocalFile& src, const S3File& dst, logging::Logger* logger) {
  if (logger) LOG_DEBUG(*logger, "uploading to s3. bucket: {}. key: {}", dst.bucket, dst.key);
  require_object_key(dst);
  uint64_t file_size = fs::file_size(src.path);  // a missing file fails before any request
  S3Client client;
  client.upload_file(src.path, dst.bucket, dst.key, progress_logger(file_size, logger));
}

void copy_file(const FileArg& src, const FileArg& dst, logging::Logger* logger) {
  if (logger) LOG_INFO(*logger, "Copy. From: {}. To: {}", repr(src), repr(dst));
  auto s = arg_to_file(src);
  auto d = arg_to_file(dst);
  // An empty name is not a place to copy from or to; doing nothing would report success.
  if (!s) throw std::invalid_argument("Copy failed: the source is an empty path");
  if (!d) throw std::invalid_argument("Copy failed: the destination is an empty path");
  // The two pointers are null for local records, and the four combinations of them pick the
  // transfer below.
  auto* s3_src = std::get_if<S3File>(&*s);
  auto* s3_dst = std::get_if<S3File>(&*d);
  if (s3_src && !s3_dst) {
    const std::string& dpath = std::get<LocalFile>(*d).path;
    // The destination is split into folder and name. If its name part is empty, download_file_s3
    // takes the name from the key.
    download_file_s3(*s3_src, Path::dirname(to_arg(*d)), posixpath::basename(dpath), logger);
  } else if (!s3_src && !s3_dst) {
    copy_local_file(std::get<LocalFile>(*s).path, std::get<LocalFile>(*d).path);
  } else if (!s3_src && s3_dst) {
    upload_file_s3(std::get<LocalFile>(*s), *s3_dst, logger);
  } else {
    require_object_key(*s3_src);
    require_object_key(*s3_dst);
    S3Client client;
    // Both ends are in the store, so no local file is involved.
    client.copy_object(s3_src->bucket, s3_src->key, s3_dst->bucket, s3_dst->key);
  }
}

StagingFolder::StagingFolder(const std::string& path) {
  // For "/data/out" the pattern is "/data/.out.XXXXXX". mkdtemp needs the six X's at the end and
  // overwrites them in place, so the string must be a writable local one.
  std::string pattern = posixpath::join(posixpath::dirname(path), "." + posixpath::basename(path) + ".XXXXXX");
  if (!::mkdtemp(pattern.data())) throw_errno("cannot create a folder beside", path, errno);
  path_ = pattern;
  tracked_ = track_temp_folder(path_);
}

StagingFolder::~StagingFolder() {
  untrack(tracked_);
  // Removal errors are put in ec and ignored, since an exception leaving a destructor would end
  // the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// rename(2) that never replaces an existing `dst`.
int rename_no_replace(const std::string& src, const std::string& dst) {
  // The kernel checks for dst and renames in one step, so a name created by another process in
  // between is still refused, with EEXIST. The result is 0 or the error number.
  return ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace

void move_local(const std::string& src, const std::string& dst) {
  int err = rename_no_replace(src, dst);
  if (err == 0) return;
  // Only EXDEV, a move across file systems, is worth a copy. Any other error, an existing dst
  // among them, is final.
  if (err != EXDEV) throw_errno("cannot move " + src + " to", dst, err);
  {
    // The block ends the staging folder's life before src is removed. If anything inside throws,
    // the partial copy goes with the folder and src stays untouched.
    StagingFolder staging(dst);
    const std::string copy = posixpath::join(staging.path(), posixpath::basename(dst));
    std::error_code ec;
    // Links are copied as links, so a moved tree keeps them and does not swell with the files they
    // point to.
    fs::copy(src, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      // The standard library reports a copy cut short by a full file system as an
      // input/output error; the target's file system says which it was.
      struct statvfs target {};
      if (ec == std::errc::io_error && ::statvfs(staging.path().c_str(), &target) == 0 && target.f_bavail == 0)
        ec = std::make_error_code(std::errc::no_space_on_device);
      throw fs::filesystem_error("cannot move", src, dst, ec);
    }
    // The copy lies beside dst, so this rename stays within one file system. It still refuses a
    // dst that appeared while the copy was being made.
    err = rename_no_replace(copy, dst);
    if (err != 0) throw_errno("cannot move " + src + " to", dst, err);
  }
  // Reached only once dst is complete under its final name; an error here leaves dst in place.
  fs::remove_all(src);
}

std::optional<bool> sync_s3_to_local(const std::string& uri, const std::string& local_directory,
                                     int max_retries, logging::Logger* logger, const SleepFn& sleep) {
  if (!Path::is_s3(uri)) throw std::invalid_argument("Invalid S3 URI. Must start with 's3://'");
  // The client takes neither blanks around the URI nor a capital scheme; a directory that
  // starts with "-" would be read as an option ("aws s3 sync" does not accept "--" there).
  std::string source = strip(uri);
  source = "s3://" + source.substr(5);
  std::string target = starts_with(local_directory, "-") ? "./" + local_directory : local_directory;
  std::vector<std::string> argv = {"aws", "s3", "sync", source, target};
  // The endpoint our own requests go to: Debian 12's client (2.9) reads neither variable and
  // would sync from the public store instead.
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    if (const char* url = std::getenv(name); url && *url) {
      // Inserted right after "aws", because the option belongs to the client as a whole and goes
      // before the "s3 sync" command.
      argv.insert(argv.begin() + 1, {"--endpoint-url", url});
      break;
    }
  }
  // With max_retries at 0 or below the loop body is skipped, and the caller gets none.
  for (int attempt = 1; attempt <= max_retries; ++attempt) {
    if (logger) LOG_DEBUG(*logger, "Attempt {}: Syncing {} to {}.", attempt, source, local_directory);
    support::ProcessResult result = support::run_process(argv);
    // A client ended by a signal counts as failed whatever exit code is recorded.
    if (result.exit_code == 0 && !result.signalled) return true;
    if (logger) LOG_WARNING(*logger, "Sync failed on attempt {}: {}", attempt, result.err);
    // The last failure returns at once, without a wait that no further run would follow.
    if (attempt >= max_retries) return false;
    // The waits are 2, 4, 8 seconds and so on; ten attempts wait nine times, 1022 seconds in all.
    // The cap at 30 keeps the shift within a 32-bit int.
    int wait_time = 1 << std::min(attempt, 30);
    if (logger) LOG_WARNING(*logger, "Retrying in {} seconds.", wait_time);
    if (sleep) sleep(std::chrono::seconds(wait_time));
    else std::this_thread::sleep_for(std::chrono::seconds(wait_time));
  }
  return std::nullopt;
}

}  // namespace pellam
