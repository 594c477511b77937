// The host shell's command lines that dorvfs sends: quoting, and the
// touch commands that set the kept times of many files at once, checked
// as text and run for real on a local directory.
#include <gtest/gtest.h>

#include "dorvfs_shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int sh(const std::string &command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// What printf '%s' of the quoted text gives back through the shell.
std::string throughShell(const std::string &text)
{
    std::string command = "printf '%s' " + dfs_shell_quote(text);
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

TEST(DorvfsShell, QuotedTextComesThroughTheShellUnchanged)
{
    const char *cases[] = {"plain", "", "it's", "''", "a b\tc\nd", "$HOME `id` $(id) \\ * ? ; &",
                           "-n", "\"double\""};
    for (const char *text : cases)
        EXPECT_EQ(throughShell(text), text) << text;
}

struct timespec at(long long sec, long nsec = 0)
{
    struct timespec t;
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = nsec;
    return t;
}

const struct timespec omit = at(0, UTIME_OMIT);

TEST(DorvfsShell, OneTouchPerDistinctTime)
{
    struct Case {
        std::vector<DfsTouch> touches;
        size_t lineMax;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        // Both times alike: one touch sets both; paths alike share it.
        {{{"/a", {at(100), at(100)}}, {"/b", {at(100), at(100)}}},
         3600,
         {"touch -c -d @100.000000000 -- '/a' '/b'"}},
        // Different times, or one left alone: a touch for each.
        {{{"/a", {at(5, 1), at(6)}}},
         3600,
         {"touch -c -a -d @5.000000001 -- '/a'; touch -c -m -d @6.000000000 -- '/a'"}},
        {{{"/a", {omit, at(7)}}, {"/b", {at(7), omit}}},
         3600,
         {"touch -c -a -d @7.000000000 -- '/b'; touch -c -m -d @7.000000000 -- '/a'"}},
        {{{"/a", {omit, omit}}}, 3600, {}},
        // Lines no longer than asked: the paths of one touch split, and
        // touches not joined past the limit.
        {{{"/aaaa", {at(1), at(1)}}, {"/bbbb", {at(1), at(1)}}, {"/cccc", {at(2), at(2)}}},
         50,
         {"touch -c -d @1.000000000 -- '/aaaa' '/bbbb'", "touch -c -d @2.000000000 -- '/cccc'"}},
        {{{"/aaaa", {at(1), at(1)}}, {"/bbbb", {at(1), at(1)}}},
         40,
         {"touch -c -d @1.000000000 -- '/aaaa'", "touch -c -d @1.000000000 -- '/bbbb'"}},
        // A path too long for any line still gets its line (left unsent).
        {{{"/" + std::string(60, 'x'), {at(1), at(1)}}},
         40,
         {"touch -c -d @1.000000000 -- '/" + std::string(60, 'x') + "'"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.touches.empty() ? "" : c.touches[0].path);
        EXPECT_EQ(dfs_touch_commands(c.touches, c.lineMax), c.commands);
    }
}

TEST(DorvfsShell, OneTouchForOnePathWhenTheTimesAgree)
{
    const struct timespec now = at(0, UTIME_NOW);
    struct Case {
        struct timespec a, m;
        bool link;
        std::string command;
    };
    const Case cases[] = {
        {at(100), at(100), false, "touch -c -d @100.000000000 -- '/a b'"},
        {at(100), at(100), true, "touch -c -h -d @100.000000000 -- '/a b'"},
        {now, now, false, "touch -c -- '/a b'"},
        {now, now, true, "touch -c -h -- '/a b'"},
        // Different times, or only one given: a touch for each, in turn.
        {at(5, 1), at(6), false,
         "touch -c -a -d @5.000000001 -- '/a b' && touch -c -m -d @6.000000000 -- '/a b'"},
        {at(5), at(5, 1), true,
         "touch -c -h -a -d @5.000000000 -- '/a b' && touch -c -h -m -d @5.000000001 -- '/a b'"},
        {now, at(6), false, "touch -c -a -- '/a b' && touch -c -m -d @6.000000000 -- '/a b'"},
        {omit, at(7), false, "touch -c -m -d @7.000000000 -- '/a b'"},
        {at(7), omit, false, "touch -c -a -d @7.000000000 -- '/a b'"},
        {omit, now, false, "touch -c -m -- '/a b'"},
        {omit, omit, false, ""},
    };
    for (const Case &c : cases) {
        const struct timespec t[2] = {c.a, c.m};
        EXPECT_EQ(dfs_touch_command("/a b", t, c.link), c.command);
    }
}

TEST(DorvfsShell, TouchCommandsSetTheTimesAskedFor)
{
    char dirTemplate[] = "/tmp/shell_test.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    std::vector<DfsTouch> touches;
    const char *names[] = {"plain", "with space", "it's", "-dash"};
    for (int i = 0; i < 4; i++) {
        std::string path = dir + "/" + names[i];
        ASSERT_EQ(sh(": > " + dfs_shell_quote(path)), 0);
        struct timespec a = at(1000000 + i % 2, 500);
        struct timespec m = i == 3 ? omit : at(2000000);
        touches.push_back(DfsTouch{path, {a, m}});
    }
    struct stat before;
    ASSERT_EQ(stat(touches[3].path.c_str(), &before), 0);
    // Small lines, so that the touches are split over several.
    for (const std::string &command : dfs_touch_commands(touches, 120))
        EXPECT_EQ(sh(command), 0) << command;
    for (int i = 0; i < 4; i++) {
        struct stat st;
        ASSERT_EQ(stat(touches[i].path.c_str(), &st), 0);
        // The same times once more, one path at a time: nothing moves.
        EXPECT_EQ(sh(dfs_touch_command(touches[i].path, touches[i].t, false)), 0);
        ASSERT_EQ(stat(touches[i].path.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1000000 + i % 2) << names[i];
        EXPECT_EQ(st.st_atim.tv_nsec, 500) << names[i];
        EXPECT_EQ(st.st_mtim.tv_sec, i == 3 ? before.st_mtim.tv_sec : 2000000) << names[i];
    }
    sh("rm -rf " + dfs_shell_quote(dir));
}

} // namespace
