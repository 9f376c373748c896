/*
 * Runs openssl once to write a short-lived certificate and its key into the given directory, and
 * returns both paths.
 */
#include "support/tls.hpp"

#include <stdexcept>

#include "support/process.hpp"

namespace orvel::testing {

TlsIdentity makeSelfSignedIdentity(const std::string& dir) {
  TlsIdentity identity{dir + "/server.crt", dir + "/server.key"};
  RunOptions options;
  // The address is listed both as an IP and as a DNS name, for clients that compare either kind.
  // With -nodes the key is unencrypted, so a server loads it without a passphrase.
  options.args = {"req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-days",
                  "2",
                  "-subj",
                  "/CN=127.0.0.1",
                  "-addext",
                  "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1",
                  "-keyout",
                  identity.key,
                  "-out",
                  identity.certificate};
  RunResult r = runProgram("/usr/bin/openssl", options);
  if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return identity;
}

}  // namespace orvel::testing
