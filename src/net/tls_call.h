#pragma once
#include <sys/uio.h>

#include <string>
#include <string_view>

#include "net/transport.h"

struct ssl_st;

namespace quorvel::net {

// What one non-blocking OpenSSL call on `ssl` that returned `ret` came to. Takes the thread's
// error queue (which the caller emptied before the call: SSL_get_error reads any entry as
// this call's failure) and leaves it empty. A failure's words go to `failure`;
// `closedUnannounced` names a peer that went away without close_notify.
IoResult judgeTLSCall(ssl_st* ssl, int ret, std::string& failure, const char* closedUnannounced);

// The bytes one SSL_write_ex should take from gathered buffers: the first buffer alone when
// it fills a record (16 KiB), else a copy in `scratch` of up to a record's worth. The same
// buffers give the same bytes, as a retry after a "want" status must offer.
std::string_view gatherForRecord(const iovec* buffers, int count, std::string& scratch);

}  // namespace quorvel::net
