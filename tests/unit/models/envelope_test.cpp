#include "models/envelope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/thread_limit.hpp"

namespace orvel::models {
namespace {

using orvel::testing::readText;
using orvel::testing::RunOptions;
using orvel::testing::runProgram;
using orvel::testing::TempDir;
using orvel::testing::writeText;

constexpr std::string_view kDecryptPrefix = "error decrypting data - ";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Every byte value, so that a text-only path (a stray NUL or sign extension) shows up.
std::string binaryText(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + 3) % 256);
  return text;
}

std::string findOpenssl() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Runs the openssl command; fails the test with its error output when it does not succeed.
std::string openssl(const std::vector<std::string>& args) {
  static const std::string program = findOpenssl();
  if (program.empty()) {
    ADD_FAILURE() << "openssl command not found";
    return {};
  }
  RunOptions options;
  options.args = args;
  auto result = runProgram(program, options);
  EXPECT_EQ(result.status, 0) << "openssl " << args.front() << ": " << result.err;
  return result.out;
}

class EnvelopeTest : public ::testing::Test {
 protected:
  // Key generation is slow under the sanitizers: one pair for the suite, one for "another system".
  static void SetUpTestSuite() {
    auto pair = generateKeyPair();
    ASSERT_TRUE(pair) << pair.error().message();
    publicPem_ = new std::string(pair->first);
    privatePem_ = new std::string(pair->second);
    auto other = generateKeyPair();
    ASSERT_TRUE(other) << other.error().message();
    otherPublicPem_ = new std::string(other->first);
  }
  static void TearDownTestSuite() {
    delete publicPem_;
    delete privatePem_;
    delete otherPublicPem_;
  }

  static const std::string& publicPem() { return *publicPem_; }
  static const std::string& privatePem() { return *privatePem_; }

  static RsaPublicKey publicKey(const std::string& pem = *publicPem_) {
    auto key = parsePublicKeyPem(pem);
    EXPECT_TRUE(key) << key.error().message();
    return key ? *key : RsaPublicKey();
  }
  static RsaPrivateKey privateKey() {
    auto key = parsePrivateKeyPem(*privatePem_);
    EXPECT_TRUE(key) << key.error().message();
    return key ? *key : RsaPrivateKey();
  }
  static std::string seal(std::string_view plaintext) {
    auto envelope = encryptEnvelope(publicKey(), plaintext);
    EXPECT_TRUE(envelope) << envelope.error().message();
    return envelope ? *envelope : std::string();
  }

  static std::string* publicPem_;
  static std::string* privatePem_;
  static std::string* otherPublicPem_;
};

std::string* EnvelopeTest::publicPem_ = nullptr;
std::string* EnvelopeTest::privatePem_ = nullptr;
std::string* EnvelopeTest::otherPublicPem_ = nullptr;

