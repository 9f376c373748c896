/*
 * Loads, stores and uses the enrolled system record. Loading runs from the current user's home
 * directory to the YAML file and then to the parsed keys, and stops at the first failure. Writing
 * serialises the record and hands it to a change list. Sealing relies on the public key that
 * loadKeys parsed, while opening starts from the private key's text.
 */
#include "models/system.hpp"

#include "base/changes.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/user.hpp"
#include "codec/yaml.hpp"
#include "models/verification.hpp"

namespace orvel::models {

std::string systemFilePath(const std::string& home) {
  return base::joinPath({home, ".orvel/cfg.yaml"});
}

Result<std::shared_ptr<SystemConfiguration>> LoadSystem() {
  auto user = base::currentUser();
  if (!user) return Error::wrap("error retrieving current user", user.error());
  auto system = readSystemFile(systemFilePath(user->home));
  if (!system) return system.error();
  // A record whose keys do not parse is not handed out, so callers of LoadSystem can seal with it
  // straight away.
  if (auto st = (*system)->loadKeys(); !st) return st.error();
  return system;
}

Result<std::shared_ptr<SystemConfiguration>> readSystemFile(const std::string& path) {
  // The limit is 1 << 20, that is 1,048,576 bytes.
  auto text = base::readRegularFile(path, kMaxSystemFileBytes);
  if (!text) return Error::wrap("error opening configuration file " + path, text.error());
  auto system = std::make_shared<SystemConfiguration>();
  // The decoder's own message is not passed on: the file may hold the private key.
  if (auto st = codec::readYaml(*text, *system); !st) {
    return Error("error reading configuration file " + path);
  }
  return system;
}

// Parses the public key first and stores each key as soon as it parses, so a failure on the
// private key leaves publicKey already set.
Status SystemConfiguration::loadKeys() {
  if (PublicKey.empty()) return Error("PublicKey was not loaded");
  auto pub = parsePublicKeyPem(PublicKey);
  if (!pub) return pub.error();
  publicKey = *pub;
  if (PrivateKey.empty()) return Error("PrivateKey was not loaded");
  auto priv = parsePrivateKeyPem(PrivateKey);
  if (!priv) return priv.error();
  privateKey = *priv;
  return ok();
}

Status SystemConfiguration::WriteToFile(const std::string& configPath) const {
  // This list lives only for the call, so the write does not show up in a caller's report; use the
  // other overload for that.
  base::ChangeList changes(false);
  return WriteToFile(configPath, changes);
}

Status SystemConfiguration::WriteToFile(const std::string& configPath,
                                        base::ChangeList& changes) const {
  const std::string text = codec::writeYaml(*this, codec::YamlLayout::FourSpace);
  // configPath is the directory, unlike the path readSystemFile takes, which names the file
  // itself.
  const std::string path = base::joinPath({configPath, "cfg.yaml"});
  // The record holds the private key and the setup token: the file stays private, and an earlier
  // enrolment survives any failure to write the new one.
  if (auto failure = changes.replaceFile(path, text, 0600, base::ExistingMode::Reset)) {
    // The stage only selects the message: failing to open the file reads differently from a later
    // failure, and the cause is kept in both.
    if (failure->stage == base::WriteStage::Open) {
      return Error::wrap("error creating cfg.yaml file", failure->cause);
    }
    return Error::wrap("error writing configuration to file", failure->cause);
  }
  return ok();
}

Result<std::string> SystemConfiguration::Encrypt(std::string_view data) const {
  // Needs loadKeys to have run: a record straight from readSystemFile has only the key's text.
  return encryptBlock(publicKey, data);
}

Result<std::string> SystemConfiguration::EncryptString(std::string_view data) const {
  return encryptEnvelope(publicKey, data);
}

Result<std::string> SystemConfiguration::Decrypt(std::string_view data) const {
  // Parsed again on each call, so opening also works on a record whose loadKeys was never called.
  auto key = parsePrivateKeyPem(PrivateKey);
  if (!key) return key.error();
  return decryptBlock(*key, data);
}

Result<std::string> SystemConfiguration::DecryptString(std::string_view data) const {
  return decryptEnvelope(PrivateKey, data);
}

Result<std::string> SystemConfiguration::PrepareForVerification() const {
  // Filled by position, so the order must follow the members of VerificationData: four of these
  // are strings, and swapping two would still compile. EncryptObject then writes it as JSON and
  // seals it, which needs the parsed public key.
  VerificationData data{UUID, Fleet, MqttID, Token, Version, std::nullopt};
  return EncryptObject(data);
}

}  // namespace orvel::models
