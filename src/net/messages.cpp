/*
 * Words the failures of a transfer and formats the values that go into such messages.
 * transportError cleans the cause in stages, proxy settings first, then credentials in general,
 * then those of the requested address, and only then joins it to the method and the shown address.
 * No state is kept between calls. trim hands back a view into its argument, so the characters
 * behind it must outlive the result.
 */
#include "net/messages.hpp"

#include <utility>

#include "base/text.hpp"
#include "net/address.hpp"
#include "net/proxy.hpp"

namespace orvel::net::detail {

std::string toLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string methodForMessage(std::string_view method) {
  std::string out = toLower(std::string(method));
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Error transportError(std::string_view method, std::string_view url, std::string text) {
  // libcurl's own text may quote the address, or a piece of it, and the proxy it was given
  // (whole, when it could not read it).
  text = withoutProxySettings(std::move(text), proxyVariables());
  text = withoutCredentialsIn(std::move(text));
  if (auto parts = splitAddress(url); parts && parts->hasPassword) {
    // The pair goes before the bare password: with the password replaced first, "user:password"
    // would no longer match and the user name would stay in the text.
    text = base::redactSecret(std::move(text), parts->user + ":" + parts->password, "***");
    text = base::redactSecret(std::move(text), parts->password, "***");
  }
  return Error(methodForMessage(method) + " \"" + shownAddress(url, AddressForm::Url) +
               "\": " + text);
}

std::string sizeText(uint64_t bytes) {
  constexpr std::pair<uint64_t, const char*> kUnits[] = {
      {uint64_t{1} << 30, " GiB"}, {uint64_t{1} << 20, " MiB"}, {uint64_t{1} << 10, " KiB"}};
  for (const auto& [unit, name] : kUnits) {
    // Only an exact multiple takes a unit, the largest that fits: 65536 gives "64 KiB", while 1536
    // stays "1536 bytes" and 0 gives "0 bytes".
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + name;
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace orvel::net::detail
