// The tree listing of the mount: the host command run for real on a
// local tree, and the reader over listings cut, faulty or malformed.
#include <gtest/gtest.h>

#include "dorvfs_listing.h"
#include "proc.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the command through /bin/sh and gives its exit code; any status that is not a normal exit,
// such as death by a signal, becomes 128, so callers see it as a failure just like a non-zero
// exit.
int sh(const std::string &command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::vector<std::string> sortedNames(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> namesIn(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    // readdir returns entries in no set order, so the names are sorted before they are compared
    // with a listing's names.
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(d);
    return sortedNames(names);
}

class ListingOfARealTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in this array in place, so the array holds the new
        // directory's path once the call succeeds.
        char dirTemplate[] = "/tmp/listing_test.XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
        root = dir + "/tree";
        // Builds a tree whose counts the tests rely on: the root holds plain, dangling, a, empty
        // and z (5); a holds b, fifo, up and "with space" (4); a/b holds c, a/b/c holds deep, z
        // holds y and last, and z/y holds 40 files. plain gets mode 4750 so that a special mode
        // bit has to come through the listing as well.
        ASSERT_EQ(sh("mkdir -p '" + root + "/a/b/c' '" + root + "/empty' '" + root +
                     "/z/y' && cd '" + root + "' && printf hello > plain && chmod 4750 plain && "
                     "printf x > a/b/c/deep && mkfifo a/fifo && ln -s ../plain a/up && "
                     "ln -s /nowhere dangling && printf 'two words' > 'a/with space' && "
                     "for i in $(seq 1 40); do : > z/y/file-$i; done && : > z/last"),
                  0);
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }

    // Runs the command as the host would and reads what it wrote.
    bool list(bool deep, int32_t deepMax, DfsListing *out)
    {
        std::string file = dir + "/out." + std::to_string(runs++);
        // The root goes in single quotes; the mkdtemp path contains no quote, so plain quoting is
        // enough. Each run writes to a new file because runs counts up.
        std::string command = dfs_listing_command("'" + root + "'", file, deep, deepMax);
        if (sh(command) != 0)
            return false;
        // A run counts as good only when the command exits with 0 and the reader returns 0 for the
        // whole file.
        return dfs_listing_parse(file_bytes(file), out) == 0;
    }

    std::string dir, root;
    int runs = 0;
};

TEST_F(ListingOfARealTree, EveryEntryHasItsLstatStatusAndEveryListingIsWhole)
{
    DfsListing l;
    // A deepMax of 1 << 20 is far more than this tree needs, so the whole tree is expected: 7
    // directories and every entry.
    ASSERT_TRUE(list(true, 1 << 20, &l));
    ASSERT_FALSE(l.entries.empty());
    // The first entry is the listed directory itself, whose relative path is empty.
    EXPECT_EQ(l.entries[0].rel, "");
    size_t seen = 0;
    for (const DfsListedEntry &e : l.entries) {
        struct stat st;
        std::string path = e.rel.empty() ? root : root + "/" + e.rel;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(e.known) << path;
        EXPECT_EQ(e.st.st_mode, st.st_mode) << path;
        EXPECT_EQ(e.st.st_size, st.st_size) << path;
        EXPECT_EQ(e.st.st_nlink, st.st_nlink) << path;
        EXPECT_EQ(e.st.st_uid, st.st_uid) << path;
        EXPECT_EQ(e.st.st_blocks, st.st_blocks) << path;
        EXPECT_EQ(e.st.st_mtime, st.st_mtime) << path;
        if (S_ISLNK(st.st_mode)) {
            // readlink writes no terminating NUL, so the buffer starts zeroed and readlink may
            // fill at most one byte less than its size.
            char target[256] = {};
            ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
            EXPECT_EQ(e.link, target);
        }
        seen++;
    }
    // The directory, its 5 entries, a/ 4, a/b 1, a/b/c 1, z 2, z/y 40.
    EXPECT_EQ(seen, 1u + 5 + 4 + 1 + 1 + 2 + 40);
    // "empty" must also have a record, with no names, so a directory is recorded even when it
    // holds nothing. The fifo and the files must not get one, and the count of 7 checks this.
    for (const char *sub : {"", "a", "a/b", "a/b/c", "empty", "z", "z/y"}) {
        auto it = l.dirs.find(sub);
        ASSERT_NE(it, l.dirs.end()) << sub;
        std::string path = *sub ? root + "/" + sub : root;
        EXPECT_EQ(sortedNames(it->second.names), namesIn(path)) << sub;
    }
    EXPECT_EQ(l.dirs.size(), 7u);
    // links holds only the names in that directory that are symlinks: the root has dangling and a
    // has up. plain and the fifo do not appear.
    EXPECT_EQ(sortedNames(l.dirs[""].links), (std::vector<std::string>{"dangling"}));
    EXPECT_EQ(l.dirs["a"].links, (std::vector<std::string>{"up"}));
}

