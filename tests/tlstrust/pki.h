#pragma once
// Test helpers: temporary directories, files, the openssl command line, and certificates
// built with OpenSSL's API (never with the code under test).
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quorvel::tlstrust::testing {

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh directory under /tmp (mode 0755, so that an unprivileged user can reach it),
// removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
unsigned modeOf(const std::string& path);  // permission bits
// Sets both access and modification time of PATH.
void setMtime(const std::string& path, std::time_t seconds, long nanoseconds = 0);
struct timespec mtimeOf(const std::string& path);

// Runs COMMAND with /bin/sh; returns its standard output. Sets STATUS to the exit status.
std::string run(const std::string& command, int* status = nullptr);

Key ecKey();
Key rsaKey(int bits = 2048);
Key ed25519Key();
Key x25519Key();

struct CertSpec {
  std::string cn{};                    // empty: no common name
  std::string organization{};          // optional second attribute
  std::vector<std::string> dnsNames{}; // subjectAltName DNS entries
  std::vector<std::string> ipNames{};  // subjectAltName IP entries ("192.0.2.1")
  std::vector<std::string> emailNames{};// subjectAltName e-mail entries
  std::time_t notBefore = 0;           // 0: an hour ago
  std::time_t notAfter = 0;            // 0: in thirty days
  bool ca = false;                     // basicConstraints CA:TRUE and keyCertSign
  const char* extKeyUsage = "serverAuth";  // nullptr: none
  const EVP_MD* md = nullptr;          // nullptr: SHA-256 (none for Ed25519 signers)
  bool issuerIsSubject = false;        // issuer name = own subject even with another signer
};

// A certificate for SUBJECT_KEY, signed by ISSUER_KEY with ISSUER's subject as issuer
// name; ISSUER null means self-signed with SUBJECT_KEY.
Cert makeCert(const CertSpec& profile, EVP_PKEY* subjectKey, X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr);

std::string derOf(X509* cert);
std::string pemOf(X509* cert);
std::string pkcs8PemOf(EVP_PKEY* key);        // "PRIVATE KEY"
std::string traditionalPemOf(EVP_PKEY* key);  // "RSA PRIVATE KEY" / "EC PRIVATE KEY"
// A PEM block of TYPE around arbitrary bytes.
std::string pemBlock(const std::string& type, const std::string& bytes);

std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace quorvel::tlstrust::testing
