/*
 * Checks how a request target is sorted into a route, how paths are cleaned and how query values
 * are read. A path that cleaning would change is answered with a redirect to the clean form, query
 * kept, rather than served directly. Query lookups skip malformed pairs and go on to the next.
 */
#include "http/target.h"

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

TEST(TargetTest, Routes) {
  using K = Route::Kind;
  struct Case {
    const char* target;
    K kind;
    const char* location;
  };
  // Escapes are decoded before matching, so "/w%73" is "/ws", but case and a trailing slash still
  // count. A redirect's location is escaped: "//a%20b" leads to "/a%20b", not to a path with a
  // bare space.
  const Case cases[] = {
      {"/ws", K::relay, ""},
      {"/ws?room=a&alias=b", K::relay, ""},
      {"/w%73", K::relay, ""},
      {"http://host:1/ws?room=a", K::relay, ""},
      {"/ws/", K::notFound, ""},
      {"/", K::notFound, ""},
      {"/WS", K::notFound, ""},
      {"//ws", K::redirect, "/ws"},
      {"//ws?room=a", K::redirect, "/ws?room=a"},
      {"/a/../ws", K::redirect, "/ws"},
      {"/./ws/", K::redirect, "/ws/"},
      {"/x//y/", K::redirect, "/x/y/"},
      {"/a b/..//c", K::redirect, "/c"},
      {"//a%20b", K::redirect, "/a%20b"},
      {"*", K::wholeServer, ""},
      {"ws", K::bad, ""},
      {"/%zz", K::bad, ""},
  };
  for (const Case& c : cases) {
    Route r = route(c.target);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    if (c.kind == K::redirect) {
      EXPECT_EQ(r.location, c.location) << c.target;
    }
  }
}

TEST(TargetTest, CleanPath) {
  EXPECT_EQ(cleanPath(""), "/");
  EXPECT_EQ(cleanPath("a/b"), "/a/b");
  EXPECT_EQ(cleanPath("/../.."), "/");
  // The two ".." remove b and then a, leaving c with its trailing slash. At the root, ".." has
  // nothing to remove.
  EXPECT_EQ(cleanPath("/a/b/../../c/"), "/c/");
  EXPECT_EQ(cleanPath("//"), "/");
}

TEST(TargetTest, QueryValuesDecodeAndFirstWins) {
  struct Case {
    const char* query;
    const char* name;
    const char* want;
  };
  // A missing name, an empty value and a bare name give the same empty result. Names are decoded
  // before comparing, so "r%6Fom" finds room.
  const Case cases[] = {
      {"room=a%20b", "room", "a b"},
      {"room=a+b", "room", "a b"},
      {"room=first&room=second", "room", "first"},
      {"alias=x", "room", ""},
      {"room=", "room", ""},
      {"room", "room", ""},
      {"Room=a", "room", ""},
      {"room=%zz&room=ok", "room", "ok"},  // a malformed pair is skipped
      {"room=a;b&room=c", "room", "c"},    // so is one with a semicolon
      {"r%6Fom=x", "room", "x"},
      {"mode=pipe", "mode", "pipe"},
  };
  for (const Case& c : cases) EXPECT_EQ(queryValue(c.query, c.name), c.want) << c.query;
}

}  // namespace
}  // namespace quorvel::http
