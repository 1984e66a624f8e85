/*
 * Sends HTTP requests for one DAV account through one curl easy handle, driven by a multi handle
 * of its own. Create checks that the account URL has an http(s) origin, reads the password with
 * ReadSecret and sets up the handle once. Send then sets the per-request options, points the
 * header and body callbacks at the caller's response, runs Perform and clears those pointers
 * again, so body_, etag_, tooBig_ and error_ hold one request at a time. Perform waits in steps of
 * kStopCheckMs so that the stop flag is seen while the server is slow. StatusResult turns an HTTP
 * error answer into a Result in words, using the DAV:error conditions in its body.
 */
#include "http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "multistatus.h"
#include "win/debug.h"

namespace dav {

namespace {

// The largest password file accepted; ReadSecret asks for one byte more, so a read of 4097 bytes
// shows the file is too long.
constexpr size_t kMaxSecret = 4096;
// How long a wait for the server goes without a look at the stop flag.
constexpr int kStopCheckMs = 50;

// call_once makes curl_global_init run once per process, even when several threads create an Http
// at the same time.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Only the permission bits are printed, e.g. st_mode 0100640 gives "0640"; four octal digits and
// the terminator fit in text[8].
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

void Trace(const std::string& what, com::HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    win::OutputDebugString("dav: " + what + " (" + code + ")\n");
}

// Each failure passes through here, so it is traced once; status stays 0 when there was no HTTP
// answer.
Result Failure(com::HRESULT hr, std::string reason, long status = 0) {
    Trace(reason, hr);
    return {hr, status, std::move(reason)};
}

// The origin (scheme://host[:port]) of `url`, or empty when it is not an http(s) URL.
std::string OriginOf(const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, 0) != CURLUE_OK) {
            if (part == CURLUPART_PORT) continue;  // the scheme's own port
            return {};
        }
        origin += part == CURLUPART_SCHEME ? std::string(text) + "://"
                  : part == CURLUPART_PORT ? ":" + std::string(text)
                                           : std::string(text);
        curl_free(text);
    }
    return origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0 ? origin : "";
}

}  // namespace

Result ReadSecret(const std::string& path, std::string* secret) {
    // O_NOFOLLOW refuses a symbolic link as the last path part, and fstat on this descriptor
    // checks the very file that is then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return Failure(DAV_E_SECRET,
                       "cannot read the secret file " + path + ": " + std::strerror(errno));
    struct stat info {};
    std::string text;
    Result result;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result = Failure(DAV_E_SECRET, "the secret file " + path + " is not a regular file");
    } else if ((info.st_mode & 077) != 0) {
        result =
            Failure(DAV_E_SECRET, "the secret file " + path + " has mode " + Octal(info.st_mode) +
                                      ": others than its owner may use it; it must be 0600");
    } else {
        char buffer[kMaxSecret + 1];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 || static_cast<size_t>(got) > kMaxSecret)
            result = Failure(DAV_E_SECRET, "the secret file " + path +
                                               " cannot be read or is "
                                               "longer than " +
                                               std::to_string(kMaxSecret) + " bytes");
        else
            text.assign(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!result.ok()) return result;
    // Only line ends are stripped: "pw\r\n" becomes "pw", while spaces stay part of the password.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // A file holding only line ends counts as empty.
    if (text.empty()) return Failure(DAV_E_SECRET, "the secret file " + path + " is empty");
    *secret = std::move(text);
    return {};
}

