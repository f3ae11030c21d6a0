// libcurl, loaded when the first FTP connection is made rather than with
// every program that can make one: the desktop then starts without it and
// the libraries it brings (TLS, Kerberos, LDAP, SSH), which most sessions
// never use. The functions are libcurl's own, found by name in
// libcurl.so.4 (the library's ABI name) and called through this table.
#pragma once

#include <curl/curl.h>

#include <string>

namespace platform::inet {

struct CurlFunctions {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  CURLcode (*easy_pause)(CURL* easy, int bitmask);
  void (*easy_reset)(CURL* easy);
  void (*easy_cleanup)(CURL* easy);
  const char* (*easy_strerror)(CURLcode code);
  char* (*easy_escape)(CURL* easy, const char* text, int length);
  void (*free)(void* pointer);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd extra[], unsigned extraCount, int timeoutMs, int* ready);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* text, unsigned flags);
  CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** text, unsigned flags);
  void (*url_cleanup)(CURLU* url);
};

// Loads libcurl and runs its global initialisation, once per process; true
// when every function was found. Otherwise false, and `why` (when given)
// says what is missing; nothing of the table may then be called.
bool LoadCurl(std::string* why = nullptr);

// The table; only after LoadCurl answered true.
const CurlFunctions& Curl();

}  // namespace platform::inet