TEST_F(ListingOfARealTree, OnePathIsListedAsLstatGivesIt)
{
    // A sparse file of 3 GiB (3221225472 bytes) has a size above 2^31, so the one-path command and
    // reader must carry the full width of the size.
    ASSERT_EQ(sh("truncate -s 3G '" + root + "/sparse'"), 0);
    for (const char *rel : {"plain", "a/up", "dangling", "a", "sparse"}) {
        std::string path = root + "/" + rel;
        std::string file = dir + "/one." + std::to_string(runs++);
        ASSERT_EQ(sh(dfs_listing_entry_command("'" + path + "'", file)), 0) << rel;
        DfsListedEntry e;
        ASSERT_EQ(dfs_listing_parse_entry(file_bytes(file), &e), 0) << rel;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(e.st.st_mode, st.st_mode) << rel;
        EXPECT_EQ(e.st.st_size, st.st_size) << rel;
        EXPECT_EQ(e.st.st_mtime, st.st_mtime) << rel;
    }
    // A path that is not there: the command fails.
    EXPECT_NE(sh(dfs_listing_entry_command("'" + root + "/missing'", dir + "/none")), 0);
}

// A directory's listing with one of its entries: the entry's own
// listing follows only when it is a directory that is no link, and the
// first part is the directory's whole listing either way.
TEST_F(ListingOfARealTree, ListingWithAChildTakesTheChildOnlyWhenItIsADirectory)
{
    // The '\'' sequence closes the quote, adds an escaped quote and opens the quote again, so the
    // directory is named it's. to-a is a symlink to a directory, and it must not be listed as one.
    ASSERT_EQ(sh("mkdir '" + root + "/it'\\''s' && : > '" + root + "/it'\\''s/inside' && "
                 "ln -s a '" + root + "/to-a'"),
              0);
    struct Case {
        const char *child;
        bool listed; // the child's own listing follows
    };
    const Case cases[] = {
        {"a", true},         {"empty", true},     {"it's", true},   {"plain", false},
        {"to-a", false},     {"dangling", false}, {"missing", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.child);
        std::string file = dir + "/out." + std::to_string(runs++);
        std::string child = c.child;
        std::string quoted = "'";
        // Builds the same quoting in C++: each ' in the name becomes '\'' inside single quotes.
        // For example it's becomes 'it'\''s'.
        for (char ch : child)
            quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        quoted += "'";
        ASSERT_EQ(sh(dfs_listing_command_with_child("'" + root + "'", quoted, file, 1 << 20)), 0);
        std::string text = file_bytes(file);
        // own is the length of the first part, which is the root's own listing up to its end mark.
        // When no child listing follows, it equals the whole text, as the !c.listed branch checks.
        size_t own = dfs_listing_own_length(text);
        ASSERT_NE(own, std::string::npos);
        DfsListing first;
        ASSERT_EQ(dfs_listing_parse(std::string_view(text).substr(0, own), &first), 0);
        // The first part lists the root alone, even when the child is a directory, so dirs has
        // exactly one record.
        EXPECT_EQ(sortedNames(first.dirs[""].names), namesIn(root));
        EXPECT_EQ(first.dirs.size(), 1u);
        if (!c.listed) {
            EXPECT_EQ(own, text.size());
            continue;
        }
        DfsListing second;
        ASSERT_EQ(dfs_listing_parse(std::string_view(text).substr(own), &second), 0);
        EXPECT_EQ(sortedNames(second.dirs[""].names), namesIn(root + "/" + child));
        // With the tree below it, each directory whole.
        for (const auto &[rel, listed] : second.dirs) {
            // The child's listing uses paths relative to the child, so each relative path is
            // joined below root/child. The empty path stands for the child itself.
            std::string path = root + "/" + child + (rel.empty() ? "" : "/" + rel);
            EXPECT_EQ(sortedNames(listed.names), namesIn(path)) << rel;
        }
        if (child == "a") {
            // Below a there are a/b and a/b/c, so the child's listing holds 3 whole directories.
            EXPECT_EQ(second.dirs.size(), 3u); // a, a/b, a/b/c
        }
        ASSERT_FALSE(second.entries.empty());
        EXPECT_TRUE(S_ISDIR(second.entries[0].st.st_mode));
    }
    // Text that does not start with whole entries and their end.
    for (std::string_view bad : {std::string_view(""), std::string_view("Y f"),
                                 std::string_view("E", 1), std::string_view("X\0\0\0E\0", 6)})
        EXPECT_EQ(dfs_listing_own_length(bad), std::string::npos) << bad;
}

