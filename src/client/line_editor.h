#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::client {

// The input line of the interactive client, edited with libedit through its callback
// interface, so that the caller's poll loop decides when terminal input is read. Lines
// printed meanwhile go above the input line, which is drawn again below them unchanged.
// One at a time per process (the library keeps global state).
class LineEditor {
 public:
  // Called with each line entered, or with nothing at the end of input (Ctrl-D).
  using LineHandler = std::function<void(std::optional<std::string>)>;

  // Takes over the terminal on standard input and output and shows `prompt`.
  LineEditor(std::string prompt, LineHandler onLine);
  // Gives the terminal back as it was.
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Standard input is readable: lets the editor take what is there.
  void readable();
  // Prints one line (without its line feed) above the input line.
  void printAbove(std::string_view line);
  // Shows another prompt, e.g. with the connection's state in it.
  void setPrompt(std::string prompt);
  // The terminal's size changed.
  void resized();
  // Rings the terminal bell.
  void bell();

 private:
  // The bytes that take the cursor to the start of the prompt and clear the input line.
  std::string clearInputLine() const;
  std::string prompt_;
  LineHandler onLine_;
};

}  // namespace quorvel::client
