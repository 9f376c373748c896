/*
 * Turns the InsecureSkipVerify option into a client kind, printing the skip message first.
 */
#include "models/direct.hpp"

#include "base/console.hpp"

namespace orvel::models {

net::ClientKind chooseDirectClient(const RunParams& params, std::string_view skipMessage) {
  // A null pointer, the option left unset, counts as off.
  if (params.InsecureSkipVerify != nullptr && *params.InsecureSkipVerify) {
    base::printLine(skipMessage);
    return net::ClientKind::SkipTls;
  }
  return net::ClientKind::Direct;
}

}  // namespace orvel::models
