/*
 * Checks how identify turns a pid into a key, name and path, against a query double that logs its
 * calls as text. Each test loads the double with add, calls identify, and compares the identity or
 * the log. The key joins pid and creation time, which tells apart two runs that share a pid.
 */
#include "platform/logic/process_identity.h"

#include <gtest/gtest.h>

#include "fakes/fake_process_queries.h"

namespace fm {
namespace {

using test::FakeProcessQueries;

// 2025-01-01 00:00:00 UTC in 100 ns units since 1601.
constexpr uint64_t kNewYear2025 = 133801632000000000ULL;

// Both pids are made openable, so a stray query would show in the log.
TEST(Identify, FixedIdentitiesMakeNoSystemCall) {
  FakeProcessQueries q;
  q.add(0, {1, "C:\\x.exe"});
  q.add(4, {1, "C:\\x.exe"});
  EXPECT_EQ(identify(q, 0), (Identity{"unknown", 0, "未归属流量", ""}));
  EXPECT_EQ(identify(q, 4), (Identity{"system", 4, "System", "Windows 内核 / 系统流量"}));
  EXPECT_TRUE(q.calls().empty());
}

// Every outcome of the queries, one failing at a time.
TEST(Identify, FoldsEachFailureIntoTheIdentity) {
  // An empty optional is a query that fails. A missing time changes just the key, to
  // pid:1234:unknown; a missing path changes the name to a placeholder and empties the path, while
  // the key keeps its time.
  struct Case {
    const char* what;
    bool openable;
    std::optional<uint64_t> created;
    std::optional<std::string> path;
    Identity want;
  };
  const std::string svchost = "C:\\Windows\\System32\\svchost.exe";
  const Case cases[] = {
      {"cannot be opened",
       false,
       {},
       {},
       {"pid:1234:unknown", 1234, "进程 1234（路径不可读取）", ""}},
      {"both read",
       true,
       kNewYear2025,
       svchost,
       {"1234:133801632000000000", 1234, "svchost.exe", svchost}},
      {"path not read",
       true,
       kNewYear2025,
       {},
       {"1234:133801632000000000", 1234, "进程 1234（路径不可读取）", ""}},
      {"time not read", true, {}, svchost, {"pid:1234:unknown", 1234, "svchost.exe", svchost}},
      {"neither read", true, {}, {}, {"pid:1234:unknown", 1234, "进程 1234（路径不可读取）", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProcessQueries q;
    // A pid never added is one whose open fails.
    if (c.openable) q.add(1234, {c.created, c.path});
    EXPECT_EQ(identify(q, 1234), c.want);
    // Both queries are made whatever the other gave, and the handle closed.
    std::vector<std::string> want = {"open 1234"};
    if (c.openable) want.insert(want.end(), {"time 1234", "path 1234", "close 1234"});
    EXPECT_EQ(q.calls(), want);
    EXPECT_EQ(q.openHandles(), 0);
  }
}

TEST(Identify, CreationTimeIsTheWholeUnsigned64BitNumber) {
  FakeProcessQueries q;
  // High half with its top bit set, low half non-zero: neither split nor signed.
  q.add(7, {0xFFFFFFFF00000001ULL, "C:\\a.exe"});
  q.add(8, {1ULL << 32, "C:\\a.exe"});
  EXPECT_EQ(identify(q, 7).Key, "7:18446744069414584321");
  EXPECT_EQ(identify(q, 8).Key, "8:4294967296");
}

TEST(Identify, PathEndsAtTheFirstNul) {
  FakeProcessQueries q;
  // The explicit length carries the NUL into the string: 16 characters of path, the NUL, then 14
  // more. A name cut from the whole string would be other.exe.
  q.add(9, {5, std::string("C:\\Tools\\app.exe\0junk\\other.exe", 31)});
  Identity id = identify(q, 9);
  EXPECT_EQ(id.Path, "C:\\Tools\\app.exe");
  EXPECT_EQ(id.Name, "app.exe");
}

TEST(Identify, ReusedProcessIdGetsANewKeyAndName) {
  FakeProcessQueries first, later;
  first.add(500, {kNewYear2025, "C:\\Apps\\old.exe"});
  // Ten million units of 100 ns: the second run starts one second later.
  later.add(500, {kNewYear2025 + 10'000'000, "D:\\新建\\new.exe"});
  Identity a = identify(first, 500), b = identify(later, 500);
  EXPECT_EQ(a, identify(first, 500));  // the same run again: the same identity
  EXPECT_NE(a.Key, b.Key);
  EXPECT_EQ(b.Key, "500:133801632010000000");
  EXPECT_EQ(b.Name, "new.exe");
  EXPECT_EQ(b.Path, "D:\\新建\\new.exe");
}

}  // namespace
}  // namespace fm
