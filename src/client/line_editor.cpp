#include "client/line_editor.h"

#include <stdio.h>
#include <unistd.h>
// libedit's readline-compatible interface.
#include <editline/readline.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::client {
namespace {

LineEditor::LineHandler* activeHandler = nullptr;
// Between a line's Enter and the next key the editor still holds the entered line and
// draws its fresh, empty line only when that key comes: until then the cursor stands at
// the start of an empty row and a redisplay would bring the old line back.
bool lineJustEntered = false;
// Ctrl-D on an empty line, or the terminal went away.
bool inputEnded = false;
// The key being read is the first after a line was entered: the editor's line is empty
// even though it still reports the old one's length.
bool firstKeyOfLine = false;

constexpr unsigned char endOfTransmission = 4;  // Ctrl-D

// The editor's way of reading a key: one character from standard input, decoded from
// UTF-8 to its code point. Ends the input for Ctrl-D on an empty line, as a shell does
// (the library alone would take it for a character to delete or to insert).
int readKey(FILE*) {
  unsigned char lead = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &lead, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    inputEnded = true;
    return -1;
  }
  if (lead == endOfTransmission && (firstKeyOfLine || rl_end == 0)) {
    inputEnded = true;
    return -1;
  }
  if (lead < 0x80) return lead;
  std::size_t extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
  if (extra == 0) return 0xfffd;
  int codePoint = lead & (0x3f >> extra);
  for (std::size_t i = 0; i < extra; ++i) {
    unsigned char next = 0;
    if (::read(STDIN_FILENO, &next, 1) != 1 || (next & 0xc0) != 0x80) return 0xfffd;
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  return codePoint;
}

void lineEntered(char* line) {
  std::optional<std::string> text;
  lineJustEntered = true;
  if (line != nullptr) {
    text = std::string(line);
    if (!text->empty()) add_history(line);
    std::free(line);
  }
  if (activeHandler != nullptr) (*activeHandler)(std::move(text));
}

// Columns the text takes on screen: every byte but UTF-8 continuation bytes counts one.
std::size_t columnsOf(std::string_view text) {
  std::size_t columns = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++columns;
  return columns;
}

void writeOut(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

}  // namespace

LineEditor::LineEditor(std::string prompt, LineHandler onLine) : prompt_(std::move(prompt)), onLine_(std::move(onLine)) {
  activeHandler = &onLine_;
  // The caller's loop handles signals; the library must not install handlers of its own.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_getc_function = readKey;
  rl_instream = stdin;
  rl_outstream = stdout;
  rl_callback_handler_install(prompt_.c_str(), lineEntered);
}

LineEditor::~LineEditor() {
  rl_callback_handler_remove();
  rl_deprep_terminal();
  activeHandler = nullptr;
}

void LineEditor::readable() {
  firstKeyOfLine = lineJustEntered;
  lineJustEntered = false;
  rl_callback_read_char();
  if (lineJustEntered && !inputEnded) {
    // The library gives the terminal back to the system's line editing after each line and
    // takes it again only with the next key, which the system would then hold back until
    // Enter and echo itself. Take it at once.
    rl_prep_terminal(1);
  }
  if (inputEnded) {
    inputEnded = false;
    onLine_(std::nullopt);
  }
}

std::string LineEditor::clearInputLine() const {
  // Back to the start of the prompt (it may have wrapped onto several rows), and clear
  // from there to the end of the screen.
  int rows = 0, columns = 0;
  rl_get_screen_size(&rows, &columns);
  const std::size_t before =
      lineJustEntered ? 0
                      : columnsOf(prompt_) + columnsOf(std::string_view(rl_line_buffer, static_cast<std::size_t>(rl_point)));
  std::string out = "\r";
  if (columns > 0 && before / static_cast<std::size_t>(columns) > 0)
    out += "\x1b[" + std::to_string(before / static_cast<std::size_t>(columns)) + "A";
  out += "\x1b[J";
  return out;
}

void LineEditor::printAbove(std::string_view line) {
  std::string out = clearInputLine();
  out += line;
  out += "\r\n";
  if (lineJustEntered) {
    // The editor will draw the prompt at the start of this row with the next key; show it
    // there already.
    writeOut(out + prompt_ + "\r");
    return;
  }
  writeOut(out);
  rl_forced_update_display();
}

void LineEditor::setPrompt(std::string prompt) {
  const std::string clear = clearInputLine();
  prompt_ = std::move(prompt);
  rl_set_prompt(prompt_.c_str());
  if (lineJustEntered) {
    writeOut(clear + prompt_ + "\r");
    return;
  }
  writeOut(clear);
  rl_forced_update_display();
}

void LineEditor::resized() { rl_resize_terminal(); }

void LineEditor::bell() { writeOut("\a"); }

}  // namespace quorvel::client