Result Http::Create(const Account& account, std::unique_ptr<Http>* http) {
    GlobalInit();
    std::unique_ptr<Http> created(new Http());
    // The URL is checked before the secret file is touched, so a bad URL fails without reading it.
    created->origin_ = OriginOf(account.url);
    if (created->origin_.empty())
        return Failure(com::E_INVALIDARG, "not an http or https URL: " + account.url);
    Result result = ReadSecret(account.secretFile, &created->secret_);
    if (!result.ok()) return result;
    created->accountUrl_ = account.url;
    created->user_ = account.user;
    created->stop_ = account.stop;
    // On any early return below, `created` is destroyed and its destructor frees whichever handles
    // were made.
    CURL* curl = created->curl_ = curl_easy_init();
    created->multi_ = curl_multi_init();
    if (curl == nullptr || created->multi_ == nullptr)
        return Failure(com::E_OUTOFMEMORY, "cannot make an HTTP handle");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // A redirected PROPFIND keeps its method and body (curl would turn a redirected POST-like
    // request into a GET).
    curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, created->user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, created->secret_.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, account.verifyTls ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, account.verifyTls ? 2L : 0L);
    if (!account.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, account.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, account.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, account.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    // An empty string asks for every encoding curl supports, and curl decodes the answer before
    // OnBody sees it.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, created->error_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Http::OnBody);
    // The raw pointer stays valid after the move to *http, because only the unique_ptr moves, not
    // the object.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, created.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Http::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, created.get());
    *http = std::move(created);
    return {};
}

Http::~Http() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the connections it kept
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    // The password is overwritten before its memory is released.
    std::fill(secret_.begin(), secret_.end(), '\0');
}

size_t Http::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* http = static_cast<Http*>(self);
    size_t bytes = size * count;
    // The bound is the default XmlLimits byte limit, the same one the XML readers apply to the
    // body.
    if (http->body_->size() + bytes > XmlLimits{}.maxBytes) {
        http->tooBig_ = true;
        // tooBig_ lets Send report the size rather than curl's generic write error.
        return 0;  // curl stops with a write error
    }
    http->body_->append(data, bytes);
    return bytes;
}

size_t Http::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* http = static_cast<Http*>(self);
    size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // A status line starts each answer's headers, so after a redirect only the final answer's ETag
    // is kept.
    if (line.rfind("HTTP/", 0) == 0) {
        http->etag_->clear();  // the headers of a new answer (after a redirect)
    } else if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
        // "ETag:  \"abc\"" gives "\"abc\"", quotes kept; a bare "etag:" is skipped by the size
        // check.
        size_t start = line.find_first_not_of(" \t", 5);
        http->etag_->assign(start == std::string::npos ? "" : line.substr(start));
    }
    return bytes;
}

std::string Http::Resolve(const std::string& href) const {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, accountUrl_.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, href.c_str(), 0) != CURLUE_OK)
        return {};
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return {};
    std::string whole = text;
    curl_free(text);
    return whole;
}

CURLcode Http::Perform() {
    // The easy handle is added for each call and removed at the end, so the next Send can add it
    // again.
    CURLMcode step = curl_multi_add_handle(multi_, curl_);
    CURLcode rc = CURLE_OK;
    int running = 1;
    while (step == CURLM_OK) {
        step = curl_multi_perform(multi_, &running);
        if (step != CURLM_OK) break;
        // No transfer left running means this one ended; its message carries the result.
        if (running == 0) {
            int left = 0;
            CURLMsg* done = curl_multi_info_read(multi_, &left);
            rc = done != nullptr && done->msg == CURLMSG_DONE ? done->data.result
                                                              : CURLE_GOT_NOTHING;
            break;
        }
        // Stopped: removing the handle below breaks the transfer off, with the code curl
        // gives a transfer that its caller ended.
        if (Stopped()) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Blocks until there is activity or at most kStopCheckMs, then the loop looks at the stop
        // flag again.
        step = curl_multi_poll(multi_, nullptr, 0, kStopCheckMs, nullptr);
    }
    // A multi-handle error replaces rc, with its text in error_, so Send reports it as
    // unreachable.
    if (step != CURLM_OK) {
        std::snprintf(error_, sizeof error_, "%s", curl_multi_strerror(step));
        rc = CURLE_FAILED_INIT;
    }
    curl_multi_remove_handle(multi_, curl_);
    return rc;
}

