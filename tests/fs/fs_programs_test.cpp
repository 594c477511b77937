// Real programs on a dorvfs mount: each scenario a shell script run with
// M (the directory under test), H (the same directory as the host has it)
// and W (a local scratch directory); it exits 0 when the program did what
// it does on a local directory, and says what went wrong otherwise. Each
// runs on a local directory first (M = H), then on a mount.
#include <gtest/gtest.h>

#include "fs_mount.h"

#include <ostream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Scenario {
    const char *name;
    const char *needs; // the programs it runs, all of which must be there
    const char *script;
};

// A tree of dirs directories of 50 files each in $W/src, with a symbolic
// link and modes.
#define MAKE_TREE(dirs)                                                                     \
    "mkdir -p \"$W/src\" && cd \"$W/src\" && for d in $(seq 1 " dirs "); do mkdir d$d; "  \
    "for f in $(seq 1 50); do head -c $((f * 37)) /dev/urandom > d$d/f$f; done; done; "     \
    "chmod 600 d1/f1; chmod 755 d2/f2; ln -s d1/f3 link; "                                 \
    "touch -d @1000000000 d3/f3; cd /\n"

const Scenario scenarios[] = {
    // Unpacking then packing: tar -c checks that nothing changed while it read.
    {"TarExtractThenCreate", "tar", MAKE_TREE("12") R"sh(
        tar -cf "$W/a.tar" -C "$W/src" .
        mkdir "$M/x"
        tar -xf "$W/a.tar" -C "$M/x"
        if ! tar -cf "$W/b.tar" -C "$M/x" . 2> "$W/err" || [ -s "$W/err" ]; then
            head -5 "$W/err"; exit 1
        fi
        tar -tvf "$W/a.tar" | sort > "$W/la"
        tar -tvf "$W/b.tar" | sort > "$W/lb"
        diff "$W/la" "$W/lb"
        diff -r --no-dereference "$W/src" "$M/x"
    )sh"},
    // Hard links unpacked into the directory are packed as hard links.
    {"TarKeepsHardLinks", "tar", R"sh(
        mkdir "$W/src" && printf data > "$W/src/a" && ln "$W/src/a" "$W/src/b"
        tar -cf "$W/a.tar" -C "$W/src" .
        mkdir "$M/x"
        tar -xf "$W/a.tar" -C "$M/x"
        tar -cf "$W/b.tar" -C "$M/x" .
        tar -tvf "$W/a.tar" | sort > "$W/la"
        tar -tvf "$W/b.tar" | sort > "$W/lb"
        diff "$W/la" "$W/lb"
    )sh"},
    // rsync -a twice: the second run finds nothing to do.
    {"RsyncTwiceSecondDoesNothing", "rsync", MAKE_TREE("3") R"sh(
        rsync -a "$W/src/" "$M/dst/"
        rsync -ai "$W/src/" "$M/dst/" > "$W/out"
        if [ -s "$W/out" ]; then echo "second run did:"; head -5 "$W/out"; exit 1; fi
        diff -r --no-dereference "$W/src" "$M/dst"
    )sh"},
    {"GitInitCommitStatusClone", "git", R"sh(
        cd "$M"
        git init -q repo
        cd repo
        printf 'a\n' > a
        mkdir sub
        printf 'b\n' > sub/b
        git add -A
        git commit -qm first
        printf 'c\n' >> a
        git commit -qam second
        test -z "$(git status --porcelain)"
        test "$(git rev-list --count HEAD)" = 2
        git fsck --no-progress
        git clone -q "$M/repo" "$W/clone"
        git clone -q "$W/clone" "$M/clone2"
        cd "$M/clone2"
        test -z "$(git status --porcelain)"
        git fsck --no-progress
        test "$(cat a)" = "$(printf 'a\nc')"
    )sh"},
    // A writer on the host holds the database; a writer on the directory
    // under test must fail with an error, not write past the lock.
    {"SqliteWriterFailsLoudlyOnHostLock", "sqlite3", R"sh(
        sqlite3 "$H/db" "CREATE TABLE t(x); INSERT INTO t VALUES(1);"
        { echo "BEGIN EXCLUSIVE;"; echo "INSERT INTO t VALUES(2);"
          echo ".shell touch '$W/locked'"
          while [ ! -e "$W/go" ]; do sleep 0.05; done
          echo "COMMIT;"; } | sqlite3 "$H/db" &
        i=0
        while [ ! -e "$W/locked" ]; do sleep 0.05; i=$((i + 1)); [ $i -lt 600 ] || exit 1; done
        if sqlite3 "$M/db" "INSERT INTO t VALUES(3);" 2> "$W/err"; then
            echo "the writer went past the lock held on the host"; touch "$W/go"; wait; exit 1
        fi
        echo "writer refused: $(cat "$W/err")"
        touch "$W/go"
        wait
        test "$(sqlite3 "$H/db" 'PRAGMA integrity_check;')" = ok
        test "$(sqlite3 "$H/db" 'SELECT group_concat(x) FROM t;')" = 1,2
    )sh"},
    // Editors save by writing a new file and renaming it over the old
    // one; a program that has the old one open keeps reading it.
    {"EditorSaveByRename", "sed", R"sh(
        printf 'old text\n' > "$M/doc"
        exec 3< "$M/doc"
        printf 'new text\n' > "$M/.doc.swp"
        mv -f "$M/.doc.swp" "$M/doc"
        test "$(cat "$M/doc")" = "new text"
        sed -i 's/new/newer/' "$M/doc"
        test "$(cat "$M/doc")" = "newer text"
        test "$(cat "$H/doc")" = "newer text"
        test "$(cat <&3)" = "old text"
        exec 3<&-
        test "$(ls -A "$M")" = doc
    )sh"},
};

