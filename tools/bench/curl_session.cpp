/*
 * Sends HTTP requests through one curl handle kept for the life of the session, which lets libcurl
 * reuse its connection between calls. The constructor makes the handle and the JSON header list,
 * Request sets the options and runs one transfer, and the destructor frees both. Options stay on
 * the handle, so each request must also undo what the one before it set.
 */
#include "curl_session.hpp"

#include <curl/curl.h>

#include <cstdlib>

namespace bench {

using driversdk::Fail;
using driversdk::Result;

namespace {

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  // May run several times for one reply, so it appends. Returning any other count would make curl
  // abort the transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// curl_global_init is not thread-safe; it runs once, before any handle.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

CurlSession::CurlSession() {
  // A local static is initialized once even when threads race to create the first session.
  static const CurlGlobal global;
  handle_ = curl_easy_init();
  headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  // An https core of a run trusts a CA made for the run, named as the
  // drivers are told of it.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0' && handle_) {
    curl_easy_setopt(static_cast<CURL*>(handle_), CURLOPT_CAINFO, ca);
  }
}

CurlSession::~CurlSession() {
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpReply> CurlSession::Request(const std::string& method, const std::string& url,
                                       const std::string& body, std::chrono::milliseconds timeout) {
  CURL* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return Fail("curl_easy_init failed");
  HttpReply reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which matters in a program with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Clears a method name left by an earlier request, which would otherwise replace GET.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps the pointer and does not copy the bytes, so `body` must live until the transfer
    // ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // Other methods go out as a POST with the name replaced, so PUT carries its body the same way.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_));
  }
  const CURLcode rc = curl_easy_perform(h);
  // Covers failed transfers only; a 404 or 503 is returned as a reply with that status.
  if (rc != CURLE_OK) return Fail(method + " " + url + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace bench
