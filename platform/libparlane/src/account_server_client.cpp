#include "parlane_core/account_server_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "parlane_core/core.hpp"
#include "service/config/config.hpp"

namespace velmora::platform::parlane {

namespace {

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

int give_up_on_stop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return Core::instance().workers.stopping() ? 1 : 0;
}

void curl_ready() {
  static std::once_flag ready;
  std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

velmora::Result<AccountServerAnswer, std::string> account_server_request(const std::string& method,
                                                                          const std::string& url,
                                                                          const std::optional<std::string>& body) {
  if (!(url.starts_with("http://") || url.starts_with("https://"))) {
    return velmora::err(std::string("the account server's address is not an http or https address"));
  }
  curl_ready();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return velmora::err(std::string("no HTTP client"));
  AccountServerAnswer answer;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  use_configured_proxy(curl);
  give_up_when_core_stops(curl);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode done = curl_easy_perform(curl);
  if (done == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (done != CURLE_OK) return velmora::err(std::string(curl_easy_strerror(done)));
  return answer;
}

void use_configured_proxy(void* curl_handle) {
  CURL* curl = static_cast<CURL*>(curl_handle);
  const auto socks = service::config::Config::get_socks();
  if (!socks || socks->proxy.empty()) return;
  const std::string address =
      socks->proxy.find("://") == std::string::npos ? "socks5h://" + socks->proxy : socks->proxy;
  curl_easy_setopt(curl, CURLOPT_PROXY, address.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // the setting wins over a no_proxy of the environment
  if (!socks->username.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, socks->username.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, socks->password.c_str());
  }
}

void give_up_when_core_stops(void* curl_handle) {
  CURL* curl = static_cast<CURL*>(curl_handle);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, give_up_on_stop);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

std::string query_escape(const std::string& text) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace velmora::platform::parlane
