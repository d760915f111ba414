/*
 * Runs the file functions against real files under the test's root: wildcard matching, directory
 * search, tree removal, attributes, copy, move, append and path lookup. Results come back as codes
 * with 0 for success, and the tests pin which code a missing or forbidden file gives. Several
 * checks go past the wrapper to symlink, stat or inode numbers, so that the state on disk is
 * tested and not just the return value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/fs.h"
#include "os/root.h"
#include "testing/fixture.h"

namespace fs = os::fs;

class Fs : public hvtest::RootTest {
 protected:
  std::string p(const std::string& rel) const { return rootPath() + "/" + rel; }
  // Creates or replaces a file under the root; the parent directory must already exist, which is
  // why the tests create directories first.
  void touch(const std::string& rel, const std::string& content = "x") {
    ASSERT_EQ(fs::writeFileAtomic(p(rel), content), 0u) << rel;
  }
};

TEST_F(Fs, Wildcards) {
  // The pattern *.* also matches a name without a dot, and ? stands for exactly one character:
  // a*?c fails on "ac" because nothing is left between the two letters.
  struct Case {
    const char* name;
    const char* pattern;
    bool want;
  } cases[] = {
      {"hvcmd.qtf", "hv*.q?f", true},
      {"hvcmd.qsf.bak", "hv*.q?f", false},
      {"HVCMD.QTF", "hv*.q?f", true},
      {"hv.qf", "hv*.q?f", false},
      {"anything", "*.*", true},
      {"noext", "*.*", true},
      {"", "*", true},
      {"abc", "a*c", true},
      {"ac", "a*?c", false},
      {"abc", "a?c", true},
      {"abc", "abc*", true},
      {"abcd", "*c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fs::matchWildcard(c.name, c.pattern), c.want) << c.name << " " << c.pattern;
  // The last argument turns off case folding, which the table above gets by default.
  EXPECT_FALSE(fs::matchWildcard("HVCMD.QTF", "hv*.q?f", false));
}

TEST_F(Fs, FindReportsLinksAndRemoveTreeNeverFollowsThem) {
  ASSERT_EQ(fs::createDirectories(p("outside/keep")), 0u);
  touch("outside/keep/precious");
  ASSERT_EQ(fs::createDirectories(p("tree/sub")), 0u);
  touch("tree/b.txt");
  touch("tree/A.TXT");
  touch("tree/sub/c.txt");
  // The link points out of the tree, so a removal that followed it would delete the file called
  // precious.
  ASSERT_EQ(::symlink(p("outside").c_str(), p("tree/link").c_str()), 0);

  std::vector<fs::Entry> out;
  ASSERT_EQ(fs::find(p("tree"), "*", out), 0u);
  std::vector<std::string> names;
  for (const auto& e : out) names.push_back(e.name);
  // The result is sorted by name, and the indexes 2 and 3 used below rely on that order.
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "b.txt", "link", "sub"}));
  // The entry describes the link itself: its target is a directory, yet isDir is false.
  EXPECT_TRUE(out[2].st.isLink);
  EXPECT_FALSE(out[2].st.isDir);
  EXPECT_TRUE(out[3].st.isDir);
  ASSERT_EQ(fs::find(p("tree"), "*.txt", out), 0u);
  // Matches A.TXT and b.txt but not sub/c.txt, so the search ignores case and stays in one
  // directory. The size 2 also shows that out is replaced and not added to.
  EXPECT_EQ(out.size(), 2u);
  ASSERT_EQ(fs::find(p("tree"), "*", out, {true, true}), 0u);
  EXPECT_EQ(out.size(), 6u);  // with "." and ".."
  // A pattern without a match gives the same code as a missing directory.
  EXPECT_EQ(fs::find(p("tree"), "*.none", out), os::err::kNotFound);
  EXPECT_EQ(fs::find(p("missing"), "*", out), os::err::kNotFound);

  ASSERT_EQ(fs::removeTree(p("tree")), 0u);
  EXPECT_FALSE(fs::exists(p("tree")));
  EXPECT_TRUE(fs::exists(p("outside/keep/precious")));
  EXPECT_EQ(fs::removeTree(p("tree")), os::err::kNotFound);
}

TEST_F(Fs, ReadOnlyStatCopyMove) {
  touch("ro.txt", "hello");
  ASSERT_EQ(fs::setReadOnly(p("ro.txt"), true), 0u);
  fs::Stat st;
  ASSERT_EQ(fs::stat(p("ro.txt"), st), 0u);
  EXPECT_TRUE(st.readOnly);
  EXPECT_TRUE(st.isFile);
  EXPECT_EQ(st.size, 5u);
  ASSERT_EQ(fs::setReadOnly(p("ro.txt"), false), 0u);
  ASSERT_EQ(fs::stat(p("ro.txt"), st), 0u);
  EXPECT_FALSE(st.readOnly);
  // Clearing read-only has to give write permission back to both owner and group.
  EXPECT_EQ(st.mode & 0220u, 0220u);
  EXPECT_EQ(fs::stat(p("none"), st), os::err::kNotFound);

  ASSERT_EQ(fs::copyFile(p("ro.txt"), p("copy.txt"), true), 0u);
  EXPECT_EQ(fs::readFile(p("copy.txt")).value_or(""), "hello");
  // The flag has opposite senses in the two calls: true makes copyFile fail when the target
  // exists, while true lets moveFile replace it.
  EXPECT_NE(fs::copyFile(p("ro.txt"), p("copy.txt"), true), 0u);
  EXPECT_NE(fs::moveFile(p("ro.txt"), p("copy.txt"), false), 0u);
  EXPECT_TRUE(fs::exists(p("ro.txt")));
  // A file moved over another takes its name, not its identity.
  fs::Stat moved, replaced;
  ASSERT_EQ(fs::stat(p("ro.txt"), moved), 0u);
  ASSERT_EQ(fs::stat(p("copy.txt"), replaced), 0u);
  // The two files must differ to begin with, or the identity check after the move would prove
  // nothing.
  EXPECT_NE(moved.inode, replaced.inode);
  ASSERT_EQ(fs::moveFile(p("ro.txt"), p("copy.txt"), true), 0u);
  ASSERT_EQ(fs::stat(p("copy.txt"), st), 0u);
  EXPECT_EQ(st.inode, moved.inode);
  EXPECT_EQ(st.device, moved.device);
  EXPECT_FALSE(fs::exists(p("ro.txt")));
  ASSERT_EQ(fs::deleteFile(p("copy.txt")), 0u);
  EXPECT_EQ(fs::deleteFile(p("copy.txt")), os::err::kNotFound);
}

TEST_F(Fs, OpenAppendTellsMissingFromDenied) {
  int fd = -1;
  ASSERT_EQ(fs::openAppend(p("log.txt"), fd), 0u);
  ASSERT_EQ(::write(fd, "a\n", 2), 2);
  ::close(fd);
  // The second open finds an existing file and must keep its content, so the new line lands after
  // the first.
  ASSERT_EQ(fs::openAppend(p("log.txt"), fd), 0u);
  ASSERT_EQ(::write(fd, "b\n", 2), 2);
  ::close(fd);
  EXPECT_EQ(fs::readFile(p("log.txt")).value_or(""), "a\nb\n");
  struct stat st {};
  ASSERT_EQ(::stat(p("log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Only the file itself is created on demand; a missing directory is reported.
  EXPECT_EQ(fs::openAppend(p("nodir/log.txt"), fd), os::err::kNotFound);
  if (::geteuid() != 0) {  // root writes read-only files anyway
    ASSERT_EQ(fs::setReadOnly(p("log.txt"), true), 0u);
    EXPECT_EQ(fs::openAppend(p("log.txt"), fd), os::err::kAccessDenied);
  }
}

TEST_F(Fs, FirstWordAndCaseInsensitivePaths) {
  touch("Halvern.dir", "  \n\t/srv/quillo/p2 trailing words\n");
  // Leading blanks and line ends are skipped and the word stops at the next blank.
  EXPECT_EQ(fs::readFirstWord(p("Halvern.dir")).value_or(""), "/srv/quillo/p2");
  // The limit counts characters of the word, so 4 leaves "/srv".
  EXPECT_EQ(fs::readFirstWord(p("Halvern.dir"), 4).value_or(""), "/srv");
  touch("empty.dir", " \n");
  // A file with nothing but blanks gives no value, just like a missing one.
  EXPECT_EQ(fs::readFirstWord(p("empty.dir")), std::nullopt);
  EXPECT_EQ(fs::readFirstWord(p("none.dir")), std::nullopt);

  ASSERT_EQ(fs::createDirectories(p("Data/Halvern")), 0u);
  touch("Data/Halvern/hvparam.qsf");
  // The answer carries the spelling found on disk, not the one asked for.
  EXPECT_EQ(fs::resolveCaseInsensitive(p("data/HALVERN/HVPARAM.QSF")).value_or(""),
            p("Data/Halvern/hvparam.qsf"));
  EXPECT_EQ(fs::resolveCaseInsensitive(p("data/nope")), std::nullopt);
}
