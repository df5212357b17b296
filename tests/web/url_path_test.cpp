/*
 * Checks the steps that turn request text into something to route on: splitting a target, cleaning
 * a path, picking a value out of the query, and escaping a path again. The functions are called
 * directly with plain strings, so no server is needed and the tests share no state. The path is
 * decoded when the target is split, while the query stays raw until a value is asked for.
 */
#include "web/url_path.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

// A final slash is kept, but a final dot segment leaves none: "/a/b/" stays, "/a/." becomes "/a".
// Three dots are an ordinary name.
TEST(CleanPath, MatchesTheCleanFormRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},           {"/", "/"},           {"/a/b", "/a/b"},     {"/a/b/", "/a/b/"},
      {"//a", "/a"},       {"/a//b", "/a/b"},    {"/a/./b", "/a/b"},   {"/a/../b", "/b"},
      {"/../a", "/a"},     {"/a/..", "/"},       {"/a/.", "/a"},       {"/a/b/..//", "/a/"},
      {"a", "/a"},         {"/..", "/"},         {"/a/...", "/a/..."}, {"/.a/", "/.a/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(ParseTarget, SplitsPathAndQueryAndDecodesThePath) {
  auto t = parseTarget("/a%2Fb%20c/?day=2025-01-01&x=%41");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a/b c/");
  EXPECT_EQ(t->rawQuery, "day=2025-01-01&x=%41");
  EXPECT_EQ(t->authority, "");

  t = parseTarget("http://127.0.0.1:5/x?q");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->authority, "127.0.0.1:5");
  EXPECT_EQ(t->path, "/x");
  EXPECT_EQ(t->rawQuery, "q");

  // A plus in a path stays a plus; in a query value it becomes a space.
  EXPECT_EQ(parseTarget("/a+b")->path, "/a+b");
  for (const char* bad : {"", "*", "x/y", "/%zz", "/%4", "/a%", "ftp://h/x", "http:///x"}) {
    EXPECT_FALSE(parseTarget(bad)) << bad;
  }
}

// A pair that cannot be decoded or holds a semicolon is skipped, so "day=%zz&day=ok" gives "ok". A
// key without a value gives empty text, an absent key nullopt.
TEST(QueryValue, TakesTheFirstDecodedValue) {
  struct Case {
    const char* query;
    std::optional<std::string> day;
  } cases[] = {
      {"day=2025-01-01", "2025-01-01"},
      {"day=a&day=b", "a"},
      {"x=1&day=2025%2D01%2D01", "2025-01-01"},
      {"day=a+b", "a b"},
      {"day", ""},
      {"day=", ""},
      {"d%61y=z", "z"},
      {"day=%zz&day=ok", "ok"},
      {"day=x;y&day=ok", "ok"},
      {"Day=x", std::nullopt},
      {"", std::nullopt},
      {"days=1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(queryValue(c.query, "day"), c.day) << c.query;
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/a b/ü/x-y_z.~!$&'()*+,;=:@"), "/a%20b/%C3%BC/x-y_z.~!$&'()*+,;=:@");
  EXPECT_EQ(escapePath("/a?b#c%"), "/a%3Fb%23c%25");
}

}  // namespace
}  // namespace fm
