// Live reload of the operator's pair, observed through real TLS handshakes on loopback.
#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "tlstrust/pki.h"
#include "tlstrust/provided.h"
#include "tlstrust/reloader.h"
#include "tlstrust/tls_loopback.h"

namespace quorvel::tlstrust {
namespace {

using testing::Cert;
using testing::Key;

// File times are set as offsets from this fixed instant, so which file counts as later follows
// from the numbers in the test and not from how fast it runs.
constexpr std::time_t t0 = 1'700'000'000;

// One renewal of the operator's pair: a new key, a leaf for it from the intermediate.
struct Pair {
  Key key;
  Cert leaf;
  std::string certPem;  // leaf + intermediate
  std::string keyPem;
  // DER of the same two certificates in the order of certPem, so it compares directly with the
  // chain a client reports.
  std::vector<std::string> chainDer;
};

// The root and intermediate are made once per test and sign every pair from makePair, so two pairs
// differ in leaf and key but share the intermediate. A test installs files before start(), which
// reads them, and then checks later changes through served().
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rootKey_ = testing::ecKey();
    interKey_ = testing::ecKey();
    root_ = testing::makeCert({.cn = "Root", .ca = true}, rootKey_.get());
    inter_ = testing::makeCert({.cn = "Intermediate", .ca = true}, interKey_.get(), root_.get(), rootKey_.get());
  }

  // The key is new on each call, so the certificate of one pair never matches the key of another;
  // the two-step renewal test depends on that.
  Pair makePair(const std::string& name) {
    Pair p;
    p.key = testing::ecKey();
    p.leaf = testing::makeCert({.cn = name, .dnsNames = {name + ".example"}}, p.key.get(), inter_.get(), interKey_.get());
    p.certPem = testing::pemOf(p.leaf.get()) + testing::pemOf(inter_.get());
    p.keyPem = testing::pkcs8PemOf(p.key.get());
    p.chainDer = {testing::derOf(p.leaf.get()), testing::derOf(inter_.get())};
    return p;
  }

  std::string certPath() const { return tmp / "fullchain.pem"; }
  std::string keyPath() const { return tmp / "privkey.pem"; }

  // Each file appears whole with its time already set, as a renewal tool that renames
  // its output into place does it; a handshake never sees a file half written.
  static void replace(const std::string& path, const std::string& text, std::time_t when, long nanos) {
    testing::writeFile(path + ".new", text);
    testing::setMtime(path + ".new", when, nanos);
    // Both names are in the same directory, so the rename replaces the old file in one step and
    // keeps the time set above. A failed ASSERT only returns from this helper; the calling test
    // goes on with the failure recorded.
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  }
  void writeCert(const std::string& text, std::time_t when, long nanos = 0) { replace(certPath(), text, when, nanos); }
  void writeKey(const std::string& text, std::time_t when, long nanos = 0) { replace(keyPath(), text, when, nanos); }
  // These are two separate renames, so a handshake that lands between them finds the new
  // certificate beside the old key.
  void install(const Pair& p, std::time_t when, long nanos = 0) {
    writeCert(p.certPem, when, nanos);
    writeKey(p.keyPem, when, nanos);
  }

  // Starts the server with the files as they are now.
  void start() {
    std::FILE* sink = std::tmpfile();
    auto configured = providedConfig(certPath(), keyPath(), sink, std::vector<std::string>{testing::derOf(root_.get())});
    std::fclose(sink);
    ASSERT_TRUE(configured) << configured.error().message();
    description_ = configured->description;
    // The settings are kept in the fixture because the server is given only a raw context pointer;
    // they must live as long as the server does.
    settings_.emplace(std::move(configured->settings));
    server_ = std::make_unique<testing::LoopbackServer>(settings_->context());
  }

  // Makes a new connection each time and returns the chain the client saw. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value; after a failed handshake the
  // chain is empty, so the caller's comparison fails too.
  std::vector<std::string> served() {
    auto hs = testing::handshake(server_->port());
    EXPECT_TRUE(hs.ok) << hs.error;
    EXPECT_EQ(hs.version, "TLSv1.3");
    return hs.chain;
  }

  // Joins the server's threads while the settings and the temporary files still exist.
  void TearDown() override { server_.reset(); }

