#include "client/line_editor.h"

#include <stdio.h>
#include <unistd.h>
// libedit's readline-compatible interface.
#include <editline/readline.h>

#include <cstdlib>

namespace quorvel::client {
namespace {

LineEditor::LineHandler* activeHandler = nullptr;
// Between a line's Enter and the next key the editor still holds the entered line and
// draws its fresh, empty line only when that key comes: until then the cursor stands at
// the start of an empty row and a redisplay would bring the old line back.
bool lineJustEntered = false;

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
  rl_instream = stdin;
  rl_outstream = stdout;
  rl_callback_handler_install(prompt_.c_str(), lineEntered);
}

LineEditor::~LineEditor() {
  rl_callback_handler_remove();
  activeHandler = nullptr;
}

void LineEditor::readable() {
  lineJustEntered = false;
  rl_callback_read_char();
}

void LineEditor::printAbove(std::string_view line) {
  // Back to the start of the prompt (it may have wrapped onto several rows), clear from
  // there to the end of the screen, print, and let the editor draw its line again.
  int rows = 0, columns = 0;
  rl_get_screen_size(&rows, &columns);
  const std::size_t before =
      lineJustEntered ? 0
                      : columnsOf(prompt_) + columnsOf(std::string_view(rl_line_buffer, static_cast<std::size_t>(rl_point)));
  std::string out = "\r";
  if (columns > 0 && before / static_cast<std::size_t>(columns) > 0)
    out += "\x1b[" + std::to_string(before / static_cast<std::size_t>(columns)) + "A";
  out += "\x1b[J";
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
  prompt_ = std::move(prompt);
  rl_set_prompt(prompt_.c_str());
  if (lineJustEntered) {
    writeOut("\r\x1b[K" + prompt_ + "\r");
    return;
  }
  writeOut("\r\x1b[K");
  rl_forced_update_display();
}

void LineEditor::resized() { rl_resize_terminal(); }

void LineEditor::bell() { writeOut("\a"); }

}  // namespace quorvel::client