TEST_F(EnvelopeTest, GeneratedKeysHaveTheStoredPemForms) {
  EXPECT_TRUE(startsWith(publicPem(), "-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(startsWith(privatePem(), "-----BEGIN RSA PRIVATE KEY-----\n"));
}

TEST_F(EnvelopeTest, SealsWholeBlocksPerPieceAndOpensToTheSameBytes) {
  const struct {
    std::size_t bytes;
    std::size_t blocks;
  } cases[] = {{0, 1}, {1, 1}, {245, 1}, {246, 2}, {490, 2}, {491, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string plaintext = binaryText(c.bytes);
    const std::string envelope = seal(plaintext);
    ASSERT_EQ(envelope.size(), c.blocks * kEnvelopeBlockChars);
    for (std::size_t b = 0; b < c.blocks; ++b) {
      const std::string_view block =
          std::string_view(envelope).substr(b * kEnvelopeBlockChars, kEnvelopeBlockChars);
      EXPECT_EQ(block.substr(342), "==") << "block " << b;
      EXPECT_EQ(block.substr(0, 342).find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                std::string_view::npos)
          << "block " << b;
    }
    auto opened = decryptEnvelope(privatePem(), envelope);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST_F(EnvelopeTest, CutsByBytesEvenInsideACharacter) {
  // "é" takes bytes 245 and 246: the first piece ends in its lead byte.
  const std::string plaintext = std::string(244, 'a') + "\xC3\xA9" + std::string(54, 'b');
  ASSERT_EQ(plaintext.size(), 300u);
  const std::string envelope = seal(plaintext);
  ASSERT_EQ(envelope.size(), 2 * kEnvelopeBlockChars);

  auto firstPiece = decryptEnvelope(privatePem(), envelope.substr(0, kEnvelopeBlockChars));
  ASSERT_TRUE(firstPiece) << firstPiece.error().message();
  EXPECT_EQ(*firstPiece, plaintext.substr(0, 245));

  auto whole = decryptEnvelope(privatePem(), envelope);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, plaintext);
}

TEST_F(EnvelopeTest, EverySealingDiffersAndOpens) {
  const std::string plaintext = R"({"uuid":"1234","fleet":"north"})";
  const std::string first = seal(plaintext);
  const std::string second = seal(plaintext);
  EXPECT_NE(first, second);
  for (const auto& envelope : {first, second}) {
    auto opened = decryptEnvelope(privatePem(), envelope);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST_F(EnvelopeTest, EmptyEnvelopeOpensWithoutTouchingTheKey) {
  for (const std::string_view key : {std::string_view(), std::string_view("not a key")}) {
    auto opened = decryptEnvelope(key, "");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, "");
  }
  auto opened = decryptEnvelope(RsaPrivateKey(), "");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "");
}

TEST_F(EnvelopeTest, EnvelopeForAnotherKeyFailsToOpen) {
  // Several blocks: with PKCS #1 v1.5 a wrong key passes the padding check now and then by
  // chance; all of them passing is out of reach.
  auto envelope = encryptEnvelope(publicKey(*otherPublicPem_), binaryText(1000));
  ASSERT_TRUE(envelope) << envelope.error().message();
  auto opened = decryptEnvelope(privatePem(), *envelope);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(startsWith(opened.error().message(), kDecryptPrefix)) << opened.error().message();
  EXPECT_GT(opened.error().message().size(), kDecryptPrefix.size());
}

TEST_F(EnvelopeTest, DamagedEnvelopesFailToOpen) {
  const std::string good = seal(binaryText(600));  // three blocks
  auto damaged = [&](std::size_t at, std::string_view with) {
    std::string text = good;
    text.replace(at, with.size(), with);
    return text;
  };
  const struct {
    const char* name;
    std::string envelope;
    std::string expected;  // whole message, or only the prefix when empty
  } cases[] = {
      {"block starts outside the alphabet", damaged(0, "!"), ""},
      {"later block starts outside the alphabet", damaged(2 * kEnvelopeBlockChars, "!"), ""},
      {"stray character mid-block", damaged(kEnvelopeBlockChars + 100, "*"), ""},
      {"altered ciphertext", damaged(kEnvelopeBlockChars + 100, good[444] == 'A' ? "B" : "A"), ""},
      {"padding moved forward", damaged(kEnvelopeBlockChars - 4, "===="), ""},
      {"one character short", good.substr(0, good.size() - 1),
       "error decrypting data - envelope length 1031 is not a multiple of 344"},
      {"one character over", good + "A",
       "error decrypting data - envelope length 1033 is not a multiple of 344"},
      {"shorter than a block", "QUJD",
       "error decrypting data - envelope length 4 is not a multiple of 344"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : {1u, 3u}) {
      auto opened = decryptEnvelope(privatePem(), c.envelope, threads);
      ASSERT_FALSE(opened) << "threads " << threads;
      const std::string& message = opened.error().message();
      if (c.expected.empty()) {
        EXPECT_TRUE(startsWith(message, kDecryptPrefix)) << message;
        EXPECT_GT(message.size(), kDecryptPrefix.size());
      } else {
        EXPECT_EQ(message, c.expected);
      }
    }
  }
}

TEST_F(EnvelopeTest, ManyThreadsOpenTheSameAsOne) {
  const std::string plaintext = binaryText(245 * 40 + 17);
  const std::string envelope = seal(plaintext);
  for (unsigned threads : {1u, 2u, 5u, 0u}) {
    auto opened = decryptEnvelope(privatePem(), envelope, threads);
    ASSERT_TRUE(opened) << "threads " << threads << ": " << opened.error().message();
    EXPECT_EQ(*opened, plaintext) << "threads " << threads;
  }
}

TEST_F(EnvelopeTest, HelpersThatCannotStartLeaveTheirBlocksToTheOthers) {
  const std::string plaintext = binaryText(245 * 40 + 17);
  const std::string envelope = seal(plaintext);
  for (int starts : {0, 1, 3}) {
    testing::ThreadStartsFailAfter failing(starts);
    auto opened = decryptEnvelope(privatePem(), envelope, 8);
    ASSERT_TRUE(opened) << "starts " << starts << ": " << opened.error().message();
    EXPECT_EQ(*opened, plaintext) << "starts " << starts;
  }
  EXPECT_EQ(testing::runWithoutThreads([&]() -> std::string {
              auto opened = decryptEnvelope(privatePem(), envelope, 8);
              if (!opened) return opened.error().message();
              return *opened == plaintext ? "" : "other bytes";
            }),
            "");
}

TEST_F(EnvelopeTest, TheEarliestDamagedBlockDecidesTheErrorWhateverTheThreads) {
  // Block 10 is refused only after the RSA operation; every later block decodes to a number above
  // any modulus and is refused at once, so with several threads those failures come in first.
  std::string envelope = seal(binaryText(245 * 30));
  const std::size_t slow = 10 * kEnvelopeBlockChars + 100;
  envelope[slow] = envelope[slow] == 'A' ? 'B' : 'A';
  for (std::size_t b = 11; b < 30; ++b) {
    envelope.replace(b * kEnvelopeBlockChars, 342, std::string(342, '/'));
  }
  auto sequential = decryptEnvelope(privatePem(), envelope, 1);
  ASSERT_FALSE(sequential);
  auto fast = decryptEnvelope(privatePem(), envelope.substr(11 * kEnvelopeBlockChars), 1);
  ASSERT_FALSE(fast);
  ASSERT_NE(sequential.error().message(), fast.error().message());
  for (unsigned threads : {2u, 4u, 8u}) {
    for (int run = 0; run < 5; ++run) {
      auto opened = decryptEnvelope(privatePem(), envelope, threads);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), sequential.error().message()) << "threads " << threads;
    }
  }
}

TEST_F(EnvelopeTest, MisuseFailsWithoutCrashing) {
  auto tooLong = encryptBlock(publicKey(), std::string(246, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_FALSE(tooLong.error().message().empty());

  auto fromNoPointer = encryptEnvelope(publicKey(), std::string_view());
  ASSERT_TRUE(fromNoPointer) << fromNoPointer.error().message();
  EXPECT_EQ(fromNoPointer->size(), kEnvelopeBlockChars);
  auto emptyCipher = decryptBlock(privateKey(), std::string_view());
  ASSERT_FALSE(emptyCipher);
  EXPECT_TRUE(startsWith(emptyCipher.error().message(), kDecryptPrefix));

  auto noPublic = encryptEnvelope(RsaPublicKey(), "payload");
  EXPECT_FALSE(noPublic);

  auto noPrivate = decryptEnvelope(RsaPrivateKey(), seal("payload"));
  ASSERT_FALSE(noPrivate);
  EXPECT_TRUE(startsWith(noPrivate.error().message(), kDecryptPrefix));

  // The key text is parsed before any block is looked at, and its error passes unchanged.
  auto badKey = decryptEnvelope("no key here", seal("payload"));
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message(), "no PEM block found in private key");
}

TEST_F(EnvelopeTest, PublicKeyParsing) {
  TempDir dir;
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           dir / "ec.pem"});
  const std::string ecPublic = openssl({"pkey", "-in", dir / "ec.pem", "-pubout"});
  ASSERT_TRUE(startsWith(ecPublic, "-----BEGIN PUBLIC KEY-----"));

  std::string damagedBody = publicPem();
  damagedBody.replace(damagedBody.find('\n') + 1, 8, "AAAAAAAA");
  std::string crlf;
  for (char c : publicPem()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string relabelled = publicPem();
  relabelled.replace(relabelled.find("PUBLIC KEY"), 10, "RSA PUBLIC KEY");
  relabelled.replace(relabelled.rfind("PUBLIC KEY"), 10, "RSA PUBLIC KEY");

  const struct {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"as generated", publicPem(), true},
      {"text before the block", "issued by the service\n\n" + publicPem(), true},
      {"other label", relabelled, true},
      {"line ends CRLF", crlf, true},
      {"first block decides", publicPem() + ecPublic, true},
      {"empty", "", false},
      {"no PEM block", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA", false},
      {"garbage inside a block",
       "-----BEGIN PUBLIC KEY-----\nZ2FyYmFnZQ==\n-----END PUBLIC KEY-----\n", false},
      {"damaged DER", damagedBody, false},
      {"EC key", ecPublic, false},
      {"EC key first", ecPublic + publicPem(), false},
      {"private key block", privatePem(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parsePublicKeyPem(c.text);
    if (c.parses) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_TRUE(key->valid());
      // The parsed key is the suite's key: what it seals, the suite's private key opens.
      auto envelope = encryptEnvelope(*key, "check");
      ASSERT_TRUE(envelope) << envelope.error().message();
      auto opened = decryptEnvelope(privatePem(), *envelope);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, "check");
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), "error parsing public key");
    }
  }
}

