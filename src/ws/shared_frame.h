#pragma once
#include <string_view>

namespace quorvel::ws {

// A message framed once and written, byte for byte, to many connections. Each connection it
// is handed to calls release() exactly once: after writing it, or after giving up on it
// (failed or closed connection). The bytes stay valid until that release.
class SharedFrame {
 public:
  explicit SharedFrame(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const { return bytes_; }
  virtual void release() noexcept = 0;

 protected:
  ~SharedFrame() = default;
  void setBytes(std::string_view bytes) { bytes_ = bytes; }

 private:
  std::string_view bytes_;
};

}  // namespace quorvel::ws
