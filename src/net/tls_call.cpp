/*
 * Translates OpenSSL's way of reporting and taking data into the transport's terms. judgeTLSCall()
 * turns a failed call into an IoResult with words for it, and gatherForRecord() picks the bytes
 * for the next write.
 */
#include "net/tls_call.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "net/tls_reason.h"

namespace quorvel::net {

namespace {
// One TLS record's worth: enough to batch many small frames into one record.
constexpr std::size_t recordBytes = 16 * 1024;
}  // namespace

IoResult judgeTLSCall(ssl_st* ssl, int ret, std::string& failure, const char* closedUnannounced) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return {IoStatus::wantRead, 0, 0};
    case SSL_ERROR_WANT_WRITE:
      return {IoStatus::wantWrite, 0, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {IoStatus::eof, 0, 0};
    case SSL_ERROR_SYSCALL: {
      // Saved first, because the OpenSSL calls below may change errno.
      int err = errno;
      unsigned long queued = ERR_get_error();
      ERR_clear_error();
      if (queued != 0) {
        failure = openSSLReason(queued);
        return {IoStatus::error, 0, EPROTO};
      }
      // With neither a queued error nor an errno the peer simply went away: that is an end of
      // data, but failure still says it came unannounced.
      if (err == 0 || ret == 0) {
        failure = closedUnannounced;
        return {IoStatus::eof, 0, 0};
      }
      failure = systemReason(std::error_code(err, std::system_category()));
      return {IoStatus::error, 0, err};
    }
    default: {
      unsigned long queued = ERR_get_error();
      ERR_clear_error();
      failure = queued != 0 ? openSSLReason(queued) : "tls: handshake failure";
      return {IoStatus::error, 0, EPROTO};
    }
  }
}

// Two buffers of 10000 bytes give 16384: all of the first and 6384 of the second. The result
// points into the first buffer or into scratch, so both must stay unchanged while it is used.
std::string_view gatherForRecord(const iovec* buffers, int count, std::string& scratch) {
  if (count == 0) return {};
  std::string_view first(static_cast<const char*>(buffers[0].iov_base), buffers[0].iov_len);
  if (count == 1 || first.size() >= recordBytes) return first;
  scratch.clear();
  for (int i = 0; i < count && scratch.size() < recordBytes; ++i) {
    std::size_t take = std::min(buffers[i].iov_len, recordBytes - scratch.size());
    scratch.append(static_cast<const char*>(buffers[i].iov_base), take);
  }
  return scratch;
}

}  // namespace quorvel::net