  testing::TempDir tmp;
  Key rootKey_, interKey_;
  Cert root_, inter_;
  std::string description_;
  std::optional<TLSSettings> settings_;
  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST_F(ReloadTest, RenewedPairIsServedWithoutANewDescription) {
  Pair a = makePair("a");
  Pair b = makePair("b");
  install(a, t0);
  start();
  EXPECT_EQ(served(), a.chainDer);
  install(b, t0 + 10);
  EXPECT_EQ(served(), b.chainDer);
  EXPECT_EQ(served(), b.chainDer);
  // A result of 0 means the text starts with these words. It was stored by start(), so it still
  // names the first pair although the second is now served.
  EXPECT_EQ(description_.find("certificate for a.example,"), 0u);
}

TEST_F(ReloadTest, ServedChainIsTheFilesBlocksInOrder) {
  Pair a = makePair("a");
  // Leaf, then the root, then the intermediate: sent exactly so, never re-ordered or completed.
  writeCert(testing::pemOf(a.leaf.get()) + testing::pemOf(root_.get()) + testing::pemOf(inter_.get()), t0);
  writeKey(a.keyPem, t0);
  start();
  EXPECT_EQ(served(), (std::vector<std::string>{testing::derOf(a.leaf.get()), testing::derOf(root_.get()),
                                                testing::derOf(inter_.get())}));
}

TEST_F(ReloadTest, OlderCopiesAreIgnoredAndATouchedKeyReloadsBothFiles) {
  Pair a = makePair("a");
  install(a, t0);
  start();
  // The certificate file gains a block but keeps an older time: not picked up.
  const std::string longer = a.certPem + testing::pemOf(root_.get());
  // The key still has t0, so the later of the two times does not move.
  writeCert(longer, t0 - 100);
  EXPECT_EQ(served(), a.chainDer);
  // Touching only the key (same content, later time) re-reads both files.
  testing::setMtime(keyPath(), t0 + 1);
  std::vector<std::string> want = a.chainDer;
  want.push_back(testing::derOf(root_.get()));
  EXPECT_EQ(served(), want);
}

TEST_F(ReloadTest, TwoStepRenewalServesTheOldPairInBetween) {
  Pair a = makePair("a");
  Pair b = makePair("b");
  install(a, t0);
  start();
  writeCert(b.certPem, t0 + 20);  // the new certificate, the old key: they don't match
  // The handshake must succeed as well as show the old chain: a reload that fails leaves the
  // loaded pair in use.
  EXPECT_EQ(served(), a.chainDer);
  EXPECT_EQ(served(), a.chainDer);  // and the failing reload is tried again, still harmless
  // t0 + 21 is later than both t0 and t0 + 20, so the reload is due whichever of them was last
  // compared.
  writeKey(b.keyPem, t0 + 21);
  EXPECT_EQ(served(), b.chainDer);
}

TEST_F(ReloadTest, DeletedFileKeepsTheOldPairUntilItReturnsWithALaterTime) {
  Pair a = makePair("a");
  Pair b = makePair("b");
  install(a, t0);
  start();
  ASSERT_EQ(::unlink(certPath().c_str()), 0);
  EXPECT_EQ(served(), a.chainDer);
  ASSERT_EQ(::unlink(keyPath().c_str()), 0);
  EXPECT_EQ(served(), a.chainDer);
  // No handshake runs between these two writes, so the next one finds both files back, with times
  // later than t0.
  writeKey(b.keyPem, t0 + 30);
  writeCert(b.certPem, t0 + 31);
  EXPECT_EQ(served(), b.chainDer);
}

TEST_F(ReloadTest, NanosecondsCount) {
  Pair a = makePair("a");
  Pair b = makePair("b");
  Pair c = makePair("c");
  install(a, t0, 500);
  start();
  // The contents differ, yet the time equals the loaded one, and only a strictly later time causes
  // a reload. One nanosecond more, 501 against 500 in the same second, is enough below.
  install(b, t0, 500);  // the same instant: not later
  EXPECT_EQ(served(), a.chainDer);
  install(c, t0, 501);
  EXPECT_EQ(served(), c.chainDer);
}

TEST_F(ReloadTest, ResumedSessionsStillWork) {
  Pair a = makePair("a");
  install(a, t0);
  start();
  SSL_SESSION* session = nullptr;
  auto first = testing::handshakeKeepingSession(server_->port(), {}, nullptr, &session);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_NE(session, nullptr);
  auto second = testing::handshakeKeepingSession(server_->port(), {}, session, nullptr);
  // Freed before the next ASSERT, which would leave the test early on failure and leak the
  // session.
  SSL_SESSION_free(session);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(second.resumed);
}

TEST_F(ReloadTest, ConcurrentHandshakesNeverSeeAMixedPair) {
  Pair a = makePair("a");
  Pair b = makePair("b");
  install(a, t0);
  start();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        auto hs = testing::handshake(server_->port());
        // A certificate served with the wrong key would fail the handshake, and a chain mixed from
        // both pairs would equal neither, so both cases are counted.
        if (!hs.ok || (hs.chain != a.chainDer && hs.chain != b.chainDer)) ++bad;
        ++done;
      }
    });
  }
  for (int round = 1; round <= 40; ++round) {
    // Pair a is already installed, so round 1 brings b and the pairs alternate from there. The
    // times run from t0 + 1 to t0 + 40, each later than the one before, so no round is ignored as
    // old.
    const Pair& p = round % 2 == 0 ? a : b;
    install(p, t0 + round);
    std::this_thread::yield();
  }
  while (done < 200) std::this_thread::yield();
  // Set only after 200 handshakes have been counted, so the test cannot pass without real traffic.
  // The joins must come before the return, because the threads use the test's locals by reference.
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(Newest, LatestTimeAndStatFailures) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "a", "a");
  testing::writeFile(tmp / "b", "b");
  testing::setMtime(tmp / "a", t0, 7);
  testing::setMtime(tmp / "b", t0, 9);
  auto both = newest({tmp / "a", tmp / "b"});
  ASSERT_TRUE(both);
  // The seconds are equal, so the nanoseconds decide; the next line shows that the order of the
  // paths does not matter.
  EXPECT_EQ(*both, (FileTime{t0, 9}));
  EXPECT_EQ(*newest({tmp / "b", tmp / "a"}), (FileTime{t0, 9}));
  // A default FileTime sorts before even a time long before 1970, so any such file still counts as
  // later than it.
  EXPECT_LT(FileTime{}, (FileTime{-1'000'000'000, 0}));
  // One missing file fails the whole call, even though the other path can be read.
  auto missing = newest({tmp / "gone", tmp / "a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + (tmp / "gone") + ": no such file or directory");
  ASSERT_EQ(::symlink((tmp / "a").c_str(), (tmp / "link").c_str()), 0);
  // The link itself was created just now, so getting t0 and 7 shows that the target's time was
  // read.
  EXPECT_EQ(*newest({tmp / "link"}), (FileTime{t0, 7}));  // links are followed
}

TEST(ReloaderGet, HeldPairSurvivesItsReplacement) {
  testing::TempDir tmp;
  Key k1 = testing::ecKey();
  Key k2 = testing::ecKey();
  Cert c1 = testing::makeCert({.cn = "one"}, k1.get());
  Cert c2 = testing::makeCert({.cn = "two"}, k2.get());
  testing::writeFile(tmp / "c", testing::pemOf(c1.get()));
  testing::writeFile(tmp / "k", testing::pkcs8PemOf(k1.get()));
  testing::setMtime(tmp / "c", t0);
  testing::setMtime(tmp / "k", t0);
  Reloader reloader(tmp / "c", tmp / "k");
  auto first = reloader.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(reloader.get()->get(), first->get());  // unchanged files: the same object
  // Both files are rewritten before the next get(), so the reloader is not asked to load c2 beside
  // k1.
  testing::writeFile(tmp / "c", testing::pemOf(c2.get()));
  testing::writeFile(tmp / "k", testing::pkcs8PemOf(k2.get()));
  testing::setMtime(tmp / "c", t0 + 1);
  auto second = reloader.get();
  ASSERT_TRUE(second);
  // The old object is still held by first, so the new one cannot reuse its address and the
  // comparison is meaningful.
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ((*first)->chain.at(0), testing::derOf(c1.get()));  // the old pair is intact
  EXPECT_EQ((*second)->chain.at(0), testing::derOf(c2.get()));
}

}  // namespace
}  // namespace quorvel::tlstrust