TEST_F(EnvelopeTest, PrivateKeyParsing) {
  TempDir dir;
  writeText(dir / "key.pem", privatePem());
  const std::string pkcs8 = openssl({"pkey", "-in", dir / "key.pem"});
  ASSERT_TRUE(startsWith(pkcs8, "-----BEGIN PRIVATE KEY-----"));
  // The key's DER with two more bytes (an ASN.1 NULL) after it.
  openssl(
      {"rsa", "-in", dir / "key.pem", "-traditional", "-outform", "DER", "-out", dir / "key.der"});
  writeText(dir / "key.der", readText(dir / "key.der") + std::string("\x05\x00", 2));
  const std::string withTrailingData = "-----BEGIN RSA PRIVATE KEY-----\n" +
                                       openssl({"base64", "-in", dir / "key.der"}) +
                                       "-----END RSA PRIVATE KEY-----\n";
  std::string damagedBody = privatePem();
  damagedBody.replace(damagedBody.find('\n') + 1, 4, "!!!!");

  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: parses; "-": any parser error
  } cases[] = {
      {"as generated", privatePem(), ""},
      {"text before the block", "key:\n" + privatePem(), ""},
      {"empty", "", "no PEM block found in private key"},
      {"no PEM block", "just some text\n", "no PEM block found in private key"},
      {"garbage inside a block",
       "-----BEGIN RSA PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END RSA PRIVATE KEY-----\n", "-"},
      {"damaged Base64", damagedBody, "-"},
      {"RSAPrivateKey cut short",  // SEQUENCE { INTEGER 0, INTEGER 5 }
       "-----BEGIN RSA PRIVATE KEY-----\nMAYCAQACAQU=\n-----END RSA PRIVATE KEY-----\n", "-"},
      {"trailing data after the key", withTrailingData, "-"},
      {"PKCS #8 form", pkcs8, "-"},
      {"public key block", publicPem(), "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parsePrivateKeyPem(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_TRUE(key->valid());
      auto opened = decryptEnvelope(*key, seal("check"));
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, "check");
    } else {
      ASSERT_FALSE(key);
      const std::string& message = key.error().message();
      if (c.error == "-") {
        EXPECT_TRUE(startsWith(message, "error parsing private key - ")) << message;
        EXPECT_GT(message.size(), std::string_view("error parsing private key - ").size());
      } else {
        EXPECT_EQ(message, c.error);
      }
    }
  }
}