Result Http::Send(const HttpRequest& request, HttpResponse* response) {
    *response = {};
    if (Stopped())
        return Failure(DAV_E_CANCELLED, request.method + " " + request.url + ": stopped");
    // The password goes to this server only: an href the server gave that leads elsewhere
    // is not followed.
    if (request.url.rfind(origin_ + "/", 0) != 0 && request.url != origin_)
        return Failure(DAV_E_BAD_ANSWER, "refusing " + request.url + ": it is not on " + origin_);
    std::unique_ptr<curl_slist, SlistFree> headers;
    // A header whose append fails is left out. On success the list is released before reset,
    // because the returned list begins with the one already held.
    auto add = [&headers](const std::string& header) {
        curl_slist* list = curl_slist_append(headers.get(), header.c_str());
        if (list != nullptr) {
            (void)headers.release();
            headers.reset(list);
        }
    };
    for (const std::string& header : request.headers)
        add(header);
    // An empty "Expect:" removes the Expect: 100-continue header curl may add; an empty
    // Content-Type removes the one it adds for a body.
    add("Expect:");
    if (request.body.empty()) add("Content-Type:");
    body_ = &response->body;
    etag_ = &response->etag;
    tooBig_ = false;
    error_[0] = '\0';
    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // curl reads the body from request.body during Perform; the explicit size lets a body of zero
    // bytes be sent as such.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    CURLcode rc = Perform();
    // The handle keeps no pointer into headers, which is freed on return, or into the request
    // body.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
    body_ = nullptr;
    etag_ = nullptr;
    // Cancellation is tested first, then tooBig_, because OnBody's refusal also shows up as a
    // failing rc.
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return Failure(DAV_E_CANCELLED,
                       request.method + " " + request.url + ": stopped before its answer came");
    if (tooBig_)
        return Failure(DAV_E_BAD_ANSWER, "the answer to " + request.method + " " + request.url +
                                             " is larger than " +
                                             std::to_string(XmlLimits{}.maxBytes) + " bytes");
    if (rc != CURLE_OK) {
        // curl's detailed text in error_ is preferred over the generic text for the code.
        std::string why = error_[0] != '\0' ? error_ : curl_easy_strerror(rc);
        return Failure(DAV_E_UNREACHABLE, "cannot reach " + request.url + ": " + why);
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response->status);
    char* effective = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
    response->effectiveUrl = effective != nullptr ? effective : request.url;
    // An HTTP error status is still ok() here; callers judge it, often with StatusResult.
    return {com::S_OK, response->status, {}};
}

Result StatusResult(const Http& http, const std::string& method, const std::string& url,
                    const HttpResponse& response) {
    long status = response.status;
    std::vector<std::string> conditions =
        ReadErrorConditions(response.body.data(), response.body.size());
    for (const std::string& condition : conditions) {
        // Only a 403 naming valid-sync-token gets its own code, so callers can tell an expired
        // token from a refusal.
        if (status == 403 && condition == "valid-sync-token")
            return Failure(DAV_E_INVALID_SYNC_TOKEN,
                           "the server no longer knows the sync token of " + url +
                               " (403 Forbidden, valid-sync-token)",
                           status);
    }
    std::string words;
    switch (status) {
        case 401:
            words = "the server did not accept user '" + http.user() + "' for " + method + " " +
                    url + " (401 Unauthorized)";
            break;
        case 403:
            words = "user '" + http.user() + "' may not " + method + " " + url + " (403 Forbidden)";
            break;
        case 404:
            words = url + " does not exist (404 Not Found)";
            break;
        case 409:
            words = method + " " + url + " conflicts with what the server holds (409 Conflict)";
            break;
        case 412:
            words = url +
                    " is not as expected: someone else changed or made it (412 "
                    "Precondition Failed)";
            break;
        default:
            words = "the server answered " + std::to_string(status) + " to " + method + " " + url;
    }
    // Conditions from the body are appended, e.g. "… (409 Conflict): no-conflicting-lock".
    for (size_t i = 0; i < conditions.size(); ++i)
        words += (i == 0 ? ": " : ", ") + conditions[i];
    return Failure(DAV_E_HTTP(status), words, status);
}

}  // namespace dav
