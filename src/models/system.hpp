#pragma once
// The enrolled system record, its file cfg.yaml in the system store directory, and the encrypted
// envelope that its key pair seals and opens.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "codec/json.hpp"
#include "codec/schema.hpp"
#include "models/envelope.hpp"

namespace orvel::models {

struct SystemConfiguration {
  std::string UUID;
  std::string Fleet;
  std::string MqttID;
  std::string Token;
  std::string PublicKey;
  std::string PrivateKey;
  int32_t Version = 0;
  std::string Pin;
  std::string TimeStamp;
  std::string Site;
  // Parsed by loadKeys; only a record from LoadSystem has them.
  RsaPublicKey publicKey;
  RsaPrivateKey privateKey;

  Status WriteToFile(const std::string& configPath) const;
  // Through changes: a dry run only reports the file.
  Status WriteToFile(const std::string& configPath, base::ChangeList& changes) const;
  Status loadKeys();

  // The envelope: sealing uses the parsed public key, opening parses the PrivateKey text.
  Result<std::string> Encrypt(std::string_view data) const;
  Result<std::string> EncryptString(std::string_view data) const;
  template <class T>
  Result<std::string> EncryptObject(const T& object) const {
    return EncryptString(codec::writeJson(object));
  }
  Result<std::string> Decrypt(std::string_view data) const;
  Result<std::string> DecryptString(std::string_view data) const;

  Result<std::string> PrepareForVerification() const;
};

// The path of cfg.yaml below a home directory.
std::string systemFilePath(const std::string& home);

Result<std::shared_ptr<SystemConfiguration>> LoadSystem();

// LoadSystem's reading of the file at path, without parsing the keys: the record as stored, or
// LoadSystem's error for an unreadable file or one that is not YAML of the record.
// A record holds two PEM keys and a few short texts, a few KiB: a larger file is not read.
inline constexpr size_t kMaxSystemFileBytes = size_t{1} << 20;
Result<std::shared_ptr<SystemConfiguration>> readSystemFile(const std::string& path);

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::SystemConfiguration> {
  static constexpr auto fields() {
    using R = orvel::models::SystemConfiguration;
    return std::make_tuple(
        codec::field(&R::UUID, "uuid", "uuid"), codec::field(&R::Fleet, "fleet", "fleet"),
        codec::field(&R::MqttID, "client_id", "client_id"),
        codec::field(&R::Token, "password", "token"),
        codec::field(&R::PublicKey, "public_key", "publicKey"),
        codec::field(&R::PrivateKey, "private_key", "privateKey"),
        codec::field(&R::Version, "version", "version"), codec::field(&R::Pin, "pin", ""),
        codec::field(&R::TimeStamp, "timestamp", "timestamp"),
        codec::field(&R::Site, "Site", "site"));
  }
};
