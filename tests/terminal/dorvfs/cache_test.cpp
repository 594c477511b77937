// The mount's cache on its own, on a clock of the test's: what each kind
// of change of ours forgets or keeps up to date, that a reader whose
// question overlapped our changes keeps what they leave, and how long
// answers are trusted.
#include <gtest/gtest.h>

#include "dorvfs_cache.h"

#include <climits>
#include <errno.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

long long fakeNow = 1000000;

long long fakeClock(void)
{
    return fakeNow;
}

void setup(double seconds)
{
    DfsCacheConfig config;
    config.seconds = seconds;
    config.nowMs = fakeClock;
    dfs_cache_setup(config);
}

struct stat statOfSize(off_t size)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = S_IFREG | 0644;
    st.st_size = size;
    return st;
}

bool hasAttr(const std::string &path)
{
    struct stat st;
    int err;
    return dfs_cache_get_attr(path, &st, &err);
}

// The listing kept for dir joined with commas, "-" when none is kept.
std::string listing(const std::string &dir)
{
    std::vector<std::string> names;
    if (!dfs_cache_get_dir(dir, &names))
        return "-";
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

// A small tree as a reader of the host would have kept it: /d holds x
// (a directory holding y) and z, /e stands beside it.
void keepTree(void)
{
    struct stat st = statOfSize(1);
    ASSERT_TRUE(dfs_cache_keep(dfs_cache_changes(), [&](DfsCacheBatch &b) {
        for (const char *p : {"/d", "/d/x", "/d/x/y", "/d/z", "/e"})
            dfs_cache_put_attr(b, p, &st, 0);
        dfs_cache_put_dir(b, "/d", {"x", "z"});
        dfs_cache_put_dir(b, "/d/x", {"y"});
        dfs_cache_put_links(b, "/d", {"/d/z"});
    }));
}

struct ChangeCase {
    DfsChange kind;
    const char *path;
    int result;           // of the change: 0 or -errno
    const char *kept;     // the paths whose status is still kept, in order
    const char *dListing; // the listing of /d after it
    const char *xListing; // of /d/x
    bool linksOfD;        // /d's set of links still kept
};

std::string keptOf(void)
{
    std::string text;
    for (const char *p : {"/d", "/d/x", "/d/x/y", "/d/z", "/e"})
        if (hasAttr(p))
            text += (text.empty() ? "" : " ") + std::string(p);
    return text;
}

TEST(DorvfsCache, EachKindOfChangeForgetsWhatItTouches)
{
    const ChangeCase cases[] = {
        // The status alone: the listings stay.
        {DFS_CHANGED_STATUS, "/d/x", 0, "/d /d/x/y /d/z /e", "x,z", "y", true},
        {DFS_CHANGED_STATUS, "/d/x", -EIO, "/d /d/x/y /d/z /e", "x,z", "y", true},
        // A name made: its parent's listing gains it, a new link may be
        // among the parent's entries.
        {DFS_MADE, "/d/n", 0, "/d/x /d/x/y /d/z /e", "x,z,n", "y", false},
        {DFS_MADE, "/d/x", 0, "/d/z /e", "x,z", "-", false},
        {DFS_MADE_DIR, "/d/n", 0, "/d/x /d/x/y /d/z /e", "x,z,n", "y", false},
        // A name removed: gone with all below it.
        {DFS_REMOVED, "/d/x", 0, "/d/z /e", "z", "-", true},
        // A failure may have come after the host did it: the whole
        // neighbourhood is forgotten.
        {DFS_MADE, "/d/n", -EEXIST, "/d/x /d/x/y /d/z /e", "-", "y", false},
        {DFS_REMOVED, "/d/x", -EACCES, "/d/z /e", "-", "-", false},
        {DFS_MOVED, "/d/x", 0, "/d/z /e", "-", "-", false},
        {DFS_MOVED, "/d/x", -EXDEV, "/d/z /e", "-", "-", false},
        {DFS_MOVED, "/e", 0, "/d /d/x /d/x/y /d/z", "x,z", "y", true},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " kind " + std::to_string(c.kind) + " result " +
                     std::to_string(c.result));
        setup(5);
        keepTree();
        EXPECT_EQ(dfs_cache_change(c.kind, {c.path}, [&] { return c.result; }), c.result);
        EXPECT_EQ(keptOf(), c.kept);
        EXPECT_EQ(listing("/d"), c.dListing);
        EXPECT_EQ(listing("/d/x"), c.xListing);
        std::set<std::string> links;
        EXPECT_EQ(dfs_cache_get_links("/d", &links), c.linksOfD);
    }
}

