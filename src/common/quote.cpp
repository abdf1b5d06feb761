#include "common/quote.h"
namespace quorvel {
std::string quote(std::string_view text) { return "\"" + std::string(text) + "\""; }  // placeholder
}