TEST_F(ListingOfARealTree, CutTreeListsOnlyTheDirectoriesWalkedToTheEnd)
{
    DfsListing shallow;
    ASSERT_TRUE(list(false, 0, &shallow));
    EXPECT_EQ(shallow.dirs.size(), 1u);
    EXPECT_EQ(sortedNames(shallow.dirs[""].names), namesIn(root));

    // Cut at each length in turn: whatever is taken as whole must be.
    size_t wholeMax = 0, wholeMin = 100;
    // 33 runs with deepMax going from 0 to 8000 in steps of 250. A listing cut short must leave
    // out every directory it did not finish. The smallest cut must give only the root, and some
    // cut must give all 7 directories.
    for (int32_t cut = 0; cut <= 8000; cut += 250) {
        DfsListing l;
        ASSERT_TRUE(list(true, cut, &l)) << cut;
        for (const auto &[sub, listed] : l.dirs) {
            std::string path = sub.empty() ? root : root + "/" + sub;
            EXPECT_EQ(sortedNames(listed.names), namesIn(path)) << "cut " << cut << ": " << sub;
        }
        wholeMax = std::max(wholeMax, l.dirs.size());
        wholeMin = std::min(wholeMin, l.dirs.size());
    }
    EXPECT_EQ(wholeMin, 1u);
    EXPECT_EQ(wholeMax, 7u);
}

// Builds find's text for one entry.
std::string entry(char flag, char type, const std::string &rel, const std::string &rest = "",
                  const std::string &link = "")
{
    // The status fields are the mode in octal and then numbers. The tests below treat the one
    // after the three zeros (12) as the size, the first time as mtime and the second as atime.
    // flag and type are the first two fields.
    std::string line = std::string(1, flag) + " " + type + " 755 1 0 0 12 8 99 2049 " +
                       "1700000000.5 1700000001.25 1700000002.0" + rest;
    // One record is the status line, the relative path and the link target, each ending in a NUL.
    // The target is empty for anything that is not a link.
    return line + '\0' + rel + '\0' + link + '\0';
}

// The root's own part lists the root, then d and f, and then "E\0". The length argument is needed
// because a plain literal would stop at the embedded NUL.
const std::string own = entry('Y', 'd', "") + entry('Y', 'd', "d") + entry('Y', 'f', "f") +
                        std::string("E\0", 2);

TEST(ListingReader, CutFaultyAndMalformedTexts)
{
    const std::string inside = entry('Y', 'd', "d") + entry('Y', 'f', "d/x");
    // In the cases below, "S0" after the tree marks a walk that reached the end and "S1" one with
    // a fault. Only S0 lets d count as whole. A cut before the end, or before f's record is
    // complete, leaves only the root whole. A directory flagged N gives no whole listing. Any
    // malformed text gives -1, even after a good own part.
    struct Case {
        const char *what;
        std::string text;
        int result;
        std::vector<std::string> whole; // directories taken as whole
    } cases[] = {
        {"walked to the end", own + inside + entry('Y', 'f', "f") + std::string("S0\0", 3), 0,
         {"", "d"}},
        {"a fault on the way", own + inside + entry('Y', 'f', "f") + std::string("S1\0", 3), 0,
         {""}},
        {"cut inside d", own + inside, 0, {""}},
        {"cut after d", own + inside + entry('Y', 'f', "f"), 0, {"", "d"}},
        {"cut in the middle of an entry", own + inside + entry('Y', 'f', "f").substr(0, 9), 0,
         {""}},
        {"a directory not searchable", own + entry('N', 'd', "d") + std::string("S0\0", 3), 0,
         {""}},
        {"only the directory's own part", own, 0, {""}},
        {"no end of the own part", own.substr(0, own.size() - 2), -1, {}},
        {"empty", "", -1, {}},
        {"first entry is not the directory", entry('Y', 'f', "f") + std::string("E\0", 2), -1, {}},
        {"own entry with a slash", entry('Y', 'd', "") + entry('Y', 'f', "d/x") + "E" + '\0', -1,
         {}},
        {"own entry twice", entry('Y', 'd', "") + entry('Y', 'f', "f") + entry('Y', 'f', "f") +
                                "E" + '\0', -1, {}},
        {"a dot-dot part", own + entry('Y', 'f', "d/../x"), -1, {}},
        {"an empty part", own + entry('Y', 'f', "d//x"), -1, {}},
        {"a number that is none", entry('Y', 'd', "", " x") + "E" + '\0', -1, {}},
        {"a flag that is none", own + entry('Q', 'f', "d/x"), -1, {}},
    };
    for (const Case &c : cases) {
        DfsListing l;
        EXPECT_EQ(dfs_listing_parse(c.text, &l), c.result) << c.what;
        if (c.result != 0)
            continue;
        std::vector<std::string> whole;
        for (const auto &[sub, listed] : l.dirs)
            whole.push_back(sub);
        EXPECT_EQ(whole, c.whole) << c.what;
        // Every text that is accepted starts with the same own part, so the root's names are
        // always d and f.
        EXPECT_EQ(l.dirs[""].names, (std::vector<std::string>{"d", "f"})) << c.what;
    }
}

