/*
 * Runs one blocking libcurl transfer per perform() call and turns its outcome into a Response or
 * an Error. perform() refuses bad header lines, sets the options on a fresh handle and hands the
 * callbacks an Exchange on its own stack. A callback can end the transfer only through its return
 * value, so it first sets a flag in the Exchange; perform() reads those flags afterwards to tell
 * its own stops from libcurl's failures. An HTTP error status such as 404 is still a Response, not
 * an Error.
 */
#include "velmora/http/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace velmora::http {
namespace {

void ensure_global_init() {
  // Threads that arrive together wait until the first has finished the global set-up, so no handle
  // is made before it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HandleFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Handle = std::unique_ptr<CURL, HandleFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// Appends every line to one list; false when libcurl has no memory for it.
bool build_list(List& list, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // libcurl copies the line and returns the list's head. On failure it returns null and leaves
    // the old list alone, which the List still owns and frees.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    // For a list that already has entries, grown is the same head as before. Without the release
    // above, reset would free the very list it takes over.
    list.reset(grown);
  }
  return true;
}

// What the callbacks of one transfer share.
struct Exchange {
  // Borrowed from perform()'s caller; it stays valid because perform() returns only after the
  // transfer has ended.
  const Request* request = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool too_large = false;
  bool stopped = false;
  // Set at the first body write, so that on_head runs at most once.
  bool head_seen = false;
  // Empty until a progress call first sees that the connection is ready; response_timeout is
  // measured from here.
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  bool response_late = false;
};

// The Location header of the response whose head has just arrived, made absolute against the address asked for.
// (libcurl reports its own redirect address only once the response has ended.)
std::string head_redirect_url(CURL* handle) {
  curl_header* location = nullptr;
  char* base = nullptr;
  // Index 0 with request -1 asks for the first Location line of the latest request, so after
  // followed redirects an earlier hop's header is not used. Both results belong to the handle and
  // are not freed here.
  if (curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK ||
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &base) != CURLE_OK || base == nullptr) {
    return {};
  }
  std::string resolved;
  CURLU* url = curl_url();
  char* full = nullptr;
  // Setting a second URL on a handle that already holds one resolves it against the first: with a
  // base path of /a/b, a Location of c gives /a/c. The flags also let through schemes libcurl
  // cannot fetch and addresses with spaces, as the result is only reported here.
  if (url != nullptr && curl_url_set(url, CURLUPART_URL, base, 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location->value, CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    resolved = full;
  }
  // The text has been copied into resolved by now. Both calls accept null, so the failure paths
  // need no cleanup of their own.
  curl_free(full);
  curl_url_cleanup(url);
  return resolved;
}

// Any return value other than the number of bytes offered makes libcurl fail the transfer, so each
// refusal sets its flag first and then returns 0. on_head is asked before the first chunk reaches
// on_body or the kept body.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (!x->head_seen) {
    x->head_seen = true;
    if (x->request->on_head) {
      Head head;
      curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &head.status);
      head.redirect_url = head_redirect_url(x->handle);
      if (!x->request->on_head(head)) {
        x->stopped = true;
        return 0;  // ends the transfer
      }
    }
  }
  if (x->request->on_body) {
    if (!x->request->on_body(std::string_view(data, bytes))) {
      x->stopped = true;
      return 0;
    }
    return bytes;
  }
  // A body of exactly max_body bytes is accepted. With a limit of 10 and 8 bytes held, a chunk of
  // 3 makes 11 and ends the transfer, and nothing of that chunk is kept.
  if (x->body.size() + bytes > x->request->max_body) {
    x->too_large = true;
    return 0;
  }
  x->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // Called without a check, because perform() installs this callback only when on_header_line is
  // set.
  x->request->on_header_line(std::string_view(data, size * count));
  return size * count;
}

// A nonzero return makes libcurl abort the transfer. The byte counts are not used; the call serves
// only as a regular tick for keep_going and the response limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->request->keep_going && !x->request->keep_going()) {
    x->stopped = true;
    return 1;
  }
  if (x->request->response_timeout) {
    // The response limit counts from the moment the request went out.
    if (!x->sent_at) {
      // The pretransfer time stays zero while the connection is being set up. The first tick that
      // finds it set starts the clock, so the limit can begin late by up to the gap between two
      // ticks.
      curl_off_t pretransfer = 0;
      if (curl_easy_getinfo(x->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0) {
        x->sent_at = std::chrono::steady_clock::now();
      }
    } else if (std::chrono::steady_clock::now() - *x->sent_at > *x->request->response_timeout) {
      x->response_late = true;
      return 1;
    }
  }
  return 0;
}

