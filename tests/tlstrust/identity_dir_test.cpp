/*
 * Checks how the identity directory is chosen from environment variables and then created on disk.
 * Variables come from a lookup function built over a map, so most cases leave the process
 * environment alone; the last test sets XDG_CONFIG_HOME for real and puts it back after one call.
 * The directory tests run under a umask of 022 set before each one, because the expected modes
 * depend on it, and a test that changes the umask returns it to 022 straight after the call it
 * covers.
 */
#include "tlstrust/identity_dir.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "tlstrust/pki.h"
#include "tlstrust/tlstrust.h"

namespace quorvel::tlstrust {
namespace {

using testing::TempDir;

// The closure owns the map, so a returned pointer is good only while the lookup lives. A name that
// isn't in the map gives nullptr as getenv does, while a name mapped to "" gives an empty string,
// which keeps unset and empty apart.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(UserConfigDir, FollowsTheXdgRules) {
  // An empty or relative XDG_CONFIG_HOME counts as unset and falls back to HOME, and a trailing
  // slash is dropped from either.
  const struct {
    std::map<std::string, std::string> env;
    const char* want;  // nullptr: "$HOME is not defined"
  } cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/.config"},
      {{{"HOME", "/home/ann/"}}, "/home/ann/.config"},
      {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/xdg/conf"}}, "/xdg/conf"},
      {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/xdg/conf/"}}, "/xdg/conf"},
      {{{"XDG_CONFIG_HOME", "/xdg/conf"}}, "/xdg/conf"},  // HOME isn't needed then
      {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "relative/conf"}}, "/home/ann/.config"},
      {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", ""}}, "/home/ann/.config"},
      {{}, nullptr},
      {{{"HOME", ""}}, nullptr},
      {{{"XDG_CONFIG_HOME", "relative/conf"}}, nullptr},
      {{{"HOME", ""}, {"XDG_CONFIG_HOME", "relative"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = userConfigDir(envOf(c.env));
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "$HOME is not defined");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

class IdentityDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  TempDir tmp;
};

TEST_F(IdentityDirTest, CreatesTheDirectoryAndEveryMissingAncestorOwnerOnly) {
  auto dir = identityDir(envOf({{"HOME", tmp / "home"}}));
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, tmp / "home/.config/quorvel");
  for (const char* p : {"home", "home/.config", "home/.config/quorvel"}) {
    // A umask of 022 clears only group and other bits, so 0700 comes through whole.
    EXPECT_EQ(testing::modeOf(tmp / p), 0700u) << p;
  }
}

TEST_F(IdentityDirTest, CreationModeIsReducedByTheUmask) {
  ::umask(077);
  auto dir = identityDir(envOf({{"XDG_CONFIG_HOME", tmp / "xdg"}}));
  ::umask(022);
  ASSERT_TRUE(dir);
  EXPECT_EQ(testing::modeOf(*dir), 0700u);
  ::umask(0277);
  // 0700 & ~0277 is 0500: the mask takes the owner's write bit. The path is one level deep, as an
  // ordinary user couldn't create anything inside a 0500 parent.
  auto again = makeDirAll(tmp / "narrow", 0700);
  ::umask(022);
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::modeOf(tmp / "narrow"), 0500u);
}

TEST_F(IdentityDirTest, ExistingDirectoryKeepsItsPermissions) {
  ASSERT_EQ(::mkdir((tmp / "quorvel").c_str(), 0755), 0);
  ::chmod((tmp / "quorvel").c_str(), 0755);
  // The trailing slash must not show up as a double slash in the result.
  auto dir = identityDir(envOf({{"XDG_CONFIG_HOME", tmp.path() + "/"}}));
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, tmp / "quorvel");
  EXPECT_EQ(testing::modeOf(*dir), 0755u);
}

TEST_F(IdentityDirTest, FileInThePlaceOfTheDirectoryOrAnAncestor) {
  testing::writeFile(tmp / "quorvel", "not a directory");
  auto dir = identityDir(envOf({{"XDG_CONFIG_HOME", tmp.path()}}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "mkdir " + (tmp / "quorvel") + ": not a directory");

  testing::writeFile(tmp / "blocker", "x");
  auto deep = identityDir(envOf({{"HOME", tmp / "blocker/home"}}));
  ASSERT_FALSE(deep);
  // The error names the component that is in the way, not the deeper path that was asked for.
  EXPECT_EQ(deep.error().message(), "mkdir " + (tmp / "blocker") + ": not a directory");
}

TEST_F(IdentityDirTest, HomeUnsetCreatesNothing) {
  auto dir = identityDir(envOf({{"XDG_CONFIG_HOME", "conf"}}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "$HOME is not defined");
  // A relative value must not create a directory under the working directory either.
  EXPECT_FALSE(testing::exists("conf"));
}

TEST_F(IdentityDirTest, ConcurrentCreatorsAllSucceed) {
  // Several creators racing for the same new path: whoever loses a mkdir finds the
  // directory made by another and succeeds too.
  for (int round = 0; round < 20; ++round) {
    const std::string path = tmp / ("race" + std::to_string(round) + "/a/b/c");
    std::vector<std::thread> threads;
    // One int for each thread: the packed bits of a vector<bool> would share bytes and race.
    std::vector<int> ok(6, 0);
    for (size_t i = 0; i < ok.size(); ++i) {
      // The index is captured by value because the loop changes it while threads run.
      threads.emplace_back([&, i] { ok[i] = makeDirAll(path, 0700) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_EQ(v, 1);
  }
}

TEST_F(IdentityDirTest, MkdirFailureNamesTheDirectory) {
  // A path below /proc can't be created whatever the privileges.
  auto made = makeDirAll("/proc/quorvel-test-dir", 0700);
  ASSERT_FALSE(made);
  // Only the start is compared, since the system's reason can differ.
  EXPECT_EQ(made.error().message().rfind("mkdir /proc/quorvel-test-dir: ", 0), 0u) << made.error().message();
}

TEST_F(IdentityDirTest, DirUsesTheProcessEnvironment) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (tmp / "env").c_str(), 1);
  auto dir = Dir();
  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, tmp / "env/quorvel");
  EXPECT_EQ(testing::modeOf(*dir), 0700u);
}

}  // namespace
}  // namespace quorvel::tlstrust
