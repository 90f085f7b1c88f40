// One libcurl easy handle, kept for the life of the object, so that its
// requests reuse one keep-alive connection: the bare HTTP round trip that the
// benchmarks compare the driver with.
#pragma once

#include <chrono>
#include <string>

#include "driversdk/error.hpp"

namespace bench {

struct HttpReply {
  long status = 0;
  std::string body;
};

class CurlSession {
 public:
  CurlSession();
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // `method` is GET, PUT or POST; a body is sent as application/json.
  driversdk::Result<HttpReply> Request(
      const std::string& method, const std::string& url, const std::string& body = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  void* handle_;   // CURL*, kept out of the header
  void* headers_;  // curl_slist*
};

}  // namespace bench
