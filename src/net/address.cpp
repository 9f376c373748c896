#include "net/address.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include "base/owned.hpp"

namespace orvel::net {
namespace {

using UrlHandle = base::Owned<CURLU, curl_url_cleanup>;

UrlHandle parsedUrl(std::string_view url, AddressForm form) {
  UrlHandle handle(curl_url());
  if (!handle) return handle;
  unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (form == AddressForm::UrlOrHttp) flags |= CURLU_GUESS_SCHEME;
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), flags) != CURLUE_OK) {
    handle.reset();
  }
  return handle;
}

std::optional<std::string> urlPart(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  std::string bare = host.substr(0, host.find('%'));  // an IPv6 zone is not part of the address
  return inet_pton(AF_INET, bare.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

std::string unbracketed(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// As libcurl decides: up to 40 scheme characters and a colon start a URL, slashes or not. So
// "http:/user:pw@host", which libcurl reads, is never taken for Git's scp-like form or a path, and
// neither is "user:pw@host:path", which no reader then accepts.
bool isUrl(std::string_view address) {
  constexpr size_t kMaxSchemeLength = 40;
  const auto isSchemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  size_t length = 0;
  while (length < address.size() && length < kMaxSchemeLength && isSchemeChar(address[length])) {
    ++length;
  }
  return length > 0 && length < address.size() && address[length] == ':';
}

bool mayHoldCredentials(std::string_view address) {
  return address.find('@') != std::string_view::npos;
}

// Git's scp-like form, [user[:password]@]host:path, where no "/" comes before the host's ":".
// The user information ends at the last "@" before the path.
struct ScpParts {
  std::string_view userInfo;  // without the "@"; empty when none
  bool hasUserInfo = false;
  std::string_view host;
  std::string_view rest;  // from the ":" on
};

std::optional<ScpParts> scpParts(std::string_view address) {
  const std::string_view head = address.substr(0, address.find('/'));
  ScpParts parts;
  std::string_view hostAndPath = address;
  if (const size_t at = head.rfind('@'); at != std::string_view::npos) {
    parts.userInfo = address.substr(0, at);
    parts.hasUserInfo = true;
    hostAndPath = address.substr(at + 1);
  }
  const size_t colon = hostAndPath.find(':');
  const size_t slash = hostAndPath.find('/');
  if (colon == std::string_view::npos || colon == 0 || slash < colon) return std::nullopt;
  parts.host = hostAndPath.substr(0, colon);
  parts.rest = hostAndPath.substr(colon);
  return parts;
}

}  // namespace

std::optional<Address> splitAddress(std::string_view text, AddressForm form) {
  if (form == AddressForm::UrlOrScp && !isUrl(text)) {
    const auto scp = scpParts(text);
    if (!scp) return std::nullopt;
    Address address;
    address.scheme = "ssh";
    address.scpLike = true;
    const size_t colon = scp->userInfo.find(':');
    address.user = std::string(scp->userInfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      address.hasPassword = true;
      address.password = std::string(scp->userInfo.substr(colon + 1));
    }
    address.host = unbracketed(std::string(scp->host));
    address.port = "22";
    address.ipLiteral = isIpLiteral(address.host);
    return address;
  }
  UrlHandle handle = parsedUrl(text, form);
  if (!handle) return std::nullopt;
  auto scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  auto host = urlPart(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  Address address;
  address.scheme = lower(*scheme);
  address.host = unbracketed(*host);
  address.port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  address.ipLiteral = isIpLiteral(address.host);
  address.user = urlPart(handle.get(), CURLUPART_USER).value_or("");
  if (auto password = urlPart(handle.get(), CURLUPART_PASSWORD)) {
    address.hasPassword = true;
    address.password = *password;
  }
  return address;
}

std::optional<std::string> printableAddress(std::string_view text, AddressForm form) {
  if (form == AddressForm::UrlOrScp && !isUrl(text)) {
    const auto scp = scpParts(text);
    // A local path names no one; what is neither path nor address may hide a password anywhere.
    if (!scp) {
      if (mayHoldCredentials(text)) return std::nullopt;
      return std::string(text);
    }
    if (!scp->hasUserInfo) return std::string(text);
    const size_t colon = scp->userInfo.find(':');
    if (colon == std::string_view::npos) return std::string(text);
    return std::string(scp->userInfo.substr(0, colon)) + "@" + std::string(scp->host) +
           std::string(scp->rest);
  }
  UrlHandle handle = parsedUrl(text, form);
  if (!handle) {
    // Git's forms that no reader takes (a host and a path, "host:org/x.git") name no one either.
    if (form == AddressForm::UrlOrScp && !mayHoldCredentials(text)) return std::string(text);
    return std::nullopt;
  }
  if (!urlPart(handle.get(), CURLUPART_USER) && !urlPart(handle.get(), CURLUPART_PASSWORD) &&
      !urlPart(handle.get(), CURLUPART_OPTIONS)) {
    return std::string(text);
  }
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_OPTIONS, nullptr, 0);
  return urlPart(handle.get(), CURLUPART_URL);
}

std::string shownAddress(std::string_view address, AddressForm form) {
  return printableAddress(address, form).value_or(std::string(kUnreadableAddress));
}

std::string withoutCredentialsIn(std::string text) {
  const auto isSchemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '.' || c == '-';
  };
  for (size_t mark = text.find("://"); mark != std::string::npos;
       mark = text.find("://", mark + 3)) {
    if (mark == 0 || !isSchemeChar(text[mark - 1])) continue;
    const size_t start = mark + 3;
    // The authority ends where a path, query or fragment starts, or where the quoted address
    // ends in the surrounding text.
    const size_t end = text.find_first_of("/?#\"'<> \t\r\n", start);
    const std::string_view authority =
        std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) text.erase(start, at + 1);
  }
  return text;
}

}  // namespace orvel::net
