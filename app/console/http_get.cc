/*
 * Fetches one URL with a libcurl easy handle that lives for a single call, while Append collects
 * the reply in the caller's string.
 */
#include "app/console/http_get.h"

#include <curl/curl.h>

#include <memory>

namespace {

// libcurl takes a count smaller than it handed over as a write error and ends the transfer, so the
// full size is returned.
size_t Append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

bool HttpGet(const std::string& url, int timeout_seconds, std::string& body, std::string& error) {
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    error = "cannot start an HTTP request";
    return false;
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
  // Keeps libcurl from using signals for its time-outs.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");  // always the local listener
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) {
    error = curl_easy_strerror(result);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // A transfer that succeeds can still carry a 404, so the status is checked apart from the
  // result.
  if (status != 200) {
    error = "HTTP status " + std::to_string(status);
    return false;
  }
  return true;
}
