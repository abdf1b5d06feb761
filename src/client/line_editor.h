#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::client {

// The input line of the interactive client, edited with libedit through its callback
// interface, so that the caller's poll loop decides when terminal input is read: a key is
// read only when poll() said standard input is readable, and never more than what is
// there, so the network is served while a line is half typed. Lines printed meanwhile go
// above the input line, which is drawn again below them unchanged.
// One at a time per process (the library keeps global state).
class LineEditor {
 public:
  // Called with each line entered, or with nothing at the end of input (Ctrl-D).
  using LineHandler = std::function<void(std::optional<std::string>)>;
  // Called for Tab with the word before the cursor: the words it may become.
  using Completer = std::function<std::vector<std::string>(std::string_view word)>;

  // Takes over the terminal on standard input and output and shows `prompt`.
  LineEditor(std::string prompt, LineHandler onLine, Completer complete = {});
  // Clears the input line and gives the terminal back as it was, the cursor at the start
  // of an empty row.
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Standard input is readable: reads what is there and lets the editor take those keys
  // (the handler is called for every line entered; it must not end the editor).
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
  // Starts a fresh, empty input line after one was entered.
  void startLine();
  // Tab: completes the word before the cursor by what the completer offers.
  void completeWord();
  std::string wordBeforeCursor() const;
  // The bytes that take the cursor to the start of the prompt and clear the input line.
  std::string clearInputLine() const;
  std::string prompt_;
  LineHandler onLine_;
  Completer complete_;
};

}  // namespace quorvel::client
