// The HTTP side of a Client: one libcurl handle kept for the client's life, so that requests
// reuse the connection where the server keeps it open; basic authentication; TLS
// verification unless the account turns it off; bounded answers; the account's stop flag
// looked at every 50 ms while a request waits for the server.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dav/dav.h"

namespace dav {

struct HttpRequest {
    std::string method;
    std::string url;  // whole
    std::vector<std::string> headers;
    std::string body;
    bool followRedirects = false;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::string etag;
    std::string effectiveUrl;  // after redirects
};

// The password in `path`, without a final line end: the file must be a regular file that
// neither its group nor others may read or write (mode 0600 or stricter).
Result ReadSecret(const std::string& path, std::string* secret);

class Http {
  public:
    static Result Create(const Account& account, std::unique_ptr<Http>* http);
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // Sends the request. A result that is not ok() means there was no usable answer (the
    // host could not be reached, the answer was too big, the stop flag was set:
    // DAV_E_CANCELLED); HTTP error statuses are for the caller to judge.
    Result Send(const HttpRequest& request, HttpResponse* response);

    // "scheme://host[:port]" of the account's URL, and `href` made whole against it.
    std::string Resolve(const std::string& href) const;
    const std::string& user() const { return user_; }
    const std::string& accountUrl() const { return accountUrl_; }

  private:
    Http() = default;

    bool Stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }
    // Runs the transfer set up on curl_ to its end, or until the stop flag is set.
    CURLcode Perform();

    CURL* curl_ = nullptr;
    // The transfer runs on a multi handle of its own (kept with curl_, which keeps the
    // connections it holds) so that a wait for the server can look at the stop flag.
    CURLM* multi_ = nullptr;
    const std::atomic<bool>* stop_ = nullptr;  // set by another thread, read here
    std::string accountUrl_;
    std::string origin_;  // scheme://host[:port]
    std::string user_;
    std::string secret_;
    // Written by curl during Send, on the calling thread.
    std::string* body_ = nullptr;
    std::string* etag_ = nullptr;
    bool tooBig_ = false;
    char error_[CURL_ERROR_SIZE] = {};

    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
};

// The reason in words for an answer with HTTP error `status` to `method` on `url`, with the
// conditions a DAV:error body named.
Result StatusResult(const Http& http, const std::string& method, const std::string& url,
                    const HttpResponse& response);

}  // namespace dav