// A fresh listing, read from the host or of a directory we made, answers
// for the names not in it; our own changes keep it complete.
TEST(DorvfsCache, AFreshListingAnswersForNamesNotInIt)
{
    setup(5);
    keepTree();
    ASSERT_EQ(dfs_cache_change(DFS_MADE_DIR, {"/d/n"}, [] { return 0; }), 0);
    EXPECT_EQ(listing("/d/n"), "");
    EXPECT_TRUE(dfs_cache_dir_lacks("/d/n/a"));
    dfs_cache_changed(DFS_MADE, "/d/n/a");
    EXPECT_FALSE(dfs_cache_dir_lacks("/d/n/a"));
    EXPECT_TRUE(dfs_cache_dir_lacks("/d/n/b"));
    // Read from the host: a name made there meanwhile shows when the
    // listing expires.
    EXPECT_TRUE(dfs_cache_dir_lacks("/d/q"));
    EXPECT_FALSE(dfs_cache_dir_lacks("/d/x"));
    dfs_cache_changed(DFS_REMOVED, "/d/x");
    EXPECT_TRUE(dfs_cache_dir_lacks("/d/x"));
    // Not a name longer than the host allows: its error is the host's.
    EXPECT_FALSE(dfs_cache_dir_lacks("/d/" + std::string(NAME_MAX + 1, 'q')));
    // No directory without a listing, and none once the period is over.
    EXPECT_FALSE(dfs_cache_dir_lacks("/e/q"));
    fakeNow += 5000;
    EXPECT_FALSE(dfs_cache_dir_lacks("/d/n/b"));
    EXPECT_FALSE(dfs_cache_dir_lacks("/d/q"));
}

// A large directory filled, emptied in part and filled again through
// the mount: the listing answers for every name as its changes left it,
// and keeps the order in which names came.
TEST(DorvfsCache, ALargeListingStaysRightThroughManyChanges)
{
    setup(5);
    std::vector<std::string> host;
    for (int i = 0; i < 500; i++)
        host.push_back("h" + std::to_string(i));
    dfs_cache_keep(dfs_cache_changes(), [&](DfsCacheBatch &b) { dfs_cache_put_dir(b, "/big", host); });
    for (int i = 0; i < 3000; i++)
        dfs_cache_changed(DFS_MADE, "/big/f" + std::to_string(i));
    for (int i = 0; i < 3000; i += 2)
        dfs_cache_changed(DFS_REMOVED, "/big/f" + std::to_string(i));
    for (int i = 0; i < 500; i += 3)
        dfs_cache_changed(DFS_REMOVED, "/big/h" + std::to_string(i));
    // Made again after its removal, and made twice: there once.
    dfs_cache_changed(DFS_MADE, "/big/f0");
    dfs_cache_changed(DFS_MADE, "/big/f1");
    for (int i = 0; i < 3000; i++)
        EXPECT_EQ(dfs_cache_dir_lacks("/big/f" + std::to_string(i)), i % 2 == 0 && i != 0) << i;
    for (int i = 0; i < 500; i++)
        EXPECT_EQ(dfs_cache_dir_lacks("/big/h" + std::to_string(i)), i % 3 == 0) << i;
    std::vector<std::string> names;
    ASSERT_TRUE(dfs_cache_get_dir("/big", &names));
    ASSERT_EQ(names.size(), 500u - 167u + 1500u + 1u);
    EXPECT_EQ(names.front(), "h1");
    EXPECT_EQ(names[333], "f1");
    EXPECT_EQ(names.back(), "f0");
}

