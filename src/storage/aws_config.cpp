// Credentials, region and endpoint from the environment and the shared AWS files, with
// the precedence of the AWS tools: environment variables first, then the profile's
// entries in the credentials file, then in the config file; the region defaults to
// us-east-1.
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "storage/s3_client.h"
#include "support/log.h"
#include "support/posixpath.h"

namespace pellam {

namespace {

using Section = std::map<std::string, std::string>;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Space, tab and line ends only, as the INI files these settings come from are written;
// not the general blanks of support/text.h.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The sections of an INI file such as ~/.aws/credentials; a missing file gives none. A key
// with no value opens a nested block of indented lines ("s3 =\n  endpoint_url = ..."),
// whose entries are kept as "s3.endpoint_url".
std::map<std::string, Section> read_ini(const std::string& path) {
  std::map<std::string, Section> sections;
  std::ifstream in(path);
  if (!in) return sections;
  std::string line, current, nested;
  bool have_section = false;
  while (std::getline(in, line)) {
    bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    size_t eq = t.find('=');
    if (indented) {
      if (have_section && !nested.empty() && eq != std::string::npos)
        sections[current][nested + "." + trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
      continue;
    }
    nested.clear();
    if (t.front() == '[' && t.back() == ']') {
      current = trim(t.substr(1, t.size() - 2));
      have_section = true;
      sections[current];
      continue;
    }
    if (!have_section || eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (value.empty()) nested = key;
    sections[current][key] = value;
  }
  return sections;
}

const Section* find_section(const std::map<std::string, Section>& file, const std::string& name) {
  auto s = file.find(name);
  return s == file.end() ? nullptr : &s->second;
}

std::string lookup(const Section* section, const std::string& name) {
  if (!section) return "";
  auto v = section->find(name);
  return v == section->end() ? "" : v->second;
}

[[noreturn]] void refuse(const std::string& code, const std::string& message) { throw S3Error(code, 0, "", message); }

// A profile's keys come from one place, whole: a key id without its secret is refused
// with the AWS tools' wording instead of falling through to another identity.
bool take_keys(AwsConfig& c, const Section* section, const char* provider) {
  std::string id = lookup(section, "aws_access_key_id");
  if (id.empty()) return false;
  std::string secret = lookup(section, "aws_secret_access_key");
  if (secret.empty())
    refuse("PartialCredentialsError",
           std::string("Partial credentials found in ") + provider + ", missing: aws_secret_access_key");
  c.access_key_id = id;
  c.secret_access_key = secret;
  c.session_token = lookup(section, "aws_session_token");
  return true;
}

std::string file_setting(const char* variable, const char* fallback) {
  std::string path = env(variable);
  return posixpath::expanduser(path.empty() ? std::string(fallback) : path);
}

// A positive whole number, or 0 (with a warning naming the setting) for anything else.
int positive_number(const std::string& name, const std::string& text) {
  size_t used = 0;
  long v = 0;
  try {
    v = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == text.size() && v > 0 && v <= 1000) return static_cast<int>(v);
  // Every client reads the settings: the warning is given once per setting and value.
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard lock(mutex);
  if (warned.insert(name + "=" + text).second)
    LOG_WARNING(logging::get_logger("pellam"), "ignoring {}={}: not a whole number from 1 to 1000", name, text);
  return 0;
}

}  // namespace

AwsConfig AwsConfig::from_environment() {
  AwsConfig c;
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = env("AWS_DEFAULT_PROFILE");
  const bool named = !profile.empty();
  if (!named) profile = "default";
  const std::string config_path = file_setting("AWS_CONFIG_FILE", "~/.aws/config");
  auto creds = read_ini(file_setting("AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials"));
  auto config = read_ini(config_path);
  const Section* cred_section = find_section(creds, profile);
  // The config file names its sections "profile NAME"; the default one may also be plain.
  const Section* config_section = find_section(config, "profile " + profile);
  if (!config_section && profile == "default") config_section = find_section(config, "default");
  if (named && !cred_section && !config_section)
    refuse("ProfileNotFound", "The config profile (" + profile + ") could not be found");

  c.access_key_id = env("AWS_ACCESS_KEY_ID");
  if (!c.access_key_id.empty()) {
    c.secret_access_key = env("AWS_SECRET_ACCESS_KEY");
    if (c.secret_access_key.empty())
      refuse("PartialCredentialsError", "Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY");
    c.session_token = env("AWS_SESSION_TOKEN");
    if (c.session_token.empty()) c.session_token = env("AWS_SECURITY_TOKEN");
  } else if (!take_keys(c, cred_section, "shared-credentials-file")) {
    take_keys(c, config_section, "config-file");
  }

  c.region = env("AWS_REGION");
  if (c.region.empty()) c.region = env("AWS_DEFAULT_REGION");
  if (c.region.empty()) c.region = lookup(config_section, "region");
  if (c.region.empty()) c.region = "us-east-1";

  c.endpoint_url = env("AWS_ENDPOINT_URL_S3");
  if (c.endpoint_url.empty()) c.endpoint_url = env("AWS_ENDPOINT_URL");
  if (std::string services = lookup(config_section, "services"); c.endpoint_url.empty() && !services.empty()) {
    // A services section names the endpoints the profile's requests go to; ignoring it
    // would send them to the public store.
    const Section* section = find_section(config, "services " + services);
    if (!section)
      refuse("InvalidConfiguration",
             "the profile " + profile + " uses services " + services + ", which " + config_path + " does not define");
    c.endpoint_url = lookup(section, "s3.endpoint_url");
  }
  if (c.endpoint_url.empty()) c.endpoint_url = lookup(config_section, "endpoint_url");
  std::string attempts = env("AWS_MAX_ATTEMPTS");
  if (!attempts.empty()) c.max_attempts = positive_number("AWS_MAX_ATTEMPTS", attempts);
  else if (attempts = lookup(config_section, "max_attempts"); !attempts.empty())
    c.max_attempts = positive_number("max_attempts", attempts);
  if (std::string base = env("PELLAM_S3_RETRY_BASE_MS"); !base.empty())
    c.retry_base_ms = positive_number("PELLAM_S3_RETRY_BASE_MS", base);
  std::string page = env("PELLAM_S3_PAGE_SIZE");
  if (!page.empty()) c.list_page_size = std::atoi(page.c_str());
  while (!c.endpoint_url.empty() && c.endpoint_url.back() == '/') c.endpoint_url.pop_back();
  return c;
}

}  // namespace pellam
