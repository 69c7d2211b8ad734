// libcurl, loaded when the first S3 request is made rather than when a program starts:
// libcurl and the libraries it needs (TLS, Kerberos, LDAP, ...) take longer to map and
// relocate than most of the programs' runs on a small ELF, and only s3:// paths use them.
#pragma once

#include <curl/curl.h>

#include <string>

namespace pellam {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library's functions, loaded (and curl_global_init run) on the first call; nullptr
// when it cannot be loaded, with the loader's reason in `why`.
const CurlApi* curl_api(std::string* why = nullptr);

}  // namespace pellam