// A reader whose question overlapped changes of ours keeps its answer
// with those changes' rules applied on top, whatever the order: what a
// change touched is forgotten or brought up to date, the rest is kept.
TEST(DorvfsCache, AReaderOverlappingOurChangesKeepsWhatTheyLeave)
{
    struct stat st = statOfSize(7);
    // A status of /f and a listing of /d without n, as the host gave them.
    auto keepAnswer = [&](uint64_t since) {
        return dfs_cache_keep(since, [&](DfsCacheBatch &b) {
            dfs_cache_put_attr(b, "/f", &st, 0);
            dfs_cache_put_attr(b, "/d/n", nullptr, ENOENT);
            dfs_cache_put_dir(b, "/d", {"x"});
        });
    };
    setup(5);
    // Asked before changes elsewhere: all kept.
    uint64_t since = dfs_cache_changes();
    dfs_cache_changed(DFS_CHANGED_STATUS, "/elsewhere");
    dfs_cache_changed(DFS_MADE, "/e/m");
    EXPECT_TRUE(keepAnswer(since));
    EXPECT_TRUE(hasAttr("/f"));
    EXPECT_EQ(listing("/d"), "x");
    // Asked before /f changed and n was made: /f is asked again, and the
    // listing shows n, whose absence is forgotten.
    setup(5);
    since = dfs_cache_changes();
    dfs_cache_changed(DFS_CHANGED_STATUS, "/f");
    dfs_cache_changed(DFS_MADE, "/d/n");
    EXPECT_TRUE(keepAnswer(since));
    EXPECT_FALSE(hasAttr("/f"));
    EXPECT_FALSE(hasAttr("/d/n"));
    EXPECT_EQ(listing("/d"), "x,n");
    // Asked while the making of n ran: the host may have answered before
    // it took effect; the change's own rule comes after the answer.
    setup(5);
    EXPECT_EQ(dfs_cache_change(DFS_MADE, {"/d/n"}, [&] { return keepAnswer(dfs_cache_changes()) ? 0 : -EIO; }), 0);
    EXPECT_FALSE(hasAttr("/d/n"));
    EXPECT_EQ(listing("/d"), "x,n");
    // A rename under way when the answer came: the whole neighbourhood
    // stays forgotten.
    setup(5);
    since = dfs_cache_changes();
    dfs_cache_change(DFS_MOVED, {"/d/x", "/g"}, [&] { return 0; });
    EXPECT_TRUE(keepAnswer(since));
    EXPECT_EQ(listing("/d"), "-");
    EXPECT_TRUE(hasAttr("/f"));
    // More changes than are remembered came meanwhile: nothing kept.
    setup(5);
    since = dfs_cache_changes();
    for (int i = 0; i < 5000; i++)
        dfs_cache_changed(DFS_CHANGED_STATUS, "/h" + std::to_string(i));
    EXPECT_FALSE(keepAnswer(since));
    EXPECT_FALSE(hasAttr("/f"));
    // With no change meanwhile, kept.
    since = dfs_cache_changes();
    EXPECT_TRUE(keepAnswer(since));
    EXPECT_TRUE(hasAttr("/f"));
    // Changes are remembered for a while, not for the rest of the run:
    // once the sweep has dropped them, a reader that overlapped them
    // keeps nothing (its answer may predate them), and one that asked
    // after them keeps its answer.
    for (long long after : {60000LL, 121000LL}) {
        SCOPED_TRACE(after);
        setup(5);
        since = dfs_cache_changes();
        dfs_cache_changed(DFS_CHANGED_STATUS, "/f");
        uint64_t later = dfs_cache_changes();
        fakeNow += after;
        dfs_cache_sweep();
        bool swept = after > 120000;
        EXPECT_EQ(keepAnswer(since), !swept);
        EXPECT_FALSE(hasAttr("/f"));
        EXPECT_TRUE(keepAnswer(later));
        EXPECT_TRUE(hasAttr("/f"));
    }
}

TEST(DorvfsCache, ARenameKeepsBothListingsWhole)
{
    struct RenameCase {
        const char *from, *to;
        int result;
        const char *kept;
        const char *dListing;
        const char *xListing;
    };
    const RenameCase cases[] = {
        {"/d/x", "/d/n", 0, "/d/z /e", "z,n", "-"},
        // Over a name that was there: it is in the listing once.
        {"/d/x", "/d/z", 0, "/e", "z", "-"},
        {"/d/z", "/e/z", 0, "/d/x /d/x/y", "x", "y"},
        // A failure may have come after the host did it.
        {"/d/x", "/d/n", -EIO, "/d/z /e", "-", "-"},
    };
    for (const RenameCase &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        setup(5);
        keepTree();
        EXPECT_EQ(dfs_cache_change(DFS_RENAMED, {c.from, c.to}, [&] { return c.result; }),
                  c.result);
        EXPECT_EQ(keptOf(), c.kept);
        EXPECT_EQ(listing("/d"), c.dListing);
        EXPECT_EQ(listing("/d/x"), c.xListing);
    }
}

