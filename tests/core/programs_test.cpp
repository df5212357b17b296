// Process runs grouped into programs: by executable path (Windows paths in
// any letter case), by name where a record has no executable path.
#include <gtest/gtest.h>

#include "core/programs.h"

namespace fm {
namespace {

// Builds one record from literal parts, with the byte totals in the order up, down. Rates are left
// for the test to assign. Each test gives its records different keys, so runs can only meet in one
// program through their path or name.
Process run(std::string key, uint32_t pid, std::string name, std::string path, uint64_t up,
            uint64_t down, PeerTable peers = {}) {
  Process p;
  p.Key = std::move(key);
  p.PID = pid;
  p.Name = std::move(name);
  p.Path = std::move(path);
  p.Up = up;
  p.Down = down;
  p.Peers = std::move(peers);
  return p;
}

TEST(Programs, RunsOfOneExecutableAddUpTheirBytesRatesAndPeers) {
  std::vector<Process> runs = {
      run("10:1", 10, "chrome.exe", R"(C:\Apps\Chrome\chrome.exe)", 700, 70,
          {{"192.0.2.1", {600, 60}}, {"192.0.2.2", {100, 10}}}),
      run("11:1", 11, "python3", "/usr/bin/python3", 500, 5, {{"192.0.2.9", {500, 5}}}),
      run("12:1", 12, "chrome.exe", R"(C:\Apps\Chrome\chrome.exe)", 300, 30,
          {{"192.0.2.1", {200, 20}}, {"2001:db8::1", {100, 10}}}),
  };
  runs[0].UpRate = 1.5;
  runs[2].UpRate = 2.25;
  runs[2].DownRate = 4;
  std::vector<Program> programs = groupPrograms(runs);
  ASSERT_EQ(programs.size(), 2u);
  // Programs come in the order of their first run, not by traffic: in the letter-case test below
  // the one with 110 bytes comes last, after 30, 30 and 40.
  const Program& chrome = programs[0];
  EXPECT_EQ(chrome.group, R"(path:c:\apps\chrome\chrome.exe)");
  EXPECT_EQ(chrome.Name, "chrome.exe");
  EXPECT_TRUE(chrome.byPath);
  EXPECT_EQ(chrome.Up, 1000u);
  EXPECT_EQ(chrome.Down, 100u);
  EXPECT_EQ(chrome.UpRate, 3.75);
  EXPECT_EQ(chrome.DownRate, 4);
  // Positions in the vector handed in, not PIDs or keys.
  EXPECT_EQ(chrome.runs, (std::vector<size_t>{0, 2}));
  ASSERT_EQ(chrome.Peers.size(), 3u);
  // Peers merge by address: 600 + 200 up and 60 + 20 down. The three peers together give the
  // program's own 1000 and 100 again.
  EXPECT_EQ(chrome.Peers.at("192.0.2.1"), (Bytes{800, 80}));
  EXPECT_EQ(chrome.Peers.at("192.0.2.2"), (Bytes{100, 10}));
  EXPECT_EQ(chrome.Peers.at("2001:db8::1"), (Bytes{100, 10}));
  EXPECT_EQ(programs[1].group, "path:/usr/bin/python3");
  EXPECT_EQ(programs[1].runs, (std::vector<size_t>{1}));
}

TEST(Programs, WindowsPathsMatchInAnyLetterCaseOtherPathsExactly) {
  std::vector<Process> runs = {
      run("1:1", 1, "App.exe", R"(C:\Program Files\Éditeur\App.exe)", 10, 0),
      run("2:1", 2, "app.EXE", R"(c:\PROGRAM FILES\éDITEUR\app.EXE)", 20, 0),
      run("3:1", 3, "App", "/opt/Editor/App", 30, 0),
      run("4:1", 4, "app", "/opt/editor/app", 40, 0),
      run("5:1", 5, "share.exe", R"(\\Server\Share\Tool.exe)", 50, 0),
      run("6:1", 6, "share.exe", R"(\\SERVER\share\tool.exe)", 60, 0),
  };
  std::vector<Program> programs = groupPrograms(runs);
  ASSERT_EQ(programs.size(), 4u);
  // The first two paths also differ in É against é, so folding ASCII letters alone would leave
  // them as two programs.
  EXPECT_EQ(programs[0].runs, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(programs[1].runs, (std::vector<size_t>{2}));
  EXPECT_EQ(programs[2].runs, (std::vector<size_t>{3}));
  EXPECT_EQ(programs[3].runs, (std::vector<size_t>{4, 5}));
  // Named as the run that sent the most.
  EXPECT_EQ(programs[0].Name, "app.EXE");
  // Path comes from the same record as Name, the one with 20 bytes against 10, and keeps that
  // record's spelling.
  EXPECT_EQ(programs[0].Path, R"(c:\PROGRAM FILES\éDITEUR\app.EXE)");
  EXPECT_EQ(programs[0].Up, 30u);
}

TEST(Programs, RecordsWithoutAnExecutablePathStayOneGroupPerName) {
  std::vector<Process> runs = {
      run("pid:8848:unknown", 8848, "进程 8848（路径不可读取）", "", 5, 0),
      run("pid:8849:unknown", 8849, "进程 8849（路径不可读取）", "", 6, 0),
      run("unknown", 0, kUnknownName, kUnknownPath, 7, 0),
      run("system", 4, "System", "Windows 内核 / 系统流量", 8, 0),
      // A short-lived process whose executable could no longer be read: its
      // command name, no path; two runs of it are one group.
      run("900:1", 900, "curl", "", 9, 0),
      run("901:1", 901, "curl", "", 10, 0),
      // The same name with a path is another program.
      run("902:1", 902, "curl", "/usr/bin/curl", 11, 0),
  };
  std::vector<Program> programs = groupPrograms(runs);
  // Seven records give six programs, as only the two curl runs without a path meet. The first two
  // stay apart because their names carry the PID.
  ASSERT_EQ(programs.size(), 6u);
  EXPECT_EQ(programs[0].group, "name:进程 8848（路径不可读取）");
  EXPECT_EQ(programs[1].group, "name:进程 8849（路径不可读取）");
  EXPECT_EQ(programs[2].group, std::string("name:") + kUnknownName);
  EXPECT_EQ(programs[2].Path, kUnknownPath);
  // The path field holds text here, yet it is no executable path: the group comes from the name
  // and the text is only passed on.
  EXPECT_FALSE(programs[2].byPath);
  EXPECT_EQ(programs[3].group, "name:System");
  EXPECT_FALSE(programs[3].byPath);
  EXPECT_EQ(programs[4].group, "name:curl");
  EXPECT_EQ(programs[4].runs, (std::vector<size_t>{4, 5}));
  EXPECT_EQ(programs[4].Up, 19u);
  EXPECT_EQ(programs[5].group, "path:/usr/bin/curl");
  EXPECT_TRUE(programs[5].byPath);
}

TEST(Programs, TotalsAloneLeaveThePeersOut) {
  std::vector<Process> runs = {run("1:1", 1, "a", "/a", 1, 2, {{"192.0.2.1", {1, 2}}}),
                               run("2:1", 2, "a", "/a", 3, 4, {{"192.0.2.1", {3, 4}}})};
  // Both records have the same peer, so an empty table shows that it was left out on request. Byte
  // totals are still summed, 1 + 3 and 2 + 4.
  std::vector<Program> programs = groupPrograms(runs, false);
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].Up, 4u);
  EXPECT_EQ(programs[0].Down, 6u);
  EXPECT_TRUE(programs[0].Peers.empty());
}

TEST(Programs, NoRecordsNoPrograms) { EXPECT_TRUE(groupPrograms({}).empty()); }

TEST(Programs, WindowsPathsAreTheDriveOrTwoBackslashForms) {
  // A drive needs a letter, a colon and then a slash of either kind; C: and C:x.exe lack the slash
  // and 1: lacks the letter. The other form needs both leading backslashes.
  const std::pair<const char*, bool> cases[] = {
      {R"(C:\Windows\x.exe)", true}, {"d:/apps/x.exe", true},  {R"(\\srv\share\x.exe)", true},
      {R"(\\?\C:\x.exe)", true},     {"/usr/bin/x", false},     {"C:", false},
      {"C:x.exe", false},            {R"(1:\x.exe)", false},    {"", false},
      {R"(\x.exe)", false},          {"Windows 内核 / 系统流量", false},
  };
  for (const auto& [path, windows] : cases) EXPECT_EQ(isWindowsPath(path), windows) << path;
}

TEST(Programs, ComparablePathsFoldTheCaseOfWindowsPathsOnly) {
  // Folding goes by characters, not bytes. × sits among the Latin-1 capitals, where adding 32 to
  // its code would turn it into ÷, so it needs an exception. In the broken case C3 starts a
  // two-byte character that 28 cannot finish; both bytes are kept and the X after them is still
  // folded.
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\ABC\xyz.EXE)", R"(c:\abc\xyz.exe)"},
      {"C:\\ÀÉÎÕÜ×Þ\\ß", "c:\\àéîõü×þ\\ß"},        // Latin-1; × stays
      {"C:\\ĀĂĹĽŁŃŊŸŹŽ", "c:\\āăĺľłńŋÿźž"},       // Latin Extended-A
      {"C:\\ΑΒΓΣΩ\\ДЖЯЁЂ", "c:\\αβγσω\\джяёђ"},   // Greek and Cyrillic
      {"C:\\ＡＢＣ", "c:\\ａｂｃ"},                 // full-width Latin
      {"C:\\程序\\İ", "c:\\程序\\İ"},              // no case; no simple lower form
      {"C:\\\xC3\x28X", "c:\\\xC3\x28x"},          // broken bytes stay as they are
      {"/Usr/Bin/App", "/Usr/Bin/App"},            // not a Windows path
  };
  for (const auto& [path, comparable] : cases) EXPECT_EQ(comparablePath(path), comparable) << path;
}

TEST(Programs, GroupsAskedForByPathOrNameMatchTheRecordsGroups) {
  Process chrome = run("1:1", 1, "chrome.exe", R"(C:\Apps\chrome.exe)", 1, 0);
  EXPECT_EQ(programGroupOfPath(R"(c:\APPS\Chrome.exe)"), programGroup(chrome));
  Process unknown = run("unknown", 0, kUnknownName, kUnknownPath, 1, 0);
  EXPECT_EQ(programGroupOfName(kUnknownName), programGroup(unknown));
  // The path: and name: prefixes keep equal texts from falling into one group.
  EXPECT_NE(programGroupOfPath("System"), programGroupOfName("System"));
}

}  // namespace
}  // namespace fm