TEST_F(EnvelopeTest, OpensslOpensABlockWeSealed) {
  TempDir dir;
  writeText(dir / "key.pem", privatePem());
  const std::string piece = binaryText(245);
  auto block = encryptBlock(publicKey(), piece);
  ASSERT_TRUE(block) << block.error().message();
  writeText(dir / "block.b64", *block);
  openssl({"base64", "-d", "-A", "-in", dir / "block.b64", "-out", dir / "block.bin"});
  openssl({"pkeyutl", "-decrypt", "-inkey", dir / "key.pem", "-pkeyopt", "rsa_padding_mode:pkcs1",
           "-in", dir / "block.bin", "-out", dir / "plain.bin"});
  EXPECT_EQ(readText(dir / "plain.bin"), piece);
}

TEST_F(EnvelopeTest, WeOpenBlocksOpensslSealed) {
  TempDir dir;
  writeText(dir / "pub.pem", publicPem());
  const std::string plaintext = binaryText(300);
  std::string envelope;
  std::string lastCipher;
  for (std::size_t start = 0; start < plaintext.size(); start += 245) {
    const std::string n = std::to_string(start);
    writeText(dir / ("piece" + n), plaintext.substr(start, 245));
    openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", dir / "pub.pem", "-pkeyopt",
             "rsa_padding_mode:pkcs1", "-in", dir / ("piece" + n), "-out", dir / ("cipher" + n)});
    std::string block = openssl({"base64", "-A", "-in", dir / ("cipher" + n)});
    while (!block.empty() && block.back() == '\n') block.pop_back();
    ASSERT_EQ(block.size(), kEnvelopeBlockChars);
    envelope += block;
    lastCipher = readText(dir / ("cipher" + n));
  }
  auto opened = decryptEnvelope(privatePem(), envelope);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, plaintext);

  auto lastPiece = decryptBlock(privateKey(), lastCipher);
  ASSERT_TRUE(lastPiece) << lastPiece.error().message();
  EXPECT_EQ(*lastPiece, plaintext.substr(245));
}

}  // namespace
}  // namespace orvel::models
