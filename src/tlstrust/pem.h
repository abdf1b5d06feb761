#pragma once
// PEM (RFC 7468) encoding in its strict form and a tolerant decoder.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tlstrust {

struct PemBlock {
  std::string type;   // the label after "BEGIN "
  std::string bytes;  // the decoded octets
};

// "-----BEGIN TYPE-----\n", the Base64 of DER in lines of exactly 64 characters (the last
// may be shorter), "-----END TYPE-----\n". Every line ends with one line feed. Cannot fail.
std::string encodePem(std::string_view type, std::string_view der);

// Every well-formed block of TEXT in order. Text outside blocks is ignored; a block whose
// BEGIN line starts a line and whose END line names the same type, with optional
// "Name: value" header lines before a blank line and a valid padded Base64 body, counts;
// a malformed block is passed over as if it were text. Cannot fail.
std::vector<PemBlock> decodePem(std::string_view text);

}  // namespace quorvel::tlstrust
