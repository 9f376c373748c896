#pragma once
// A text the service publishes for this tool (its help and legal notes).

#include <string>

#include "codec/schema.hpp"

namespace orvel::models {

struct DisplayText {
  std::string Namespace;
  std::string Application;
  std::string Identifier;
  std::string Value;
};

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::DisplayText> {
  static constexpr auto fields() {
    using R = orvel::models::DisplayText;
    return std::make_tuple(codec::field(&R::Namespace, "namespace", ""),
                           codec::field(&R::Application, "application", ""),
                           codec::field(&R::Identifier, "identifier", "", codec::kOmitEmptyJson),
                           codec::field(&R::Value, "Value", ""));
  }
};
