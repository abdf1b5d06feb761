/*
 * Turns a certificate file and a key file into one ServerCertificate, or into an error that tells
 * what is wrong with them. loadKeyPair reads both files and hands the texts to keyPairFromPem,
 * which picks the PEM blocks, parses the leaf and the key, checks that they belong together and
 * only then builds the chain to serve. OpenSSL keeps its errors in a queue per thread, so the code
 * empties it after failures it handles itself; otherwise a later cryptoError could report a stale
 * reason.
 */
#include "tlstrust/key_pair.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>

#include "tlstrust/pem.h"

namespace quorvel::tlstrust {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "[A B C]": the skipped block types as the messages list them.
std::string listTypes(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(types[i]);
  }
  out.push_back(']');
  return out;
}

bool isSupportedKind(int kind) { return kind == EVP_PKEY_RSA || kind == EVP_PKEY_EC || kind == EVP_PKEY_ED25519; }

// On failure returns null and puts the message in FAILURE, which the caller reports only if the
// other formats fail too. Building it with cryptoError also empties the error queue.
EvpPkeyPtr parsePkcs8(std::string_view der, std::string& failure) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    failure = cryptoError("x509: failed to parse PKCS #8 private key").message();
    return nullptr;
  }
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) failure = cryptoError("x509: PKCS #8 wrapping contains a private key of an unsupported algorithm").message();
  return key;
}

// Null only means that DER isn't a key of this KIND. The errors are dropped because the caller
// then tries another format or reports the PKCS #8 message.
EvpPkeyPtr parseTyped(int kind, std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EvpPkeyPtr key(d2i_PrivateKey(kind, nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return key;
}

Result<EvpPkeyPtr> parsePrivateKey(std::string_view der) {
  std::string pkcs8Failure;
  if (EvpPkeyPtr key = parsePkcs8(der, pkcs8Failure)) {
    // A PKCS #8 key that was read but has another kind fails at once, without trying the formats
    // below.
    if (!isSupportedKind(EVP_PKEY_get_base_id(key.get()))) {
      return Error("tls: found unknown private key type in PKCS#8 wrapping");
    }
    return key;
  }
  if (EvpPkeyPtr key = parseTyped(EVP_PKEY_RSA, der)) return key;
  if (EvpPkeyPtr key = parseTyped(EVP_PKEY_EC, der)) return key;
  return Error::wrap("tls: failed to parse private key", Error(pkcs8Failure));
}

// The certificates of the chain after the leaf that parse, for serving; the same ones
// that the operator's chain verification uses.
Result<CertStackPtr> servedChainOf(const std::vector<std::string>& chain) {
  CertStackPtr stack(sk_X509_new_null());
  if (!stack) return cryptoError("tls: building the certificate chain");
  // Starts at 1 because the leaf, at index 0, is kept apart from the served chain.
  for (size_t i = 1; i < chain.size(); ++i) {
    auto cert = ParsedCertificate::parse(chain[i]);
    // A block that doesn't parse is left out without failing the load; its bytes remain in chain.
    if (!cert) continue;
    if (sk_X509_push(stack.get(), cert->x509()) <= 0) return cryptoError("tls: building the certificate chain");
    // The stack frees its certificates, and cert gives up its own reference at the end of this
    // pass, so the stack needs one of its own. Taking it after the push means a failed push leaks
    // nothing.
    X509_up_ref(cert->x509());
  }
  return stack;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, {errno, std::generic_category()});
  // Closes the descriptor on every return below; the deleter reads it through the address of fd.
  std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      // A signal interrupted the call before it read anything, so reading again loses no data.
      if (errno == EINTR) continue;
      return fileError("read", path, {errno, std::generic_category()});
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

Result<std::shared_ptr<const ServerCertificate>> keyPairFromPem(std::string_view certText, std::string_view keyText) {
  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  for (PemBlock& block : decodePem(certText)) {
    if (block.type == "CERTIFICATE") {
      chain.push_back(std::move(block.bytes));
    } else {
      skipped.push_back(std::move(block.type));
    }
  }
  if (chain.empty()) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    // Only a lone key block is taken as a sign of swapped files; other mixes get the list of
    // types.
    if (skipped.size() == 1 && endsWith(skipped[0], "PRIVATE KEY")) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
          "have been switched");
    }
    return Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        listTypes(skipped));
  }

  std::optional<PemBlock> keyBlock;
  // Used again for the key text, so the types from the certificate text must not show up in its
  // messages.
  skipped.clear();
  for (PemBlock& block : decodePem(keyText)) {
    // The leading space matters: "EC PRIVATE KEY" matches, while a type such as "XPRIVATE KEY" is
    // skipped.
    if (block.type == "PRIVATE KEY" || endsWith(block.type, " PRIVATE KEY")) {
      keyBlock = std::move(block);
      break;
    }
    skipped.push_back(std::move(block.type));
  }
  if (!keyBlock) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
        "the following types: " +
        listTypes(skipped));
  }

  auto leaf = ParsedCertificate::parse(chain.front());
  if (!leaf) return leaf.error();
  auto key = parsePrivateKey(keyBlock->bytes);
  if (!key) return key.error();

  // Borrowed from the leaf's X509, so it must not be freed here. It is null when OpenSSL can't
  // decode the key; the kind then becomes EVP_PKEY_NONE, which the check below rejects.
  const EVP_PKEY* leafKey = X509_get0_pubkey(leaf->x509());
  ERR_clear_error();
  const int leafKind = leafKey ? EVP_PKEY_get_base_id(leafKey) : EVP_PKEY_NONE;
  if (!isSupportedKind(leafKind)) return Error("tls: unknown public key algorithm");
  if (EVP_PKEY_get_base_id(key->get()) != leafKind) return Error("tls: private key type does not match public key type");
  // Compares the public parts. Only 1 means equal; 0 and the negative results, for keys that can't
  // be compared, are all refused.
  if (EVP_PKEY_eq(key->get(), leafKey) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }

  // Has to run before chain is moved into the result, since it parses the blocks from there.
  auto served = servedChainOf(chain);
  if (!served) return served.error();
  return std::make_shared<const ServerCertificate>(
      ServerCertificate{std::move(chain), std::move(*key), std::move(*leaf), std::move(*served)});
}

Result<std::shared_ptr<const ServerCertificate>> loadKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certText = readWholeFile(certPath);
  if (!certText) return certText.error();
  auto keyText = readWholeFile(keyPath);
  if (!keyText) return keyText.error();
  return keyPairFromPem(*certText, *keyText);
}

}  // namespace quorvel::tlstrust
