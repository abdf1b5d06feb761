#include "tlstrust/pki.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace quorvel::tlstrust::testing {
namespace {

// Test set-up that fails leaves nothing meaningful to test.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test set-up failed: %s\n", what);
  std::abort();
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Key genKey(const char* type) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  check(key != nullptr, type);
  return Key(key);
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/tlstrust-test-XXXXXX";
  check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  check(static_cast<bool>(out), "write file");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  check(::stat(path.c_str(), &st) == 0, "stat");
  return st.st_mode & 07777;
}

void setMtime(const std::string& path, std::time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat");
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  check(::stat(path.c_str(), &st) == 0, "stat");
  return st.st_mtim;
}

std::string run(const std::string& command, int* status) {
  FILE* pipe = ::popen(command.c_str(), "r");
  check(pipe != nullptr, "popen");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

Key ecKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "ec");
  return Key(key);
}
Key rsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  check(key != nullptr, "rsa");
  return Key(key);
}
Key ed25519Key() { return genKey("ED25519"); }
Key x25519Key() { return genKey("X25519"); }

Cert makeCert(const CertSpec& profile, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!profile.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.organization.c_str()), -1, -1, 0);
  }
  if (!profile.cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(profile.cn.c_str()),
                               -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), issuer != nullptr && !profile.issuerIsSubject ? X509_get_subject_name(issuer) : name);

  const std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), profile.notBefore != 0 ? profile.notBefore : now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), profile.notAfter != 0 ? profile.notAfter : now + 30 * 86400);
  check(X509_set_pubkey(cert.get(), subjectKey) == 1, "pubkey");

  X509* signerCert = issuer != nullptr ? issuer : cert.get();
  if (profile.ca) {
    addExt(cert.get(), signerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), signerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (profile.extKeyUsage != nullptr) addExt(cert.get(), signerCert, NID_ext_key_usage, profile.extKeyUsage);
  }
  std::string san;
  for (const auto& d : profile.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : profile.ipNames) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& e : profile.emailNames) san += (san.empty() ? "" : ",") + std::string("email:") + e;
  if (!san.empty()) addExt(cert.get(), signerCert, NID_subject_alt_name, san);

  EVP_PKEY* signer = issuerKey != nullptr ? issuerKey : subjectKey;
  const int signerKind = EVP_PKEY_get_base_id(signer);
  const EVP_MD* md = signerKind == EVP_PKEY_ED25519 ? nullptr : (profile.md != nullptr ? profile.md : EVP_sha256());
  check(X509_sign(cert.get(), signer, md) > 0, "sign");
  return cert;
}

std::string derOf(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  check(n > 0, "i2d_X509");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string text = bioText(bio);
  BIO_free(bio);
  return text;
}

std::string pkcs8PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "pkcs8 pem");
  std::string text = bioText(bio);
  BIO_free(bio);
  return text;
}

std::string traditionalPemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "trad pem");
  std::string text = bioText(bio);
  BIO_free(bio);
  return text;
}

std::string pemBlock(const std::string& type, const std::string& bytes) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, type.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  std::string text = bioText(bio);
  BIO_free(bio);
  return text;
}

std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

}  // namespace quorvel::tlstrust::testing