bool holds_line_break(const std::string& line) {
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it.
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

Error error_of(ErrorKind kind, std::string message, long status = 0, int curl_code = 0) {
  return Error{kind, std::move(message), status, curl_code};
}

// A refusal sets no flag in the Exchange, so perform() reports it as kTransfer with this
// certificate code.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* request = static_cast<const Request*>(user);
  return request->configure_tls(ssl_ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

// Only parses the text; nothing is resolved or sent. With no flags given, an address without a
// scheme, or with one libcurl does not support, is refused.
Result<void, std::string> check_url(const std::string& url) {
  ensure_global_init();
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return err(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return err(std::string(curl_url_strerror(code)));
  return {};
}

Result<Response, Error> perform(const Request& request) {
  for (const std::string& line : request.headers) {
    if (holds_line_break(line)) return err(error_of(ErrorKind::kBadHeader, "a header line holds a line break"));
  }
  ensure_global_init();
  Handle handle(curl_easy_init());
  if (!handle) return err(error_of(ErrorKind::kCannotStart, "cannot start a transfer"));
  CURL* c = handle.get();
  // libcurl keeps pointers to these lists instead of copying them, so they have to live until
  // curl_easy_perform has returned.
  List headers;
  List connect_to;
  if (!build_list(headers, request.headers) || !build_list(connect_to, request.connect_to)) {
    return err(error_of(ErrorKind::kCannotStart, "cannot start a transfer"));
  }
  Exchange x;
  x.request = &request;
  x.handle = c;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, request.verify_certificates ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, request.verify_certificates ? 2L : 0L);
  if (request.configure_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    // The cast is only there to fit the option's untyped pointer; on_ssl_context reads it back as
    // const.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<Request*>(&request));
    // The hook puts the trust store in place: libcurl neither loads its default bundle into the context (a cost
    // on every connection) nor keeps and shares a cached store of its own.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // Clears libcurl's built-in default locations only when the caller names no file; a given
    // ca_file is still set below, next to the hook.
    if (request.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
  }
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.decode_content) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.http_1_1_only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);

  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  if (request.body) {
    // The explicit size lets the body hold NUL bytes. libcurl does not copy the data, so it reads
    // from the caller's request during the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->c_str());
    // POSTFIELDS alone would send POST. This replaces the method word, so a body with an empty
    // method goes out as GET.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Zero and negative values both turn following off; a negative one never reaches libcurl, where
  // -1 would mean no limit.
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
    if (!request.redirect_protocols.empty()) {
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
    }
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }

  if (request.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, request.proxy->url.c_str());
    if (!request.proxy->url.empty()) {
      curl_easy_setopt(c, CURLOPT_NOPROXY, "");
      // A password without a username is not used.
      if (!request.proxy->username.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, request.proxy->username.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, request.proxy->password.c_str());
      }
    }
  }

  if (request.timeout) {
    // libcurl reads 0 as no limit, so a zero or negative timeout becomes 1 ms and still ends the
    // transfer.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(request.timeout->count(), 1)));
  }
  if (request.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout->count()));
  }
  if (request.stall_timeout) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.stall_bytes_per_second);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  if (request.on_header_line) {
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  }
  if (request.keep_going || request.response_timeout) {
    // Progress calls are off by default in libcurl; without this, neither keep_going nor
    // response_timeout would be looked at.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  }

  const CURLcode code = curl_easy_perform(c);
  Response response;
  // Read before the outcome is judged, so that errors carry the status too; it stays 0 when no
  // response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (x.too_large) return err(error_of(ErrorKind::kTooLarge, "the response is too large", response.status));
  if (code != CURLE_OK) {
    // Our own stops reach here as libcurl's general write or abort codes, so the flags have to be
    // looked at before the code is reported as a transfer failure.
    if (x.stopped) return err(error_of(ErrorKind::kStopped, curl_easy_strerror(code), response.status));
    if (x.response_late) {
      return err(error_of(ErrorKind::kResponseLate, "no complete response within the time limit", response.status));
    }
    return err(error_of(ErrorKind::kTransfer, curl_easy_strerror(code), response.status, static_cast<int>(code)));
  }
  // Null unless the response names a redirect that was not followed. The text belongs to the
  // handle, which is freed on return, so it is copied.
  char* redirect = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    response.redirect_url = redirect;
  }
  response.body = std::move(x.body);
  return response;
}

}  // namespace velmora::http
