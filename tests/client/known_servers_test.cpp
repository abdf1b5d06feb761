/*
 * Tests the known-servers file and the trust decision built on it. The first test parses text in
 * memory; the others work in a fresh TempDir, so no user's real file is touched. They cover
 * appending through remember(), writers in several processes, the default location, and how
 * lookUpServer() compares a presented fingerprint with the stored one.
 */
#include "client/known_servers.h"
#include "client/trust.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::client {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the X characters in place, so the name must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/quorvel-known-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string fpA = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string fpB = "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

TEST(KnownServersTest, FindsTheFirstMatchingLineWithItsNumber) {
  const std::string content = "# comment\n\nother:1 " + fpB + "\nmalformed\nhost:7347 notafingerprint\nhost:7347 " +
                              fpA + "\r\nhost:7347 " + fpB + "\n";
  std::optional<KnownServer> found = findKnownServer(content, "host:7347");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->fingerprint, fpA);
  EXPECT_EQ(found->line, 6u);
  EXPECT_FALSE(findKnownServer(content, "host:1"));
  EXPECT_FALSE(findKnownServer("", "host:7347"));
  // The address must match whole: host:7347 is only a prefix of host:73470.
  EXPECT_FALSE(findKnownServer("host:73470 " + fpA, "host:7347"));
  EXPECT_EQ(knownServerLine("[::1]:7347", fpA), "[::1]:7347 " + fpA + "\n");
}

TEST(KnownServersTest, RemembersAtomicallyWithMode0600) {
  TempDir dir;
  KnownServers known(dir.path() + "/known_servers");
  // A file that does not exist yet is no error: the Result succeeds and holds an empty optional,
  // so the two layers are checked separately.
  Result<std::optional<KnownServer>> none = known.lookup("a:1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(known.remember("a:1", fpA));
  ASSERT_TRUE(known.remember("b:2", fpB));
  ASSERT_TRUE(known.remember("a:1", fpA));  // already there: no second line
  EXPECT_EQ(readFile(known.path()), "a:1 " + fpA + "\nb:2 " + fpB + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(known.path().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Result<std::optional<KnownServer>> b = known.lookup("b:2");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->line, 2u);
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2);  // the file and its lock file
}

TEST(KnownServersTest, ConcurrentWritersKeepEveryLine) {
  TempDir dir;
  const std::string path = dir.path() + "/known_servers";
  constexpr int writers = 8;
  constexpr int linesEach = 20;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    // Separate processes, each with its own KnownServers, share nothing but the files, so lines
    // survive only if the writers coordinate through those. Children leave with _exit(), which
    // skips destructors; otherwise the first to finish would delete the directory through its copy
    // of dir.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KnownServers known(path);
      for (int i = 0; i < linesEach; ++i)
        if (!known.remember("h" + std::to_string(w) + ":" + std::to_string(i + 1), fpA)) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string content = readFile(path);
  for (int w = 0; w < writers; ++w)
    for (int i = 0; i < linesEach; ++i)
      EXPECT_TRUE(findKnownServer(content, "h" + std::to_string(w) + ":" + std::to_string(i + 1)));
  // Eight writers with 20 distinct addresses each, h0:1 to h7:20, must give exactly 160 lines. The
  // lookups above catch lost entries, the count catches extra ones.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), writers * linesEach);
}

TEST(KnownServersTest, LivesInTheIdentityDirectory) {
  TempDir dir;
  // Every variable except XDG_CONFIG_HOME reads as unset. The returned pointer refers to the
  // string inside dir, which outlives the call.
  Result<KnownServers> known = KnownServers::open([&dir](const char* name) -> const char* {
    return std::string(name) == "XDG_CONFIG_HOME" ? dir.path().c_str() : nullptr;
  });
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(known->path(), dir.path() + "/quorvel/known_servers");
}

TEST(TrustTest, LooksTheServerUpByItsFingerprint) {
  TempDir dir;
  KnownServers known(dir.path() + "/known_servers");
  EXPECT_EQ(lookUpServer(known, "chat:7347", fpA).kind, TrustLookup::Kind::unknown);
  ASSERT_TRUE(known.remember("other:1", fpB));
  ASSERT_TRUE(known.remember("chat:7347", fpA));
  EXPECT_EQ(lookUpServer(known, "chat:7347", fpA).kind, TrustLookup::Kind::known);
  const TrustLookup changed = lookUpServer(known, "chat:7347", fpB);
  EXPECT_EQ(changed.kind, TrustLookup::Kind::changed);
  EXPECT_EQ(changed.text, "the server at chat:7347 presents a different identity than before: stored " + fpA +
                              ", presented " + fpB + "; this may be an attack; if the change is expected, remove line 2 of " +
                              known.path() + " and connect again");
}

}  // namespace
}  // namespace quorvel::client
