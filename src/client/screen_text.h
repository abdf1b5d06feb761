#pragma once
#include <string>
#include <string_view>

namespace quorvel::client {

// Makes received text safe for a terminal: decodes UTF-8, shows each invalid byte as
// U+FFFD, and shows every C0 and C1 control character except TAB visibly instead of
// sending it: C0 and DEL in caret notation (ESC as "^[", DEL as "^?"), C1 as the ESC
// sequence it stands for ("^[[" for U+009B). Text direction overrides and isolates,
// which could reorder or hide what follows, are shown as "<U+202E>" and the like, and so
// are the invisible ones (zero-width spaces and marks, U+FEFF, the line and paragraph
// separators; a zero-width joiner only outside emoji sequences).
// A line feed is a control character too, so the result is always one line. Pure.
std::string neutralise(std::string_view text);

// Text a server supplies for an explanation (a reason phrase, a refusal's body):
// neutralised, and cut to about `limit` bytes at a character boundary, "..." marking the
// cut. Pure.
std::string shortText(std::string_view text, std::size_t limit = 200);

// Decorates one received message (already neutralised) for display: when `colour` is
// set, the alias (the text before the first ": ") in its own stable colour. Pure.
std::string decorate(std::string_view message, bool colour);

// Whether a received message names `alias` after its own alias part (whole word,
// ASCII case-insensitive); an empty alias is never named. Pure.
bool mentions(std::string_view message, std::string_view alias);

}  // namespace quorvel::client
