#include "client/line_editor.h"

#include <stdio.h>
#include <unistd.h>
#include <wchar.h>
// libedit's readline-compatible interface.
#include <editline/readline.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <deque>

#include "common/utf8.h"

namespace quorvel::client {
namespace {

// Bytes read from the terminal and not yet taken by the library: the editor reads what
// poll() said is there, and the library takes its keys from here, so it never waits in
// read() for a key that hasn't come.
std::deque<unsigned char> typed;
// The line the library handed over during the last key, if any.
std::optional<std::string> enteredLine;
bool lineWasEntered = false;
// Ctrl-D on an empty line, or the terminal went away.
bool inputEnded = false;
// The key being read is the first of a fresh line.
bool firstKeyOfLine = true;

constexpr unsigned char endOfTransmission = 4;  // Ctrl-D
constexpr unsigned char tab = '\t';
constexpr unsigned char escape = 0x1b;
// Bytes read from the terminal in one turn of the caller's loop, so that a long paste
// doesn't keep the network waiting.
constexpr std::size_t readPerTurn = 4096;

// The next byte typed: from what was read, or, in the middle of a character or a key's
// escape sequence whose rest hasn't been read yet, from the terminal (it follows at once).
int nextByte() {
  if (!typed.empty()) {
    const unsigned char c = typed.front();
    typed.pop_front();
    return c;
  }
  unsigned char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

std::size_t utf8Length(unsigned char lead) { return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1; }

// The editor's way of reading a key: one character, decoded from UTF-8 to its code point.
// Ends the input for Ctrl-D on an empty line, as a shell does (the library alone would take
// it for a character to delete or to insert).
int readKey(FILE*) {
  const int lead = nextByte();
  if (lead < 0) {
    inputEnded = true;
    return -1;
  }
  const bool first = firstKeyOfLine;
  firstKeyOfLine = false;
  if (lead == endOfTransmission && (first || rl_end == 0)) {
    inputEnded = true;
    return -1;
  }
  if (lead < 0x80) return lead;
  const std::size_t extra = utf8Length(static_cast<unsigned char>(lead)) - 1;
  if (extra == 0 || lead < 0xc2) return 0xfffd;
  int codePoint = lead & (0x3f >> extra);
  for (std::size_t i = 0; i < extra; ++i) {
    const int next = nextByte();
    if (next < 0 || (next & 0xc0) != 0x80) return 0xfffd;
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  return codePoint;
}

void lineEntered(char* line) {
  lineWasEntered = true;
  enteredLine.reset();
  if (line != nullptr) {
    enteredLine = std::string(line);
    std::free(line);
  }
}

// The columns one character takes as the library draws it: control characters as ^X, what
// the locale cannot print as \U+XXXX, the rest as wide as the locale says (two for most
// East Asian characters).
int drawnWidth(char32_t codePoint) {
  const auto c = static_cast<wint_t>(codePoint);
  if (c < 0x100 && std::iswcntrl(c)) return 2;
  if (!std::iswprint(c)) return c > 0xffff ? 8 : 7;
  return std::max(0, ::wcwidth(static_cast<wchar_t>(c)));
}

// The row, counted from the prompt's, that the cursor is on after the library drew `text`
// from the start of a row, placing characters as it does: one that doesn't fit in what is
// left of a row starts the next, and a row filled to its end moves the cursor to the next.
std::size_t cursorRowAfter(std::string_view text, int columns) {
  if (columns <= 0) return 0;
  std::size_t row = 0;
  int column = 0;
  while (!text.empty()) {
    const Utf8Char c = decodeUtf8(text);
    const std::size_t length = c.length == 0 ? 1 : c.length;
    const int width = c.length == 0 ? 1 : drawnWidth(c.codePoint);
    text.remove_prefix(length);
    if (width > 1 && column + width > columns) {
      ++row;
      column = 0;
    }
    column += width;
    for (; column >= columns; column -= columns) ++row;
  }
  return row;
}

void writeOut(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

}  // namespace

LineEditor::LineEditor(std::string prompt, LineHandler onLine, Completer complete)
    : prompt_(std::move(prompt)), onLine_(std::move(onLine)), complete_(std::move(complete)) {
  // The caller's loop handles signals; the library must not install handlers of its own.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_getc_function = readKey;
  rl_instream = stdin;
  rl_outstream = stdout;
  typed.clear();
  firstKeyOfLine = true;
  rl_callback_handler_install(prompt_.c_str(), lineEntered);
}

LineEditor::~LineEditor() {
  writeOut(clearInputLine());
  rl_callback_handler_remove();
  rl_deprep_terminal();
  typed.clear();
}

void LineEditor::startLine() {
  // The library leaves its unbuffered mode when a line is complete; in its line mode the
  // next key would wait for a whole line. Installing the handler again brings the
  // unbuffered mode back with a fresh, empty line and its prompt drawn.
  rl_callback_handler_remove();
  firstKeyOfLine = true;
  rl_callback_handler_install(prompt_.c_str(), lineEntered);
}

std::string LineEditor::wordBeforeCursor() const {
  if (firstKeyOfLine || rl_line_buffer == nullptr || rl_point <= 0) return {};
  const std::string_view before(rl_line_buffer, static_cast<std::size_t>(rl_point));
  const std::size_t space = before.find_last_of(" \t");
  return std::string(space == std::string_view::npos ? before : before.substr(space + 1));
}

void LineEditor::completeWord() {
  const std::string word = wordBeforeCursor();
  const std::vector<std::string> candidates = complete_ && !word.empty() ? complete_(word) : std::vector<std::string>();
  if (candidates.empty()) {
    bell();
    return;
  }
  std::string common = candidates.front();
  for (const std::string& candidate : candidates) {
    std::size_t same = 0;
    while (same < common.size() && same < candidate.size() && common[same] == candidate[same]) ++same;
    common.resize(same);
  }
  std::string insert = common.size() > word.size() ? common.substr(word.size()) : std::string();
  if (candidates.size() == 1) insert += ' ';
  if (insert.empty()) {
    // Nothing more in common: show the choices, as a shell does.
    std::string choices = "***";
    for (const std::string& candidate : candidates) choices += "  " + candidate;
    printAbove(choices);
    return;
  }
  // Typed for the person, ahead of whatever they typed after the Tab.
  typed.insert(typed.begin(), insert.begin(), insert.end());
}

void LineEditor::readable() {
  unsigned char buffer[readPerTurn];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    onLine_(std::nullopt);  // the terminal went away
    return;
  }
  typed.insert(typed.end(), buffer, buffer + n);
  while (!typed.empty()) {
    if (typed.front() == tab && complete_) {
      typed.pop_front();
      completeWord();
      continue;
    }
    // A character whose last bytes are still on their way waits for them, and so does a
    // lone Esc (the start of a key's sequence, or a prefix for the next key), rather than
    // the library waiting in read() for them.
    if (typed.front() >= 0xc0 && typed.size() < utf8Length(typed.front())) return;
    if (typed.front() == escape && typed.size() == 1) return;
    lineWasEntered = false;
    rl_callback_read_char();
    if (inputEnded) {
      inputEnded = false;
      typed.clear();
      onLine_(std::nullopt);
      return;
    }
    if (lineWasEntered) {
      std::optional<std::string> line = std::move(enteredLine);
      enteredLine.reset();
      if (line && !line->empty()) add_history(line->c_str());
      startLine();
      onLine_(std::move(line));
    }
  }
}

std::string LineEditor::clearInputLine() const {
  // Back to the start of the prompt (it may have wrapped onto several rows), and clear
  // from there to the end of the screen.
  int rows = 0, columns = 0;
  rl_get_screen_size(&rows, &columns);
  std::string drawn = prompt_;
  if (!firstKeyOfLine && rl_line_buffer != nullptr && rl_point > 0)
    drawn.append(rl_line_buffer, static_cast<std::size_t>(rl_point));
  const std::size_t row = cursorRowAfter(drawn, columns);
  std::string out = "\r";
  if (row > 0) out += "\x1b[" + std::to_string(row) + "A";
  out += "\x1b[J";
  return out;
}

void LineEditor::printAbove(std::string_view line) {
  std::string out = clearInputLine();
  out += line;
  out += "\r\n";
  writeOut(out);
  rl_forced_update_display();
}

void LineEditor::setPrompt(std::string prompt) {
  const std::string clear = clearInputLine();
  prompt_ = std::move(prompt);
  rl_set_prompt(prompt_.c_str());
  writeOut(clear);
  rl_forced_update_display();
}

void LineEditor::resized() { rl_resize_terminal(); }

void LineEditor::bell() { writeOut("\a"); }

}  // namespace quorvel::client
