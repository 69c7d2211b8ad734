// Credentials, region and endpoint from the environment and the shared AWS files, with
// the precedence of the AWS tools: environment variables first, then the profile's
// entries in the credentials file, then in the config file; the region defaults to
// us-east-1.
#include <cstdlib>
#include <fstream>
#include <map>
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

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The sections of an INI file such as ~/.aws/credentials; a missing file gives none.
// Lines starting with a blank continue a nested block (s3 = ...), which we skip.
std::map<std::string, Section> read_ini(const std::string& path) {
  std::map<std::string, Section> sections;
  std::ifstream in(path);
  if (!in) return sections;
  std::string line, current;
  bool have_section = false;
  while (std::getline(in, line)) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      current = trim(t.substr(1, t.size() - 2));
      have_section = true;
      sections[current];
      continue;
    }
    size_t eq = t.find('=');
    if (!have_section || eq == std::string::npos) continue;
    sections[current][trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  return sections;
}

std::string lookup(const std::map<std::string, Section>& file, const std::string& section,
                   const std::string& name) {
  auto s = file.find(section);
  if (s == file.end()) return "";
  auto v = s->second.find(name);
  return v == s->second.end() ? "" : v->second;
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
  LOG_WARNING(logging::get_logger("pellam"), "ignoring {}={}: not a whole number from 1 to 1000", name, text);
  return 0;
}

}  // namespace

AwsConfig AwsConfig::from_environment() {
  AwsConfig c;
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = env("AWS_DEFAULT_PROFILE");
  if (profile.empty()) profile = "default";
  std::string cred_path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (cred_path.empty()) cred_path = posixpath::expanduser("~/.aws/credentials");
  std::string config_path = env("AWS_CONFIG_FILE");
  if (config_path.empty()) config_path = posixpath::expanduser("~/.aws/config");
  auto creds = read_ini(cred_path);
  auto config = read_ini(config_path);
  // The config file names its sections "profile NAME", except for the default one.
  std::string config_section = profile == "default" ? "default" : "profile " + profile;
  auto from_files = [&](const char* name) {
    std::string v = lookup(creds, profile, name);
    return v.empty() ? lookup(config, config_section, name) : v;
  };

  c.access_key_id = env("AWS_ACCESS_KEY_ID");
  c.secret_access_key = env("AWS_SECRET_ACCESS_KEY");
  if (!c.access_key_id.empty() && !c.secret_access_key.empty()) {
    c.session_token = env("AWS_SESSION_TOKEN");
    if (c.session_token.empty()) c.session_token = env("AWS_SECURITY_TOKEN");
  } else {
    c.access_key_id = from_files("aws_access_key_id");
    c.secret_access_key = from_files("aws_secret_access_key");
    c.session_token = from_files("aws_session_token");
  }

  c.region = env("AWS_REGION");
  if (c.region.empty()) c.region = env("AWS_DEFAULT_REGION");
  if (c.region.empty()) c.region = lookup(config, config_section, "region");
  if (c.region.empty()) c.region = "us-east-1";

  c.endpoint_url = env("AWS_ENDPOINT_URL_S3");
  if (c.endpoint_url.empty()) c.endpoint_url = env("AWS_ENDPOINT_URL");
  if (c.endpoint_url.empty()) c.endpoint_url = lookup(config, config_section, "endpoint_url");
  std::string attempts = env("AWS_MAX_ATTEMPTS");
  if (!attempts.empty()) c.max_attempts = positive_number("AWS_MAX_ATTEMPTS", attempts);
  else if (attempts = lookup(config, config_section, "max_attempts"); !attempts.empty())
    c.max_attempts = positive_number("max_attempts", attempts);
  if (std::string base = env("PELLAM_S3_RETRY_BASE_MS"); !base.empty())
    c.retry_base_ms = positive_number("PELLAM_S3_RETRY_BASE_MS", base);
  std::string page = env("PELLAM_S3_PAGE_SIZE");
  if (!page.empty()) c.list_page_size = std::atoi(page.c_str());
  while (!c.endpoint_url.empty() && c.endpoint_url.back() == '/') c.endpoint_url.pop_back();
  return c;
}

}  // namespace pellam