TEST(DorvfsCache, ANameSeenAsNoLinkStaysSoThroughStatusChanges)
{
    setup(5);
    keepTree();
    struct stat link;
    memset(&link, 0, sizeof link);
    link.st_mode = S_IFLNK | 0777;
    ASSERT_TRUE(dfs_cache_keep(dfs_cache_changes(),
                               [&](DfsCacheBatch &b) { dfs_cache_put_attr(b, "/d/l", &link, 0); }));
    EXPECT_TRUE(dfs_cache_not_link("/d/z"));
    EXPECT_FALSE(dfs_cache_not_link("/d/l"));
    EXPECT_FALSE(dfs_cache_not_link("/d/unknown"));
    dfs_cache_changed(DFS_CHANGED_STATUS, "/d/z");
    EXPECT_FALSE(hasAttr("/d/z"));
    EXPECT_TRUE(dfs_cache_not_link("/d/z"));
    // A name made, removed or moved may be anything now.
    dfs_cache_changed(DFS_REMOVED, "/d/z");
    EXPECT_FALSE(dfs_cache_not_link("/d/z"));
    dfs_cache_changed(DFS_MOVED, "/d/x");
    EXPECT_FALSE(dfs_cache_not_link("/d/x/y"));
    // Trusted for the period only.
    EXPECT_TRUE(dfs_cache_not_link("/e"));
    fakeNow += 5000;
    EXPECT_FALSE(dfs_cache_not_link("/e"));
}

struct PeriodCase {
    double seconds;
    long long after; // ms since the answer was kept
    bool trusted;
};

TEST(DorvfsCache, AnswersAreTrustedForThePeriodOnly)
{
    const PeriodCase cases[] = {
        {5, 0, true}, {5, 4999, true}, {5, 5000, false}, {0.5, 499, true},
        {0.5, 500, false}, {0, 0, false},
    };
    for (const PeriodCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s, after " + std::to_string(c.after) + " ms");
        setup(c.seconds);
        keepTree();
        struct statvfs sv;
        memset(&sv, 0, sizeof sv);
        dfs_cache_put_statfs(sv);
        long long until = dfs_cache_until();
        bool claimed = dfs_cache_claim_readahead("/d");
        fakeNow += c.after;
        std::vector<std::string> names;
        std::set<std::string> links;
        EXPECT_EQ(hasAttr("/d/x"), c.trusted);
        EXPECT_EQ(dfs_cache_get_dir("/d", &names), c.trusted);
        EXPECT_EQ(dfs_cache_get_links("/d", &links), c.trusted);
        EXPECT_EQ(dfs_cache_get_statfs(&sv), c.trusted);
        EXPECT_EQ(dfs_cache_fresh(until), c.trusted);
        // A directory is read ahead once per period (never with no cache).
        EXPECT_EQ(claimed, c.seconds > 0);
        EXPECT_EQ(dfs_cache_read_ahead("/d"), c.seconds > 0 && c.trusted);
        EXPECT_EQ(dfs_cache_claim_readahead("/d"), c.seconds > 0 && !c.trusted);
    }
}

TEST(DorvfsCache, AbsenceAndLinkContentsAreKeptBesideTheStatus)
{
    setup(5);
    struct stat st = statOfSize(3);
    st.st_mode = S_IFLNK | 0777;
    ASSERT_TRUE(dfs_cache_keep(dfs_cache_changes(), [&](DfsCacheBatch &b) {
        dfs_cache_put_attr(b, "/gone", nullptr, ENOENT);
        dfs_cache_put_attr(b, "/l", &st, 0);
        dfs_cache_put_link(b, "/l", "abc");
        // Contents without a status are not kept.
        dfs_cache_put_link(b, "/m", "xyz");
    }));
    struct stat got;
    int err = 0;
    ASSERT_TRUE(dfs_cache_get_attr("/gone", &got, &err));
    EXPECT_EQ(err, ENOENT);
    std::string contents;
    ASSERT_TRUE(dfs_cache_get_link("/l", &contents));
    EXPECT_EQ(contents, "abc");
    EXPECT_FALSE(dfs_cache_get_link("/m", &contents));
    // A new status of the path drops contents that may be stale.
    dfs_cache_changed(DFS_CHANGED_STATUS, "/l");
    ASSERT_TRUE(dfs_cache_keep(dfs_cache_changes(),
                               [&](DfsCacheBatch &b) { dfs_cache_put_attr(b, "/l", &st, 0); }));
    EXPECT_FALSE(dfs_cache_get_link("/l", &contents));
}

TEST(DorvfsCache, ParentPath)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/a/b/c", "/a/b"}, {"/a", "/"}, {"/", "/"}, {"a", "/"},
    };
    for (const auto &[path, parent] : cases)
        EXPECT_EQ(dfs_parent_path(path), parent) << path;
}

} // namespace