TEST(ListingReader, SizesAreWholeAndDevicesLeftToBeAsked)
{
    DfsListing l;
    std::string text = entry('Y', 'd', "") + entry('Y', 'f', "big") +
                       entry('Y', 'c', "tty") + std::string("E\0", 2);
    // "big" is 3 GiB: more than the protocol's size word tells, which is
    // why its status comes from here.
    text.replace(text.find(" 12 ", text.find("big") - 60), 4, " 3221225472 ");
    // The replaced status line is big's, because the search for " 12 " starts 60 bytes before
    // big's name, which lies inside big's own status line.
    ASSERT_EQ(dfs_listing_parse(text, &l), 0);
    ASSERT_EQ(l.entries.size(), 3u);
    EXPECT_TRUE(l.entries[0].known);
    EXPECT_EQ(l.entries[0].st.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
    EXPECT_EQ(l.entries[0].st.st_mtime, 1700000000);
    EXPECT_EQ(l.entries[0].st.st_atime, 1700000001);
    EXPECT_TRUE(l.entries[1].known) << "3 GiB";
    EXPECT_EQ(l.entries[1].st.st_size, 3221225472);
    // A device entry is read but marked not known. The tests treat "known" as whether the status
    // taken here can be used as it is.
    EXPECT_FALSE(l.entries[2].known) << "a device, whose number is not printed";
}

TEST(ListingReader, OnePathsEntry)
{
    DfsListedEntry e;
    const std::string end("E\0", 2);
    struct Case {
        const char *what;
        std::string text;
        bool read;
    };
    std::string big = entry('Y', 'f', "") + end;
    // 5368709120 is 5 GiB, larger than any 32-bit size.
    big.replace(big.find(" 12 "), 4, " 5368709120 ");
    const Case cases[] = {
        {"a file of 5 GiB", big, true},
        {"a link", entry('Y', 'l', "", "", "../target") + end, true},
        {"no end mark", entry('Y', 'f', ""), false},
        {"something after the end mark", entry('Y', 'f', "") + end + "x", false},
        {"a path below instead of the path itself", entry('Y', 'f', "sub") + end, false},
        {"two entries", entry('Y', 'f', "") + entry('Y', 'f', "") + end, false},
        {"a device", entry('Y', 'c', "") + end, false},
        {"cut in the status line", entry('Y', 'f', "").substr(0, 20), false},
        {"empty", "", false},
    };
    for (const Case &c : cases) {
        // The one-path reader accepts exactly one record with an empty relative path followed by
        // "E\0" and nothing more. In these cases a device, a path below, two records and cut or
        // empty text all fail.
        EXPECT_EQ(dfs_listing_parse_entry(c.text, &e) == 0, c.read) << c.what;
    }
    ASSERT_EQ(dfs_listing_parse_entry(big, &e), 0);
    EXPECT_EQ(e.st.st_size, 5368709120);
    ASSERT_EQ(dfs_listing_parse_entry(entry('Y', 'l', "", "", "../target") + end, &e), 0);
    EXPECT_TRUE(S_ISLNK(e.st.st_mode));
    EXPECT_EQ(e.link, "../target");
}

} // namespace
