#pragma once
// Addresses that may carry credentials: the service's, the proxies', the agent repositories'. One
// reading of them serves every place that must tell whether an address holds a password, where
// it connects to, and what of it may be printed. URLs are read by libcurl's URL parser; Git's
// scp-like form (user@host:path), which libcurl refuses, is split by one rule. What starts with a
// scheme and a colon is a URL, as libcurl decides, never the scp-like form.

#include <optional>
#include <string>
#include <string_view>

namespace orvel::net {

struct Address {
  std::string scheme;  // lower case; "ssh" for the scp-like form
  std::string user;    // as written, percent-encoding included; "" when none
  std::string password;
  bool hasPassword = false;  // a password is written, even an empty one ("user:@host")
  std::string host;          // without the brackets of an IPv6 literal
  std::string port;          // the scheme's default when the address names none
  bool ipLiteral = false;
  bool scpLike = false;
};

enum class AddressForm {
  Url,        // an absolute URL
  UrlOrHttp,  // one without a scheme is read as http (as proxy variables often are)
  UrlOrScp,   // Git's: a URL, or the scp-like form
};

// The parts of an address, or nothing when it cannot be read as one.
std::optional<Address> splitAddress(std::string_view address, AddressForm form = AddressForm::Url);

// What of an address may be printed: the address as written when it carries no user
// information, or local paths; otherwise the URL without user, password and options, or the
// scp-like form without its password; nothing when it cannot be read, since then nothing tells
// where a credential would end. In Git's forms, one that cannot be read but holds no "@" is
// printed as written.
std::optional<std::string> printableAddress(std::string_view address,
                                            AddressForm form = AddressForm::UrlOrScp);

// The fixed mark printed instead of an address that cannot be read.
inline constexpr std::string_view kUnreadableAddress =
    "(an address that cannot be read, not shown)";

// printableAddress, or the fixed mark.
std::string shownAddress(std::string_view address, AddressForm form = AddressForm::UrlOrScp);

// text with the user information of every URL it quotes removed, as a library's message may
// quote the address it was given. The user information ends at the last "@" of the authority,
// so a password holding "@" goes whole.
std::string withoutCredentialsIn(std::string text);

}  // namespace orvel::net