void PrintTo(const Scenario &s, std::ostream *out)
{
    *out << s.name;
}

// Runs the scenario with M and H; work is its scratch directory.
void runScenario(const Scenario &s, const std::string &m, const std::string &h,
                 const std::string &work)
{
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + work,
                                    "LC_ALL=C", "M=" + m, "H=" + h, "W=" + work,
                                    "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.org",
                                    "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.org",
                                    "GIT_CONFIG_NOSYSTEM=1"};
    ProcResult result = proc_run({"/bin/sh", "-ec", s.script}, env, 240000);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

std::string programsMissing(const Scenario &s)
{
    return sh(std::string("for p in ") + s.needs + "; do command -v $p >/dev/null || exit 1; done") == 0
               ? ""
               : std::string("needs ") + s.needs + " (scripts/setup installs it)";
}

class ProgramsLocal : public ScratchCase<Scenario> {};

TEST_P(ProgramsLocal, Scenario)
{
    std::string missing = programsMissing(GetParam());
    if (!missing.empty())
        GTEST_SKIP() << missing;
    top = makeScratchDir();
    ASSERT_FALSE(top.empty());
    std::string dir = top + "/dir", work = top + "/work";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    runScenario(GetParam(), dir, dir, work);
}

class ProgramsMount : public MountCase<Scenario> {};

// On a mount with dorvfs's defaults.
TEST_P(ProgramsMount, Scenario)
{
    std::string missing = programsMissing(GetParam());
    if (!missing.empty())
        GTEST_SKIP() << missing;
    std::string skip = mountSkipReason(std::string("program ") + GetParam().name);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    startRun(&run, true, "", "");
    ASSERT_FALSE(HasFatalFailure());
    std::string work = run.dir + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    runScenario(GetParam(), run.mnt, run.host, work);
    EXPECT_TRUE(isMounted(run.mnt)) << "the mount is gone; dorvfs said: "
                                    << file_bytes(run.dir + "/fs.err");
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramsLocal, ::testing::ValuesIn(scenarios), caseName<Scenario>);
INSTANTIATE_TEST_SUITE_P(Programs, ProgramsMount, ::testing::ValuesIn(scenarios), caseName<Scenario>);

} // namespace
