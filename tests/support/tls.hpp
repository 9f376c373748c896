#pragma once
// Throwaway TLS identities for the tests' own servers.

#include <string>

namespace orvel::testing {

struct TlsIdentity {
  std::string certificate;  // PEM file paths
  std::string key;
};

// A self-signed certificate for 127.0.0.1 in dir, made with the openssl program; nothing trusts it.
TlsIdentity makeSelfSignedIdentity(const std::string& dir);

}  // namespace orvel::testing
